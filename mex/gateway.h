// The gateway routines that every deliverable shares: the argument checks,
// the call's environment, reading the six inputs, creating the six outputs,
// the host's allocator, the interrupt watch, the run report and handing the
// outputs back.
//
// A training call runs: check (raising an error through the host before
// anything is allocated; the environment is read here, once) -> read inputs
// and create outputs -> the front door (trainers/training_run.h): scratch
// arrays from mxCalloc in the trainer's order -> clock -> solver -> clock ->
// release scratch -> report -> hand back -> warning.  While the solver
// runs, its monitor asks the host every few iterations whether the user
// pressed Ctrl-C; if so the run stops, everything is released and the call
// raises "<name>:interrupted".
//
// This file is compiled once per host, against that host's mex.h.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "core/call_contract.h"
#include "core/problem/scratch.h"
#include "core/problem/training_problem.h"
#include "core/run_monitor.h"
#include "mex.h"
#include "trainers/training_run.h"

namespace kt {

enum InputSlot { in_X, in_y, in_kernel_scale, in_ridge, in_tol, in_cache_budget, input_count };

enum OutputSlot {
  out_alpha,
  out_bias,
  out_elapsed_seconds,
  out_kernel_evaluations,
  out_primal_objective,
  out_dual_objective,
  output_count
};

// Raises the error "<function_name>:<reason>" through the host; does not
// return.  The message reads "<function_name>: <text>" on every host:
// Octave's error and warning calls put the function's name in front
// themselves, MATLAB's and our own host's do not, so it is added there.
void raise_error(const char* function_name, const char* reason, const char* text);

// Warns "<function_name>:<reason>" through the host, with the same message form.
void raise_warning(const char* function_name, const char* reason, const char* text);

// A real (not complex), full (not sparse) double array.
bool is_real_full_double(const mxArray* array);

// A real, full, numeric array of exactly one element, of any numeric class.
bool is_real_numeric_scalar(const mxArray* array);

// What a call takes from the environment, read once per call by
// read_call_environment and nowhere else.
struct CallEnvironment {
  // KT_THREADS (see core/team/thread_count.h): unset, empty or "1" give 1.
  std::int32_t threads = 1;
  // KT_SIMD_TARGET, a user's knob for measuring: the compiled SIMD target
  // of that name (avx512, avx2, sse4, neon, baseline), or the best one this
  // processor supports when it is unset, unknown or unsupported.  Every
  // target gives the same bits.
  std::int32_t simd_target = simd_best;
  // Further settings from the environment go here, each read in
  // read_call_environment.
};

// Reads the call's environment into `environment`; a bad value raises
// "<function_name>:badThreadCount" through the host and gives false
// (should the host's error call return at all).
bool read_call_environment(const char* function_name, CallEnvironment& environment);

// The host's zero-filling allocator: mxCalloc and mxFree.
ScratchAllocator host_allocator();

// The whole of a training call to `trainer`: checks the call, reads the
// environment, the inputs and creates the outputs, runs the training
// through the front door, prints the report, hands back the outputs and
// warns when the run stopped before tol.  Refusals, an out-of-memory, a
// failed run (cholesky_fit:notPositiveDefinite) and an interrupt are raised
// through the host, after everything has been released; a trainer's own
// refusal (cholesky_fit:budgetTooSmall) comes before anything is allocated.
void run_training_call(const TrainerDescription& trainer, int nlhs, mxArray* plhs[], int nrhs,
                       const mxArray* prhs[]);

// A run that writes one more output beside the results: n values, one per
// pattern (cholesky_loo's residuals), into `values`, on the scratch and
// clock of `stage` as trainer.run takes them (run_on_listed_scratch).
struct PatternOutput {
  const char* name;  // "residuals": the output's name in the messages
  SolverRun (*run)(const TrainingProblem& problem, double cache_budget,
                   const TrainingResults& results, double* values, TrainingStage& stage);
};

// run_training_call with `extra`'s run in the place of trainer.run and its
// values as the third of seven outputs, n by 1 as alpha is:
// [alpha, bias, <extra>, elapsed_seconds, kernel_evaluations,
// primal_objective, dual_objective].  The checks, the environment, the
// trainer's refusal (on a problem with the call's threads), the report,
// the errors and the warnings are run_training_call's.
void run_training_call_with_output(const TrainerDescription& trainer, const PatternOutput& extra,
                                   int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// The solver's monitor for one call: it asks the host whether an interrupt
// (Ctrl-C) is pending, which costs a load or a call, every `interval`
// iterations.  In Octave the host's word is liboctave's
// octave_interrupt_state (above 0 while one is pending), in MATLAB libut's
// utIsInterruptPending(); both are looked up when the call starts, so a
// host without them loads the MEX file all the same and gets no monitor.
struct InterruptWatch {
  RunMonitor monitor{};
  const volatile std::sig_atomic_t* state = nullptr;  // Octave
  bool (*query)() = nullptr;                          // MATLAB and our own host
  bool (*acknowledge)(bool) = nullptr;                // MATLAB: marks it handled
  std::int64_t iterations = 0;                        // done when it stopped the run
  bool interrupted = false;
};

// Looks up the host's word on interrupts into `watch`; false when the host
// has none.  Then host_interrupt_pending tells whether one is pending, and
// acknowledge_host_interrupt marks it handled before the call raises its
// "<name>:interrupted" (kernel_predict looks between blocks of patterns).
bool find_host_interrupt(InterruptWatch& watch);
bool host_interrupt_pending(const InterruptWatch& watch);
void acknowledge_host_interrupt(const InterruptWatch& watch);

}  // namespace kt

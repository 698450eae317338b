// The gateway routines that every deliverable shares: the argument checks,
// reading the six inputs, creating the six outputs, the working size, the
// scratch arrays, the clock, the run report and handing the outputs back.
//
// A call runs: check (raising an error through the host before anything is
// allocated) -> read inputs and create outputs -> working size -> scratch
// arrays -> clock -> solver -> clock -> release scratch -> report -> hand back.
// While the solver runs, its monitor asks the host every few iterations
// whether the user pressed Ctrl-C; if so the run stops, everything is
// released and the call raises "<name>:interrupted".
//
// This file is compiled once per host, against that host's mex.h.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "core/call_contract.h"
#include "core/pair/pair_steps.h"
#include "mex.h"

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

// What a deliverable accepts beyond the checks all three share.
struct CallRules {
  const char* function_name;    // "pairfit_maxviol": the prefix of messages and identifiers
  std::int32_t min_patterns;    // 1 for the pair trainers, 2 for conjugate gradients
  bool tol_may_be_zero;         // false: tol must be above 0; true: not below 0
  // Iterations between two looks for Ctrl-C at most: a pair iteration costs
  // O(n), a conjugate-gradient one O(n^2).
  std::int32_t longest_poll_interval = 1;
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

// The thread count of this call, from the environment variable KT_THREADS
// (see core/team/thread_count.h): unset, empty or "1" give 1.  A bad value
// raises "<function_name>:badThreadCount" through the host and gives 0
// (should the host's error call return at all).
std::int32_t read_thread_count(const char* function_name);

// Checks the call; on a bad call raises "<name>:<reason>" through the host's
// error call and returns false (should the host's error call return at all).
bool check_training_call(const CallRules& rules, int nlhs, int nrhs, const mxArray* prhs[]);

// One call's inputs and outputs.  All six outputs exist from read_training_call
// on; hand_back_outputs passes the requested ones to the host and destroys the rest.
struct TrainingCall {
  TrainingProblem problem;
  double cache_budget;
  mxArray* outputs[output_count];
  TrainingResults results;
  double* elapsed_seconds;
};

// Takes the data of X and y and the four settings, queries n and d, creates
// the six outputs and takes their data.
TrainingCall read_training_call(const mxArray* prhs[]);

// The scratch arrays of one call, all from the host's zero-filling allocator
// and released together, in the order they were taken.
struct ScratchArrays {
  static constexpr int capacity = 16;
  void* blocks[capacity] = {};
  int count = 0;
  bool failed = false;  // some block could not be obtained
};

void* take_scratch(ScratchArrays& scratch, std::int64_t count, std::size_t size);

template <class T>
T* take_scratch_array(ScratchArrays& scratch, std::int64_t count) {
  return static_cast<T*>(take_scratch(scratch, count, sizeof(T)));
}

void release_scratch(ScratchArrays& scratch);

// The pair trainers' working size: the columns the cache holds, at least 1.
inline std::int32_t pair_slot_count(double cache_budget, std::int32_t n) {
  const std::int32_t slot_count = working_size(cache_budget, n, n);
  return slot_count < 1 ? 1 : slot_count;
}

// The three arrays of a column cache of `slot_count` slots of n entries, in
// the order slot_columns, slot_of_pattern, pattern_of_slot.
inline ColumnCache take_column_cache(ScratchArrays& scratch, std::int32_t slot_count,
                                     std::int32_t n) {
  ColumnCache cache{};
  cache.slot_count = slot_count;
  cache.slot_columns = take_scratch_array<double>(scratch, std::int64_t{slot_count} * n);
  cache.slot_of_pattern = take_scratch_array<std::int32_t>(scratch, n);
  cache.pattern_of_slot = take_scratch_array<std::int32_t>(scratch, slot_count);
  return cache;
}

// Releases the scratch arrays and the outputs and raises "<name>:outOfMemory".
void abandon_out_of_memory(const CallRules& rules, ScratchArrays& scratch, TrainingCall& call);

// Real time in whole milliseconds (a monotonic clock).
std::int64_t clock_milliseconds();

// The three report lines, each value read back from its output matrix.
void print_run_report(const TrainingCall& call);

// Ends a call after its solver: writes elapsed_seconds from the two clock
// readings, releases the scratch arrays, prints the report and hands back
// the outputs.
void finish_training_call(TrainingCall& call, ScratchArrays& scratch, std::int64_t start,
                          std::int64_t end, int nlhs, mxArray* plhs[]);

// The solver's monitor for one call: it asks the host whether an interrupt
// (Ctrl-C) is pending, which costs a load or a call, every `interval`
// iterations.  In Octave the host's word is liboctave's
// octave_interrupt_state (above 0 while one is pending), in MATLAB libut's
// utIsInterruptPending(); both are looked up when the call starts, so a
// host without them loads the MEX file all the same and gets no monitor.
struct InterruptWatch {
  RunMonitor monitor{};
  const volatile std::sig_atomic_t* state = nullptr;  // Octave
  bool (*query)() = nullptr;                           // MATLAB and our own host
  bool (*acknowledge)(bool) = nullptr;                 // MATLAB: marks it handled
  std::int64_t iterations = 0;                         // done when it stopped the run
  bool interrupted = false;
};

// Looks up the host's word on interrupts into `watch`; false when the host
// has none.  Then host_interrupt_pending tells whether one is pending, and
// acknowledge_host_interrupt marks it handled before the call raises its
// "<name>:interrupted" (kernel_predict looks between blocks of patterns).
bool find_host_interrupt(InterruptWatch& watch);
bool host_interrupt_pending(const InterruptWatch& watch);
void acknowledge_host_interrupt(const InterruptWatch& watch);

// Sets up `watch` and hands its monitor to the call's problem when the host
// can tell of an interrupt; leaves the problem without one otherwise.
void watch_for_interrupt(const CallRules& rules, TrainingCall& call, InterruptWatch& watch);

// After a run the watch stopped: releases the scratch arrays and the
// outputs and raises "<name>:interrupted", "Training interrupted after N
// iterations.".
void abandon_interrupted(const CallRules& rules, ScratchArrays& scratch, TrainingCall& call,
                         InterruptWatch& watch);

// The timed part of a call: when every scratch array was obtained, runs
// solve() between the two clock readings, finishes the call and returns
// true with solve()'s result in `info`; otherwise releases the scratch
// arrays and the outputs, raises "<name>:outOfMemory" and returns false.
// A run stopped by Ctrl-C releases them too and raises "<name>:interrupted".
template <class Solve, class Info>
bool run_timed_solver(const CallRules& rules, TrainingCall& call, ScratchArrays& scratch,
                      int nlhs, mxArray* plhs[], Solve solve, Info& info) {
  if (scratch.failed) {
    abandon_out_of_memory(rules, scratch, call);
    return false;
  }
  InterruptWatch watch;
  watch_for_interrupt(rules, call, watch);
  const std::int64_t start = clock_milliseconds();
  info = solve();
  const std::int64_t end = clock_milliseconds();
  call.problem.monitor = nullptr;
  if (watch.interrupted) {
    abandon_interrupted(rules, scratch, call, watch);
    return false;
  }
  finish_training_call(call, scratch, start, end, nlhs, plhs);
  return true;
}

// Warns "<name>:iterationLimit" that the run stopped before reaching tol.
void warn_iteration_limit(const CallRules& rules, std::int32_t iterations);

// Puts the first max(nlhs, 1) outputs into the host's slots and destroys the
// others; never writes past the slots the host gave.
void hand_back_outputs(TrainingCall& call, int nlhs, mxArray* plhs[]);

}  // namespace kt

// The front door of every training: one host-free routine that runs one
// trainer on one problem and hands back the run's figures, for the MEX
// gateways, pairfit, pairfit-mpi, the Python module, the benchmarks and the
// tests alike.
//
// A run: the trainer lists its scratch arrays (its header's *_scratch
// function) -> they are taken from the caller's allocator in the list's
// order -> clock -> solver -> clock -> the arrays are released.  Each
// trainer is described once, in its own folder (maxviol_trainer.h and its
// kin), so that a MEX file links its own solver alone; trainer_table.h finds
// them by name.  A trainer may refuse a problem before anything is
// allocated (cholesky_fit: a budget below its matrix), and a run may end in
// an error (cholesky_fit: a pivot not above 0); the front ends raise both
// as errors, as they raise an out-of-memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/call_contract.h"
#include "core/problem/scratch.h"
#include "core/problem/training_problem.h"
#include "platform/clock.h"

namespace kt {

// How a run ended.
enum class TrainingStop {
  at_tol,                 // the trainer's stopping test was met
  at_iteration_limit,     // stopped before tol: the results are the last iterate's
  not_positive_definite,  // krylov_fit: the reduced system is not positive definite
  interrupted,            // the problem's monitor asked the run to end
  out_of_memory,          // a scratch array could not be obtained; nothing ran
  refused,                // the trainer refused the problem (outcome.error); nothing ran
  failed                  // the run ended in an error (outcome.error); no output written
};

// What a trainer's solver tells of its run.
struct SolverRun {
  double iterations = 0.0;
  TrainingStop stop = TrainingStop::at_tol;
  double curvature = 0.0;   // krylov_fit: the value that showed the system indefinite
  std::int64_t fills = 0;   // pair trainers: columns filled into the cache
  std::int32_t pivot = -1;  // cholesky_fit: the 0-based index of a pivot not above 0
};

// The warning of a run that ended before tol: "<name>:<reason>" with its
// text, worded by core/call_contract.  reason is null when there is none.
struct TrainingWarning {
  const char* reason = nullptr;  // "iterationLimit" or "notPositiveDefinite"
  Message message;
  bool any() const { return reason != nullptr; }
};

// An error of a trainer, before or after its run: "<name>:<reason>" with its
// text, as a warning's.
using TrainingError = TrainingWarning;

// The clock readings around a solver, and the allocator of its scratch.
struct TrainingStage {
  ScratchAllocator allocator;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// One trainer, as every front end sees it.
struct TrainerDescription {
  const char* name;             // "pairfit_maxviol": messages, identifiers, model files
  std::int32_t min_patterns;    // 1 for the pair trainers, 2 for conjugate gradients
  bool tol_may_be_zero;         // false: tol must be above 0; true: not below 0
  // Iterations between two looks for Ctrl-C at most: a pair iteration costs
  // O(n), a conjugate-gradient one O(n^2).
  std::int32_t longest_poll_interval;
  // The bytes that one buffer must hold to give the run's scratch arrays
  // (scratch_bytes of the list), into `bytes`; false when they overflow.
  bool (*scratch_bytes)(const TrainingProblem& problem, double cache_budget, std::size_t& bytes);
  // The run on scratch: run_on_scratch below, with the trainer's scratch
  // list and solver.  iteration_limit 0 is the trainer's own limit.
  SolverRun (*run)(const TrainingProblem& problem, double cache_budget,
                   const TrainingResults& results, double iteration_limit, TrainingStage& stage);
  // The warning after a run that stopped before tol.
  TrainingWarning (*warning)(const SolverRun& run);
  // Before anything is allocated: the trainer's refusal of this problem and
  // budget (cholesky_fit: "budgetTooSmall"), none when .any() is false.
  // Null for a trainer that refuses nothing beyond the common checks.
  TrainingError (*refusal)(const TrainingProblem& problem, double cache_budget) = nullptr;
  // The error after a run that ended as TrainingStop::failed (cholesky_fit:
  // "notPositiveDefinite"); null for a trainer whose runs never fail.
  TrainingError (*error)(const SolverRun& run) = nullptr;
};

// The figures of one run; the values themselves are in the TrainingResults.
struct TrainingOutcome {
  double iterations = 0.0;
  TrainingStop stop = TrainingStop::at_tol;
  TrainingWarning warning;
  TrainingError error;           // refused or failed: what the front end raises
  double elapsed_seconds = 0.0;  // between the two readings of the clock
  std::int64_t fills = 0;
};

// Runs `trainer` on `problem` (whose monitor, threads and other knobs the
// caller has set) with the working size that cache_budget gives, writing
// every output of `results`.  On out_of_memory or refused nothing ran and
// nothing is held; otherwise every scratch array has been released when it
// returns.  On failed no output is written.
TrainingOutcome run_training(const TrainerDescription& trainer, const TrainingProblem& problem,
                             double cache_budget, const TrainingResults& results,
                             const ScratchAllocator& allocator, double iteration_limit = 0.0);

// The same with the scratch arrays cut from one zero-filled buffer that is
// taken (and every page of it written) before the clock starts, as a host's
// allocator gives them: what the programs and the benchmarks use.  A buffer
// that cannot be had ends the run as out_of_memory; a refusal comes before
// the buffer.
TrainingOutcome run_training_in_buffer(const TrainerDescription& trainer,
                                       const TrainingProblem& problem, double cache_budget,
                                       const TrainingResults& results,
                                       double iteration_limit = 0.0);

// The trainer's refusal of `problem` with this budget, if it has one: an
// outcome with stop refused and its error; stop at_tol and no error when
// the trainer takes the problem.  run_training and run_training_in_buffer
// ask it first.
TrainingOutcome refusal_of(const TrainerDescription& trainer, const TrainingProblem& problem,
                           double cache_budget);

// The one clock of a run, in whole milliseconds.
inline std::int64_t training_clock_ms() { return platform::monotonic_milliseconds(); }

// A description's scratch_bytes, from its scratch list.
template <class Workspace,
          void (*list_scratch)(const TrainingProblem&, double, Workspace&, ScratchList&)>
bool bytes_of_scratch(const TrainingProblem& problem, double cache_budget, std::size_t& bytes) {
  Workspace work{};
  ScratchList list;
  list_scratch(problem, cache_budget, work, list);
  return scratch_bytes(list, bytes);
}

// A description's run: lists the scratch arrays into a fresh workspace,
// carves them, and runs the solver between the two readings of the clock.
template <class Workspace,
          void (*list_scratch)(const TrainingProblem&, double, Workspace&, ScratchList&),
          SolverRun (*solve)(const TrainingProblem&, Workspace&, const TrainingResults&, double)>
SolverRun run_on_scratch(const TrainingProblem& problem, double cache_budget,
                         const TrainingResults& results, double iteration_limit,
                         TrainingStage& stage) {
  Workspace work{};
  ScratchList list;
  list_scratch(problem, cache_budget, work, list);
  if (!carve_scratch(list, stage.allocator)) {
    SolverRun failed;
    failed.stop = TrainingStop::out_of_memory;
    return failed;
  }
  stage.start_ms = training_clock_ms();
  const SolverRun run = solve(problem, work, results, iteration_limit);
  stage.end_ms = training_clock_ms();
  release_scratch(list, stage.allocator);
  return run;
}

}  // namespace kt

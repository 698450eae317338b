// How a trainer describes itself to the front door (trainers/training_run.h):
// its call's rules, its scratch list and its solver, and what the solver
// tells of a run.  Each trainer writes its description in its own folder
// (trainers/pairfit_maxviol/maxviol_trainer.h and its kin) from the pieces here, so
// that the trainers stand on core/ alone and the front door above them
// finds them by name (trainers/trainer_table.h).
//
// A run on a description: the trainer lists its scratch arrays (its
// header's *_scratch function) -> they are taken from the caller's
// allocator in the list's order -> clock -> solver -> clock -> the arrays
// are released (run_on_scratch).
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
  // out_of_memory across processes: the lowest process that could not take
  // its scratch arrays (-1: this one, in a run of one process).
  std::int32_t failed_process = -1;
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

// The conjugate-gradient trainers' warnings (krylov_fit, pcg_fit) after a
// stop other than at tol: a curvature that was not positive, or else the
// iteration limit.  The outputs then hold the last iterate.
inline TrainingWarning conjugate_gradient_warning(const SolverRun& run) {
  TrainingWarning warning;
  if (run.stop == TrainingStop::not_positive_definite) {
    warning.reason = "notPositiveDefinite";
    warning.message = not_positive_definite_message(run.curvature, run.iterations);
  } else {
    warning.reason = "iterationLimit";
    warning.message = reduced_iteration_limit_message(run.iterations);
  }
  return warning;
}

// The clock readings around a solver, and the allocator of its scratch.
struct TrainingStage {
  ScratchAllocator allocator;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// One trainer, as every front end sees it.  The descriptions are written
// with designated initialisers, so that no two fields can be swapped
// silently.
struct TrainerDescription {
  const char* name;           // "pairfit_maxviol": messages, identifiers, model files
  const char* short_name;     // "maxviol": pairfit's --trainer, the estimators' trainer=
  std::int32_t min_patterns;  // 1 for the pair trainers, 2 for conjugate gradients
  bool tol_may_be_zero;       // false: tol must be above 0; true: not below 0
  // Iterations between two looks for Ctrl-C at most: a pair iteration costs
  // O(n), a conjugate-gradient one O(n^2).
  std::int32_t longest_poll_interval;
  // The cache_budget that a memory size of `bytes` bytes gives this
  // trainer: the one conversion of pairfit's and pairfit-mpi's --cache, the
  // estimators' cache_size and kernel_cv's memory size, so that one size
  // means the same memory through every front end.
  double (*cache_budget_of_memory)(double bytes);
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

// The one clock of a run, in whole milliseconds.
inline std::int64_t training_clock_ms() { return platform::monotonic_milliseconds(); }

// Whether this process may start the run, once it has (carved) or has not
// got its scratch arrays: across processes every process must have them, so
// all agree through the span, and the answer names the lowest process that
// failed; a run of one process decides alone.  -1: every process may start.
inline std::int32_t first_scratch_failure(const TrainingProblem& problem, bool carved) {
  const ProcessSpan* span = problem.span;
  if (span != nullptr && span->first_failure != nullptr)
    return span->first_failure(span->context, !carved);
  return carved ? -1 : (span != nullptr ? span->rank : 0);
}

// A description's scratch_bytes, from its scratch list.
template <class Workspace,
          void (*list_scratch)(const TrainingProblem&, double, Workspace&, ScratchList&)>
bool bytes_of_scratch(const TrainingProblem& problem, double cache_budget, std::size_t& bytes) {
  Workspace work{};
  ScratchList list;
  list_scratch(problem, cache_budget, work, list);
  return scratch_bytes(list, bytes);
}

// Lists the scratch arrays into a fresh workspace, carves them, and runs
// solve(work) between the two readings of the clock; the arrays are
// released afterwards.  A description's run (run_on_scratch below) is made
// of it, and so are a trainer's runs of other shapes on the same scratch
// (cholesky_fit's many targets and ridges, trainers/cholesky_fit/).
template <class Workspace,
          void (*list_scratch)(const TrainingProblem&, double, Workspace&, ScratchList&),
          class Solve>
SolverRun run_on_listed_scratch(const TrainingProblem& problem, double cache_budget,
                                TrainingStage& stage, const Solve& solve) {
  Workspace work{};
  ScratchList list;
  list_scratch(problem, cache_budget, work, list);
  const bool carved = carve_scratch(list, stage.allocator);
  const std::int32_t failed_process = first_scratch_failure(problem, carved);
  if (failed_process >= 0) {
    if (carved) release_scratch(list, stage.allocator);
    SolverRun failed;
    failed.stop = TrainingStop::out_of_memory;
    failed.failed_process = failed_process;
    return failed;
  }
  stage.start_ms = training_clock_ms();
  const SolverRun run = solve(work);
  stage.end_ms = training_clock_ms();
  release_scratch(list, stage.allocator);
  return run;
}

// A description's run: the solver of one training on the listed scratch.
template <class Workspace,
          void (*list_scratch)(const TrainingProblem&, double, Workspace&, ScratchList&),
          SolverRun (*solve)(const TrainingProblem&, Workspace&, const TrainingResults&, double)>
SolverRun run_on_scratch(const TrainingProblem& problem, double cache_budget,
                         const TrainingResults& results, double iteration_limit,
                         TrainingStage& stage) {
  return run_on_listed_scratch<Workspace, list_scratch>(
      problem, cache_budget, stage,
      [&](Workspace& work) { return solve(problem, work, results, iteration_limit); });
}

}  // namespace kt

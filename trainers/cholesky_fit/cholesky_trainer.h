// The direct trainer as the front door (trainers/) runs it: its description,
// and the solver runs of its two other shapes on the same scratch, which
// trainers/cholesky_fit/cholesky_runs.h takes through the door.
#pragma once

#include <cstdint>

#include "core/problem/trainer_description.h"

namespace kt {

struct CholeskyRunInfo;

extern const TrainerDescription cholesky_trainer;

// The pieces of cholesky_trainer that its leave-one-out description
// (cholesky_loo_trainer.h) shares.  The figures of a factor's run as the
// trainer's solver gives them: iterations the blocks of 128 columns
// factored (the count the monitor sees), or for a failed pivot the pattern
// count, which the error names.
SolverRun cholesky_solver_run(const CholeskyRunInfo& info, std::int32_t n);

// "notPositiveDefinite" with the pivot of a failed run.
TrainingError cholesky_pivot_error(const SolverRun& run);

// A memory size as cholesky_fit's cache_budget: the budget is the bytes
// that its matrix and factor may take, the size itself.
double cholesky_cache_budget_of_memory(double bytes);

// Factor once, solve for many targets: `count` target vectors (target t at
// y + t * y_stride, n values each; problem.y is not read), target t's
// outputs into results[t].
struct CholeskyTargets {
  const double* y;
  std::int64_t y_stride;
  std::int32_t count;
  const TrainingResults* results;
};

// The kernel matrix formed once, then one factor and solve for each of
// `count` ridges (problem.ridge is not read), ridge r's outputs into
// results[r].  ridge_done, if set, is told of each ridge that ran, in order,
// with its figures (as cholesky_trainer's run would give them) and the
// clock's readings around it.
struct CholeskyRidges {
  const double* ridges;
  std::int32_t count;
  const TrainingResults* results;
  void* context;
  void (*ridge_done)(void* context, std::int32_t ridge, const SolverRun& run, std::int64_t start_ms,
                     std::int64_t end_ms);
};

// cholesky_trainer's scratch and clock (run_on_listed_scratch), with the
// targets' solver in the place of one training's: the factor once, then
// the two triangular solves of each target (H^-1 1 solved for the first
// alone).  Every target's outputs have the bits of cholesky_trainer's run
// on it.  The figures are the factor's, as that run's: at_tol with the
// blocks done, interrupted, or failed at a pivot (no output written).
SolverRun run_cholesky_targets(const CholeskyTargets& targets, const TrainingProblem& problem,
                               double cache_budget, TrainingStage& stage);

// The same with the ridges' solver: the kernel values computed for the
// first ridge and kept for the later ones (H formed again from them, which
// gives the bits of a fresh training).  A ridge whose factor fails writes
// no output, and the next ones still run; an interruption ends the run, the
// later ridges not run.  The run's own figures: interrupted, or at_tol with
// the blocks of every factor.
SolverRun run_cholesky_ridges(const CholeskyRidges& ridges, const TrainingProblem& problem,
                              double cache_budget, TrainingStage& stage);

namespace reference {

// The same trainer on its plain reference loops, for tests and benchmarks.
extern const TrainerDescription cholesky_trainer;

}  // namespace reference

}  // namespace kt

// Leave-one-out as the front door (trainers/) runs it: a description of
// the direct trainer whose scratch holds leave-one-out's beside the
// workspace, and the solver run of its ridges and targets on it, which
// trainers/cholesky_fit/cholesky_runs.h and the cholesky_loo MEX file take
// through the door.  A file apart from cholesky_trainer.h, so that the
// cholesky_fit MEX file does not take in leave-one-out.
#pragma once

#include <cstdint>

#include "core/problem/trainer_description.h"

namespace kt {

// cholesky_fit with leave-one-out's memory: named "cholesky_loo" (the MEX
// file's errors read "cholesky_loo:<reason>"), at least 2 patterns, and
// refused before anything is allocated with "tooFewPatterns" when n < 2 and
// "budgetTooSmall" when cache_budget is below cholesky_workspace_bytes(n) +
// cholesky_loo_bytes(n, problem.threads).  Its scratch is the workspace,
// then cholesky_loo_scratch_doubles(n, problem.threads) doubles, then the n
// of diag(C^-1), so that the refusal's figure is what a run takes.  Its run
// of one training is cholesky_fit's on that scratch, bit for bit; the
// residuals come from run_cholesky_loo.
extern const TrainerDescription cholesky_loo_trainer;

// Leave-one-out for every (ridge, target): `ridge_count` ridges
// (problem.ridge is not read) by `target_count` target vectors (target t
// at y + t * y_stride, n values each; problem.y is not read).  Ridge r and
// target t's outputs go to results[r * target_count + t] and its residuals
// to residuals + (r * target_count + t) * n.  ridge_done, if set, is told
// of each ridge that ran, in order, with its figures and the clock's
// readings around its factor, solves and residuals.
struct CholeskyLoo {
  const double* y;
  std::int64_t y_stride;
  std::int32_t target_count;
  const double* ridges;
  std::int32_t ridge_count;
  const TrainingResults* results;
  double* residuals;
  void* context;
  void (*ridge_done)(void* context, std::int32_t ridge, const SolverRun& run, std::int64_t start_ms,
                     std::int64_t end_ms);
};

// cholesky_loo_trainer's scratch and clock (run_on_listed_scratch): the
// kernel matrix formed for the first ridge and its values kept for the
// later ones (as run_cholesky_ridges), each ridge's factor, the two
// triangular solves of every target (nu for the first alone; the later
// targets shared out to the workers, cholesky_solve_shared_targets), then
// diag(C^-1) once (cholesky_loo_diagonal), all on one team of
// cholesky_loo_workers(n, problem.threads) for the whole call, and
// r = alpha ./ diag(C^-1) for every target.  Each (ridge, target)'s outputs
// have the bits of cholesky_fit on it alone, and its residuals are
// loo_residuals of that fit, at every thread count.  A ridge whose factor
// fails writes neither outputs nor residuals, and the next ones still run;
// an interruption, in a factor or in diag(C^-1), ends the run (that
// ridge's outputs and residuals are then not to be read) and the later
// ridges do not run.  The run's own figures: interrupted, or at_tol with
// the blocks of every factor.
SolverRun run_cholesky_loo(const CholeskyLoo& loo, const TrainingProblem& problem,
                           double cache_budget, TrainingStage& stage);

}  // namespace kt

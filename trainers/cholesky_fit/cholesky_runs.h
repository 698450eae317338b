// cholesky_fit's entries beyond one training, through the front door
// (trainers/training_run.h) as a training goes: the trainer's refusal
// before anything is allocated (a budget below its matrix), its workspace
// in one zero-filled buffer taken before the clock starts (a buffer that
// cannot be had is an out_of_memory outcome), the clock around the solver,
// and the problem's monitor polled after the fill and before every block of
// each factor, as in a training.  For Python's many-target fit, the
// cross-validation of pairfit and leave-one-out wherever a user tunes,
// which keep no workspace or clock of their own.
//
// Written in this header alone: the door's buffer needs the C++ library,
// which no MEX file may, and a MEX file built from this folder's sources
// (trainers/cholesky_fit/*.cpp) must not take it in.
#pragma once

#include <cstdint>

#include "trainers/cholesky_fit/cholesky_loo_trainer.h"
#include "trainers/cholesky_fit/cholesky_trainer.h"
#include "trainers/training_run.h"

namespace kt {

// Factor once, solve for many targets: cholesky_fit on `problem` for every
// target vector of `targets`, one kernel matrix and one factor for all.
// Each target's outputs have the bits of cholesky_fit on that target alone,
// and the outcome is that of such a training (its iterations, error and
// stop), with the elapsed time of the whole call.  On refused,
// out_of_memory, interrupted or failed no output is written.
inline TrainingOutcome cholesky_fit_targets(const TrainingProblem& problem,
                                            const CholeskyTargets& targets, double cache_budget) {
  const auto run = [](const void* context, const TrainingProblem& p, double budget,
                      TrainingStage& stage) {
    return run_cholesky_targets(*static_cast<const CholeskyTargets*>(context), p, budget, stage);
  };
  return run_solver_call_in_buffer(cholesky_trainer, problem, cache_budget, {&targets, run});
}

// Refactor with a new ridge: cholesky_fit on `problem` for each of `count`
// ridges (problem.ridge is not read), the kernel matrix formed once for
// all.  Ridge r's outputs go to results[r] and its outcome to outcomes[r]:
// that of a fresh training with that ridge, outputs and outcome alike (a
// pivot not above 0 fails that ridge alone), its elapsed time its own
// factor and solves (the first one's with the kernel values).  When the
// call is refused or its buffer cannot be had, every ridge's outcome is the
// call's; when the monitor ends a ridge's run the later ridges do not run,
// their outcomes interrupted after 0 iterations.  Returns the call's
// outcome: refused, out_of_memory, interrupted, or at_tol with the blocks
// of every factor and the elapsed time of the whole call.
inline TrainingOutcome cholesky_fit_ridges(const TrainingProblem& problem, const double* ridges,
                                           std::int32_t count, double cache_budget,
                                           const TrainingResults* results,
                                           TrainingOutcome* outcomes) {
  TrainingOutcome not_run;
  not_run.stop = TrainingStop::interrupted;
  for (std::int32_t r = 0; r < count; ++r) outcomes[r] = not_run;
  // Each ridge's outcome as the front door words a training's.
  const auto ridge_done = [](void* context, std::int32_t ridge, const SolverRun& run,
                             std::int64_t start_ms, std::int64_t end_ms) {
    static_cast<TrainingOutcome*>(context)[ridge] =
        outcome_of_run(cholesky_trainer, run, start_ms, end_ms);
  };
  const CholeskyRidges call{ridges, count, results, outcomes, ridge_done};
  const auto run = [](const void* context, const TrainingProblem& p, double budget,
                      TrainingStage& stage) {
    return run_cholesky_ridges(*static_cast<const CholeskyRidges*>(context), p, budget, stage);
  };
  const TrainingOutcome whole =
      run_solver_call_in_buffer(cholesky_trainer, problem, cache_budget, {&call, run});
  if (whole.stop == TrainingStop::refused || whole.stop == TrainingStop::out_of_memory)
    for (std::int32_t r = 0; r < count; ++r) outcomes[r] = whole;
  return whole;
}

// Leave-one-out for every (ridge, target): the kernel matrix formed once,
// each ridge factored (reusing the kernel values as cholesky_fit_ridges
// does), every target solved, then diag(C^-1) once per ridge and the
// residuals of every target (run_cholesky_loo).  results[r * target_count
// + t] and residuals + (r * target_count + t) * n are ridge r / target t's,
// with the bits of cholesky_fit on that ridge and target alone and of
// loo_residuals on that fit; outcomes[r] as in cholesky_fit_ridges, its
// elapsed time taking in the residuals.  The refusal (cholesky_loo_trainer)
// compares the budget with cholesky_workspace_bytes(n) +
// cholesky_loo_bytes(n, problem.threads), and n < 2 is refused
// ("leave-one-out needs at least 2 patterns"); the leave-one-out scratch
// comes from the same buffer as the workspace.
inline TrainingOutcome cholesky_loo_ridges(const TrainingProblem& problem, const double* y,
                                           std::int64_t y_stride, std::int32_t target_count,
                                           const double* ridges, std::int32_t ridge_count,
                                           double cache_budget, const TrainingResults* results,
                                           double* residuals, TrainingOutcome* outcomes) {
  TrainingOutcome not_run;
  not_run.stop = TrainingStop::interrupted;
  for (std::int32_t r = 0; r < ridge_count; ++r) outcomes[r] = not_run;
  const auto ridge_done = [](void* context, std::int32_t ridge, const SolverRun& run,
                             std::int64_t start_ms, std::int64_t end_ms) {
    static_cast<TrainingOutcome*>(context)[ridge] =
        outcome_of_run(cholesky_loo_trainer, run, start_ms, end_ms);
  };
  const CholeskyLoo call{y,       y_stride,  target_count, ridges,    ridge_count,
                         results, residuals, outcomes,     ridge_done};
  const auto run = [](const void* context, const TrainingProblem& p, double budget,
                      TrainingStage& stage) {
    return run_cholesky_loo(*static_cast<const CholeskyLoo*>(context), p, budget, stage);
  };
  const TrainingOutcome whole =
      run_solver_call_in_buffer(cholesky_loo_trainer, problem, cache_budget, {&call, run});
  if (whole.stop == TrainingStop::refused || whole.stop == TrainingStop::out_of_memory)
    for (std::int32_t r = 0; r < ridge_count; ++r) outcomes[r] = whole;
  return whole;
}

}  // namespace kt

/*
 * Runs many targets on one factor, or many ridges on one kernel matrix, as a single solver call
 * through the front door. Each entry passes the address of its argument struct with a plain
 * function that casts it back, and ridge outcomes return through a callback.
 */
#include "trainers/cholesky_fit/cholesky_runs.h"

namespace kt {

namespace {

// The cast from void* is unchecked, so this must only be paired with the address of a
// CholeskyTargets.
SolverRun targets_run(const void* context, const TrainingProblem& problem, double cache_budget,
                      TrainingStage& stage) {
  return run_cholesky_targets(*static_cast<const CholeskyTargets*>(context), problem,
                              cache_budget, stage);
}

SolverRun ridges_run(const void* context, const TrainingProblem& problem, double cache_budget,
                     TrainingStage& stage) {
  return run_cholesky_ridges(*static_cast<const CholeskyRidges*>(context), problem, cache_budget,
                             stage);
}

// Each ridge's outcome as the front door words a training's.
struct RidgeOutcomes {
  // The caller's array, not owned, indexed by ridge.
  TrainingOutcome* outcomes;

  static void ridge_done(void* context, std::int32_t ridge, const SolverRun& run,
                         std::int64_t start_ms, std::int64_t end_ms) {
    auto& self = *static_cast<RidgeOutcomes*>(context);
    self.outcomes[ridge] = outcome_of_run(cholesky_trainer, run, start_ms, end_ms);
  }
};

}  // namespace

TrainingOutcome cholesky_fit_targets(const TrainingProblem& problem,
                                     const CholeskyTargets& targets, double cache_budget) {
  return run_solver_call_in_buffer(cholesky_trainer, problem, cache_budget,
                                   {&targets, targets_run});
}

TrainingOutcome cholesky_fit_ridges(const TrainingProblem& problem, const double* ridges,
                                    std::int32_t count, double cache_budget,
                                    const TrainingResults* results, TrainingOutcome* outcomes) {
  TrainingOutcome not_run;
  not_run.stop = TrainingStop::interrupted;
  // Ridges that ridge_done is not told of keep this outcome: with count 5 and reports for 0 to 2,
  // entries 3 and 4 stay interrupted.
  for (std::int32_t r = 0; r < count; ++r) outcomes[r] = not_run;
  RidgeOutcomes written{outcomes};
  const CholeskyRidges call{ridges, count, results, &written, RidgeOutcomes::ridge_done};
  const TrainingOutcome whole =
      run_solver_call_in_buffer(cholesky_trainer, problem, cache_budget, {&call, ridges_run});
  // These two stops replace the interrupted prefill in every entry; an interrupted call is left
  // out, so that ridges already reported keep their own outcomes.
  if (whole.stop == TrainingStop::refused || whole.stop == TrainingStop::out_of_memory)
    for (std::int32_t r = 0; r < count; ++r) outcomes[r] = whole;
  return whole;
}

}  // namespace kt

/*
 * Takes a solver call from the refusal question to the figures its caller sees. run_training wraps
 * its arguments in a OneTraining and passes that to run_solver_call, which asks refusal_of first,
 * lets the call write its clock readings into a TrainingStage, and gives those with the SolverRun
 * to outcome_of_run.
 */
#include "trainers/training_run.h"

namespace kt {

TrainingOutcome refusal_of(const TrainerDescription& trainer, const TrainingProblem& problem,
                           double cache_budget) {
  TrainingOutcome outcome;
  if (trainer.refusal == nullptr) return outcome;
  outcome.error = trainer.refusal(problem, cache_budget);
  // An empty error leaves stop at its default at_tol, so callers test for refused and must not
  // read at_tol here as a finished run.
  if (outcome.error.any()) outcome.stop = TrainingStop::refused;
  return outcome;
}

TrainingOutcome outcome_of_run(const TrainerDescription& trainer, const SolverRun& run,
                               std::int64_t start_ms, std::int64_t end_ms) {
  TrainingOutcome outcome;
  outcome.iterations = run.iterations;
  outcome.stop = run.stop;
  outcome.fills = run.fills;
  outcome.failed_process = run.failed_process;
  // Nothing ran, so there is no interval to measure and elapsed_seconds stays 0.
  if (run.stop == TrainingStop::out_of_memory) return outcome;
  outcome.elapsed_seconds = elapsed_seconds_between(start_ms, end_ms);
  if (run.stop == TrainingStop::failed) {
    // Called without a null test: a trainer whose run can end as failed must supply error.
    outcome.error = trainer.error(run);
    return outcome;
  }
  if (run.stop == TrainingStop::at_iteration_limit ||
      run.stop == TrainingStop::not_positive_definite)
    outcome.warning = trainer.warning(run);
  return outcome;
}

TrainingOutcome run_solver_call(const TrainerDescription& trainer, const TrainingProblem& problem,
                                double cache_budget, const SolverCall& call,
                                const ScratchAllocator& allocator) {
  if (TrainingOutcome refused = refusal_of(trainer, problem, cache_budget);
      refused.stop == TrainingStop::refused)
    return refused;
  TrainingStage stage{allocator};
  const SolverRun run = call.run(call.context, problem, cache_budget, stage);
  return outcome_of_run(trainer, run, stage.start_ms, stage.end_ms);
}

TrainingOutcome run_training(const TrainerDescription& trainer, const TrainingProblem& problem,
                             double cache_budget, const TrainingResults& results,
                             const ScratchAllocator& allocator, double iteration_limit) {
  // call() keeps only a pointer to this local, which therefore has to live until run_solver_call
  // returns.
  const OneTraining one{&trainer, results, iteration_limit};
  return run_solver_call(trainer, problem, cache_budget, one.call(), allocator);
}

}  // namespace kt

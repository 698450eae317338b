/*
 * Runs a trainer and turns its SolverRun and clock readings into a TrainingOutcome.
 * run_training_in_buffer first sizes and takes one block of memory, then goes through run_training
 * with an allocator that serves the scratch arrays from it.
 */
#include "training/training_run.h"

#include <new>
#include <vector>

namespace kt {

TrainingOutcome run_training(const TrainerDescription& trainer, const TrainingProblem& problem,
                             double cache_budget, const TrainingResults& results,
                             const ScratchAllocator& allocator, double iteration_limit) {
  TrainingStage stage{allocator};
  const SolverRun run = trainer.run(problem, cache_budget, results, iteration_limit, stage);
  TrainingOutcome outcome;
  outcome.iterations = run.iterations;
  outcome.stop = run.stop;
  outcome.fills = run.fills;
  // run_on_scratch returns before reading the clock when carving fails, so there is no time to
  // report.
  if (run.stop == TrainingStop::out_of_memory) return outcome;
  outcome.elapsed_seconds = elapsed_seconds_between(stage.start_ms, stage.end_ms);
  if (run.stop == TrainingStop::at_iteration_limit ||
      run.stop == TrainingStop::not_positive_definite)
    outcome.warning = trainer.warning(run);
  return outcome;
}

TrainingOutcome run_training_in_buffer(const TrainerDescription& trainer,
                                       const TrainingProblem& problem, double cache_budget,
                                       const TrainingResults& results, double iteration_limit) {
  std::size_t bytes = 0;
  std::vector<unsigned char> storage;
  TrainingOutcome refused;
  // Despite the variable's name, its stop is out_of_memory, shared by the three ways of not
  // getting the buffer.
  refused.stop = TrainingStop::out_of_memory;
  // Subtracting on the right keeps bytes + scratch_alignment from wrapping, and keeps resize from
  // throwing length_error, which the catch below would not take.
  if (!trainer.scratch_bytes(problem, cache_budget, bytes) ||
      bytes > storage.max_size() - scratch_alignment)
    return refused;
  try {
    storage.resize(bytes + scratch_alignment);  // zero-filled, every page written
  } catch (const std::bad_alloc&) {
    return refused;
  }
  // storage owns the memory and must outlive the run that uses buffer.
  ScratchBuffer buffer = aligned_scratch_buffer(storage.data(), storage.size());
  return run_training(trainer, problem, cache_budget, results, buffer_allocator(buffer),
                      iteration_limit);
}

}  // namespace kt

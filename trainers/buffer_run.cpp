// The front door on one buffer from the C++ library, for the programs and
// the benchmarks.  A file of its own, so that a MEX file, which needs the
// C library alone, does not take it in.
#include <new>
#include <vector>

#include "trainers/training_run.h"

namespace kt {

TrainingOutcome run_solver_call_in_buffer(const TrainerDescription& trainer,
                                          const TrainingProblem& problem, double cache_budget,
                                          const SolverCall& call) {
  if (TrainingOutcome refused_by_trainer = refusal_of(trainer, problem, cache_budget);
      refused_by_trainer.stop == TrainingStop::refused)
    return refused_by_trainer;
  std::size_t bytes = 0;
  std::vector<unsigned char> storage;
  bool taken = trainer.scratch_bytes(problem, cache_budget, bytes) &&
               bytes <= storage.max_size() - scratch_alignment;
  if (taken) {
    try {
      storage.resize(bytes + scratch_alignment);  // zero-filled, every page written
    } catch (const std::bad_alloc&) {
      taken = false;
    }
  }
  // Without the buffer this process still answers the agreement that the
  // others make once they have carved theirs (training_run.h).
  if (!taken) {
    TrainingOutcome refused;
    refused.stop = TrainingStop::out_of_memory;
    refused.failed_process = first_scratch_failure(problem, false);
    return refused;
  }
  ScratchBuffer buffer = aligned_scratch_buffer(storage.data(), storage.size());
  return run_solver_call(trainer, problem, cache_budget, call, buffer_allocator(buffer));
}

TrainingOutcome run_training_in_buffer(const TrainerDescription& trainer,
                                       const TrainingProblem& problem, double cache_budget,
                                       const TrainingResults& results, double iteration_limit) {
  const OneTraining one{&trainer, results, iteration_limit};
  return run_solver_call_in_buffer(trainer, problem, cache_budget, one.call());
}

}  // namespace kt

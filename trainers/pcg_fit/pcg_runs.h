// pcg_fit's entry beyond one training, through the front door
// (trainers/training_run.h) as a training goes: its scratch in one
// zero-filled buffer taken before the clock starts (a buffer that cannot be
// had is an out_of_memory outcome), the clock around the solver, and the
// problem's monitor polled as in a training.  For Python's many-target fit,
// which keeps no workspace or clock of its own.
//
// Written in this header alone: the door's buffer needs the C++ library,
// which no MEX file may, and a MEX file built from this folder's sources
// (trainers/pcg_fit/*.cpp) must not take it in.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "core/problem/scratch.h"
#include "trainers/pcg_fit/pcg_trainer.h"
#include "trainers/training_run.h"

namespace kt {

// One preconditioner, one pass per product for many targets: pcg_fit on
// `problem` for every target vector of `targets`, each kernel value of a
// product serving every target's system and H^-1 1's.  Each target's
// outputs have the bits of pcg_fit on that target alone; the outcome is that
// of the first target that stopped before tol (its iterations, stop and
// warning), else at_tol with the products of the loop, and the elapsed time
// of the whole call.  On out_of_memory no output is written.
inline TrainingOutcome pcg_fit_targets(const TrainingProblem& problem, const PcgTargets& targets,
                                       double cache_budget) {
  std::size_t bytes = 0;
  std::vector<unsigned char> storage;
  bool taken = pcg_targets_scratch_bytes(problem, cache_budget, targets.count, bytes) &&
               bytes <= storage.max_size() - scratch_alignment;
  if (taken) {
    try {
      storage.resize(bytes + scratch_alignment);  // zero-filled, every page written
    } catch (const std::bad_alloc&) {
      taken = false;
    }
  }
  if (!taken) {
    TrainingOutcome refused;
    refused.stop = TrainingStop::out_of_memory;
    refused.failed_process = first_scratch_failure(problem, false);
    return refused;
  }
  const auto run = [](const void* context, const TrainingProblem& p, double budget,
                      TrainingStage& stage) {
    return run_pcg_targets(*static_cast<const PcgTargets*>(context), p, budget, stage);
  };
  ScratchBuffer buffer = aligned_scratch_buffer(storage.data(), storage.size());
  return run_solver_call(pcg_trainer, problem, cache_budget, {&targets, run},
                         buffer_allocator(buffer));
}

}  // namespace kt

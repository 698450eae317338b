// The preconditioned conjugate-gradient trainer as the front door
// (trainers/) runs it: its description, and the solver run of many targets
// on one preconditioner and one pass per product, which
// trainers/pcg_fit/pcg_runs.h takes through the door.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/problem/trainer_description.h"

namespace kt {

extern const TrainerDescription pcg_trainer;

// Many targets in one run: `count` target vectors (target t at y + t *
// y_stride, n values each; problem.y is not read), target t's outputs into
// results[t] and, when `iterations` is not null, its iterations into
// iterations[t].
struct PcgTargets {
  const double* y;
  std::int64_t y_stride;
  std::int32_t count;
  const TrainingResults* results;
  double* iterations = nullptr;
};

// The bytes of the scratch arrays of a run of `count` targets (into
// `bytes`); false when they overflow.
bool pcg_targets_scratch_bytes(const TrainingProblem& problem, double cache_budget,
                               std::int32_t count, std::size_t& bytes);

// pcg_trainer's scratch and clock, with the many targets' solver
// (pcg_fit_solve_targets) in the place of one training's.  Every target's
// outputs have the bits of pcg_trainer's run on it.  The run's figures:
// those of the first target that stopped before tol (its iterations and
// stop, for the trainer's warning), else at_tol with the loop's products.
SolverRun run_pcg_targets(const PcgTargets& targets, const TrainingProblem& problem,
                          double cache_budget, TrainingStage& stage);

namespace reference {

// The same trainer on its plain reference products, for tests and benchmarks.
extern const TrainerDescription pcg_trainer;

}  // namespace reference

}  // namespace kt

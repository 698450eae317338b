// The maximal-violating-pair solver: every iteration steps on the pair of
// the smallest (i_lo) and the largest (i_up) gradient component, until half
// their spread is no longer above tol.
#pragma once

#include "core/pair/pair_steps.h"

namespace kt {

// Runs the whole training on the gateway's zero-filled workspace and writes
// alpha, bias, kernel_evaluations and both objectives into `results`.
// Stops after iteration_limit iterations if the tolerance is not reached.
PairRunInfo pairfit_maxviol_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results,
                                  std::int32_t iteration_limit = pair_iteration_limit);

namespace reference {

// The same training with the plain loops: each gradient update and each
// scan its own pass.  Every output, and the final gradient, is identical
// bit for bit to pairfit_maxviol_solve's; kept for tests and benchmarks.
PairRunInfo pairfit_maxviol_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results,
                                  std::int32_t iteration_limit = pair_iteration_limit);

}  // namespace reference

}  // namespace kt

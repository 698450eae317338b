// The second-order pair solver: the first index of each pair alternates
// between the smallest gradient component (odd-numbered iterations) and the
// largest (even-numbered ones), and its partner is the index whose pair with
// it promises the largest decrease of the objective, judged from the kernel
// column of the first index.  Set-up, pair step, column fetches, stopping
// test and final values are those of the maximal-violating-pair solver.
#pragma once

#include "core/pair/pair_steps.h"

namespace kt {

// Runs the whole training on the gateway's zero-filled workspace (work.gain
// included) and writes alpha, bias, kernel_evaluations and both objectives
// into `results`.  Stops after iteration_limit iterations if the tolerance
// is not reached.
PairRunInfo pairfit_maxgain_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results,
                                  std::int32_t iteration_limit = pair_iteration_limit);

namespace reference {

// The same training with the plain loops: the gain, its scan, each
// gradient update and each scan of the gradient its own pass.  Every
// output, the final gradient and gain included, is identical bit for bit to
// pairfit_maxgain_solve's; kept for tests and benchmarks.
PairRunInfo pairfit_maxgain_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results,
                                  std::int32_t iteration_limit = pair_iteration_limit);

}  // namespace reference

}  // namespace kt

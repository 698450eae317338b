// The second-order pair solver: the first index of each pair alternates
// between the smallest gradient component (odd-numbered iterations) and the
// largest (even-numbered ones), and its partner is the index whose pair with
// it promises the largest decrease of the objective, judged from the kernel
// column of the first index.  Set-up, pair step, column fetches, stopping
// test and final values are those of the maximal-violating-pair solver.
#pragma once

#include "core/pair/pair_scratch.h"
#include "core/pair/pair_steps.h"
#include "core/problem/scratch.h"

namespace kt {

// The scratch arrays of a run, in the order a MEX call takes them:
// gradient (m), the column cache of pair_slot_count slots, sq_norms (n),
// gain (m) and the two index cells, m being this process's block of the n
// patterns.
inline void pairfit_maxgain_scratch(const TrainingProblem& problem, double cache_budget,
                                    PairWorkspace& work, ScratchList& list) {
  const std::int32_t m = pair_block_length(problem, problem.span ? problem.span->rank : 0);
  add_scratch(list, work.gradient, m);
  add_column_cache_scratch(list, work.cache, pair_slot_count(problem, cache_budget), m, problem.n);
  add_scratch(list, work.sq_norms, problem.n);
  add_scratch(list, work.gain, m);
  add_scratch(list, work.first_index, 1);
  add_scratch(list, work.second_index, 1);
  add_span_scratch(problem, work, list);
}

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

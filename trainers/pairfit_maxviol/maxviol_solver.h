// The maximal-violating-pair solver: every iteration steps on the pair of
// the smallest (i_lo) and the largest (i_up) gradient component, until half
// their spread is no longer above tol.
#pragma once

#include "core/pair/pair_scratch.h"
#include "core/pair/pair_steps.h"
#include "core/problem/scratch.h"

namespace kt {

// The scratch arrays of a run, in the order a MEX call takes them: the
// column cache of pair_slot_count slots, gradient (m), sq_norms (n) and the
// two index cells, m being this process's block of the n patterns.
inline void pairfit_maxviol_scratch(const TrainingProblem& problem, double cache_budget,
                                    PairWorkspace& work, ScratchList& list) {
  const std::int32_t m = pair_block_length(problem, problem.span ? problem.span->rank : 0);
  add_column_cache_scratch(list, work.cache, pair_slot_count(problem, cache_budget), m, problem.n);
  add_scratch(list, work.gradient, m);
  add_scratch(list, work.sq_norms, problem.n);
  add_scratch(list, work.first_index, 1);
  add_scratch(list, work.second_index, 1);
  add_span_scratch(problem, work, list);
}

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

// What the descriptions (core/problem/trainer_description.h) of the two
// pair trainers share: the call's rules, the iteration limit, the figures
// of a run and the warning.
#pragma once

#include <cstdint>

#include "core/call_contract.h"
#include "core/pair/pair_steps.h"
#include "core/problem/trainer_description.h"

namespace kt {

// The limit a front end asks for (0: none of its own), as the pair
// trainers count: at most pair_iteration_limit.
inline std::int32_t pair_limit_of(double iteration_limit) {
  if (iteration_limit > 0.0 && iteration_limit < static_cast<double>(pair_iteration_limit))
    return static_cast<std::int32_t>(iteration_limit);
  return pair_iteration_limit;
}

inline SolverRun pair_solver_run(const PairRunInfo& info) {
  SolverRun run;
  run.iterations = info.iterations;
  run.stop = info.interrupted        ? TrainingStop::interrupted
             : info.stopped_at_limit ? TrainingStop::at_iteration_limit
                                     : TrainingStop::at_tol;
  run.fills = info.fills;
  return run;
}

// "<name>:iterationLimit", "stopped after N iterations without reaching tol; ..."
inline TrainingWarning pair_warning(const SolverRun& run) {
  TrainingWarning warning;
  warning.reason = "iterationLimit";
  warning.message = pair_iteration_limit_message(static_cast<std::int32_t>(run.iterations));
  return warning;
}

// A pair trainer's solve function as a description's solver.
template <PairRunInfo (*solve)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                               std::int32_t)>
SolverRun solve_pair(const TrainingProblem& problem, PairWorkspace& work,
                     const TrainingResults& results, double iteration_limit) {
  return pair_solver_run(solve(problem, work, results, pair_limit_of(iteration_limit)));
}

// A memory size of `bytes` bytes as a pair trainer's cache_budget: the
// cache keeps floor((cache_budget / n) * 0.25) columns of n doubles, 8 n
// bytes each, so a budget of B / 2 fills B bytes with columns.
inline double pair_cache_budget_of_memory(double bytes) { return bytes / 2.0; }

// A pair trainer's description: at least 1 pattern, tol above 0, a look
// for Ctrl-C at most every 64 iterations, the given scratch list and solver.
template <void (*list_scratch)(const TrainingProblem&, double, PairWorkspace&, ScratchList&),
          PairRunInfo (*solve)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                               std::int32_t)>
constexpr TrainerDescription pair_trainer(const char* name, const char* short_name) {
  return {.name = name,
          .short_name = short_name,
          .min_patterns = 1,
          .tol_may_be_zero = false,
          .longest_poll_interval = 64,
          .cache_budget_of_memory = pair_cache_budget_of_memory,
          .scratch_bytes = bytes_of_scratch<PairWorkspace, list_scratch>,
          .run = run_on_scratch<PairWorkspace, list_scratch, solve_pair<solve>>,
          .warning = pair_warning};
}

}  // namespace kt

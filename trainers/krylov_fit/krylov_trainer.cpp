#include "trainers/krylov_fit/krylov_trainer.h"

#include "core/call_contract.h"
#include "trainers/krylov_fit/cg_solver.h"
#include "trainers/krylov_fit/reduced_system.h"

namespace kt {

namespace {

SolverRun krylov_solver_run(const ReducedRunInfo& info) {
  SolverRun run;
  run.iterations = info.iterations;
  run.curvature = info.curvature;
  switch (info.stop) {
    case stop_not_positive_definite:
      run.stop = TrainingStop::not_positive_definite;
      break;
    case stop_at_iteration_limit:
      run.stop = TrainingStop::at_iteration_limit;
      break;
    case stop_interrupted:
      run.stop = TrainingStop::interrupted;
      break;
    case stop_at_tolerance:
    case stop_at_zero_residual:
    case stop_at_underflow:
      run.stop = TrainingStop::at_tol;
      break;
  }
  return run;
}

// iteration_limit 0: the trainer's own, reduced_iteration_limit(g).
template <ReducedRunInfo (*solve)(const TrainingProblem&, const ReducedWorkspace&,
                                  const TrainingResults&, double)>
SolverRun solve_krylov(const TrainingProblem& problem, ReducedWorkspace& work,
                       const TrainingResults& results, double iteration_limit) {
  const double limit =
      iteration_limit > 0.0 ? iteration_limit : reduced_iteration_limit(problem.n - 1);
  return krylov_solver_run(solve(problem, work, results, limit));
}

ReducedRunInfo reference_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                               const TrainingResults& results, double limit) {
  return reference::krylov_fit_solve(problem, work, results, limit);
}

// A memory size of `bytes` bytes as krylov_fit's cache_budget: it keeps
// floor((cache_budget / g) * 0.25) rows of g doubles of the reduced matrix,
// 8 g bytes each, so a budget of B / 2 fills B bytes with rows.
double krylov_cache_budget_of_memory(double bytes) { return bytes / 2.0; }

// At least 2 patterns, tol not below 0, a look for Ctrl-C every iteration.
template <ReducedRunInfo (*solve)(const TrainingProblem&, const ReducedWorkspace&,
                                  const TrainingResults&, double)>
constexpr TrainerDescription krylov_description() {
  return {.name = "krylov_fit",
          .short_name = "krylov",
          .min_patterns = 2,
          .tol_may_be_zero = true,
          .longest_poll_interval = 1,
          .cache_budget_of_memory = krylov_cache_budget_of_memory,
          .scratch_bytes = bytes_of_scratch<ReducedWorkspace, krylov_fit_scratch>,
          .run = run_on_scratch<ReducedWorkspace, krylov_fit_scratch, solve_krylov<solve>>,
          .warning = conjugate_gradient_warning};
}

}  // namespace

const TrainerDescription krylov_trainer = krylov_description<krylov_fit_solve>();

namespace reference {

const TrainerDescription krylov_trainer = krylov_description<reference_solve>();

}  // namespace reference

}  // namespace kt

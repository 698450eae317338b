#include "trainers/cholesky_fit/cholesky_trainer.h"

#include "trainers/cholesky_fit/cholesky_solver.h"
#include "core/call_contract.h"

namespace kt {

namespace {

// The whole workspace is one zero-filled block, carved by
// cholesky_workspace_in once it is obtained.
struct CholeskyScratch {
  double* block = nullptr;
};

void cholesky_scratch(const TrainingProblem& problem, double, CholeskyScratch& scratch,
                      ScratchList& list) {
  add_scratch(list, scratch.block, cholesky_workspace_doubles(problem.n));
}

// "budgetTooSmall" when cache_budget cannot hold the matrix and its factor;
// nothing is allocated before this check.
TrainingError cholesky_refusal(const TrainingProblem& problem, double cache_budget) {
  TrainingError error;
  const double needed = cholesky_workspace_bytes(problem.n);
  if (!(cache_budget >= needed)) {
    error.reason = "budgetTooSmall";
    error.message = budget_too_small_message(cache_budget, needed, problem.n);
  }
  return error;
}

TrainingError cholesky_error(const SolverRun& run) {
  TrainingError error;
  error.reason = "notPositiveDefinite";
  error.message = pivot_not_positive_message(run.pivot, static_cast<std::int32_t>(run.iterations));
  return error;
}

// iterations: the blocks of 128 columns factored (the count the monitor
// sees); for a failed pivot, the pattern count, which the error names.
template <CholeskyRunInfo (*solve)(const TrainingProblem&, const CholeskyWorkspace&,
                                   const TrainingResults&)>
SolverRun solve_cholesky(const TrainingProblem& problem, CholeskyScratch& scratch,
                         const TrainingResults& results, double) {
  const CholeskyRunInfo info =
      solve(problem, cholesky_workspace_in(scratch.block, problem.n), results);
  SolverRun run;
  run.iterations = info.blocks;
  switch (info.stop) {
    case CholeskyStop::solved:
      run.stop = TrainingStop::at_tol;
      break;
    case CholeskyStop::interrupted:
      run.stop = TrainingStop::interrupted;
      break;
    case CholeskyStop::not_positive_definite:
      run.stop = TrainingStop::failed;
      run.pivot = info.pivot;
      run.iterations = problem.n;
      break;
  }
  return run;
}

// A run never stops before tol: there is no warning to give.
TrainingWarning no_warning(const SolverRun&) { return {}; }

CholeskyRunInfo reference_solve(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                const TrainingResults& results) {
  return reference::cholesky_fit_solve(problem, work, results);
}

// A memory size as cholesky_fit's cache_budget: the budget is the bytes
// that its matrix and factor may take, the size itself.
double cholesky_cache_budget_of_memory(double bytes) { return bytes; }

// At least 1 pattern, tol not below 0 (it is only checked), the monitor
// polled before every block of columns.
template <CholeskyRunInfo (*solve)(const TrainingProblem&, const CholeskyWorkspace&,
                                   const TrainingResults&)>
constexpr TrainerDescription cholesky_description() {
  return {.name = "cholesky_fit",
          .short_name = "cholesky",
          .min_patterns = 1,
          .tol_may_be_zero = true,
          .longest_poll_interval = 1,
          .cache_budget_of_memory = cholesky_cache_budget_of_memory,
          .scratch_bytes = bytes_of_scratch<CholeskyScratch, cholesky_scratch>,
          .run = run_on_scratch<CholeskyScratch, cholesky_scratch, solve_cholesky<solve>>,
          .warning = no_warning,
          .refusal = cholesky_refusal,
          .error = cholesky_error};
}

}  // namespace

const TrainerDescription cholesky_trainer = cholesky_description<cholesky_fit_solve>();

namespace reference {

const TrainerDescription cholesky_trainer = cholesky_description<reference_solve>();

}  // namespace reference

}  // namespace kt

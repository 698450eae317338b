#include "trainers/cholesky_fit/cholesky_loo_trainer.h"

#include "core/call_contract.h"
#include "core/team/team.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/cholesky_fit/cholesky_trainer.h"

namespace kt {

namespace {

// Three arrays, taken in this order from the allocator: the trainer's
// workspace (one zero-filled block, carved by cholesky_workspace_in), the
// scratch of diag(H^-1) and diag(C^-1).
struct CholeskyLooScratch {
  double* block = nullptr;
  double* inverse_scratch = nullptr;
  double* c_diagonal = nullptr;
};

void cholesky_loo_scratch(const TrainingProblem& problem, double, CholeskyLooScratch& scratch,
                          ScratchList& list) {
  add_scratch(list, scratch.block, cholesky_workspace_doubles(problem.n));
  add_scratch(list, scratch.inverse_scratch,
              cholesky_loo_scratch_doubles(problem.n, problem.threads));
  add_scratch(list, scratch.c_diagonal, problem.n);
}

// "tooFewPatterns" below 2 patterns (with one, C^-1's diagonal is 0 and
// every residual NaN), "budgetTooSmall" when cache_budget cannot hold the
// three arrays; nothing is allocated before this check.
TrainingError cholesky_loo_refusal(const TrainingProblem& problem, double cache_budget) {
  TrainingError error;
  if (problem.n < 2) {
    error.reason = "tooFewPatterns";
    error.message = loo_pattern_count_message(problem.n);
    return error;
  }
  const double needed =
      cholesky_workspace_bytes(problem.n) + cholesky_loo_bytes(problem.n, problem.threads);
  if (!(cache_budget >= needed)) {
    error.reason = "budgetTooSmall";
    error.message = loo_budget_too_small_message(cache_budget, needed, problem.n);
  }
  return error;
}

SolverRun fit_on_loo_scratch(const TrainingProblem& problem, CholeskyLooScratch& scratch,
                             const TrainingResults& results, double) {
  return cholesky_solver_run(
      cholesky_fit_solve(problem, cholesky_workspace_in(scratch.block, problem.n), results),
      problem.n);
}

TrainingWarning no_warning(const SolverRun&) { return {}; }

// One ridge on a workspace whose kernel values are there (reuse) or not yet
// (compute): its factor, every target's solves and, when the factor
// succeeded, the residuals.  The run's figures, and the blocks factored
// (for a failed pivot too, which the run's iterations do not give).
struct RidgeRun {
  SolverRun run;
  std::int32_t blocks;
};

RidgeRun loo_of_one_ridge(const CholeskyLoo& loo, std::int32_t r, const TrainingProblem& problem,
                          CholeskyLooScratch& scratch, CholeskyMatrix matrix, Team& team) {
  const std::int32_t n = problem.n;
  const CholeskyWorkspace work = cholesky_workspace_in(scratch.block, n);
  TrainingProblem one = problem;
  one.ridge = loo.ridges[r];
  const CholeskyRunInfo info = cholesky_factor_matrix(one, work, matrix, team);
  RidgeRun ridge{cholesky_solver_run(info, n), info.blocks};
  if (info.stop != CholeskyStop::solved) return ridge;
  const std::int64_t first = static_cast<std::int64_t>(r) * loo.target_count;
  one.y = loo.y;
  cholesky_solve_targets(one, work, loo.results[first], false, team);
  // The later targets (one-vs-rest's classes) shared out to the workers, on
  // the panels' scratch, which the solves precede.
  if (loo.target_count > 1)
    cholesky_solve_shared_targets(one, work, loo.y + loo.y_stride, loo.y_stride,
                                  loo.target_count - 1, loo.results + first + 1, team,
                                  scratch.inverse_scratch);
  if (cholesky_loo_diagonal(work, n, team, problem.simd_target, problem.monitor,
                            scratch.inverse_scratch, scratch.c_diagonal)) {
    ridge.run.stop = TrainingStop::interrupted;
    return ridge;
  }
  for (std::int32_t t = 0; t < loo.target_count; ++t)
    loo_residuals(loo.results[first + t].alpha, scratch.c_diagonal, n, 1,
                  loo.residuals + (first + t) * n);
  return ridge;
}

}  // namespace

const TrainerDescription cholesky_loo_trainer = {
    .name = "cholesky_loo",
    .short_name = "cholesky",
    .min_patterns = 2,
    .tol_may_be_zero = true,
    .longest_poll_interval = 1,
    .cache_budget_of_memory = cholesky_cache_budget_of_memory,
    .scratch_bytes = bytes_of_scratch<CholeskyLooScratch, cholesky_loo_scratch>,
    .run = run_on_scratch<CholeskyLooScratch, cholesky_loo_scratch, fit_on_loo_scratch>,
    .warning = no_warning,
    .refusal = cholesky_loo_refusal,
    .error = cholesky_pivot_error};

SolverRun run_cholesky_loo(const CholeskyLoo& loo, const TrainingProblem& problem,
                           double cache_budget, TrainingStage& stage) {
  return run_on_listed_scratch<CholeskyLooScratch, cholesky_loo_scratch>(
      problem, cache_budget, stage, [&](CholeskyLooScratch& scratch) {
        SolverRun whole;
        // One team for every stage of every ridge, since a team's start and
        // stop cost milliseconds on a busy machine, and no larger than the
        // matrix keeps busy (cholesky_loo_workers).
        Team team = team_start(cholesky_loo_workers(problem.n, problem.threads));
        for (std::int32_t r = 0; r < loo.ridge_count; ++r) {
          const std::int64_t start_ms = training_clock_ms();
          // The kernel values of the first ridge's fill serve every later
          // one, whether its factor succeeded or not.
          const RidgeRun ridge =
              loo_of_one_ridge(loo, r, problem, scratch,
                               r == 0 ? CholeskyMatrix::compute : CholeskyMatrix::reuse, team);
          const std::int64_t end_ms = training_clock_ms();
          if (loo.ridge_done != nullptr)
            loo.ridge_done(loo.context, r, ridge.run, start_ms, end_ms);
          if (ridge.run.stop == TrainingStop::interrupted) {
            whole.stop = TrainingStop::interrupted;
            break;
          }
          whole.iterations = whole.iterations + ridge.blocks;
        }
        team_stop(team);
        return whole;
      });
}

}  // namespace kt

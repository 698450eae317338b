/*
 * Connects the direct Cholesky solver to the trainer interface: it sizes and carves one scratch
 * block, refuses a budget that cannot hold it, and translates the solver's outcome into the
 * figures and errors callers see. One description template serves both the fast and the reference
 * solver. The two multi-run entries share that scratch and the outcome translation, but call the
 * factor and solve steps themselves on one team, so that later targets reuse the factor and later
 * ridges reuse the kernel values. The factor must come first, and a solve follows only if it ended
 * as solved.
 */
#include "trainers/cholesky_fit/cholesky_trainer.h"

#include "core/call_contract.h"
#include "core/team/team.h"
#include "trainers/cholesky_fit/cholesky_solver.h"

namespace kt {

// Expects a run that failed at a pivot: for that stop cholesky_solver_run has put the pattern
// count in iterations, which is why it is passed here as the message's size.
TrainingError cholesky_pivot_error(const SolverRun& run) {
  TrainingError error;
  error.reason = "notPositiveDefinite";
  error.message = pivot_not_positive_message(run.pivot, static_cast<std::int32_t>(run.iterations));
  return error;
}

SolverRun cholesky_solver_run(const CholeskyRunInfo& info, std::int32_t n) {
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
      // Replaces the block count set above, since the error text is built from the run alone and
      // needs n. With n = 300 and a failure in the first block, iterations is 300, not 0.
      run.iterations = n;
      break;
  }
  return run;
}

double cholesky_cache_budget_of_memory(double bytes) { return bytes; }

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
  // Written as a negated >= so that a NaN budget is refused too. For n = 1000 each panel takes
  // 1056 * 128 doubles, so the need is 1000000 + 6000 + 270336 doubles, or 10210688 bytes.
  if (!(cache_budget >= needed)) {
    error.reason = "budgetTooSmall";
    error.message = budget_too_small_message(cache_budget, needed, problem.n);
  }
  return error;
}

// The solver is a template argument, so each instance is a plain function that the description can
// hold as a pointer.
template <CholeskyRunInfo (*solve)(const TrainingProblem&, const CholeskyWorkspace&,
                                   const TrainingResults&)>
SolverRun solve_cholesky(const TrainingProblem& problem, CholeskyScratch& scratch,
                         const TrainingResults& results, double) {
  return cholesky_solver_run(
      solve(problem, cholesky_workspace_in(scratch.block, problem.n), results), problem.n);
}

// A run never stops before tol: there is no warning to give.
TrainingWarning no_warning(const SolverRun&) { return {}; }

CholeskyRunInfo reference_solve(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                const TrainingResults& results) {
  return reference::cholesky_fit_solve(problem, work, results);
}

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
          .error = cholesky_pivot_error};
}

}  // namespace

const TrainerDescription cholesky_trainer = cholesky_description<cholesky_fit_solve>();

SolverRun run_cholesky_targets(const CholeskyTargets& targets, const TrainingProblem& problem,
                               double cache_budget, TrainingStage& stage) {
  return run_on_listed_scratch<CholeskyScratch, cholesky_scratch>(
      problem, cache_budget, stage, [&](CholeskyScratch& scratch) {
        const CholeskyWorkspace work = cholesky_workspace_in(scratch.block, problem.n);
        // One team for the factor and every target's solves.
        Team team = team_start(problem.threads);
        const CholeskyRunInfo factored =
            cholesky_factor_matrix(problem, work, CholeskyMatrix::compute, team);
        if (factored.stop == CholeskyStop::solved) {
          TrainingProblem target = problem;
          for (std::int32_t t = 0; t < targets.count; ++t) {
            // The stride is 64-bit, so the product is formed in 64 bits even though t is not. With
            // a stride of 1000, target 3 starts at y + 3000.
            target.y = targets.y + t * targets.y_stride;
            // Target 0 solves for nu and leaves it in the workspace; later targets pass true and
            // read it there, so the order of this loop matters.
            cholesky_solve_targets(target, work, targets.results[t], t > 0, team);
          }
        }
        team_stop(team);
        return cholesky_solver_run(factored, problem.n);
      });
}

SolverRun run_cholesky_ridges(const CholeskyRidges& ridges, const TrainingProblem& problem,
                              double cache_budget, TrainingStage& stage) {
  return run_on_listed_scratch<CholeskyScratch, cholesky_scratch>(
      problem, cache_budget, stage, [&](CholeskyScratch& scratch) {
        const CholeskyWorkspace work = cholesky_workspace_in(scratch.block, problem.n);
        SolverRun whole;
        // A copy, because the problem is const and each pass sets its own ridge.
        TrainingProblem one = problem;
        // One team for every ridge's factor and solves.
        Team team = team_start(problem.threads);
        for (std::int32_t r = 0; r < ridges.count; ++r) {
          one.ridge = ridges.ridges[r];
          const std::int64_t start_ms = training_clock_ms();
          // The kernel values of the first ridge's fill serve every later
          // one, whether its factor succeeded or not (the factor leaves
          // them above the diagonal).
          const CholeskyRunInfo info = cholesky_factor_matrix(
              one, work, r == 0 ? CholeskyMatrix::compute : CholeskyMatrix::reuse, team);
          // nu is solved again for every ridge: it is H^-1 1, and H changes with the ridge.
          if (info.stop == CholeskyStop::solved)
            cholesky_solve_targets(one, work, ridges.results[r], false, team);
          const std::int64_t end_ms = training_clock_ms();
          const SolverRun run = cholesky_solver_run(info, problem.n);
          if (ridges.ridge_done != nullptr)
            ridges.ridge_done(ridges.context, r, run, start_ms, end_ms);
          // Tested after ridge_done, so the interrupted ridge is still reported. Leaving by break
          // also reaches team_stop, and no later pass can reuse a matrix whose first run was cut
          // short.
          if (run.stop == TrainingStop::interrupted) {
            whole.stop = TrainingStop::interrupted;
            break;
          }
          // Adds info.blocks, not run.iterations, which would be n for a failed pivot. A failed
          // ridge thus contributes only the blocks it finished and leaves whole.stop alone.
          whole.iterations = whole.iterations + info.blocks;
        }
        team_stop(team);
        return whole;
      });
}

namespace reference {

// Differs from the fast description only in the solver it runs; name, limits, scratch and refusal
// are the same.
const TrainerDescription cholesky_trainer = cholesky_description<reference_solve>();

}  // namespace reference

}  // namespace kt

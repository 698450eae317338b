#include "trainers/pcg_fit/pcg_trainer.h"

#include "core/call_contract.h"
#include "trainers/pcg_fit/pcg_solver.h"

namespace kt {

namespace {

SolverRun pcg_solver_run(const PcgRunInfo& info) {
  SolverRun run;
  run.iterations = info.iterations;
  run.curvature = info.curvature;
  switch (info.stop) {
    case PcgStop::at_tol:
      run.stop = TrainingStop::at_tol;
      break;
    case PcgStop::at_iteration_limit:
      run.stop = TrainingStop::at_iteration_limit;
      break;
    case PcgStop::not_positive_definite:
      run.stop = TrainingStop::not_positive_definite;
      break;
    case PcgStop::interrupted:
      run.stop = TrainingStop::interrupted;
      break;
  }
  return run;
}

// iteration_limit 0: the trainer's own, pcg_iteration_limit(n).
template <PcgRunInfo (*solve)(const TrainingProblem&, const PcgWorkspace&, const TrainingResults&,
                              double)>
SolverRun solve_pcg(const TrainingProblem& problem, PcgWorkspace& work,
                    const TrainingResults& results, double iteration_limit) {
  return pcg_solver_run(solve(problem, work, results, iteration_limit));
}

// krylov_fit's two warnings; the outputs hold the last iterate.
TrainingWarning pcg_warning(const SolverRun& run) {
  TrainingWarning warning;
  if (run.stop == TrainingStop::not_positive_definite) {
    warning.reason = "notPositiveDefinite";
    warning.message = not_positive_definite_message(run.curvature, run.iterations);
  } else {
    warning.reason = "iterationLimit";
    warning.message = reduced_iteration_limit_message(run.iterations);
  }
  return warning;
}

// A memory size of B bytes is the preconditioner's F itself: n*k doubles.
double pcg_cache_budget_of_memory(double bytes) { return bytes; }

// At least 1 pattern (the system of cholesky_fit), tol not below 0, a look
// for Ctrl-C every iteration (and inside the products: kernel_product.h).
template <PcgRunInfo (*solve)(const TrainingProblem&, const PcgWorkspace&, const TrainingResults&,
                              double)>
constexpr TrainerDescription pcg_description() {
  return {.name = "pcg_fit",
          .short_name = "pcg",
          .min_patterns = 1,
          .tol_may_be_zero = true,
          .longest_poll_interval = 1,
          .cache_budget_of_memory = pcg_cache_budget_of_memory,
          .scratch_bytes = bytes_of_scratch<PcgWorkspace, pcg_fit_scratch>,
          .run = run_on_scratch<PcgWorkspace, pcg_fit_scratch, solve_pcg<solve>>,
          .warning = pcg_warning};
}

}  // namespace

const TrainerDescription pcg_trainer = pcg_description<pcg_fit_solve>();

namespace reference {

const TrainerDescription pcg_trainer = pcg_description<reference::pcg_fit_solve>();

}  // namespace reference

}  // namespace kt

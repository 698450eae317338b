/*
 * Adapts the conjugate-gradient solver to the trainer interface, for a single training and for
 * many targets at once. A single training goes through a description whose run function obtains
 * the scratch, calls the solver given as template argument and translates its figures into a
 * SolverRun. The many-target run does those steps itself, because its scratch list also depends on
 * the number of targets. In both, one list function serves sizing and carving, so the bytes
 * reported match the bytes taken.
 */
#include "trainers/pcg_fit/pcg_trainer.h"

#include "core/call_contract.h"
#include "trainers/pcg_fit/pcg_solver.h"

namespace kt {

namespace {

// Only iterations, curvature and the stop reason pass on; rank, shift and residuals stay behind in
// info. A new PcgStop value needs its own case here, since the switch has no default.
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
          .warning = conjugate_gradient_warning};
}

}  // namespace

const TrainerDescription pcg_trainer = pcg_description<pcg_fit_solve>();

namespace {

// The scratch of a run of many targets: the solver's, then each target's
// figures.
struct PcgTargetsScratch {
  PcgWorkspace work;
  PcgRunInfo* infos = nullptr;
};

// Sizing and running both build their list here, so an array added here is counted and carved
// alike.
void pcg_targets_list(const TrainingProblem& problem, double cache_budget, std::int32_t count,
                      PcgTargetsScratch& scratch, ScratchList& list) {
  pcg_targets_scratch(problem, cache_budget, count, scratch.work, list);
  add_scratch(list, scratch.infos, count);
}

}  // namespace

bool pcg_targets_scratch_bytes(const TrainingProblem& problem, double cache_budget,
                               std::int32_t count, std::size_t& bytes) {
  PcgTargetsScratch scratch;
  ScratchList list;
  pcg_targets_list(problem, cache_budget, count, scratch, list);
  return scratch_bytes(list, bytes);
}

// As run_on_listed_scratch (core/problem/trainer_description.h), on a list
// that depends on the count of targets.
SolverRun run_pcg_targets(const PcgTargets& targets, const TrainingProblem& problem,
                          double cache_budget, TrainingStage& stage) {
  PcgTargetsScratch scratch;
  ScratchList list;
  pcg_targets_list(problem, cache_budget, targets.count, scratch, list);
  const bool carved = carve_scratch(list, stage.allocator);
  // The outcome is settled for the whole span: a process whose own carve succeeded still gives its
  // arrays back and returns when another one failed.
  const std::int32_t failed_process = first_scratch_failure(problem, carved);
  if (failed_process >= 0) {
    if (carved) release_scratch(list, stage.allocator);
    SolverRun failed;
    failed.stop = TrainingStop::out_of_memory;
    failed.failed_process = failed_process;
    return failed;
  }
  // The clock brackets the solve alone, leaving out carving and releasing the scratch.
  stage.start_ms = training_clock_ms();
  const double products = pcg_fit_solve_targets(problem, scratch.work, targets.y, targets.y_stride,
                                                targets.results, scratch.infos, 0.0);
  stage.end_ms = training_clock_ms();
  SolverRun run;
  run.iterations = products;
  for (std::int32_t t = 0; t < targets.count; ++t) {
    if (targets.iterations != nullptr) targets.iterations[t] = scratch.infos[t].iterations;
    // The first target that missed tol replaces the whole run, products included, and later ones
    // cannot displace it. With stops at_tol, at_iteration_limit, not_positive_definite, the run
    // reports target 1's iterations and stop.
    if (run.stop == TrainingStop::at_tol && scratch.infos[t].stop != PcgStop::at_tol)
      run = pcg_solver_run(scratch.infos[t]);
  }
  // The infos lie in this scratch, so the loop above has to read them before the release.
  release_scratch(list, stage.allocator);
  return run;
}

namespace reference {

// Differs from kt::pcg_trainer only in the solver; scratch, budget rule and limits are shared.
const TrainerDescription pcg_trainer = pcg_description<reference::pcg_fit_solve>();

}  // namespace reference

}  // namespace kt

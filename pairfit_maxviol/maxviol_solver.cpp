/*
 * Trains by repeated steps on one pair of indices, in a fast and a plain version. Set-up leaves
 * the first pair in the workspace and returns the gradient's extremes; each iteration steps on
 * that pair, updates the gradient with two kernel columns and obtains new extremes, which decide
 * whether to go on. The final gradient and extremes then yield the results.
 */
#include "pairfit_maxviol/maxviol_solver.h"

namespace kt {

PairRunInfo pairfit_maxviol_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results, std::int32_t iteration_limit) {
  const KernelData data = pair_kernel_data(problem, work);
  double* alpha = results.alpha;

  GradientExtremes extremes = pair_setup(problem, work, alpha);
  PairRunInfo info{0, false};
  std::int32_t slot_counter = -1;
  // The tolerance is tested first, so no iteration is begun once it is met.
  while (pair_should_continue(extremes, problem.tol) &&
         begin_pair_iteration(info, slot_counter, iteration_limit)) {
    // Copied now because the scan at the end of the iteration puts the next pair in the same
    // place.
    const std::int32_t i_lo = *work.first_index;
    const std::int32_t i_up = *work.second_index;

    const double step = pair_step(data, problem.ridge, work.gradient, i_lo, i_up);
    move_pair_coefficients(alpha, i_lo, i_up, step);

    // The column of i_lo is bound at once (the bind touches only the maps);
    // both updates and the scans then share one pass where they can.
    const ColumnLookup lo = fetch_column(work.cache, data, problem.ridge, i_lo, slot_counter - 1);
    finish_column(work.cache, lo, i_lo);
    // The column of i_lo is passed by its slot, already bound; that of i_up is left to this call,
    // which gets the later counter value.
    extremes =
        update_gradient_with_pair(work, data, problem.ridge, step, lo.slot, i_up, slot_counter);
  }
  write_pair_results(problem, work.gradient, extremes, info.iterations, results);
  return info;
}

namespace reference {

PairRunInfo pairfit_maxviol_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results, std::int32_t iteration_limit) {
  const std::int32_t n = problem.n;
  const KernelData data = pair_kernel_data(problem, work);
  double* alpha = results.alpha;

  GradientExtremes extremes = pair_setup(problem, work, alpha);
  PairRunInfo info{0, false};
  std::int32_t slot_counter = -1;
  while (pair_should_continue(extremes, problem.tol) &&
         begin_pair_iteration(info, slot_counter, iteration_limit)) {
    const std::int32_t i_lo = *work.first_index;
    const std::int32_t i_up = *work.second_index;

    const double step = pair_step(data, problem.ridge, work.gradient, i_lo, i_up);
    move_pair_coefficients(alpha, i_lo, i_up, step);

    // The two lookups of an iteration carry consecutive counter values, i_lo first.
    const ColumnLookup lo =
        fetch_column_reference(work.cache, data, problem.ridge, i_lo, slot_counter - 1);
    // Applied before the second lookup, and in this order, because floating-point results depend
    // on the order of the updates.
    subtract_scaled_column(work.gradient, step, lo.column, n);
    finish_column(work.cache, lo, i_lo);

    // Looked up only after the bind above, which may have evicted i_up.
    const ColumnLookup up =
        fetch_column_reference(work.cache, data, problem.ridge, i_up, slot_counter);
    add_scaled_column(work.gradient, step, up.column, n);
    finish_column(work.cache, up, i_up);

    // Scans only after both updates, so the extremes and the next pair belong to the complete
    // gradient.
    extremes = scan_gradient(work, n);
  }
  write_pair_results(problem, work.gradient, extremes, info.iterations, results);
  return info;
}

}  // namespace reference

}  // namespace kt

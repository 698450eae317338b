#include "trainers/pairfit_maxviol/maxviol_solver.h"

#include "core/pair/pair_worker.h"

namespace kt {

namespace {

// One iteration on a worker of the run (core/pair/pair_worker.h): the same
// pair and step on every worker, each filling, updating and scanning its
// chunk.  The column of i_lo is bound at once (the bind touches only the
// maps); both updates and the scans then share one pass where they can.
void maxviol_loop(PairWorker& me) {
  const double ridge = me.team->problem->ridge;
  double* alpha = me.team->results->alpha;
  auto iteration = [&](const GradientExtremes& extremes, std::int32_t slot_counter,
                       PairRunInfo& info) {
    const std::int32_t i_lo = me.i_lo;
    const std::int32_t i_up = me.i_up;

    const double step =
        pair_step_values(me.data, ridge, extremes.f_min, extremes.f_max, i_lo, i_up);
    if (me.worker == 0) move_pair_coefficients(alpha, i_lo, i_up, step);

    const ColumnLookup lo = fetch_column_chunk(me, ridge, i_lo, slot_counter - 1);
    finish_column(me.cache, lo, i_lo);
    return worker_update_gradient_with_pair(me, ridge, step, lo.slot, i_up, slot_counter, info);
  };
  pair_worker_loop(me, iteration);
}

}  // namespace

PairRunInfo pairfit_maxviol_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results, std::int32_t iteration_limit) {
  return run_pair_loop(problem, work, results, iteration_limit, maxviol_loop);
}

namespace reference {

PairRunInfo pairfit_maxviol_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results, std::int32_t iteration_limit) {
  const std::int32_t n = problem.n;
  const KernelData data = pair_kernel_data(problem, work);
  double* alpha = results.alpha;

  return reference_pair_loop(
      problem, work, results, iteration_limit, [&](const PairRunInfo&, std::int32_t slot_counter) {
        const std::int32_t i_lo = *work.first_index;
        const std::int32_t i_up = *work.second_index;

        const double step = pair_step(data, problem.ridge, work.gradient, i_lo, i_up);
        move_pair_coefficients(alpha, i_lo, i_up, step);

        const ColumnLookup lo =
            fetch_column_reference(work.cache, data, problem.ridge, i_lo, slot_counter - 1);
        subtract_scaled_column(work.gradient, step, lo.column, n);
        finish_column(work.cache, lo, i_lo);

        // Looked up only after the bind above, which may have evicted i_up.
        const ColumnLookup up =
            fetch_column_reference(work.cache, data, problem.ridge, i_up, slot_counter);
        add_scaled_column(work.gradient, step, up.column, n);
        finish_column(work.cache, up, i_up);

        return scan_gradient(work, n);
      });
}

}  // namespace reference

}  // namespace kt

#include "trainers/pairfit_maxgain/maxgain_solver.h"

#include "core/pair/pair_worker.h"

namespace kt {

namespace {

// gain[k] = -((g - F[k])^2 / ((ridge + 1) - column[k])), -4 times the
// decrease that the pair step on (i_first, k) would bring, with ridge + 1
// standing for every diagonal entry of K + ridge I.  At k = i_first the
// formula divides 0 by 0; that entry becomes +0.0, so the scan never picks
// i_first while another pair promises any decrease.
void compute_gain(double* gain, const double* gradient, double g, const double* column,
                  double ridge, std::int32_t i_first, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) {
    const double delta = g - gradient[k];
    gain[k] = -((delta * delta) / ((ridge + 1.0) - column[k]));
  }
  gain[i_first] = +0.0;
}

// One iteration on a worker of the run (core/pair/pair_worker.h).  The
// first index's gradient value is the one its scan found, and the
// partner's travels with the gain's scan.  Odd-numbered iterations start
// from i_lo, even-numbered ones from i_up.  The gain needs the column of
// i_first, so it is fetched before the step; on a miss it is bound only
// once the gain has read it.  Both gradient updates and the scans then
// take one pass where the two columns can be resident together.
void maxgain_loop(PairWorker& me) {
  const double ridge = me.team->problem->ridge;
  double* alpha = me.team->results->alpha;
  auto iteration = [&](const GradientExtremes& extremes, std::int32_t slot_counter,
                       PairRunInfo& info) {
    const bool from_up = info.iterations % 2 == 0;
    const std::int32_t i_first = from_up ? me.i_up : me.i_lo;
    const double g = from_up ? extremes.f_max : extremes.f_min;

    const ColumnLookup first = fetch_column_chunk(me, ridge, i_first, slot_counter - 1);
    double g_partner = 0.0;
    const std::int32_t i_partner =
        worker_gain_and_partner(me, first.column, g, i_first, &g_partner);
    finish_column(me.cache, first, i_first);

    const double step = pair_step_values(me.data, ridge, g, g_partner, i_first, i_partner);
    if (me.worker == 0) move_pair_coefficients(alpha, i_first, i_partner, step);
    return worker_update_gradient_with_pair(me, ridge, step, first.slot, i_partner, slot_counter,
                                            info);
  };
  pair_worker_loop(me, iteration);
}

}  // namespace

PairRunInfo pairfit_maxgain_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results, std::int32_t iteration_limit) {
  return run_pair_loop(problem, work, results, iteration_limit, maxgain_loop);
}

namespace reference {

PairRunInfo pairfit_maxgain_solve(const TrainingProblem& problem, PairWorkspace& work,
                                  const TrainingResults& results, std::int32_t iteration_limit) {
  const std::int32_t n = problem.n;
  const double ridge = problem.ridge;
  const KernelData data = pair_kernel_data(problem, work);
  double* alpha = results.alpha;

  return reference_pair_loop(
      problem, work, results, iteration_limit,
      [&](const PairRunInfo& info, std::int32_t slot_counter) {
        // Odd-numbered iterations start from i_lo, which the first index cell
        // already holds; even-numbered ones from i_up, copied into it.
        if (info.iterations % 2 == 0) *work.first_index = *work.second_index;
        const std::int32_t i_first = *work.first_index;
        const double g = work.gradient[i_first];

        // The gain needs the column of i_first, so it is fetched before the step;
        // on a miss it is bound only once the gain has read it.
        const ColumnLookup first =
            fetch_column_reference(work.cache, data, ridge, i_first, slot_counter - 1);
        compute_gain(work.gain, work.gradient, g, first.column, ridge, i_first, n);
        finish_column(work.cache, first, i_first);
        argmin_scan(work.gain, n, work.second_index);
        const std::int32_t i_partner = *work.second_index;

        const double step = pair_step(data, ridge, work.gradient, i_first, i_partner);
        move_pair_coefficients(alpha, i_first, i_partner, step);

        // Nothing since the fetch has filled a slot, so the column of i_first is
        // still where the cache says.
        subtract_scaled_column(work.gradient, step,
                               slot_column(work.cache, cached_slot(work.cache, i_first), n), n);

        // Looked up only now: the fill for i_first may have evicted i_partner.
        const ColumnLookup partner =
            fetch_column_reference(work.cache, data, ridge, i_partner, slot_counter);
        add_scaled_column(work.gradient, step, partner.column, n);
        finish_column(work.cache, partner, i_partner);

        return scan_gradient(work, n);
      });
}

}  // namespace reference

}  // namespace kt

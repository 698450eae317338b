/*
 * Holds the scalar steps of pair training. Set-up computes the squared norms that later kernel
 * values read and starts the gradient that the column updates then keep current. The scans of that
 * gradient supply the extremes from which progress, the bias and the final objectives are formed,
 * so they must follow the last update.
 */
#include "core/pair/pair_steps.h"

#include <cmath>

namespace kt {

GradientExtremes pair_setup(const TrainingProblem& problem, PairWorkspace& work, double* alpha) {
  compute_sq_norms(problem.X, problem.d, problem.n, work.sq_norms);
  reset_cache(work.cache, problem.n);
  for (std::int32_t i = 0; i < problem.n; ++i) {
    alpha[i] = +0.0;
    // With every coefficient at zero the product (K + ridge I) a vanishes, leaving -y.
    work.gradient[i] = -problem.y[i];
  }
  return scan_gradient(work, problem.n);
}

GradientExtremes scan_gradient(const PairWorkspace& work, std::int32_t n) {
  GradientExtremes extremes;
  extremes.f_min = argmin_scan(work.gradient, n, work.first_index);
  extremes.f_max = argmax_scan(work.gradient, n, work.second_index);
  return extremes;
}

double pair_step(const KernelData& data, double ridge, const double* gradient, std::int32_t i,
                 std::int32_t j) {
  return pair_step_values(data, ridge, gradient[i], gradient[j], i, j);
}

double pair_step_values(const KernelData& data, double ridge, double f_i, double f_j,
                        std::int32_t i, std::int32_t j) {
  const double a = gaussian_kernel(data, i, i) + ridge;
  const double b = gaussian_kernel(data, i, j);
  // This is the curvature along the pair's direction, so the step levels the two gradient entries
  // up to rounding. With ridge 0.5, unit diagonals, K(i, j) = 0.25 and gradients 1 and -1, it is
  // 1.5 + 1.5 - 0.5 = 2.5 and the step 0.8.
  const double den = ((gaussian_kernel(data, j, j) + ridge) + a) - (b + b);
  return (f_i - f_j) / den;
}

bool poll_monitor_stops(const RunMonitor& monitor, PairRunInfo& info,
                        const GradientExtremes& extremes) {
  // A zero or negative interval polls at every call and never reaches the remainder as a divisor.
  const std::int32_t interval = monitor.interval > 0 ? monitor.interval : 1;
  if (info.iterations % interval != 0) return false;
  const RunProgress progress{info.iterations, (extremes.f_max - extremes.f_min) * 0.5, info.fills};
  if (!monitor.poll(monitor.context, progress)) return false;
  info.interrupted = true;
  return true;
}

std::int32_t slot_for_counter(std::int32_t counter, std::int32_t slot_count) {
  // Both values convert exactly, so counter 7 with 3 slots gives slot 1. The count must be at
  // least 1 and the counter non-negative.
  return static_cast<std::int32_t>(
      std::fmod(static_cast<double>(counter), static_cast<double>(slot_count)));
}

ColumnLookup fetch_column_reference(ColumnCache& cache, const KernelData& data, double ridge,
                                    std::int32_t pattern, std::int32_t counter) {
  const std::int32_t held = cached_slot(cache, pattern);
  if (held != no_slot) return {slot_column(cache, held, data.n), held, false};
  const std::int32_t slot = slot_for_counter(counter, cache.slot_count);
  // This overwrites the slot at once, so a column pointer obtained earlier for the same slot would
  // now read the new pattern's values.
  fill_slot_reference(cache, data, ridge, slot, pattern);
  return {slot_column(cache, slot, data.n), slot, true};
}

void subtract_scaled_column(double* gradient, double step, const double* column, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) gradient[k] = gradient[k] - step * column[k];
}

void add_scaled_column(double* gradient, double step, const double* column, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) gradient[k] = step * column[k] + gradient[k];
}

void write_pair_results(const TrainingProblem& problem, const double* gradient,
                        const GradientExtremes& extremes, std::int32_t iterations,
                        const TrainingResults& results) {
  // The negated midpoint of the extremes: 3 and -1 give -1.
  const double bias = (extremes.f_max + extremes.f_min) * (-0.5);
  *results.bias = bias;
  // Working in double keeps the product from overflowing 32 bits. The figure follows from n and
  // the iterations alone, whatever the cache saved.
  const double n = static_cast<double>(problem.n);
  *results.kernel_evaluations = ((n + n) + 1.0) * static_cast<double>(iterations);

  // g + y - ridge a is component i of K a and e the residual of the fitted
  // value at pattern i: primal = 1/2 a'Ka + sum(e^2) / (2 ridge) and
  // dual = y'a - 1/2 a'(K + ridge I) a.
  const double ridge = problem.ridge;
  double primal = 0.0;
  double dual = 0.0;
  for (std::int32_t i = 0; i < problem.n; ++i) {
    const double a = results.alpha[i];
    const double g = gradient[i];
    const double e = (g - ridge * a) + bias;
    primal = primal + ((a * ((g + problem.y[i]) - ridge * a)) + (e * e) / ridge) * 0.5;
    // Since (K + ridge I) a equals g + y, each dual term reduces to -(g - y) a / 2: a = 2, g = 1,
    // y = 3 give 2.
    dual = dual - ((g - problem.y[i]) * a) * 0.5;
  }
  *results.primal_objective = primal;
  *results.dual_objective = dual;
}

}  // namespace kt

/*
 * Builds squared norms and Gaussian kernel values on one scalar dot product, and scans arrays for
 * extremes. compute_sq_norms must have filled sq_norms before gaussian_kernel reads it. The scans
 * share no state with the kernel code and differ in how their comparisons treat NaN.
 */
#include "core/kernel/numeric_core.h"

#include <cmath>

#include "core/kernel/kernel_exp.h"

namespace kt {

double pattern_dot(std::int32_t i, std::int32_t j, std::int32_t d, const double* X) {
  const double* xi = X + static_cast<std::int64_t>(i) * d;
  const double* xj = X + static_cast<std::int64_t>(j) * d;
  double sum = 0.0;
  for (std::int32_t k = 0; k < d; ++k) sum = sum + xj[k] * xi[k];
  return sum;
}

void compute_sq_norms(const double* X, std::int32_t d, std::int32_t n, double* sq_norms) {
  for (std::int32_t i = 0; i < n; ++i) sq_norms[i] = pattern_dot(i, i, d, X);
}

double gaussian_kernel(double kernel_scale, std::int32_t i, std::int32_t j, std::int32_t d,
                       const double* X, const double* sq_norms) {
  const double dot = pattern_dot(i, j, d, X);
  const double s = sq_norms[i] + sq_norms[j];
  // Both norms and dot come from pattern_dot, so the diagonal cancels exactly: a squared norm of
  // 25 gives 50 - 50 = 0.
  const double dist = s - (dot + dot);
  return kernel_exp(dist * kernel_scale);
}

double argmin_scan(const double* v, std::int32_t count, std::int32_t* index) {
  double best = v[0];
  *index = 0;
  for (std::int32_t i = 1; i < count; ++i) {
    if (best > v[i]) {
      best = v[i];
      *index = i;
    }
  }
  return best;
}

double argmax_scan(const double* v, std::int32_t count, std::int32_t* index) {
  double best = v[0];
  *index = 0;
  for (std::int32_t i = 1; i < count; ++i) {
    // Negated so that NaN on either side counts as a replacement: {3, NaN, 1} takes best through
    // 3, NaN, 1 and leaves index 2.
    if (!(best >= v[i])) {
      best = v[i];
      *index = i;
    }
  }
  return best;
}

double max_abs_entry(const double* v, std::int32_t n) {
  double m = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double e = std::fabs(v[i]);
    if (e > m || e != e) m = e;
  }
  return m;
}

}  // namespace kt

/*
 * Computes Gaussian kernel values from row-major patterns and stores columns of the kernel matrix
 * in cache slots. The squared norms must be filled first, since each distance combines two norms
 * with one dot product. Filling a slot writes only its column; binding it updates the two maps
 * separately.
 */
#include "core/numeric_core.h"

#include "core/kernel/kernel_exp.h"
#include "core/kernel/kernel_simd.h"

namespace kt {

double pattern_dot(std::int32_t i, std::int32_t j, std::int32_t d, const double* X) {
  // Widened before multiplying: 50000 * 50000 exceeds a signed 32-bit integer.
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
  // With norms from compute_sq_norms, finite values and i == j, this is exactly 0.
  const double dist = s - (dot + dot);
  return kernel_exp(dist * kernel_scale);
}

double argmin_scan(const double* v, std::int32_t count, std::int32_t* index) {
  double best = v[0];
  *index = 0;
  for (std::int32_t i = 1; i < count; ++i) {
    // Ties keep the lowest index; a NaN after v[0] is skipped.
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
    // Also true for NaN on either side: {3, NaN, 1} ends with 1 at index 2.
    if (!(best >= v[i])) {
      best = v[i];
      *index = i;
    }
  }
  return best;
}

void reset_cache(ColumnCache& cache, std::int32_t n) {
  // Entries are one-based, so 0 means unbound.
  for (std::int32_t j = 0; j < n; ++j) cache.slot_of_pattern[j] = 0;
  for (std::int32_t s = 0; s < cache.slot_count; ++s) cache.pattern_of_slot[s] = 0;
}

void fill_slot(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
               std::int32_t j) {
  double* column = slot_column(cache, s, data.n);
  // The kernel is symmetric, so row j serves as column j.
  kernel_row(data, j, 0, data.n, column);
  column[j] = ridge + column[j];
}

void fill_slot_reference(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
                         std::int32_t j) {
  double* column = slot_column(cache, s, data.n);
  for (std::int32_t i = 0; i < data.n; ++i) column[i] = gaussian_kernel(data, i, j);
  column[j] = ridge + column[j];
}

void bind_slot(ColumnCache& cache, std::int32_t s, std::int32_t j) {
  const std::int32_t previous = cache.pattern_of_slot[s];
  // Cleared before the writes below, so rebinding a slot to its own pattern keeps the entry.
  if (previous != 0) cache.slot_of_pattern[previous - 1] = 0;
  cache.pattern_of_slot[s] = j + 1;
  cache.slot_of_pattern[j] = s + 1;
}

}  // namespace kt

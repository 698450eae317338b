// Evaluating a trained kernel expansion on new patterns:
//
//   f(z) = sum_j alpha[j] * K(x_j, z) + bias
//
// with the same Gaussian kernel, to the last bit, as the trainers use: the
// value between training pattern j and a new pattern z is formed by the very
// operations of gaussian_kernel, so predicting at a training pattern x_i
// gives exactly K(j, i) for every j.
//
// Like the rest of the numerical core these are plain functions over flat
// arrays that the caller owns; none allocates, prints or fails.
//
// Two paths give the same bits: the plain one (predict_pattern and
// predict_patterns_reference), one value after the other, and the fast one
// (predict_patterns, predict_range), vectorised across the new patterns and
// threaded over them.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"

namespace kt {

// A trained model as prediction reads it; everything borrowed, read only.
// simd_target chooses the code of the fast path (core/kernel/simd_dispatch.h);
// every target gives the same bits.
struct KernelExpansion {
  const double* X;         // d by n training patterns, column after column
  const double* sq_norms;  // n values, compute_sq_norms of X
  const double* alpha;     // n coefficients
  std::int32_t d;
  std::int32_t n;
  double kernel_scale;
  double bias;
  std::int32_t simd_target = simd_best;
};

// K(x_j, z) for training pattern j of X and the new pattern z (d values)
// whose squared norm is z_sq_norm (pattern_dot of z with itself):
//   dot = sum_k X[j*d+k] * z[k], ascending from +0.0
//   s = sq_norms[j] + z_sq_norm;  dist = s - (dot + dot)
//   kernel_exp(dist * kernel_scale)
// For z equal to training pattern i this is gaussian_kernel(j, i), which is
// also gaussian_kernel(i, j): both products and both sums are commutative.
double pattern_kernel(double kernel_scale, std::int32_t j, std::int32_t d, const double* X,
                      const double* sq_norms, const double* z, double z_sq_norm);

// f(z) = ((0 + alpha[0]*K(x_0, z)) + alpha[1]*K(x_1, z)) + ... + bias:
// the sum runs over j ascending from +0.0, and bias is added last.
double predict_pattern(const KernelExpansion& model, const double* z, double z_sq_norm);

// f[i] = predict_pattern of column i of Z (d by m, column after column) for
// i = 0..m-1; z_sq_norms holds compute_sq_norms of Z.  The plain path.
void predict_patterns_reference(const KernelExpansion& model, const double* Z, std::int32_t m,
                                const double* z_sq_norms, double* f);

// The kernel values of predict_patterns that one thread should have at the
// least.  Measured (benchmarks/predict_benchmark split, AVX2, d = 10): a
// value costs about 5 ns, and two threads already beat one at 2^15 values
// each; twice that leaves a margin for a busy machine.
inline constexpr std::int64_t predict_min_values_per_worker = std::int64_t{1} << 16;

// The same values, bit for bit (up to the payload of a NaN in alpha or
// bias), vectorised across the new patterns and split over up to `threads`
// threads by ranges of new patterns: each f[i] is computed whole by one
// thread, in the order of predict_pattern.  threads <= 1, or a problem of
// fewer than min_values_per_worker kernel values per thread (tests lower
// it), runs on the calling thread and starts no thread; threads that cannot
// be started leave the work to fewer.
void predict_patterns(const KernelExpansion& model, const double* Z, std::int32_t m,
                      const double* z_sq_norms, double* f, std::int32_t threads,
                      std::int64_t min_values_per_worker = predict_min_values_per_worker);

// One thread's share of predict_patterns: f[i] for i = first ..
// first+count-1, vectorised, on the calling thread.
void predict_range(const KernelExpansion& model, const double* Z, const double* z_sq_norms,
                   std::int32_t first, std::int32_t count, double* f);

}  // namespace kt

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
#pragma once

#include <cstdint>

#include "core/numeric_core.h"

namespace kt {

// A trained model as prediction reads it; everything borrowed, read only.
struct KernelExpansion {
  const double* X;         // d by n training patterns, column after column
  const double* sq_norms;  // n values, compute_sq_norms of X
  const double* alpha;     // n coefficients
  std::int32_t d;
  std::int32_t n;
  double kernel_scale;
  double bias;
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
// i = 0..m-1; z_sq_norms holds compute_sq_norms of Z.
void predict_patterns(const KernelExpansion& model, const double* Z, std::int32_t m,
                      const double* z_sq_norms, double* f);

}  // namespace kt

// The numerical core shared by the four trainers and the prediction: the
// dot product of two patterns, the squared norms, the Gaussian kernel value
// and the two extreme value scans.  (The pair trainers' column cache is
// core/pair/column_cache.h.)
//
// Every function works on flat arrays that its caller owns: none allocates,
// prints, fails or keeps state between calls.  All arithmetic is IEEE double
// with rounding to nearest, each operation rounded in the order written, so
// that results can be compared bit for bit.
//
// Patterns: X holds n patterns of d features, one pattern per column, stored
// column after column; coordinate k of pattern j is X[j*d + k].  Flat
// positions are formed in 64 bits, so n*d may reach and pass 2^31.
#pragma once

#include <cstdint>

#include "core/kernel/simd_dispatch.h"

namespace kt {

// The run's read-only kernel data: the patterns and their squared norms,
// and the SIMD target whose code computes the vectorised kernel values
// (core/kernel/simd_dispatch.h).
struct KernelData {
  const double* X;
  std::int32_t d;
  std::int32_t n;
  double kernel_scale;
  const double* sq_norms;  // n values, filled by compute_sq_norms
  std::int32_t simd_target = simd_best;
};

// Sum over k = 0..d-1, ascending, from +0.0, of X[j*d+k] * X[i*d+k].
// Exactly symmetric in i and j; 0.0 for d <= 0.
double pattern_dot(std::int32_t i, std::int32_t j, std::int32_t d, const double* X);

// sq_norms[i] = pattern_dot(i, i) for i = 0..n-1.
void compute_sq_norms(const double* X, std::int32_t d, std::int32_t n, double* sq_norms);

// K(i, j) = kernel_exp(((sq_norms[i] + sq_norms[j]) - (dot + dot)) * kernel_scale).
// Bit-identical to K(j, i); exactly 1 for i == j with finite inputs; NaN when
// kernel_scale or either squared norm is infinite or NaN.
double gaussian_kernel(double kernel_scale, std::int32_t i, std::int32_t j, std::int32_t d,
                       const double* X, const double* sq_norms);

inline double gaussian_kernel(const KernelData& data, std::int32_t i, std::int32_t j) {
  return gaussian_kernel(data.kernel_scale, i, j, data.d, data.X, data.sq_norms);
}

// Smallest element of v[0..count-1] and, in *index, its earliest index.  v[0]
// is read before count is looked at (count >= 1).  A NaN at position 0 stays;
// a later NaN is never chosen.
double argmin_scan(const double* v, std::int32_t count, std::int32_t* index);

// Largest element and its earliest index.  The running value is replaced
// unless it is >= the element, so a NaN element replaces it and the element
// after a NaN always replaces that NaN: the result is the largest element
// after the last NaN, or that NaN when it is the last element.
double argmax_scan(const double* v, std::int32_t count, std::int32_t* index);

// The largest |v[i]| of v[0..n-1], 0.0 for n <= 0; a NaN, once met, stays:
// the largest entry of a residual, where any NaN must show.
double max_abs_entry(const double* v, std::int32_t n);

}  // namespace kt

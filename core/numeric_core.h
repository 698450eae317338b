// The numerical core shared by the three trainers: the dot product of two
// patterns, the squared norms, the Gaussian kernel value, the two extreme
// value scans and the kernel column cache of the pair trainers.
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

// ---------------------------------------------------------------------------
// Kernel column cache
//
// slot_count slots of n doubles each hold columns of K + ridge*I.  The cache
// makes no choice of its own: the caller names the slot of every fill.  On a
// miss the caller fills the slot, reads it for its own use, and only then
// binds it, so the maps still show the slot's previous pattern in between.
// Index maps hold 0 for "none" and index + 1 otherwise.
struct ColumnCache {
  std::int32_t slot_count;
  double* slot_columns;          // slot_count * n doubles; slot s from s*n
  std::int32_t* slot_of_pattern;  // n entries
  std::int32_t* pattern_of_slot;  // slot_count entries
};

inline constexpr std::int32_t no_slot = -1;

// Every pattern unheld and every slot empty; slot_columns is not touched.
void reset_cache(ColumnCache& cache, std::int32_t n);

// The slot that holds column j, or no_slot.
inline std::int32_t cached_slot(const ColumnCache& cache, std::int32_t j) {
  return cache.slot_of_pattern[j] - 1;
}

// Slot s's n entries.
inline double* slot_column(const ColumnCache& cache, std::int32_t s, std::int32_t n) {
  return cache.slot_columns + static_cast<std::int64_t>(s) * n;
}

// Slot s receives column j of K + ridge*I: entry i is K(i, j), then entry j
// becomes ridge + K(j, j).  n kernel values; the maps are not touched.  The
// column comes from the vectorised kernel_row (core/kernel/kernel_simd.h).
void fill_slot(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
               std::int32_t j);

// The same fill, one gaussian_kernel call per entry: the plain scalar code
// that the vectorised fill must match bit for bit.
void fill_slot_reference(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
                         std::int32_t j);

// Records that slot s holds column j; the slot's previous pattern, if any,
// is no longer held.
void bind_slot(ColumnCache& cache, std::int32_t s, std::int32_t j);

}  // namespace kt

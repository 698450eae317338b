// The vector code of products with H = K + ridge*I that never store H: one
// range of rows against one range of columns, each kernel value computed
// when it is needed, the rows of a tile in SIMD lanes and the columns'
// patterns reused from cache, and each value serving every right-hand side
// of the pass.  The drivers (the blocks of rows and of columns, the team,
// the monitor and the final sums) are pcg_fit's
// (trainers/pcg_fit/kernel_product.h, which also gives the order of every
// sum).
//
// The entry points are target-free: each call goes to the vector code of
// the SIMD target that the pass's data names (KernelData::simd_target, by
// default the best one this processor supports), through the one dispatch
// table of core/kernel/simd_dispatch.h.  Every target gives the same bits.
//
// For every row i of the range and every side r, from +0.0 and over the
// columns j ascending:
//
//   sum_r[i] = sum_r[i] + x_r[j] * H(i, j),   H(i, j) = gaussian_kernel(i, j)   (i != j)
//                                             H(i, i) = ridge + gaussian_kernel(i, i)
//
// each product and each addition rounded on its own (-ffp-contract=off, no
// MulAdd).  The kernel values are those of gaussian_kernel bit for bit (the
// vector exponential of core/kernel/kernel_simd-inl.h), so neither the
// tile's blocking nor the target changes a bit: the blocking changes only
// when each value is formed, never the order in which it is added.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"
#include "core/kernel/simd_dispatch.h"

namespace kt {

// The right-hand sides that one tile serves together: a pass of more sides
// computes its kernel values once per group of this many sides.
inline constexpr int kernel_product_tile_sides = 32;

// One pass: `sides` vectors x[0 .. sides-1] of n entries in, out[r] = H x[r].
// Every kernel value serves every side of a group of up to
// kernel_product_tile_sides sides.
struct KernelProductPass {
  KernelData data;  // X, d, n, kernel_scale, sq_norms, simd_target
  double ridge;
  int sides;               // at least 1
  const double* const* x;  // sides pointers
  double* const* out;      // sides pointers (kernel_product_rows)
};

// out[r][first .. first+count-1] = the sums over all n columns, on the
// calling thread.  No allocation.
void kernel_product_rows(const KernelProductPass& pass, std::int32_t first, std::int32_t count);

// Rows first .. first+count-1 against the columns c0 .. c1-1 alone, on the
// calling thread, side r's arrays at r * side_stride past the given ones:
// row_out[r * side_stride + first + p] = the sum over those columns for
// p = 0 .. count-1.  With col_acc (not null), also, for every column j of
// the range, col_acc[r * side_stride + j - c0] += x_r[first] *
// H(first, j) + .. + x_r[first+count-1] * H(first+count-1, j), those terms
// in ascending rows: the transposed terms of the same values, each
// computed once.  No allocation.
//
// With a store (not null, kernel_product_stored_doubles(count, c1 - c0)
// doubles at any address aligned for a double: a host's allocator gives no
// more than malloc's alignment, and the vector code reads and writes the
// store with unaligned loads and stores): fill computes the values as above
// and keeps them there, in the order the tiles use them; otherwise they are
// read from a store that an earlier call with the same pass's data, ridge,
// rows and columns filled.  The sums take the same operations on the same
// values either way, so a stored block gives the bits of a computed one.
void kernel_product_block(const KernelProductPass& pass, std::int32_t first, std::int32_t count,
                          std::int32_t c0, std::int32_t c1, double* row_out, double* col_acc,
                          std::int64_t side_stride, double* store = nullptr, bool fill = false);

// The doubles that a store of rows by cols values takes on any target: the
// rows rounded up to kStoreLanes, a multiple of every target's lanes (of
// doubles: 32 is SVE's widest vector), times cols.
inline constexpr std::int64_t kStoreLanes = 32;
std::int64_t kernel_product_stored_doubles(std::int32_t rows, std::int32_t cols);

}  // namespace kt

// The vector code of the diagonal of the inverse from a Cholesky factor: of
// W = L^-1, the solve of the rows of a diagonal block and the update of the
// rows below it, each entry by its own scalar sequence, identical bit for bit
// to it.  The driver (the panels of neighbouring columns of W, the blocks,
// the packing and the team) is the direct trainer's leave-one-out
// (trainers/cholesky_fit/cholesky_loo.h, which also gives the sequence of
// every entry).
//
// The entry points are target-free: each call goes to the vector code of
// the SIMD target it names (an index of kt::simd's list, simd_best for the
// best one this processor supports), through the one dispatch table of
// core/kernel/simd_dispatch.h.  Every target gives the same bits.
//
// L is n by n, column after column, entry (i, j) at i + j*n.  Only
// multiplications, subtractions, divisions and additions, each rounded on
// its own (-ffp-contract=off, no MulAdd), so that a lane computes exactly
// what the scalar sequence computes.
#pragma once

#include <cstdint>

#include "core/kernel/simd_dispatch.h"

namespace kt {

// Rows [j0, j0 + jb) of a panel of `width` columns of W, row k - j0 of the
// block at t + (k - j0)*width (the panel's columns side by side), solved
// against L's diagonal block there, row after row: row k divided by L(k, k)
// is final, and every later row i of the block receives its subtraction
// times L(i, k); then the squares of the final row are added to sums (one
// per column), column by column.  The SIMD lanes take neighbouring columns.
// Rows of a column before its own diagonal are +0.0 and stay so (+0.0 /
// L(k, k), and zero products on +0.0 or the 1 of I), which the sums take in
// as +0.0 + 0.0*0.0.
void solve_block_rows(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb, double* t,
                      std::int32_t width, double* sums, std::int32_t simd_target = simd_best);

// `rows` rows of a panel of `width` columns of W, below a block of jb rows,
// receive that block's subtractions: out(row, q) = out(row, q) -
// L(row, j)*W(j, q) for the block's j ascending.  l_strip holds L(row, j) at
// j*rows + row, w_block W(j, q) at j*width + q (the block's rows, final),
// out the panel's column q at q*n.  lead is the panel's first column minus
// the block's first row: W(j, q) is +0.0 for the block's first lead + q
// rows, where out is still +0.0 or the 1 of I, and a column's subtractions
// start after them, which leaves every value as it was.  The SIMD lanes take
// neighbouring rows.
void update_inverse_rows(const double* l_strip, std::int32_t rows, std::int32_t jb,
                         const double* w_block, double* out, std::int32_t n, std::int32_t width,
                         std::int32_t lead, std::int32_t simd_target = simd_best);

}  // namespace kt

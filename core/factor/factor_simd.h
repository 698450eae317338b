// The vector code of the blocked Cholesky factor: the solve of the rows
// below a diagonal block and the trailing update of one tile, each a lane
// per entry, identical bit for bit to the scalar sequence of every entry.
// The driver (the blocking, the diagonal block, the packing and the team)
// is the direct trainer's (trainers/cholesky_fit/cholesky_factor.h).
//
// The entry points are target-free: each call goes to the vector code of
// the SIMD target it names (an index of kt::simd's list, simd_best for the
// best one this processor supports), through the one dispatch table of
// core/kernel/simd_dispatch.h.  Every target gives the same bits.
//
// The matrix `a` is n by n, column after column, entry (i, j) at i + j*n.
// Only multiplications, subtractions, divisions and square roots, each
// rounded on its own (-ffp-contract=off, no MulAdd), so that a lane computes
// exactly what the scalar sequence computes.
#pragma once

#include <cstdint>

#include "core/kernel/simd_dispatch.h"

namespace kt {

// The most columns of a block: the k of one trailing update, and the stride
// between the rows of a diagonal block held contiguously (block_rows).
inline constexpr std::int32_t factor_block = 128;

// Every target's register tile (factor_tile_rows by factor_tile_columns)
// divides it: a team's tiles of the trailing update start at multiples of
// it, so that each holds whole register tiles.
inline constexpr std::int32_t factor_tile = 96;

// Every target's strip of the row solve divides it: the driver hands out
// the rows below a block in strips of this many.
inline constexpr std::int32_t factor_solve_strip = 32;

// Rows [r_begin, r_end), all below the diagonal block at columns
// [j0, j0 + jb) (jb <= factor_block), solved against it: for j ascending,
// c = a(i, j), then c = c - a(i, k) * L(j, k) for k = j0 .. j-1, then
// a(i, j) = c / L(j, j).  block_rows holds L(j0 + s, j0 + t), t <= s, at
// s * factor_block + t.
void factor_solve_rows(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                       const double* block_rows, std::int32_t r_begin, std::int32_t r_end,
                       std::int32_t simd_target = simd_best);

// One team tile of the trailing update: rows [r0, r1) by columns [c0, c1)
// of the trailing matrix, which starts at (first, first) of `a`, receive the
// kc subtractions of the packed panels, k ascending: every entry on or below
// the diagonal c = c - L(i, k) * L(j, k); entries above it are left alone.
// r0 and c0 are multiples of factor_tile.  The panels hold the rows of the
// trailing matrix in slivers, sliver s of row_panel rows [s*MR, s*MR + MR)
// and sliver s of col_panel rows [s*NR, s*NR + NR) (MR and NR below), each
// sliver k after k with its MR (or NR) values contiguous, at s*MR*kc (or
// s*NR*kc), rows past the matrix 0.
void factor_update_tile(const double* row_panel, const double* col_panel, std::int32_t kc,
                        double* a, std::int32_t n, std::int32_t first, std::int32_t r0,
                        std::int32_t r1, std::int32_t c0, std::int32_t c1,
                        std::int32_t simd_target = simd_best);

// MR and NR of the target's register tile: the widths of the slivers that
// factor_update_tile reads.
std::int32_t factor_tile_rows(std::int32_t simd_target = simd_best);
std::int32_t factor_tile_columns(std::int32_t simd_target = simd_best);

}  // namespace kt

// The vector code of the blocked Cholesky factor (factor_simd.h), compiled
// once for every SIMD target after the preamble
// core/kernel/simd_per_target.h (each copy in its own namespace
// kt::N_<TARGET>), and its target-free entry points, which take the target
// through the one dispatch table (core/kernel/simd_dispatch.h).
//
// Only multiplications, subtractions and divisions, each rounded on its own
// (the file is compiled with -ffp-contract=off and uses no MulAdd), so a
// lane computes exactly what the scalar sequence computes.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/factor/factor_simd.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include "core/factor/factor_simd.h"

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

namespace {

constexpr std::size_t kLanes = hn::MaxLanes(D());

// The register tile: kTileVectors vectors of rows by kTileColumns columns of
// c, held across the whole k loop.  AVX-512 has 32 registers: 24 for c, 3
// for the rows of the packed panel and the broadcast column value.  The
// 16-register targets keep 8 for c.
#if HWY_TARGET == HWY_AVX3
constexpr std::size_t kTileVectors = 3;
constexpr std::size_t kTileColumns = 8;
#else
constexpr std::size_t kTileVectors = 2;
constexpr std::size_t kTileColumns = 4;
#endif
constexpr std::size_t kTileRows = kTileVectors * kLanes;  // MR
static_assert(factor_tile % kTileRows == 0 && factor_tile % kTileColumns == 0,
              "a team's tile must hold whole register tiles");

// Rows of the row solve taken at once: four vectors.
constexpr std::size_t kStripVectors = 4;
constexpr std::size_t kStripRows = kStripVectors * kLanes;
static_assert(factor_solve_strip % kStripRows == 0,
              "the driver hands out strips of factor_solve_strip rows");
// Columns of the row solve taken at once.
constexpr std::int32_t kSolveColumns = 4;

// c (MR by NR at c, column stride ldc) -= the kc rank-one terms of the
// packed slivers, k ascending: every entry c = c - a_k * b_k.
HWY_INLINE void UpdateRegisterTile(const double* HWY_RESTRICT rows, const double* HWY_RESTRICT cols,
                                   std::int32_t kc, double* HWY_RESTRICT c, std::int64_t ldc) {
  const D d;
  V acc[kTileVectors][kTileColumns];
  for (std::size_t j = 0; j < kTileColumns; ++j)
    for (std::size_t v = 0; v < kTileVectors; ++v)
      acc[v][j] = hn::LoadU(d, c + static_cast<std::int64_t>(j) * ldc + v * kLanes);
  for (std::int32_t k = 0; k < kc; ++k) {
    V a[kTileVectors];
    for (std::size_t v = 0; v < kTileVectors; ++v) a[v] = hn::LoadU(d, rows + v * kLanes);
    for (std::size_t j = 0; j < kTileColumns; ++j) {
      const V b = hn::Set(d, cols[j]);
      for (std::size_t v = 0; v < kTileVectors; ++v)
        acc[v][j] = hn::Sub(acc[v][j], hn::Mul(a[v], b));
    }
    rows += kTileRows;
    cols += kTileColumns;
  }
  for (std::size_t j = 0; j < kTileColumns; ++j)
    for (std::size_t v = 0; v < kTileVectors; ++v)
      hn::StoreU(acc[v][j], d, c + static_cast<std::int64_t>(j) * ldc + v * kLanes);
}

// One team tile of the trailing update (factor_update_tile): rows [r0, r1)
// by columns [c0, c1) of the trailing matrix, which starts at (first, first)
// of a; r0 and c0 are multiples of factor_tile.  Entries above the diagonal are left alone.
// Register tiles cut by the diagonal or the matrix's edge run on a copy.
void UpdateTrailingTile(const double* row_panel, const double* col_panel, std::int32_t kc,
                        double* a, std::int32_t n, std::int32_t first, std::int32_t r0,
                        std::int32_t r1, std::int32_t c0, std::int32_t c1) {
  constexpr std::int32_t mr = static_cast<std::int32_t>(kTileRows);
  constexpr std::int32_t nr = static_cast<std::int32_t>(kTileColumns);
  HWY_ALIGN double copy[kTileRows * kTileColumns];
  for (std::int32_t c = c0; c < c1; c += nr) {
    const double* cols = col_panel + static_cast<std::int64_t>(c / nr) * nr * kc;
    const std::int32_t width = c1 - c < nr ? c1 - c : nr;
    const std::int32_t start = r0 >= c ? r0 : (c / mr) * mr;
    for (std::int32_t r = start; r < r1; r += mr) {
      const double* rows = row_panel + static_cast<std::int64_t>(r / mr) * mr * kc;
      const std::int32_t height = r1 - r < mr ? r1 - r : mr;
      double* target = a + (first + r) + static_cast<std::int64_t>(first + c) * n;
      if (height == mr && width == nr && r >= c + nr - 1) {
        UpdateRegisterTile(rows, cols, kc, target, n);
        continue;
      }
      for (std::int32_t j = 0; j < nr; ++j)
        for (std::int32_t i = 0; i < mr; ++i)
          copy[i + j * mr] =
              (i < height && j < width) ? target[i + static_cast<std::int64_t>(j) * n] : 0.0;
      UpdateRegisterTile(rows, cols, kc, copy, mr);
      for (std::int32_t j = 0; j < width; ++j)
        for (std::int32_t i = 0; i < height; ++i)
          if (r + i >= c + j) target[i + static_cast<std::int64_t>(j) * n] = copy[i + j * mr];
    }
  }
}

// Rows [r_begin, r_end), all below the diagonal block at columns
// [j0, j0 + jb), solved against it: for j ascending, c = a(i, j), then
// c = c - a(i, k) * L(j, k) for k = j0 .. j-1, then a(i, j) = c / L(j, j).
// block_rows holds L(j0 + s, j0 + t) at s * factor_block + t.
void SolveRowsBelowBlock(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                         const double* block_rows, std::int32_t r_begin, std::int32_t r_end) {
  const D d;
  std::int32_t i = r_begin;
  for (; i + static_cast<std::int32_t>(kStripRows) <= r_end;
       i += static_cast<std::int32_t>(kStripRows)) {
    // kSolveColumns columns at a time: their subtractions from the columns
    // before the group share each load of the strip, then the triangle of
    // the group, each column after the ones it needs are final.
    std::int32_t s0 = 0;
    for (; s0 + kSolveColumns <= jb; s0 += kSolveColumns) {
      V c[kStripVectors][kSolveColumns];
      for (std::int32_t q = 0; q < kSolveColumns; ++q)
        for (std::size_t v = 0; v < kStripVectors; ++v)
          c[v][q] = hn::LoadU(d, a + i + static_cast<std::int64_t>(j0 + s0 + q) * n + v * kLanes);
      for (std::int32_t t = 0; t < s0; ++t) {
        const double* earlier = a + i + static_cast<std::int64_t>(j0 + t) * n;
        V rows[kStripVectors];
        for (std::size_t v = 0; v < kStripVectors; ++v)
          rows[v] = hn::LoadU(d, earlier + v * kLanes);
        for (std::int32_t q = 0; q < kSolveColumns; ++q) {
          const V l = hn::Set(d, block_rows[static_cast<std::int64_t>(s0 + q) * factor_block + t]);
          for (std::size_t v = 0; v < kStripVectors; ++v)
            c[v][q] = hn::Sub(c[v][q], hn::Mul(rows[v], l));
        }
      }
      for (std::int32_t q = 0; q < kSolveColumns; ++q) {
        const double* l_row = block_rows + static_cast<std::int64_t>(s0 + q) * factor_block;
        for (std::int32_t p = 0; p < q; ++p) {
          const V l = hn::Set(d, l_row[s0 + p]);
          for (std::size_t v = 0; v < kStripVectors; ++v)
            c[v][q] = hn::Sub(c[v][q], hn::Mul(c[v][p], l));
        }
        const V pivot = hn::Set(d, l_row[s0 + q]);
        double* column = a + i + static_cast<std::int64_t>(j0 + s0 + q) * n;
        for (std::size_t v = 0; v < kStripVectors; ++v) {
          c[v][q] = hn::Div(c[v][q], pivot);
          hn::StoreU(c[v][q], d, column + v * kLanes);
        }
      }
    }
    for (std::int32_t s = s0; s < jb; ++s) {
      double* column = a + i + static_cast<std::int64_t>(j0 + s) * n;
      const double* l_row = block_rows + static_cast<std::int64_t>(s) * factor_block;
      V c[kStripVectors];
      for (std::size_t v = 0; v < kStripVectors; ++v) c[v] = hn::LoadU(d, column + v * kLanes);
      for (std::int32_t t = 0; t < s; ++t) {
        const double* earlier = a + i + static_cast<std::int64_t>(j0 + t) * n;
        const V l = hn::Set(d, l_row[t]);
        for (std::size_t v = 0; v < kStripVectors; ++v)
          c[v] = hn::Sub(c[v], hn::Mul(hn::LoadU(d, earlier + v * kLanes), l));
      }
      const V pivot = hn::Set(d, l_row[s]);
      for (std::size_t v = 0; v < kStripVectors; ++v)
        hn::StoreU(hn::Div(c[v], pivot), d, column + v * kLanes);
    }
  }
  for (; i < r_end; ++i) {
    for (std::int32_t s = 0; s < jb; ++s) {
      const double* l_row = block_rows + static_cast<std::int64_t>(s) * factor_block;
      double c = a[i + static_cast<std::int64_t>(j0 + s) * n];
      for (std::int32_t t = 0; t < s; ++t)
        c = c - a[i + static_cast<std::int64_t>(j0 + t) * n] * l_row[t];
      a[i + static_cast<std::int64_t>(j0 + s) * n] = c / l_row[s];
    }
  }
}

}  // namespace

void factor_solve_rows_target(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                              const double* block_rows, std::int32_t r_begin, std::int32_t r_end) {
  SolveRowsBelowBlock(a, n, j0, jb, block_rows, r_begin, r_end);
}

void factor_update_tile_target(const double* row_panel, const double* col_panel, std::int32_t kc,
                               double* a, std::int32_t n, std::int32_t first, std::int32_t r0,
                               std::int32_t r1, std::int32_t c0, std::int32_t c1) {
  UpdateTrailingTile(row_panel, col_panel, kc, a, n, first, r0, r1, c0, c1);
}

std::int32_t factor_tile_rows_target() { return static_cast<std::int32_t>(kTileRows); }
std::int32_t factor_tile_columns_target() { return static_cast<std::int32_t>(kTileColumns); }

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kt {

void factor_solve_rows(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                       const double* block_rows, std::int32_t r_begin, std::int32_t r_end,
                       std::int32_t simd_target) {
  simd::target_code(simd_target).factor_solve_rows(a, n, j0, jb, block_rows, r_begin, r_end);
}

void factor_update_tile(const double* row_panel, const double* col_panel, std::int32_t kc,
                        double* a, std::int32_t n, std::int32_t first, std::int32_t r0,
                        std::int32_t r1, std::int32_t c0, std::int32_t c1,
                        std::int32_t simd_target) {
  simd::target_code(simd_target)
      .factor_update_tile(row_panel, col_panel, kc, a, n, first, r0, r1, c0, c1);
}

std::int32_t factor_tile_rows(std::int32_t simd_target) {
  return simd::target_code(simd_target).factor_tile_rows();
}

std::int32_t factor_tile_columns(std::int32_t simd_target) {
  return simd::target_code(simd_target).factor_tile_columns();
}

}  // namespace kt

#endif  // HWY_ONCE

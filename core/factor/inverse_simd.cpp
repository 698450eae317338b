// The vector code of the diagonal of the inverse from a Cholesky factor
// (inverse_simd.h), compiled once for every SIMD target after the preamble
// core/kernel/simd_per_target.h (each copy in its own namespace
// kt::N_<TARGET>), and its target-free entry points, which take the target
// through the one dispatch table (core/kernel/simd_dispatch.h).
//
// Only multiplications, subtractions, divisions and additions, each rounded
// on its own (the file is compiled with -ffp-contract=off and uses no
// MulAdd), so a lane computes exactly what the scalar sequence computes.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/factor/inverse_simd.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include "core/factor/inverse_simd.h"

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

namespace {

constexpr std::size_t kLanes = hn::MaxLanes(D());

// The register tile: kTileVectors vectors of rows by kTileColumns columns of
// the panel, held across the block's j.  AVX-512 has 32 registers: 24 for
// the tile, 3 for the rows of L and 1 for the broadcast entry of W.  The
// 16-register targets keep 8 for the tile.
#if HWY_TARGET == HWY_AVX3
constexpr std::size_t kTileVectors = 3;
constexpr std::size_t kTileColumns = 8;
#else
constexpr std::size_t kTileVectors = 2;
constexpr std::size_t kTileColumns = 4;
#endif

// Rows [i, i + NV*lanes) of the strip by panel columns [q0, q0 + NC):
// out(row, q) receives out(row, q) - L(row, j)*W(j, q) for the block's j
// ascending.  l_strip holds L(row, j) at j*rows + row, w_block W(j, q) at
// j*width + q (the block's rows, final), out the panel's column q at q*n.
// W(j, q) is +0.0 for the block's first lead + q rows, where out is still
// +0.0 or the 1 of I: the tile starts after the first lead + q0, which
// leaves every value as it was.
template <std::size_t NV, std::size_t NC>
HWY_INLINE void UpdateTile(const double* HWY_RESTRICT l_strip, std::int32_t rows, std::int32_t jb,
                           const double* HWY_RESTRICT w_block, std::int32_t width,
                           double* HWY_RESTRICT out, std::int64_t n, std::int32_t i,
                           std::int32_t q0, std::int32_t lead) {
  const D d;
  V acc[NV][NC];
  double* tile = out + i + q0 * n;
  for (std::size_t q = 0; q < NC; ++q)
    for (std::size_t v = 0; v < NV; ++v)
      acc[v][q] = hn::LoadU(d, tile + static_cast<std::int64_t>(q) * n + v * kLanes);
  const std::int32_t k_begin = lead + q0 > 0 ? lead + q0 : 0;
  const double* lj = l_strip + i + static_cast<std::int64_t>(k_begin) * rows;
  const double* wj = w_block + static_cast<std::int64_t>(k_begin) * width + q0;
  for (std::int32_t k = k_begin; k < jb; ++k) {
    V a[NV];
    for (std::size_t v = 0; v < NV; ++v) a[v] = hn::LoadU(d, lj + v * kLanes);
    for (std::size_t q = 0; q < NC; ++q) {
      const V w = hn::Set(d, wj[q]);
      for (std::size_t v = 0; v < NV; ++v) acc[v][q] = hn::Sub(acc[v][q], hn::Mul(a[v], w));
    }
    lj += rows;
    wj += width;
  }
  for (std::size_t q = 0; q < NC; ++q)
    for (std::size_t v = 0; v < NV; ++v)
      hn::StoreU(acc[v][q], d, tile + static_cast<std::int64_t>(q) * n + v * kLanes);
}

// Rows [i, i + NV*lanes) of the strip over all `width` columns of the panel.
template <std::size_t NV>
HWY_INLINE void UpdateRowGroup(const double* l_strip, std::int32_t rows, std::int32_t jb,
                               const double* w_block, std::int32_t width, double* out,
                               std::int64_t n, std::int32_t i, std::int32_t lead) {
  constexpr std::int32_t nc = static_cast<std::int32_t>(kTileColumns);
  std::int32_t q = 0;
  for (; q + nc <= width; q += nc)
    UpdateTile<NV, kTileColumns>(l_strip, rows, jb, w_block, width, out, n, i, q, lead);
  for (; q < width; ++q) UpdateTile<NV, 1>(l_strip, rows, jb, w_block, width, out, n, i, q, lead);
}

// The row update (update_inverse_rows): register tiles of rows first, then
// single vectors of rows, then the rows left, one by one.
void UpdateInverseRows(const double* l_strip, std::int32_t rows, std::int32_t jb,
                       const double* w_block, double* out, std::int32_t n, std::int32_t width,
                       std::int32_t lead) {
  const std::int64_t ld = n;
  constexpr std::int32_t tile_rows = static_cast<std::int32_t>(kTileVectors * kLanes);
  constexpr std::int32_t lanes = static_cast<std::int32_t>(kLanes);
  std::int32_t i = 0;
  for (; i + tile_rows <= rows; i += tile_rows)
    UpdateRowGroup<kTileVectors>(l_strip, rows, jb, w_block, width, out, ld, i, lead);
  for (; i + lanes <= rows; i += lanes)
    UpdateRowGroup<1>(l_strip, rows, jb, w_block, width, out, ld, i, lead);
  for (; i < rows; ++i) {
    for (std::int32_t q = 0; q < width; ++q) {
      double s = out[i + q * ld];
      for (std::int32_t k = lead + q > 0 ? lead + q : 0; k < jb; ++k)
        s = s - l_strip[static_cast<std::int64_t>(k) * rows + i] * w_block[k * width + q];
      out[i + q * ld] = s;
    }
  }
}

// Rows [j0, j0 + jb) of the panel, row k - j0 of the block at t + (k - j0)*width
// (the panel's columns side by side), solved against L's diagonal block
// there, row after row: row k divided by L(k, k) is final, and every later
// row i of the block receives its subtraction times L(i, k); then the
// squares of the final row are added to sums, column by column.  The SIMD
// lanes take neighbouring columns.  Rows of a column before its own c are
// +0.0 and stay so (+0.0 / L(k, k), and zero products on +0.0 or the 1 of
// I), which the sums take in as +0.0 + 0.0*0.0.
void SolveBlockRows(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb, double* t,
                    std::int32_t width, double* sums) {
  const D d;
  const std::int64_t ld = n;
  constexpr std::int32_t lanes = static_cast<std::int32_t>(kLanes);
  for (std::int32_t k = 0; k < jb; ++k) {
    const double* l_column = l + j0 + (j0 + k) * ld;  // L(j0 + i, j0 + k) at i
    double* row = t + static_cast<std::int64_t>(k) * width;
    const double pivot = l_column[k];
    const V pivot_v = hn::Set(d, pivot);
    std::int32_t q = 0;
    for (; q + lanes <= width; q += lanes) {
      const V w = hn::Div(hn::LoadU(d, row + q), pivot_v);
      hn::StoreU(w, d, row + q);
      hn::StoreU(hn::Add(hn::LoadU(d, sums + q), hn::Mul(w, w)), d, sums + q);
    }
    for (; q < width; ++q) {
      row[q] = row[q] / pivot;
      sums[q] = sums[q] + row[q] * row[q];
    }
    for (std::int32_t i = k + 1; i < jb; ++i) {
      double* later = t + static_cast<std::int64_t>(i) * width;
      const double f = l_column[i];
      const V f_v = hn::Set(d, f);
      q = 0;
      for (; q + lanes <= width; q += lanes)
        hn::StoreU(hn::Sub(hn::LoadU(d, later + q), hn::Mul(hn::LoadU(d, row + q), f_v)), d,
                   later + q);
      for (; q < width; ++q) later[q] = later[q] - row[q] * f;
    }
  }
}

}  // namespace

void solve_block_rows_target(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb,
                             double* t, std::int32_t width, double* sums) {
  SolveBlockRows(l, n, j0, jb, t, width, sums);
}

void update_inverse_rows_target(const double* l_strip, std::int32_t rows, std::int32_t jb,
                                const double* w_block, double* out, std::int32_t n,
                                std::int32_t width, std::int32_t lead) {
  UpdateInverseRows(l_strip, rows, jb, w_block, out, n, width, lead);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kt {

void solve_block_rows(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb, double* t,
                      std::int32_t width, double* sums, std::int32_t simd_target) {
  simd::target_code(simd_target).solve_block_rows(l, n, j0, jb, t, width, sums);
}

void update_inverse_rows(const double* l_strip, std::int32_t rows, std::int32_t jb,
                         const double* w_block, double* out, std::int32_t n, std::int32_t width,
                         std::int32_t lead, std::int32_t simd_target) {
  simd::target_code(simd_target)
      .update_inverse_rows(l_strip, rows, jb, w_block, out, n, width, lead);
}

}  // namespace kt

#endif  // HWY_ONCE

// The vector code of pcg_fit's Nystrom factor (nystrom_simd.h), compiled
// once for every SIMD target after the preamble
// core/kernel/simd_per_target.h (each copy in its own namespace
// kt::N_<TARGET>), and its target-free entry points, which take the target
// through the one dispatch table (core/kernel/simd_dispatch.h).
//
// Only multiplications, subtractions and additions, each rounded on its own
// (the file is compiled with -ffp-contract=off and uses no MulAdd), so a
// lane computes exactly what the scalar chain computes.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/factor/nystrom_simd.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include "core/factor/nystrom_simd.h"

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

namespace {

constexpr std::size_t kLanes = hn::MaxLanes(D());

// The old part's register tile: kOldRows rows (their entries broadcast) by
// kPivotVectors vectors of pivots, held across the whole m loop.  AVX-512
// has 32 registers: 24 for c, 2 for the pivots' entries and one for the
// broadcast row entry.  The 16-register targets keep 8 for c.
#if HWY_TARGET == HWY_AVX3
constexpr std::size_t kOldRows = 12;
#else
constexpr std::size_t kOldRows = 4;
#endif
constexpr std::size_t kPivotVectors = 2;
constexpr std::size_t kGroup = kPivotVectors * kLanes;  // pivots side by side
static_assert(nystrom_group_multiple % kGroup == 0, "a round packs into whole groups");

// F'F's register tile: kGramRows rows a (their entries broadcast) by
// kGramVectors vectors of columns b, held across a chunk of rows of F.
// AVX-512: 24 registers for c as in the old part (12 by 2 measured faster
// than 8 by 3 here).
#if HWY_TARGET == HWY_AVX3
constexpr std::size_t kGramRows = 12;
constexpr std::size_t kGramVectors = 2;
#else
constexpr std::size_t kGramRows = 4;
constexpr std::size_t kGramVectors = 2;
#endif
constexpr std::size_t kGramWidth = kGramVectors * kLanes;
// Rows of F packed at a time for a tile cut by the diagonal or the edge.
constexpr std::int32_t kEdgeRows = 32;

// tile (kOldRows by kGroup, row after row) receives the l subtractions of
// the rows' and the pivots' entries, m ascending: c = c - F(a, m) * P(q, m).
HWY_INLINE void OldPartTile(const double* const* rows, const double* HWY_RESTRICT pivots,
                            std::int32_t l, double* HWY_RESTRICT tile) {
  const D d;
  V acc[kOldRows][kPivotVectors];
  for (std::size_t r = 0; r < kOldRows; ++r)
    for (std::size_t v = 0; v < kPivotVectors; ++v)
      acc[r][v] = hn::LoadU(d, tile + r * kGroup + v * kLanes);
  for (std::int32_t m = 0; m < l; ++m) {
    V p[kPivotVectors];
    for (std::size_t v = 0; v < kPivotVectors; ++v) p[v] = hn::LoadU(d, pivots + v * kLanes);
    for (std::size_t r = 0; r < kOldRows; ++r) {
      const V f = hn::Set(d, rows[r][m]);
      for (std::size_t v = 0; v < kPivotVectors; ++v)
        acc[r][v] = hn::Sub(acc[r][v], hn::Mul(f, p[v]));
    }
    pivots += kGroup;
  }
  for (std::size_t r = 0; r < kOldRows; ++r)
    for (std::size_t v = 0; v < kPivotVectors; ++v)
      hn::StoreU(acc[r][v], d, tile + r * kGroup + v * kLanes);
}

// nystrom_old_part: the m loop in blocks of kOldDepth, so that a group's
// block of pivot entries stays in the first-level cache across the chunk's
// rows; in each block, tiles of kOldRows rows by one group of pivots, the
// chunk's values gathered into the tile and back (a chain stored and
// reloaded between blocks keeps its bits), rows past the chunk read as its
// last row and pivots past `taken` as the zeros of their group, both
// dropped.
constexpr std::int32_t kOldDepth = 256;

void OldPart(const double* rows_of_f, std::int32_t k, std::int32_t rows, std::int32_t l,
             const double* old_part, std::int32_t taken, double* block) {
  constexpr auto group = static_cast<std::int32_t>(kGroup);
  constexpr auto tile_rows = static_cast<std::int32_t>(kOldRows);
  HWY_ALIGN double tile[kOldRows * kGroup];
  for (std::int32_t m0 = 0; m0 < l; m0 += kOldDepth) {
    const std::int32_t depth = l - m0 < kOldDepth ? l - m0 : kOldDepth;
    for (std::int32_t q0 = 0; q0 < taken; q0 += group) {
      const double* pivots =
          old_part + static_cast<std::int64_t>(q0 / group) * l * group + m0 * group;
      for (std::int32_t r0 = 0; r0 < rows; r0 += tile_rows) {
        const double* row[kOldRows];
        for (std::int32_t r = 0; r < tile_rows; ++r)
          row[r] =
              rows_of_f + static_cast<std::int64_t>(r0 + r < rows ? r0 + r : rows - 1) * k + m0;
        for (std::int32_t r = 0; r < tile_rows; ++r)
          for (std::int32_t q = 0; q < group; ++q)
            tile[r * group + q] = r0 + r < rows && q0 + q < taken
                                      ? block[static_cast<std::int64_t>(q0 + q) * rows + r0 + r]
                                      : 0.0;
        OldPartTile(row, pivots, depth, tile);
        for (std::int32_t r = 0; r < tile_rows && r0 + r < rows; ++r)
          for (std::int32_t q = 0; q < group && q0 + q < taken; ++q)
            block[static_cast<std::int64_t>(q0 + q) * rows + r0 + r] = tile[r * group + q];
      }
    }
  }
}

// g (kGramRows by kGramWidth, row stride ldg) receives `count` terms, i
// ascending: c = c + A(i, x) * B(i, y), A(i, x) at a_src[i * a_stride + x]
// and B(i, y) at b_src[i * b_stride + y].
HWY_INLINE void GramTile(const double* HWY_RESTRICT a_src, std::int64_t a_stride,
                         const double* HWY_RESTRICT b_src, std::int64_t b_stride,
                         std::int32_t count, double* HWY_RESTRICT g, std::int64_t ldg) {
  const D d;
  V acc[kGramRows][kGramVectors];
  for (std::size_t x = 0; x < kGramRows; ++x)
    for (std::size_t v = 0; v < kGramVectors; ++v)
      acc[x][v] = hn::LoadU(d, g + static_cast<std::int64_t>(x) * ldg + v * kLanes);
  for (std::int32_t i = 0; i < count; ++i) {
    V b[kGramVectors];
    for (std::size_t v = 0; v < kGramVectors; ++v) b[v] = hn::LoadU(d, b_src + v * kLanes);
    for (std::size_t x = 0; x < kGramRows; ++x) {
      const V fa = hn::Set(d, a_src[x]);
      for (std::size_t v = 0; v < kGramVectors; ++v)
        acc[x][v] = hn::Add(acc[x][v], hn::Mul(fa, b[v]));
    }
    a_src += a_stride;
    b_src += b_stride;
  }
  for (std::size_t x = 0; x < kGramRows; ++x)
    for (std::size_t v = 0; v < kGramVectors; ++v)
      hn::StoreU(acc[x][v], d, g + static_cast<std::int64_t>(x) * ldg + v * kLanes);
}

// One tile cut by the diagonal or by a_end: the rows' entries packed kEdgeRows
// rows at a time (columns a past a_end read as a_end - 1's, columns b from
// a_end on as zeros), the tile's entries on and below the diagonal copied in
// and back, the rest dropped.
void GramEdgeTile(const double* factor, std::int32_t k, std::int32_t i0, std::int32_t i1,
                  std::int32_t a0, std::int32_t b0, std::int32_t a_end, double* gram) {
  constexpr auto rows = static_cast<std::int32_t>(kGramRows);
  constexpr auto width = static_cast<std::int32_t>(kGramWidth);
  HWY_ALIGN double a_pack[kEdgeRows * kGramRows];
  HWY_ALIGN double b_pack[kEdgeRows * kGramWidth];
  HWY_ALIGN double copy[kGramRows * kGramWidth];
  auto inside = [&](std::int32_t x, std::int32_t y) { return a0 + x < a_end && b0 + y <= a0 + x; };
  for (std::int32_t x = 0; x < rows; ++x)
    for (std::int32_t y = 0; y < width; ++y)
      copy[x * width + y] =
          inside(x, y) ? gram[static_cast<std::int64_t>(a0 + x) * k + b0 + y] : 0.0;
  for (std::int32_t c0 = i0; c0 < i1; c0 += kEdgeRows) {
    const std::int32_t count = i1 - c0 < kEdgeRows ? i1 - c0 : kEdgeRows;
    for (std::int32_t i = 0; i < count; ++i) {
      const double* row = factor + static_cast<std::int64_t>(c0 + i) * k;
      for (std::int32_t x = 0; x < rows; ++x)
        a_pack[i * rows + x] = row[a0 + x < a_end ? a0 + x : a_end - 1];
      for (std::int32_t y = 0; y < width; ++y)
        b_pack[i * width + y] = b0 + y < a_end ? row[b0 + y] : 0.0;
    }
    GramTile(a_pack, rows, b_pack, width, count, copy, width);
  }
  for (std::int32_t x = 0; x < rows; ++x)
    for (std::int32_t y = 0; y < width; ++y)
      if (inside(x, y)) gram[static_cast<std::int64_t>(a0 + x) * k + b0 + y] = copy[x * width + y];
}

// nystrom_gram_rows: tiles of kGramRows rows a by kGramWidth columns b,
// those wholly below the diagonal read straight from F's rows.
void GramRows(const double* factor, std::int32_t k, std::int32_t i0, std::int32_t i1,
              std::int32_t a_begin, std::int32_t a_end, double* gram) {
  constexpr auto rows = static_cast<std::int32_t>(kGramRows);
  constexpr auto width = static_cast<std::int32_t>(kGramWidth);
  const double* first = factor + static_cast<std::int64_t>(i0) * k;
  for (std::int32_t a0 = a_begin; a0 < a_end; a0 += rows) {
    const bool tall = a_end - a0 >= rows;
    for (std::int32_t b0 = 0; b0 < a0 + rows && b0 < a_end; b0 += width) {
      if (tall && b0 + width - 1 <= a0)
        GramTile(first + a0, k, first + b0, k, i1 - i0,
                 gram + static_cast<std::int64_t>(a0) * k + b0, k);
      else
        GramEdgeTile(factor, k, i0, i1, a0, b0, a_end, gram);
    }
  }
}

}  // namespace

void nystrom_old_part_target(const double* rows_of_f, std::int32_t k, std::int32_t rows,
                             std::int32_t l, const double* old_part, std::int32_t taken,
                             double* block) {
  OldPart(rows_of_f, k, rows, l, old_part, taken, block);
}

std::int32_t nystrom_pivot_group_target() { return static_cast<std::int32_t>(kGroup); }

void nystrom_gram_rows_target(const double* factor, std::int32_t k, std::int32_t i0,
                              std::int32_t i1, std::int32_t a_begin, std::int32_t a_end,
                              double* gram) {
  GramRows(factor, k, i0, i1, a_begin, a_end, gram);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace kt {

std::int32_t nystrom_pivot_group(std::int32_t simd_target) {
  return simd::target_code(simd_target).nystrom_pivot_group();
}

void nystrom_old_part(const double* rows_of_f, std::int32_t k, std::int32_t rows, std::int32_t l,
                      const double* old_part, std::int32_t taken, double* block,
                      std::int32_t simd_target) {
  simd::target_code(simd_target).nystrom_old_part(rows_of_f, k, rows, l, old_part, taken, block);
}

void nystrom_gram_rows(const double* factor, std::int32_t k, std::int32_t i0, std::int32_t i1,
                       std::int32_t a_begin, std::int32_t a_end, double* gram,
                       std::int32_t simd_target) {
  simd::target_code(simd_target).nystrom_gram_rows(factor, k, i0, i1, a_begin, a_end, gram);
}

}  // namespace kt

#endif  // HWY_ONCE

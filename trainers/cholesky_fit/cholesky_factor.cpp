// The blocked Cholesky factorisation (cholesky_factor.h): the per-target
// vector code of the row solve and of the trailing update, compiled once for
// every SIMD target after the preamble core/kernel/simd_per_target.h (each
// copy in its own namespace kt::N_<TARGET>), then the target-free driver,
// its dispatch table and the plain reference.
//
// Only multiplications, subtractions, divisions and square roots, each
// rounded on its own (the file is compiled with -ffp-contract=off and uses
// no MulAdd), so a lane computes exactly what the scalar sequence computes.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trainers/cholesky_fit/cholesky_factor.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include <cstddef>
#include <cstdint>

#include "trainers/cholesky_fit/cholesky_factor.h"

// The factor's entry points, which every target's copy defines: declared in
// each target's namespace below, and for every target of the list by the
// dispatch table at the end.
#ifndef KT_CHOLESKY_FACTOR_ENTRY_DECLARATIONS
#define KT_CHOLESKY_FACTOR_ENTRY_DECLARATIONS                                                   \
  void solve_rows_target(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,           \
                         const double* block_rows, std::int32_t r_begin, std::int32_t r_end);   \
  void update_tile_target(const double* row_panel, const double* col_panel, std::int32_t kc,    \
                          double* a, std::int32_t n, std::int32_t first, std::int32_t r0,       \
                          std::int32_t r1, std::int32_t c0, std::int32_t c1);                   \
  std::int32_t tile_rows_target();                                                              \
  std::int32_t tile_columns_target();
#endif

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

KT_CHOLESKY_FACTOR_ENTRY_DECLARATIONS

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
static_assert(cholesky_tile % kTileRows == 0 && cholesky_tile % kTileColumns == 0,
              "a team's tile must hold whole register tiles");

// Rows of the row solve taken at once: four vectors.
constexpr std::size_t kStripVectors = 4;
constexpr std::size_t kStripRows = kStripVectors * kLanes;
static_assert(32 % kStripRows == 0, "the driver hands out strips of 32 rows");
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
      for (std::size_t v = 0; v < kTileVectors; ++v) acc[v][j] = hn::Sub(acc[v][j], hn::Mul(a[v], b));
    }
    rows += kTileRows;
    cols += kTileColumns;
  }
  for (std::size_t j = 0; j < kTileColumns; ++j)
    for (std::size_t v = 0; v < kTileVectors; ++v)
      hn::StoreU(acc[v][j], d, c + static_cast<std::int64_t>(j) * ldc + v * kLanes);
}

// One team tile of the trailing update: rows [r0, r1) by columns [c0, c1)
// of the trailing matrix, which starts at (first, first) of a; r0 and c0 are
// multiples of cholesky_tile.  Entries above the diagonal are left alone.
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
          copy[i + j * mr] = (i < height && j < width) ? target[i + static_cast<std::int64_t>(j) * n] : 0.0;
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
// block_rows holds L(j0 + s, j0 + t) at s * cholesky_block + t.
void SolveRowsBelowBlock(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                         const double* block_rows, std::int32_t r_begin, std::int32_t r_end) {
  const D d;
  std::int32_t i = r_begin;
  for (; i + static_cast<std::int32_t>(kStripRows) <= r_end; i += static_cast<std::int32_t>(kStripRows)) {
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
        for (std::size_t v = 0; v < kStripVectors; ++v) rows[v] = hn::LoadU(d, earlier + v * kLanes);
        for (std::int32_t q = 0; q < kSolveColumns; ++q) {
          const V l = hn::Set(d, block_rows[static_cast<std::int64_t>(s0 + q) * cholesky_block + t]);
          for (std::size_t v = 0; v < kStripVectors; ++v) c[v][q] = hn::Sub(c[v][q], hn::Mul(rows[v], l));
        }
      }
      for (std::int32_t q = 0; q < kSolveColumns; ++q) {
        const double* l_row = block_rows + static_cast<std::int64_t>(s0 + q) * cholesky_block;
        for (std::int32_t p = 0; p < q; ++p) {
          const V l = hn::Set(d, l_row[s0 + p]);
          for (std::size_t v = 0; v < kStripVectors; ++v) c[v][q] = hn::Sub(c[v][q], hn::Mul(c[v][p], l));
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
      const double* l_row = block_rows + static_cast<std::int64_t>(s) * cholesky_block;
      V c[kStripVectors];
      for (std::size_t v = 0; v < kStripVectors; ++v) c[v] = hn::LoadU(d, column + v * kLanes);
      for (std::int32_t t = 0; t < s; ++t) {
        const double* earlier = a + i + static_cast<std::int64_t>(j0 + t) * n;
        const V l = hn::Set(d, l_row[t]);
        for (std::size_t v = 0; v < kStripVectors; ++v)
          c[v] = hn::Sub(c[v], hn::Mul(hn::LoadU(d, earlier + v * kLanes), l));
      }
      const V pivot = hn::Set(d, l_row[s]);
      for (std::size_t v = 0; v < kStripVectors; ++v) hn::StoreU(hn::Div(c[v], pivot), d, column + v * kLanes);
    }
  }
  for (; i < r_end; ++i) {
    for (std::int32_t s = 0; s < jb; ++s) {
      const double* l_row = block_rows + static_cast<std::int64_t>(s) * cholesky_block;
      double c = a[i + static_cast<std::int64_t>(j0 + s) * n];
      for (std::int32_t t = 0; t < s; ++t) c = c - a[i + static_cast<std::int64_t>(j0 + t) * n] * l_row[t];
      a[i + static_cast<std::int64_t>(j0 + s) * n] = c / l_row[s];
    }
  }
}

}  // namespace

void solve_rows_target(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb,
                       const double* block_rows, std::int32_t r_begin, std::int32_t r_end) {
  SolveRowsBelowBlock(a, n, j0, jb, block_rows, r_begin, r_end);
}

void update_tile_target(const double* row_panel, const double* col_panel, std::int32_t kc,
                        double* a, std::int32_t n, std::int32_t first, std::int32_t r0,
                        std::int32_t r1, std::int32_t c0, std::int32_t c1) {
  UpdateTrailingTile(row_panel, col_panel, kc, a, n, first, r0, r1, c0, c1);
}

std::int32_t tile_rows_target() { return static_cast<std::int32_t>(kTileRows); }
std::int32_t tile_columns_target() { return static_cast<std::int32_t>(kTileColumns); }

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/kernel/simd_dispatch.h"
#include "core/problem/training_problem.h"

// Each target's copy of the factor's entry points, defined above.
#define KT_DECLARE_FACTOR_ENTRIES(name, ns, check) \
  namespace kt {                                   \
  namespace ns {                                   \
  KT_CHOLESKY_FACTOR_ENTRY_DECLARATIONS            \
  }                                                \
  }
KT_FOR_EACH_SIMD_TARGET(KT_DECLARE_FACTOR_ENTRIES)
#undef KT_DECLARE_FACTOR_ENTRIES

namespace kt {
namespace {

// The per-target code of one SIMD target.
struct FactorKernels {
  void (*solve_rows)(double*, std::int32_t, std::int32_t, std::int32_t, const double*, std::int32_t,
                     std::int32_t);
  void (*update_tile)(const double*, const double*, std::int32_t, double*, std::int32_t,
                      std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t);
  std::int32_t (*tile_rows)();
  std::int32_t (*tile_columns)();
};

// The factor's own dispatch table beside core's (core/kernel/simd_dispatch.cpp),
// built by the same macro from the same list, so that row t is the code of
// kt::simd's target t; core/ knows nothing of it.
#define KT_FACTOR_ROW(name, ns, check) \
  {&ns::solve_rows_target, &ns::update_tile_target, &ns::tile_rows_target, &ns::tile_columns_target},
constexpr FactorKernels kFactorKernels[] = {KT_FOR_EACH_SIMD_TARGET(KT_FACTOR_ROW)};
#undef KT_FACTOR_ROW

const FactorKernels& factor_kernels(std::int32_t target) {
  return kFactorKernels[cholesky_target(target)];
}

inline double& at(double* a, std::int32_t n, std::int32_t i, std::int32_t j) {
  return a[i + static_cast<std::int64_t>(j) * n];
}

// Columns [j0, j0 + jb) of the diagonal block, rows j0 .. j0+jb-1: column j
// receives its k = j0 .. j-1 subtractions k after k (every entry of the
// column one after another), then its square root and divisions.  The index
// of a pivot not > 0, or -1.
std::int32_t factor_diagonal_block(double* a, std::int32_t n, std::int32_t j0, std::int32_t jb) {
  const std::int32_t end = j0 + jb;
  for (std::int32_t j = j0; j < end; ++j) {
    double* column = &at(a, n, 0, j);
    for (std::int32_t k = j0; k < j; ++k) {
      const double l_jk = at(a, n, j, k);
      const double* earlier = &at(a, n, 0, k);
      for (std::int32_t i = j; i < end; ++i) column[i] = column[i] - earlier[i] * l_jk;
    }
    const double pivot = column[j];
    if (!(pivot > 0.0)) return j;
    const double root = std::sqrt(pivot);
    column[j] = root;
    for (std::int32_t i = j + 1; i < end; ++i) column[i] = column[i] / root;
  }
  return -1;
}

// Rows [first, first + m) of columns [j0, j0 + kc), into slivers
// [s_begin, s_end) of `width` rows each, k after k; rows past m are 0.
void pack_slivers(const double* a, std::int32_t n, std::int32_t j0, std::int32_t kc,
                  std::int32_t first, std::int32_t m, std::int32_t width, std::int32_t s_begin,
                  std::int32_t s_end, double* panel) {
  for (std::int32_t s = s_begin; s < s_end; ++s) {
    double* out = panel + static_cast<std::int64_t>(s) * width * kc;
    const std::int32_t r0 = s * width;
    const std::int32_t valid = m - r0 < width ? m - r0 : width;
    for (std::int32_t k = 0; k < kc; ++k) {
      const double* column = a + first + r0 + static_cast<std::int64_t>(j0 + k) * n;
      std::int32_t r = 0;
      for (; r < valid; ++r) out[r] = column[r];
      for (; r < width; ++r) out[r] = 0.0;
      out += width;
    }
  }
}

inline std::int32_t ceil_div(std::int32_t a, std::int32_t b) { return (a + b - 1) / b; }

constexpr std::int32_t kSolveStrip = 32;
constexpr std::int32_t kSliverChunk = 4;

struct FactorRun {
  double* a;
  std::int32_t n;
  double* row_panel;
  double* col_panel;
  const FactorKernels* kernels;
  const RunMonitor* monitor;
  Team* team;
  std::atomic<std::int32_t> next_strip{0};
  std::atomic<std::int32_t> next_sliver{0};
  std::atomic<std::int32_t> next_tile{0};
  std::int32_t pivot = -1;
  bool interrupted = false;
  std::int32_t blocks = 0;

  void operator()(int worker) {
    Team& t = *team;
    const std::int32_t mr = kernels->tile_rows();
    const std::int32_t nr = kernels->tile_columns();
    for (std::int32_t j0 = 0; j0 < n; j0 += cholesky_block) {
      const std::int32_t jb = n - j0 < cholesky_block ? n - j0 : cholesky_block;
      const std::int32_t first = j0 + jb;
      const std::int32_t m = n - first;
      if (worker == 0) {
        if (monitor != nullptr && j0 > 0) {
          const RunProgress progress{j0 / cholesky_block, 0.0, j0};
          interrupted = monitor->poll(monitor->context, progress);
        }
        blocks = j0 / cholesky_block;
        if (!interrupted) {
          pivot = factor_diagonal_block(a, n, j0, jb);
          // The block's rows, contiguous, for the row solve (col_panel is
          // free until the packing).
          if (pivot < 0 && m > 0)
            for (std::int32_t s = 0; s < jb; ++s)
              for (std::int32_t c = 0; c <= s; ++c)
                col_panel[static_cast<std::int64_t>(s) * cholesky_block + c] = at(a, n, j0 + s, j0 + c);
        }
        next_strip.store(0, std::memory_order_relaxed);
        next_sliver.store(0, std::memory_order_relaxed);
        next_tile.store(0, std::memory_order_relaxed);
      }
      team_barrier(t);
      if (interrupted || pivot >= 0 || m == 0) return;

      // Strips of rows, then slivers, then tiles, each taken in turn, so
      // that a worker the system holds up delays only what it has taken.
      const std::int32_t strips = ceil_div(m, kSolveStrip);
      for (;;) {
        const std::int32_t strip = next_strip.fetch_add(1, std::memory_order_relaxed);
        if (strip >= strips) break;
        const std::int32_t r_begin = first + strip * kSolveStrip;
        kernels->solve_rows(a, n, j0, jb, col_panel, r_begin,
                            r_begin + kSolveStrip < n ? r_begin + kSolveStrip : n);
      }
      team_barrier(t);

      const std::int32_t row_slivers = ceil_div(m, mr);
      const std::int32_t slivers = row_slivers + ceil_div(m, nr);
      for (;;) {
        const std::int32_t s0 = next_sliver.fetch_add(kSliverChunk, std::memory_order_relaxed);
        if (s0 >= slivers) break;
        const std::int32_t s1 = s0 + kSliverChunk < slivers ? s0 + kSliverChunk : slivers;
        if (s0 < row_slivers)
          pack_slivers(a, n, j0, jb, first, m, mr, s0, s1 < row_slivers ? s1 : row_slivers, row_panel);
        if (s1 > row_slivers)
          pack_slivers(a, n, j0, jb, first, m, nr, (s0 > row_slivers ? s0 : row_slivers) - row_slivers,
                       s1 - row_slivers, col_panel);
      }
      team_barrier(t);

      // The lower triangle of tiles, column of tiles after column.
      const std::int32_t tiles = ceil_div(m, cholesky_tile);
      const std::int32_t total = tiles * (tiles + 1) / 2;
      for (;;) {
        std::int32_t rest = next_tile.fetch_add(1, std::memory_order_relaxed);
        if (rest >= total) break;
        std::int32_t bj = 0;
        while (rest >= tiles - bj) rest -= tiles - bj++;
        const std::int32_t bi = bj + rest;
        const std::int32_t r0 = bi * cholesky_tile, c0 = bj * cholesky_tile;
        const std::int32_t r1 = r0 + cholesky_tile < m ? r0 + cholesky_tile : m;
        const std::int32_t c1 = c0 + cholesky_tile < m ? c0 + cholesky_tile : m;
        kernels->update_tile(row_panel, col_panel, jb, a, n, first, r0, r1, c0, c1);
      }
      team_barrier(t);
    }
  }
};

}  // namespace

std::int64_t cholesky_panel_doubles(std::int32_t n) {
  const std::int64_t rows = (static_cast<std::int64_t>(n) + cholesky_tile - 1) / cholesky_tile * cholesky_tile;
  return rows * cholesky_block;
}

std::int32_t cholesky_target(std::int32_t target) {
  // As simd::target_code resolves it: simd_best, or a target out of range or
  // not supported by this processor, is the best supported one.
  return simd::target_supported(target) ? target : simd::best_target();
}

CholeskyFactorResult cholesky_factor(double* a, std::int32_t n, double* row_panel,
                                     double* col_panel, Team& team, std::int32_t target,
                                     const RunMonitor* monitor) {
  FactorRun run;
  run.a = a;
  run.n = n;
  run.row_panel = row_panel;
  run.col_panel = col_panel;
  run.kernels = &factor_kernels(target);
  run.monitor = monitor;
  run.team = &team;
  team_run(team, run);
  const std::int32_t blocks =
      run.pivot < 0 && !run.interrupted ? (n + cholesky_block - 1) / cholesky_block : run.blocks;
  return {run.pivot, run.interrupted, blocks};
}

namespace reference {

CholeskyFactorResult cholesky_factor(double* a, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t i = j; i < n; ++i) {
      double c = at(a, n, i, j);
      for (std::int32_t k = 0; k < j; ++k) c = c - at(a, n, i, k) * at(a, n, j, k);
      if (i == j) {
        if (!(c > 0.0)) return {j, false, j / cholesky_block};
        at(a, n, j, j) = std::sqrt(c);
      } else {
        at(a, n, i, j) = c / at(a, n, j, j);
      }
    }
  }
  return {-1, false, (n + cholesky_block - 1) / cholesky_block};
}

}  // namespace reference

}  // namespace kt
#endif  // HWY_ONCE

// The blocked Cholesky factorisation (cholesky_factor.h): the driver, which
// blocks the matrix, factors the diagonal blocks, packs the panels and hands
// the work to the team, over the vector code of core/factor/factor_simd.h;
// and the plain reference.
#include "trainers/cholesky_fit/cholesky_factor.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/factor/factor_simd.h"
#include "core/kernel/simd_dispatch.h"

namespace kt {
namespace {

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

constexpr std::int32_t kSliverChunk = 4;

struct FactorRun {
  double* a;
  std::int32_t n;
  double* row_panel;
  double* col_panel;
  std::int32_t target;  // a supported target of kt::simd's list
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
    const std::int32_t mr = factor_tile_rows(target);
    const std::int32_t nr = factor_tile_columns(target);
    for (std::int32_t j0 = 0; j0 < n; j0 += factor_block) {
      const std::int32_t jb = n - j0 < factor_block ? n - j0 : factor_block;
      const std::int32_t first = j0 + jb;
      const std::int32_t m = n - first;
      if (worker == 0) {
        if (monitor != nullptr && j0 > 0) {
          const RunProgress progress{j0 / factor_block, 0.0, j0};
          interrupted = monitor->poll(monitor->context, progress);
        }
        blocks = j0 / factor_block;
        if (!interrupted) {
          pivot = factor_diagonal_block(a, n, j0, jb);
          // The block's rows, contiguous, for the row solve (col_panel is
          // free until the packing).
          if (pivot < 0 && m > 0)
            for (std::int32_t s = 0; s < jb; ++s)
              for (std::int32_t c = 0; c <= s; ++c)
                col_panel[static_cast<std::int64_t>(s) * factor_block + c] =
                    at(a, n, j0 + s, j0 + c);
        }
        next_strip.store(0, std::memory_order_relaxed);
        next_sliver.store(0, std::memory_order_relaxed);
        next_tile.store(0, std::memory_order_relaxed);
      }
      team_barrier(t);
      if (interrupted || pivot >= 0 || m == 0) return;

      // Strips of rows, then slivers, then tiles, each taken in turn, so
      // that a worker the system holds up delays only what it has taken.
      const std::int32_t strips = ceil_div(m, factor_solve_strip);
      for (;;) {
        const std::int32_t strip = next_strip.fetch_add(1, std::memory_order_relaxed);
        if (strip >= strips) break;
        const std::int32_t r_begin = first + strip * factor_solve_strip;
        const std::int32_t r_end =
            r_begin + factor_solve_strip < n ? r_begin + factor_solve_strip : n;
        factor_solve_rows(a, n, j0, jb, col_panel, r_begin, r_end, target);
      }
      team_barrier(t);

      const std::int32_t row_slivers = ceil_div(m, mr);
      const std::int32_t slivers = row_slivers + ceil_div(m, nr);
      for (;;) {
        const std::int32_t s0 = next_sliver.fetch_add(kSliverChunk, std::memory_order_relaxed);
        if (s0 >= slivers) break;
        const std::int32_t s1 = s0 + kSliverChunk < slivers ? s0 + kSliverChunk : slivers;
        if (s0 < row_slivers)
          pack_slivers(a, n, j0, jb, first, m, mr, s0, s1 < row_slivers ? s1 : row_slivers,
                       row_panel);
        if (s1 > row_slivers)
          pack_slivers(a, n, j0, jb, first, m, nr,
                       (s0 > row_slivers ? s0 : row_slivers) - row_slivers, s1 - row_slivers,
                       col_panel);
      }
      team_barrier(t);

      // The lower triangle of tiles, column of tiles after column.
      const std::int32_t tiles = ceil_div(m, factor_tile);
      const std::int32_t total = tiles * (tiles + 1) / 2;
      for (;;) {
        std::int32_t rest = next_tile.fetch_add(1, std::memory_order_relaxed);
        if (rest >= total) break;
        std::int32_t bj = 0;
        while (rest >= tiles - bj) rest -= tiles - bj++;
        const std::int32_t bi = bj + rest;
        const std::int32_t r0 = bi * factor_tile, c0 = bj * factor_tile;
        const std::int32_t r1 = r0 + factor_tile < m ? r0 + factor_tile : m;
        const std::int32_t c1 = c0 + factor_tile < m ? c0 + factor_tile : m;
        factor_update_tile(row_panel, col_panel, jb, a, n, first, r0, r1, c0, c1, target);
      }
      team_barrier(t);
    }
  }
};

}  // namespace

std::int64_t cholesky_panel_doubles(std::int32_t n) {
  const std::int64_t rows =
      (static_cast<std::int64_t>(n) + factor_tile - 1) / factor_tile * factor_tile;
  return rows * factor_block;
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
  run.target = cholesky_target(target);
  run.monitor = monitor;
  run.team = &team;
  team_run(team, run);
  const std::int32_t blocks =
      run.pivot < 0 && !run.interrupted ? (n + factor_block - 1) / factor_block : run.blocks;
  return {run.pivot, run.interrupted, blocks};
}

namespace reference {

CholeskyFactorResult cholesky_factor(double* a, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t i = j; i < n; ++i) {
      double c = at(a, n, i, j);
      for (std::int32_t k = 0; k < j; ++k) c = c - at(a, n, i, k) * at(a, n, j, k);
      if (i == j) {
        if (!(c > 0.0)) return {j, false, j / factor_block};
        at(a, n, j, j) = std::sqrt(c);
      } else {
        at(a, n, i, j) = c / at(a, n, j, j);
      }
    }
  }
  return {-1, false, (n + factor_block - 1) / factor_block};
}

}  // namespace reference

}  // namespace kt

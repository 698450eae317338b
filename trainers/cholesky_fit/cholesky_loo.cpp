// Leave-one-out from the factor (cholesky_loo.h): the per-target vector
// code of the row update of W = L^-1, compiled once for every SIMD target
// after the preamble core/kernel/simd_per_target.h (each copy in its own
// namespace kt::N_<TARGET>), then the target-free driver, its dispatch
// table, the bordered terms, the scores and the plain reference.
//
// Only multiplications, subtractions, divisions and additions, each rounded
// on its own (the file is compiled with -ffp-contract=off and uses no
// MulAdd), so a lane computes exactly what the scalar sequence computes.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trainers/cholesky_fit/cholesky_loo.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include <cstddef>
#include <cstdint>

#include "trainers/cholesky_fit/cholesky_loo.h"

// The entry point that every target's copy defines: declared in each
// target's namespace below, and for every target of the list by the
// dispatch table at the end.
#ifndef KT_CHOLESKY_LOO_ENTRY_DECLARATIONS
#define KT_CHOLESKY_LOO_ENTRY_DECLARATIONS                                                      \
  void update_inverse_rows_target(const double* l, std::int32_t n, std::int32_t j0,             \
                                  std::int32_t jb, double* x, std::int32_t width,               \
                                  std::int32_t r_begin, std::int32_t r_end);
#endif

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

KT_CHOLESKY_LOO_ENTRY_DECLARATIONS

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

// Rows [r, r + NV*lanes) by panel columns [q0, q0 + NC): x(row, q) receives
// x(row, q) - L(row, j)*x(j, q) for j = j0 .. j0+jb-1 ascending.  L's
// column j is at l + j*n, the panel's column q at x + q*n, both indexed by
// the row.
template <std::size_t NV, std::size_t NC>
HWY_INLINE void UpdateTile(const double* HWY_RESTRICT l, std::int64_t n, std::int32_t j0,
                           std::int32_t jb, double* HWY_RESTRICT x, std::int32_t r,
                           std::int32_t q0) {
  const D d;
  V acc[NV][NC];
  double* out = x + r + static_cast<std::int64_t>(q0) * n;
  for (std::size_t q = 0; q < NC; ++q)
    for (std::size_t v = 0; v < NV; ++v)
      acc[v][q] = hn::LoadU(d, out + static_cast<std::int64_t>(q) * n + v * kLanes);
  const double* lj = l + r + j0 * n;
  const double* wj = x + j0 + static_cast<std::int64_t>(q0) * n;
  for (std::int32_t k = 0; k < jb; ++k) {
    V a[NV];
    for (std::size_t v = 0; v < NV; ++v) a[v] = hn::LoadU(d, lj + v * kLanes);
    for (std::size_t q = 0; q < NC; ++q) {
      const V w = hn::Set(d, wj[static_cast<std::int64_t>(q) * n]);
      for (std::size_t v = 0; v < NV; ++v) acc[v][q] = hn::Sub(acc[v][q], hn::Mul(a[v], w));
    }
    lj += n;
    wj += 1;
  }
  for (std::size_t q = 0; q < NC; ++q)
    for (std::size_t v = 0; v < NV; ++v)
      hn::StoreU(acc[v][q], d, out + static_cast<std::int64_t>(q) * n + v * kLanes);
}

// Rows [r, r + NV*lanes) over all `width` columns of the panel.
template <std::size_t NV>
HWY_INLINE void UpdateRowGroup(const double* l, std::int64_t n, std::int32_t j0, std::int32_t jb,
                               double* x, std::int32_t width, std::int32_t r) {
  constexpr std::int32_t nc = static_cast<std::int32_t>(kTileColumns);
  std::int32_t q = 0;
  for (; q + nc <= width; q += nc) UpdateTile<NV, kTileColumns>(l, n, j0, jb, x, r, q);
  for (; q < width; ++q) UpdateTile<NV, 1>(l, n, j0, jb, x, r, q);
}

void UpdateInverseRows(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb,
                       double* x, std::int32_t width, std::int32_t r_begin, std::int32_t r_end) {
  const std::int64_t ld = n;
  constexpr std::int32_t tile_rows = static_cast<std::int32_t>(kTileVectors * kLanes);
  constexpr std::int32_t lanes = static_cast<std::int32_t>(kLanes);
  std::int32_t r = r_begin;
  for (; r + tile_rows <= r_end; r += tile_rows) UpdateRowGroup<kTileVectors>(l, ld, j0, jb, x, width, r);
  for (; r + lanes <= r_end; r += lanes) UpdateRowGroup<1>(l, ld, j0, jb, x, width, r);
  for (; r < r_end; ++r) {
    for (std::int32_t q = 0; q < width; ++q) {
      double* column = x + q * ld;
      double s = column[r];
      for (std::int32_t j = j0; j < j0 + jb; ++j) s = s - l[r + j * ld] * column[j];
      column[r] = s;
    }
  }
}

}  // namespace

void update_inverse_rows_target(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb,
                                double* x, std::int32_t width, std::int32_t r_begin,
                                std::int32_t r_end) {
  UpdateInverseRows(l, n, j0, jb, x, width, r_begin, r_end);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <atomic>

#include "core/kernel/simd_dispatch.h"
#include "trainers/cholesky_fit/cholesky_factor.h"

// Each target's copy of the entry point, defined above.
#define KT_DECLARE_LOO_ENTRIES(name, ns, check) \
  namespace kt {                                \
  namespace ns {                                \
  KT_CHOLESKY_LOO_ENTRY_DECLARATIONS            \
  }                                             \
  }
KT_FOR_EACH_SIMD_TARGET(KT_DECLARE_LOO_ENTRIES)
#undef KT_DECLARE_LOO_ENTRIES

namespace kt {
namespace {

using UpdateRows = void (*)(const double*, std::int32_t, std::int32_t, std::int32_t, double*,
                            std::int32_t, std::int32_t, std::int32_t);

// Row t is the code of kt::simd's target t, built by the same macro from
// the same list as core's table (core/kernel/simd_dispatch.cpp).
#define KT_LOO_ROW(name, ns, check) &ns::update_inverse_rows_target,
constexpr UpdateRows kLooKernels[] = {KT_FOR_EACH_SIMD_TARGET(KT_LOO_ROW)};
#undef KT_LOO_ROW

inline std::int64_t offset(std::int32_t n, std::int32_t i, std::int32_t j) {
  return i + static_cast<std::int64_t>(j) * n;
}

// Column c of the panel (its storage `column`, indexed by the row) as
// column c of I, rows [c0, n).
void start_column(double* column, std::int32_t c0, std::int32_t n, std::int32_t c) {
  for (std::int32_t k = c0; k < n; ++k) column[k] = 0.0;
  column[c] = 1.0;
}

// Rows [j0, j0 + jb) of the panel column of W(:, c) solved against L's
// diagonal block there, column form: for k ascending from max(j0, c), the
// entry is final after its division, and the later rows of the block
// receive its subtraction.  Rows before c stay +0.0.
void solve_block_column(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb,
                        double* column, std::int32_t c) {
  const std::int32_t end = j0 + jb;
  for (std::int32_t k = j0 > c ? j0 : c; k < end; ++k) {
    const double* l_column = l + offset(n, 0, k);
    const double w = column[k] / l_column[k];
    column[k] = w;
    for (std::int32_t i = k + 1; i < end; ++i) column[i] = column[i] - l_column[i] * w;
  }
}

// (H^-1)_cc: the sum of squares of the final column from row c, ascending.
double column_sum_of_squares(const double* column, std::int32_t c, std::int32_t n) {
  double t = 0.0;
  for (std::int32_t k = c; k < n; ++k) t = t + column[k] * column[k];
  return t;
}

inline std::int32_t ceil_div(std::int32_t a, std::int32_t b) { return (a + b - 1) / b; }

constexpr std::int32_t kUpdateStrip = 96;  // rows of the row update that a worker takes at once

struct InverseRun {
  const double* l;
  std::int32_t n;
  double* x;  // the panel: column q at x + q*n, indexed by the row
  double* out;
  UpdateRows update_rows;
  Team* team;
  std::atomic<std::int32_t> next_strip{0};

  void operator()(int worker) {
    Team& t = *team;
    const std::int32_t size = t.size;
    for (std::int32_t c0 = 0; c0 < n; c0 += cholesky_loo_panel) {
      const std::int32_t width = n - c0 < cholesky_loo_panel ? n - c0 : cholesky_loo_panel;
      for (std::int32_t q = worker; q < width; q += size) start_column(x + offset(n, 0, q), c0, n, c0 + q);
      for (std::int32_t j0 = c0; j0 < n; j0 += cholesky_block) {
        const std::int32_t jb = n - j0 < cholesky_block ? n - j0 : cholesky_block;
        const std::int32_t first = j0 + jb;
        for (std::int32_t q = worker; q < width; q += size)
          solve_block_column(l, n, j0, jb, x + offset(n, 0, q), c0 + q);
        // Every worker has taken its last strip of the previous update.
        if (worker == 0) next_strip.store(0, std::memory_order_relaxed);
        team_barrier(t);
        const std::int32_t strips = ceil_div(n - first, kUpdateStrip);
        for (;;) {
          const std::int32_t strip = next_strip.fetch_add(1, std::memory_order_relaxed);
          if (strip >= strips) break;
          const std::int32_t r_begin = first + strip * kUpdateStrip;
          const std::int32_t r_end = r_begin + kUpdateStrip < n ? r_begin + kUpdateStrip : n;
          update_rows(l, n, j0, jb, x, width, r_begin, r_end);
        }
        team_barrier(t);
      }
      // A worker's own columns: read here, started again for the next panel.
      for (std::int32_t q = worker; q < width; q += size)
        out[c0 + q] = column_sum_of_squares(x + offset(n, 0, q), c0 + q, n);
    }
  }
};

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

}  // namespace

std::int64_t cholesky_loo_scratch_doubles(std::int32_t n) {
  return static_cast<std::int64_t>(n) * cholesky_loo_panel;
}

double cholesky_loo_bytes(std::int32_t n) {
  return (static_cast<double>(cholesky_loo_scratch_doubles(n)) + static_cast<double>(n)) * 8.0;
}

std::int32_t cholesky_loo_target(std::int32_t target) { return cholesky_target(target); }

void cholesky_inverse_diagonal(const double* matrix, std::int32_t n, double* scratch, Team& team,
                               std::int32_t target, double* out) {
  InverseRun run;
  run.l = matrix;
  run.n = n;
  run.x = scratch;
  run.out = out;
  run.update_rows = kLooKernels[cholesky_loo_target(target)];
  run.team = &team;
  team_run(team, run);
}

void bordered_inverse_diagonal(const double* nu, std::int32_t n, double* h_inverse_diagonal) {
  const double s = ascending_sum(nu, n);
  for (std::int32_t i = 0; i < n; ++i)
    h_inverse_diagonal[i] = h_inverse_diagonal[i] - (nu[i] * nu[i]) / s;
}

void cholesky_loo_diagonal(const CholeskyWorkspace& work, std::int32_t n, std::int32_t threads,
                           std::int32_t target, double* scratch, double* c_diagonal) {
  Team team = team_start(threads);
  cholesky_inverse_diagonal(work.matrix, n, scratch, team, target, c_diagonal);
  team_stop(team);
  bordered_inverse_diagonal(work.nu, n, c_diagonal);
}

void loo_residuals(const double* alpha, const double* c_diagonal, std::int32_t n,
                   std::int32_t targets, double* r) {
  for (std::int32_t t = 0; t < targets; ++t) {
    const std::int64_t base = static_cast<std::int64_t>(t) * n;
    for (std::int32_t i = 0; i < n; ++i) r[base + i] = alpha[base + i] / c_diagonal[i];
  }
}

double loo_mean_squared_residual(const double* r, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + r[i] * r[i];
  return sum / static_cast<double>(n);
}

std::int32_t loo_sign_errors(const double* y, const double* r, std::int32_t n) {
  std::int32_t errors = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double f = y[i] - r[i];
    const double predicted = f > 0.0 ? 1.0 : -1.0;
    if (predicted != y[i]) ++errors;
  }
  return errors;
}

std::int32_t loo_one_vs_rest_errors(const double* Y, const double* r, std::int32_t n,
                                    std::int32_t classes) {
  std::int32_t errors = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t best = 0;
    double best_f = Y[i] - r[i];
    for (std::int32_t t = 1; t < classes; ++t) {
      const std::int64_t at = static_cast<std::int64_t>(t) * n + i;
      const double f = Y[at] - r[at];
      if (f > best_f) {
        best = t;
        best_f = f;
      }
    }
    if (Y[static_cast<std::int64_t>(best) * n + i] != 1.0) ++errors;
  }
  return errors;
}

namespace reference {

void cholesky_inverse_diagonal(const double* matrix, std::int32_t n, double* scratch, double* out) {
  double* w = scratch;
  for (std::int32_t c = 0; c < n; ++c) {
    w[c] = 1.0 / matrix[offset(n, c, c)];
    for (std::int32_t k = c + 1; k < n; ++k) {
      double s = 0.0;
      for (std::int32_t j = c; j < k; ++j) s = s - matrix[offset(n, k, j)] * w[j];
      w[k] = s / matrix[offset(n, k, k)];
    }
    double t = 0.0;
    for (std::int32_t k = c; k < n; ++k) t = t + w[k] * w[k];
    out[c] = t;
  }
}

}  // namespace reference

}  // namespace kt
#endif  // HWY_ONCE

// Leave-one-out from the factor (cholesky_loo.h): the per-target vector
// code of W = L^-1 (the solve of a diagonal block and the row update below
// it), compiled once for every SIMD target after the preamble
// core/kernel/simd_per_target.h (each copy in its own namespace
// kt::N_<TARGET>), then the target-free driver, its dispatch table, the
// bordered terms, the scores and the plain reference.
//
// Only multiplications, subtractions, divisions and additions, each rounded
// on its own (the file is compiled with -ffp-contract=off and uses no
// MulAdd), so a lane computes exactly what the scalar sequence computes.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trainers/cholesky_fit/cholesky_loo.cpp"
#include "core/kernel/simd_per_target.h"  // IWYU pragma: keep
// clang-format on

#include "trainers/cholesky_fit/cholesky_loo.h"

#include <cstddef>
#include <cstdint>

// The entry points that every target's copy defines: declared in each
// target's namespace below, and for every target of the list by the
// dispatch table at the end.
#ifndef KT_CHOLESKY_LOO_ENTRY_DECLARATIONS
#define KT_CHOLESKY_LOO_ENTRY_DECLARATIONS                                                        \
  void update_inverse_rows_target(const double* l_strip, std::int32_t rows, std::int32_t jb,      \
                                  const double* w_block, double* out, std::int32_t n,             \
                                  std::int32_t width, std::int32_t lead);                         \
  void solve_block_rows_target(const double* l, std::int32_t n, std::int32_t j0, std::int32_t jb, \
                               double* t, std::int32_t width, double* sums);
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

#include <atomic>

#include "core/kernel/simd_dispatch.h"
#include "trainers/cholesky_fit/cholesky_factor.h"

// Each target's copy of the entry points, defined above.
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

// The per-target code of one SIMD target.
struct LooKernels {
  void (*update_rows)(const double*, std::int32_t, std::int32_t, const double*, double*,
                      std::int32_t, std::int32_t, std::int32_t);
  void (*solve_block)(const double*, std::int32_t, std::int32_t, std::int32_t, double*,
                      std::int32_t, double*);
};

// Row t is the code of kt::simd's target t, built by the same macro from
// the same list as core's table (core/kernel/simd_dispatch.cpp).
#define KT_LOO_ROW(name, ns, check) {&ns::update_inverse_rows_target, &ns::solve_block_rows_target},
constexpr LooKernels kLooKernels[] = {KT_FOR_EACH_SIMD_TARGET(KT_LOO_ROW)};
#undef KT_LOO_ROW

inline std::int64_t offset(std::int32_t n, std::int32_t i, std::int32_t j) {
  return i + static_cast<std::int64_t>(j) * n;
}

inline std::int32_t ceil_div(std::int32_t a, std::int32_t b) { return (a + b - 1) / b; }

constexpr std::int32_t kUpdateStrip = 96;  // rows of the row update taken at once

// A worker's scratch: its panel, the packed strip of L, the block's rows
// side by side and the columns' sums of squares.
std::int64_t worker_doubles(std::int32_t n, std::int32_t panel) {
  return static_cast<std::int64_t>(n) * panel + kUpdateStrip * cholesky_loo_block +
         (cholesky_loo_block + 1) * cholesky_loo_panel;
}

// Column c of the panel (its storage `column`, indexed by the row) as
// column c of I, rows [c0, n).
void start_column(double* column, std::int32_t c0, std::int32_t n, std::int32_t c) {
  for (std::int32_t k = c0; k < n; ++k) column[k] = 0.0;
  column[c] = 1.0;
}

// L(r0 + i, j0 + k) into l_strip[k*rows + i].
void pack_strip(const double* l, std::int32_t n, std::int32_t r0, std::int32_t rows,
                std::int32_t j0, std::int32_t jb, double* l_strip) {
  for (std::int32_t k = 0; k < jb; ++k) {
    const double* column = l + offset(n, r0, j0 + k);
    double* packed = l_strip + static_cast<std::int64_t>(k) * rows;
    for (std::int32_t i = 0; i < rows; ++i) packed[i] = column[i];
  }
}

// Rows [j0, j0 + jb) of the panel's columns into t, row after row.
void gather_block_rows(const double* x, std::int32_t n, std::int32_t j0, std::int32_t jb,
                       std::int32_t width, double* t) {
  for (std::int32_t q = 0; q < width; ++q) {
    const double* column = x + offset(n, j0, q);
    for (std::int32_t k = 0; k < jb; ++k) t[static_cast<std::int64_t>(k) * width + q] = column[k];
  }
}

// Columns [c0, c0 + width) of W, and their (H^-1)_cc into out, on one
// worker: x holds the panel (column q at q*n, indexed by the row), t a
// block's rows, sums the running sums of squares.  The rows of a block are
// final in t and read from there: x keeps only the rows below the block up
// to date.
void solve_panel(const double* l, std::int32_t n, std::int32_t c0, std::int32_t width, double* x,
                 double* l_strip, double* t, double* sums, const LooKernels& kernels, double* out) {
  for (std::int32_t q = 0; q < width; ++q) {
    start_column(x + offset(n, 0, q), c0, n, c0 + q);
    sums[q] = 0.0;
  }
  for (std::int32_t j0 = c0; j0 < n; j0 += cholesky_loo_block) {
    const std::int32_t jb = n - j0 < cholesky_loo_block ? n - j0 : cholesky_loo_block;
    gather_block_rows(x, n, j0, jb, width, t);
    kernels.solve_block(l, n, j0, jb, t, width, sums);
    for (std::int32_t r0 = j0 + jb; r0 < n; r0 += kUpdateStrip) {
      const std::int32_t rows = n - r0 < kUpdateStrip ? n - r0 : kUpdateStrip;
      pack_strip(l, n, r0, rows, j0, jb, l_strip);
      kernels.update_rows(l_strip, rows, jb, t, x + r0, n, width, c0 - j0);
    }
  }
  for (std::int32_t q = 0; q < width; ++q) out[c0 + q] = sums[q];
}

struct InverseRun {
  const double* l;
  std::int32_t n;
  std::int32_t panel;
  double* scratch;
  double* out;
  const LooKernels* kernels;
  const RunMonitor* monitor;
  std::atomic<std::int32_t> next_panel{0};
  std::atomic<bool> interrupted{false};

  void operator()(int worker) {
    double* x = scratch + worker * worker_doubles(n, panel);
    double* l_strip = x + static_cast<std::int64_t>(n) * panel;
    double* t = l_strip + kUpdateStrip * cholesky_loo_block;
    double* sums = t + cholesky_loo_block * cholesky_loo_panel;
    const std::int32_t panels = ceil_div(n, panel);
    bool first = true;
    for (;;) {
      if (worker == 0 && monitor != nullptr && !first) {
        const std::int32_t taken = next_panel.load(std::memory_order_relaxed);
        const RunProgress progress{taken, 0.0, static_cast<std::int64_t>(taken) * panel};
        if (taken < panels && monitor->poll(monitor->context, progress))
          interrupted.store(true, std::memory_order_relaxed);
      }
      first = false;
      if (interrupted.load(std::memory_order_relaxed)) break;
      const std::int32_t p = next_panel.fetch_add(1, std::memory_order_relaxed);
      if (p >= panels) break;
      const std::int32_t c0 = p * panel;
      solve_panel(l, n, c0, n - c0 < panel ? n - c0 : panel, x, l_strip, t, sums, *kernels, out);
    }
  }
};

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

}  // namespace

std::int32_t cholesky_loo_panel_width(std::int32_t n, int workers) {
  if (workers <= 1) return cholesky_loo_panel;
  const std::int64_t balanced =
      static_cast<std::int64_t>(n) / (6 * static_cast<std::int64_t>(workers)) / 8 * 8;
  if (balanced < 16) return 16;
  return balanced > cholesky_loo_panel ? cholesky_loo_panel : static_cast<std::int32_t>(balanced);
}

std::int64_t cholesky_loo_scratch_doubles(std::int32_t n, int threads) {
  const int most = threads < 1 ? 1 : threads > team_max_size ? team_max_size : threads;
  std::int64_t needed = 0;
  for (int workers = 1; workers <= most; ++workers) {
    const std::int32_t panel = cholesky_loo_panel_width(n, workers);
    const std::int64_t all = workers * worker_doubles(n, panel);
    if (all > needed) needed = all;
  }
  return needed;
}

double cholesky_loo_bytes(std::int32_t n, int threads) {
  return (static_cast<double>(cholesky_loo_scratch_doubles(n, threads)) + static_cast<double>(n)) *
         8.0;
}

std::int32_t cholesky_loo_target(std::int32_t target) { return cholesky_target(target); }

bool cholesky_inverse_diagonal(const double* matrix, std::int32_t n, double* scratch, Team& team,
                               std::int32_t target, const RunMonitor* monitor, double* out) {
  InverseRun run;
  run.l = matrix;
  run.n = n;
  run.panel = cholesky_loo_panel_width(n, team.size);
  run.scratch = scratch;
  run.out = out;
  run.kernels = &kLooKernels[cholesky_loo_target(target)];
  run.monitor = monitor;
  team_run(team, run);
  return run.interrupted.load(std::memory_order_relaxed);
}

void bordered_inverse_diagonal(const double* nu, std::int32_t n, double* h_inverse_diagonal) {
  const double s = ascending_sum(nu, n);
  for (std::int32_t i = 0; i < n; ++i)
    h_inverse_diagonal[i] = h_inverse_diagonal[i] - (nu[i] * nu[i]) / s;
}

bool cholesky_loo_diagonal(const CholeskyWorkspace& work, std::int32_t n, std::int32_t threads,
                           std::int32_t target, const RunMonitor* monitor, double* scratch,
                           double* c_diagonal) {
  Team team = team_start(threads);
  const bool interrupted =
      cholesky_inverse_diagonal(work.matrix, n, scratch, team, target, monitor, c_diagonal);
  team_stop(team);
  if (!interrupted) bordered_inverse_diagonal(work.nu, n, c_diagonal);
  return interrupted;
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

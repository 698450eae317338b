// Leave-one-out from the factor (cholesky_loo.h): the target-free driver of
// W = L^-1 (the panels, the blocks, the packing, the team and the monitor),
// whose vector code, the solve of a diagonal block and the row update below
// it, is core's (core/factor/inverse_simd.h, through the one dispatch
// table); then the bordered terms, the scores and the plain reference.
#include "trainers/cholesky_fit/cholesky_loo.h"

#include <atomic>
#include <cstdint>

#include "core/factor/inverse_simd.h"
#include "trainers/cholesky_fit/cholesky_factor.h"

namespace kt {
namespace {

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
                 double* l_strip, double* t, double* sums, std::int32_t target, double* out) {
  for (std::int32_t q = 0; q < width; ++q) {
    start_column(x + offset(n, 0, q), c0, n, c0 + q);
    sums[q] = 0.0;
  }
  for (std::int32_t j0 = c0; j0 < n; j0 += cholesky_loo_block) {
    const std::int32_t jb = n - j0 < cholesky_loo_block ? n - j0 : cholesky_loo_block;
    gather_block_rows(x, n, j0, jb, width, t);
    solve_block_rows(l, n, j0, jb, t, width, sums, target);
    for (std::int32_t r0 = j0 + jb; r0 < n; r0 += kUpdateStrip) {
      const std::int32_t rows = n - r0 < kUpdateStrip ? n - r0 : kUpdateStrip;
      pack_strip(l, n, r0, rows, j0, jb, l_strip);
      update_inverse_rows(l_strip, rows, jb, t, x + r0, n, width, c0 - j0, target);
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
  std::int32_t target;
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
      solve_panel(l, n, c0, n - c0 < panel ? n - c0 : panel, x, l_strip, t, sums, target, out);
    }
  }
};

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

}  // namespace

int cholesky_loo_workers(std::int32_t n, int threads) {
  const std::int32_t most = n / cholesky_loo_patterns_per_worker;
  const int by_size = most < 1 ? 1 : most;
  return threads < by_size ? threads : by_size;
}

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
  run.target = cholesky_loo_target(target);
  run.monitor = monitor;
  // The panels come from a counter, so a helper that comes in late (one the
  // system has preempted) is not waited for: whoever runs takes them all.
  team_run_open(
      team, [](void* context, int worker) { (*static_cast<InverseRun*>(context))(worker); }, &run);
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
      cholesky_loo_diagonal(work, n, team, target, monitor, scratch, c_diagonal);
  team_stop(team);
  return interrupted;
}

bool cholesky_loo_diagonal(const CholeskyWorkspace& work, std::int32_t n, Team& team,
                           std::int32_t target, const RunMonitor* monitor, double* scratch,
                           double* c_diagonal) {
  const bool interrupted =
      cholesky_inverse_diagonal(work.matrix, n, scratch, team, target, monitor, c_diagonal);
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

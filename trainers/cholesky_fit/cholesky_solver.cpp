// The direct trainer (cholesky_solver.h): the fill of H, its mirror, the
// solves with refinement, the products with H and the results.
#include "trainers/cholesky_fit/cholesky_solver.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/kernel/kernel_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/team/team.h"
#include "trainers/cholesky_fit/cholesky_factor.h"

namespace kt {
namespace {

inline std::int64_t offset(std::int32_t n, std::int32_t i, std::int32_t j) {
  return i + static_cast<std::int64_t>(j) * n;
}

KernelData kernel_data(const TrainingProblem& problem, const CholeskyWorkspace& work) {
  return {problem.X, problem.d, problem.n, problem.kernel_scale, work.sq_norms};
}

// Column j of H, rows j..n-1, from kernel_row; K(j, j) kept aside.
void fill_column(const TrainingProblem& problem, const CholeskyWorkspace& work, std::int32_t j) {
  const std::int32_t n = problem.n;
  double* column = work.matrix + offset(n, j, j);
  kernel_row(kernel_data(problem, work), j, j, n - j, column);
  work.kernel_diagonal[j] = column[0];
  column[0] = problem.ridge + column[0];
}

// The lower triangle of H again from the upper copy and K's diagonal, with
// problem.ridge, columns [c_begin, c_end).
void restore_columns(const TrainingProblem& problem, const CholeskyWorkspace& work,
                     std::int32_t c_begin, std::int32_t c_end) {
  const std::int32_t n = problem.n;
  for (std::int32_t j = c_begin; j < c_end; ++j) {
    work.matrix[offset(n, j, j)] = problem.ridge + work.kernel_diagonal[j];
    for (std::int32_t i = j + 1; i < n; ++i)
      work.matrix[offset(n, i, j)] = work.matrix[offset(n, j, i)];
  }
}

// Columns [c_begin, c_end) of the strictly upper triangle from the strictly
// lower one, H(j, i) = H(i, j), in squares of 64 so that both sides stay in
// the cache.
void mirror_columns(double* a, std::int32_t n, std::int32_t c_begin, std::int32_t c_end) {
  constexpr std::int32_t square = 64;
  for (std::int32_t c0 = c_begin; c0 < c_end; c0 += square) {
    const std::int32_t c1 = c0 + square < c_end ? c0 + square : c_end;
    for (std::int32_t r0 = 0; r0 < c1; r0 += square) {
      const std::int32_t r1 = r0 + square < c1 ? r0 + square : c1;
      for (std::int32_t r = r0; r < r1; ++r)
        for (std::int32_t c = c0 > r + 1 ? c0 : r + 1; c < c1; ++c)
          a[offset(n, r, c)] = a[offset(n, c, r)];
    }
  }
}

// (H x)[i] from the upper copy and the diagonal: from +0.0, j = 0 .. n-1
// ascending, + H(i, j) * x[j].  Rows go in groups of 8, so that the strided
// part (j > i, H(i, j) stored at (i, j) above the diagonal) reads whole lines.
void product_rows(const double* a, const double* kernel_diagonal, double ridge, std::int32_t n,
                  const double* x, double* out, std::int32_t r_begin, std::int32_t r_end) {
  constexpr std::int32_t group = 8;
  for (std::int32_t i0 = r_begin; i0 < r_end; i0 += group) {
    const std::int32_t count = r_end - i0 < group ? r_end - i0 : group;
    double s[group];
    for (std::int32_t r = 0; r < count; ++r) {
      const std::int32_t i = i0 + r;
      const double* upper = a + offset(n, 0, i);  // H(i, j) for j < i
      double sum = 0.0;
      for (std::int32_t j = 0; j < i; ++j) sum = sum + upper[j] * x[j];
      sum = sum + (ridge + kernel_diagonal[i]) * x[i];
      for (std::int32_t j = i + 1; j < i0 + count; ++j) sum = sum + a[offset(n, i, j)] * x[j];
      s[r] = sum;
    }
    for (std::int32_t j = i0 + count; j < n; ++j) {
      const double* column = a + offset(n, i0, j);
      const double xj = x[j];
      for (std::int32_t r = 0; r < count; ++r) s[r] = s[r] + column[r] * xj;
    }
    for (std::int32_t r = 0; r < count; ++r) out[i0 + r] = s[r];
  }
}

// Rows of H x that one worker takes at a time.
constexpr std::int32_t product_block = 64;

// out = H x, blocks of rows handed out to whichever workers come in time:
// one product takes about a millisecond at a thousand patterns, less than
// a helper that the system has preempted may take to wake, so no worker is
// waited for.  Each row is one worker's whole sum.
void product(Team& team, const TrainingProblem& problem, const CholeskyWorkspace& work,
             const double* x, double* out) {
  const std::int32_t n = problem.n;
  auto block = [&](int, std::int64_t b) {
    const auto begin = static_cast<std::int32_t>(b * product_block);
    const std::int32_t end = n - begin < product_block ? n : begin + product_block;
    product_rows(work.matrix, work.kernel_diagonal, problem.ridge, n, x, out, begin, end);
  };
  team_share_blocks(team, (n + product_block - 1) / product_block, block);
}

// Solves L L' x = b in place for one or two right-hand sides (x1 may be
// null), by the sequences of cholesky_solver.h.
void solve_in_place(const double* a, std::int32_t n, double* x0, double* x1) {
  for (std::int32_t k = 0; k < n; ++k) {
    const double* column = a + offset(n, 0, k);
    const double pivot = column[k];
    if (x0 != nullptr) {
      const double z = x0[k] / pivot;
      x0[k] = z;
      for (std::int32_t i = k + 1; i < n; ++i) x0[i] = x0[i] - column[i] * z;
    }
    if (x1 != nullptr) {
      const double z = x1[k] / pivot;
      x1[k] = z;
      for (std::int32_t i = k + 1; i < n; ++i) x1[i] = x1[i] - column[i] * z;
    }
  }
  for (std::int32_t i = n - 1; i >= 0; --i) {
    const double* column = a + offset(n, 0, i);
    double c0 = x0 != nullptr ? x0[i] : 0.0;
    double c1 = x1 != nullptr ? x1[i] : 0.0;
    for (std::int32_t k = i + 1; k < n; ++k) {
      c0 = c0 - column[k] * (x0 != nullptr ? x0[k] : 0.0);
      c1 = c1 - column[k] * (x1 != nullptr ? x1[k] : 0.0);
    }
    if (x0 != nullptr) x0[i] = c0 / column[i];
    if (x1 != nullptr) x1[i] = c1 / column[i];
  }
}

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

// gradient = H alpha - y; then r = -gradient - bias (into `residual`), and
// its largest |r|.  The product on the team, or on the calling worker alone
// when team is null.
double kkt_residual(const TrainingProblem& problem, const CholeskyWorkspace& work, Team* team,
                    const double* alpha, double bias, double* gradient, double* residual) {
  const std::int32_t n = problem.n;
  if (team != nullptr)
    product(*team, problem, work, alpha, gradient);
  else
    product_rows(work.matrix, work.kernel_diagonal, problem.ridge, n, alpha, gradient, 0, n);
  for (std::int32_t i = 0; i < n; ++i) {
    gradient[i] = gradient[i] - problem.y[i];
    residual[i] = (-gradient[i]) - bias;
  }
  return max_abs_entry(residual, n);
}

// From eta = H^-1 y (which may be results.alpha itself) and work.nu: bias
// and alpha, the gradient and the KKT residual (gradient and residual: n
// doubles each) and the objectives.
void write_target(const TrainingProblem& problem, const CholeskyWorkspace& work, Team* team,
                  const double* eta, double* gradient, double* residual,
                  const TrainingResults& results, CholeskyRunInfo& info) {
  const std::int32_t n = problem.n;
  const double bias = ascending_sum(eta, n) / ascending_sum(work.nu, n);
  double* alpha = results.alpha;
  for (std::int32_t i = 0; i < n; ++i) alpha[i] = eta[i] - bias * work.nu[i];

  info.residual = kkt_residual(problem, work, team, alpha, bias, gradient, residual);

  *results.bias = bias;
  const double dn = static_cast<double>(n);
  *results.kernel_evaluations = (dn * (dn + 1.0)) * 0.5;
  // As the pair trainers: g + y - ridge a is component i of K a and e the
  // residual of the fitted value at pattern i.
  const double ridge = problem.ridge;
  double primal = 0.0;
  double dual = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double a = alpha[i];
    const double g = gradient[i];
    const double e = (g - ridge * a) + bias;
    primal = primal + ((a * ((g + problem.y[i]) - ridge * a)) + (e * e) / ridge) * 0.5;
    dual = dual - ((g - problem.y[i]) * a) * 0.5;
  }
  *results.primal_objective = primal;
  *results.dual_objective = dual;
}

// eta and, unless nu_solved, nu from the factor, then write_target.
void solve_and_write(const TrainingProblem& problem, const CholeskyWorkspace& work, Team& team,
                     const TrainingResults& results, bool nu_solved, CholeskyRunInfo& info) {
  const std::int32_t n = problem.n;
  for (std::int32_t i = 0; i < n; ++i) work.eta[i] = problem.y[i];
  if (!nu_solved)
    for (std::int32_t i = 0; i < n; ++i) work.nu[i] = 1.0;
  solve_in_place(work.matrix, n, work.eta, nu_solved ? nullptr : work.nu);
  write_target(problem, work, &team, work.eta, work.gradient, work.residual, results, info);
}

bool poll_after_fill(const TrainingProblem& problem) {
  if (problem.monitor == nullptr) return false;
  const RunProgress progress{0, 0.0, 0};
  return problem.monitor->poll(problem.monitor->context, progress);
}

// The factor's outcome into info; true when the run goes on.
bool factor_succeeded(const CholeskyFactorResult& factor, CholeskyRunInfo& info) {
  info.blocks = factor.blocks;
  if (factor.pivot >= 0) {
    info.stop = CholeskyStop::not_positive_definite;
    info.pivot = factor.pivot;
    return false;
  }
  if (factor.interrupted) {
    info.stop = CholeskyStop::interrupted;
    return false;
  }
  return true;
}

}  // namespace

std::int64_t cholesky_workspace_doubles(std::int32_t n) {
  const std::int64_t nn = n;
  return nn * nn + 6 * nn + 2 * cholesky_panel_doubles(n);
}

double cholesky_workspace_bytes(std::int32_t n) {
  return static_cast<double>(cholesky_workspace_doubles(n)) * 8.0;
}

CholeskyWorkspace cholesky_workspace_in(double* block, std::int32_t n) {
  const std::int64_t nn = n;
  CholeskyWorkspace work;
  work.matrix = block;
  work.sq_norms = work.matrix + nn * nn;
  work.kernel_diagonal = work.sq_norms + nn;
  work.eta = work.kernel_diagonal + nn;
  work.nu = work.eta + nn;
  work.gradient = work.nu + nn;
  work.residual = work.gradient + nn;
  work.row_panel = work.residual + nn;
  work.col_panel = work.row_panel + cholesky_panel_doubles(n);
  return work;
}

CholeskyRunInfo cholesky_factor_matrix(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work, CholeskyMatrix matrix) {
  Team team = team_start(problem.threads);
  const CholeskyRunInfo info = cholesky_factor_matrix(problem, work, matrix, team);
  team_stop(team);
  return info;
}

CholeskyRunInfo cholesky_factor_matrix(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work, CholeskyMatrix matrix,
                                       Team& team) {
  CholeskyRunInfo info;
  const std::int32_t n = problem.n;
  if (matrix == CholeskyMatrix::compute) compute_sq_norms(problem.X, problem.d, n, work.sq_norms);

  // Columns in chunks, taken in turn: column j holds n - j values.
  std::atomic<std::int32_t> next_column{0};
  auto fill = [&](int worker) {
    constexpr std::int32_t chunk = 8;
    for (;;) {
      const std::int32_t j0 = next_column.fetch_add(chunk, std::memory_order_relaxed);
      if (j0 >= n) break;
      const std::int32_t j1 = j0 + chunk < n ? j0 + chunk : n;
      if (matrix == CholeskyMatrix::reuse) {
        restore_columns(problem, work, j0, j1);
        continue;
      }
      for (std::int32_t j = j0; j < j1; ++j) fill_column(problem, work, j);
    }
    if (matrix == CholeskyMatrix::reuse) return;
    team_barrier(team);
    const std::int32_t blocks = (n + 63) / 64;
    const IndexRange mine = team_range(worker, team.size, blocks);
    const std::int32_t c1 = mine.end * 64 < n ? mine.end * 64 : n;
    mirror_columns(work.matrix, n, mine.begin * 64, c1);
  };
  team_run(team, fill);

  if (poll_after_fill(problem)) {
    info.stop = CholeskyStop::interrupted;
  } else {
    factor_succeeded(cholesky_factor(work.matrix, n, work.row_panel, work.col_panel, team,
                                     problem.simd_target, problem.monitor),
                     info);
  }
  return info;
}

CholeskyRunInfo cholesky_solve_targets(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work,
                                       const TrainingResults& results, bool nu_solved) {
  Team team = team_start(problem.threads);
  const CholeskyRunInfo info = cholesky_solve_targets(problem, work, results, nu_solved, team);
  team_stop(team);
  return info;
}

CholeskyRunInfo cholesky_solve_targets(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work,
                                       const TrainingResults& results, bool nu_solved, Team& team) {
  CholeskyRunInfo info;
  solve_and_write(problem, work, team, results, nu_solved, info);
  return info;
}

std::int64_t cholesky_shared_solve_doubles(std::int32_t n, int workers) {
  return 2 * static_cast<std::int64_t>(n) * (workers < 1 ? 1 : workers);
}

void cholesky_solve_shared_targets(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                   const double* y, std::int64_t y_stride, std::int32_t count,
                                   const TrainingResults* results, Team& team, double* scratch) {
  const std::int32_t n = problem.n;
  auto pair = [&](int worker, std::int64_t p) {
    double* gradient = scratch + 2 * static_cast<std::int64_t>(n) * worker;
    double* residual = gradient + n;
    const auto t0 = static_cast<std::int32_t>(2 * p);
    const std::int32_t t1 = t0 + 1 < count ? t0 + 1 : -1;
    // eta of each target in its alpha, the two solved side by side: one
    // pass over L for both, each entry still its own sequence.
    double* eta0 = results[t0].alpha;
    double* eta1 = t1 >= 0 ? results[t1].alpha : nullptr;
    for (std::int32_t i = 0; i < n; ++i) eta0[i] = y[t0 * y_stride + i];
    if (eta1 != nullptr)
      for (std::int32_t i = 0; i < n; ++i) eta1[i] = y[t1 * y_stride + i];
    solve_in_place(work.matrix, n, eta0, eta1);
    const std::int32_t solved[2] = {t0, t1};
    for (const std::int32_t t : solved) {
      if (t < 0) continue;
      TrainingProblem target = problem;
      target.y = y + t * y_stride;
      CholeskyRunInfo info;
      write_target(target, work, nullptr, results[t].alpha, gradient, residual, results[t], info);
    }
  };
  team_share_blocks(team, (count + 1) / 2, pair);
}

CholeskyRunInfo cholesky_fit_solve(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                   const TrainingResults& results) {
  const CholeskyRunInfo info = cholesky_factor_matrix(problem, work, CholeskyMatrix::compute);
  if (info.stop != CholeskyStop::solved) return info;
  // The solves' figures with the factor's count of blocks done.
  CholeskyRunInfo solved = cholesky_solve_targets(problem, work, results, false);
  solved.blocks = info.blocks;
  return solved;
}

namespace reference {

CholeskyRunInfo cholesky_fit_solve(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                   const TrainingResults& results) {
  CholeskyRunInfo info;
  const std::int32_t n = problem.n;
  compute_sq_norms(problem.X, problem.d, n, work.sq_norms);
  const KernelData data = kernel_data(problem, work);
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t i = j; i < n; ++i) work.matrix[offset(n, i, j)] = gaussian_kernel(data, i, j);
    work.kernel_diagonal[j] = work.matrix[offset(n, j, j)];
    work.matrix[offset(n, j, j)] = problem.ridge + work.matrix[offset(n, j, j)];
  }
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t i = j + 1; i < n; ++i)
      work.matrix[offset(n, j, i)] = work.matrix[offset(n, i, j)];
  if (poll_after_fill(problem)) {
    info.stop = CholeskyStop::interrupted;
    return info;
  }
  if (!factor_succeeded(reference::cholesky_factor(work.matrix, n), info)) return info;
  info.blocks = (n + factor_block - 1) / factor_block;  // as the blocked path counts them
  Team team = team_start(1);
  solve_and_write(problem, work, team, results, false, info);
  return info;
}

}  // namespace reference

}  // namespace kt

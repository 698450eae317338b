#include "krylov_fit/reduced_system.h"

#include "core/kernel/kernel_simd.h"
#include "core/team/thread_count.h"

namespace kt {

namespace {

// M(r, j) from fresh kernel values; the one formula of both the stored and
// the recomputed rows.
inline double reduced_entry(const KernelData& data, const double* last_column, std::int32_t r,
                            std::int32_t j, std::int32_t g) {
  return ((gaussian_kernel(data, r, j) - last_column[r]) - last_column[j]) + last_column[g];
}

// Stored rows summed side by side in the product.
constexpr std::int32_t row_group = 8;

// Kernel values of a recomputed row evaluated at once: 4 KiB of stack, the
// one fixed amount of memory that the product uses beyond the arrays.
constexpr std::int32_t recompute_chunk = 512;

}  // namespace

namespace {

// Rows r_begin .. r_end-1 of the product, all of them stored, row r at
// rows + (r - first_row) * g: eight at a time, eight sums, each over
// ascending j, in registers; one load of p[j] serves all eight.  When s is
// given, each row's q[r] * p[r] is added to it in ascending r.
void stored_rows_product(const TrainingProblem& problem, const ReducedWorkspace& work,
                         const double* rows, std::int32_t first_row, std::int32_t r_begin,
                         std::int32_t r_end, double* s) {
  const std::int32_t g = problem.n - 1;
  const double ridge = problem.ridge;
  const double* p = work.direction;
  double* q = work.product;
  std::int32_t r = r_begin;
  for (; r + row_group <= r_end; r += row_group) {
    const double* row = rows + static_cast<std::int64_t>(r - first_row) * g;
    const std::int64_t stride = g;
    double sum[row_group];
    for (std::int32_t t = 0; t < row_group; ++t) sum[t] = ridge * p[r + t];
    for (std::int32_t j = 0; j < g; ++j) {
      const double pj = p[j];
      for (std::int32_t t = 0; t < row_group; ++t) sum[t] = pj * row[t * stride + j] + sum[t];
    }
    for (std::int32_t t = 0; t < row_group; ++t) {
      q[r + t] = sum[t];
      if (s != nullptr) *s = *s + sum[t] * p[r + t];
    }
  }
  for (; r < r_end; ++r) {
    const double* row = rows + static_cast<std::int64_t>(r - first_row) * g;
    double sum = ridge * p[r];
    for (std::int32_t j = 0; j < g; ++j) sum = p[j] * row[j] + sum;
    q[r] = sum;
    if (s != nullptr) *s = *s + sum * p[r];
  }
}

// Rows r_begin .. r_end-1, all of them recomputed: the kernel values of a
// stretch of the row at a time from kernel_row into a fixed buffer on the
// stack, then the same entries and sum as the plain loop.
void recomputed_rows_product(const TrainingProblem& problem, const ReducedWorkspace& work,
                             std::int32_t r_begin, std::int32_t r_end, double* s) {
  const std::int32_t g = problem.n - 1;
  const double ridge = problem.ridge;
  const double* c = work.last_column;
  const double* p = work.direction;
  double* q = work.product;
  const KernelData data = reduced_kernel_data(problem, work);
  double values[recompute_chunk];
  for (std::int32_t r = r_begin; r < r_end; ++r) {
    double sum = ridge * p[r];
    for (std::int32_t j0 = 0; j0 < g; j0 += recompute_chunk) {
      const std::int32_t count = g - j0 < recompute_chunk ? g - j0 : recompute_chunk;
      kernel_row(data, r, j0, count, values);
      for (std::int32_t t = 0; t < count; ++t) {
        const std::int32_t j = j0 + t;
        sum = (((values[t] - c[r]) - c[j]) + c[g]) * p[j] + sum;
      }
    }
    q[r] = sum;
    if (s != nullptr) *s = *s + p[r] * sum;
  }
}

// Rows r_begin .. r_end-1 of the stored block: kernel values, then entries.
void build_stored_rows(const TrainingProblem& problem, const ReducedWorkspace& work,
                       std::int32_t r_begin, std::int32_t r_end) {
  const std::int32_t g = problem.n - 1;
  const double* c = work.last_column;
  const KernelData data = reduced_kernel_data(problem, work);
  for (std::int32_t r = r_begin; r < r_end; ++r) {
    double* row = work.row_block + static_cast<std::int64_t>(r) * g;
    kernel_row(data, r, 0, g, row);
    for (std::int32_t j = 0; j < g; ++j) row[j] = ((row[j] - c[r]) - c[j]) + c[g];
  }
}

}  // namespace

void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha) {
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  const std::int32_t h = work.precomputed_rows;
  const double* y = problem.y;
  double* c = work.last_column;

  compute_sq_norms(problem.X, problem.d, n, work.sq_norms);
  const KernelData data = reduced_kernel_data(problem, work);

  // The kernel values come from the vectorised kernel_row: K(i, j) and
  // K(j, i) have the same bits, so a row serves for a column and back.
  for (std::int32_t i = 0; i < g; ++i) {
    work.residual[i] = y[i] - y[g];
    alpha[i] = 0.0;
  }
  kernel_row(data, g, 0, g, c);
  c[g] = gaussian_kernel(data, g, g) + problem.ridge;

  build_stored_rows(problem, work, 0, h);
}

double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work) {
  const std::int32_t g = problem.n - 1;
  const std::int32_t h = work.precomputed_rows;
  double s = 0.0;
  stored_rows_product(problem, work, work.row_block, 0, 0, h, &s);
  recomputed_rows_product(problem, work, h, g, &s);
  return s;
}

std::int32_t reduced_team_workers(const TrainingProblem& problem) {
  const std::int64_t g = problem.n - 1;
  return useful_workers(problem.threads, g * g, team_grains().reduced_entries);
}

void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha, Team& team) {
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  const std::int32_t h = work.precomputed_rows;
  const double* y = problem.y;
  double* c = work.last_column;
  const KernelData data = reduced_kernel_data(problem, work);

  // Three steps, each needing all of the one before: the squared norms (and
  // the start of z and the residual), the last column, the stored rows.
  auto norms = [&](int worker) {
    const IndexRange part = team_range(worker, team.size, n);
    compute_sq_norms(problem.X + static_cast<std::int64_t>(part.begin) * problem.d, problem.d,
                     part.end - part.begin, work.sq_norms + part.begin);
    const std::int32_t end = part.end < g ? part.end : g;
    for (std::int32_t i = part.begin; i < end; ++i) {
      work.residual[i] = y[i] - y[g];
      alpha[i] = 0.0;
    }
  };
  team_run(team, norms);
  auto last_column = [&](int worker) {
    const IndexRange part = team_range(worker, team.size, g);
    kernel_row(data, g, part.begin, part.end - part.begin, c + part.begin);
    if (worker == 0) c[g] = gaussian_kernel(data, g, g) + problem.ridge;
  };
  team_run(team, last_column);
  auto rows = [&](int worker) {
    const IndexRange part = team_range(worker, team.size, h);
    build_stored_rows(problem, work, part.begin, part.end);
  };
  team_run(team, rows);
}

double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work,
                            Team& team) {
  const std::int32_t g = problem.n - 1;
  const std::int32_t h = work.precomputed_rows;
  // Stored and recomputed rows cost very differently, so every worker takes
  // a share of each.
  auto rows = [&](int worker) {
    const IndexRange stored = team_range(worker, team.size, h);
    stored_rows_product(problem, work, work.row_block, 0, stored.begin, stored.end, nullptr);
    const IndexRange recomputed = team_range(worker, team.size, g - h);
    recomputed_rows_product(problem, work, h + recomputed.begin, h + recomputed.end, nullptr);
  };
  team_run(team, rows);
  return direction_dot_product(work, g);
}

void reduced_product_rows(const TrainingProblem& problem, const ReducedWorkspace& work,
                          const double* stored_rows, std::int32_t stored,
                          std::int32_t row_begin, std::int32_t row_end) {
  const std::int32_t stored_end = row_begin + stored < row_end ? row_begin + stored : row_end;
  stored_rows_product(problem, work, stored_rows, row_begin, row_begin, stored_end, nullptr);
  recomputed_rows_product(problem, work, stored_end, row_end, nullptr);
}

double direction_dot_product(const ReducedWorkspace& work, std::int32_t g) {
  // s over ascending r, as the one-thread product forms it.
  const double* p = work.direction;
  const double* q = work.product;
  double s = 0.0;
  for (std::int32_t r = 0; r < g; ++r) s = s + q[r] * p[r];
  return s;
}

namespace reference {

void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha) {
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  const std::int32_t h = work.precomputed_rows;
  const double* y = problem.y;
  double* c = work.last_column;

  compute_sq_norms(problem.X, problem.d, n, work.sq_norms);
  const KernelData data = reduced_kernel_data(problem, work);

  // z starts at 0, so the residual b - A z starts as b itself.
  for (std::int32_t i = 0; i < g; ++i) {
    work.residual[i] = y[i] - y[g];
    alpha[i] = 0.0;
    c[i] = gaussian_kernel(data, i, g);
  }
  c[g] = gaussian_kernel(data, g, g) + problem.ridge;

  for (std::int32_t r = 0; r < h; ++r) {
    double* row = work.row_block + static_cast<std::int64_t>(r) * g;
    for (std::int32_t j = 0; j < g; ++j) row[j] = reduced_entry(data, c, r, j, g);
  }
}

double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work) {
  const std::int32_t g = problem.n - 1;
  const std::int32_t h = work.precomputed_rows;
  const double ridge = problem.ridge;
  const double* c = work.last_column;
  const double* p = work.direction;
  double* q = work.product;
  const KernelData data = reduced_kernel_data(problem, work);

  double s = 0.0;
  for (std::int32_t r = 0; r < h; ++r) {
    const double* row = work.row_block + static_cast<std::int64_t>(r) * g;
    double sum = ridge * p[r];
    for (std::int32_t j = 0; j < g; ++j) sum = p[j] * row[j] + sum;
    q[r] = sum;
    s = s + sum * p[r];
  }
  for (std::int32_t r = h; r < g; ++r) {
    double sum = ridge * p[r];
    for (std::int32_t j = 0; j < g; ++j) sum = reduced_entry(data, c, r, j, g) * p[j] + sum;
    q[r] = sum;
    s = s + p[r] * sum;
  }
  return s;
}

}  // namespace reference

}  // namespace kt

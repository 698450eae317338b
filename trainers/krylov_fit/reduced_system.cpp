#include "trainers/krylov_fit/reduced_system.h"

#include <atomic>
#include <cmath>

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

// The looks of one worker at its rows: the one thread, or worker 0 of a
// team, polls the watch; the other workers read the team's word that
// worker 0 sets on a true answer.
struct RowPolls {
  RowWatch* watch;             // null for the workers that only read
  std::atomic<bool>* abandon;  // the team's word; null on one thread
  std::int32_t rows;           // between two looks
  std::int32_t scale;          // workers sharing the rows, for the fills shown
  std::int64_t total;          // rows of the whole operation, the most shown
};

// After `done` of this worker's rows: whether to leave the others undone.
bool rows_abandoned(const RowPolls& polls, std::int32_t done) {
  if (polls.watch == nullptr) return polls.abandon->load(std::memory_order_relaxed);
  RowWatch& watch = *polls.watch;
  RunProgress progress = watch.progress;
  const std::int64_t shown = std::int64_t{done} * polls.scale;
  progress.fills += shown < polls.total ? shown : polls.total;
  if (!watch.monitor->poll(watch.monitor->context, progress)) return false;
  watch.abandoned = true;
  if (polls.abandon != nullptr) polls.abandon->store(true, std::memory_order_relaxed);
  return true;
}

// rows(begin, end) over r_begin .. r_end-1 in ascending blocks, with a look
// between two blocks; the rows and their order are those of one call.
template <class Rows>
void rows_in_blocks(std::int32_t r_begin, std::int32_t r_end, const RowPolls* polls, Rows rows) {
  if (polls == nullptr) {
    rows(r_begin, r_end);
    return;
  }
  for (std::int32_t r = r_begin; r < r_end;) {
    const std::int32_t end = r_end - r > polls->rows ? r + polls->rows : r_end;
    rows(r, end);
    r = end;
    if (r < r_end && rows_abandoned(*polls, r - r_begin)) return;
  }
}

// The looks of one worker of `workers` (1: no team) over `total` rows.
RowPolls* worker_polls(RowPolls& polls, RowWatch* watch, std::atomic<bool>* abandon, int worker,
                       int workers, std::int64_t total) {
  if (watch == nullptr || watch->monitor == nullptr) return nullptr;
  polls = {worker == 0 ? watch : nullptr, abandon, watch->rows, workers, total};
  return &polls;
}

}  // namespace

RowWatch row_watch(const TrainingProblem& problem) {
  RowWatch watch;
  const RunMonitor* monitor = problem.monitor;
  if (monitor == nullptr || monitor->kernel_values_between_polls <= 0) return watch;
  // Rows of g values each, and never more than an eighth of the rows, so
  // that a small product too is looked at from inside.
  const std::int64_t g = problem.n - 1 < 1 ? 1 : problem.n - 1;
  const std::int64_t eighth = (g + 7) / 8;
  const std::int64_t rows = monitor->kernel_values_between_polls / g;
  watch.monitor = monitor;
  watch.rows = static_cast<std::int32_t>(rows < 1 ? 1 : rows > eighth ? eighth : rows);
  return watch;
}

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
                             std::int32_t r_begin, std::int32_t r_end, double* s,
                             const RowPolls* polls = nullptr) {
  const std::int32_t g = problem.n - 1;
  const double ridge = problem.ridge;
  const double* c = work.last_column;
  const double* p = work.direction;
  double* q = work.product;
  const KernelData data = reduced_kernel_data(problem, work);
  double values[recompute_chunk];
  rows_in_blocks(r_begin, r_end, polls, [&](std::int32_t block_begin, std::int32_t block_end) {
    for (std::int32_t r = block_begin; r < block_end; ++r) {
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
  });
}

// Rows r_begin .. r_end-1 of the stored block, whose first row is
// first_row (row r at row_block + (r - first_row) * g): kernel values, then
// entries.
void build_stored_rows(const TrainingProblem& problem, const ReducedWorkspace& work,
                       std::int32_t first_row, std::int32_t r_begin, std::int32_t r_end,
                       const RowPolls* polls) {
  const std::int32_t g = problem.n - 1;
  const double* c = work.last_column;
  const KernelData data = reduced_kernel_data(problem, work);
  rows_in_blocks(r_begin, r_end, polls, [&](std::int32_t block_begin, std::int32_t block_end) {
    for (std::int32_t r = block_begin; r < block_end; ++r) {
      double* row = work.row_block + static_cast<std::int64_t>(r - first_row) * g;
      kernel_row(data, r, 0, g, row);
      for (std::int32_t j = 0; j < g; ++j) row[j] = ((row[j] - c[r]) - c[j]) + c[g];
    }
  });
}

// The build's watch shows no iteration, the largest |b[i]| and the stored
// rows so far.
void show_build(RowWatch* watch, const ReducedWorkspace& work, std::int32_t g) {
  if (watch == nullptr || watch->monitor == nullptr) return;
  double largest = std::fabs(work.residual[0]);
  for (std::int32_t k = 1; k < g; ++k)
    if (std::fabs(work.residual[k]) > largest) largest = std::fabs(work.residual[k]);
  watch->progress = {0, largest, 0};
}

// Kernel values of recomputed rows, and entries of stored rows, in one
// block of rows that a team hands out: enough to outweigh the counter,
// few enough that the last blocks even out the workers' shares.
constexpr std::int64_t block_entries = std::int64_t{1} << 16;

std::int32_t rows_per_block(std::int32_t g, std::int32_t multiple) {
  std::int64_t rows = block_entries / (g > 0 ? g : 1);
  rows = rows < multiple ? multiple : rows / multiple * multiple;
  return static_cast<std::int32_t>(rows);
}

}  // namespace

void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha, RowWatch* watch) {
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

  show_build(watch, work, g);
  RowPolls polls{};
  build_stored_rows(problem, work, 0, 0, h, worker_polls(polls, watch, nullptr, 0, 1, h));
}

double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work,
                            RowWatch* watch) {
  const std::int32_t g = problem.n - 1;
  const std::int32_t h = work.precomputed_rows;
  double s = 0.0;
  stored_rows_product(problem, work, work.row_block, 0, 0, h, &s);
  RowPolls polls{};
  recomputed_rows_product(problem, work, h, g, &s,
                          worker_polls(polls, watch, nullptr, 0, 1, g - h));
  return s;
}

IndexRange reduced_rows_of_process(const TrainingProblem& problem) {
  const std::int32_t g = problem.n - 1;
  const ProcessSpan* span = problem.span;
  if (span == nullptr) return {0, g};
  return team_range(span->rank, span->ranks, g);
}

std::int32_t reduced_team_workers(const TrainingProblem& problem) {
  const IndexRange rows = reduced_rows_of_process(problem);
  const std::int64_t entries = std::int64_t{rows.end - rows.begin} * (problem.n - 1);
  return useful_workers(problem.threads, entries, problem.grains.reduced_entries);
}

void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha, Team& team, RowWatch* watch, std::int32_t first_row) {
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
  show_build(watch, work, g);
  std::atomic<bool> abandon{false};
  if (watch != nullptr && watch->monitor != nullptr) {
    // Worker 0 looks at the watch after every watch->rows rows of its own
    // share, as the one thread does.
    auto rows = [&](int worker) {
      const IndexRange part = team_range(worker, team.size, h);
      RowPolls polls{};
      build_stored_rows(problem, work, first_row, first_row + part.begin, first_row + part.end,
                        worker_polls(polls, watch, &abandon, worker, team.size, h));
    };
    team_run(team, rows);
    return;
  }
  // Unwatched, the stored rows go in blocks handed out from a counter, so
  // that a worker the system holds up delays only the block in its hands.
  const std::int32_t block_rows = rows_per_block(g, 1);
  auto rows = [&](int, std::int64_t block) {
    const std::int64_t begin = block * block_rows;
    const std::int64_t end = begin + block_rows < h ? begin + block_rows : h;
    build_stored_rows(problem, work, first_row, first_row + static_cast<std::int32_t>(begin),
                      first_row + static_cast<std::int32_t>(end), nullptr);
  };
  team_share_blocks(team, (std::int64_t{h} + block_rows - 1) / block_rows, rows);
}

void reduced_product_block(const TrainingProblem& problem, const ReducedWorkspace& work, Team& team,
                           RowWatch* watch, IndexRange rows) {
  const std::int32_t g = problem.n - 1;
  const std::int32_t h = work.precomputed_rows;
  const std::int32_t first = rows.begin;
  const std::int32_t recomputed_rows = rows.end - rows.begin - h;
  if (watch != nullptr && watch->monitor != nullptr) {
    // Worker 0 looks at the watch between blocks of its own share of the
    // recomputed rows.  Stored and recomputed rows cost very differently,
    // so every worker takes a share of each.  The word is written once at
    // most, on an interrupt, so reading it between blocks costs the others
    // a load from their own cache.
    std::atomic<bool> abandon{false};
    auto task = [&](int worker) {
      const IndexRange stored = team_range(worker, team.size, h);
      stored_rows_product(problem, work, work.row_block, first, first + stored.begin,
                          first + stored.end, nullptr);
      const IndexRange recomputed = team_range(worker, team.size, recomputed_rows);
      RowPolls polls{};
      recomputed_rows_product(
          problem, work, first + h + recomputed.begin, first + h + recomputed.end, nullptr,
          worker_polls(polls, watch, &abandon, worker, team.size, recomputed_rows));
    };
    team_run(team, task);
    return;
  }
  // Unwatched, the stored rows and then the recomputed ones go in blocks
  // handed out from a counter: stored and recomputed rows cost very
  // differently, and a worker the system holds up delays only the block in
  // its hands.
  const std::int32_t stored_rows = rows_per_block(g, row_group);
  const std::int32_t fresh_rows = rows_per_block(g, 1);
  const std::int64_t stored_blocks = (std::int64_t{h} + stored_rows - 1) / stored_rows;
  const std::int64_t fresh_blocks = (std::int64_t{recomputed_rows} + fresh_rows - 1) / fresh_rows;
  auto body = [&](int, std::int64_t block) {
    if (block < stored_blocks) {
      const std::int64_t begin = block * stored_rows;
      const std::int64_t end = begin + stored_rows < h ? begin + stored_rows : h;
      stored_rows_product(problem, work, work.row_block, first,
                          first + static_cast<std::int32_t>(begin),
                          first + static_cast<std::int32_t>(end), nullptr);
      return;
    }
    const std::int64_t begin = (block - stored_blocks) * fresh_rows;
    const std::int64_t end =
        begin + fresh_rows < recomputed_rows ? begin + fresh_rows : recomputed_rows;
    recomputed_rows_product(problem, work, first + h + static_cast<std::int32_t>(begin),
                            first + h + static_cast<std::int32_t>(end), nullptr);
  };
  team_share_blocks(team, stored_blocks + fresh_blocks, body);
}

double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work,
                            Team& team, RowWatch* watch) {
  const std::int32_t g = problem.n - 1;
  reduced_product_block(problem, work, team, watch, {0, g});
  if (watch != nullptr && watch->abandoned) return 0.0;
  return direction_dot_product(work, g);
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

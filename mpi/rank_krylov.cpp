#include "mpi/rank_krylov.h"

#include <new>
#include <vector>

#include "core/call_contract.h"
#include "core/kernel_simd.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"

namespace kt::mpi {

struct RankKrylovArrays {
  IndexRange rows;          // this process's rows of the reduced matrix
  std::int32_t stored;      // its first rows held in row_block
  std::vector<double> row_block;  // stored * g
  std::vector<double> sq_norms, last_column;                     // n
  std::vector<double> residual, previous, direction, product;   // g
  BlockLayout layout;       // every process's rows
  ReducedWorkspace work;    // over the vectors above
  Team team;
};

namespace {

// Kernel values of a recomputed row evaluated at once, as in
// apply_reduced_matrix.
constexpr std::int32_t recompute_chunk = 512;

struct Context {
  const TrainingProblem* problem;
  RankKrylovRun* run;
};

// Row r of A p, from ridge * p[r] over ascending j: the sum of
// apply_reduced_matrix for a stored row or a recomputed one.
double stored_row_product(const double* row, const double* p, double ridge, std::int32_t r,
                          std::int32_t g) {
  double sum = ridge * p[r];
  for (std::int32_t j = 0; j < g; ++j) sum = p[j] * row[j] + sum;
  return sum;
}

double recomputed_row_product(const KernelData& data, const double* c, const double* p,
                              double ridge, std::int32_t r, std::int32_t g) {
  double values[recompute_chunk];
  double sum = ridge * p[r];
  for (std::int32_t j0 = 0; j0 < g; j0 += recompute_chunk) {
    const std::int32_t count = g - j0 < recompute_chunk ? g - j0 : recompute_chunk;
    kernel_row(data, r, j0, count, values);
    for (std::int32_t t = 0; t < count; ++t) {
      const std::int32_t j = j0 + t;
      sum = (((values[t] - c[r]) - c[j]) + c[g]) * p[j] + sum;
    }
  }
  return sum;
}

// build_reduced_system with the rows of this process stored: every
// process forms the whole residual, alpha and c, its workers splitting
// each range, and its own stored rows.
void build(RankKrylovRun& run, double* alpha) {
  const TrainingProblem& problem = *run.problem;
  RankKrylovArrays& a = *run.arrays;
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  const ReducedWorkspace& work = a.work;
  auto task = [&](int worker) {
    const int workers = a.team.size;
    const IndexRange all = team_range(worker, workers, n);
    compute_sq_norms(problem.X + static_cast<std::int64_t>(all.begin) * problem.d, problem.d,
                     all.end - all.begin, work.sq_norms + all.begin);
    team_barrier(a.team);
    const KernelData data = reduced_kernel_data(problem, work);
    const IndexRange part = team_range(worker, workers, g);
    for (std::int32_t i = part.begin; i < part.end; ++i) {
      work.residual[i] = problem.y[i] - problem.y[g];
      alpha[i] = 0.0;
    }
    if (part.end > part.begin)
      kernel_row(data, g, part.begin, part.end - part.begin, work.last_column + part.begin);
    if (worker == 0) work.last_column[g] = gaussian_kernel(data, g, g) + problem.ridge;
    team_barrier(a.team);
    const double* c = work.last_column;
    const IndexRange rows = team_range(worker, workers, a.stored);
    for (std::int32_t k = rows.begin; k < rows.end; ++k) {
      const std::int32_t r = a.rows.begin + k;
      double* row = work.row_block + static_cast<std::int64_t>(k) * g;
      kernel_row(data, r, 0, g, row);
      for (std::int32_t j = 0; j < g; ++j) row[j] = ((row[j] - c[r]) - c[j]) + c[g];
    }
  };
  team_run(a.team, task);
}

// The product on every process's rows, gathered whole; then
// direction' * product over ascending rows.
double apply_across(void* context) {
  const Context& ctx = *static_cast<Context*>(context);
  const TrainingProblem& problem = *ctx.problem;
  RankKrylovRun& run = *ctx.run;
  RankKrylovArrays& a = *run.arrays;
  const ReducedWorkspace& work = a.work;
  const std::int32_t g = problem.n - 1;
  const double ridge = problem.ridge;
  const double* p = work.direction;
  double* q = work.product;
  auto task = [&](int worker) {
    const KernelData data = reduced_kernel_data(problem, work);
    const IndexRange mine = team_range(worker, a.team.size, a.rows.end - a.rows.begin);
    for (std::int32_t k = mine.begin; k < mine.end; ++k) {
      const std::int32_t r = a.rows.begin + k;
      q[r] = k < a.stored
                 ? stored_row_product(work.row_block + static_cast<std::int64_t>(k) * g, p, ridge,
                                      r, g)
                 : recomputed_row_product(data, work.last_column, p, ridge, r, g);
    }
  };
  team_run(a.team, task);
  if (run.world.ranks > 1)
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, q, a.layout.counts.data(),
                   a.layout.displacements.data(), MPI_DOUBLE, run.world.comm);
  // apply_reduced_matrix adds sum * p[r] or p[r] * sum: the same product.
  double s = 0.0;
  for (std::int32_t r = 0; r < g; ++r) s = s + q[r] * p[r];
  return s;
}

}  // namespace

std::string prepare_rank_krylov(RankKrylovRun& run, double cache_budget) {
  const TrainingProblem& problem = *run.problem;
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  const IndexRange rows = rank_block(run.world, run.world.rank, g);
  const std::int32_t m = rows.end - rows.begin;
  const std::int32_t stored = working_size(cache_budget, g, m);
  const std::int32_t workers =
      useful_workers(run.threads, std::int64_t{m} * g, team_grains().reduced_entries);
  try {
    if (allocation_failure_forced(run.world)) throw std::bad_alloc();
    auto* a = new RankKrylovArrays{};
    run.arrays = a;
    a->rows = rows;
    a->stored = stored;
    a->row_block.resize(static_cast<std::size_t>(std::int64_t{stored} * g));
    a->sq_norms.resize(static_cast<std::size_t>(n));
    a->last_column.resize(static_cast<std::size_t>(n));
    for (auto* v : {&a->residual, &a->previous, &a->direction, &a->product})
      v->resize(static_cast<std::size_t>(g));
    a->layout = block_layout(run.world, g);
    a->work = {stored,
               a->row_block.data(),
               a->sq_norms.data(),
               a->last_column.data(),
               a->residual.data(),
               a->previous.data(),
               a->direction.data(),
               a->product.data()};
    a->team = team_start(workers);
  } catch (const std::bad_alloc&) {
    release_rank_krylov(run);
    return "not enough memory for the scratch arrays; lower --cache";
  }
  return {};
}

void release_rank_krylov(RankKrylovRun& run) {
  if (run.arrays == nullptr) return;
  team_stop(run.arrays->team);
  delete run.arrays;
  run.arrays = nullptr;
}

ReducedRunInfo rank_krylov_solve(RankKrylovRun& run, const TrainingResults& results) {
  const TrainingProblem& problem = *run.problem;
  RankKrylovArrays& a = *run.arrays;
  build(run, results.alpha);
  Context context{&problem, &run};
  const ReducedRunInfo info =
      solve_reduced_system_with(problem, a.work, results.alpha,
                                reduced_iteration_limit(problem.n - 1), apply_across, &context);
  // Every process recovers alpha[n-1], which its predictions need; the
  // values reported are process 0's.
  recover_solution(problem, a.work, info.iterations, results);
  return info;
}

}  // namespace kt::mpi

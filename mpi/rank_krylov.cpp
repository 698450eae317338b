#include "mpi/rank_krylov.h"

#include <new>
#include <vector>

#include "core/call_contract.h"
#include "core/kernel/kernel_simd.h"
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

struct Context {
  const TrainingProblem* problem;
  RankKrylovRun* run;
};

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
  auto task = [&](int worker) {
    const IndexRange mine = team_range(worker, a.team.size, a.rows.end - a.rows.begin);
    const std::int32_t stored = a.stored > mine.begin ? a.stored - mine.begin : 0;
    const double* rows =
        stored > 0 ? work.row_block + static_cast<std::int64_t>(mine.begin) * g : work.row_block;
    reduced_product_rows(problem, work, rows, stored, a.rows.begin + mine.begin,
                         a.rows.begin + mine.end);
  };
  team_run(a.team, task);
  if (run.world.ranks > 1)
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, work.product, a.layout.counts.data(),
                   a.layout.displacements.data(), MPI_DOUBLE, run.world.comm);
  return direction_dot_product(work, g);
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

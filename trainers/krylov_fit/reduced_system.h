// The reduced linear system of the conjugate-gradient trainer.
//
// The equality constraint sum(alpha) = 0 eliminates the last coefficient,
// alpha[n-1] = -(alpha[0] + ... + alpha[g-1]) with g = n - 1, and leaves the
// symmetric system A z = b of order g for z = alpha[0..g-1].  With
// c = column n-1 of K + ridge I (c[i] = K(i, n-1) for i < g,
// c[g] = K(n-1, n-1) + ridge):
//
//   M(r, j) = ((K(r, j) - c[r]) - c[j]) + c[g]     two subtractions, then the addition
//   A(r, j) = M(r, j) + ridge [r == j]
//   b[i]    = y[i] - y[n-1]
//
// A = Z'(K + ridge I)Z for the n-by-g matrix Z that maps z to alpha, so A is
// positive definite when ridge > 0.  M(r, j) and M(j, r) subtract c[r] and
// c[j] in opposite orders and may differ in the last bit: every entry is
// formed from its own row and column, never mirrored.
//
// The first h rows of M are computed once and stored; the others are
// recomputed from kernel values at every product, by the same operations in
// the same order, so a row has the same bits whichever way it is obtained.
#pragma once

#include <cstdint>

#include "core/call_contract.h"
#include "core/kernel/numeric_core.h"
#include "core/pair/pair_steps.h"
#include "core/problem/scratch.h"
#include "core/team/team.h"

namespace kt {

// Scratch arrays of the conjugate-gradient trainer, obtained zero-filled by
// the gateway in this order.  g = n - 1 >= 1, 0 <= h <= g.
struct ReducedWorkspace {
  std::int32_t precomputed_rows;  // h
  double* row_block;              // h*g: rows 0..h-1 of M, entry (r, j) at r*g + j
  double* sq_norms;               // n
  double* last_column;            // n: c above
  double* residual;               // g: b - A z, by the recurrence only
  double* previous_residual;      // g: residual before the latest update
  double* direction;              // g: the search direction p
  double* product;                // g: A p
};

// The rows of M that a run stores ahead: floor(cache_budget / g / 4), at
// most the rows this process owns (all g for one process).
inline std::int32_t reduced_stored_rows(const TrainingProblem& problem, double cache_budget) {
  const std::int32_t g = problem.n - 1;
  std::int32_t own_rows = g;
  if (problem.span != nullptr) {
    const IndexRange rows = team_range(problem.span->rank, problem.span->ranks, g);
    own_rows = rows.end - rows.begin;
  }
  return working_size(cache_budget, g, own_rows);
}

// The scratch arrays of a run, in the order a MEX call takes them:
// row_block (h*g), sq_norms (n), last_column (n), residual, previous_residual,
// direction and product (g each).
inline void krylov_fit_scratch(const TrainingProblem& problem, double cache_budget,
                               ReducedWorkspace& work, ScratchList& list) {
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  work.precomputed_rows = reduced_stored_rows(problem, cache_budget);
  add_scratch(list, work.row_block, std::int64_t{work.precomputed_rows} * g);
  add_scratch(list, work.sq_norms, n);
  add_scratch(list, work.last_column, n);
  add_scratch(list, work.residual, g);
  add_scratch(list, work.previous_residual, g);
  add_scratch(list, work.direction, g);
  add_scratch(list, work.product, g);
}

inline KernelData reduced_kernel_data(const TrainingProblem& problem,
                                      const ReducedWorkspace& work) {
  return {problem.X,     problem.d,          problem.n, problem.kernel_scale,
          work.sq_norms, problem.simd_target};
}

// What a build or a product shows the run's monitor from inside
// (core/run_monitor.h).  With a monitor that asks for it, the calling thread
// polls after every block of `rows` rows (the stored rows of the build, the
// recomputed rows of a product), with `progress` whose fills are advanced by
// the rows done; on a true answer the operation leaves the rest of its rows
// undone and sets abandoned, and its results must not be used.  Nothing it
// computes depends on the polls: an operation that is not abandoned gives
// the same bits as one without a watch.
struct RowWatch {
  const RunMonitor* monitor = nullptr;  // null: no polls
  std::int32_t rows = 0;                // rows between two polls, >= 1
  RunProgress progress{};
  bool abandoned = false;
};

// A watch over rows of g entries for the problem's monitor, polling only
// when the monitor sets kernel_values_between_polls.
RowWatch row_watch(const TrainingProblem& problem);

// Squared norms; residual = b, alpha[0..g-1] = 0 and c[0..g-1], then c[g];
// then row_block, row after row.  Makes g + 1 + h*g kernel evaluations.
// alpha[n-1] is left alone.  The watch (optional) is polled between blocks
// of stored rows, with the largest |b[i]| as its measure.
void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha, RowWatch* watch = nullptr);

// product = A * direction, row by row in ascending order: each row starts
// from ridge * p[r] and adds its terms in ascending j.  Returns
// s = direction' * product accumulated over ascending r.  Makes (g - h)*g
// kernel evaluations and writes nothing but product.
//
// The stored rows are read eight at a time, so that eight independent sums
// run side by side and row_block streams at memory speed; p stays in cache.
// Each row's sum is still formed in ascending j from ridge * p[r], and s
// over ascending r, so the results are those of the plain loops bit for bit.
double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work,
                            RowWatch* watch = nullptr);

// The rows of A that this process computes: all g of them, or with
// problem.span its block team_range(rank, ranks, g).
IndexRange reduced_rows_of_process(const TrainingProblem& problem);

// The workers worth using for this process's rows of the product: 1 when
// the problem asks for one thread or its rows are too few to gain
// (problem.grains.reduced_entries per worker at the least).
std::int32_t reduced_team_workers(const TrainingProblem& problem);

// The same two operations with their rows split over a team's workers
// (core/team/team.h).  Every row and every entry is formed by the operations
// above; s is summed over ascending r after all rows are done.  Only the
// calling thread returns from them.  Worker 0 polls the watch between blocks
// of its own rows; the others read its answer between blocks of theirs.
//
// The build stores the h rows from first_row on (row first_row + k at
// row_block + k*g): 0 for the whole system, the first row of the process's
// block when a run spans processes; squared norms, residual, alpha and c are
// formed whole in either case.
void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha, Team& team, RowWatch* watch = nullptr,
                          std::int32_t first_row = 0);
double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work,
                            Team& team, RowWatch* watch = nullptr);

// The product's rows rows.begin .. rows.end-1 into work.product, from
// work.direction, split over the team as apply_reduced_matrix splits them:
// the first h of them are the stored rows (row_block from rows.begin on, as
// the build with first_row = rows.begin leaves them), the others are
// recomputed.  Writes nothing but those rows of the product.
void reduced_product_block(const TrainingProblem& problem, const ReducedWorkspace& work, Team& team,
                           RowWatch* watch, IndexRange rows);

// direction' * product over ascending rows 0 .. g-1, as
// apply_reduced_matrix returns it.
double direction_dot_product(const ReducedWorkspace& work, std::int32_t g);

namespace reference {

// The plain loops of both operations, one row after the other and one
// kernel value at a time; kept as the reference of the fast paths above.
void build_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha);
double apply_reduced_matrix(const TrainingProblem& problem, const ReducedWorkspace& work);

}  // namespace reference

}  // namespace kt

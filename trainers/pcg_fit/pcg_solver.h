// pcg_fit: the system of cholesky_fit solved by preconditioned conjugate
// gradients, without ever storing H = K + ridge*I.
//
// The problem.  alpha and the bias solve H*alpha + bias*1 = y, 1'*alpha = 0,
// so with eta = H^-1 y and nu = H^-1 1:  bias = (1'eta) / (1'nu) and
// alpha = eta - bias*nu, as cholesky_fit has it (cholesky_solver.h).
//
// The preconditioner P = F F' + mu I of nystrom_preconditioner.h, of the
// rank that cache_budget gives (pcg_rank).
//
// The loop, on both systems together, from x = 0 (eta and nu), r = b (y
// and 1), z = P^-1 r, p = z, rz = r'z, err = max_i |r[i]|.  A system takes
// part while tol < err (an ordered comparison: a NaN ends it).  Each
// iteration, while one of them does:
//
//   if iterations has reached the limit: stop (iterationLimit)
//   iterations + 1
//   q = H p for every system taking part, in one pass over the kernel,
//       each value of K computed once (kernel_product_symmetric,
//       kernel_product.h, whose order of the sums holds for every product
//       here); a monitor polled inside it may abandon it: stop, the
//       iteration not counted
//   for each such system:
//     s = p'q;  s 0 or not finite: stop before the step (notPositiveDefinite)
//     step = rz / s;  x[i] += step p[i];  r[i] -= step q[i];  err = max |r[i]|
//     if tol < err:  z = P^-1 r;  rz' = r'z;  rz' == 0: the system is done;
//                    p = z + (rz' / rz) p;  rz = rz'
//
// Every dot product is one sum from +0.0 over ascending i.  The residuals
// come from the recurrence only, as krylov_fit's do, and tol means what it
// means there: no entry of either final residual exceeds it.  A system
// that reaches tol keeps its iterate while the other goes on.
//
// The results.  alpha and the bias as above; the gradient g = H alpha - y
// by one more product, and from it primal_objective and dual_objective as
// cholesky_fit forms them; the KKT residual max |y - H alpha - bias|.  An
// interrupted run skips that product and takes H alpha from the
// recurrences, H eta = y - r_eta and H nu = 1 - r_nu.
//
// kernel_evaluations counts the values computed: K's diagonal, one
// column of K per pivot and the candidates' own values, (c + 1) c / 2 a
// round of c candidates (nystrom_preconditioner.h), and
// symmetric_product_values(n), about n^2 / 2, for the first product (the
// loop's and the gradient's), less the stored tiles' values
// (symmetric_stored_values) for each later one.
//
// Across processes (problem.span of more than one process; a span of one
// runs as a lone process).  Every process holds the patterns and the whole
// vectors of the loop, and runs every O(n) step of the loop on whole
// vectors, as one process does, so every dot product and every sum over
// the patterns is the one ordered pass of one process.  Split by rows are
// the set-up's rounds (each process forms its block of rows of F:
// build_nystrom_factor) and the products.
//
// With the span's chain and allgather_counts (nystrom_rows_split), each
// process holds only its block of rows of F, team_range(rank, ranks, n),
// so that F's n*k doubles are shared out (nystrom_preconditioner.h: F'F
// and the apply's F'v are sums carried along the chain).  Each product is
// shared out by tiles: each process computes an even, consecutive run of
// the symmetric product's tiles, and each row's sum, begun at +0.0 on
// process 0, takes every process's partials in turn along the chain; the
// last process's sums go to all.
//
// Without the chain, every process holds the whole of F (the rounds' new
// columns are gathered), and computes its block of rows of each product by
// kernel_product_symmetric_rows (the symmetric product's sums, bit for bit,
// from whole rows of K); the blocks of each output vector are then gathered
// on every process (allgather_blocks, one for each system taking part).
//
// So every output has the bits of one process at any process count.  No
// tiles are stored; kernel_evaluations counts as one process of the same
// budget would.
//
// Many targets.  pcg_fit_solve_targets solves H eta_t = y_t for targets t =
// 0 .. m-1 and H nu = 1 together, on one preconditioner, every product one
// pass over the kernel whose values serve each system taking part.  The
// systems are independent: each one's vectors take the same operations as
// in a training on its target alone, and target t's training would end as
// that of its own two systems does, so each target keeps the figures of
// its own training: it ends at tol once eta_t and nu are both there, at the
// iteration limit, or at a curvature not positive (eta_t's, when it comes
// before nu's step of that iteration, as eta comes before nu in a lone
// training; nu's ends every target still running).  A target that ends
// before the others has its results written at once (its gradient by a
// product of its own), the rest after the loop in one pass; iterations and
// kernel_evaluations are those its own training would count.  So every
// output of target t has the bits of pcg_fit_solve on y_t.
#pragma once

#include <cstdint>

#include "core/problem/scratch.h"
#include "core/problem/training_problem.h"
#include "trainers/pcg_fit/nystrom_preconditioner.h"

namespace kt {

// The scratch arrays, obtained zero-filled from the caller's allocator in
// the order of pcg_targets_scratch, for `targets` targets and so
// systems = targets + 1.
struct PcgWorkspace {
  std::int32_t n = 0;
  std::int32_t k = 0;              // the rank rule's k
  std::int32_t targets = 0;        // m
  double* sq_norms = nullptr;      // n
  IndexRange factor_rows{0, 0};    // the rows of F held here (nystrom_held_rows)
  double* factor = nullptr;        // factor_rows * k
  double* small = nullptr;         // k * k
  std::int32_t* pivots = nullptr;  // k
  double* block = nullptr;         // n * pcg_pivot_block when k > 0: a round's columns
  double* round = nullptr;         // nystrom_round_doubles(k) when k > 0
  double* exchange = nullptr;      // nystrom_exchange_doubles across processes when k > 0
  double* vectors = nullptr;       // pcg_vector_count(m) * n: the loop's vectors
  double* projection = nullptr;    // systems * k
  double* partials = nullptr;  // systems * symmetric_product_blocks(n) * n: the products' partials
  double* stored = nullptr;    // symmetric_store_offset(n, stored_tiles): the stored tiles of H
  std::int64_t stored_tiles = 0;
  double* system_values = nullptr;  // 3 * systems: r'z, the largest |r|, the curvature
  // 2 * systems + 2 * pcg_pivot_block (+ 2 * ranks with F split by rows):
  // each system's flags (taking part, going on), the targets whose
  // trainings end together, a round's candidates and choices
  // (NystromFactor::drawn) and the layout of its candidates' rows
  // (NystromFactor::layout)
  std::int32_t* system_flags = nullptr;
  const double** side_x = nullptr;  // systems: a pass's right-hand sides
  double** side_out = nullptr;      // systems: and its outputs
};

// res, column, then x, r, z, p, q of every system (eta_0 .. eta_{m-1}, nu).
inline std::int64_t pcg_vector_count(std::int32_t targets) {
  return 2 + 5 * (static_cast<std::int64_t>(targets) + 1);
}

// The list of the scratch arrays for the problem and budget: one target
// (pcg_fit_scratch), or `targets` of them.  What the budget leaves after F
// (cache_budget - 8 n k bytes) holds as many whole tiles of the symmetric
// product as fit (kernel_product.h's ProductStore), which the first product
// fills and every later one reads.
void pcg_fit_scratch(const TrainingProblem& problem, double cache_budget, PcgWorkspace& work,
                     ScratchList& list);
void pcg_targets_scratch(const TrainingProblem& problem, double cache_budget, std::int32_t targets,
                         PcgWorkspace& work, ScratchList& list);

// 1000 n iterations: as krylov_fit's limit, a thousand times what exact
// arithmetic needs.
inline double pcg_iteration_limit(std::int32_t n) { return 1000.0 * static_cast<double>(n); }

enum class PcgStop {
  at_tol,                 // both systems at tol (or done on an exactly zero r'z)
  at_iteration_limit,     // the limit was reached before tol
  not_positive_definite,  // s was 0 or not finite
  interrupted             // the run's monitor asked it to end
};

struct PcgRunInfo {
  double iterations = 0.0;  // products of the loop
  PcgStop stop = PcgStop::at_tol;
  double curvature = 0.0;   // the s that stopped the run (not_positive_definite)
  std::int32_t rank = 0;    // the preconditioner's rank
  double mu = 0.0;          // its shift
  double candidates = 0.0;  // the pivots' candidates drawn
  double residual = 0.0;    // max_i |y_i - (H alpha)_i - bias| at the end
  double eta_err = 0.0;     // the largest |r| of each system at the end
  double nu_err = 0.0;
};

// The whole training on the workspace (every output of `results`), within
// iteration_limit iterations (pcg_iteration_limit(n) when 0).
PcgRunInfo pcg_fit_solve(const TrainingProblem& problem, const PcgWorkspace& work,
                         const TrainingResults& results, double iteration_limit);

// The trainings of work.targets targets (target t at y + t * y_stride, n
// values; problem.y is not read) on a workspace of pcg_targets_scratch:
// target t's outputs into results[t] and its figures into infos[t], each
// with the bits of pcg_fit_solve on that target.  Returns the loop's
// products in all.
double pcg_fit_solve_targets(const TrainingProblem& problem, const PcgWorkspace& work,
                             const double* y, std::int64_t y_stride, const TrainingResults* results,
                             PcgRunInfo* infos, double iteration_limit);

namespace reference {

// The same trainings with the kernel products by the plain loops of
// kernel_product.h and everything else on one thread; identical bit for bit
// to kt::pcg_fit_solve and kt::pcg_fit_solve_targets.  Polls between
// iterations only.
PcgRunInfo pcg_fit_solve(const TrainingProblem& problem, const PcgWorkspace& work,
                         const TrainingResults& results, double iteration_limit);
double pcg_fit_solve_targets(const TrainingProblem& problem, const PcgWorkspace& work,
                             const double* y, std::int64_t y_stride, const TrainingResults* results,
                             PcgRunInfo* infos, double iteration_limit);

}  // namespace reference

}  // namespace kt

// The direct trainer: the whole matrix H = K + ridge*I formed once, its
// Cholesky factor H = L*L' of our own, two triangular solves and the
// recovery of alpha and the bias from them.
//
// The problem.  alpha and the bias solve
//
//   H*alpha + bias*1 = y,   1'*alpha = 0,
//
// so with eta = H^-1 y and nu = H^-1 1:  bias = (1'eta) / (1'nu) and
// alpha = eta - bias*nu.
//
// The matrix.  One n-by-n array, column after column, entry (i, j) at
// i + j*n.  Column j of K is computed once, rows j..n-1, by kernel_row (the
// trainers' exact kernel, core/kernel/kernel_simd.h); entry (j, j) becomes
// ridge + K(j, j), as in fill_slot.  That gives the lower triangle of H,
// n*(n+1)/2 kernel values, which is kernel_evaluations.  The strictly lower
// triangle is then mirrored into the strictly upper one and K's diagonal
// kept in `kernel_diagonal`: the factor overwrites the lower triangle, and
// the upper copy gives products with H afterwards without a kernel value
// more, and H again for another ridge (CholeskyMatrix::reuse).
// So the matrix is full, not packed: the upper half holds H, and the packed
// panels of the factorisation need unit-stride columns.
//
// The factor (cholesky_factor.h) is exact by construction: entry (i, j),
// i >= j, of L is
//
//   c = H(i, j);  for k = 0, 1, ..., j-1:  c = c - L(i, k)*L(j, k)
//   L(j, j) = sqrt(c)          (a pivot that is not > 0, NaN among them, stops)
//   L(i, j) = c / L(j, j)      (i > j)
//
// every product and every subtraction rounded on its own.  Blocking, the
// thread count and the SIMD width change only when each subtraction happens,
// never the sequence, so every path gives the same bits.
//
// The solves, each entry a fixed ascending sequence:
//
//   forward, L z = b:   c = b[i];  for k = 0 .. i-1:    c = c - L(i, k)*z[k];  z[i] = c / L(i, i)
//   back,   L' x = z:   c = z[i];  for k = i+1 .. n-1:  c = c - L(k, i)*x[k];  x[i] = c / L(i, i)
//
// (the forward solve runs column by column, which gives each entry the same
// sequence as the row form above).  Products with H, for residuals and the
// gradient, are row sums from +0.0 over j = 0 .. n-1 ascending of H(i, j)*x[j].
//
// No iterative refinement: tol is only checked by the caller.  Measured on
// the tests' problems against a dense solve in long double (n = 20 to 200,
// ridge 1e-8 and 1e-4 on nearly singular K), one or two steps in double,
// on eta and nu or on the whole KKT system, never lowered the KKT residual
// and raised it up to sixfold: the solve's residual is already at the
// rounding floor of the product H alpha (about n u sum_j |H(i, j) alpha[j]|),
// below which a residual formed in double cannot see.
//
// The results: bias = (sum eta) / (sum nu), each sum from +0.0 ascending;
// alpha[i] = eta[i] - bias*nu[i]; the gradient F = H alpha - y by the
// product above (from the upper copy of H, no kernel value recomputed), and
// from it primal_objective and dual_objective exactly as the pair trainers
// form theirs (write_pair_results, core/pair/pair_steps.h), and the KKT
// residual r = -F - bias.
#pragma once

#include <cstdint>

#include "core/problem/training_problem.h"
#include "core/team/team.h"

namespace kt {

// Scratch arrays of the direct trainer, obtained zero-filled by the caller,
// with the lengths below (cholesky_workspace_doubles gives their sum).
struct CholeskyWorkspace {
  double* matrix;           // n*n: H, then L in the lower triangle and H above it
  double* sq_norms;         // n
  double* kernel_diagonal;  // n: K(j, j)
  double* eta;              // n: H^-1 y
  double* nu;               // n: H^-1 1
  double* gradient;         // n: F = H alpha - y
  double* residual;         // n: the KKT residual y - H alpha - bias
  double* row_panel;        // cholesky_panel_doubles(n): the factorisation's packed panels
  double* col_panel;        // cholesky_panel_doubles(n)
};

// The length of each packed panel: n rounded up to the tiles' 96 rows, times
// the block width of 128 columns.
std::int64_t cholesky_panel_doubles(std::int32_t n);

// All the arrays: n*n + 6*n + 2*cholesky_panel_doubles(n) doubles.
std::int64_t cholesky_workspace_doubles(std::int32_t n);

// The same in bytes (8 per double), as a double so that it never overflows:
// the memory that cache_budget must allow.  For n = 10000 about 821 MB.
double cholesky_workspace_bytes(std::int32_t n);

// Carves the arrays out of one block of cholesky_workspace_doubles(n)
// doubles, in the order of the struct.
CholeskyWorkspace cholesky_workspace_in(double* block, std::int32_t n);

enum class CholeskyStop {
  solved,
  not_positive_definite,  // pivot: the index whose c was not > 0
  interrupted             // the monitor asked the run to end
};

struct CholeskyRunInfo {
  CholeskyStop stop = CholeskyStop::solved;
  std::int32_t pivot = -1;  // not_positive_definite only, 0-based
  double residual = 0.0;    // max_i |y_i - (H alpha)_i - bias| at the end
  std::int32_t blocks = 0;  // blocks of 128 columns of the factor done
};

// The whole training on the caller's zero-filled workspace: the two steps
// below.  Reads problem.threads (a team of that many for the fill, the
// factor and the products), problem.simd_target (an index of kt::simd's
// list, simd_best for the best supported target; an unsupported one is
// taken as simd_best) and polls problem.monitor, if set, after the fill and
// before every block of 128 columns of the factor, with iterations = the
// blocks done, measure 0 and fills = the columns done (its interval is not
// used: a block takes milliseconds).  Writes every output of `results` when
// it returns solved; otherwise writes none of them.
CholeskyRunInfo cholesky_fit_solve(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                   const TrainingResults& results);

// The two steps on their own, for many targets on one factor and many
// ridges on one kernel matrix: cholesky_trainer.h runs them on the
// trainer's scratch, and cholesky_runs.h through the front door.
//
// The first step: H and its factor.  compute: every kernel value, on a
// zero-filled workspace.  reuse: the workspace holds the kernel values of an
// earlier compute with the same X and kernel_scale (its upper triangle and
// kernel_diagonal), and H is formed again for problem.ridge, which may
// differ: the factors of a ridge grid cost no kernel value.  Returns solved,
// not_positive_definite or interrupted.
enum class CholeskyMatrix { compute, reuse };
CholeskyRunInfo cholesky_factor_matrix(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work, CholeskyMatrix matrix);

// The same on the caller's team (problem.threads is not read): an entry
// that factors and solves many times starts one team for the whole call,
// since starting and joining threads costs milliseconds on a busy machine,
// as much as a factor of a thousand patterns.  The bits are those above.
CholeskyRunInfo cholesky_factor_matrix(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work, CholeskyMatrix matrix,
                                       Team& team);

// The second step on a factored workspace of the same problem: eta for
// problem.y, nu unless nu_solved (nu = H^-1 1 does not depend on y, so the
// classes of one-vs-rest solve it once), and every output of `results`,
// kernel_evaluations as for the whole training.  Returns solved.
CholeskyRunInfo cholesky_solve_targets(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work,
                                       const TrainingResults& results, bool nu_solved);
CholeskyRunInfo cholesky_solve_targets(const TrainingProblem& problem,
                                       const CholeskyWorkspace& work,
                                       const TrainingResults& results, bool nu_solved, Team& team);

// More targets of a factored and solved workspace (nu solved), shared out
// to the team: target t at y + t * y_stride, its outputs to results[t],
// each with the bits of cholesky_solve_targets(..., nu_solved = true) on
// it.  Every target's solve and product is one worker's whole, two targets
// solved side by side in one pass over L; the pairs go to whichever
// workers come in time, each with 2n doubles of its own in scratch
// (cholesky_shared_solve_doubles(n, team.size)).  eta is formed in the
// target's alpha; work.eta, work.gradient and work.residual are not
// touched.
std::int64_t cholesky_shared_solve_doubles(std::int32_t n, int workers);
void cholesky_solve_shared_targets(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                   const double* y, std::int64_t y_stride, std::int32_t count,
                                   const TrainingResults* results, Team& team, double* scratch);

namespace reference {

// The same training by plain scalar loops on one thread: every entry of the
// fill by gaussian_kernel, the factor by the triple loop in the order above.
// Identical bit for bit to kt::cholesky_fit_solve, results and workspace.
// It polls only after the fill.
CholeskyRunInfo cholesky_fit_solve(const TrainingProblem& problem, const CholeskyWorkspace& work,
                                   const TrainingResults& results);

}  // namespace reference

}  // namespace kt

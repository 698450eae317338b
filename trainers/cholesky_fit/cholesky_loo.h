// Leave-one-out from the direct trainer's factor: the residual of every
// pattern when it is left out of the training, without a training more.
//
// The mathematics.  alpha and the bias solve the bordered system
//
//   C [alpha; b] = [y; 0],   C = [H 1; 1' 0],   H = K + ridge*I.
//
// Leaving pattern i out of the training is the same as solving C with row
// and column i removed.  For a linear system the difference between the
// left-out prediction at i and y_i is, by the identity of the predicted
// residual sum of squares (Allen's PRESS; for this bordered system Cawley
// and Talbot),
//
//   r_i = y_i - f_(-i)(x_i) = alpha_i / (C^-1)_ii,
//
// where f_(-i) is the model trained without pattern i, bias included.  The
// diagonal of C^-1 follows from that of H^-1 by the inverse of the bordered
// matrix (the Schur complement of H in C is -1'nu):
//
//   (C^-1)_ii = (H^-1)_ii - nu_i^2 / (1'nu),   nu = H^-1 1.
//
// nu is the trainer's own (cholesky_solver.h), shared by every target of
// one matrix, so one-vs-rest needs diag(H^-1) once for all its classes.
//
// diag(H^-1).  With H = L L', H^-1 = L^-T L^-1, so (H^-1)_cc is the squared
// length of column c of W = L^-1, which solves L W = I.  Entry (k, c),
// k >= c, of W and the diagonal are, every product, subtraction, division
// and addition rounded on its own:
//
//   W(c, c) = 1 / L(c, c)
//   k > c:  s = +0.0;  for j = c .. k-1 ascending:  s = s - L(k, j)*W(j, c);
//           W(k, c) = s / L(k, k)
//   (H^-1)_cc:  t = +0.0;  for k = c .. n-1 ascending:  t = t + W(k, c)*W(k, c)
//
// The fast path (cholesky_inverse_diagonal) takes the columns of W in panels
// of neighbouring columns; the workers of the team take whole panels in
// turn, the first (the longest) first, each on its own scratch, so that no
// worker waits for another and a worker the system holds up delays only its
// own panel (one that comes in after the panels are gone takes no part).
// Within a panel, for each block J of cholesky_loo_block rows from the
// panel's first column down:
//
//   1. the rows of J, gathered row after row with the panel's columns side
//      by side, are solved against L's diagonal block of J row after row:
//      row k divided by L(k, k) is final, then every later row of J
//      receives its subtraction; the SIMD lanes take neighbouring columns.
//      The squares of each final row are added to the columns' running sums;
//   2. every row below J receives J's subtractions in ascending j: strips of
//      96 rows of L(rows, J) are packed, and a register tile of rows by
//      columns of the panel stays in registers for the whole block, the
//      SIMD lanes taking neighbouring rows.
//
// Every entry thus receives exactly the sequence above, whole, on one
// worker, so the thread count, the panel width, the SIMD target and the
// blocking change no bit.  Where the fast path takes a column's rows before
// its c with the others (the solve of a block, a register tile spanning
// several columns, the sums from the panel's first row), it forms terms
// that the sequence leaves out, all of them exact: W(j, c) = +0.0 there
// (+0.0 / L(j, j)), L is finite after a factor that succeeded, so every
// product with it is a zero (+0.0 or -0.0), and the entry it meets is still
// +0.0 or the 1 of I, which a zero leaves as it was; a sum of squares
// +0.0 + 0.0*0.0 stays +0.0.
//
// The panel width (cholesky_loo_panel_width) is 128 columns on one worker;
// on more it is narrowed, down to 16, to n / (6 * workers) rounded down to a
// multiple of 8, so that the first panel (a panel starting at column c costs
// about width*(n - c)^2) is at most half a worker's share of the work and
// the last panels to finish are short.
//
// The cost.  The solves are n^3/6 multiplications and as many subtractions,
// the arithmetic of one factorisation; the diagonal and the bordered terms
// are O(n^2) and O(n).  Every panel reads the trailing triangle of L once,
// about n^3 / (6 * width) doubles in all, so that narrow panels (many
// workers) read L more often.  The memory beside the trainer's workspace
// is, per worker, one panel of n by the panel width, a packed strip of 96
// by 32, a block of 32 rows by 128 and 128 sums, and the n entries of the
// diagonal: cholesky_loo_bytes, about 1 MB per 1000 patterns on one worker
// and, for large n, about n*n/6 doubles on many (n = 10000 on up to 15
// workers: 134 MB, against the workspace's 821 MB).  No second n-by-n
// block: L and the copy of H above it stay as they are, for more targets,
// for another ridge (CholeskyMatrix::reuse) and for products with H.
#pragma once

#include <cstdint>

#include "core/run_monitor.h"
#include "core/team/team.h"
#include "trainers/cholesky_fit/cholesky_solver.h"

namespace kt {

// Columns of W in one panel of the fast path on one worker, and the most
// on any number.
inline constexpr std::int32_t cholesky_loo_panel = 128;

// Rows of a block J of the fast path: the solve of the diagonal block is the
// slow part, the row update below it the fast one.
inline constexpr std::int32_t cholesky_loo_block = 32;

// Patterns per worker of leave-one-out's team: below that, the blocks of a
// factor are too short to keep a team busy between its barriers.
inline constexpr std::int32_t cholesky_loo_patterns_per_worker = 512;

// The team that the leave-one-out entry (run_cholesky_loo) starts for n
// patterns when it may use `threads`: min(threads, max(1, n / 512)).  A
// grid search runs its fill, factors, solves and panels once per setting,
// and on a matrix of about a thousand patterns each factor's block of 128
// columns is a few hundred microseconds of work between its barriers:
// every worker that the system preempts or that has gone to sleep holds
// the others up, and on a shared machine a team of nine at n = 1198 took
// twice as long as one worker.  The team size changes no bit.
int cholesky_loo_workers(std::int32_t n, int threads);

// The panel width of a team of `workers` for n patterns (see above).
std::int32_t cholesky_loo_panel_width(std::int32_t n, int workers);

// The fast path's scratch for a team of up to `threads` workers (team_start
// may give fewer than asked): the most that any such team needs, and never
// less than cholesky_shared_solve_doubles(n, threads), which the entry's
// solves of more targets take from it before the panels.
std::int64_t cholesky_loo_scratch_doubles(std::int32_t n, int threads);

// The memory that leave-one-out needs beside cholesky_workspace_bytes(n) on
// up to `threads` workers: its scratch and the n entries of diag(C^-1), in
// bytes (8 per double), as a double so that it never overflows.  A front
// end that refuses for memory compares its budget with
// cholesky_workspace_bytes(n) + cholesky_loo_bytes(n, threads); the
// residuals themselves (n per target) are the caller's output.
double cholesky_loo_bytes(std::int32_t n, int threads);

// (H^-1)_cc, c = 0 .. n-1, into `out` from the factor L in the lower triangle
// of `matrix` (n by n, column after column, as cholesky_factor leaves it;
// the strictly upper triangle is not read), on `team`, with the vector code
// of `target` (an index of kt::simd's list; simd_best or an unsupported one:
// the best supported).  scratch holds cholesky_loo_scratch_doubles(n,
// team.size) doubles, of any content.  n >= 1.  The monitor, if any, is
// polled on worker 0 (the calling thread) before every panel it takes but
// its first, with iterations = the panels taken, measure 0 and fills = their
// columns (its interval is not used: a panel takes milliseconds or more).
// Returns true when the monitor asked the run to end: the workers then take
// no panel more and `out` is incomplete.  A monitored run gives the same
// bits as one without.
bool cholesky_inverse_diagonal(const double* matrix, std::int32_t n, double* scratch, Team& team,
                               std::int32_t target, const RunMonitor* monitor, double* out);

// The SIMD target that cholesky_inverse_diagonal runs for `target`.
std::int32_t cholesky_loo_target(std::int32_t target);

// diag(C^-1) from diag(H^-1) and nu, in place of h_inverse_diagonal:
// with s = the sum of nu from +0.0 ascending (the bias's denominator),
// c_i = h_i - (nu_i*nu_i) / s.  In exact arithmetic c_i > 0 for n >= 2
// (by Cauchy-Schwarz in the inner product of H^-1, nu_i^2 < (H^-1)_ii 1'nu
// unless e_i and 1 are parallel), while one pattern gives c = 0 and r = 0/0
// = NaN: leaving out needs two patterns.  The subtraction loses digits as
// the two terms draw near; c is not checked.
void bordered_inverse_diagonal(const double* nu, std::int32_t n, double* h_inverse_diagonal);

// The leave-one-out diagonal of a factored and solved workspace: on a team
// of `threads`, diag(H^-1) by cholesky_inverse_diagonal from work.matrix,
// then diag(C^-1) with work.nu (which cholesky_solve_targets has solved).
// c_diagonal holds n doubles, scratch cholesky_loo_scratch_doubles(n,
// threads).  The monitor as above; true when it ended the run, and
// c_diagonal is then incomplete.
bool cholesky_loo_diagonal(const CholeskyWorkspace& work, std::int32_t n, std::int32_t threads,
                           std::int32_t target, const RunMonitor* monitor, double* scratch,
                           double* c_diagonal);

// The same on the caller's team, of at most the `threads` that scratch was
// sized for: an entry that runs many ridges keeps one team for all of them.
bool cholesky_loo_diagonal(const CholeskyWorkspace& work, std::int32_t n, Team& team,
                           std::int32_t target, const RunMonitor* monitor, double* scratch,
                           double* c_diagonal);

// r = alpha ./ c for `targets` targets of the same matrix: alpha and r hold
// n*targets doubles, target t at t*n (the one-vs-rest classes one after
// another), c the n entries of diag(C^-1).  r_i = alpha_i / c_i.
void loo_residuals(const double* alpha, const double* c_diagonal, std::int32_t n,
                   std::int32_t targets, double* r);

// Regression's score: the mean of r_i^2, the sum of r_i*r_i from +0.0
// ascending divided by n.
double loo_mean_squared_residual(const double* r, std::int32_t n);

// Classification's count with targets of +1 and -1: the left-out
// prediction is f_i = y_i - r_i, its class (f_i > 0 ? +1 : -1), so that
// f_i = 0 (and NaN) counts as -1, as the cross-validation of the command
// line scores a sign; an error where that class differs from y_i.
std::int32_t loo_sign_errors(const double* y, const double* r, std::int32_t n);

// One-vs-rest's count: Y and r hold `classes` targets of n (+1 for the
// pattern's class, -1 for the others; class t at t*n).  The left-out
// prediction of pattern i is the class with the largest f = Y(i, t) -
// r(i, t): class 0 first, then a later class only where its f is > the
// largest so far, so that a tie goes to the lower class and a NaN never
// takes the place of a class before it.  An error where Y(i, t) of that
// class is not +1.
std::int32_t loo_one_vs_rest_errors(const double* Y, const double* r, std::int32_t n,
                                    std::int32_t classes);

namespace reference {

// diag(H^-1) by the sequence above, column after column of W, plain scalar
// loops on one thread; scratch holds n doubles.  Identical bit for bit to
// kt::cholesky_inverse_diagonal.
void cholesky_inverse_diagonal(const double* matrix, std::int32_t n, double* scratch, double* out);

}  // namespace reference

}  // namespace kt

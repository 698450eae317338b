// pcg_fit's preconditioner P = F F' + mu I, F of rank k from randomly
// pivoted Cholesky (Chen, Epperly, Tropp, Webber 2022, "Randomly pivoted
// Cholesky: practical approximation of a kernel matrix with few entry
// evaluations") with its pivots drawn in blocks and thinned by rejection
// (Epperly, Tropp, Webber 2023, "Embrace rejection: kernel matrix
// approximation by accelerated randomly pivoted Cholesky"), applied through
// the Woodbury identity.
//
// The factor F.  n by k, row after row: entry (i, l) at i*k + l, so that
// the rows of a range of patterns are one contiguous block.  Every entry is
// that of the one-pivot-at-a-time rule,
//
//   F(i, l) = (K(i, s_l) - F(i, 0)F(s_l, 0) - .. - F(i, l-1)F(s_l, l-1)) / root_l
//   root_l = sqrt(d_l),  d_l = K(s_l, s_l) - F(s_l, 0)^2 - .. - F(s_l, l-1)^2
//
// the subtractions in ascending order, each product row entry first; only
// the choice of the pivots s_l goes by rounds, so that a round reads F once
// for its whole block of pivots instead of once per pivot.  With the
// residual diagonal res (res[i] = K(i, i) to begin with) and g the count of
// candidates drawn so far, each round:
//
//   total = sum_i res[i], from +0.0 ascending; stop when it is not above
//           pcg_trace_floor * (the first total), or not finite
//   c = min(pcg_pivot_block, k - rank) candidates, candidate j = 0 .. c-1:
//     u = counter_uniform(pcg_pivot_seed, 2 (g + j)) * total   (counter_generator.h)
//     s = the first i whose running sum res[0] + .. + res[i] (the same
//         ascending sum) exceeds u; the last i with res[i] > 0 if none does
//   then the candidates in turn, j ascending: the candidate's d as above,
//     its pivots those taken so far (earlier rounds and this one); it is
//     taken as the next pivot when it is not one of this round's pivots
//     already, d > 0 and counter_uniform(pcg_pivot_seed, 2 (g + j) + 1) *
//     res[s] < d (res as at the round's start)
//   stop when the round takes no pivot; otherwise the rows' entries for
//   the round's pivots, in their order, and after each res[i] = res[i] -
//   F(i, l)^2, set to 0 when below it; res[s] = 0 for the pivots; g += c
//
// so every candidate is drawn with probability res[i] / total and kept
// with probability (its residual now) / (its residual at the draw): the
// pivots are distributed as those of the one-at-a-time rule.  The draws,
// the candidates' d and the choices run on one thread, in the order above,
// and are a function of the data and the seed alone: the same pivots at
// every team size and SIMD target.  The rank of F is the pivots taken, at
// most the rank rule's k (pcg_rank).  Each row's entries are its own
// sequence, so splitting the rows over a team changes no bit.
//
// The shift (pcg_shift).  mu = ridge, the choice of Díaz, Epperly,
// Frangella, Tropp and Webber (2023): P's eigenvalues then lie at or above
// H's smallest, ridge.  For ridge 0, mu = t, t = (the total of res after the
// last pivot) / n, the mean of the diagonal of K - F F' (the mean
// eigenvalue of the part F leaves out), which keeps P positive definite;
// should t be 0 too (K exactly of rank k) or not finite, mu = 1.  Measured
// on Friedman #1 at n = 20000 (ridge 0.01, kernel_scale 0.1, tol 1e-3),
// mu = ridge + t took 198 and 114 iterations at k = 250 and 500, mu =
// ridge 196 and 111.

// The apply.  P^-1 v = (v - F (mu I + F'F)^-1 F' v) / mu, by the k-by-k
// Cholesky factor M = mu I + F'F = L L', of our own, in a fixed order:
//
//   (F'F)(a, b) = sum_i F(i, a) F(i, b), i ascending from +0.0; M(a, a) = mu + (F'F)(a, a)
//   L: c = M(i, j); c = c - L(i, m) L(j, m) for m = 0 .. j-1; L(j, j) = sqrt(c),
//      L(i, j) = c / L(j, j)  (a pivot not above 0 keeps the leading j
//      columns of F, whose block of M is then factored whole)
//   w = F' v:   w[a] = sum_i F(i, a) v[i], i ascending from +0.0
//   L t' = w:   t'[a] = (w[a] - L(a, 0)t'[0] - .. - L(a, a-1)t'[a-1]) / L(a, a)
//   L' t = t':  t[a] = (t'[a] - L(k-1, a)t[k-1] - L(k-2, a)t[k-2] - .. - L(a+1, a)t[a+1]) / L(a, a)
//   z[i] = (v[i] - F(i, 0)t[0] - .. - F(i, k-1)t[k-1]) / mu
//
// The subtractions m < l of a round's entries (the old part) and F'F run
// in the vector code of the data's SIMD target (core/factor/nystrom_simd.h),
// a lane per entry in the orders above; reference::build_nystrom_factor
// keeps them as plain loops.
//
// Work: the factor n k + (c + 1) c / 2 a round (kernel values) + n k^2 / 2;
// F'F n k^2 / 2; L k^3 / 6;
// an apply 2 n k + k^2 per side.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"
#include "core/run_monitor.h"
#include "core/team/team.h"

namespace kt {

struct ProcessSpan;

// The rank rule: k = min(n, pcg_rank_ceiling(n), floor(cache_budget / (8 n))),
// so that F's n*k doubles fit in cache_budget; 0 (no preconditioner, plain
// conjugate gradients scaled by 1/mu) for a budget below one column.
//
// The ceiling, max(2000, floor(20 sqrt(n))), weighs the set-up against the
// iterations: the set-up's two n k^2 / 2 multiply-adds (F's rows and F'F)
// grow as k^2, while each iteration's product of n^2 / 2 kernel values stays
// and the iterations fall about as 1/k (Friedman #1, ridge 0.01: at
// n = 20000, 66, 33, 21 and 15 iterations at k = 1000, 2000, 3000 and 4000;
// at n = 100000, 69 at k = 2000, 32 at 4000 and 20 at 6324).  The total, a k^2
// + b n / k per n^2 with the iterations' own slow growth in n, is least near
// a k that grows as about sqrt(n), and the least is broad: on 14 cores of the
// machine here, 4.2 s in all at n = 20000 with k = 2000 and 4.6 s with 2828;
// 81 s at n = 100000 with k = 4000 and 77 s with 6324.  Below n = 10000 the
// ceiling stays at 2000.
std::int32_t pcg_rank_ceiling(std::int32_t n);
std::int32_t pcg_rank(std::int32_t n, double cache_budget);

// The shift mu for the ridge and the residual trace after the last pivot.
double pcg_shift(double ridge, double residual_trace, std::int32_t n);

// Pivoting stops once the residual trace is at most this share of K's.
inline constexpr double pcg_trace_floor = 0x1p-40;

// The candidates of a round: a function of nothing but this constant, so
// that every run of a problem draws the same ones.
inline constexpr std::int32_t pcg_pivot_block = 64;

// The doubles of a round's arrays (NystromFactor::round) for rank k.
inline std::int64_t nystrom_round_doubles(std::int32_t k) {
  const std::int64_t b = pcg_pivot_block;
  return b * (static_cast<std::int64_t>(k) + 2 * b + 2);
}

// The largest block of rows of `ranks` processes, team_range's.
std::int32_t nystrom_largest_block(std::int32_t n, std::int32_t ranks);

// Whether F is split by rows across the processes of `span`: a span of
// more than one process that passes data along them in order (the chain of
// training_problem.h) and gathers blocks of any counts (allgather_counts).  Each process then holds
// only its own block of rows of F, team_range(rank, ranks, n); otherwise every process holds all of
// F.
bool nystrom_rows_split(const ProcessSpan* span);

// The rows of F that this process holds: its block when F is split, all n
// otherwise.
IndexRange nystrom_held_rows(std::int32_t n, const ProcessSpan* span);

// The doubles of NystromFactor::exchange for `ranks` processes of rank k.
// F split by rows: a round's candidates' rows, pcg_pivot_block rows of k,
// or the largest chunk of F'F's rows on its way along the chain.  F whole: a record of the largest
// block's rows, pcg_pivot_block + 1 doubles each, for this process and for
// each of them.
std::int64_t nystrom_exchange_doubles(std::int32_t n, std::int32_t k, const ProcessSpan* span);

// The preconditioner's arrays, from the caller (pcg_solver.h).
struct NystromFactor {
  std::int32_t n = 0;
  std::int32_t k = 0;  // the rank the arrays hold room for
  // F, row after row: the rows `held` (nystrom_held_rows), row i at
  // (i - held.begin) * k.
  double* factor = nullptr;
  double* residual = nullptr;      // n: the residual diagonal
  double* column = nullptr;        // n: the running sums of res
  double* block = nullptr;         // held rows * pcg_pivot_block: a round's columns of K
  double* round = nullptr;         // nystrom_round_doubles(k): the candidates' arrays
  std::int32_t* drawn = nullptr;   // 2 * pcg_pivot_block: a round's candidates and choices
  double* small = nullptr;         // k * k: F'F, then L (row after row, lower triangle)
  std::int32_t* pivots = nullptr;  // k
  // Across processes: nystrom_exchange_doubles(n, k, span) for what the
  // processes exchange, this process's and then every process's.
  double* exchange = nullptr;
  // F split by rows: 2 * ranks, the counts and offsets of a round's
  // candidates' rows in the exchange.
  std::int32_t* layout = nullptr;
  // Set by build_nystrom_factor:
  IndexRange held{0, 0};              // the rows of F at `factor`
  const ProcessSpan* span = nullptr;  // the span that splits F, if it is split
  std::int32_t rank = 0;              // the pivots taken, <= k, and the columns of F in use
  double mu = 1.0;
  std::int64_t kernel_values = 0;  // computed by the build
  std::int64_t candidates = 0;     // drawn by the build
  bool interrupted = false;
};

// Builds F, mu and L for `data` and ridge, rows of each round split over
// `team`.  The monitor, if any, is polled between rounds (iterations 0,
// measure the residual trace, fills the pivots taken); a poll that asks the
// run to end sets interrupted and returns.
//
// With a span of more than one process, each process forms the entries of
// its own block of rows, team_range(rank, ranks, n), each round (their
// columns of K and their rows of F, split over its team).  The draws, the
// choices and L run on every process on the whole residual diagonal and
// the whole F'F, each entry that of one process bit for bit.  The monitor
// must then answer alike on every process.
//
// F split by rows (nystrom_rows_split): each process keeps only its rows.
// A round's candidates' rows of F (their entries for the earlier pivots,
// which the choice and the old parts read) come from the processes that
// hold them in one allgather_counts (factor.exchange, the candidates in
// ascending pattern order, so that each process's rows lie together), and
// the residual diagonal's blocks in an allgather_blocks.  F'F's entries are each one sum in
// ascending rows carried along the chain: process 0 begins it at +0.0 over its rows, each later
// process continues the running sums it receives over its own and passes them on, in chunks of
// pcg_pivot_block rows of F'F so that the processes work on different chunks at once; the last
// process's sums go to all.  So the sums are those of one process, bit for bit.
//
// F whole on every process (a span without the chain): the round's new
// columns of F and the residual diagonal are gathered whole on every
// process, in one allgather of records of the largest block's rows
// (factor.exchange), and F'F is formed on every process.
void build_nystrom_factor(const KernelData& data, double ridge, NystromFactor& factor, Team& team,
                          const RunMonitor* monitor, const ProcessSpan* span = nullptr);

namespace reference {

// The same factor, mu and L with the old parts and F'F by the plain loops
// above, entry after entry; identical bit for bit to kt::build_nystrom_factor
// on every target.
void build_nystrom_factor(const KernelData& data, double ridge, NystromFactor& factor, Team& team,
                          const RunMonitor* monitor, const ProcessSpan* span = nullptr);

// The apply below by the plain loops of this header, side after side and
// entry after entry, on one thread.
void apply_nystrom_inverse(const NystromFactor& factor, int sides, const double* const* v,
                           double* const* z, double* w);

}  // namespace reference

// z[r] = P^-1 v[r] for r = 0 .. sides-1; `w` holds sides * k doubles of
// scratch.  z may not alias v.  Each row of F is read once for every side,
// and L once along its rows for each solve.  Identical bit for bit to
// reference::apply_nystrom_inverse at every team size.
//
// F split by rows: v whole on every process, and so z.  w = F'v is carried
// along the chain as F'F is, in chunks of columns, and the last process's
// w goes to all; each process then forms z on its own rows, and the blocks
// of z are gathered on every process.  The same bits as one process.
void apply_nystrom_inverse(const NystromFactor& factor, int sides, const double* const* v,
                           double* const* z, double* w, Team& team);

}  // namespace kt

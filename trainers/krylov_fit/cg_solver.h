// Conjugate gradients on the reduced system A z = b (reduced_system.h), and
// the recovery of alpha[n-1], the bias and the run's figures from its result.
//
// The loop starts from z = 0 (the first g entries of alpha) with the
// convergence measure err = 1, and goes on while tol < err (ordered: a NaN
// tol or err ends it), so it is entered exactly when tol < 1.  Each iteration:
//
//   rr = |residual|^2;  if rr == 0 the current z solves the system: stop,
//                       without counting the iteration
//   if iterations has reached the limit (below): stop
//   iterations + 1
//   direction = residual                                 (first iteration)
//             = (rr / |previous_residual|^2) * direction + residual  (later)
//   s = direction' A direction (apply_reduced_matrix, which fills product);
//                       a monitor polled inside the product may abandon it:
//                       stop, the iteration not counted (run_monitor.h)
//   if s is 0 or not finite, A is not positive definite along the direction
//                       (or rr and s have run below the double range): stop
//                       before the step, keeping the last iterate
//   step = rr / s
//   alpha[k] += step * direction[k]; previous_residual[k] = residual[k];
//   residual[k] -= step * product[k]                     (one pass over k)
//   err = max_abs(residual)
//
// The residual is only ever updated by the recurrence, never recomputed from
// A and z.
//
// A run also stops after reduced_iteration_limit(g) iterations.  In exact
// arithmetic the loop ends within g; runs with ridge down to 1e-10 take a
// few tens of g.  With ridge 0 and nearly coincident patterns, though, A is
// singular to working precision, and the residual then wanders without end
// (millions of iterations on 40 patterns, alpha growing past 1e19), so
// without a limit the call would never return.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"
#include "core/pair/pair_steps.h"
#include "trainers/krylov_fit/reduced_system.h"

namespace kt {

// The largest |v[k]| over k = 0..len-1, replaced only on a strict, ordered
// comparison: a NaN in v[0] stays the result, a later NaN is passed over.
// v[0] is read before len is looked at (len >= 1).
double max_abs(const double* v, std::int32_t len);

// sum over k = 0..len-1, ascending, from 0, of v[k] * v[k].
inline double squared_norm(const double* v, std::int32_t len) { return pattern_dot(0, 0, len, v); }

// 1000 g iterations: a thousand times what exact arithmetic needs.
inline double reduced_iteration_limit(std::int32_t g) { return 1000.0 * static_cast<double>(g); }

enum ReducedStop {
  stop_at_tolerance,           // tol < err failed: every |residual| <= tol, or a NaN
  stop_at_zero_residual,       // |residual|^2 was exactly 0 at the start of an iteration
  stop_at_underflow,           // s was 0 with rr below the normal range: the residual
                               // has run out of precision, not a sign of indefiniteness
  stop_not_positive_definite,  // s was 0 (rr normal) or not finite
  stop_at_iteration_limit,     // the limit was reached before tol
  stop_interrupted             // the run's monitor asked it to end
};

struct ReducedRunInfo {
  double iterations;  // iterations begun; one stopped before its step is counted
  ReducedStop stop;
  double curvature;  // the s that stopped the run (stop_not_positive_definite only)
};

// Runs the loop on the built system; leaves z in alpha[0..g-1] and the last
// residual in work.residual.  Reads problem.tol.
ReducedRunInfo solve_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                                    double* alpha, double iteration_limit);

// The same loop on a product made elsewhere (across processes, say):
// apply(context) must leave A * direction in work.product and return
// direction' * product summed over ascending rows, exactly as
// apply_reduced_matrix does.  The monitor is polled between iterations only.
using ReducedProduct = double (*)(void* context);
ReducedRunInfo solve_reduced_system_with(const TrainingProblem& problem,
                                         const ReducedWorkspace& work, double* alpha,
                                         double iteration_limit, ReducedProduct apply,
                                         void* context);

// The same with the product's rows split over `team`.
ReducedRunInfo solve_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                                    double* alpha, double iteration_limit, Team& team);

// Polls the problem's monitor, if any, every `interval` iterations, after
// the iteration's residual test value err; true (with info.stop set to
// stop_interrupted) when it asks the run to end.  (The polls inside a
// product are the product's: reduced_system.h, RowWatch.)
bool reduced_poll_stops(const TrainingProblem& problem, const ReducedWorkspace& work,
                        ReducedRunInfo& info, double err);

// iterations * g * g, in double: one full product of g^2 kernel values per
// iteration, whatever the precomputed rows save; the build is not counted.
inline double reduced_kernel_evaluations(double iterations, std::int32_t g) {
  return (iterations * static_cast<double>(g)) * static_cast<double>(g);
}

// alpha[n-1] = -sum(alpha[0..g-1]); bias = y[n-1] + sum_k alpha[k] (c[g] - c[k]),
// which satisfies the eliminated pattern's equation; kernel_evaluations;
// primal_objective = 0; dual_objective = -sum_k ((y[n-1] - (residual[k] + y[k])) alpha[k]) / 2,
// i.e. z'b - z'Az/2 taken from the residual as the recurrence left it.
void recover_solution(const TrainingProblem& problem, const ReducedWorkspace& work,
                      double iterations, const TrainingResults& results);

// The whole training on the gateway's zero-filled workspace: build, solve
// (within reduced_iteration_limit(g) unless a limit is given), recover.
// Writes every output of `results`.  A build abandoned on the monitor stops
// the run at 0 iterations, stop_interrupted.
//
// With problem.span, every process of the span makes this call: the
// workspace's vectors are whole (n and g entries) on every process, but its
// h stored rows are the first rows of the process's block
// (reduced_rows_of_process), so h is at most the block's length.  Each
// product is computed block by block and gathered whole with
// span->allgather_blocks; every output, the same bits as one process's,
// is written on every process.  The monitor is then polled between
// iterations only, and must answer alike on every process.
ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results);
ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results, double iteration_limit);

namespace reference {

// The same training on the plain loops of reduced_system.h's reference
// operations; every output and the final residual are identical bit for bit
// to krylov_fit_solve's.  Kept for tests and benchmarks; it polls between
// iterations only.
ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results);
ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results, double iteration_limit);

}  // namespace reference

}  // namespace kt

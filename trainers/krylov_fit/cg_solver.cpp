#include "trainers/krylov_fit/cg_solver.h"

#include <cmath>
#include <limits>

namespace kt {

double max_abs(const double* v, std::int32_t len) {
  double m = std::fabs(v[0]);
  for (std::int32_t k = 1; k < len; ++k) {
    const double a = std::fabs(v[k]);
    if (a > m) m = a;
  }
  return m;
}

namespace {

// Rows of the reduced matrix computed before the poll after `iterations`
// iterations: the stored ones, then the recomputed ones of each product.
std::int64_t rows_computed(const TrainingProblem& problem, const ReducedWorkspace& work,
                           double iterations) {
  const std::int64_t recomputed = problem.n - 1 - work.precomputed_rows;
  return work.precomputed_rows + static_cast<std::int64_t>(iterations) * recomputed;
}

// The loop, on the matrix-vector product of the fast, the threaded or the
// reference path: apply(watch) forms product = A * direction and returns s,
// unless it abandons the product on the watch (which the reference and
// the products made elsewhere never do).
template <class Apply>
ReducedRunInfo solve_with(const TrainingProblem& problem, const ReducedWorkspace& work,
                          double* alpha, double iteration_limit, Apply apply) {
  const std::int32_t g = problem.n - 1;
  const double tol = problem.tol;
  double* residual = work.residual;
  double* previous_residual = work.previous_residual;
  double* direction = work.direction;
  const double* product = work.product;

  ReducedRunInfo info{0.0, stop_at_tolerance, 0.0};
  double err = 1.0;
  // What a poll inside a product shows: the iterations completed and the
  // largest residual entry after them (of b before the first).
  RowWatch watch = row_watch(problem);
  double shown_err = watch.monitor != nullptr && tol < err ? max_abs(residual, g) : 0.0;
  while (tol < err) {
    // An exactly zero residual means z solves the system; going on would
    // divide 0 by 0 (in the step, or in the next direction ratio).
    const double rr = squared_norm(residual, g);
    if (rr == 0.0) {
      info.stop = stop_at_zero_residual;
      break;
    }
    if (info.iterations == iteration_limit) {
      info.stop = stop_at_iteration_limit;
      break;
    }
    info.iterations = info.iterations + 1.0;

    if (info.iterations == 1.0) {
      for (std::int32_t k = 0; k < g; ++k) direction[k] = residual[k];
    } else {
      // The denominator is recomputed from the saved residual; it equals the
      // previous iteration's rr.
      const double beta = rr / squared_norm(previous_residual, g);
      for (std::int32_t k = 0; k < g; ++k) direction[k] = beta * direction[k] + residual[k];
    }

    watch.progress = {static_cast<std::int64_t>(info.iterations) - 1, shown_err,
                      rows_computed(problem, work, info.iterations - 1.0)};
    const double s = apply(watch.monitor != nullptr ? &watch : nullptr);
    if (watch.abandoned) {
      // Nothing of this iteration has reached alpha or the residual: the run
      // is the one that stopped after the iterations completed.
      info.iterations = info.iterations - 1.0;
      info.stop = stop_interrupted;
      break;
    }
    if (s == 0.0 || !std::isfinite(s)) {
      // Dividing would give an infinite or NaN step.  With rr subnormal the
      // direction is so small that s underflowed: the system is solved to
      // the last representable residual.
      info.stop = s == 0.0 && rr < std::numeric_limits<double>::min() ? stop_at_underflow
                                                                      : stop_not_positive_definite;
      info.curvature = s;
      break;
    }
    const double step = rr / s;

    for (std::int32_t k = 0; k < g; ++k) {
      alpha[k] = step * direction[k] + alpha[k];
      previous_residual[k] = residual[k];
      residual[k] = residual[k] - step * product[k];
    }
    err = max_abs(residual, g);
    shown_err = err;
    if (tol < err && reduced_poll_stops(problem, work, info, err)) break;
  }
  return info;
}

}  // namespace

bool reduced_poll_stops(const TrainingProblem& problem, const ReducedWorkspace& work,
                        ReducedRunInfo& info, double err) {
  const RunMonitor* monitor = problem.monitor;
  if (monitor == nullptr) return false;
  const double interval = monitor->interval > 0 ? monitor->interval : 1;
  if (std::fmod(info.iterations, interval) != 0.0) return false;
  const std::int64_t iterations = static_cast<std::int64_t>(info.iterations);
  const RunProgress progress{iterations, err, rows_computed(problem, work, info.iterations)};
  if (!monitor->poll(monitor->context, progress)) return false;
  info.stop = stop_interrupted;
  return true;
}

ReducedRunInfo solve_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                                    double* alpha, double iteration_limit) {
  return solve_with(problem, work, alpha, iteration_limit,
                    [&](RowWatch* watch) { return apply_reduced_matrix(problem, work, watch); });
}

ReducedRunInfo solve_reduced_system_with(const TrainingProblem& problem,
                                         const ReducedWorkspace& work, double* alpha,
                                         double iteration_limit, ReducedProduct apply,
                                         void* context) {
  return solve_with(problem, work, alpha, iteration_limit,
                    [&](RowWatch*) { return apply(context); });
}

ReducedRunInfo solve_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                                    double* alpha, double iteration_limit, Team& team) {
  return solve_with(problem, work, alpha, iteration_limit, [&](RowWatch* watch) {
    return apply_reduced_matrix(problem, work, team, watch);
  });
}

void recover_solution(const TrainingProblem& problem, const ReducedWorkspace& work,
                      double iterations, const TrainingResults& results) {
  const std::int32_t g = problem.n - 1;
  const double* y = problem.y;
  const double* c = work.last_column;
  const double* residual = work.residual;
  double* alpha = results.alpha;

  double last = 0.0;
  double bias = y[g];
  for (std::int32_t k = 0; k < g; ++k) {
    last = last - alpha[k];
    bias = alpha[k] * (c[g] - c[k]) + bias;
  }
  alpha[g] = last;
  *results.bias = bias;
  *results.kernel_evaluations = reduced_kernel_evaluations(iterations, g);

  *results.primal_objective = 0.0;
  double dual = 0.0;
  for (std::int32_t k = 0; k < g; ++k)
    dual = dual - ((y[g] - (residual[k] + y[k])) * alpha[k]) * 0.5;
  *results.dual_objective = dual;
}

namespace {

// The training across the processes of problem.span: each builds its
// block's stored rows and computes its block of every product on its team;
// the blocks are gathered whole on every process before the loop's O(n)
// steps, which every process then runs on whole vectors.  The monitor, the
// same on every process, is polled between iterations only.
ReducedRunInfo solve_across_processes(const TrainingProblem& problem, const ReducedWorkspace& work,
                                      const TrainingResults& results, double iteration_limit) {
  const ProcessSpan& span = *problem.span;
  const std::int32_t g = problem.n - 1;
  const IndexRange rows = reduced_rows_of_process(problem);
  Team team = team_start(reduced_team_workers(problem));
  build_reduced_system(problem, work, results.alpha, team, nullptr, rows.begin);
  const ReducedRunInfo info =
      solve_with(problem, work, results.alpha, iteration_limit, [&](RowWatch*) {
        reduced_product_block(problem, work, team, nullptr, rows);
        span.allgather_blocks(span.context, work.product, g);
        return direction_dot_product(work, g);
      });
  team_stop(team);
  recover_solution(problem, work, info.iterations, results);
  return info;
}

}  // namespace

ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results, double iteration_limit) {
  if (problem.span != nullptr)
    return solve_across_processes(problem, work, results, iteration_limit);
  const std::int32_t workers = reduced_team_workers(problem);
  Team team = team_start(workers);
  ReducedRunInfo info{};
  // A build abandoned on the monitor ends the run before its first iteration.
  RowWatch watch = row_watch(problem);
  RowWatch* build_watch = watch.monitor != nullptr ? &watch : nullptr;
  if (team.size > 1) {
    build_reduced_system(problem, work, results.alpha, team, build_watch);
    if (!watch.abandoned)
      info = solve_reduced_system(problem, work, results.alpha, iteration_limit, team);
  } else {
    build_reduced_system(problem, work, results.alpha, build_watch);
    if (!watch.abandoned)
      info = solve_reduced_system(problem, work, results.alpha, iteration_limit);
  }
  if (watch.abandoned) info = {0.0, stop_interrupted, 0.0};
  team_stop(team);
  recover_solution(problem, work, info.iterations, results);
  return info;
}

ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results) {
  return krylov_fit_solve(problem, work, results, reduced_iteration_limit(problem.n - 1));
}

namespace reference {

ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results, double iteration_limit) {
  reference::build_reduced_system(problem, work, results.alpha);
  const ReducedRunInfo info =
      solve_with(problem, work, results.alpha, iteration_limit,
                 [&](RowWatch*) { return reference::apply_reduced_matrix(problem, work); });
  recover_solution(problem, work, info.iterations, results);
  return info;
}

ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results) {
  return reference::krylov_fit_solve(problem, work, results,
                                     reduced_iteration_limit(problem.n - 1));
}

}  // namespace reference

}  // namespace kt

/*
 * Trains by conjugate gradients on a system of n - 1 unknowns, then recovers the last coefficient
 * and the bias from its solution. Building the system prepares the workspace and the starting
 * alpha; solve_with updates alpha, residual and direction in place until it has a reason to stop;
 * recover_solution reads what is left there. The single-threaded, team, caller-supplied and
 * reference paths share that one loop and differ in the product they pass to it.
 */
#include "krylov_fit/cg_solver.h"

#include <cmath>
#include <limits>

namespace kt {

// Reads v[0] unconditionally, so len must be at least 1; for the solver that means n of 2 or more.
double max_abs(const double* v, std::int32_t len) {
  double m = std::fabs(v[0]);
  for (std::int32_t k = 1; k < len; ++k) {
    const double a = std::fabs(v[k]);
    if (a > m) m = a;
  }
  return m;
}

namespace {

// The loop, on the matrix-vector product of the fast, the threaded or the
// reference path: apply() forms product = A * direction and returns s.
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
  // err starts at 1, not at the residual's size, so with a tol of 1 or more the loop never runs
  // and alpha stays as it was built.
  double err = 1.0;
  while (tol < err) {
    // An exactly zero residual means z solves the system; going on would
    // divide 0 by 0 (in the step, or in the next direction ratio).
    const double rr = squared_norm(residual, g);
    if (rr == 0.0) {
      info.stop = stop_at_zero_residual;
      break;
    }
    // Tested before counting: a limit of 5 allows five full iterations, a limit of 0 none.
    if (info.iterations == iteration_limit) {
      info.stop = stop_at_iteration_limit;
      break;
    }
    info.iterations = info.iterations + 1.0;

    // The first direction is the residual itself, so nothing left in direction or
    // previous_residual is read.
    if (info.iterations == 1.0) {
      for (std::int32_t k = 0; k < g; ++k) direction[k] = residual[k];
    } else {
      // The denominator is recomputed from the saved residual; it equals the
      // previous iteration's rr.
      const double beta = rr / squared_norm(previous_residual, g);
      for (std::int32_t k = 0; k < g; ++k) direction[k] = beta * direction[k] + residual[k];
    }

    const double s = apply();
    if (s == 0.0 || !std::isfinite(s)) {
      // Dividing would give an infinite or NaN step.  With rr subnormal the
      // direction is so small that s underflowed: the system is solved to
      // the last representable residual.
      info.stop = s == 0.0 && rr < std::numeric_limits<double>::min() ? stop_at_underflow
                                                                      : stop_not_positive_definite;
      info.curvature = s;
      break;
    }
    // With one unknown, A = 4, residual 8 and alpha 0: rr is 64, s is 8 * 32 = 256 and step is
    // 0.25, so alpha becomes 2 and the residual 8 - 0.25 * 32 = 0.
    const double step = rr / s;

    for (std::int32_t k = 0; k < g; ++k) {
      alpha[k] = step * direction[k] + alpha[k];
      // Saved before the next line overwrites it; the next iteration divides by its squared norm.
      previous_residual[k] = residual[k];
      residual[k] = residual[k] - step * product[k];
    }
    err = max_abs(residual, g);
    // A run that has just met the tolerance is not polled, so it cannot be marked as interrupted.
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
  // With an interval of 10 the poll comes after iterations 10, 20 and so on; an interval not above
  // 0 counts as 1.
  if (std::fmod(info.iterations, interval) != 0.0) return false;
  const std::int64_t iterations = static_cast<std::int64_t>(info.iterations);
  // With n = 101 and 40 precomputed rows this is 60, so the poll after iteration 10 is given 600.
  const std::int64_t recomputed = problem.n - 1 - work.precomputed_rows;
  if (!monitor->poll(monitor->context, {iterations, err, iterations * recomputed})) return false;
  info.stop = stop_interrupted;
  return true;
}

ReducedRunInfo solve_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                                    double* alpha, double iteration_limit) {
  return solve_with(problem, work, alpha, iteration_limit,
                    [&] { return apply_reduced_matrix(problem, work); });
}

// apply must read work.direction, write A times it into work.product and return s; the loop hands
// it nothing but context.
ReducedRunInfo solve_reduced_system_with(const TrainingProblem& problem,
                                         const ReducedWorkspace& work, double* alpha,
                                         double iteration_limit, ReducedProduct apply,
                                         void* context) {
  return solve_with(problem, work, alpha, iteration_limit, [&] { return apply(context); });
}

ReducedRunInfo solve_reduced_system(const TrainingProblem& problem, const ReducedWorkspace& work,
                                    double* alpha, double iteration_limit, Team& team) {
  return solve_with(problem, work, alpha, iteration_limit,
                    [&] { return apply_reduced_matrix(problem, work, team); });
}

// alpha needs room for n values: the solver filled the first n - 1, and the last is minus their
// sum, so alphas of 0.5 and -0.2 give -0.3.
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
    // Follows from the last pattern's equation, sum of alpha[k] * c[k] + alpha[g] * c[g] + bias =
    // y[g], with alpha[g] replaced by minus the sum of the others.
    bias = alpha[k] * (c[g] - c[k]) + bias;
  }
  alpha[g] = last;
  *results.bias = bias;
  *results.kernel_evaluations = reduced_kernel_evaluations(iterations, g);

  *results.primal_objective = 0.0;
  // Half the sum of alpha[k] * (y[k] - y[g] + residual[k]); the loop updates alpha and residual
  // together, so they match whichever way it ended.
  double dual = 0.0;
  for (std::int32_t k = 0; k < g; ++k)
    dual = dual - ((y[g] - (residual[k] + y[k])) * alpha[k]) * 0.5;
  *results.dual_objective = dual;
}

ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results, double iteration_limit) {
  const std::int32_t workers = reduced_team_workers(problem);
  Team team = team_start(workers);
  ReducedRunInfo info{};
  if (team.size > 1) {
    build_reduced_system(problem, work, results.alpha, team);
    info = solve_reduced_system(problem, work, results.alpha, iteration_limit, team);
  } else {
    build_reduced_system(problem, work, results.alpha);
    info = solve_reduced_system(problem, work, results.alpha, iteration_limit);
  }
  team_stop(team);
  // Runs for every stop reason, so an interrupted run also fills in the last alpha and the bias.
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
                 [&] { return reference::apply_reduced_matrix(problem, work); });
  recover_solution(problem, work, info.iterations, results);
  return info;
}

ReducedRunInfo krylov_fit_solve(const TrainingProblem& problem, const ReducedWorkspace& work,
                                const TrainingResults& results) {
  // The qualified name is needed: the arguments' types belong to kt, so a plain call would also
  // find kt::krylov_fit_solve and be ambiguous.
  return reference::krylov_fit_solve(problem, work, results, reduced_iteration_limit(problem.n - 1));
}

}  // namespace reference

}  // namespace kt

#include "trainers/pcg_fit/pcg_solver.h"

#include <cmath>

#include "core/team/team.h"
#include "trainers/pcg_fit/kernel_product.h"

namespace kt {

void pcg_fit_scratch(const TrainingProblem& problem, double cache_budget, PcgWorkspace& work,
                     ScratchList& list) {
  const std::int32_t n = problem.n;
  const std::int32_t k = pcg_rank(n, cache_budget);
  work.n = n;
  work.k = k;
  const std::int64_t nn = n;
  const std::int64_t kk = k;
  add_scratch(list, work.sq_norms, nn);
  add_scratch(list, work.factor, nn * kk);
  add_scratch(list, work.small, kk * kk);
  add_scratch(list, work.pivots, kk);
  add_scratch(list, work.vectors, pcg_vector_count * nn);
  add_scratch(list, work.projection, 2 * kk);
  add_scratch(list, work.partials, kernel_product_max_sides * symmetric_product_blocks(n) * nn);
}

namespace {

// The largest |v[i]|; a NaN, once met, stays.
double max_abs_entry(const double* v, std::int32_t n) {
  double m = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double e = std::fabs(v[i]);
    if (e > m || e != e) m = e;
  }
  return m;
}

double dot(const double* a, const double* b, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
  return sum;
}

double ascending_sum(const double* v, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum = sum + v[i];
  return sum;
}

// The vectors of the loop, carved from work.vectors in the order of
// pcg_vector_count's comment.
struct PcgVectors {
  double* res;
  double* column;
  double* x[2];  // eta, nu
  double* r[2];
  double* z[2];
  double* p[2];
  double* q[2];
  double* gradient;
};

PcgVectors vectors_of(const PcgWorkspace& work) {
  const std::int64_t n = work.n;
  double* next = work.vectors;
  auto take = [&]() {
    double* at = next;
    next += n;
    return at;
  };
  PcgVectors v{};
  v.res = take();
  v.column = take();
  for (double*& x : v.x) x = take();
  for (double*& r : v.r) r = take();
  for (double*& z : v.z) z = take();
  for (double*& p : v.p) p = take();
  for (double*& q : v.q) q = take();
  v.gradient = take();
  return v;
}

// One run: the problem, its arrays, its team and the kind of products.
struct PcgRun {
  const TrainingProblem& problem;
  const PcgWorkspace& work;
  PcgVectors v;
  NystromFactor factor;
  Team& team;
  bool reference;  // the plain products, no polls inside them

  KernelData kernel_data() const {
    return {problem.X,     problem.d,          problem.n, problem.kernel_scale,
            work.sq_norms, problem.simd_target};
  }

  // out[r] = H x[r]; false when a poll inside abandoned it.
  // The monitor may abandon it only when `progress` is given.
  bool product(int sides, const double* const* x, double* const* out, const RunProgress* progress) {
    KernelProductPass pass{};
    pass.data = kernel_data();
    pass.ridge = problem.ridge;
    pass.sides = sides;
    for (int r = 0; r < sides; ++r) {
      pass.x[r] = x[r];
      pass.out[r] = out[r];
    }
    if (reference) {
      reference::kernel_product_symmetric(pass);
      return true;
    }
    const std::int64_t length =
        static_cast<std::int64_t>(symmetric_product_blocks(problem.n)) * problem.n;
    double* partials[kernel_product_max_sides] = {work.partials, work.partials + length};
    if (progress == nullptr)
      return kernel_product_symmetric(pass, partials, team, nullptr, RunProgress{});
    return kernel_product_symmetric(pass, partials, team, problem.monitor, *progress);
  }
};

// The loop of pcg_solver.h on both systems; x, r as set up by the caller.
PcgStop run_loop(PcgRun& run, double iteration_limit, PcgRunInfo& info, double err[2]) {
  const std::int32_t n = run.problem.n;
  const double tol = run.problem.tol;
  const PcgVectors& v = run.v;
  double rz[2] = {0.0, 0.0};
  bool active[2];
  for (int s = 0; s < 2; ++s) {
    err[s] = max_abs_entry(v.r[s], n);
    active[s] = tol < err[s];
  }

  // z = P^-1 r for the systems in `which`, in one application.
  auto precondition = [&](const bool which[2]) {
    const double* in[2];
    double* out[2];
    int sides = 0;
    for (int s = 0; s < 2; ++s)
      if (which[s]) {
        in[sides] = v.r[s];
        out[sides] = v.z[s];
        ++sides;
      }
    if (sides > 0) apply_nystrom_inverse(run.factor, sides, in, out, run.work.projection, run.team);
  };

  precondition(active);
  for (int s = 0; s < 2; ++s) {
    if (!active[s]) continue;
    rz[s] = dot(v.r[s], v.z[s], n);
    if (rz[s] == 0.0) active[s] = false;
    for (std::int32_t i = 0; i < n; ++i) v.p[s][i] = v.z[s][i];
  }

  auto largest_err = [&]() {
    double m = 0.0;
    for (int s = 0; s < 2; ++s)
      if (active[s] && (err[s] > m || err[s] != err[s])) m = err[s];
    return m;
  };
  const RunMonitor* monitor = run.problem.monitor;
  const double interval = monitor != nullptr && monitor->interval > 0 ? monitor->interval : 1;

  for (;;) {
    if (!active[0] && !active[1]) return PcgStop::at_tol;
    if (info.iterations == iteration_limit) return PcgStop::at_iteration_limit;
    info.iterations = info.iterations + 1.0;

    const double* x[2];
    double* out[2];
    int sides = 0;
    for (int s = 0; s < 2; ++s)
      if (active[s]) {
        x[sides] = v.p[s];
        out[sides] = v.q[s];
        ++sides;
      }
    const RunProgress inside{static_cast<std::int64_t>(info.iterations) - 1, largest_err(),
                             run.factor.rank};
    if (!run.product(sides, x, out, &inside)) {
      info.iterations = info.iterations - 1.0;
      return PcgStop::interrupted;
    }

    bool go_on[2] = {false, false};
    for (int s = 0; s < 2; ++s) {
      if (!active[s]) continue;
      const double curvature = dot(v.p[s], v.q[s], n);
      if (curvature == 0.0 || !std::isfinite(curvature)) {
        info.curvature = curvature;
        return PcgStop::not_positive_definite;
      }
      const double step = rz[s] / curvature;
      double* xs = v.x[s];
      double* rs = v.r[s];
      const double* ps = v.p[s];
      const double* qs = v.q[s];
      for (std::int32_t i = 0; i < n; ++i) {
        xs[i] = step * ps[i] + xs[i];
        rs[i] = rs[i] - step * qs[i];
      }
      err[s] = max_abs_entry(rs, n);
      go_on[s] = tol < err[s];
    }
    precondition(go_on);
    for (int s = 0; s < 2; ++s) {
      if (!active[s]) continue;
      if (!go_on[s]) {
        active[s] = false;
        continue;
      }
      const double rz_next = dot(v.r[s], v.z[s], n);
      if (rz_next == 0.0) {
        active[s] = false;
        continue;
      }
      const double beta = rz_next / rz[s];
      double* ps = v.p[s];
      const double* zs = v.z[s];
      for (std::int32_t i = 0; i < n; ++i) ps[i] = beta * ps[i] + zs[i];
      rz[s] = rz_next;
    }

    if (monitor != nullptr && (active[0] || active[1]) &&
        std::fmod(info.iterations, interval) == 0.0) {
      const RunProgress progress{static_cast<std::int64_t>(info.iterations), largest_err(),
                                 run.factor.rank};
      if (monitor->poll(monitor->context, progress)) return PcgStop::interrupted;
    }
  }
}

// alpha, the bias, the gradient, the KKT residual and the objectives.
void write_results(PcgRun& run, const PcgRunInfo& info, bool measured,
                   const TrainingResults& results, PcgRunInfo& out) {
  const TrainingProblem& problem = run.problem;
  const std::int32_t n = problem.n;
  const PcgVectors& v = run.v;
  const double eta_sum = ascending_sum(v.x[0], n);
  const double nu_sum = ascending_sum(v.x[1], n);
  // nu is 0 only when no iteration has run (an interrupt in the set-up).
  const double bias = nu_sum != 0.0 ? eta_sum / nu_sum : 0.0;
  double* alpha = results.alpha;
  for (std::int32_t i = 0; i < n; ++i) alpha[i] = v.x[0][i] - bias * v.x[1][i];

  double* g = v.gradient;
  if (measured) {
    const double* x[1] = {alpha};
    double* o[1] = {g};
    run.product(1, x, o, nullptr);
    for (std::int32_t i = 0; i < n; ++i) g[i] = g[i] - problem.y[i];
  } else {
    // H eta = y - r_eta and H nu = 1 - r_nu, as the recurrences have them.
    for (std::int32_t i = 0; i < n; ++i)
      g[i] = ((problem.y[i] - v.r[0][i]) - bias * (1.0 - v.r[1][i])) - problem.y[i];
  }
  double residual = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double e = std::fabs((-g[i]) - bias);
    if (e > residual || e != e) residual = e;
  }
  out.residual = residual;

  const double products = info.iterations + (measured ? 1.0 : 0.0);
  *results.kernel_evaluations =
      static_cast<double>(run.factor.kernel_values) + products * symmetric_product_values(n);
  *results.bias = bias;
  // As cholesky_fit (and the pair trainers): g + y - ridge a is component i
  // of K a and e the residual of the fitted value at pattern i.
  const double ridge = problem.ridge;
  double primal = 0.0;
  double dual = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double a = alpha[i];
    const double gi = g[i];
    const double e = (gi - ridge * a) + bias;
    primal = primal + ((a * ((gi + problem.y[i]) - ridge * a)) + (e * e) / ridge) * 0.5;
    dual = dual - ((gi - problem.y[i]) * a) * 0.5;
  }
  *results.primal_objective = primal;
  *results.dual_objective = dual;
}

PcgRunInfo solve_both_systems(const TrainingProblem& problem, const PcgWorkspace& work,
                              const TrainingResults& results, double iteration_limit,
                              bool reference) {
  const std::int32_t n = problem.n;
  if (iteration_limit <= 0.0) iteration_limit = pcg_iteration_limit(n);
  Team team = team_start(reference ? 1 : problem.threads);
  PcgRun run{problem, work, vectors_of(work), {}, team, reference};
  run.factor.n = n;
  run.factor.k = work.k;
  run.factor.factor = work.factor;
  run.factor.residual = run.v.res;
  run.factor.column = run.v.column;
  run.factor.small = work.small;
  run.factor.pivots = work.pivots;

  compute_sq_norms(problem.X, problem.d, n, work.sq_norms);
  for (int s = 0; s < 2; ++s)
    for (std::int32_t i = 0; i < n; ++i) {
      run.v.x[s][i] = 0.0;
      run.v.r[s][i] = s == 0 ? problem.y[i] : 1.0;
    }

  PcgRunInfo info;
  build_nystrom_factor(run.kernel_data(), problem.ridge, run.factor, team, problem.monitor);
  info.rank = run.factor.rank;
  info.mu = run.factor.mu;
  double err[2] = {0.0, 0.0};
  if (run.factor.interrupted) {
    info.stop = PcgStop::interrupted;
    for (int s = 0; s < 2; ++s) err[s] = max_abs_entry(run.v.r[s], n);
  } else {
    info.stop = run_loop(run, iteration_limit, info, err);
  }
  info.eta_err = err[0];
  info.nu_err = err[1];
  write_results(run, info, info.stop != PcgStop::interrupted, results, info);
  team_stop(team);
  return info;
}

}  // namespace

PcgRunInfo pcg_fit_solve(const TrainingProblem& problem, const PcgWorkspace& work,
                         const TrainingResults& results, double iteration_limit) {
  return solve_both_systems(problem, work, results, iteration_limit, false);
}

namespace reference {

PcgRunInfo pcg_fit_solve(const TrainingProblem& problem, const PcgWorkspace& work,
                         const TrainingResults& results, double iteration_limit) {
  return solve_both_systems(problem, work, results, iteration_limit, true);
}

}  // namespace reference

}  // namespace kt

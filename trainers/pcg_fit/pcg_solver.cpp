#include "trainers/pcg_fit/pcg_solver.h"

#include <cmath>

#include "core/kernel/numeric_core.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "trainers/pcg_fit/kernel_product.h"

namespace kt {

namespace {

// A span of one process runs as no span does.
bool split_across_processes(const TrainingProblem& problem) {
  return problem.span != nullptr && problem.span->ranks > 1;
}

}  // namespace

void pcg_targets_scratch(const TrainingProblem& problem, double cache_budget, std::int32_t targets,
                         PcgWorkspace& work, ScratchList& list) {
  const std::int32_t n = problem.n;
  const std::int32_t k = pcg_rank(n, cache_budget);
  work.n = n;
  work.k = k;
  work.targets = targets;
  const std::int64_t nn = n;
  const std::int64_t kk = k;
  const std::int64_t systems = static_cast<std::int64_t>(targets) + 1;
  // F's rows on this process: all of them, or its block when F is split.
  work.factor_rows = nystrom_held_rows(n, problem.span);
  const std::int64_t held = work.factor_rows.end - work.factor_rows.begin;
  add_scratch(list, work.sq_norms, nn);
  add_scratch(list, work.factor, held * kk);
  add_scratch(list, work.small, kk * kk);
  add_scratch(list, work.pivots, kk);
  const std::int64_t block = k > 0 ? pcg_pivot_block : 0;
  add_scratch(list, work.block, held * block);
  add_scratch(list, work.round, k > 0 ? nystrom_round_doubles(k) : 0);
  add_scratch(list, work.exchange, k > 0 ? nystrom_exchange_doubles(n, k, problem.span) : 0);
  add_scratch(list, work.vectors, pcg_vector_count(targets) * nn);
  add_scratch(list, work.projection, systems * kk);
  add_scratch(list, work.partials, systems * symmetric_product_blocks(n) * nn);
  const double left = (cache_budget - 8.0 * static_cast<double>(nn * kk)) / 8.0;
  work.stored_tiles = left > 0.0 ? symmetric_stored_tiles(n, left) : 0;
  // A run across processes stores no tiles (each process computes its own
  // run of the tiles, or its rows whole), but counts its kernel values as
  // one process of the same budget would: stored_tiles keeps that figure.
  add_scratch(list, work.stored,
              split_across_processes(problem) ? 0 : symmetric_store_offset(n, work.stored_tiles));
  add_scratch(list, work.system_values, 3 * systems);
  const std::int64_t layout =
      k > 0 && nystrom_rows_split(problem.span) ? 2 * problem.span->ranks : 0;
  add_scratch(list, work.system_flags, 2 * systems + 2 * block + layout);
  add_scratch(list, work.side_x, systems);
  add_scratch(list, work.side_out, systems);
}

void pcg_fit_scratch(const TrainingProblem& problem, double cache_budget, PcgWorkspace& work,
                     ScratchList& list) {
  pcg_targets_scratch(problem, cache_budget, 1, work, list);
}

namespace {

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

// The flags of a system.
constexpr std::int32_t kTakingPart = 1;
constexpr std::int32_t kGoingOn = 2;

// The vectors of one system, carved from work.vectors in the order of
// pcg_vector_count's comment.
struct SystemVectors {
  double* x;
  double* r;
  double* z;
  double* p;
  double* q;  // H p, and a target's gradient at the end
};

// One run: the problem, its arrays, its team and the kind of products.
struct PcgRun {
  const TrainingProblem& problem;
  const PcgWorkspace& work;
  NystromFactor factor;
  Team& team;
  bool reference;  // the plain products, no polls inside them
  std::int32_t systems;
  std::int32_t nu;     // the index of nu's system: work.targets
  ProductStore store;  // filled by the first whole product

  SystemVectors system(std::int32_t s) const {
    const std::int64_t n = work.n;
    double* first = work.vectors + (2 + 5 * static_cast<std::int64_t>(s)) * n;
    return {first, first + n, first + 2 * n, first + 3 * n, first + 4 * n};
  }
  double& rz(std::int32_t s) const { return work.system_values[3 * s]; }
  double& err(std::int32_t s) const { return work.system_values[3 * s + 1]; }
  std::int32_t& flags(std::int32_t s) const { return work.system_flags[s]; }
  bool taking_part(std::int32_t s) const { return (flags(s) & kTakingPart) != 0; }

  KernelData kernel_data() const {
    return {problem.X,     problem.d,          problem.n, problem.kernel_scale,
            work.sq_norms, problem.simd_target};
  }

  // This process's run of the tiles; then each row's sum, begun at +0.0 on
  // the first process, takes every process's partials in turn, and the
  // last process's sums go to all.  The sums travel in chunks of rows, so
  // that the processes along the chain work on different chunks at once.
  void chained_product(const ProcessSpan& span, const KernelProductPass& pass) {
    const std::int32_t n = work.n;
    // An even share of the tiles, in process order.
    const std::int64_t tiles = symmetric_product_tiles(n);
    const std::int64_t first = tiles * span.rank / span.ranks;
    const std::int64_t end = tiles * (span.rank + 1) / span.ranks;
    kernel_product_symmetric_tiles(pass, work.partials, first, end, team);
    // A chunk is a block of the product's rows: 256 rows up to n = 65536,
    // some 4000 at n = 10^6 (32 KB a message).
    const std::int32_t chunk = symmetric_product_block(n);
    for (std::int32_t begin = 0; begin < n; begin += chunk) {
      const IndexRange rows{begin, n - begin < chunk ? n : begin + chunk};
      const std::int32_t count = rows.end - rows.begin;
      for (int r = 0; r < pass.sides; ++r) {
        if (span.rank > 0)
          span.receive_previous(span.context, pass.out[r] + begin, count);
        else
          for (std::int32_t i = rows.begin; i < rows.end; ++i) pass.out[r][i] = +0.0;
      }
      add_tile_partials(pass, work.partials, first, end, rows, pass.out, team);
      if (span.rank + 1 < span.ranks)
        for (int r = 0; r < pass.sides; ++r)
          span.send_next(span.context, pass.out[r] + begin, count);
    }
    for (int r = 0; r < pass.sides; ++r) span.broadcast_last(span.context, pass.out[r], n);
  }

  // out[r] = H x[r] for the `sides` pairs in work.side_x and work.side_out;
  // false when a poll inside abandoned it.  The monitor may abandon it only
  // when `progress` is given.
  bool product(int sides, const RunProgress* progress) {
    KernelProductPass pass{};
    pass.data = kernel_data();
    pass.ridge = problem.ridge;
    pass.sides = sides;
    pass.x = work.side_x;
    pass.out = work.side_out;
    if (reference) {
      reference::kernel_product_symmetric(pass);
      return true;
    }
    if (split_across_processes(problem)) {
      const ProcessSpan& span = *problem.span;
      // A span that chains the processes splits F by rows and shares the
      // product out by tiles; without it each process computes its rows.
      if (nystrom_rows_split(&span)) {
        chained_product(span, pass);
        return true;
      }
      // This process's rows, then every process's rows of every side.
      kernel_product_symmetric_rows(pass, work.partials, team_range(span.rank, span.ranks, work.n),
                                    team);
      for (int r = 0; r < sides; ++r) span.allgather_blocks(span.context, pass.out[r], work.n);
      return true;
    }
    const bool whole =
        progress == nullptr
            ? kernel_product_symmetric(pass, work.partials, team, nullptr, RunProgress{}, &store)
            : kernel_product_symmetric(pass, work.partials, team, problem.monitor, *progress,
                                       &store);
    if (whole) store.filled = true;
    return whole;
  }
};

// z = P^-1 r for the systems whose flags hold `flag`, in one application.
void precondition(PcgRun& run, std::int32_t flag) {
  int sides = 0;
  for (std::int32_t s = 0; s < run.systems; ++s)
    if ((run.flags(s) & flag) != 0) {
      const SystemVectors v = run.system(s);
      run.work.side_x[sides] = v.r;
      run.work.side_out[sides] = v.z;
      ++sides;
    }
  if (sides > 0)
    apply_nystrom_inverse(run.factor, sides, run.work.side_x, run.work.side_out,
                          run.work.projection, run.team);
}

// The largest |r| of the systems taking part.
double largest_err(const PcgRun& run) {
  double m = 0.0;
  for (std::int32_t s = 0; s < run.systems; ++s)
    if (run.taking_part(s) && (run.err(s) > m || run.err(s) != run.err(s))) m = run.err(s);
  return m;
}

// The values of K that `products` products compute: the first all of them,
// the later ones those of the tiles not stored.
double product_values(const PcgRun& run, double products) {
  if (products == 0.0) return 0.0;
  const std::int32_t n = run.problem.n;
  const double all = symmetric_product_values(n);
  // The reference computes every value but counts as the fast path does.
  const double stored = symmetric_stored_values(n, run.work.stored_tiles);
  return all + (products - 1.0) * (all - stored);
}

// alpha, the bias, the gradient, the KKT residual, the objectives and the
// figures of the targets in `which`, their trainings ended with
// infos[t].iterations and infos[t].stop set: one product of their alphas
// unless `measured` is false (an interrupted run, whose H alpha comes from
// the recurrences).
void write_results(PcgRun& run, const std::int32_t* which, std::int32_t count, bool measured,
                   const double* y, std::int64_t y_stride, const TrainingResults* results,
                   PcgRunInfo* infos) {
  const TrainingProblem& problem = run.problem;
  const std::int32_t n = problem.n;
  const SystemVectors nu = run.system(run.nu);
  const double nu_sum = ascending_sum(nu.x, n);
  const double nu_err = max_abs_entry(nu.r, n);
  for (std::int32_t w = 0; w < count; ++w) {
    const std::int32_t t = which[w];
    const SystemVectors eta = run.system(t);
    const double eta_sum = ascending_sum(eta.x, n);
    // nu is 0 only when no iteration has run (an interrupt in the set-up).
    const double bias = nu_sum != 0.0 ? eta_sum / nu_sum : 0.0;
    *results[t].bias = bias;
    double* alpha = results[t].alpha;
    for (std::int32_t i = 0; i < n; ++i) alpha[i] = eta.x[i] - bias * nu.x[i];
    infos[t].eta_err = max_abs_entry(eta.r, n);
    infos[t].nu_err = nu_err;
    infos[t].rank = run.factor.rank;
    infos[t].mu = run.factor.mu;
    infos[t].candidates = static_cast<double>(run.factor.candidates);
  }
  if (measured) {
    for (std::int32_t w = 0; w < count; ++w) {
      run.work.side_x[w] = results[which[w]].alpha;
      run.work.side_out[w] = run.system(which[w]).q;
    }
    run.product(count, nullptr);
  }
  for (std::int32_t w = 0; w < count; ++w) {
    const std::int32_t t = which[w];
    const SystemVectors eta = run.system(t);
    const double* yt = y + t * y_stride;
    const double bias = *results[t].bias;
    const double* alpha = results[t].alpha;
    double* g = eta.q;
    if (measured) {
      for (std::int32_t i = 0; i < n; ++i) g[i] = g[i] - yt[i];
    } else {
      // H eta = y - r_eta and H nu = 1 - r_nu, as the recurrences have them.
      for (std::int32_t i = 0; i < n; ++i)
        g[i] = ((yt[i] - eta.r[i]) - bias * (1.0 - nu.r[i])) - yt[i];
    }
    double residual = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      const double e = std::fabs((-g[i]) - bias);
      if (e > residual || e != e) residual = e;
    }
    infos[t].residual = residual;

    const double products = infos[t].iterations + (measured ? 1.0 : 0.0);
    *results[t].kernel_evaluations =
        static_cast<double>(run.factor.kernel_values) + product_values(run, products);
    // As cholesky_fit (and the pair trainers): g + y - ridge a is component i
    // of K a and e the residual of the fitted value at pattern i.
    const double ridge = problem.ridge;
    double primal = 0.0;
    double dual = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      const double a = alpha[i];
      const double gi = g[i];
      const double e = (gi - ridge * a) + bias;
      primal = primal + ((a * ((gi + yt[i]) - ridge * a)) + (e * e) / ridge) * 0.5;
      dual = dual - ((gi - yt[i]) * a) * 0.5;
    }
    *results[t].primal_objective = primal;
    *results[t].dual_objective = dual;
  }
}

// The loop of pcg_solver.h on every system; x, r as set up by the caller.
// Writes the results of every target and returns the loop's products.
double run_loop(PcgRun& run, double iteration_limit, const double* y, std::int64_t y_stride,
                const TrainingResults* results, PcgRunInfo* infos) {
  const std::int32_t n = run.problem.n;
  const double tol = run.problem.tol;
  const std::int32_t targets = run.work.targets;
  const std::int32_t nu = run.nu;
  // The targets still running, in their flags.
  constexpr std::int32_t kRunning = 4;
  for (std::int32_t s = 0; s < run.systems; ++s) {
    run.rz(s) = 0.0;
    run.err(s) = max_abs_entry(run.system(s).r, n);
    run.flags(s) = tol < run.err(s) ? kTakingPart : 0;
  }
  for (std::int32_t t = 0; t < targets; ++t) run.flags(t) |= kRunning;

  precondition(run, kTakingPart);
  for (std::int32_t s = 0; s < run.systems; ++s) {
    if (!run.taking_part(s)) continue;
    const SystemVectors v = run.system(s);
    run.rz(s) = dot(v.r, v.z, n);
    if (run.rz(s) == 0.0) run.flags(s) &= ~kTakingPart;
    for (std::int32_t i = 0; i < n; ++i) v.p[i] = v.z[i];
  }

  // Ends the trainings of the running targets that `ends` selects, with
  // `stop` after `iterations`, and writes their results.
  double iterations = 0.0;
  auto end_targets = [&](auto ends, PcgStop stop, bool measured) {
    std::int32_t count = 0;
    std::int32_t* which = run.work.system_flags + run.systems;
    for (std::int32_t t = 0; t < targets; ++t)
      if ((run.flags(t) & kRunning) != 0 && ends(t)) {
        run.flags(t) &= ~kRunning;
        infos[t].iterations = iterations;
        infos[t].stop = stop;
        which[count++] = t;
      }
    if (count > 0) write_results(run, which, count, measured, y, y_stride, results, infos);
  };
  auto running = [&]() {
    for (std::int32_t t = 0; t < targets; ++t)
      if ((run.flags(t) & kRunning) != 0) return true;
    return false;
  };
  auto all = [](std::int32_t) { return true; };

  const RunMonitor* monitor = run.problem.monitor;
  const double interval = monitor != nullptr && monitor->interval > 0 ? monitor->interval : 1;

  for (;;) {
    end_targets([&](std::int32_t t) { return !run.taking_part(t) && !run.taking_part(nu); },
                PcgStop::at_tol, true);
    if (!running()) return iterations;
    if (iterations == iteration_limit) {
      end_targets(all, PcgStop::at_iteration_limit, true);
      return iterations;
    }
    iterations = iterations + 1.0;

    int sides = 0;
    for (std::int32_t s = 0; s < run.systems; ++s)
      if (run.taking_part(s)) {
        const SystemVectors v = run.system(s);
        run.work.side_x[sides] = v.p;
        run.work.side_out[sides] = v.q;
        ++sides;
      }
    const RunProgress inside{static_cast<std::int64_t>(iterations) - 1, largest_err(run),
                             run.factor.rank};
    if (!run.product(sides, &inside)) {
      iterations = iterations - 1.0;
      end_targets(all, PcgStop::interrupted, false);
      return iterations;
    }

    for (std::int32_t s = 0; s < run.systems; ++s) {
      if (!run.taking_part(s)) continue;
      const SystemVectors v = run.system(s);
      const double curvature = dot(v.p, v.q, n);
      if (curvature == 0.0 || !std::isfinite(curvature)) {
        // Before the step: eta_t's ends its target's training (whose nu
        // has not yet stepped), nu's every training still running.
        if (s == nu) {
          for (std::int32_t t = 0; t < targets; ++t) infos[t].curvature = curvature;
          end_targets(all, PcgStop::not_positive_definite, true);
          return iterations;
        }
        run.flags(s) &= ~kTakingPart;
        if ((run.flags(s) & kRunning) != 0) {
          infos[s].curvature = curvature;
          end_targets([&](std::int32_t t) { return t == s; }, PcgStop::not_positive_definite, true);
          if (!running()) return iterations;
        }
        continue;
      }
      const double step = run.rz(s) / curvature;
      for (std::int32_t i = 0; i < n; ++i) {
        v.x[i] = step * v.p[i] + v.x[i];
        v.r[i] = v.r[i] - step * v.q[i];
      }
      run.err(s) = max_abs_entry(v.r, n);
      if (tol < run.err(s)) run.flags(s) |= kGoingOn;
    }
    precondition(run, kGoingOn);
    for (std::int32_t s = 0; s < run.systems; ++s) {
      if (!run.taking_part(s)) continue;
      if ((run.flags(s) & kGoingOn) == 0) {
        run.flags(s) &= ~kTakingPart;
        continue;
      }
      run.flags(s) &= ~kGoingOn;
      const SystemVectors v = run.system(s);
      const double rz_next = dot(v.r, v.z, n);
      if (rz_next == 0.0) {
        run.flags(s) &= ~kTakingPart;
        continue;
      }
      const double beta = rz_next / run.rz(s);
      for (std::int32_t i = 0; i < n; ++i) v.p[i] = beta * v.p[i] + v.z[i];
      run.rz(s) = rz_next;
    }

    bool any = false;
    for (std::int32_t s = 0; s < run.systems; ++s) any = any || run.taking_part(s);
    if (monitor != nullptr && any && std::fmod(iterations, interval) == 0.0) {
      const RunProgress progress{static_cast<std::int64_t>(iterations), largest_err(run),
                                 run.factor.rank};
      if (monitor->poll(monitor->context, progress)) {
        end_targets(all, PcgStop::interrupted, false);
        return iterations;
      }
    }
  }
}

// The team that the problem's work keeps busy: every worker gets at least
// grains.product_values values of each product (a team never changes a bit).
std::int32_t pcg_workers(const TrainingProblem& problem) {
  const auto values = static_cast<std::int64_t>(symmetric_product_values(problem.n));
  return useful_workers(problem.threads, values, problem.grains.product_values);
}

double solve_systems(const TrainingProblem& problem, const PcgWorkspace& work, const double* y,
                     std::int64_t y_stride, const TrainingResults* results, PcgRunInfo* infos,
                     double iteration_limit, bool reference) {
  const std::int32_t n = problem.n;
  if (iteration_limit <= 0.0) iteration_limit = pcg_iteration_limit(n);
  Team team = team_start(reference ? 1 : pcg_workers(problem));
  PcgRun run{problem, work, {}, team, reference, work.targets + 1, work.targets, {}};
  run.factor.n = n;
  run.factor.k = work.k;
  run.factor.factor = work.factor;
  run.factor.residual = work.vectors;
  run.factor.column = work.vectors + n;
  run.factor.small = work.small;
  run.factor.pivots = work.pivots;
  run.factor.block = work.block;
  run.factor.round = work.round;
  run.factor.exchange = work.exchange;
  run.factor.layout = work.system_flags + 2 * run.systems + 2 * pcg_pivot_block;
  run.factor.drawn = work.system_flags + 2 * run.systems;
  run.store.values = work.stored;
  run.store.tiles = split_across_processes(problem) ? 0 : work.stored_tiles;

  compute_sq_norms(problem.X, problem.d, n, work.sq_norms);
  for (std::int32_t s = 0; s < run.systems; ++s) {
    const SystemVectors v = run.system(s);
    const double* ys = s == run.nu ? nullptr : y + s * y_stride;
    for (std::int32_t i = 0; i < n; ++i) {
      v.x[i] = 0.0;
      v.r[i] = ys == nullptr ? 1.0 : ys[i];
    }
  }
  for (std::int32_t t = 0; t < work.targets; ++t) infos[t] = PcgRunInfo{};

  if (reference)
    reference::build_nystrom_factor(run.kernel_data(), problem.ridge, run.factor, team,
                                    problem.monitor);
  else
    build_nystrom_factor(run.kernel_data(), problem.ridge, run.factor, team, problem.monitor,
                         problem.span);
  double iterations = 0.0;
  if (run.factor.interrupted) {
    std::int32_t* which = work.system_flags + run.systems;
    for (std::int32_t t = 0; t < work.targets; ++t) {
      infos[t].stop = PcgStop::interrupted;
      which[t] = t;
    }
    write_results(run, which, work.targets, false, y, y_stride, results, infos);
  } else {
    iterations = run_loop(run, iteration_limit, y, y_stride, results, infos);
  }
  team_stop(team);
  return iterations;
}

}  // namespace

double pcg_fit_solve_targets(const TrainingProblem& problem, const PcgWorkspace& work,
                             const double* y, std::int64_t y_stride, const TrainingResults* results,
                             PcgRunInfo* infos, double iteration_limit) {
  return solve_systems(problem, work, y, y_stride, results, infos, iteration_limit, false);
}

PcgRunInfo pcg_fit_solve(const TrainingProblem& problem, const PcgWorkspace& work,
                         const TrainingResults& results, double iteration_limit) {
  PcgRunInfo info;
  solve_systems(problem, work, problem.y, 0, &results, &info, iteration_limit, false);
  return info;
}

namespace reference {

double pcg_fit_solve_targets(const TrainingProblem& problem, const PcgWorkspace& work,
                             const double* y, std::int64_t y_stride, const TrainingResults* results,
                             PcgRunInfo* infos, double iteration_limit) {
  return solve_systems(problem, work, y, y_stride, results, infos, iteration_limit, true);
}

PcgRunInfo pcg_fit_solve(const TrainingProblem& problem, const PcgWorkspace& work,
                         const TrainingResults& results, double iteration_limit) {
  PcgRunInfo info;
  solve_systems(problem, work, problem.y, 0, &results, &info, iteration_limit, true);
  return info;
}

}  // namespace reference

}  // namespace kt

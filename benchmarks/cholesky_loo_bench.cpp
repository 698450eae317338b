// Leave-one-out from the direct trainer's factor against one training, on
// Friedman #1 (d = 10, every feature standardised, kernel_scale 0.1, ridge
// 0.01), as cholesky_bench times the factor.
//
//   cholesky_loo_bench [threads [n ...]]
//     threads: a count, or "all" (the CPUs this process may run on); 1 by
//     default.  n: 2000 5000 by default.
//
// One line per n: one whole training (fill, factor, solves, results), the
// factorisation alone (best of 2), the leave-one-out diagonal and residuals
// after it (best of 2), the ratios of the leave-one-out to the training and
// to the factorisation, the processor time of all threads of the best
// factorisation and leave-one-out, the load average read before and after
// the line, and the leave-one-out's memory beside the workspace.  The
// figures of a busy machine vary: the load average says how busy it was.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <vector>

#include "benchmarks/friedman_data.h"
#include "core/kernel/simd_dispatch.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "trainers/cholesky_fit/cholesky_factor.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
#include "trainers/cholesky_fit/cholesky_solver.h"

namespace {

using kt::bench::Clock;
using kt::bench::friedman1;
using kt::bench::seconds_since;

// The processor time of the whole process (every thread) since `start`.
double processor_seconds_since(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// The one-minute load average where the system publishes it as a file
// (Linux's /proc/loadavg), else -1.
double load_average() {
  std::ifstream file("/proc/loadavg");
  double load = -1.0;
  if (!(file >> load)) return -1.0;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  std::int32_t threads = 1;
  if (argc > 1) threads = kt::parse_thread_count(argv[1]);
  if (threads < 1) {
    std::fprintf(stderr, "cholesky_loo_bench: threads must be a count or \"all\"\n");
    return 2;
  }
  std::vector<std::int32_t> sizes;
  for (int a = 2; a < argc; ++a) sizes.push_back(static_cast<std::int32_t>(std::atoi(argv[a])));
  if (sizes.empty()) sizes = {2000, 5000};

  std::printf("# %d threads of %d CPUs, SIMD target %s\n", threads, kt::available_cpus(),
              kt::simd::target_name(kt::cholesky_loo_target(kt::simd_best)));
  std::printf("# %6s %7s %10s %9s %9s %7s %7s %9s %9s %6s %6s %7s\n", "n", "threads", "training_s",
              "factor_s", "loo_s", "loo/fit", "loo/fac", "fac_cpu_s", "loo_cpu_s", "load0", "load1",
              "loo_MB");
  for (const std::int32_t n : sizes) {
    const double load_before = load_average();
    std::vector<double> X, y;
    friedman1(n, X, y);
    std::vector<double> block(static_cast<std::size_t>(kt::cholesky_workspace_doubles(n)), 0.0);
    std::vector<double> alpha(static_cast<std::size_t>(n), 0.0);
    std::vector<double> scratch(
        static_cast<std::size_t>(kt::cholesky_loo_scratch_doubles(n, threads)));
    std::vector<double> c(static_cast<std::size_t>(n)), r(static_cast<std::size_t>(n));
    double bias, evaluations, primal, dual;
    kt::TrainingProblem problem{.X = X.data(),
                                .y = y.data(),
                                .d = 10,
                                .n = n,
                                .kernel_scale = 0.1,
                                .ridge = 0.01,
                                .tol = 1e-3,
                                .threads = threads};
    const kt::TrainingResults results{alpha.data(), &bias, &evaluations, &primal, &dual};
    const kt::CholeskyWorkspace work = kt::cholesky_workspace_in(block.data(), n);

    const Clock::time_point start = Clock::now();
    const kt::CholeskyRunInfo info = kt::cholesky_fit_solve(problem, work, results);
    const double training = seconds_since(start);
    if (info.stop != kt::CholeskyStop::solved) {
      std::fprintf(stderr, "cholesky_loo_bench: n = %d did not solve\n", n);
      return 1;
    }

    double loo = 1e300, loo_cpu = 1e300;
    for (int repeat = 0; repeat < 2; ++repeat) {
      const std::clock_t p0 = std::clock();
      const Clock::time_point t0 = Clock::now();
      kt::cholesky_loo_diagonal(work, n, threads, kt::simd_best, nullptr, scratch.data(), c.data());
      kt::loo_residuals(alpha.data(), c.data(), n, 1, r.data());
      const double t = seconds_since(t0);
      if (t < loo) loo = t;
      const double p = processor_seconds_since(p0);
      if (p < loo_cpu) loo_cpu = p;
    }
    const double mse = kt::loo_mean_squared_residual(r.data(), n);

    // The factor alone, on H formed again from the upper copy (the factor
    // that the leave-one-out read is then gone; it has been timed).
    const std::int64_t nn = n;
    double factor = 1e300, factor_cpu = 1e300;
    kt::Team team = kt::team_start(threads);
    for (int repeat = 0; repeat < 2; ++repeat) {
      for (std::int32_t j = 0; j < n; ++j) {
        work.matrix[j + j * nn] = problem.ridge + work.kernel_diagonal[j];
        for (std::int32_t i = j + 1; i < n; ++i) work.matrix[i + j * nn] = work.matrix[j + i * nn];
      }
      const std::clock_t p0 = std::clock();
      const Clock::time_point t0 = Clock::now();
      const kt::CholeskyFactorResult f = kt::cholesky_factor(
          work.matrix, n, work.row_panel, work.col_panel, team, kt::simd_best, nullptr);
      const double t = seconds_since(t0);
      if (f.pivot >= 0) return 1;
      if (t < factor) factor = t;
      const double p = processor_seconds_since(p0);
      if (p < factor_cpu) factor_cpu = p;
    }
    kt::team_stop(team);

    std::printf(
        "  %6d %7d %10.4f %9.4f %9.4f %7.2f %7.2f %9.4f %9.4f %6.1f %6.1f %7.1f"
        "   (loo mse %.4f)\n",
        n, threads, training, factor, loo, loo / training, loo / factor, factor_cpu, loo_cpu,
        load_before, load_average(), kt::cholesky_loo_bytes(n, threads) / 1e6, mse);
    std::fflush(stdout);
  }
  return 0;
}

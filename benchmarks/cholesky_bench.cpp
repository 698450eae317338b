// The direct trainer's blocked Cholesky factorisation, timed on H = K +
// ridge*I of Friedman #1 (d = 10, every feature standardised, kernel_scale
// 0.1, ridge 0.01), and the whole training (fill, factor, solves, results).
//
//   cholesky_bench [threads [n ...]]
//     threads: a count, or "all" (the CPUs this process may run on); 1 by
//     default.  n: 1000 2000 5000 10000 by default.
//
// One line per n: the best of the repeats (3, or 1 from n = 10000) of the
// factorisation alone, its GFLOP/s at n^3/3 flops, and one whole training.
// benchmarks/cholesky_bench.py runs it beside numpy's Cholesky.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "benchmarks/friedman_data.h"
#include "core/kernel/kernel_simd.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "trainers/cholesky_fit/cholesky_factor.h"
#include "trainers/cholesky_fit/cholesky_solver.h"

using kt::bench::Clock;
using kt::bench::friedman1;
using kt::bench::seconds_since;

int main(int argc, char** argv) {
  std::int32_t threads = 1;
  if (argc > 1) threads = kt::parse_thread_count(argv[1]);
  if (threads < 1) {
    std::fprintf(stderr, "cholesky_bench: threads must be a count or \"all\"\n");
    return 2;
  }
  std::vector<std::int32_t> sizes;
  for (int a = 2; a < argc; ++a) sizes.push_back(static_cast<std::int32_t>(std::atoi(argv[a])));
  if (sizes.empty()) sizes = {1000, 2000, 5000, 10000};

  std::printf("# %d threads of %d CPUs, SIMD target %s\n", threads, kt::available_cpus(),
              kt::simd::target_name(kt::cholesky_target(kt::simd_best)));
  std::printf("# %6s %8s %12s %10s %12s\n", "n", "threads", "factor_s", "GFLOP/s", "training_s");
  for (const std::int32_t n : sizes) {
    std::vector<double> X, y;
    friedman1(n, X, y);
    std::vector<double> block(static_cast<std::size_t>(kt::cholesky_workspace_doubles(n)), 0.0);
    std::vector<double> alpha(static_cast<std::size_t>(n), 0.0);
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

    // One whole training; it leaves H in the upper triangle and K's
    // diagonal aside, from which every timed factorisation starts.
    const kt::CholeskyWorkspace work = kt::cholesky_workspace_in(block.data(), n);
    const Clock::time_point start = Clock::now();
    const kt::CholeskyRunInfo info = kt::cholesky_fit_solve(problem, work, results);
    const double training = seconds_since(start);
    if (info.stop != kt::CholeskyStop::solved) {
      std::fprintf(stderr, "cholesky_bench: n = %d did not solve\n", n);
      return 1;
    }
    const std::int64_t nn = n;
    const auto restore_lower = [&] {
      for (std::int32_t j = 0; j < n; ++j) {
        work.matrix[j + j * nn] = problem.ridge + work.kernel_diagonal[j];
        for (std::int32_t i = j + 1; i < n; ++i) work.matrix[i + j * nn] = work.matrix[j + i * nn];
      }
    };

    kt::Team team = kt::team_start(threads);
    const int repeats = n >= 10000 ? 1 : 3;
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
      restore_lower();
      const Clock::time_point t0 = Clock::now();
      const kt::CholeskyFactorResult factor = kt::cholesky_factor(
          work.matrix, n, work.row_panel, work.col_panel, team, kt::simd_best, nullptr);
      const double t = seconds_since(t0);
      if (factor.pivot >= 0) return 1;
      if (t < best) best = t;
    }
    kt::team_stop(team);
    const double flops = static_cast<double>(n) * n * n / 3.0;
    std::printf("  %6d %8d %12.4f %10.2f %12.4f\n", n, threads, best, flops / best * 1e-9,
                training);
    std::fflush(stdout);
  }
  return 0;
}

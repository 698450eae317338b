// The direct trainer's problem, workspace and results held in vectors, so
// that tests and benchmarks can run it without a host and inspect everything.
#pragma once

#include <cstdint>
#include <vector>

#include "trainers/cholesky_fit/cholesky_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt::testing {

struct CholeskyFixture {
  std::vector<double> X;
  std::vector<double> y;
  std::int32_t d = 1;
  double kernel_scale = 0.5;
  double ridge = 0.1;
  double tol = 1e-12;
  std::int32_t threads = 1;
  std::int32_t simd_target = simd_best;
  const RunMonitor* monitor = nullptr;

  std::vector<double> block, alpha;  // the workspace, zero-filled, in one block
  CholeskyWorkspace work{};
  double bias = -1, kernel_evaluations = -1, primal_objective = -1, dual_objective = -1;
  CholeskyRunInfo info{};

  std::int32_t n() const { return static_cast<std::int32_t>(X.size()) / d; }

  TrainingProblem problem() const {
    TrainingProblem p{.X = X.data(),
                      .y = y.data(),
                      .d = d,
                      .n = n(),
                      .kernel_scale = kernel_scale,
                      .ridge = ridge,
                      .tol = tol,
                      .threads = threads,
                      .monitor = monitor};
    p.simd_target = simd_target;
    return p;
  }

  void prepare() {
    block.assign(static_cast<std::size_t>(cholesky_workspace_doubles(n())), 0.0);
    alpha.assign(static_cast<std::size_t>(n()), 0.0);
    work = cholesky_workspace_in(block.data(), n());
  }

  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }

  void run() {
    prepare();
    info = cholesky_fit_solve(problem(), work, results());
  }
  void run_reference() {
    prepare();
    info = reference::cholesky_fit_solve(problem(), work, results());
  }
};

// n patterns of d features on [-3, 3], sinc targets with noise (pair_fixture.h).
inline CholeskyFixture cholesky_sinc_fixture(std::int32_t n, std::int32_t d) {
  const PairFixture source = sinc_fixture(n, d);
  CholeskyFixture f;
  f.X = source.X;
  f.y = source.y;
  f.d = d;
  return f;
}

}  // namespace kt::testing

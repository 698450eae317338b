// The conjugate-gradient trainer's problem, workspace and results held in
// vectors, so that tests can run it without a host and inspect everything.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kernel/numeric_core.h"
#include "trainers/krylov_fit/cg_solver.h"
#include "trainers/krylov_fit/reduced_system.h"
#include "tests/support/pair_fixture.h"

namespace kt::testing {

// A problem with the trainer's workspace and results held in vectors,
// zero-filled as the gateway's allocator gives them.
struct KrylovFixture {
  std::vector<double> X;
  std::vector<double> y;
  std::int32_t d = 1;
  double kernel_scale = 1.0;
  double ridge = 0.5;
  double tol = 1e-12;
  // Rows of n - 1 doubles that row_block has room for; at 0 the block is empty.
  std::int32_t h = 0;
  std::int32_t threads = 1;
  const RunMonitor* monitor = nullptr;
  TeamGrains grains{};

  std::vector<double> row_block, sq_norms, last_column, residual, previous_residual, direction,
      product, alpha;
  // These keep -1 until a solve writes them. prepare() does not reset them, so a second run starts
  // with the earlier run's values.
  double bias = -1, kernel_evaluations = -1, primal_objective = -1, dual_objective = -1;
  ReducedRunInfo info{};

  // The size is divided by d in integers, so d must not be 0 and a remainder is dropped: 10 values
  // at d = 3 give n = 3.
  std::int32_t n() const { return static_cast<std::int32_t>(X.size()) / d; }
  std::int32_t g() const { return n() - 1; }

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
    p.grains = grains;
    return p;
  }

  // Sizes every array from the current X, d and h, so set those first. With n = 5 and h = 2,
  // row_block gets 2 * 4 = 8 doubles, the four iteration vectors 4 each, and sq_norms, last_column
  // and alpha 5 each. X must hold a pattern, since count - 1 is unsigned and wraps at n = 0. The
  // returned pointers go stale when a later prepare() reallocates.
  ReducedWorkspace prepare() {
    const auto count = static_cast<std::size_t>(n());
    row_block.assign(static_cast<std::size_t>(h) * (count - 1), 0.0);
    sq_norms.assign(count, 0.0);
    last_column.assign(count, 0.0);
    for (auto* v : {&residual, &previous_residual, &direction, &product}) v->assign(count - 1, 0.0);
    alpha.assign(count, 0.0);
    return {h,
            row_block.data(),
            sq_norms.data(),
            last_column.data(),
            residual.data(),
            previous_residual.data(),
            direction.data(),
            product.data()};
  }

  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }

  void run() { run(reduced_iteration_limit(g())); }
  void run(double iteration_limit) {
    const ReducedWorkspace work = prepare();  // before results(), which points into alpha
    info = krylov_fit_solve(problem(), work, results(), iteration_limit);
  }

  // Uses sq_norms as the last run left it: empty before the first prepare(), zeros right after it.
  double kernel(std::int32_t i, std::int32_t j) const {
    return gaussian_kernel(kernel_scale, i, j, d, X.data(), sq_norms.data());
  }
};

// Only the data, kernel_scale and ridge are taken over; tol stays at this fixture's 1e-12, not the
// pair fixture's 1e-3.
inline KrylovFixture krylov_sinc_fixture(std::int32_t n, std::int32_t d) {
  const PairFixture source = sinc_fixture(n, d);
  KrylovFixture f;
  f.X = source.X;
  f.y = source.y;
  f.d = d;
  f.kernel_scale = source.kernel_scale;
  f.ridge = source.ridge;
  return f;
}

}  // namespace kt::testing

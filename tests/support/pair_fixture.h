// A pair trainer's problem, workspace and results held in vectors, so that
// solver tests can run a trainer without a host and inspect everything after.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/pair/pair_steps.h"

namespace kt::testing {

// Owns the inputs, workspace and results of one solve and lends them to the solver as raw
// pointers. A test sets the inputs, then run() sizes the arrays through prepare(), passes the
// views from problem() and results() to the given solver, and keeps the returned info. Everything
// stays readable in the vectors until the next run. The views point into this object, so it must
// outlive them and its vectors must not be resized meanwhile.
struct PairFixture {
  std::vector<double> X;
  std::vector<double> y;
  std::int32_t d = 1;
  double kernel_scale = 1.0;
  double ridge = 1.0;
  double tol = 1e-3;
  std::int32_t slot_count = 1;
  std::int32_t threads = 1;
  const RunMonitor* monitor = nullptr;
  std::int32_t simd_target = simd_best;
  TeamGrains grains{};
  const TeamSchedule* team_schedule = nullptr;

  // Workspace and results, sized by prepare().
  std::vector<double> slot_columns, gradient, sq_norms, gain, alpha;
  std::vector<std::int32_t> slot_of_pattern, pattern_of_slot;
  std::int32_t first_index = 0, second_index = 0;
  double bias = 0, kernel_evaluations = 0, primal_objective = 0, dual_objective = 0;
  PairRunInfo info{};

  // With d at 0 or below the divisor is 1, so a problem with an invalid d can still be built and
  // handed to a solver.
  std::int32_t n() const { return static_cast<std::int32_t>(X.size()) / (d > 0 ? d : 1); }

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
    p.simd_target = simd_target;
    p.team_schedule = team_schedule;
    return p;
  }

  // Zero-filled arrays, as the gateway's allocator gives them.
  PairWorkspace prepare() {
    const std::size_t count = static_cast<std::size_t>(n());
    slot_columns.assign(static_cast<std::size_t>(slot_count) * count, 0.0);
    gradient.assign(count, 0.0);
    sq_norms.assign(count, 0.0);
    gain.assign(count, 0.0);
    alpha.assign(count, 0.0);
    slot_of_pattern.assign(count, 0);
    pattern_of_slot.assign(static_cast<std::size_t>(slot_count), 0);
    PairWorkspace work{};
    work.cache = {slot_count, slot_columns.data(), slot_of_pattern.data(), pattern_of_slot.data()};
    work.gradient = gradient.data();
    work.sq_norms = sq_norms.data();
    work.gain = gain.data();
    // Unlike the arrays, the two indices and the scalar results are not reset here and carry over
    // from an earlier run.
    work.first_index = &first_index;
    work.second_index = &second_index;
    return work;
  }

  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }

  // Runs `solve` (a pair trainer's solve function) on fresh arrays.
  template <class Solve>
  void run(Solve solve, std::int32_t iteration_limit = pair_iteration_limit) {
    // Must come before results(), because sizing alpha can move its storage.
    PairWorkspace work = prepare();
    info = solve(problem(), work, results(), iteration_limit);
  }
};

// Patterns on a noisy sinc curve, deterministic, d features each.
inline PairFixture sinc_fixture(std::int32_t n, std::int32_t d) {
  PairFixture f;
  f.d = d;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto uniform = [&state] {
    // Unsigned arithmetic wraps modulo 2^64, which the generator relies on. The top 53 bits scaled
    // by 2^-53 give a double in [0, 1).
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  // Each pattern draws its d features and then one noise value, so for the same d a smaller n
  // yields the first patterns of a larger one.
  for (std::int32_t j = 0; j < n; ++j) {
    double r2 = 0;
    for (std::int32_t k = 0; k < d; ++k) {
      const double x = 6.0 * uniform() - 3.0;
      f.X.push_back(x);
      r2 += x * x;
    }
    // A pattern at the origin would give 0 / 0 below; it gets the target of r = 1 instead.
    const double r = r2 > 0 ? std::sqrt(r2) : 1.0;
    f.y.push_back(std::sin(3.0 * r) / (3.0 * r) + 0.1 * (uniform() - 0.5));
  }
  f.kernel_scale = 0.5;
  f.ridge = 0.1;
  return f;
}

}  // namespace kt::testing

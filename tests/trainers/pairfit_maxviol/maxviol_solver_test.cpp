// The maximal-violating-pair solver on small problems with known results.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

using testing::PairFixture;

// Runs the maximal-violating-pair solver on tiny fixtures whose results can be worked out by hand
// and checks the stop, the iteration and kernel-value counts, and the results, down to signs of
// zero and NaN. Tests set the fixture's fields first, then go through this helper, which passes
// the solver and limit to the fixture; the results are read back from the same object. The slot
// test calls slot_for_counter directly instead.
void run_maxviol(PairFixture& f, std::int32_t limit = pair_iteration_limit) {
  f.run(pairfit_maxviol_solve, limit);
}

TEST(MaxviolSolver, TwoPatternsAtOnePointTakeOneStep) {
  for (std::int32_t slots : {1, 2}) {
    // Coincident patterns have equal kernel values at any scale, so the curvature is just 2 *
    // ridge = 2.
    for (double scale : {0.0, 0.5, 1e3}) {
      PairFixture f;
      f.X = {0.75, 0.75};
      f.y = {1, -1};
      f.kernel_scale = scale;
      f.ridge = 1;
      f.tol = 0.001;
      f.slot_count = slots;
      run_maxviol(f);
      EXPECT_EQ(f.info.iterations, 1);
      // The gradient starts at -y = (-1, 1); its gap 2 over curvature 2 gives a step of 1.
      EXPECT_EQ(f.alpha, (std::vector<double>{1, -1}));
      EXPECT_EQ(f.gradient[0], 0.0);
      // EXPECT_EQ takes -0.0 for 0.0, so the sign needs its own check.
      EXPECT_FALSE(std::signbit(f.gradient[0]));
      EXPECT_FALSE(std::signbit(f.gradient[1]));
      EXPECT_EQ(f.bias, 0.0);
      EXPECT_TRUE(std::signbit(f.bias));  // (0 + 0) * -0.5
      EXPECT_EQ(f.kernel_evaluations, 5);
      EXPECT_EQ(f.primal_objective, 1);
      EXPECT_EQ(f.dual_objective, 1);
    }
  }
}

TEST(MaxviolSolver, NoIterationWhenTolCoversTheHalfSpread) {
  // F = -y = (-3, -1, 2): half spread 2.5.
  for (double tol : {2.5, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
    PairFixture f;
    f.X = {0, 10, 20};
    f.y = {3, 1, -2};
    f.tol = tol;
    f.slot_count = 2;
    run_maxviol(f);
    EXPECT_EQ(f.info.iterations, 0);
    EXPECT_EQ(f.alpha, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(f.kernel_evaluations, 0);
    EXPECT_EQ(f.bias, 0.5);  // half the sum of the largest and smallest target
    // The errors around bias 0.5 are 2.5, 0.5 and -2.5.
    EXPECT_EQ(f.primal_objective, 0.5 * (6.25 + 0.25 + 6.25));
    EXPECT_EQ(f.dual_objective, 0.0);
    EXPECT_FALSE(std::signbit(f.dual_objective));
  }
}

TEST(MaxviolSolver, OnePattern) {
  for (double ridge : {1.0, 0.0}) {
    PairFixture f;
    f.X = {2.0};
    f.y = {-0.7};
    f.ridge = ridge;
    // A single gradient value has spread 0, which even a zero tol covers.
    f.tol = 0;
    run_maxviol(f);
    EXPECT_EQ(f.info.iterations, 0);
    EXPECT_EQ(f.alpha, (std::vector<double>{0}));
    EXPECT_EQ(f.bias, -0.7);
    EXPECT_EQ(f.kernel_evaluations, 0);
    EXPECT_EQ(f.dual_objective, 0);
    if (ridge == 0)
      EXPECT_TRUE(std::isnan(f.primal_objective));  // 0 / 0
    else
      EXPECT_EQ(f.primal_objective, 0);
  }
}

TEST(MaxviolSolver, StopsAtTheIterationLimitWithTheStateReached) {
  PairFixture limited = testing::sinc_fixture(30, 2);
  limited.slot_count = 4;
  run_maxviol(limited, 5);
  EXPECT_TRUE(limited.info.stopped_at_limit);
  EXPECT_EQ(limited.info.iterations, 5);
  // Each iteration counts 2n + 1 kernel values: 2 * 30 + 1 = 61, as 2 * 2 + 1 = 5 for two
  // patterns.
  EXPECT_EQ(limited.kernel_evaluations, 61.0 * 5);

  // The same problem without the small limit needs more than 5 steps, so the limit did cut the
  // first run short.
  PairFixture free_run = testing::sinc_fixture(30, 2);
  free_run.slot_count = 4;
  run_maxviol(free_run);
  EXPECT_FALSE(free_run.info.stopped_at_limit);
  EXPECT_GT(free_run.info.iterations, 5);
}

TEST(MaxviolSolver, FillSlotsFollowTheCounter) {
  // slot_count -> slots of (i_lo, i_up) in iterations 1 to 4.
  const std::vector<std::vector<std::int32_t>> table = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 1, 0, 1, 0, 1, 0, 1},
      {0, 1, 2, 0, 1, 2, 0, 1},
      {0, 1, 2, 3, 0, 1, 2, 3},
  };
  for (std::int32_t slots = 1; slots <= 4; ++slots) {
    // Iteration k uses counts 2k and 2k + 1; with 3 slots, the second iteration's 2 and 3 give
    // slots 2 and 0.
    std::int32_t counter = -1;
    for (std::int32_t k = 0; k < 4; ++k) {
      counter += 2;
      EXPECT_EQ(slot_for_counter(counter - 1, slots), table[slots - 1][2 * k]);
      EXPECT_EQ(slot_for_counter(counter, slots), table[slots - 1][2 * k + 1]);
    }
  }
}

TEST(MaxviolSolver, ZeroRidgeOnCoincidentPatternsEndsInNaN) {
  PairFixture f;
  f.X = {1.0, 1.0, 3.0};
  f.y = {1, -1, 0.5};
  f.ridge = 0;
  f.slot_count = 3;
  // Patterns 0 and 1 are the extreme pair with curvature 0, so the step is 2 / 0 = inf; inf - inf
  // then makes the gradient NaN, which ends the loop.
  run_maxviol(f);
  EXPECT_EQ(f.info.iterations, 1);
  EXPECT_TRUE(std::isinf(f.alpha[0]));
  EXPECT_TRUE(std::isnan(f.bias));
  EXPECT_TRUE(std::isnan(f.dual_objective));
}

}  // namespace
}  // namespace kt

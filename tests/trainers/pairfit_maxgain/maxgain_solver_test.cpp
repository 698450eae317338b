// The second-order pair solver on small problems with known results.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

using testing::PairFixture;

void run_maxgain(PairFixture& f, std::int32_t limit = pair_iteration_limit) {
  f.run(pairfit_maxgain_solve, limit);
}

// Equal as doubles and in the sign of zero.
void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected,
                      const char* what, int iteration) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_EQ(actual[k], expected[k]) << what << " " << k << " after iteration " << iteration;
    EXPECT_EQ(std::signbit(actual[k]), std::signbit(expected[k]))
        << what << " " << k << " after iteration " << iteration;
  }
}

// Three patterns so far apart that every kernel value between two of them
// is 0: each column of K + I is 2 at its own pattern and 0 elsewhere.
PairFixture three_far_patterns(std::int32_t slot_count) {
  PairFixture f;
  f.X = {0, 10, 20};
  f.y = {3, 1, -2};
  f.kernel_scale = 100;
  f.ridge = 1;
  f.tol = 0.01;
  f.slot_count = slot_count;
  return f;
}

TEST(MaxgainSolver, ThreeFarPatternsIterationByIteration) {
  struct Iteration {
    std::int32_t partner;
    double step;
    std::vector<double> gain;  // as the iteration leaves it; gain[0] marks i_first = 0
    std::vector<std::int32_t> pattern_of_slot, slot_of_pattern;
  };
  // The gain of i_first is +0.0; a zero gradient gap elsewhere gives -0.0.
  // Iteration 2 starts from the largest gradient entry, tied at 0 and 2.
  // Iteration 2's partner fill evicts pattern 0 from slot 0; iteration 3
  // refills it into slot 1, evicting pattern 2, which as the partner then
  // goes to slot 2.  Iterations 4 to 6 hit on both columns.
  const std::vector<Iteration> expected = {
      {2, -1.25, {+0.0, -2, -12.5}, {1, 3, 0}, {1, 0, 2}},
      {1, 0.125, {+0.0, -0.125, -0.0}, {2, 3, 0}, {0, 1, 2}},
      {2, -0.0625, {+0.0, -0.0, -0.03125}, {2, 1, 3}, {2, 1, 3}},
      {1, 0.03125, {+0.0, -0.0078125, -0.0}, {2, 1, 3}, {2, 1, 3}},
      {2, -0.015625, {+0.0, -0.0, -0.001953125}, {2, 1, 3}, {2, 1, 3}},
      {1, 0.0078125, {+0.0, -0.00048828125, -0.0}, {2, 1, 3}, {2, 1, 3}},
  };

  std::vector<double> previous_alpha = {0, 0, 0};
  for (int t = 1; t <= 6; ++t) {
    const Iteration& it = expected[static_cast<std::size_t>(t - 1)];
    PairFixture f = three_far_patterns(3);
    run_maxgain(f, t);
    ASSERT_EQ(f.info.iterations, t);
    EXPECT_EQ(f.info.stopped_at_limit, t < 6) << t;  // the sixth iteration reaches tol
    EXPECT_EQ(f.kernel_evaluations, 7.0 * t);

    // Only alpha[0] and alpha[partner] move, by -step and +step.
    std::vector<double> moved = previous_alpha;
    moved[0] = moved[0] - it.step;
    moved[static_cast<std::size_t>(it.partner)] = it.step + moved[static_cast<std::size_t>(it.partner)];
    expect_same_bits(f.alpha, moved, "alpha", t);
    expect_same_bits(f.gain, it.gain, "gain", t);
    EXPECT_EQ(f.pattern_of_slot, it.pattern_of_slot) << t;
    EXPECT_EQ(f.slot_of_pattern, it.slot_of_pattern) << t;
    // Every bound slot holds its pattern's column of K + I.
    for (std::int32_t s = 0; s < 3; ++s) {
      const std::int32_t held = f.pattern_of_slot[static_cast<std::size_t>(s)] - 1;
      if (held < 0) continue;
      for (std::int32_t k = 0; k < 3; ++k)
        EXPECT_EQ(f.slot_columns[static_cast<std::size_t>(3 * s + k)], k == held ? 2.0 : 0.0);
    }
    previous_alpha = f.alpha;
  }
}

TEST(MaxgainSolver, ThreeFarPatternsFinalValuesWithAnyCache) {
  for (std::int32_t slots : {3, 2, 1}) {
    PairFixture f = three_far_patterns(slots);
    run_maxgain(f);
    EXPECT_EQ(f.info.iterations, 6) << slots;
    EXPECT_FALSE(f.info.stopped_at_limit);
    EXPECT_EQ(f.alpha, (std::vector<double>{1.1640625, 0.1640625, -1.328125})) << slots;
    EXPECT_EQ(f.gradient, (std::vector<double>{-0.671875, -0.671875, -0.65625})) << slots;
    EXPECT_EQ(f.bias, 0.6640625);
    EXPECT_EQ(f.kernel_evaluations, 42);
    EXPECT_EQ(f.primal_objective, 3.166717529296875);
    EXPECT_EQ(f.dual_objective, 3.1666259765625);
  }
}

TEST(MaxgainSolver, TwoPatternsAtOnePointTakeOneStep) {
  for (std::int32_t slots : {1, 2}) {
    for (double scale : {0.0, 0.5, 1e3}) {
      PairFixture f;
      f.X = {0.75, 0.75};
      f.y = {1, -1};
      f.kernel_scale = scale;
      f.ridge = 1;
      f.tol = 0.001;
      f.slot_count = slots;
      run_maxgain(f);
      EXPECT_EQ(f.info.iterations, 1);
      // Column 0 of K + I is (2, 1): gain[1] = -(2 * 2) / (2 - 1).
      expect_same_bits(f.gain, {+0.0, -4.0}, "gain", 1);
      EXPECT_EQ(f.alpha, (std::vector<double>{1, -1}));
      expect_same_bits(f.gradient, {+0.0, +0.0}, "gradient", 1);
      EXPECT_EQ(f.bias, 0.0);
      EXPECT_TRUE(std::signbit(f.bias));  // (0 + 0) * -0.5
      EXPECT_EQ(f.kernel_evaluations, 5);
      EXPECT_EQ(f.primal_objective, 1);
      EXPECT_EQ(f.dual_objective, 1);
      // With one slot the partner's fill evicts the column of i_first.
      EXPECT_EQ(f.slot_of_pattern, (slots == 1 ? std::vector<std::int32_t>{0, 1}
                                               : std::vector<std::int32_t>{1, 2}));
    }
  }
}

TEST(MaxgainSolver, PartnerIsChosenByGainNotByGradientGap) {
  // F = -y = (-2, -1, 0).  Pattern 2 has the larger gap to pattern 0 but is
  // far from it (K near 0); pattern 1 is close (K = exp(-0.09)), so its
  // denominator (ridge + 1) - K is small and its gain the larger.
  PairFixture f;
  f.X = {0.0, 0.3, 10.0};
  f.y = {2, 1, 0};
  f.kernel_scale = 1;
  f.ridge = 0.1;
  f.tol = 1e-3;
  f.slot_count = 3;
  run_maxgain(f, 1);
  const double k01 = std::exp(-0.09);
  EXPECT_EQ(f.gain[0], 0.0);
  EXPECT_NEAR(f.gain[1], -1.0 / (1.1 - k01), 1e-12);
  EXPECT_NEAR(f.gain[2], -4.0 / 1.1, 1e-12);
  EXPECT_EQ(f.alpha[2], 0.0);  // partner 1, not the maximal violator 2
  EXPECT_NEAR(f.alpha[0], 1.0 / (2.2 - 2 * k01), 1e-12);
  EXPECT_EQ(f.alpha[1], -f.alpha[0]);
}

TEST(MaxgainSolver, NoIterationWhenTolCoversTheHalfSpread) {
  // F = -y = (-3, -1, 2): half spread 2.5.
  for (double tol : {2.5, 3.0, std::numeric_limits<double>::quiet_NaN()}) {
    PairFixture f = three_far_patterns(2);
    f.tol = tol;
    run_maxgain(f);
    EXPECT_EQ(f.info.iterations, 0);
    EXPECT_FALSE(f.info.stopped_at_limit);
    expect_same_bits(f.alpha, {+0.0, +0.0, +0.0}, "alpha", 0);
    EXPECT_EQ(f.kernel_evaluations, 0);
    EXPECT_EQ(f.bias, 0.5);  // half the sum of the largest and smallest target
    EXPECT_EQ(f.primal_objective, 0.5 * (6.25 + 0.25 + 6.25));
    EXPECT_EQ(f.dual_objective, 0.0);
    EXPECT_FALSE(std::signbit(f.dual_objective));
    // Neither the gain nor any cache column is written.
    EXPECT_EQ(f.gain, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(f.slot_columns, std::vector<double>(6, 0.0));
    EXPECT_EQ(f.slot_of_pattern, (std::vector<std::int32_t>{0, 0, 0}));
  }
  // One pattern: nothing to pair with.
  PairFixture one;
  one.X = {2.0};
  one.y = {-0.7};
  run_maxgain(one);
  EXPECT_EQ(one.info.iterations, 0);
  EXPECT_EQ(one.alpha, (std::vector<double>{0}));
  EXPECT_EQ(one.bias, -0.7);
  EXPECT_EQ(one.primal_objective, 0);
  EXPECT_EQ(one.dual_objective, 0);
}

}  // namespace
}  // namespace kt

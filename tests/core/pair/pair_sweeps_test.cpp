// The fused sweeps against the plain loops they replace, on vectors built
// to hit the scans' rules: ties, signed zeros, infinities and NaNs at every
// position, and every length around the vector widths.  Each case runs on
// every compiled target.
#include "core/pair/pair_sweeps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/kernel/simd_dispatch.h"
#include "core/kernel/numeric_core.h"
#include "core/pair/pair_steps.h"

namespace kt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs the body on every compiled target that this processor supports.
// The body gets the target to pass to the sweeps.
template <class Body>
void on_every_target(Body body) {
  for (std::int32_t t = 0; t < simd::target_count(); ++t) {
    if (!simd::target_supported(t)) continue;
    SCOPED_TRACE(std::string("target ") + simd::target_name(t));
    body(t);
  }
}

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
  }
  // Small integers and their halves, so that ties and signed zeros are common.
  double value() { return (static_cast<double>(next() % 7) - 3.0) * 0.5; }
};

// A vector of `count` values with the specials planted at the given positions.
std::vector<double> planted(Random& random, std::int32_t count,
                            const std::vector<std::pair<std::int32_t, double>>& specials) {
  std::vector<double> v(static_cast<std::size_t>(count));
  for (double& x : v) x = random.value();
  for (const auto& [at, value] : specials)
    if (at < count) v[static_cast<std::size_t>(at)] = value;
  return v;
}

// Special values to plant, each as one case with its positions.
std::vector<std::vector<std::pair<std::int32_t, double>>> plantings(std::int32_t count) {
  std::vector<std::vector<std::pair<std::int32_t, double>>> cases = {{}};
  const std::int32_t last = count - 1;
  for (const double special : {nan, inf, -inf, -0.0}) {
    for (const std::int32_t at : {0, 1, 3, 4, 5, count / 2, last - 1, last})
      if (at >= 0) cases.push_back({{at, special}});
  }
  cases.push_back({{2, nan}, {last, nan}});
  cases.push_back({{1, nan}, {count / 2, nan}, {count / 2 + 1, inf}});
  cases.push_back({{0, nan}, {1, -inf}, {last, inf}});
  cases.push_back({{count / 3, inf}, {count / 2, inf}, {last, -inf}});
  return cases;
}

TEST(FusedSweeps, UpdateAndScanMatchThePlainLoops) {
  on_every_target([](std::int32_t target) {
    Random random{42};
    for (std::int32_t count = 1; count <= 37; ++count) {
      for (const auto& specials : plantings(count)) {
        for (const bool with_first : {true, false}) {
          // The specials sit in the columns, so they reach the gradient
          // through the arithmetic of the update, as in a run.
          const std::vector<double> gradient = planted(random, count, {});
          const std::vector<double> sub =
              planted(random, count, with_first ? specials : decltype(specials){});
          const std::vector<double> add = planted(random, count, specials);
          const double step = random.value() + 0.25;

          std::vector<double> expected = gradient;
          if (with_first) subtract_scaled_column(expected.data(), step, sub.data(), count);
          add_scaled_column(expected.data(), step, add.data(), count);
          std::int32_t lo_expected = -1, up_expected = -1;
          const double min_expected = argmin_scan(expected.data(), count, &lo_expected);
          const double max_expected = argmax_scan(expected.data(), count, &up_expected);

          std::vector<double> actual = gradient;
          std::int32_t lo = -1, up = -1;
          const GradientExtremes extremes = update_gradient_and_scan(
              target, actual.data(), step, with_first ? sub.data() : nullptr, add.data(), count,
              &lo, &up);

          SCOPED_TRACE("count " + std::to_string(count) + " planted " +
                       std::to_string(specials.size()));
          for (std::int32_t k = 0; k < count; ++k)
            ASSERT_TRUE(same_bits(actual[k], expected[k])) << "gradient " << k;
          EXPECT_EQ(lo, lo_expected);
          EXPECT_EQ(up, up_expected);
          EXPECT_TRUE(same_bits(extremes.f_min, min_expected));
          EXPECT_TRUE(same_bits(extremes.f_max, max_expected));
        }
      }
    }
  });
}

// The scans' own rules, with the specials placed in the gradient directly:
// adding 1 * (-0.0) leaves every value as it is, signed zeros and NaNs too.
TEST(FusedSweeps, ScanRulesOnPlacedValues) {
  struct Case {
    std::vector<double> v;
    std::int32_t lo, up;
  };
  const std::vector<Case> cases = {
      {{1, 7, nan, 2, 3, 0, 0, 0, 0}, 5, 4},               // argmax restarts after the NaN
      {{1, 7, 0, 0, 0, 0, 0, 0, nan}, 2, 8},               // a NaN last element is the maximum
      {{nan, 2, 5, 1, 1, 1, 1, 1, 1, 1}, 0, 2},            // a NaN first element is the minimum
      {{-0.0, 0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 0.0}, 0, 0},  // zeros tie: the earliest wins
      {{0.0, 1, 1, 1, -0.0, 1, 1, 1, 1}, 0, 1},
      {{3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1}, 9, 0},
      {{inf, inf, inf, inf, inf, inf, inf, inf}, 0, 0},
      {{inf, nan, nan, nan, nan, nan, nan, nan, nan}, 0, 8},
      {{2, nan, nan, nan, 5, 4, 5, 4, 5, 4}, 0, 4},
  };
  on_every_target([&](std::int32_t target) {
    for (const Case& c : cases) {
      const auto count = static_cast<std::int32_t>(c.v.size());
      const std::vector<double> minus_zero(c.v.size(), -0.0);
      std::vector<double> g = c.v;
      std::int32_t lo = -1, up = -1;
      const GradientExtremes e = update_gradient_and_scan(target, g.data(), 1.0, nullptr,
                                                          minus_zero.data(), count, &lo, &up);
      for (std::size_t k = 0; k < g.size(); ++k) ASSERT_TRUE(same_bits(g[k], c.v[k]));
      std::int32_t lo_expected = -1, up_expected = -1;
      const double min_expected = argmin_scan(c.v.data(), count, &lo_expected);
      const double max_expected = argmax_scan(c.v.data(), count, &up_expected);
      EXPECT_EQ(lo, c.lo);
      EXPECT_EQ(up, c.up);
      EXPECT_EQ(lo, lo_expected);
      EXPECT_EQ(up, up_expected);
      EXPECT_TRUE(same_bits(e.f_min, min_expected));
      EXPECT_TRUE(same_bits(e.f_max, max_expected));
    }
  });
}

TEST(FusedSweeps, GainAndPartnerMatchThePlainLoops) {
  on_every_target([](std::int32_t target) {
    Random random{7};
    for (std::int32_t count = 1; count <= 37; ++count) {
      for (const auto& specials : plantings(count)) {
        for (const double ridge : {0.5, 0.0}) {
          const std::vector<double> gradient = planted(random, count, specials);
          // Column entries of 1 with ridge 0 give zero denominators.
          std::vector<double> column = planted(random, count, {});
          for (double& c : column) c = c > 0 ? 1.0 : c * 0.25;
          const auto i_first = static_cast<std::int32_t>(random.next() % static_cast<std::uint64_t>(count));
          const double g = gradient[static_cast<std::size_t>(i_first)];

          std::vector<double> expected(static_cast<std::size_t>(count));
          for (std::int32_t k = 0; k < count; ++k) {
            const double delta = g - gradient[k];
            expected[k] = -((delta * delta) / ((ridge + 1.0) - column[k]));
          }
          expected[i_first] = +0.0;
          std::int32_t partner_expected = -1;
          argmin_scan(expected.data(), count, &partner_expected);

          std::vector<double> gain(static_cast<std::size_t>(count), -1.0);
          const std::int32_t partner = gain_and_partner(target, gain.data(), gradient.data(), g,
                                                        column.data(), ridge, i_first, count);
          SCOPED_TRACE("count " + std::to_string(count) + " first " + std::to_string(i_first));
          for (std::int32_t k = 0; k < count; ++k)
            ASSERT_TRUE(same_bits(gain[k], expected[k])) << "gain " << k;
          EXPECT_EQ(partner, partner_expected);
        }
      }
    }
  });
}

}  // namespace
}  // namespace kt

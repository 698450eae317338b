// The working size derived from cache_budget and the elapsed time.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "core/call_contract.h"

namespace kt {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(WorkingSize, FollowsTheBudget) {
  struct Case {
    double budget;
    std::int32_t divisor, limit, expected;
  };
  const Case cases[] = {
      {70, 10, 10, 1},              // 70 / 10 * 0.25 = 1.75
      {40, 10, 10, 1},              // 4n: one slot
      {39.9, 10, 10, 0},            // below 4n: the pair trainers raise this to 1
      {400, 10, 10, 10},            // 4n^2: the limit
      {1e300, 10, 10, 10},          // huge: limited before the conversion
      {inf, 10, 10, 10},            // infinite: the limit
      {0, 9, 9, 0},                 // conjugate gradients with no precomputed rows
      {4 * 9 * 9, 9, 9, 9},         // 4 (n-1)^2: every row
      {4.0 * 1, 1, 1, 1},           // n = 2 for conjugate gradients: h = 1 from 4 up
      {3.99, 1, 1, 0},
      {1e18, 2000000000, 2000000000, 125000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(working_size(c.budget, c.divisor, c.limit), c.expected) << c.budget;
}

TEST(ElapsedTime, MultipliesTheMillisecondsByOneThousandth) {
  EXPECT_EQ(elapsed_seconds_between(5, 5), 0.0);
  EXPECT_EQ(elapsed_seconds_between(1000, 4321), 3321 * 0.001);
  // 0.001 * count and count / 1000 differ in the last bit for some counts.
  std::int64_t differing = 0;
  for (std::int64_t ms = 1; ms < 2000; ++ms) {
    EXPECT_EQ(elapsed_seconds_between(0, ms), static_cast<double>(ms) * 0.001);
    differing += static_cast<double>(ms) * 0.001 != static_cast<double>(ms) / 1000.0;
  }
  EXPECT_GT(differing, 0);
}

}  // namespace
}  // namespace kt

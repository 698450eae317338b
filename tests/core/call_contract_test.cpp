// The working size derived from cache_budget, the elapsed time, and the
// message texts that the MEX gateways and the Python module share.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/call_contract.h"

namespace kt {
namespace {

// Pins the functions of core/call_contract.h to exact results, with no tolerance for rounding or
// wording. Sizes and messages are driven by tables: each row holds the arguments or the finished
// message next to the expected value, and one loop compares them all. The time and report tests
// compute their expectations in place, from arithmetic or text lengths. The tests share this
// constant and no mutable state, so they can run in any order.
constexpr double inf = std::numeric_limits<double>::infinity();

// The expected sizes follow budget / divisor * 0.25, cut to a whole number and capped at limit. In
// the last row 1e18 / 2e9 = 5e8, and a quarter of that is 125000000, still below the limit.
TEST(WorkingSize, FollowsTheBudget) {
  struct Case {
    // A double, because rows such as 1e300 and infinity lie far outside the integer range of the
    // result.
    double budget;
    // The pair trainers' rows use n for both divisor and limit; the conjugate-gradient rows use n
    // - 1, so 9 stands for ten patterns.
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
  // Arguments are start, then end: 4321 - 1000 = 3321 ms. EXPECT_EQ compares doubles exactly, so
  // the expected value must be formed by the same multiplication.
  EXPECT_EQ(elapsed_seconds_between(1000, 4321), 3321 * 0.001);
  // 0.001 * count and count / 1000 differ in the last bit for some counts.
  std::int64_t differing = 0;
  for (std::int64_t ms = 1; ms < 2000; ++ms) {
    EXPECT_EQ(elapsed_seconds_between(0, ms), static_cast<double>(ms) * 0.001);
    // The comparison yields 0 or 1, so this counts the inputs on which the two formulas disagree.
    differing += static_cast<double>(ms) * 0.001 != static_cast<double>(ms) / 1000.0;
  }
  // Without at least one such count, the loop above would also pass for an implementation that
  // divides by 1000.
  EXPECT_GT(differing, 0);
}

// Every message as the MEX files print it (one pattern per column) and as
// the Python module raises it (one pattern per row).
TEST(CallMessages, ReadAsTheGatewaysAndThePythonModulePrintThem) {
  constexpr PatternLayout col = PatternLayout::per_column, row = PatternLayout::per_row;
  struct Case {
    Message message;
    const char* expected;
  };
  // An empty text means the input was accepted. Rows sit on both sides of each limit: 2147483647
  // passes as an extent and 2147483648 does not; 6 targets for 5 patterns pass, while 4
  // coefficients for 3 patterns fail. In check_training_settings the first argument decides
  // whether tol may be 0, and with several bad settings kernel_scale is reported first.
  const Case cases[] = {
      {patterns_type_message("X", col), "X must be a real, full, double matrix, one pattern per column."},
      {patterns_type_message("Z", row), "Z must be a real, full, double matrix, one pattern per row."},
      {check_pattern_extents("X", 2147483648.0, 1), "X must have fewer than 2^31 rows and columns."},
      {check_pattern_extents("Z", 3, 2147483648.0), "Z must have fewer than 2^31 rows and columns."},
      {check_pattern_extents("X", 2147483647.0, 2147483647.0), ""},
      {check_pattern_count(0, 1, col), "X must have at least 1 column (one pattern per column)."},
      {check_pattern_count(1, 2, col), "X must have at least 2 columns (one pattern per column)."},
      {check_pattern_count(1, 2, row), "X must have at least 2 rows (one pattern per row)."},
      {check_pattern_count(2, 2, col), ""},
      {values_type_message("y"), "y must be a real, full, double array."},
      {check_target_count(5, 4, col), "y must hold at least as many values as X has columns (5), not 4."},
      {check_target_count(5, 0, row), "y must hold at least as many values as X has rows (5), not 0."},
      {check_target_count(5, 6, col), ""},
      {scalar_type_message("tol"), "tol must be a real numeric scalar."},
      {check_kernel_scale(-1), "kernel_scale must be finite and not negative."},
      {check_kernel_scale(0), ""},
      {check_training_settings(false, 1, 1, 1, -1), "cache_budget must be a number not below 0."},
      {check_training_settings(false, inf, -1, -1, -1), "kernel_scale must be finite and not negative."},
      {check_training_settings(false, 1, 0x1p1022, 1, 1), "ridge must be a number not below 0 and below 2^1022."},
      {check_training_settings(false, 1, 0, 0, 0), "tol must be a number above 0."},
      {check_training_settings(true, 1, 0, -1, 0), "tol must be a number not below 0."},
      {check_training_settings(true, 1, 0, 0, 0), ""},
      {check_coefficient_count(3, 2, col), "alpha must hold one value per column of X (3), not 2."},
      {check_coefficient_count(3, 4, row), "alpha must hold one value per row of X (3), not 4."},
      {check_new_pattern_length(3, 2, col), "Z must have as many rows as X (3), not 2."},
      {check_new_pattern_length(3, 2, row), "Z must have as many columns as X (3), not 2."},
      {pair_iteration_limit_message(7),
       "stopped after 7 iterations without reaching tol; the results are those of the last iteration."},
      {reduced_iteration_limit_message(9000),
       "stopped after 9000 iterations without reaching tol; the results are those of the last iteration."},
      {not_positive_definite_message(-0.5, 3),
       "direction'*A*direction = -0.5 in iteration 3: the reduced kernel system is not positive "
       "definite (ridge 0 with duplicated patterns, say) or holds values that are not finite; the "
       "results are those of the last iterate."},
  };
  // Wrapping the text in std::string makes this compare characters rather than pointers.
  for (const Case& c : cases) EXPECT_EQ(std::string(c.message.text), c.expected);
}

TEST(CallMessages, ReportLinesHoldEveryDigit) {
  const RunReport report = format_run_report(1e300, -1.7976931348623157e308, 0.25);
  // 1e300 written out in full has 301 digits, which go between the space and the full stop; a
  // shortened or cut number would change the length.
  EXPECT_EQ(std::string(report.lines[0].text).size(), std::string("Number of kernel evaluation is .\n").size() + 301);
  EXPECT_EQ(std::string(report.lines[1].text).substr(0, 22), "Objectve function is -");
  // The largest double has 309 digits before the point; the other 7 characters are the point and
  // six decimals. The minus sign is already counted in the literal.
  EXPECT_EQ(std::string(report.lines[1].text).size(), std::string("Objectve function is -\n").size() + 309 + 7);
  EXPECT_EQ(std::string(report.lines[2].text), "Elapsed time is 0.250000 seconds.\n");
}

}  // namespace
}  // namespace kt

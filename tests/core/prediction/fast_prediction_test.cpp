// The fast predictions (vectorised across the new patterns, threaded over
// them) against the plain path, bit for bit, on every compiled SIMD target
// this processor supports and at 1, 2, 3, 7 and 16 threads.  The cases aim
// at the seams of the blocking: sizes that are not multiples of the lanes,
// the tiles or the blocks of training patterns and features, a single new
// or training pattern, no features, NaN and infinity in the inputs, zeros
// in alpha next to infinite and NaN kernel values, and kernel values at the
// exponential's shortcuts (1, 0 and subnormal).
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/kernel_simd.h"
#include "core/kernel/numeric_core.h"
#include "core/prediction/prediction.h"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Equal bits, or both NaN (only a NaN's payload may differ; see prediction.h).
bool same_value(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

struct Problem {
  std::int32_t d, n, m;
  std::vector<double> X, Z, alpha, sq_norms, z_sq_norms;
  double kernel_scale, bias;

  kt::KernelExpansion model() const {
    return {X.data(), sq_norms.data(), alpha.data(), d, n, kernel_scale, bias};
  }
};

// What a case puts into the random problem before the norms are formed.
enum class Twist {
  none,
  at_training_patterns,  // Z = X: distances 0 on the diagonal, K = 1
  bad_training_pattern,  // NaN and infinity in X: every value NaN, even where alpha is 0
  bad_new_patterns,      // NaN, -infinity and an overflowing norm in Z
  zero_alpha,            // +0 and -0 in alpha, also where K is infinite
};

struct Case {
  const char* what;
  std::int32_t d, n, m;
  double kernel_scale;
  Twist twist;
};

Problem make_problem(const Case& c) {
  Problem p{c.d, c.n, c.m, {}, {}, {}, {}, {}, c.kernel_scale, -0.3125};
  std::mt19937_64 rng(static_cast<std::uint64_t>(c.d * 1000003 + c.n * 1009 + c.m));
  std::uniform_real_distribution<double> coordinate(-1.0, 1.0), coefficient(-2.0, 2.0);
  for (std::int64_t q = 0; q < std::int64_t{c.d} * c.n; ++q) p.X.push_back(coordinate(rng));
  for (std::int64_t q = 0; q < std::int64_t{c.d} * c.m; ++q) p.Z.push_back(coordinate(rng));
  for (std::int32_t j = 0; j < c.n; ++j) p.alpha.push_back(coefficient(rng));
  if (c.twist == Twist::at_training_patterns) p.Z = p.X;
  if (c.twist == Twist::bad_training_pattern) {
    p.X[3] = nan;
    p.X[static_cast<std::size_t>(c.d) * 7 + 1] = inf;
    p.alpha[0] = 0.0;  // 0 * NaN
    p.alpha[7] = 0.0;  // 0 * K(infinite coordinate)
  }
  if (c.twist == Twist::bad_new_patterns) {
    p.Z[static_cast<std::size_t>(c.d) * 5] = -inf;
    p.Z[static_cast<std::size_t>(c.d) * 6 + 2] = nan;
    p.Z[static_cast<std::size_t>(c.d) * 21] = inf;
    p.Z[p.Z.size() - 1] = 1e200;  // a finite pattern whose squared norm overflows
  }
  if (c.twist == Twist::zero_alpha) {
    for (std::size_t j = 0; j < p.alpha.size(); j += 3) p.alpha[j] = j % 2 == 0 ? 0.0 : -0.0;
  }
  p.sq_norms.resize(static_cast<std::size_t>(c.n));
  p.z_sq_norms.resize(static_cast<std::size_t>(c.m));
  kt::compute_sq_norms(p.X.data(), c.d, c.n, p.sq_norms.data());
  kt::compute_sq_norms(p.Z.data(), c.d, c.m, p.z_sq_norms.data());
  if (c.twist == Twist::zero_alpha && c.kernel_scale > 1e100) {
    // The first new pattern nearly repeats training pattern 0, so that its
    // distance rounds below 0 and, at this scale, K to infinity: alpha[0]
    // = 0 then makes 0 * K a NaN, which skipping zero coefficients misses.
    std::uniform_int_distribution<int> nudge(-1, 1);
    for (int attempt = 0; attempt < 10000; ++attempt) {
      for (std::int32_t k = 0; k < c.d; ++k)
        p.Z[static_cast<std::size_t>(k)] = p.X[static_cast<std::size_t>(k)] * (1.0 + nudge(rng) * 0x1p-52);
      kt::compute_sq_norms(p.Z.data(), c.d, 1, p.z_sq_norms.data());
      if (std::isinf(kt::pattern_kernel(c.kernel_scale, 0, c.d, p.X.data(), p.sq_norms.data(), p.Z.data(),
                                        p.z_sq_norms[0])))
        break;
    }
  }
  return p;
}


const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"Friedman-sized features, ragged sizes", 10, 1001, 389, 0.35, Twist::none},
      {"one new pattern", 3, 50, 1, 0.9, Twist::none},
      {"one training pattern", 4, 1, 45, 0.9, Twist::none},
      {"one of each", 2, 1, 1, 0.9, Twist::none},
      {"no features", 0, 40, 21, 0.9, Twist::none},
      {"one feature", 1, 33, 31, 2.5, Twist::none},
      {"a full block of features and one more", 17, 70, 23, 0.05, Twist::none},
      {"three blocks of features", 33, 65, 33, 0.02, Twist::none},
      {"at the training patterns", 5, 97, 97, 0.4, Twist::at_training_patterns},
      {"kernel values near 1", 6, 40, 19, 1e-18, Twist::none},
      {"kernel values underflowing", 6, 40, 19, 300.0, Twist::none},
      {"NaN and infinity in a training pattern", 5, 60, 50, 0.6, Twist::bad_training_pattern},
      {"NaN and infinity in new patterns", 5, 60, 50, 0.6, Twist::bad_new_patterns},
      {"zeros in alpha, at a huge scale", 3, 61, 17, 1e300, Twist::zero_alpha},
      {"zeros in alpha", 4, 90, 70, 0.5, Twist::zero_alpha},
  };
  return table;
}

const Case& find_case(const std::string& what) {
  for (const Case& c : cases())
    if (what == c.what) return c;
  throw std::runtime_error("no case " + what);
}

// Runs one test on one SIMD target: the fast path's model carries it.
class FastPrediction : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!kt::simd::target_supported(GetParam()))
      GTEST_SKIP() << kt::simd::target_name(GetParam()) << " is not supported by this processor";
  }
  kt::KernelExpansion on_target(const Problem& p) const {
    kt::KernelExpansion model = p.model();
    model.simd_target = GetParam();
    return model;
  }
};

TEST_P(FastPrediction, MatchesThePlainPathAtEveryThreadCount) {
  for (const Case& c : cases()) {
    const Problem p = make_problem(c);
    const kt::KernelExpansion model = on_target(p);
    std::vector<double> expected(static_cast<std::size_t>(c.m));
    kt::predict_patterns_reference(model, p.Z.data(), c.m, p.z_sq_norms.data(), expected.data());
    for (const std::int32_t threads : {1, 2, 3, 7, 16}) {
      // One kernel value per worker at the least, so that even these small
      // problems are split over every thread they can keep busy.
      std::vector<double> f(static_cast<std::size_t>(c.m), 12345.0);
      kt::predict_patterns(model, p.Z.data(), c.m, p.z_sq_norms.data(), f.data(), threads, 1);
      int wrong = 0;
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (same_value(f[i], expected[i])) continue;
        if (++wrong <= 3)
          ADD_FAILURE() << c.what << ", " << threads << " threads, pattern " << i << ": "
                        << f[i] << " for " << expected[i];
      }
      EXPECT_EQ(wrong, 0) << c.what << ", " << threads << " threads";
    }
  }
}

TEST_P(FastPrediction, CasesReachTheValuesTheyAimAt) {
  // The twists must produce what they are there for, or they test nothing.
  auto predict = [](const Problem& p) {
    std::vector<double> f(static_cast<std::size_t>(p.m));
    kt::predict_patterns_reference(p.model(), p.Z.data(), p.m, p.z_sq_norms.data(), f.data());
    return f;
  };
  int nan_values = 0, finite_values = 0;
  for (double v : predict(make_problem(find_case("NaN and infinity in new patterns"))))
    (std::isnan(v) ? nan_values : finite_values)++;
  EXPECT_GT(nan_values, 0);
  EXPECT_GT(finite_values, 0);
  const Problem huge = make_problem(find_case("zeros in alpha, at a huge scale"));
  EXPECT_EQ(huge.alpha[0], 0.0);
  EXPECT_TRUE(std::isnan(predict(huge)[0]));  // 0 * infinity
}

TEST_P(FastPrediction, MatchesThePlainPathOnALargeProblemAtTheDefaultSplit) {
  // Large enough for the default minimum work to start several threads.
  const Case c{"default split", 10, 1200, 1500, 0.35, Twist::none};
  const Problem p = make_problem(c);
  std::vector<double> expected(static_cast<std::size_t>(c.m)), f(expected.size());
  kt::predict_patterns_reference(p.model(), p.Z.data(), c.m, p.z_sq_norms.data(), expected.data());
  kt::predict_patterns(on_target(p), p.Z.data(), c.m, p.z_sq_norms.data(), f.data(), 16);
  for (std::size_t i = 0; i < f.size(); ++i) ASSERT_TRUE(same_value(f[i], expected[i])) << i;
}

std::string target_label(const ::testing::TestParamInfo<int>& param) {
  return kt::simd::target_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, FastPrediction, ::testing::Range(0, kt::simd::target_count()),
                         target_label);

}  // namespace

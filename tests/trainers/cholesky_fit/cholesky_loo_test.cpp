// Leave-one-out from the factor: the blocked diag(H^-1) against the plain
// loops bit for bit at several team sizes and on every SIMD target, and the
// residuals and scores against n trainings, each with one pattern left out.
#include "trainers/cholesky_fit/cholesky_loo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/kernel/numeric_core.h"
#include "core/kernel/simd_dispatch.h"
#include "tests/support/cholesky_fixture.h"

namespace kt {
namespace {

using testing::cholesky_sinc_fixture;
using testing::CholeskyFixture;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::vector<double> reference_inverse_diagonal(const CholeskyFixture& f) {
  const auto n = static_cast<std::size_t>(f.n());
  std::vector<double> out(n), scratch(n);
  reference::cholesky_inverse_diagonal(f.work.matrix, f.n(), scratch.data(), out.data());
  return out;
}

// The fast path on a scratch full of NaN, which it must not read before it
// writes.
std::vector<double> fast_inverse_diagonal(const CholeskyFixture& f, int threads,
                                          std::int32_t target) {
  const std::int32_t n = f.n();
  std::vector<double> out(static_cast<std::size_t>(n), -1.0);
  std::vector<double> scratch(static_cast<std::size_t>(cholesky_loo_scratch_doubles(n, threads)),
                              std::numeric_limits<double>::quiet_NaN());
  Team team = team_start(threads);
  EXPECT_FALSE(cholesky_inverse_diagonal(f.work.matrix, n, scratch.data(), team, target, nullptr,
                                         out.data()));
  team_stop(team);
  return out;
}

// Sizes around the panel and the row block (128) and the strip of the row
// update (96), and several panels, on ridges from well to badly conditioned.
class LooMatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(LooMatchesReference, AtEveryTeamSizeAndSize) {
  const int target = GetParam();
  if (!simd::target_supported(target))
    GTEST_SKIP() << simd::target_name(target) << " is not supported";
  struct Case {
    std::int32_t n, d;
    double ridge;
  };
  const Case cases[] = {{1, 2, 0.1},    {5, 3, 0.1},   {97, 2, 1e-3},  {127, 4, 1e-3},
                        {128, 4, 1e-8}, {129, 4, 0.1}, {300, 5, 1e-6}, {521, 3, 1e-2}};
  for (const Case& c : cases) {
    CholeskyFixture f = cholesky_sinc_fixture(c.n, c.d);
    f.ridge = c.ridge;
    f.run();
    ASSERT_EQ(f.info.stop, CholeskyStop::solved) << c.n;
    const std::vector<double> reference = reference_inverse_diagonal(f);
    for (const double h : reference) ASSERT_TRUE(std::isfinite(h) && h > 0.0) << c.n;
    for (const int threads : {1, 2, 3, 7, 16}) {
      SCOPED_TRACE(::testing::Message()
                   << "n " << c.n << ", threads " << threads << ", " << simd::target_name(target));
      EXPECT_EQ(cholesky_loo_target(target), target);
      EXPECT_TRUE(same_bits(fast_inverse_diagonal(f, threads, target), reference));
    }
  }
}

std::string target_label(const ::testing::TestParamInfo<int>& param) {
  return simd::target_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(Targets, LooMatchesReference, ::testing::Range(0, simd::target_count()),
                         target_label);

// ---------------------------------------------------------------------------
// Against brute force: n trainings of cholesky_fit, each without one pattern,
// and the left-out pattern's residual y_i - f_(-i)(x_i) from the model.

// The leave-one-out residuals of the targets `ys` (one vector of n per
// target) by the factor: one training, the other targets on its factor.
std::vector<double> residuals_from_factor(CholeskyFixture& f,
                                          const std::vector<std::vector<double>>& ys, int threads) {
  const std::int32_t n = f.n();
  const auto targets = static_cast<std::int32_t>(ys.size());
  std::vector<double> alpha(static_cast<std::size_t>(n) * targets);
  f.y = ys[0];
  f.threads = threads;
  f.run();
  EXPECT_EQ(f.info.stop, CholeskyStop::solved);
  std::copy(f.alpha.begin(), f.alpha.end(), alpha.begin());
  for (std::int32_t t = 1; t < targets; ++t) {
    f.y = ys[static_cast<std::size_t>(t)];
    cholesky_solve_targets(f.problem(), f.work, f.results(), true);
    std::copy(f.alpha.begin(), f.alpha.end(), alpha.begin() + static_cast<std::ptrdiff_t>(t) * n);
  }
  std::vector<double> c(static_cast<std::size_t>(n));
  std::vector<double> scratch(static_cast<std::size_t>(cholesky_loo_scratch_doubles(n, threads)));
  EXPECT_FALSE(
      cholesky_loo_diagonal(f.work, n, threads, simd_best, nullptr, scratch.data(), c.data()));
  std::vector<double> r(alpha.size());
  loo_residuals(alpha.data(), c.data(), n, targets, r.data());
  return r;
}

// y_i minus the prediction at x_i of the training without pattern i.
std::vector<double> residuals_by_brute_force(const CholeskyFixture& full,
                                             const std::vector<double>& y) {
  const std::int32_t n = full.n();
  const std::int32_t d = full.d;
  std::vector<double> sq(static_cast<std::size_t>(n));
  compute_sq_norms(full.X.data(), d, n, sq.data());
  std::vector<double> r(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    CholeskyFixture f;
    f.d = d;
    f.kernel_scale = full.kernel_scale;
    f.ridge = full.ridge;
    for (std::int32_t j = 0; j < n; ++j) {
      if (j == i) continue;
      f.X.insert(f.X.end(), full.X.begin() + static_cast<std::ptrdiff_t>(j) * d,
                 full.X.begin() + static_cast<std::ptrdiff_t>(j + 1) * d);
      f.y.push_back(y[static_cast<std::size_t>(j)]);
    }
    f.run();
    EXPECT_EQ(f.info.stop, CholeskyStop::solved) << "without " << i;
    double prediction = f.bias;
    for (std::int32_t m = 0; m < n - 1; ++m) {
      const std::int32_t j = m < i ? m : m + 1;
      prediction += f.alpha[static_cast<std::size_t>(m)] *
                    gaussian_kernel(full.kernel_scale, i, j, d, full.X.data(), sq.data());
    }
    r[static_cast<std::size_t>(i)] = y[static_cast<std::size_t>(i)] - prediction;
  }
  return r;
}

// max |a - b| / max |b|.
double relative_difference(const double* a, const double* b, std::int32_t n) {
  double difference = 0.0, scale = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    difference = std::max(difference, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  return difference / scale;
}

std::vector<double> signs_of(const std::vector<double>& y) {
  std::vector<double> s(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) s[i] = y[i] > 0.0 ? 1.0 : -1.0;
  return s;
}

// Regression and +-1 classification at n = 20, 77 and 200, well
// conditioned and nearly singular (kernel_scale 0.02 on two features makes
// K numerically singular, so that H's condition number is about n / ridge).
// On the nearly singular cases the difference, about 7e-10, is mostly the
// brute force's own: against residuals from C^-1 in long double the
// factor's are off by 2e-10 and 7e-11, the brute force's by 6e-10 and
// 8e-10 (and at ridge 1e-6 on n = 200, 2e-10 against 2.6e-9, beyond the
// 1e-9 that the comparison allows).
TEST(LooBruteForce, ResidualsAndScoresEqualTrainingsWithOnePatternLeftOut) {
  struct Case {
    std::int32_t n, d;
    double kernel_scale, ridge;
    bool classification;
    int threads;
  };
  const Case cases[] = {{20, 3, 0.5, 1e-2, false, 1},  {77, 4, 0.5, 1e-1, false, 3},
                        {200, 5, 0.5, 1e-2, false, 7}, {20, 3, 0.5, 1e-2, true, 2},
                        {77, 4, 0.5, 1e-3, true, 1},   {200, 5, 0.5, 1e-1, true, 16},
                        {77, 2, 0.02, 1e-6, false, 3}, {200, 2, 0.02, 1e-5, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", scale " << c.kernel_scale << ", ridge "
                                      << c.ridge << (c.classification ? ", classification" : ""));
    CholeskyFixture f = cholesky_sinc_fixture(c.n, c.d);
    f.kernel_scale = c.kernel_scale;
    f.ridge = c.ridge;
    const std::vector<double> y = c.classification ? signs_of(f.y) : f.y;
    const std::vector<double> r = residuals_from_factor(f, {y}, c.threads);
    const std::vector<double> brute = residuals_by_brute_force(f, y);
    const double difference = relative_difference(r.data(), brute.data(), c.n);
    std::printf("n %3d scale %.2f ridge %.0e %s: relative difference %.2e\n", c.n, c.kernel_scale,
                c.ridge, c.classification ? "classification" : "regression    ", difference);
    EXPECT_LT(difference, 1e-9);
    if (c.classification) {
      EXPECT_EQ(loo_sign_errors(y.data(), r.data(), c.n),
                loo_sign_errors(y.data(), brute.data(), c.n));
    } else {
      const double mse = loo_mean_squared_residual(r.data(), c.n);
      EXPECT_NEAR(mse, loo_mean_squared_residual(brute.data(), c.n), 1e-9 * mse);
    }
  }
}

// Three classes one-vs-rest on one factor: every class's residuals and the
// count of wrong classes as the brute force gives them.
TEST(LooBruteForce, OneVsRestSharesTheFactor) {
  const std::int32_t n = 77;
  CholeskyFixture f = cholesky_sinc_fixture(n, 3);
  f.ridge = 1e-2;
  const std::int32_t classes = 3;
  std::vector<std::vector<double>> ys(classes,
                                      std::vector<double>(static_cast<std::size_t>(n), -1.0));
  for (std::int32_t i = 0; i < n; ++i) {
    const double x = f.X[static_cast<std::size_t>(i) * 3];
    ys[x < -1.0 ? 0 : x < 1.0 ? 1 : 2][static_cast<std::size_t>(i)] = 1.0;
  }
  const std::vector<double> r = residuals_from_factor(f, ys, 3);
  std::vector<double> Y, brute;
  for (std::int32_t t = 0; t < classes; ++t) {
    const std::vector<double> b = residuals_by_brute_force(f, ys[static_cast<std::size_t>(t)]);
    EXPECT_LT(relative_difference(r.data() + static_cast<std::ptrdiff_t>(t) * n, b.data(), n), 1e-9)
        << "class " << t;
    brute.insert(brute.end(), b.begin(), b.end());
    Y.insert(Y.end(), ys[static_cast<std::size_t>(t)].begin(),
             ys[static_cast<std::size_t>(t)].end());
  }
  const std::int32_t errors = loo_one_vs_rest_errors(Y.data(), r.data(), n, classes);
  EXPECT_EQ(errors, loo_one_vs_rest_errors(Y.data(), brute.data(), n, classes));
  EXPECT_GT(errors, 0);  // the classes overlap near their edges: the count is not trivially 0
  EXPECT_LT(errors, n / 2);
}

// The scores' rules on hand-made residuals: f = y - r = 0 is the class -1,
// a tie between classes goes to the lower one.
TEST(LooScores, SignTieAndClassTieRules) {
  const double y[] = {1.0, -1.0, 1.0, -1.0};
  const double r[] = {1.0, 1.0, 0.5, -2.5};  // f = 0, -2, 0.5, 1.5
  EXPECT_EQ(loo_sign_errors(y, r, 4), 2);    // the 0 (class -1 against +1) and the 1.5
  const double mean = loo_mean_squared_residual(r, 4);
  EXPECT_EQ(mean, (1.0 + 1.0 + 0.25 + 6.25) / 4.0);
  // Two patterns, two classes, class t at t*2; pattern 0 of class 1, f tied;
  // pattern 1 of class 0, f of class 0 larger.
  const double Y[] = {-1.0, 1.0, 1.0, -1.0};
  const double R[] = {-1.0, 0.0, 1.0, 0.0};  // f: pattern 0 (0, 0), pattern 1 (1, -1)
  EXPECT_EQ(loo_one_vs_rest_errors(Y, R, 2, 2), 1);
}

// A new ridge on the kernel values of an earlier one (CholeskyMatrix::reuse)
// gives the leave-one-out diagonal of a fresh training with that ridge.
TEST(LooReuse, NewRidgeGivesTheBitsOfAFreshTraining) {
  const std::int32_t n = 150;
  CholeskyFixture fresh = cholesky_sinc_fixture(n, 3);
  fresh.ridge = 1e-3;
  fresh.run();
  CholeskyFixture reused = cholesky_sinc_fixture(n, 3);
  reused.ridge = 0.5;
  reused.run();
  reused.ridge = fresh.ridge;
  ASSERT_EQ(cholesky_factor_matrix(reused.problem(), reused.work, CholeskyMatrix::reuse).stop,
            CholeskyStop::solved);
  cholesky_solve_targets(reused.problem(), reused.work, reused.results(), false);
  std::vector<double> scratch(static_cast<std::size_t>(cholesky_loo_scratch_doubles(n, 3)));
  std::vector<double> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
  cholesky_loo_diagonal(fresh.work, n, 2, simd_best, nullptr, scratch.data(), a.data());
  cholesky_loo_diagonal(reused.work, n, 3, simd_best, nullptr, scratch.data(), b.data());
  EXPECT_TRUE(same_bits(a, b));
}

// A monitor is polled between panels on the calling thread, changes no bit,
// and ends the run when it answers true: no panel more is taken.
TEST(LooMonitor, PollsBetweenPanelsAndStops) {
  const std::int32_t n = 521;  // 5 panels of 128 on one worker
  CholeskyFixture f = cholesky_sinc_fixture(n, 3);
  f.run();
  const std::vector<double> reference = reference_inverse_diagonal(f);
  struct Count {
    std::int32_t polls = 0, stop_at = -1;
    std::int64_t last_iterations = -1;
  };
  const auto poll = [](void* context, const RunProgress& progress) {
    Count& count = *static_cast<Count*>(context);
    count.last_iterations = progress.iterations;
    return ++count.polls == count.stop_at;
  };
  std::vector<double> scratch(static_cast<std::size_t>(cholesky_loo_scratch_doubles(n, 3)));
  for (const int threads : {1, 3}) {
    Count count;
    const RunMonitor monitor{poll, &count, 1};
    std::vector<double> out(static_cast<std::size_t>(n), -1.0);
    Team team = team_start(threads);
    EXPECT_FALSE(cholesky_inverse_diagonal(f.work.matrix, n, scratch.data(), team, simd_best,
                                           &monitor, out.data()));
    team_stop(team);
    EXPECT_TRUE(same_bits(out, reference)) << threads;
    if (threads == 1) {
      EXPECT_EQ(count.polls, 4);
      EXPECT_EQ(count.last_iterations, 4);
    }
  }
  Count count;
  count.stop_at = 1;
  const RunMonitor monitor{poll, &count, 1};
  std::vector<double> out(static_cast<std::size_t>(n), -1.0);
  Team team = team_start(1);
  EXPECT_TRUE(cholesky_inverse_diagonal(f.work.matrix, n, scratch.data(), team, simd_best, &monitor,
                                        out.data()));
  team_stop(team);
  EXPECT_EQ(std::memcmp(out.data(), reference.data(), 128 * sizeof(double)), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), -1.0), n - 128) << "no panel after the stop";
}

// The panel narrows with the team so that the first panel is short, and the
// scratch covers every smaller team that team_start may give.
TEST(LooMemory, PanelsPerWorkerBesideTheWorkspace) {
  EXPECT_EQ(cholesky_loo_panel_width(2000, 1), 128);
  EXPECT_EQ(cholesky_loo_panel_width(2000, 2), 128);
  EXPECT_EQ(cholesky_loo_panel_width(5000, 15), 48);
  EXPECT_EQ(cholesky_loo_panel_width(2000, 15), 16);
  EXPECT_EQ(cholesky_loo_panel_width(100, 256), 16);
  const double blocks = 96.0 * cholesky_loo_block + (cholesky_loo_block + 1.0) * cholesky_loo_panel;
  EXPECT_EQ(cholesky_loo_bytes(10000, 1), (10000.0 * 128 + blocks + 10000.0) * 8.0);
  for (const std::int32_t n : {1, 500, 2000, 10000})
    for (const int threads : {2, 7, 15, 300}) {
      const std::int64_t scratch = cholesky_loo_scratch_doubles(n, threads);
      for (int workers = 1; workers <= std::min(threads, team_max_size); ++workers)
        EXPECT_GE(
            scratch,
            workers * (static_cast<std::int64_t>(n) * cholesky_loo_panel_width(n, workers) +
                       96 * cholesky_loo_block + (cholesky_loo_block + 1) * cholesky_loo_panel));
    }
  std::printf(
      "leave-one-out beside the workspace at n = 10000: %.0f MB on 1 thread, %.0f MB on "
      "15, workspace %.0f MB\n",
      cholesky_loo_bytes(10000, 1) / 1e6, cholesky_loo_bytes(10000, 15) / 1e6,
      cholesky_workspace_bytes(10000) / 1e6);
  EXPECT_LT(cholesky_loo_bytes(10000, 15), 0.2 * cholesky_workspace_bytes(10000));
}

}  // namespace
}  // namespace kt

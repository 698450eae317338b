// The direct trainer: the blocked factor against the plain loops bit for bit
// at several team sizes and on every SIMD target, the solution against a
// dense solve in long double, the pivots that stop it, the interrupt and
// the memory it needs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trainers/cholesky_fit/cholesky_factor.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "core/kernel/kernel_simd.h"
#include "tests/support/cholesky_fixture.h"

namespace kt {
namespace {

using testing::CholeskyFixture;
using testing::cholesky_sinc_fixture;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every output and the whole workspace (the factor, eta, nu, the gradient).
void expect_same_run(const CholeskyFixture& f, const CholeskyFixture& reference) {
  EXPECT_EQ(f.info.stop, reference.info.stop);
  EXPECT_TRUE(same_bits(f.info.residual, reference.info.residual));
  EXPECT_TRUE(same_bits(f.alpha, reference.alpha));
  EXPECT_TRUE(same_bits(f.bias, reference.bias));
  EXPECT_TRUE(same_bits(f.primal_objective, reference.primal_objective));
  EXPECT_TRUE(same_bits(f.dual_objective, reference.dual_objective));
  EXPECT_TRUE(same_bits(f.kernel_evaluations, reference.kernel_evaluations));
  // The panels are scratch whose padding depends on the target: compare
  // everything before them.
  const auto used = static_cast<std::size_t>(f.work.row_panel - f.work.matrix);
  EXPECT_EQ(std::memcmp(f.block.data(), reference.block.data(), used * sizeof(double)), 0);
}

// Sizes around the block (128) and the team's tile (96), and one with
// several blocks and many tiles, on ridges from well to badly conditioned.
struct SizeCase {
  std::int32_t n;
  std::int32_t d;
  double ridge;
};

class FastMatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(FastMatchesReference, AtEveryTeamSizeAndSize) {
  const int target = GetParam();
  if (!simd::target_supported(target)) GTEST_SKIP() << simd::target_name(target) << " is not supported";
  const SizeCase cases[] = {{1, 2, 0.1},   {5, 3, 0.1},     {127, 4, 1e-3}, {128, 4, 1e-8},
                            {129, 4, 0.1}, {300, 5, 1e-6},  {521, 3, 1e-2}};
  for (const SizeCase& c : cases) {
    CholeskyFixture reference = cholesky_sinc_fixture(c.n, c.d);
    reference.ridge = c.ridge;
    reference.run_reference();
    ASSERT_EQ(reference.info.stop, CholeskyStop::solved) << c.n;
    for (const std::int32_t threads : {1, 2, 3, 7, 16}) {
      SCOPED_TRACE(::testing::Message() << "n " << c.n << ", threads " << threads << ", "
                                        << simd::target_name(target));
      CholeskyFixture f = reference;
      f.threads = threads;
      f.simd_target = target;
      f.run();
      EXPECT_EQ(cholesky_target(target), target);
      expect_same_run(f, reference);
    }
  }
}

std::string target_label(const ::testing::TestParamInfo<int>& param) {
  return simd::target_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(Targets, FastMatchesReference, ::testing::Range(0, simd::target_count()),
                         target_label);

// ---------------------------------------------------------------------------
// Against the dense KKT system [H 1; 1' 0] [alpha; b] = [y; 0], solved by
// Gaussian elimination with partial pivoting in long double on the same
// kernel values.

struct LongDoubleSolution {
  std::vector<long double> alpha;
  long double bias;
};

LongDoubleSolution solve_kkt_long_double(const CholeskyFixture& f) {
  const std::int32_t n = f.n();
  const std::int32_t m = n + 1;
  std::vector<double> sq(static_cast<std::size_t>(n));
  compute_sq_norms(f.X.data(), f.d, n, sq.data());
  std::vector<long double> a(static_cast<std::size_t>(m) * (m + 1), 0.0L);
  auto at = [&](std::int32_t i, std::int32_t j) -> long double& {
    return a[static_cast<std::size_t>(i) * (m + 1) + j];
  };
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j < n; ++j)
      at(i, j) = gaussian_kernel(f.kernel_scale, i, j, f.d, f.X.data(), sq.data());
    at(i, i) = static_cast<long double>(f.ridge) + at(i, i);
    at(i, n) = 1.0L;
    at(n, i) = 1.0L;
    at(i, m) = f.y[i];
  }
  for (std::int32_t k = 0; k < m; ++k) {
    std::int32_t p = k;
    for (std::int32_t i = k + 1; i < m; ++i)
      if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
    for (std::int32_t j = 0; j <= m; ++j) std::swap(at(k, j), at(p, j));
    for (std::int32_t i = k + 1; i < m; ++i) {
      const long double factor = at(i, k) / at(k, k);
      for (std::int32_t j = k; j <= m; ++j) at(i, j) -= factor * at(k, j);
    }
  }
  std::vector<long double> x(static_cast<std::size_t>(m));
  for (std::int32_t i = m - 1; i >= 0; --i) {
    long double c = at(i, m);
    for (std::int32_t j = i + 1; j < m; ++j) c -= at(i, j) * x[j];
    x[i] = c / at(i, i);
  }
  return {std::vector<long double>(x.begin(), x.begin() + n), x[n]};
}

struct KktFigures {
  double alpha_error;  // max |alpha - alpha*| / max |alpha*|
  double bias_error;   // |b - b*| / max(1, |b*|)
  double residual;     // max_i |(H alpha)_i + b - y_i|, in long double
  double mass;         // max_i of sum_j |H(i, j) alpha[j]| + |b| + |y_i|, its rounding scale
  double sum;          // |sum alpha|, in long double
};

KktFigures kkt_figures(const CholeskyFixture& f, const LongDoubleSolution& exact) {
  const std::int32_t n = f.n();
  std::vector<double> sq(static_cast<std::size_t>(n));
  compute_sq_norms(f.X.data(), f.d, n, sq.data());
  long double scale = 0.0L, error = 0.0L, residual = 0.0L, mass = 0.0L, sum = 0.0L;
  for (std::int32_t i = 0; i < n; ++i) {
    scale = std::max(scale, std::fabs(exact.alpha[i]));
    error = std::max(error, std::fabs(static_cast<long double>(f.alpha[i]) - exact.alpha[i]));
    long double r = static_cast<long double>(f.bias) - f.y[i];
    long double row_mass = std::fabs(static_cast<long double>(f.bias)) + std::fabs(f.y[i]);
    for (std::int32_t j = 0; j < n; ++j) {
      long double h = gaussian_kernel(f.kernel_scale, i, j, f.d, f.X.data(), sq.data());
      if (i == j) h += f.ridge;
      r += h * f.alpha[j];
      row_mass += std::fabs(h * f.alpha[j]);
    }
    residual = std::max(residual, std::fabs(r));
    mass = std::max(mass, row_mass);
    sum += f.alpha[i];
  }
  const long double bias_scale = std::max(1.0L, std::fabs(exact.bias));
  return {static_cast<double>(error / scale),
          static_cast<double>(std::fabs(f.bias - exact.bias) / bias_scale),
          static_cast<double>(residual), static_cast<double>(mass),
          static_cast<double>(std::fabs(sum))};
}

// The figures are printed for the record.  The bounds are those of a
// backward-stable solve: the residual within a small multiple of n u times
// the rounding scale of H alpha, the error within a multiple of the
// condition number (below n / ridge here) times u.
TEST(CholeskyAccuracy, KktResidualsAgainstLongDouble) {
  struct Case {
    std::int32_t n, d;
    double kernel_scale, ridge;
  };
  // kernel_scale 0.02 on two features makes K numerically singular, so that
  // the condition number is about n / ridge.
  const Case cases[] = {{5, 2, 0.5, 1e-2},   {20, 3, 0.5, 1e-2},  {77, 4, 0.5, 1e-2},
                        {200, 5, 0.5, 1e-2}, {20, 2, 0.02, 1e-8}, {77, 2, 0.02, 1e-8},
                        {200, 2, 0.02, 1e-8}, {200, 2, 0.02, 1e-4}};
  for (const Case& c : cases) {
    CholeskyFixture f = cholesky_sinc_fixture(c.n, c.d);
    f.kernel_scale = c.kernel_scale;
    f.ridge = c.ridge;
    const LongDoubleSolution exact = solve_kkt_long_double(f);
    f.run();
    ASSERT_EQ(f.info.stop, CholeskyStop::solved);
    const KktFigures k = kkt_figures(f, exact);
    std::printf("n %3d scale %.2f ridge %.0e: alpha error %.2e, bias error %.2e, KKT residual "
                "%.2e (scale %.2e), |sum alpha| %.2e\n",
                c.n, c.kernel_scale, c.ridge, k.alpha_error, k.bias_error, k.residual, k.mass, k.sum);
    const double u = 0x1p-53;
    EXPECT_LT(k.residual, 4.0 * c.n * u * k.mass);
    EXPECT_NEAR(f.info.residual, k.residual, 4.0 * c.n * u * k.mass) << "the run's own figure";
    EXPECT_LT(k.alpha_error, 1e2 * c.n * u / c.ridge);
    EXPECT_LT(k.bias_error, 1e2 * c.n * u / c.ridge);
  }
}

// ---------------------------------------------------------------------------
// Pivots that are not positive, on both paths and at two team sizes.

TEST(CholeskyPivot, NotPositiveDefiniteNamesThePivot) {
  struct Case {
    const char* what;
    std::int32_t n;
    std::int32_t copy_from, copy_to;  // pattern copy_to is set to pattern copy_from
    double kernel_scale;
    double ridge;
    std::int32_t pivot;
  };
  const Case cases[] = {
      // ridge 0, a pattern repeated: c = 1 - 1 = 0 at the copy.
      {"coincident, first block", 3, 0, 2, 1.0, 0.0, 2},
      {"coincident, third block", 300, 3, 260, 1e3, 0.0, 260},
      {"negative ridge", 10, 0, 0, 1e3, -2.0, 0},
      {"NaN kernel_scale", 10, 0, 0, std::numeric_limits<double>::quiet_NaN(), 0.1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CholeskyFixture f = cholesky_sinc_fixture(c.n, 4);
    for (std::int32_t k = 0; k < f.d; ++k) f.X[c.copy_to * f.d + k] = f.X[c.copy_from * f.d + k];
    f.kernel_scale = c.kernel_scale;
    f.ridge = c.ridge;
    f.run_reference();
    EXPECT_EQ(f.info.stop, CholeskyStop::not_positive_definite);
    EXPECT_EQ(f.info.pivot, c.pivot);
    EXPECT_EQ(f.bias, -1.0) << "no output is written";
    for (const std::int32_t threads : {1, 3}) {
      f.threads = threads;
      f.run();
      EXPECT_EQ(f.info.stop, CholeskyStop::not_positive_definite);
      EXPECT_EQ(f.info.pivot, c.pivot);
    }
  }
}

// A monitor that ends the run at its second poll: after the fill, then
// before the second block.
TEST(CholeskyMonitor, InterruptStopsBeforeTheNextBlock) {
  struct Count {
    int polls = 0;
    std::int64_t last_fills = -1;
  } count;
  RunMonitor monitor{[](void* context, const RunProgress& progress) {
                       auto* c = static_cast<Count*>(context);
                       c->last_fills = progress.fills;
                       return ++c->polls == 2;
                     },
                     &count, 1};
  CholeskyFixture f = cholesky_sinc_fixture(400, 3);
  f.monitor = &monitor;
  f.threads = 3;
  f.run();
  EXPECT_EQ(f.info.stop, CholeskyStop::interrupted);
  EXPECT_EQ(count.polls, 2);
  EXPECT_EQ(count.last_fills, factor_block);
  EXPECT_EQ(f.bias, -1.0);

  // A monitor that never stops the run changes no bit of it.
  CholeskyFixture plain = cholesky_sinc_fixture(400, 3);
  plain.run();
  RunMonitor quiet{[](void*, const RunProgress&) { return false; }, nullptr, 1};
  f.monitor = &quiet;
  f.run();
  expect_same_run(f, plain);
}

// The two steps on their own: one kernel matrix for a second target vector
// (nu kept) and for a second ridge (H formed again from the kept kernel
// values) gives the bits of a whole training of each.
TEST(CholeskySteps, OneMatrixForOtherTargetsAndRidges) {
  CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  f.threads = 3;
  f.prepare();
  ASSERT_EQ(cholesky_factor_matrix(f.problem(), f.work, CholeskyMatrix::compute).stop,
            CholeskyStop::solved);
  f.info = cholesky_solve_targets(f.problem(), f.work, f.results(), false);
  CholeskyFixture whole = f;
  whole.run();
  EXPECT_TRUE(same_bits(f.alpha, whole.alpha));
  EXPECT_TRUE(same_bits(f.bias, whole.bias));

  for (double& t : f.y) t = t * t - 0.25;
  f.info = cholesky_solve_targets(f.problem(), f.work, f.results(), true);
  CholeskyFixture other_targets = f;
  other_targets.run();
  expect_same_run(f, other_targets);

  f.ridge = 1e-5;
  ASSERT_EQ(cholesky_factor_matrix(f.problem(), f.work, CholeskyMatrix::reuse).stop,
            CholeskyStop::solved);
  f.info = cholesky_solve_targets(f.problem(), f.work, f.results(), false);
  CholeskyFixture other_ridge = f;
  other_ridge.run();
  expect_same_run(f, other_ridge);
}

// ---------------------------------------------------------------------------
// The memory it needs, and the carving of the workspace.

TEST(CholeskyWorkspace, BytesAndLayout) {
  struct Case {
    std::int32_t n;
    std::int64_t panel;
  };
  for (const Case c : {Case{1, 96 * 128}, Case{96, 96 * 128}, Case{97, 192 * 128},
                       Case{10000, 10080 * 128}}) {
    EXPECT_EQ(cholesky_panel_doubles(c.n), c.panel);
    const std::int64_t n = c.n;
    EXPECT_EQ(cholesky_workspace_doubles(c.n), n * n + 6 * n + 2 * c.panel);
    EXPECT_EQ(cholesky_workspace_bytes(c.n), 8.0 * static_cast<double>(n * n + 6 * n + 2 * c.panel));
  }
  // n = 46341 has n*n past 2^31.
  EXPECT_EQ(cholesky_workspace_doubles(46341), std::int64_t{46341} * 46341 + 6 * 46341 + 2 * 46368 * 128);

  std::vector<double> block(static_cast<std::size_t>(cholesky_workspace_doubles(10)));
  const CholeskyWorkspace w = cholesky_workspace_in(block.data(), 10);
  const double* ends[] = {w.matrix + 100, w.sq_norms + 10, w.kernel_diagonal + 10, w.eta + 10, w.nu + 10,
                          w.gradient + 10, w.residual + 10, w.row_panel + cholesky_panel_doubles(10),
                          w.col_panel + cholesky_panel_doubles(10)};
  const double* starts[] = {w.matrix, w.sq_norms, w.kernel_diagonal, w.eta, w.nu, w.gradient,
                            w.residual, w.row_panel, w.col_panel};
  EXPECT_EQ(starts[0], block.data());
  for (int k = 1; k < 9; ++k) EXPECT_EQ(starts[k], ends[k - 1]);
  EXPECT_EQ(ends[8], block.data() + block.size());
}

}  // namespace
}  // namespace kt

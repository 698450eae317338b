// The conjugate-gradient trainer on small problems: the reduced system, the
// iteration, its stops and the recovered results.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "trainers/krylov_fit/cg_solver.h"
#include "trainers/krylov_fit/reduced_system.h"
#include "tests/support/krylov_fixture.h"

namespace kt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using testing::KrylovFixture;

KrylovFixture sinc(std::int32_t n, std::int32_t d) { return testing::krylov_sinc_fixture(n, d); }

// Two one-feature patterns at 0 and 1, targets 1 and -1, kernel_scale 1,
// ridge 0.5: A = 3 - 2/e and b = 2.
KrylovFixture two_patterns() {
  KrylovFixture f;
  f.X = {0.0, 1.0};
  f.y = {1.0, -1.0};
  return f;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Everything a run returns, compared bit for bit.
void expect_same_run(const KrylovFixture& f, const KrylovFixture& reference) {
  EXPECT_EQ(f.info.iterations, reference.info.iterations);
  EXPECT_EQ(f.info.stop, reference.info.stop);
  ASSERT_EQ(f.alpha.size(), reference.alpha.size());
  for (std::size_t k = 0; k < f.alpha.size(); ++k)
    EXPECT_TRUE(same_bits(f.alpha[k], reference.alpha[k])) << "alpha[" << k << "]";
  for (std::size_t k = 0; k < f.residual.size(); ++k)
    EXPECT_TRUE(same_bits(f.residual[k], reference.residual[k])) << "residual[" << k << "]";
  EXPECT_TRUE(same_bits(f.bias, reference.bias));
  EXPECT_TRUE(same_bits(f.kernel_evaluations, reference.kernel_evaluations));
  EXPECT_TRUE(same_bits(f.dual_objective, reference.dual_objective));
}

TEST(KrylovSolver, TwoPatternExample) {
  // K(0, 1) = 2^(-log2 e) = 0x1.78b56362cef38p-2, exp(-1) correctly rounded.
  // Then, in double and in the order of the iteration: M = ((1 - c0) - c0) + 1.5,
  // s = (2 M + 0.5 * 2) * 2, step = 4 / s, alpha[0] = 2 step, residual 2 - step q
  // = 0 exactly, so one iteration; alpha[0] is 2/A correctly rounded.
  constexpr double alpha0 = 0x1.c43fa7da3a856p-1;  // 0.88329815424845992
  for (std::int32_t h : {0, 1}) {
    KrylovFixture f = two_patterns();
    f.h = h;
    f.run();
    ASSERT_EQ(f.last_column[0], 0x1.78b56362cef38p-2);
    if (h == 0) {
      for (double v : {f.alpha[0], f.alpha[1], f.bias, f.dual_objective})
        std::printf("  %a  %.17g\n", v, v);
    }
    EXPECT_EQ(f.info.iterations, 1);
    EXPECT_EQ(f.info.stop, stop_at_tolerance);
    EXPECT_EQ(f.residual[0], 0.0);
    EXPECT_EQ(f.alpha[0], alpha0);
    EXPECT_EQ(f.alpha[1], -alpha0);
    EXPECT_TRUE(same_bits(f.bias, 0.0));  // alpha0 * (1.5 - c0) is exactly 1
    EXPECT_EQ(f.kernel_evaluations, 1);
    EXPECT_TRUE(same_bits(f.primal_objective, 0.0));
    EXPECT_EQ(f.dual_objective, alpha0);  // (2 + 0) * alpha0 / 2
    EXPECT_NEAR(f.alpha[0], 2 / (3 - 2 / std::exp(1.0)), 1e-16);
  }
}

TEST(KrylovSolver, PrecomputedRowsChangeTheWorkNeverTheResult) {
  KrylovFixture reference = sinc(40, 3);
  reference.tol = 1e-10;
  reference.run();
  ASSERT_GT(reference.info.iterations, 10);
  ASSERT_EQ(reference.info.stop, stop_at_tolerance);
  EXPECT_EQ(reference.kernel_evaluations, reference.info.iterations * 39 * 39);
  for (std::int32_t h : {1, 17, 38, 39}) {
    SCOPED_TRACE(h);
    KrylovFixture f = sinc(40, 3);
    f.tol = reference.tol;
    f.h = h;
    f.run();
    expect_same_run(f, reference);
  }
}

TEST(KrylovSolver, EveryEntryIsFormedFromItsOwnRowAndColumn) {
  // All rows stored: each entry must be ((K(r,j) - c[r]) - c[j]) + c[g], and
  // on these patterns some entries differ in the last bit from their mirror
  // images, so a build that copies the upper triangle would show.
  KrylovFixture stored = sinc(30, 2);
  const std::int32_t g = stored.g();
  stored.h = g;
  ReducedWorkspace work = stored.prepare();
  build_reduced_system(stored.problem(), work, stored.alpha.data());
  const double* c = stored.last_column.data();
  int asymmetric = 0;
  for (std::int32_t r = 0; r < g; ++r) {
    for (std::int32_t j = 0; j < g; ++j) {
      const double entry = stored.row_block[static_cast<std::size_t>(r * g + j)];
      ASSERT_EQ(entry, ((stored.kernel(r, j) - c[r]) - c[j]) + c[g]) << r << ", " << j;
      if (entry != stored.row_block[static_cast<std::size_t>(j * g + r)]) ++asymmetric;
    }
  }
  ASSERT_GT(asymmetric, 0);

  // The product with the unit vector e_j reads column j row by row, so every
  // row, stored or recomputed, must give its own entry (r, j) of A.
  for (std::int32_t h : {0, 11}) {
    KrylovFixture f = sinc(30, 2);
    f.h = h;
    ReducedWorkspace w = f.prepare();
    build_reduced_system(f.problem(), w, f.alpha.data());
    for (std::int32_t j = 0; j < g; ++j) {
      std::fill(f.direction.begin(), f.direction.end(), 0.0);
      f.direction[static_cast<std::size_t>(j)] = 1.0;
      const double s = apply_reduced_matrix(f.problem(), w);
      for (std::int32_t r = 0; r < g; ++r) {
        const double entry = stored.row_block[static_cast<std::size_t>(r * g + j)];
        ASSERT_EQ(f.product[static_cast<std::size_t>(r)], r == j ? entry + f.ridge : entry)
            << "h " << h << ", row " << r << ", column " << j;
      }
      EXPECT_EQ(s, f.product[static_cast<std::size_t>(j)]);
    }
  }
}

TEST(KrylovSolver, NoIterationUnlessTolIsBelowOne) {
  // b = (5, 3): whatever its size, the loop runs exactly when tol < 1.
  for (double tol : {1.0, 2.5, inf, nan}) {
    SCOPED_TRACE(tol);
    KrylovFixture f;
    f.X = {0, 1, 3};
    f.y = {3, 1, -2};
    f.tol = tol;
    f.h = 1;
    f.run();
    EXPECT_EQ(f.info.iterations, 0);
    EXPECT_EQ(f.info.stop, stop_at_tolerance);
    for (double a : f.alpha) EXPECT_TRUE(same_bits(a, 0.0));
    EXPECT_EQ(f.bias, -2);
    EXPECT_TRUE(same_bits(f.kernel_evaluations, 0.0));
    EXPECT_TRUE(same_bits(f.primal_objective, 0.0));
    EXPECT_TRUE(same_bits(f.dual_objective, 0.0));
    // The build still ran.
    EXPECT_EQ(f.residual, (std::vector<double>{5, 3}));
    EXPECT_EQ(f.last_column[2], 1.5);
    EXPECT_EQ(f.row_block[0], ((1.0 - f.last_column[0]) - f.last_column[0]) + 1.5);
  }

  // b = (0.3, 0.1) lies within tol, yet the first test compares with 1.
  KrylovFixture f;
  f.X = {0, 1, 3};
  f.y = {0.3, 0.1, 0};
  f.tol = 0.5;
  f.run();
  EXPECT_EQ(f.info.iterations, 1);
  EXPECT_GT(f.alpha[0], 0.0);
}

TEST(KrylovSolver, AnExactlyZeroResidualEndsTheLoopWithoutDividing) {
  // All-equal targets: b = 0, so the first iteration would form 0 / 0.
  // Targets of 1e-170 give a residual whose squared norm underflows to 0.
  for (double target : {2.0, -3.5, 1e-170}) {
    for (double tol : {0.5, 0.0}) {
      SCOPED_TRACE(::testing::Message() << target << " " << tol);
      KrylovFixture f = sinc(6, 2);
      f.y = {target, target, target, target, target, target};
      if (target == 1e-170) f.y.back() = 0;
      f.tol = tol;
      f.run();
      EXPECT_EQ(f.info.iterations, 0);
      EXPECT_EQ(f.info.stop, stop_at_zero_residual);
      for (double a : f.alpha) EXPECT_TRUE(same_bits(a, 0.0));
      EXPECT_EQ(f.bias, f.y.back());
      EXPECT_TRUE(same_bits(f.kernel_evaluations, 0.0));
      EXPECT_TRUE(same_bits(f.dual_objective, 0.0));
    }
  }

  // Later in a run: the two-pattern example reaches residual 0 in one
  // iteration, and a tol below 0 would go on to 0 / 0 in the direction ratio.
  const KrylovFixture reference = [] {
    KrylovFixture f = two_patterns();
    f.run();
    return f;
  }();
  KrylovFixture f = two_patterns();
  f.tol = -1;
  f.run();
  EXPECT_EQ(f.info.stop, stop_at_zero_residual);
  EXPECT_EQ(f.info.iterations, 1);
  EXPECT_EQ(f.alpha, reference.alpha);
  EXPECT_EQ(f.bias, reference.bias);
  EXPECT_EQ(f.dual_objective, reference.dual_objective);
}

TEST(KrylovSolver, ToleranceZeroEndsCleanlyAtTheEndOfPrecision) {
  // The recurrence drives the residual down until its squared norm, or s,
  // underflows; neither may turn into a division by 0 or a warning.
  for (std::int32_t n : {30, 60}) {
    KrylovFixture f = sinc(n, 2);
    f.tol = 0;
    f.h = f.g();
    f.run();
    EXPECT_TRUE(f.info.stop == stop_at_zero_residual || f.info.stop == stop_at_underflow)
        << f.info.stop;
    EXPECT_LT(max_abs(f.residual.data(), f.g()), 1e-150);
    EXPECT_TRUE(std::isfinite(f.bias) && std::isfinite(f.dual_objective));
  }
}

TEST(KrylovSolver, ZeroOrNonFiniteCurvatureStopsBeforeTheStep) {
  struct Case {
    std::vector<double> X, y;
    double ridge;
    ReducedStop stop;
    double bias;  // y[n-1] + 0 * (c[g] - c[k]): NaN where the kernel values are
  };
  const std::vector<Case> cases = {
      // ridge 0 and the same pattern twice: A = 0.
      {{1, 1}, {1, -1}, 0.0, stop_not_positive_definite, -1},
      // the direction (1, -1) lies in the null space of A.
      {{2, 2, 5}, {1, -1, 0}, 0.0, stop_not_positive_definite, 0},
      // a NaN target makes the direction NaN.
      {{0, 1}, {nan, 0}, 0.5, stop_not_positive_definite, 0},
      // a pattern whose squared norm overflows makes every kernel value NaN.
      {{0, 1e200}, {1, 0}, 0.5, stop_not_positive_definite, nan},
      // A about 2e-14 and b = 1e-160: s underflows along with the residual.
      {{0, 1e-7}, {1e-160, 0}, 0.0, stop_at_underflow, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.X[1] << " " << c.y[0]);
    KrylovFixture f;
    f.X = c.X;
    f.y = c.y;
    f.ridge = c.ridge;
    f.tol = 1e-12;
    f.run();
    EXPECT_EQ(f.info.stop, c.stop);
    EXPECT_EQ(f.info.iterations, 1);
    EXPECT_TRUE(f.info.curvature == 0.0 || std::isnan(f.info.curvature));
    for (double a : f.alpha) EXPECT_TRUE(same_bits(a, 0.0));  // the last iterate: z = 0
    EXPECT_TRUE(same_bits(f.bias, c.bias));
    EXPECT_EQ(f.kernel_evaluations, f.g() * f.g());
  }
}

TEST(KrylovSolver, SingularSystemStopsAtTheIterationLimit) {
  // ridge 0 on 40 patterns along one axis: A is singular to working
  // precision and the residual never settles.
  KrylovFixture f = sinc(40, 1);
  f.ridge = 0;
  f.tol = 1e-3;
  f.h = f.g();
  f.run();
  EXPECT_EQ(f.info.stop, stop_at_iteration_limit);
  EXPECT_EQ(f.info.iterations, reduced_iteration_limit(39));
  EXPECT_EQ(f.info.iterations, 39000);
  EXPECT_EQ(f.kernel_evaluations, 39000.0 * 39 * 39);

  // A limit cuts a run short at exactly that many iterations, leaving the
  // iterate it reached.
  KrylovFixture full = sinc(40, 3);
  full.run();
  ASSERT_GT(full.info.iterations, 5);
  KrylovFixture cut = sinc(40, 3);
  cut.run(5);
  EXPECT_EQ(cut.info.stop, stop_at_iteration_limit);
  EXPECT_EQ(cut.info.iterations, 5);
  EXPECT_NE(cut.alpha, full.alpha);
}

TEST(KrylovSolver, MaxAbs) {
  EXPECT_TRUE(std::isnan(max_abs(std::vector<double>{nan, 5}.data(), 2)));
  EXPECT_EQ(max_abs(std::vector<double>{1, nan, 3}.data(), 3), 3);
  EXPECT_EQ(max_abs(std::vector<double>{-7, 7}.data(), 2), 7);
  EXPECT_EQ(max_abs(std::vector<double>{-0.0}.data(), 1), 0.0);
  EXPECT_FALSE(std::signbit(max_abs(std::vector<double>{-0.0}.data(), 1)));
}

TEST(KrylovSolver, KernelEvaluationsCountOneFullProductPerIteration) {
  EXPECT_EQ(reduced_kernel_evaluations(3, 50000), 7500000000.0);
  EXPECT_TRUE(same_bits(reduced_kernel_evaluations(0, 50000), 0.0));
}

// Solves the dense system a x = rhs (row-major, order m) by Gaussian
// elimination with partial pivoting.
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> rhs) {
  const std::size_t m = rhs.size();
  for (std::size_t col = 0; col < m; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < m; ++r)
      if (std::fabs(a[r * m + col]) > std::fabs(a[pivot * m + col])) pivot = r;
    for (std::size_t k = 0; k < m; ++k) std::swap(a[col * m + k], a[pivot * m + k]);
    std::swap(rhs[col], rhs[pivot]);
    for (std::size_t r = col + 1; r < m; ++r) {
      const double factor = a[r * m + col] / a[col * m + col];
      for (std::size_t k = col; k < m; ++k) a[r * m + k] -= factor * a[col * m + k];
      rhs[r] -= factor * rhs[col];
    }
  }
  std::vector<double> x(m);
  for (std::size_t r = m; r-- > 0;) {
    double sum = rhs[r];
    for (std::size_t k = r + 1; k < m; ++k) sum -= a[r * m + k] * x[k];
    x[r] = sum / a[r * m + r];
  }
  return x;
}

TEST(KrylovSolver, SolvesTheBorderedSystemOfTheTrainingProblem) {
  // [K + ridge I, 1; 1', 0] [alpha; bias] = [y; 0] with the same kernel values.
  KrylovFixture f = sinc(25, 2);
  f.tol = 1e-9;
  f.h = 7;
  f.run();
  ASSERT_EQ(f.info.stop, stop_at_tolerance);
  const std::int32_t n = f.n();
  const auto m = static_cast<std::size_t>(n + 1);
  std::vector<double> a(m * m, 0.0), rhs(m, 0.0);
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j < n; ++j)
      a[i * m + j] = f.kernel(i, j) + (i == j ? f.ridge : 0.0);
    a[i * m + n] = 1;
    a[n * m + i] = 1;
    rhs[i] = f.y[i];
  }
  const std::vector<double> direct = dense_solve(a, rhs);

  double sum = 0, largest = 0, direct_dual = 0;
  for (double v : f.alpha) {
    sum += v;
    largest = std::fmax(largest, std::fabs(v));
  }
  for (std::int32_t i = 0; i < n; ++i) {
    // The fitted value misses y[i] by the residual entry (by nothing for the
    // eliminated pattern), which the stop keeps within tol.
    double fitted = f.bias;
    double direct_row = 0;
    for (std::int32_t j = 0; j < n; ++j) {
      fitted += a[i * m + j] * f.alpha[j];
      direct_row += a[i * m + j] * direct[j];
    }
    EXPECT_NEAR(fitted, f.y[i], f.tol + 1e-11) << i;
    EXPECT_NEAR(fitted - f.y[i], i < n - 1 ? -f.residual[i] : 0.0, 1e-11) << i;
    EXPECT_NEAR(f.alpha[i], direct[i], 1e-7 * largest) << i;
    direct_dual += f.y[i] * direct[i] - 0.5 * direct[i] * direct_row;
  }
  EXPECT_NEAR(sum, 0.0, 1e-13 * largest * n);
  EXPECT_NEAR(f.bias, direct[n], 1e-8);
  EXPECT_NEAR(f.dual_objective, direct_dual, 1e-9 * std::fabs(direct_dual));
}

}  // namespace
}  // namespace kt

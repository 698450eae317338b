// The conjugate-gradient trainer's fast product and build against the plain
// loops: every product and s for every split between stored and recomputed
// rows, and whole runs, bit for bit, on ordinary and broken-down problems.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/kernel/simd_dispatch.h"
#include "trainers/krylov_fit/cg_solver.h"
#include "trainers/krylov_fit/reduced_system.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Prints at most the first three mismatches but counts them all: with five differing entries,
// three are shown and the last check reports 5. A size mismatch returns from this helper only, so
// the calling test goes on.
void expect_same_doubles(const std::vector<double>& actual, const std::vector<double>& expected,
                         const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  std::size_t differing = 0;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    if (!same_bits(actual[k], expected[k]) && differing++ < 3)
      ADD_FAILURE() << what << "[" << k << "]: " << actual[k] << " != " << expected[k];
  }
  EXPECT_EQ(differing, 0u) << what;
}

// A problem with the trainer's zero-filled workspace and results in vectors.
struct Reduced {
  // Patterns lie one after another in X, d values each, so pattern i starts at X[i * d].
  std::vector<double> X, y;
  std::int32_t d = 1;
  double kernel_scale = 0.5, ridge = 0.1, tol = 1e-9;
  // Number of rows of the reduced matrix kept in row_block, from 0 to g = n - 1. The other rows
  // are recomputed in each product.
  std::int32_t h = 0;
  std::int32_t simd_target = simd_best;
  std::vector<double> row_block, sq_norms, last_column, residual, previous_residual, direction,
      product, alpha;
  double bias = 0, kernel_evaluations = 0, primal_objective = 0, dual_objective = 0;
  // Not reached through results(): the caller assigns it from the solver's return value.
  ReducedRunInfo info{};

  std::int32_t n() const { return static_cast<std::int32_t>(y.size()); }
  // Points into X and y, so neither may be resized while the returned problem is in use.
  TrainingProblem problem() const {
    TrainingProblem p{.X = X.data(),
                      .y = y.data(),
                      .d = d,
                      .n = n(),
                      .kernel_scale = kernel_scale,
                      .ridge = ridge,
                      .tol = tol};
    p.simd_target = simd_target;
    return p;
  }
  // Set y and h first, since they fix every size here. The returned workspace holds raw pointers
  // into these vectors, so a later call, which may reallocate them, can leave an earlier workspace
  // dangling.
  ReducedWorkspace prepare() {
    const auto g = static_cast<std::size_t>(n() - 1);
    row_block.assign(static_cast<std::size_t>(h) * g, 0.0);
    sq_norms.assign(g + 1, 0.0);
    last_column.assign(g + 1, 0.0);
    for (auto* v : {&residual, &previous_residual, &direction, &product}) v->assign(g, 0.0);
    alpha.assign(g + 1, 0.0);
    return {h, row_block.data(), sq_norms.data(), last_column.data(), residual.data(),
            previous_residual.data(), direction.data(), product.data()};
  }
  // Call after prepare(), which sizes alpha; a pointer taken earlier could be stale.
  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
};

// Takes only patterns and targets from the pair fixture; kernel_scale, ridge and tol keep the
// defaults of Reduced.
Reduced sinc(std::int32_t n, std::int32_t d) {
  const testing::PairFixture source = testing::sinc_fixture(n, d);
  Reduced r;
  r.X = source.X;
  r.y = source.y;
  r.d = d;
  return r;
}

// Runs the body on every compiled target that this processor supports.
// The body gets the target for the fast path's problem.
template <class Body>
void on_every_target(Body body) {
  for (std::int32_t t = 0; t < simd::target_count(); ++t) {
    if (!simd::target_supported(t)) continue;
    SCOPED_TRACE(std::string("target ") + simd::target_name(t));
    body(t);
  }
}

TEST(FusedReducedProduct, SameProductForEverySplitOfTheRows) {
  on_every_target([](std::int32_t target) {
    for (const std::int32_t n : {2, 3, 9, 10, 17, 42, 600}) {
      const std::int32_t g = n - 1;
      for (const std::int32_t h : {0, 1, 7, 8, 9, 16, g - 1, g}) {
        // Small problems cannot store the larger counts: n = 3 has g = 2, so 7, 8, 9 and 16 are
        // skipped and h runs through 0, 1, 1, 2.
        if (h < 0 || h > g) continue;
        if (n > 512 && h != 0) continue;  // the long row: only its recomputation in stretches
        Reduced fast = sinc(n, 3);
        fast.h = h;
        // Copied before prepare(), so each side gets buffers of its own, and before the target is
        // set, so the reference keeps simd_best.
        Reduced reference = fast;
        fast.simd_target = target;
        const ReducedWorkspace work_fast = fast.prepare();
        const ReducedWorkspace work_reference = reference.prepare();
        // The products below use what the build leaves in the workspace, so both builds are
        // compared first; a mismatch there is then not mistaken for one in the product.
        build_reduced_system(fast.problem(), work_fast, fast.alpha.data());
        reference::build_reduced_system(reference.problem(), work_reference,
                                        reference.alpha.data());
        expect_same_doubles(fast.row_block, reference.row_block, "row_block");
        expect_same_doubles(fast.last_column, reference.last_column, "last_column");
        expect_same_doubles(fast.residual, reference.residual, "residual");

        // Directions with ordinary values, then with an infinity and a NaN.
        for (int variant = 0; variant < 3; ++variant) {
          SCOPED_TRACE("n " + std::to_string(n) + " h " + std::to_string(h) + " variant " +
                       std::to_string(variant));
          // Gives mixed signs, starting -0.375, -0.124, 0.127; the 1e-3 * k term keeps entries
          // five apart from being equal.
          for (std::int32_t k = 0; k < g; ++k)
            fast.direction[k] = reference.direction[k] = 0.25 * (k % 5) - 0.375 + 1e-3 * k;
          if (variant >= 1) fast.direction[g / 2] = reference.direction[g / 2] = inf;
          // For g = 1 or 2 this is also entry g / 2, so the NaN replaces the infinity instead of
          // joining it.
          if (variant == 2) fast.direction[g - 1] = reference.direction[g - 1] = nan;
          const double s = apply_reduced_matrix(fast.problem(), work_fast);
          const double s_reference =
              reference::apply_reduced_matrix(reference.problem(), work_reference);
          EXPECT_TRUE(same_bits(s, s_reference)) << s << " " << s_reference;
          expect_same_doubles(fast.product, reference.product, "product");
        }
      }
    }
  });
}

TEST(FusedReducedProduct, SameRunsAsTheReference) {
  struct Case {
    const char* what;
    void (*change)(Reduced&);
  };
  // An infinite target in the middle spoils one entry of b, since b[k] = y[k] - y[n-1]; an
  // infinite last target spoils every entry. With n = 2 the middle index is 1, so both cases
  // change the last target, with opposite signs.
  const Case cases[] = {
      {"plain", [](Reduced&) {}},
      {"ridge 0, coincident patterns",
       [](Reduced& r) {
         r.ridge = 0.0;
         const auto d = static_cast<std::size_t>(r.d);
         // Makes pattern 1 a copy of pattern 0. For n = 2 the single matrix entry becomes ((1 - 1)
         // - 1) + 1 = 0; for larger n rows 0 and 1 coincide and the matrix is singular.
         for (std::size_t k = 0; k < d; ++k) r.X[d + k] = r.X[k];
       }},
      {"infinite target", [](Reduced& r) { r.y[r.y.size() / 2] = inf; }},
      {"infinite last target", [](Reduced& r) { r.y.back() = -inf; }},
  };
  for (const Case& c : cases) {
    for (const std::int32_t n : {2, 12, 45}) {
      for (const std::int32_t h : {0, 8, n - 1}) {
        if (h > n - 1) continue;
        SCOPED_TRACE(std::string(c.what) + " n " + std::to_string(n) + " h " + std::to_string(h));
        Reduced fast = sinc(n, 4);
        // Must precede the copy below, so that both runs solve the same altered problem.
        c.change(fast);
        fast.h = h;
        Reduced reference = fast;
        const ReducedWorkspace work_fast = fast.prepare();
        const ReducedWorkspace work_reference = reference.prepare();
        fast.info = krylov_fit_solve(fast.problem(), work_fast, fast.results(), 2000.0);
        reference.info =
            reference::krylov_fit_solve(reference.problem(), work_reference, reference.results(), 2000.0);
        EXPECT_EQ(fast.info.iterations, reference.info.iterations);
        EXPECT_EQ(fast.info.stop, reference.info.stop);
        // The curvature can be NaN in the broken-down cases, where EXPECT_EQ would fail even for
        // identical runs.
        EXPECT_TRUE(same_bits(fast.info.curvature, reference.info.curvature));
        expect_same_doubles(fast.alpha, reference.alpha, "alpha");
        expect_same_doubles(fast.residual, reference.residual, "residual");
        // Working arrays are compared as well as results, so a difference in the last iteration
        // shows even if alpha agrees.
        expect_same_doubles(fast.previous_residual, reference.previous_residual, "previous");
        expect_same_doubles(fast.product, reference.product, "product");
        EXPECT_TRUE(same_bits(fast.bias, reference.bias));
        EXPECT_TRUE(same_bits(fast.kernel_evaluations, reference.kernel_evaluations));
        EXPECT_TRUE(same_bits(fast.dual_objective, reference.dual_objective));
        EXPECT_TRUE(same_bits(fast.primal_objective, reference.primal_objective));
      }
    }
  }
}

}  // namespace
}  // namespace kt

// What both pair trainers promise alike, as one table over the two: the
// cache changes the work, never the result, and a converged run meets the
// optimality conditions of the training problem.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

using testing::PairFixture;

struct PairTrainer {
  const char* name;
  PairRunInfo (*solve)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                       std::int32_t);
};

const PairTrainer pair_trainers[] = {{"pairfit_maxviol", pairfit_maxviol_solve},
                                     {"pairfit_maxgain", pairfit_maxgain_solve}};

TEST(PairTrainers, TheCacheChangesTheWorkNeverTheResult) {
  for (const PairTrainer& trainer : pair_trainers) {
    SCOPED_TRACE(trainer.name);
    PairFixture reference = testing::sinc_fixture(60, 3);
    reference.slot_count = 60;
    reference.run(trainer.solve, pair_iteration_limit);
    ASSERT_GT(reference.info.iterations, 20);
    for (std::int32_t slots : {1, 2, 3, 7, 59}) {
      PairFixture f = testing::sinc_fixture(60, 3);
      f.slot_count = slots;
      f.run(trainer.solve, pair_iteration_limit);
      EXPECT_EQ(f.info.iterations, reference.info.iterations) << slots;
      EXPECT_EQ(f.alpha, reference.alpha) << slots;
      EXPECT_EQ(f.gradient, reference.gradient) << slots;
      EXPECT_EQ(f.bias, reference.bias);
      EXPECT_EQ(f.primal_objective, reference.primal_objective);
      EXPECT_EQ(f.dual_objective, reference.dual_objective);
    }
  }
}

// With a full cache and with a partial one.
TEST(PairTrainers, AConvergedRunSatisfiesTheOptimalityConditions) {
  for (const PairTrainer& trainer : pair_trainers)
    for (std::int32_t slots : {50, 7}) {
      SCOPED_TRACE(std::string(trainer.name) + " on " + std::to_string(slots) + " slots");
      PairFixture f = testing::sinc_fixture(50, 2);
      f.tol = 1e-6;
      f.slot_count = slots;
      f.run(trainer.solve, pair_iteration_limit);
      ASSERT_FALSE(f.info.stopped_at_limit);
      const std::int32_t n = f.n();
      double sum = 0, largest = 0;
      for (std::int32_t i = 0; i < n; ++i) {
        sum += f.alpha[i];
        largest = std::fmax(largest, std::fabs(f.alpha[i]));
        // The kept gradient matches (K + ridge I) alpha - y recomputed afresh.
        double g = -f.y[i] + f.ridge * f.alpha[i];
        for (std::int32_t j = 0; j < n; ++j)
          g += gaussian_kernel(f.kernel_scale, i, j, f.d, f.X.data(), f.sq_norms.data()) *
               f.alpha[j];
        EXPECT_NEAR(f.gradient[i], g, 1e-10);
        // Fitted value f(x_i) = y_i - ridge alpha_i within the tolerance.
        EXPECT_NEAR(g + f.bias, 0.0, 2 * f.tol + 1e-10);
      }
      EXPECT_NEAR(sum, 0.0, 1e-12 * largest * n);
      EXPECT_EQ(f.kernel_evaluations, (2.0 * n + 1) * f.info.iterations);
      EXPECT_NEAR(f.primal_objective, f.dual_objective, 1e-4 * std::fabs(f.dual_objective));
    }
}

}  // namespace
}  // namespace kt

// cholesky_fit's entries beyond one training: many targets on one factor,
// and many ridges on one kernel matrix, each target and each ridge with the
// bits and the outcome of a lone training through the front door, at
// several thread counts; and their refusal, failed pivot, interrupt and
// out-of-memory as a training has them.
#include "trainers/cholesky_fit/cholesky_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/call_contract.h"
#include "tests/support/cholesky_fixture.h"
#include "trainers/cholesky_fit/cholesky_solver.h"

namespace kt {
namespace {

using testing::cholesky_sinc_fixture;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Outputs {
  std::vector<double> alpha;
  double bias = -1, kernel_evaluations = -1, primal_objective = -1, dual_objective = -1;
  explicit Outputs(std::int32_t n) : alpha(static_cast<std::size_t>(n), 0.0) {}
  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
  bool written() const { return bias != -1.0; }
};

std::vector<TrainingResults> results_of(std::vector<Outputs>& outputs) {
  std::vector<TrainingResults> results;
  for (Outputs& o : outputs) results.push_back(o.results());
  return results;
}

void expect_same_outputs(const Outputs& got, const Outputs& want, const std::string& what) {
  ASSERT_EQ(got.alpha.size(), want.alpha.size()) << what;
  EXPECT_EQ(std::memcmp(got.alpha.data(), want.alpha.data(), got.alpha.size() * sizeof(double)), 0)
      << what;
  EXPECT_TRUE(same_bits(got.bias, want.bias)) << what;
  EXPECT_TRUE(same_bits(got.kernel_evaluations, want.kernel_evaluations)) << what;
  EXPECT_TRUE(same_bits(got.primal_objective, want.primal_objective)) << what;
  EXPECT_TRUE(same_bits(got.dual_objective, want.dual_objective)) << what;
}

// The figures that a caller reads: the stop, the iterations and the error.
void expect_same_outcome(const TrainingOutcome& got, const TrainingOutcome& want,
                         const std::string& what) {
  EXPECT_EQ(got.stop, want.stop) << what;
  EXPECT_EQ(got.iterations, want.iterations) << what;
  ASSERT_EQ(got.error.any(), want.error.any()) << what;
  if (want.error.any()) {
    EXPECT_STREQ(got.error.reason, want.error.reason) << what;
    EXPECT_STREQ(got.error.message.text, want.error.message.text) << what;
  }
  EXPECT_FALSE(got.warning.any()) << what;
  EXPECT_GE(got.elapsed_seconds, 0.0) << what;
}

struct Lone {
  Outputs out;
  TrainingOutcome outcome;
};

Lone lone_training(const TrainingProblem& problem, double cache_budget) {
  Lone lone{Outputs(problem.n), {}};
  lone.outcome =
      run_training_in_buffer(cholesky_trainer, problem, cache_budget, lone.out.results());
  return lone;
}

// A monitor that ends the run at its poll number `stop_at` (1 first).
struct StopAtPoll {
  int stop_at;
  int polls = 0;
  RunMonitor monitor() {
    return {[](void* context, const RunProgress&) {
              auto& self = *static_cast<StopAtPoll*>(context);
              return ++self.polls == self.stop_at;
            },
            this, 1};
  }
};

// 300 patterns: three blocks of the factor, the last one partial.  Three
// target vectors, one after another with 4 values between them that are
// not read.
TEST(CholeskyTargets, EachTargetHasTheBitsAndOutcomeOfItsLoneTraining) {
  const testing::CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  const std::int32_t n = f.n();
  const std::int64_t stride = n + 4;
  std::vector<double> Y(static_cast<std::size_t>(3 * stride), 1e300);
  for (std::int32_t i = 0; i < n; ++i) {
    Y[i] = f.y[i];
    Y[stride + i] = f.y[i] > 0.0 ? 1.0 : -1.0;
    Y[2 * stride + i] = f.y[i] * f.y[i] - 0.25;
  }
  const double budget = cholesky_workspace_bytes(n);
  for (const std::int32_t threads : {1, 3, 7}) {
    TrainingProblem problem = f.problem();
    problem.threads = threads;
    std::vector<Outputs> outputs(3, Outputs(n));
    const std::vector<TrainingResults> results = results_of(outputs);
    const TrainingOutcome many =
        cholesky_fit_targets(problem, {Y.data(), stride, 3, results.data()}, budget);
    for (std::int32_t t = 0; t < 3; ++t) {
      const std::string what =
          "target " + std::to_string(t) + ", threads " + std::to_string(threads);
      TrainingProblem alone = problem;
      alone.y = Y.data() + t * stride;
      const Lone lone = lone_training(alone, budget);
      ASSERT_EQ(lone.outcome.stop, TrainingStop::at_tol);
      expect_same_outcome(many, lone.outcome, what);
      expect_same_outputs(outputs[t], lone.out, what);
    }
  }
}

// The refusal, the failed pivot, the interrupt and the out-of-memory of a
// training, in its words, with no output written.
TEST(CholeskyTargets, RefusesFailsAndStopsAsATrainingWithNothingWritten) {
  testing::CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  const std::int32_t n = f.n();
  const double budget = cholesky_workspace_bytes(n);
  struct Case {
    const char* what;
    double ridge;
    double budget;
    int stop_at;  // the monitor's poll that ends the run, 0 for none
    TrainingStop stop;
  };
  const Case cases[] = {
      {"budget below the matrix", 0.1, budget - 1, 0, TrainingStop::refused},
      {"negative ridge", -2.0, budget, 0, TrainingStop::failed},
      {"interrupted before the second block", 0.1, budget, 2, TrainingStop::interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopAtPoll lone_stop{c.stop_at}, many_stop{c.stop_at};
    const RunMonitor lone_monitor = lone_stop.monitor(), many_monitor = many_stop.monitor();
    TrainingProblem problem = f.problem();
    problem.ridge = c.ridge;
    problem.monitor = c.stop_at > 0 ? &lone_monitor : nullptr;
    const Lone lone = lone_training(problem, c.budget);
    ASSERT_EQ(lone.outcome.stop, c.stop);
    problem.monitor = c.stop_at > 0 ? &many_monitor : nullptr;
    std::vector<Outputs> outputs(2, Outputs(n));
    const std::vector<TrainingResults> results = results_of(outputs);
    const TrainingOutcome many =
        cholesky_fit_targets(problem, {f.y.data(), 0, 2, results.data()}, c.budget);
    expect_same_outcome(many, lone.outcome, c.what);
    EXPECT_EQ(many_stop.polls, lone_stop.polls);
    for (const Outputs& o : outputs) EXPECT_FALSE(o.written());
  }

  // A workspace past what the address space can hold: out_of_memory before
  // any pattern is read.
  const std::int32_t huge = std::numeric_limits<std::int32_t>::max();
  TrainingProblem problem = f.problem();
  problem.X = nullptr;
  problem.n = huge;
  const double needed = cholesky_workspace_bytes(huge);
  Outputs out(1);
  const TrainingResults results[] = {out.results()};
  EXPECT_EQ(cholesky_fit_targets(problem, {nullptr, 0, 1, results}, needed).stop,
            TrainingStop::out_of_memory);
  EXPECT_FALSE(out.written());
}

// Ridges from well to badly conditioned and a ridge of 0 with a pattern
// twice (its factor fails, the next ridges still run on the same kernel
// values): every ridge has the bits and the outcome of a fresh training.
TEST(CholeskyRidges, EachRidgeHasTheBitsAndOutcomeOfAFreshTraining) {
  testing::CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  for (std::int32_t k = 0; k < f.d; ++k) f.X[260 * f.d + k] = f.X[3 * f.d + k];
  const std::int32_t n = f.n();
  const double budget = cholesky_workspace_bytes(n);
  const std::vector<double> ridges = {0.1, 0.0, 1e-8, 1.0, 0.0, 1e-3};
  const auto count = static_cast<std::int32_t>(ridges.size());
  for (const std::int32_t threads : {1, 3, 7}) {
    TrainingProblem problem = f.problem();
    problem.threads = threads;
    problem.ridge = 1e300;  // not read
    std::vector<Outputs> outputs(ridges.size(), Outputs(n));
    const std::vector<TrainingResults> results = results_of(outputs);
    std::vector<TrainingOutcome> outcomes(ridges.size());
    const TrainingOutcome whole =
        cholesky_fit_ridges(problem, ridges.data(), count, budget, results.data(), outcomes.data());
    EXPECT_EQ(whole.stop, TrainingStop::at_tol);
    double blocks = 0.0;
    for (std::int32_t r = 0; r < count; ++r) {
      const std::string what =
          "ridge " + std::to_string(ridges[r]) + ", threads " + std::to_string(threads);
      TrainingProblem fresh = problem;
      fresh.ridge = ridges[r];
      const Lone lone = lone_training(fresh, budget);
      ASSERT_EQ(lone.outcome.stop, ridges[r] == 0.0 ? TrainingStop::failed : TrainingStop::at_tol)
          << what;
      expect_same_outcome(outcomes[r], lone.outcome, what);
      if (lone.outcome.stop == TrainingStop::at_tol) {
        expect_same_outputs(outputs[r], lone.out, what);
        blocks = blocks + lone.outcome.iterations;
      } else {
        EXPECT_FALSE(outputs[r].written()) << what;
        blocks = blocks + 2;  // the blocks factored before pattern 260's pivot
      }
    }
    EXPECT_EQ(whole.iterations, blocks);
  }
}

// Refused or without its buffer, every ridge has the call's outcome; an
// interrupt during a ridge's factor gives that ridge a training's
// interrupted outcome, and the later ridges do not run.
TEST(CholeskyRidges, RefusedOutOfMemoryAndInterruptedAsTrainings) {
  const testing::CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  const std::int32_t n = f.n();
  const double budget = cholesky_workspace_bytes(n);
  const double ridges[] = {0.1, 1e-3, 1.0};
  std::vector<Outputs> outputs(3, Outputs(n));
  const std::vector<TrainingResults> results = results_of(outputs);
  TrainingOutcome outcomes[3];

  const Lone refused = lone_training(f.problem(), budget - 1);
  ASSERT_EQ(refused.outcome.stop, TrainingStop::refused);
  const TrainingOutcome whole =
      cholesky_fit_ridges(f.problem(), ridges, 3, budget - 1, results.data(), outcomes);
  expect_same_outcome(whole, refused.outcome, "refused");
  for (const TrainingOutcome& o : outcomes) expect_same_outcome(o, refused.outcome, "refused");

  TrainingProblem huge = f.problem();
  huge.X = nullptr;
  huge.n = std::numeric_limits<std::int32_t>::max();
  const double needed = cholesky_workspace_bytes(huge.n);
  EXPECT_EQ(cholesky_fit_ridges(huge, ridges, 3, needed, results.data(), outcomes).stop,
            TrainingStop::out_of_memory);
  for (const TrainingOutcome& o : outcomes) EXPECT_EQ(o.stop, TrainingStop::out_of_memory);
  for (const Outputs& o : outputs) EXPECT_FALSE(o.written());

  // Three polls a ridge (after the fill, before blocks 2 and 3): the fifth
  // is ridge 1's second, before its second block.
  StopAtPoll stop{5}, lone_stop{2};
  const RunMonitor monitor = stop.monitor(), lone_monitor = lone_stop.monitor();
  TrainingProblem problem = f.problem();
  problem.monitor = &monitor;
  const TrainingOutcome interrupted =
      cholesky_fit_ridges(problem, ridges, 3, budget, results.data(), outcomes);
  EXPECT_EQ(interrupted.stop, TrainingStop::interrupted);
  EXPECT_EQ(stop.polls, 5);
  TrainingProblem first = f.problem();
  first.ridge = ridges[0];
  const Lone lone_first = lone_training(first, budget);
  expect_same_outcome(outcomes[0], lone_first.outcome, "ridge 0");
  expect_same_outputs(outputs[0], lone_first.out, "ridge 0");
  TrainingProblem second = f.problem();
  second.ridge = ridges[1];
  second.monitor = &lone_monitor;
  const Lone lone_second = lone_training(second, budget);
  ASSERT_EQ(lone_second.outcome.stop, TrainingStop::interrupted);
  expect_same_outcome(outcomes[1], lone_second.outcome, "ridge 1");
  EXPECT_FALSE(outputs[1].written());
  EXPECT_EQ(outcomes[2].stop, TrainingStop::interrupted);
  EXPECT_EQ(outcomes[2].iterations, 0.0);
  EXPECT_FALSE(outputs[2].written());
}

}  // namespace
}  // namespace kt

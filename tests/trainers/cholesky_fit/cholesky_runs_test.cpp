// cholesky_fit's entries beyond one training: many targets on one factor,
// many ridges on one kernel matrix, and leave-one-out over both, each
// target and each ridge with the bits and the outcome of a lone training
// through the front door, at several thread counts; and their refusal,
// failed pivot, interrupt and out-of-memory as a training has them.
#include "trainers/cholesky_fit/cholesky_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/call_contract.h"
#include "tests/support/cholesky_fixture.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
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

// Leave-one-out's residuals of a lone training by the plain loops: the fit
// on a fresh workspace, diag(H^-1) from its factor by the reference, then
// the bordered terms and r = alpha ./ diag(C^-1).
std::vector<double> reference_residuals(const TrainingProblem& problem) {
  const std::int32_t n = problem.n;
  std::vector<double> block(static_cast<std::size_t>(cholesky_workspace_doubles(n)), 0.0);
  const CholeskyWorkspace work = cholesky_workspace_in(block.data(), n);
  Outputs out(n);
  EXPECT_EQ(cholesky_fit_solve(problem, work, out.results()).stop, CholeskyStop::solved);
  std::vector<double> scratch(static_cast<std::size_t>(n)), c(static_cast<std::size_t>(n));
  reference::cholesky_inverse_diagonal(work.matrix, n, scratch.data(), c.data());
  bordered_inverse_diagonal(work.nu, n, c.data());
  std::vector<double> r(static_cast<std::size_t>(n));
  loo_residuals(out.alpha.data(), c.data(), n, 1, r.data());
  return r;
}

// A call's outputs: results and residuals for every (ridge, target), the
// residuals filled with a value that no run writes.
struct LooCall {
  std::int32_t n, ridges, targets;
  std::vector<Outputs> outputs;
  std::vector<TrainingResults> results;
  std::vector<double> residuals;
  std::vector<TrainingOutcome> outcomes;
  LooCall(std::int32_t n_, std::int32_t ridges_, std::int32_t targets_)
      : n(n_),
        ridges(ridges_),
        targets(targets_),
        outputs(static_cast<std::size_t>(ridges_ * targets_), Outputs(n_)),
        residuals(static_cast<std::size_t>(ridges_ * targets_) * n_, 1e300),
        outcomes(static_cast<std::size_t>(ridges_)) {
    results = results_of(outputs);
  }
  TrainingOutcome run(const TrainingProblem& problem, const double* Y, std::int64_t stride,
                      const double* ridge_values, double budget) {
    return cholesky_loo_ridges(problem, Y, stride, targets, ridge_values, ridges, budget,
                               results.data(), residuals.data(), outcomes.data());
  }
  const double* residuals_of(std::int32_t r, std::int32_t t) const {
    return residuals.data() + (static_cast<std::int64_t>(r) * targets + t) * n;
  }
  bool residuals_written(std::int32_t r, std::int32_t t) const {
    for (std::int32_t i = 0; i < n; ++i)
      if (residuals_of(r, t)[i] != 1e300) return true;
    return false;
  }
};

double loo_budget(std::int32_t n, std::int32_t threads) {
  return cholesky_workspace_bytes(n) + cholesky_loo_bytes(n, threads);
}

// One ridge and one target, then ridges from well to badly conditioned with
// a ridge of 0 that fails on a pattern given twice, by three targets (the
// second one-vs-rest's +-1): every (ridge, target) has the outputs and the
// outcome of a lone training and the residuals of the plain loops on it,
// bit for bit, at several thread counts.
TEST(CholeskyLooRidges, EveryRidgeAndTargetHasTheBitsOfALoneTrainingAndItsResiduals) {
  testing::CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  for (std::int32_t k = 0; k < f.d; ++k) f.X[260 * f.d + k] = f.X[3 * f.d + k];
  const std::int32_t n = f.n();
  const std::int64_t stride = n + 4;
  std::vector<double> Y(static_cast<std::size_t>(3 * stride), 1e300);
  for (std::int32_t i = 0; i < n; ++i) {
    Y[i] = f.y[i];
    Y[stride + i] = f.y[i] > 0.0 ? 1.0 : -1.0;
    Y[2 * stride + i] = f.y[i] * f.y[i] - 0.25;
  }
  struct Case {
    const char* what;
    std::vector<double> ridges;
    std::int32_t targets;
  };
  const Case cases[] = {{"one ridge, one target", {0.1}, 1},
                        {"ridges by targets", {0.1, 0.0, 1e-8, 1.0, 1e-3}, 3}};
  for (const Case& c : cases) {
    const auto ridge_count = static_cast<std::int32_t>(c.ridges.size());
    for (const std::int32_t threads : {1, 3, 7}) {
      const std::string trace = std::string(c.what) + ", threads " + std::to_string(threads);
      SCOPED_TRACE(trace);
      TrainingProblem problem = f.problem();
      problem.threads = threads;
      problem.ridge = 1e300;  // not read
      problem.y = nullptr;    // not read
      LooCall call(n, ridge_count, c.targets);
      const TrainingOutcome whole =
          call.run(problem, Y.data(), stride, c.ridges.data(), loo_budget(n, threads));
      EXPECT_EQ(whole.stop, TrainingStop::at_tol);
      double blocks = 0.0;
      for (std::int32_t r = 0; r < ridge_count; ++r) {
        for (std::int32_t t = 0; t < c.targets; ++t) {
          const std::string what =
              "ridge " + std::to_string(c.ridges[r]) + ", target " + std::to_string(t);
          TrainingProblem alone = problem;
          alone.ridge = c.ridges[r];
          alone.y = Y.data() + t * stride;
          const Lone lone = lone_training(alone, cholesky_workspace_bytes(n));
          const Outputs& got = call.outputs[static_cast<std::size_t>(r * c.targets + t)];
          if (t == 0) expect_same_outcome(call.outcomes[r], lone.outcome, what);
          if (lone.outcome.stop != TrainingStop::at_tol) {
            ASSERT_EQ(c.ridges[r], 0.0) << what;
            EXPECT_FALSE(got.written()) << what;
            EXPECT_FALSE(call.residuals_written(r, t)) << what;
            continue;
          }
          expect_same_outputs(got, lone.out, what);
          const std::vector<double> want = reference_residuals(alone);
          EXPECT_EQ(std::memcmp(call.residuals_of(r, t), want.data(), want.size() * sizeof(double)),
                    0)
              << what;
        }
        blocks = blocks + (c.ridges[r] == 0.0 ? 2 : 3);  // 260's pivot is in the third block
      }
      EXPECT_EQ(whole.iterations, blocks);
    }
  }
}

// A matrix large enough for a team of two (cholesky_loo_workers), with five
// targets: the four after the first go out in pairs to the workers.  Every
// (ridge, target) has the outputs of a lone training, and the residuals
// are the same bits at every thread count.
TEST(CholeskyLooRidges, TargetsSharedOutToTheTeamKeepTheirBits) {
  const std::int32_t n = 2 * cholesky_loo_patterns_per_worker + 50;
  const testing::CholeskyFixture f = cholesky_sinc_fixture(n, 3);
  ASSERT_EQ(cholesky_loo_workers(n, 7), 2);
  constexpr std::int32_t targets = 5;
  std::vector<double> Y(static_cast<std::size_t>(targets) * n);
  for (std::int32_t t = 0; t < targets; ++t)
    for (std::int32_t i = 0; i < n; ++i)
      Y[static_cast<std::size_t>(t) * n + i] = (i + t) % targets == 0 ? 1.0 : -1.0;
  const std::vector<double> ridges = {0.1, 1e-3};
  std::vector<double> first_residuals;
  for (const std::int32_t threads : {1, 2, 7}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    TrainingProblem problem = f.problem();
    problem.threads = threads;
    LooCall call(n, 2, targets);
    ASSERT_EQ(call.run(problem, Y.data(), n, ridges.data(), loo_budget(n, threads)).stop,
              TrainingStop::at_tol);
    for (std::int32_t r = 0; r < 2; ++r)
      for (std::int32_t t = 0; t < targets; ++t) {
        TrainingProblem alone = problem;
        alone.ridge = ridges[r];
        alone.y = Y.data() + static_cast<std::int64_t>(t) * n;
        const Lone lone = lone_training(alone, cholesky_workspace_bytes(n));
        expect_same_outputs(call.outputs[static_cast<std::size_t>(r * targets + t)], lone.out,
                            "ridge " + std::to_string(ridges[r]) + ", target " + std::to_string(t));
      }
    if (first_residuals.empty())
      first_residuals = call.residuals;
    else
      EXPECT_EQ(std::memcmp(call.residuals.data(), first_residuals.data(),
                            first_residuals.size() * sizeof(double)),
                0);
  }
}

// The take of every scratch array, counted: what a run really takes.
struct CountingAllocator {
  double bytes = 0.0;
  ScratchAllocator allocator() {
    return {this,
            [](void* context, std::size_t count, std::size_t size) {
              static_cast<CountingAllocator*>(context)->bytes += static_cast<double>(count * size);
              return std::calloc(count, size);
            },
            [](void*, void* block) { std::free(block); }};
  }
};

// The refusals before anything is allocated (fewer than 2 patterns; a
// budget one byte below the workspace and leave-one-out's scratch, which is
// what a run takes), the out-of-memory of a buffer that cannot be had, and
// an interrupt in diag(C^-1) after the first ridge's factor: that ridge's
// outcome interrupted after its 3 blocks, the later ridges not run.
TEST(CholeskyLooRidges, RefusedOutOfMemoryAndInterrupted) {
  const testing::CholeskyFixture f = cholesky_sinc_fixture(300, 3);
  const std::int32_t n = f.n();
  const double ridges[] = {0.1, 1e-3};

  for (const std::int32_t threads : {1, 7}) {
    TrainingProblem problem = f.problem();
    problem.threads = threads;
    const double budget = loo_budget(n, threads);
    CountingAllocator counting;
    Outputs out(n);
    std::vector<double> r(static_cast<std::size_t>(n));
    const TrainingResults results[] = {out.results()};
    const CholeskyLoo loo{f.y.data(), 0, 1, ridges, 1, results, r.data(), nullptr, nullptr};
    const auto run = [](const void* context, const TrainingProblem& p, double b,
                        TrainingStage& stage) {
      return run_cholesky_loo(*static_cast<const CholeskyLoo*>(context), p, b, stage);
    };
    EXPECT_EQ(
        run_solver_call(cholesky_loo_trainer, problem, budget, {&loo, run}, counting.allocator())
            .stop,
        TrainingStop::at_tol);
    EXPECT_EQ(counting.bytes, budget) << "threads " << threads;

    LooCall call(n, 2, 1);
    const TrainingOutcome refused = call.run(problem, f.y.data(), 0, ridges, budget - 1);
    EXPECT_EQ(refused.stop, TrainingStop::refused);
    EXPECT_STREQ(refused.error.reason, "budgetTooSmall");
    EXPECT_EQ(std::string(refused.error.message.text),
              std::string(loo_budget_too_small_message(budget - 1, budget, n).text));
    for (const TrainingOutcome& o : call.outcomes) EXPECT_EQ(o.stop, TrainingStop::refused);
    EXPECT_FALSE(call.outputs[0].written());
  }

  for (const std::int32_t few : {0, 1}) {
    TrainingProblem problem = f.problem();
    problem.n = few;
    LooCall call(few, 2, 1);
    const TrainingOutcome refused = call.run(problem, f.y.data(), 0, ridges, 1e12);
    EXPECT_EQ(refused.stop, TrainingStop::refused);
    EXPECT_STREQ(refused.error.reason, "tooFewPatterns");
    EXPECT_EQ(std::string(refused.error.message.text),
              "leave-one-out needs at least 2 patterns, not " + std::to_string(few) + ".");
  }

  TrainingProblem huge = f.problem();
  huge.X = nullptr;
  huge.n = std::numeric_limits<std::int32_t>::max();
  LooCall tiny(1, 2, 1);
  EXPECT_EQ(cholesky_loo_ridges(huge, nullptr, 0, 1, ridges, 2, loo_budget(huge.n, 1),
                                tiny.results.data(), tiny.residuals.data(), tiny.outcomes.data())
                .stop,
            TrainingStop::out_of_memory);
  for (const TrainingOutcome& o : tiny.outcomes) EXPECT_EQ(o.stop, TrainingStop::out_of_memory);

  // Three polls in the factor (after the fill, before blocks 2 and 3), then
  // one before each panel of W but the first: on one worker 128 columns a
  // panel, so the fourth poll comes before ridge 0's second panel.
  StopAtPoll stop{4};
  const RunMonitor monitor = stop.monitor();
  TrainingProblem problem = f.problem();
  problem.monitor = &monitor;
  LooCall call(n, 2, 1);
  const TrainingOutcome interrupted = call.run(problem, f.y.data(), 0, ridges, loo_budget(n, 1));
  EXPECT_EQ(interrupted.stop, TrainingStop::interrupted);
  EXPECT_EQ(stop.polls, 4);
  EXPECT_EQ(call.outcomes[0].stop, TrainingStop::interrupted);
  EXPECT_EQ(call.outcomes[0].iterations, 3.0);
  EXPECT_EQ(call.outcomes[1].stop, TrainingStop::interrupted);
  EXPECT_EQ(call.outcomes[1].iterations, 0.0);
  EXPECT_FALSE(call.outputs[1].written());
  EXPECT_FALSE(call.residuals_written(1, 0));
}

}  // namespace
}  // namespace kt

// The front door: each trainer's run through it gives the bits of its
// solver run on a workspace made by hand, takes its scratch arrays in the
// gateway's order, lets nothing leak when a block is refused, and words the
// warnings and errors as call_contract does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/cholesky_fit/cholesky_trainer.h"
#include "core/call_contract.h"
#include "trainers/krylov_fit/reduced_system.h"
#include "trainers/krylov_fit/krylov_trainer.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "trainers/pairfit_maxgain/maxgain_trainer.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "trainers/pairfit_maxviol/maxviol_trainer.h"
#include "tests/support/krylov_fixture.h"
#include "tests/support/pair_fixture.h"
#include "trainers/trainer_table.h"
#include "trainers/training_run.h"

namespace kt {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// std::calloc that records the bytes of each request and refuses the
// request numbered fail_at (0 first; -1 none).
struct RecordingHeap {
  int fail_at = -1;
  std::vector<std::size_t> requests;
  int outstanding = 0;
  static void* take(void* context, std::size_t count, std::size_t size) {
    auto& heap = *static_cast<RecordingHeap*>(context);
    heap.requests.push_back(count * size);
    if (static_cast<int>(heap.requests.size()) - 1 == heap.fail_at) return nullptr;
    ++heap.outstanding;
    return std::calloc(count == 0 ? 1 : count, size);
  }
  static void release(void* context, void* block) {
    --static_cast<RecordingHeap*>(context)->outstanding;
    std::free(block);
  }
  ScratchAllocator allocator() { return {this, take, release}; }
};

// A run's outputs in vectors.
struct Outputs {
  std::vector<double> alpha;
  double bias = -1, kernel_evaluations = -1, primal_objective = -1, dual_objective = -1;
  explicit Outputs(std::int32_t n) : alpha(static_cast<std::size_t>(n), 0.0) {}
  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
};

void expect_same_outputs(const Outputs& got, const std::vector<double>& alpha, double bias,
                         double kernel_evaluations, double primal, double dual,
                         const std::string& what) {
  ASSERT_EQ(got.alpha.size(), alpha.size()) << what;
  for (std::size_t k = 0; k < alpha.size(); ++k)
    EXPECT_TRUE(same_bits(got.alpha[k], alpha[k])) << what << " alpha[" << k << "]";
  EXPECT_TRUE(same_bits(got.bias, bias)) << what;
  EXPECT_TRUE(same_bits(got.kernel_evaluations, kernel_evaluations)) << what;
  EXPECT_TRUE(same_bits(got.primal_objective, primal)) << what;
  EXPECT_TRUE(same_bits(got.dual_objective, dual)) << what;
}

// A budget of 4 n s bytes gives s cache slots (4 g h: h stored rows).
TEST(FrontDoor, EveryTrainerGivesTheBitsOfItsSolverOnEveryAllocator) {
  struct PairCase {
    const TrainerDescription* trainer;
    PairRunInfo (*solve)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                         std::int32_t);
  };
  for (const PairCase& c : {PairCase{&maxviol_trainer, pairfit_maxviol_solve},
                            PairCase{&maxgain_trainer, pairfit_maxgain_solve}}) {
    for (const std::int32_t slots : {1, 7, 40}) {
      testing::PairFixture f = testing::sinc_fixture(40, 2);
      f.slot_count = slots;
      f.run(c.solve);
      const double budget = 4.0 * 40 * slots;
      for (const TrainerDescription* trainer :
           {c.trainer, find_reference_trainer(c.trainer->name)}) {
        const std::string what = std::string(trainer->name) + " slots " + std::to_string(slots);
        Outputs heap(40), buffer(40);
        RecordingHeap recorder;
        const TrainingOutcome on_heap = run_training(*trainer, f.problem(), budget, heap.results(),
                                                     recorder.allocator());
        const TrainingOutcome in_buffer =
            run_training_in_buffer(*trainer, f.problem(), budget, buffer.results());
        EXPECT_EQ(recorder.outstanding, 0) << what;
        EXPECT_EQ(on_heap.iterations, f.info.iterations) << what;
        EXPECT_EQ(in_buffer.iterations, f.info.iterations) << what;
        EXPECT_EQ(on_heap.stop, TrainingStop::at_tol) << what;
        EXPECT_FALSE(on_heap.warning.any()) << what;
        for (const Outputs* o : {&heap, &buffer})
          expect_same_outputs(*o, f.alpha, f.bias, f.kernel_evaluations, f.primal_objective,
                              f.dual_objective, what);
      }
    }
  }
  for (const std::int32_t h : {0, 3, 29}) {
    testing::KrylovFixture f = testing::krylov_sinc_fixture(30, 2);
    f.h = h;
    f.run();
    const double budget = 4.0 * 29 * h;
    for (const TrainerDescription* trainer : {&krylov_trainer, &reference::krylov_trainer}) {
      const std::string what = "krylov_fit h " + std::to_string(h);
      Outputs out(30);
      const TrainingOutcome outcome =
          run_training_in_buffer(*trainer, f.problem(), budget, out.results());
      EXPECT_EQ(outcome.iterations, f.info.iterations) << what;
      expect_same_outputs(out, f.alpha, f.bias, f.kernel_evaluations, f.primal_objective,
                          f.dual_objective, what);
    }
  }
}

// The order in which a MEX call's mxCalloc requests come, per trainer: n = 6,
// 2 cache slots or 2 stored rows (g = 5).
TEST(FrontDoor, TakesTheScratchArraysInTheGatewaysOrder) {
  const testing::PairFixture f = testing::sinc_fixture(6, 1);
  struct Case {
    const TrainerDescription* trainer;
    double budget;
    std::vector<std::size_t> requests;
  };
  const std::size_t d = sizeof(double), i = sizeof(std::int32_t);
  const Case cases[] = {
      {&maxviol_trainer, 4.0 * 6 * 2, {12 * d, 6 * i, 2 * i, 6 * d, 6 * d, i, i}},
      {&maxgain_trainer, 4.0 * 6 * 2, {6 * d, 12 * d, 6 * i, 2 * i, 6 * d, 6 * d, i, i}},
      {&krylov_trainer, 4.0 * 5 * 2, {10 * d, 6 * d, 6 * d, 5 * d, 5 * d, 5 * d, 5 * d}},
  };
  for (const Case& c : cases) {
    Outputs out(6);
    RecordingHeap heap;
    run_training(*c.trainer, f.problem(), c.budget, out.results(), heap.allocator());
    EXPECT_EQ(heap.requests, c.requests) << c.trainer->name;
    std::size_t bytes = 0;
    ASSERT_TRUE(c.trainer->scratch_bytes(f.problem(), c.budget, bytes));
    EXPECT_GE(bytes, 6 * d) << c.trainer->name;
  }
}

// Process 1 of 3 owns patterns 16 .. 23 of 30 (and rows 16 .. 23 of g = 29):
// its gradient, gain and cache columns hold its block, the cache's slots
// are sized by the longest block (16), and krylov_fit stores at most its own rows.
TEST(FrontDoor, ARunAcrossProcessesSizesItsPerPatternArraysByItsBlock) {
  testing::PairFixture f = testing::sinc_fixture(30, 1);
  const ProcessSpan span{1, 3, nullptr, nullptr, nullptr};
  TrainingProblem problem = f.problem();
  problem.span = &span;
  const auto sizes = [](const ScratchList& list) {
    std::vector<std::int64_t> counts;
    for (int k = 0; k < list.count; ++k) counts.push_back(list.entries[k].count);
    return counts;
  };
  PairWorkspace pair{};
  ScratchList maxviol;
  pairfit_maxviol_scratch(problem, 4.0 * 16 * 2, pair, maxviol);
  // The whole final gradient and one scan record per process come last.
  EXPECT_EQ(sizes(maxviol), (std::vector<std::int64_t>{2 * 8, 30, 2, 8, 30, 1, 1, 30, 3}));
  ScratchList maxgain;
  pairfit_maxgain_scratch(problem, 4.0 * 16 * 2, pair, maxgain);
  EXPECT_EQ(sizes(maxgain), (std::vector<std::int64_t>{8, 2 * 8, 30, 2, 30, 8, 1, 1, 30, 3}));
  for (const double rows : {5.0, 20.0}) {
    ReducedWorkspace reduced{};
    ScratchList krylov;
    krylov_fit_scratch(problem, 4.0 * 29 * rows, reduced, krylov);
    const std::int32_t stored = rows < 8 ? 5 : 8;
    EXPECT_EQ(sizes(krylov), (std::vector<std::int64_t>{stored * 29, 30, 30, 29, 29, 29, 29}));
  }
}

// Across processes no process starts unless every one has its scratch: a
// process that got its arrays gives them back when another could not, and
// every process learns the lowest one that failed.
TEST(FrontDoor, AProcessThatCannotTakeItsScratchStopsEveryProcess) {
  const testing::PairFixture f = testing::sinc_fixture(30, 1);
  struct Agreement {
    int calls = 0;
    bool failed = true;
  } agreement;
  const auto first_failure = [](void* context, bool failed) -> std::int32_t {
    auto& a = *static_cast<Agreement*>(context);
    ++a.calls;
    a.failed = failed;
    return 2;  // as if process 2 could not take its arrays
  };
  const ProcessSpan span{1, 3, &agreement, nullptr, nullptr, first_failure};
  TrainingProblem problem = f.problem();
  problem.span = &span;
  for (const char* name : {"pairfit_maxviol", "pairfit_maxgain", "krylov_fit"}) {
    agreement = {};
    Outputs out(30);
    RecordingHeap heap;
    const TrainingOutcome outcome =
        run_training(*find_trainer(name), problem, 1e6, out.results(), heap.allocator());
    EXPECT_EQ(outcome.stop, TrainingStop::out_of_memory) << name;
    EXPECT_EQ(outcome.failed_process, 2) << name;
    EXPECT_EQ(agreement.calls, 1) << name;
    EXPECT_FALSE(agreement.failed) << name;  // this process had its arrays
    EXPECT_EQ(heap.outstanding, 0) << name;
    EXPECT_EQ(out.bias, -1.0) << name;  // the solver never ran
  }
}

TEST(FrontDoor, ARefusedArrayEndsTheRunWithNothingHeldAndNothingWritten) {
  const testing::PairFixture f = testing::sinc_fixture(6, 1);
  for (const char* name : {"pairfit_maxviol", "pairfit_maxgain", "krylov_fit", "pcg_fit"}) {
    // The sizes of a whole run's requests: an empty array (pcg_fit's
    // exchange between processes, on one process) needs no memory, so a
    // null for it is no refusal.
    RecordingHeap whole;
    Outputs first(6);
    run_training(*find_trainer(name), f.problem(), 48.0, first.results(), whole.allocator());
    for (int fail_at = 0; fail_at < 7; ++fail_at) {
      if (whole.requests.at(static_cast<std::size_t>(fail_at)) == 0) continue;
      Outputs out(6);
      RecordingHeap heap;
      heap.fail_at = fail_at;
      const TrainingOutcome outcome =
          run_training(*find_trainer(name), f.problem(), 48.0, out.results(), heap.allocator());
      EXPECT_EQ(outcome.stop, TrainingStop::out_of_memory) << name << " " << fail_at;
      EXPECT_EQ(heap.requests.size(), static_cast<std::size_t>(fail_at) + 1) << name;
      EXPECT_EQ(heap.outstanding, 0) << name << " " << fail_at;
      EXPECT_EQ(out.bias, -1.0) << name;  // the solver never ran
      EXPECT_FALSE(outcome.warning.any()) << name;
    }
  }
}

TEST(FrontDoor, AStopAtTheIterationLimitWarnsInCallContractsWords) {
  const testing::PairFixture f = testing::sinc_fixture(30, 2);
  struct Case {
    const char* name;
    double limit;
    Message text;
  };
  const Case cases[] = {{"pairfit_maxviol", 3, pair_iteration_limit_message(3)},
                        {"pairfit_maxgain", 3, pair_iteration_limit_message(3)},
                        {"krylov_fit", 2, reduced_iteration_limit_message(2)}};
  for (const Case& c : cases) {
    Outputs out(30);
    const TrainingOutcome outcome =
        run_training_in_buffer(*find_trainer(c.name), f.problem(), 1e6, out.results(), c.limit);
    EXPECT_EQ(outcome.stop, TrainingStop::at_iteration_limit) << c.name;
    EXPECT_EQ(outcome.iterations, c.limit) << c.name;
    ASSERT_TRUE(outcome.warning.any()) << c.name;
    EXPECT_STREQ(outcome.warning.reason, "iterationLimit");
    EXPECT_STREQ(outcome.warning.message.text, c.text.text);
    EXPECT_GE(outcome.elapsed_seconds, 0.0);
  }
  EXPECT_EQ(find_trainer("pairfit"), nullptr);
}

// The direct trainer: its bits are those of cholesky_fit_solve on a workspace
// made by hand, a budget below its workspace is refused before any request,
// and a pivot that is not above 0 ends the run in an error that names it,
// with nothing held and no output written.
TEST(FrontDoor, CholeskyRefusesASmallBudgetAndNamesAFailedPivot) {
  const testing::PairFixture f = testing::sinc_fixture(40, 2);
  const double needed = cholesky_workspace_bytes(40);
  std::vector<double> block(static_cast<std::size_t>(cholesky_workspace_doubles(40)), 0.0);
  Outputs expected(40);
  ASSERT_EQ(
      cholesky_fit_solve(f.problem(), cholesky_workspace_in(block.data(), 40), expected.results())
          .stop,
      CholeskyStop::solved);
  for (const TrainerDescription* trainer : {&cholesky_trainer, &reference::cholesky_trainer}) {
    Outputs heap(40), buffer(40);
    RecordingHeap recorder;
    const TrainingOutcome on_heap =
        run_training(*trainer, f.problem(), needed, heap.results(), recorder.allocator());
    const TrainingOutcome in_buffer =
        run_training_in_buffer(*trainer, f.problem(), needed, buffer.results());
    EXPECT_EQ(recorder.requests, (std::vector<std::size_t>{static_cast<std::size_t>(needed)}));
    EXPECT_EQ(recorder.outstanding, 0);
    for (const TrainingOutcome* o : {&on_heap, &in_buffer}) {
      EXPECT_EQ(o->stop, TrainingStop::at_tol);
      EXPECT_FALSE(o->warning.any() || o->error.any());
    }
    for (const Outputs* o : {&heap, &buffer})
      expect_same_outputs(*o, expected.alpha, expected.bias, expected.kernel_evaluations,
                          expected.primal_objective, expected.dual_objective, trainer->name);

    Outputs small(40);
    RecordingHeap untouched;
    for (const TrainingOutcome& refused :
         {run_training(*trainer, f.problem(), needed - 1, small.results(), untouched.allocator()),
          run_training_in_buffer(*trainer, f.problem(), needed - 1, small.results())}) {
      EXPECT_EQ(refused.stop, TrainingStop::refused);
      ASSERT_TRUE(refused.error.any());
      EXPECT_STREQ(refused.error.reason, "budgetTooSmall");
      EXPECT_STREQ(refused.error.message.text,
                   budget_too_small_message(needed - 1, needed, 40).text);
    }
    EXPECT_TRUE(untouched.requests.empty());
    EXPECT_EQ(small.bias, -1.0);
  }

  // Patterns 0 and 2 coincide; with ridge 0 the pivot of pattern 2 is 0.
  const std::vector<double> X = {0.0, 1.0, 0.0}, y = {1.0, -1.0, 1.0};
  const TrainingProblem coincident{.X = X.data(),
                                   .y = y.data(),
                                   .d = 1,
                                   .n = 3,
                                   .kernel_scale = 0.5,
                                   .ridge = 0.0,
                                   .tol = 1e-3};
  for (const TrainerDescription* trainer : {&cholesky_trainer, &reference::cholesky_trainer}) {
    Outputs out(3);
    RecordingHeap heap;
    const TrainingOutcome failed = run_training(*trainer, coincident, cholesky_workspace_bytes(3),
                                                out.results(), heap.allocator());
    EXPECT_EQ(failed.stop, TrainingStop::failed);
    ASSERT_TRUE(failed.error.any());
    EXPECT_STREQ(failed.error.reason, "notPositiveDefinite");
    EXPECT_STREQ(failed.error.message.text, pivot_not_positive_message(2, 3).text);
    EXPECT_NE(std::string(failed.error.message.text).find("pivot 3 of 3"), std::string::npos);
    EXPECT_EQ(heap.outstanding, 0);
    EXPECT_EQ(out.bias, -1.0);
  }
  EXPECT_EQ(find_trainer("cholesky_fit"), &cholesky_trainer);
  EXPECT_EQ(find_reference_trainer("cholesky_fit"), &reference::cholesky_trainer);
}

}  // namespace
}  // namespace kt

// Whole runs of the pair trainers whose teams shrink and grow while they
// run, on every compiled SIMD target: the team's plan is dictated by a
// schedule in the problem record (TeamSchedule), so the changes happen at
// the same iterations on any machine and under any load.  Every output,
// the final gradient, the gain, the index cells and the whole cache must
// be the bits of the one-thread run.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/simd_dispatch.h"
#include "core/team/team.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

using testing::PairFixture;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) count += !same_bits(a[k], b[k]);
  return count;
}

void expect_same_run(const PairFixture& resized, const PairFixture& single) {
  EXPECT_EQ(resized.info.iterations, single.info.iterations);
  EXPECT_EQ(resized.info.stopped_at_limit, single.info.stopped_at_limit);
  EXPECT_EQ(resized.info.interrupted, single.info.interrupted);
  EXPECT_EQ(resized.info.fills, single.info.fills);
  EXPECT_EQ(differing(resized.alpha, single.alpha), 0u) << "alpha";
  EXPECT_EQ(differing(resized.gradient, single.gradient), 0u) << "gradient";
  EXPECT_EQ(differing(resized.gain, single.gain), 0u) << "gain";
  EXPECT_EQ(differing(resized.slot_columns, single.slot_columns), 0u) << "slot_columns";
  EXPECT_EQ(resized.slot_of_pattern, single.slot_of_pattern);
  EXPECT_EQ(resized.pattern_of_slot, single.pattern_of_slot);
  EXPECT_EQ(resized.first_index, single.first_index);
  EXPECT_EQ(resized.second_index, single.second_index);
  EXPECT_TRUE(same_bits(resized.bias, single.bias));
  EXPECT_TRUE(same_bits(resized.kernel_evaluations, single.kernel_evaluations));
  EXPECT_TRUE(same_bits(resized.primal_objective, single.primal_objective));
  EXPECT_TRUE(same_bits(resized.dual_objective, single.dual_objective));
}

struct Trainer {
  const char* name;
  PairRunInfo (*solve)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                       std::int32_t);
};

const Trainer trainers[] = {{"pairfit_maxviol", pairfit_maxviol_solve},
                            {"pairfit_maxgain", pairfit_maxgain_solve}};

// A plan as a pure function of the iteration, the workers taking part and
// the team's size.
using Plan = std::int32_t (*)(std::int32_t iteration, std::int32_t workers, std::int32_t size);

struct NamedPlan {
  const char* name;
  Plan plan;
};

std::uint32_t mixed(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  return x ^ (x >> 16);
}

const NamedPlan plans[] = {
    // Down to worker 0 alone and back to the whole team, in turn.
    {"alone and whole", [](std::int32_t iteration, std::int32_t, std::int32_t size) {
       return iteration % 6 < 3 ? 1 : size;
     }},
    // One fewer at a time down to one, then one more at a time back.
    {"one at a time",
     [](std::int32_t iteration, std::int32_t workers, std::int32_t size) {
       const bool down = (iteration / size) % 2 == 0;
       return down ? workers - 1 : workers + 1;
     }},
    // Any size at any resize point, the same sizes two points running.
    {"any size", [](std::int32_t iteration, std::int32_t, std::int32_t size) {
       return static_cast<std::int32_t>(mixed(static_cast<std::uint32_t>(iteration)) %
                                        static_cast<std::uint32_t>(size)) +
              1;
     }},
    // Out of range both ways: clamped to 1 .. size.
    {"out of range", [](std::int32_t iteration, std::int32_t, std::int32_t size) {
       return iteration % 4 < 2 ? -5 : size + 9;
     }},
};

// The schedule's context: the plan, and what the team did.
struct Followed {
  Plan plan;
  std::int32_t fewest = 1 << 30;
  std::int32_t most = 0;
  std::int32_t changes = 0;
  std::int32_t last = 0;
  std::int32_t size = 0;

  static std::int32_t next(void* context, std::int32_t iteration, std::int32_t workers,
                           std::int32_t size, std::int32_t) {
    auto* self = static_cast<Followed*>(context);
    self->size = size;
    self->fewest = std::min(self->fewest, workers);
    self->most = std::max(self->most, workers);
    if (self->last != 0 && workers != self->last) ++self->changes;
    self->last = workers;
    return self->plan(iteration, workers, size);
  }
};

class TeamResize : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!simd::target_supported(GetParam()))
      GTEST_SKIP() << simd::target_name(GetParam()) << " is not supported by this processor";
  }

  // Every trainer, plan and team size against the one-thread run; the
  // plans must really have taken the team down to one and back.
  void expect_every_resize_agrees(const PairFixture& problem, std::int32_t iteration_limit,
                                  const std::string& what, const RunMonitor* monitor = nullptr) {
    for (const Trainer& trainer : trainers) {
      PairFixture single = problem;
      single.threads = 1;
      single.monitor = monitor;
      single.run(trainer.solve, iteration_limit);
      for (const NamedPlan& plan : plans) {
        for (const int threads : {2, 3, 7, 16}) {
          SCOPED_TRACE(what + " " + trainer.name + " " + plan.name + " threads " +
                       std::to_string(threads));
          Followed followed{plan.plan};
          const TeamSchedule schedule{Followed::next, &followed};
          PairFixture resized = problem;
          resized.threads = threads;
          resized.monitor = monitor;
          resized.simd_target = GetParam();
          resized.grains.pair_patterns = team_block;
          resized.grains.pair_workers = team_max_size;
          resized.team_schedule = &schedule;
          resized.run(trainer.solve, iteration_limit);
          expect_same_run(resized, single);
          // The team started is as large as the problem allows (a block
          // of patterns per worker at least).
          EXPECT_EQ(followed.size, std::min<std::int32_t>(threads, problem.n() / team_block));
          if (single.info.iterations > 4 * threads) {
            EXPECT_EQ(followed.fewest, 1);
            EXPECT_EQ(followed.most, followed.size);
            EXPECT_GT(followed.changes, 1);
          }
        }
      }
    }
  }
};

TEST_P(TeamResize, SameBitsWhenTheTeamShrinksAndGrowsMidRun) {
  struct Case {
    std::int32_t n, d, slots;
  };
  // One slot: a fill at every iteration, some into the slot just read.
  for (const Case c : {Case{61, 10, 1}, Case{61, 10, 61}, Case{203, 4, 3}}) {
    PairFixture f = testing::sinc_fixture(c.n, c.d);
    f.slot_count = c.slots;
    f.tol = 1e-6;
    expect_every_resize_agrees(f, 600, "n " + std::to_string(c.n) + " slots " + std::to_string(c.slots));
  }
}

TEST_P(TeamResize, SameBitsWhenTheRunStopsAtTheLimitOrItsMonitorStopsIt) {
  PairFixture f = testing::sinc_fixture(150, 3);
  f.slot_count = 7;
  f.tol = 1e-12;
  expect_every_resize_agrees(f, 57, "limit 57");
  // Polled every third iteration and stopped at the 45th: a worker called
  // back at a resize point waits for that point's answer as the others do.
  struct StopAt {
    static bool poll(void*, const RunProgress& progress) { return progress.iterations == 45; }
  };
  const RunMonitor monitor{StopAt::poll, nullptr, 3};
  expect_every_resize_agrees(f, 20000, "stopped at 45", &monitor);
}

std::string target_label(const ::testing::TestParamInfo<int>& param) {
  return simd::target_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, TeamResize, ::testing::Range(0, simd::target_count()),
                         target_label);

}  // namespace
}  // namespace kt

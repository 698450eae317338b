// Whole runs of the pair trainers on teams of 2, 3, 7 and 16 threads (more
// than this machine may have cores) against the one-thread run: every
// output, the final gradient, the gain, the index cells and the whole cache
// must be the same bits.  The grains are lowered so that small problems
// run on full teams, with chunks of a few blocks and many empty ones.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/team/team.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "tests/support/pair_fixture.h"

namespace kt {
namespace {

using testing::PairFixture;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr int thread_counts[] = {2, 3, 7, 16};

// Compares bytes rather than values, because == would call two equal NaNs different and would let
// 0.0 pass for -0.0. The NaN cases below depend on this.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Vectors of unequal size can't both be empty, so the sum of their sizes is above zero and a
// caller expecting 0 fails without reading past the shorter one.
std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) count += !same_bits(a[k], b[k]);
  return count;
}

// The checks are non-fatal, so one run that goes wrong reports each output that differs. Equal
// fills and equal slot maps also require the cache to have been used alike, not just the results
// to match.
void expect_same_run(const PairFixture& threaded, const PairFixture& single) {
  EXPECT_EQ(threaded.info.iterations, single.info.iterations);
  EXPECT_EQ(threaded.info.stopped_at_limit, single.info.stopped_at_limit);
  EXPECT_EQ(threaded.info.interrupted, single.info.interrupted);
  EXPECT_EQ(threaded.info.fills, single.info.fills);
  EXPECT_EQ(differing(threaded.alpha, single.alpha), 0u) << "alpha";
  EXPECT_EQ(differing(threaded.gradient, single.gradient), 0u) << "gradient";
  EXPECT_EQ(differing(threaded.gain, single.gain), 0u) << "gain";
  EXPECT_EQ(differing(threaded.slot_columns, single.slot_columns), 0u) << "slot_columns";
  EXPECT_EQ(threaded.slot_of_pattern, single.slot_of_pattern);
  EXPECT_EQ(threaded.pattern_of_slot, single.pattern_of_slot);
  EXPECT_EQ(threaded.first_index, single.first_index);
  EXPECT_EQ(threaded.second_index, single.second_index);
  EXPECT_TRUE(same_bits(threaded.bias, single.bias)) << threaded.bias << " " << single.bias;
  EXPECT_TRUE(same_bits(threaded.kernel_evaluations, single.kernel_evaluations));
  EXPECT_TRUE(same_bits(threaded.primal_objective, single.primal_objective));
  EXPECT_TRUE(same_bits(threaded.dual_objective, single.dual_objective));
}

// Full teams on small problems.
TeamGrains small_grains() {
  // Only the two pair grains are replaced; the other grains keep their defaults.
  TeamGrains grains;
  grains.pair_patterns = team_block;
  grains.pair_workers = team_max_size;
  return grains;
}

// One function pointer type for both solvers lets the tests hand either of them to
// PairFixture::run.
struct Trainer {
  const char* name;
  PairRunInfo (*solve)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                       std::int32_t);
};

const Trainer trainers[] = {{"pairfit_maxviol", pairfit_maxviol_solve},
                            {"pairfit_maxgain", pairfit_maxgain_solve}};

// Each run works on its own copy of the problem, so nothing one run leaves in the vectors or the
// cache reaches the next. The one-thread run keeps the problem's own grains while the teams get
// the small ones, so the bits may depend neither on the team size nor on the grains.
void expect_every_team_agrees(const PairFixture& problem, std::int32_t iteration_limit,
                              const std::string& what) {
  for (const Trainer& trainer : trainers) {
    PairFixture single = problem;
    single.threads = 1;
    single.run(trainer.solve, iteration_limit);
    for (const int threads : thread_counts) {
      SCOPED_TRACE(what + " " + trainer.name + " threads " + std::to_string(threads));
      PairFixture threaded = problem;
      threaded.threads = threads;
      threaded.grains = small_grains();
      threaded.run(trainer.solve, iteration_limit);
      expect_same_run(threaded, single);
    }
  }
}

TEST(ThreadedTrainers, SameBitsAtEveryTeamSizeAndCacheSize) {
  struct Size {
    std::int32_t n, d;
  };
  // With n 9, a team of 16 has more threads than there are patterns. The slot counts run from a
  // single cached column to one for each pattern; n / 2 rounds down, giving 4, 30, 101 and 500.
  for (const Size size : {Size{9, 1}, Size{61, 10}, Size{203, 4}, Size{1000, 3}}) {
    for (const std::int32_t slots : {1, 2, 3, size.n / 2, size.n}) {
      PairFixture f = testing::sinc_fixture(size.n, size.d);
      f.slot_count = slots;
      // The largest problem gets a looser tolerance. A run that still reaches the limit of 3000
      // iterations is compared like the others.
      f.tol = size.n < 1000 ? 1e-6 : 1e-3;
      expect_every_team_agrees(f, 3000,
                               "n " + std::to_string(size.n) + " slots " + std::to_string(slots));
    }
  }
}

TEST(ThreadedTrainers, SameBitsWhenTheScansMeetTiesInfinitiesAndNaNs) {
  struct Case {
    const char* what;
    void (*change)(PairFixture&);
  };
  // Ties and NaNs are where a scan split into chunks could pick another index than a scan in one
  // piece: a tie must go to the same pattern whichever chunk finds it, and comparisons with NaN
  // are false, so the outcome can hang on where the NaN stands. That is why it is placed first, at
  // a chunk's start and last. Rounding twice the target makes ties, as 0.3 and 0.6 both become 1.
  const Case cases[] = {
      {"ridge 0, every pattern twice",
       [](PairFixture& f) {
         f.ridge = 0.0;
         // For 120 patterns of 3 features, X holds 360 values and half is 180, so pattern 60 + j
         // becomes a copy of pattern j. The targets are left alone, so twins may still differ in
         // y.
         const std::size_t half = f.X.size() / 2;
         for (std::size_t k = 0; k < half; ++k) f.X[half + k] = f.X[k];
       }},
      {"tied targets", [](PairFixture& f) { for (double& y : f.y) y = std::round(y * 2.0); }},
      {"infinite targets of both signs in different chunks",
       [](PairFixture& f) {
         f.y[3] = -inf;
         f.y[70] = inf;
       }},
      {"NaN target first", [](PairFixture& f) { f.y[0] = nan; }},
      {"NaN target at a chunk's start", [](PairFixture& f) { f.y[16] = nan; }},
      {"NaN target last", [](PairFixture& f) { f.y.back() = nan; }},
      {"infinite kernel scale", [](PairFixture& f) { f.kernel_scale = inf; }},
      {"negative tolerance, kernel scale 0",
       [](PairFixture& f) {
         f.kernel_scale = 0.0;
         f.tol = -1.0;
       }},
  };
  for (const Case& c : cases) {
    for (const std::int32_t slots : {1, 3, 120}) {
      // The fixture is built anew for each slot count, so a change is applied once to fresh data
      // and never on top of another.
      PairFixture f = testing::sinc_fixture(120, 3);
      f.slot_count = slots;
      c.change(f);
      expect_every_team_agrees(f, 300, std::string(c.what) + " slots " + std::to_string(slots));
    }
  }
}

// The tolerance is tight so that the limit of 57 comes first, which makes the gradient, gain and
// cache compared here those of an unfinished run.
TEST(ThreadedTrainers, SameBitsWhenARunStopsAtTheIterationLimit) {
  PairFixture f = testing::sinc_fixture(300, 2);
  f.slot_count = 7;
  f.tol = 1e-12;
  expect_every_team_agrees(f, 57, "limit 57");
}

// A monitor that records what it is shown and asks to stop at a given poll.
struct Recorder {
  std::vector<RunProgress> seen;
  // Iteration counts are not negative, so the default of -1 matches no poll and the recorder only
  // watches.
  std::int64_t stop_at_iteration = -1;
  // A plain function pointer can't carry state, so the recorder travels as the context and must
  // outlive the run. Progress is stored before the decision, which makes the poll that stops a run
  // the last entry in seen.
  static bool poll(void* context, const RunProgress& progress) {
    auto* self = static_cast<Recorder*>(context);
    self->seen.push_back(progress);
    return progress.iterations == self->stop_at_iteration;
  }
};

TEST(ThreadedTrainers, AMonitorSeesTheSameRunAndStopsItAtTheSameIteration) {
  for (const Trainer& trainer : trainers) {
    PairFixture plain = testing::sinc_fixture(400, 3);
    plain.grains = small_grains();
    plain.slot_count = 5;
    plain.tol = 1e-8;
    PairFixture single = plain;
    single.run(trainer.solve, 20000);

    // Watched without stopping: the same bits as unwatched, on every team.
    for (const int threads : {1, 3, 16}) {
      SCOPED_TRACE(std::string(trainer.name) + " watched, threads " + std::to_string(threads));
      Recorder recorder;
      // The 10 is the number of iterations between polls.
      const RunMonitor monitor{Recorder::poll, &recorder, 10};
      PairFixture watched = plain;
      watched.threads = threads;
      watched.monitor = &monitor;
      watched.run(trainer.solve, 20000);
      expect_same_run(watched, single);
      // Integer division drops the unfinished interval: a run of 237 iterations is polled 23
      // times, the last time at 230. A wrong count ends the test before the last entry is read.
      ASSERT_EQ(recorder.seen.size(), static_cast<std::size_t>(single.info.iterations / 10));
      EXPECT_EQ(recorder.seen.back().iterations, single.info.iterations / 10 * 10);
    }

    // Stopped at iteration 40: interrupted there, with the same results and
    // the same progress figures on every team.
    std::vector<RunProgress> first_seen;
    // Filled by the one-thread pass, so 1 must stay first in the list of thread counts below; the
    // later teams are compared with it.
    PairFixture first_stopped;
    for (const int threads : {1, 2, 7}) {
      SCOPED_TRACE(std::string(trainer.name) + " stopped, threads " + std::to_string(threads));
      Recorder recorder;
      recorder.stop_at_iteration = 40;
      const RunMonitor monitor{Recorder::poll, &recorder, 10};
      PairFixture stopped = plain;
      stopped.threads = threads;
      stopped.monitor = &monitor;
      stopped.run(trainer.solve, 20000);
      EXPECT_TRUE(stopped.info.interrupted);
      EXPECT_EQ(stopped.info.iterations, 40);
      // Polls at 10, 20, 30 and 40, the stopping one included. The assertion also guards the
      // indexing of seen in the loop below.
      ASSERT_EQ(recorder.seen.size(), 4u);
      if (threads == 1) {
        first_seen = recorder.seen;
        first_stopped = stopped;
        continue;
      }
      expect_same_run(stopped, first_stopped);
      for (std::size_t k = 0; k < first_seen.size(); ++k) {
        EXPECT_EQ(recorder.seen[k].iterations, first_seen[k].iterations);
        // The measure is a double and is held to the same bits, so a monitor that decides by it
        // would stop each of these teams at the same poll.
        EXPECT_TRUE(same_bits(recorder.seen[k].measure, first_seen[k].measure));
        EXPECT_EQ(recorder.seen[k].fills, first_seen[k].fills);
      }
    }
  }
}

}  // namespace
}  // namespace kt

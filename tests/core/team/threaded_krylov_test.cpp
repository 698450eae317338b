// krylov_fit on teams of 2, 3, 7 and 16 threads, and across 2 to 4
// processes of a span (threads of the test here), against one thread: the
// stored block, the last column, every vector of the iteration and every
// output must be the same bits, with every share of stored and recomputed
// rows, and at each kind of stop.  A monitor polled inside the build and the
// products changes no bit, and one that stops the run there leaves the
// results of the iterations completed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/team/thread_count.h"
#include "tests/support/krylov_fixture.h"
#include "tests/support/thread_meeting.h"

namespace kt {
namespace {

using testing::KrylovFixture;
constexpr double inf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::size_t differing(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) count += !same_bits(a[k], b[k]);
  return count;
}

void expect_same_run(const KrylovFixture& threaded, const KrylovFixture& single) {
  EXPECT_TRUE(same_bits(threaded.info.iterations, single.info.iterations));
  EXPECT_EQ(threaded.info.stop, single.info.stop);
  EXPECT_TRUE(same_bits(threaded.info.curvature, single.info.curvature));
  for (const auto member : {&KrylovFixture::row_block, &KrylovFixture::sq_norms,
                            &KrylovFixture::last_column, &KrylovFixture::residual,
                            &KrylovFixture::previous_residual, &KrylovFixture::direction,
                            &KrylovFixture::product, &KrylovFixture::alpha})
    EXPECT_EQ(differing(threaded.*member, single.*member), 0u);
  EXPECT_TRUE(same_bits(threaded.bias, single.bias));
  EXPECT_TRUE(same_bits(threaded.kernel_evaluations, single.kernel_evaluations));
  EXPECT_TRUE(same_bits(threaded.dual_objective, single.dual_objective));
}

// One reduced entry per worker at the least: every thread gets rows of its
// own even on these small problems.
constexpr std::int64_t small_reduced_grain = 1;

void expect_every_team_agrees(const KrylovFixture& problem, double iteration_limit,
                              const std::string& what) {
  KrylovFixture single = problem;
  single.run(iteration_limit);
  for (const int threads : {2, 3, 7, 16}) {
    SCOPED_TRACE(what + " threads " + std::to_string(threads));
    KrylovFixture threaded = problem;
    threaded.threads = threads;
    threaded.grains.reduced_entries = small_reduced_grain;
    threaded.run(iteration_limit);
    expect_same_run(threaded, single);
  }
}

TEST(ThreadedKrylov, SameBitsAtEveryTeamSizeAndShareOfStoredRows) {
  for (const std::int32_t n : {2, 3, 20, 131}) {
    for (const std::int32_t h : {0, 1, 9, n / 2, n - 1}) {
      if (h < 0 || h > n - 1) continue;
      KrylovFixture f = testing::krylov_sinc_fixture(n, 3);
      f.h = h;
      f.tol = 1e-10;
      expect_every_team_agrees(f, 5000, "n " + std::to_string(n) + " h " + std::to_string(h));
    }
  }
}

TEST(ThreadedKrylov, SameBitsAtEachKindOfStop) {
  KrylovFixture limit = testing::krylov_sinc_fixture(60, 2);
  limit.h = 17;
  expect_every_team_agrees(limit, 7, "iteration limit");

  KrylovFixture equal_targets = testing::krylov_sinc_fixture(40, 2);
  for (double& y : equal_targets.y) y = 0.25;
  expect_every_team_agrees(equal_targets, 100, "zero residual");

  KrylovFixture indefinite = testing::krylov_sinc_fixture(40, 2);
  indefinite.ridge = 0.0;
  for (std::size_t k = 0; k < 2; ++k) indefinite.X[20 + k] = indefinite.X[k];
  indefinite.tol = 0.0;
  expect_every_team_agrees(indefinite, 2000, "ridge 0, a duplicated pattern");

  KrylovFixture infinite = testing::krylov_sinc_fixture(40, 2);
  infinite.y[11] = inf;
  expect_every_team_agrees(infinite, 100, "infinite target");
}

// A monitor polled after every row of worker 0 that stops the run at the
// first poll `stops` picks.
struct Recorder {
  std::vector<RunProgress> seen;
  bool (*stops)(const RunProgress& progress) = nullptr;
  static bool poll(void* context, const RunProgress& progress) {
    auto* self = static_cast<Recorder*>(context);
    self->seen.push_back(progress);
    return self->stops != nullptr && self->stops(progress);
  }
  RunMonitor monitor() { return {poll, this, 1, 1}; }
};

// n 131, 40 stored rows: g - h = 90 recomputed rows in each product.
KrylovFixture watched_problem() {
  KrylovFixture f = testing::krylov_sinc_fixture(131, 3);
  f.h = 40;
  f.tol = 1e-10;
  f.grains.reduced_entries = small_reduced_grain;
  return f;
}

TEST(ThreadedKrylov, PollsInsideTheBuildAndTheProductsChangeNoBit) {
  KrylovFixture single = watched_problem();
  single.run();
  ASSERT_GT(single.info.iterations, 4.0);
  for (const int threads : {1, 2, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Recorder recorder;
    const RunMonitor monitor = recorder.monitor();
    KrylovFixture watched = watched_problem();
    watched.threads = threads;
    watched.monitor = &monitor;
    watched.run();
    expect_same_run(watched, single);
    // Looks inside the build (fills below the 40 stored rows) and inside
    // every product, on worker 0's share of the rows.
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.front().iterations, 0);
    EXPECT_LT(recorder.seen.front().fills, 40);
    EXPECT_GT(recorder.seen.size(), static_cast<std::size_t>(single.info.iterations) * 20);
  }
}

TEST(ThreadedKrylov, AStopInsideTheBuildOrAProductLeavesTheIterationsCompleted) {
  struct Case {
    const char* where;
    bool (*stops)(const RunProgress& progress);
    double completed;
  };
  const Case cases[] = {
      // Fills on a team are worker 0's rows times the team's size.
      {"inside the build", [](const RunProgress& p) { return p.fills >= 10 && p.fills < 40; }, 0},
      {"inside the first product", [](const RunProgress& p) { return p.fills > 40 + 30; }, 0},
      // Past the poll after iteration 3 (40 + 3 * 90 rows): inside the fourth.
      {"inside the fourth product", [](const RunProgress& p) { return p.fills > 40 + 3 * 90; }, 3},
  };
  for (const Case& c : cases) {
    // The run that the iteration limit stops after the same iterations has
    // the same outputs, residual and alpha.
    KrylovFixture limited = watched_problem();
    limited.run(c.completed);
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(std::string(c.where) + ", threads " + std::to_string(threads));
      Recorder recorder;
      recorder.stops = c.stops;
      const RunMonitor monitor = recorder.monitor();
      KrylovFixture stopped = watched_problem();
      stopped.threads = threads;
      stopped.monitor = &monitor;
      stopped.run();
      ASSERT_FALSE(recorder.seen.empty());
      EXPECT_TRUE(c.stops(recorder.seen.back()));
      EXPECT_EQ(recorder.seen.back().iterations, static_cast<std::int64_t>(c.completed));
      EXPECT_EQ(stopped.info.stop, stop_interrupted);
      EXPECT_TRUE(same_bits(stopped.info.iterations, c.completed));
      for (const auto member : {&KrylovFixture::residual, &KrylovFixture::alpha})
        EXPECT_EQ(differing(stopped.*member, limited.*member), 0u);
      EXPECT_TRUE(same_bits(stopped.bias, limited.bias));
      EXPECT_TRUE(same_bits(stopped.kernel_evaluations, limited.kernel_evaluations));
      EXPECT_TRUE(same_bits(stopped.dual_objective, limited.dual_objective));
    }
  }
}

// The processes of a span as threads of this test: each "process" runs
// krylov_fit_solve on its own workspace, and allgather_blocks moves the
// blocks through one shared vector.
struct SharedSpan {
  std::int32_t ranks;
  testing::ThreadMeeting meeting;
  std::vector<double> whole;
  explicit SharedSpan(std::int32_t count) : ranks(count), meeting(count) {}
};

struct SpanMember {
  SharedSpan* shared;
  std::int32_t rank;
};

void allgather_blocks(void* context, double* whole, std::int32_t count) {
  const SpanMember& me = *static_cast<SpanMember*>(context);
  SharedSpan& shared = *me.shared;
  if (me.rank == 0) shared.whole.assign(static_cast<std::size_t>(count), 0.0);
  shared.meeting.meet();
  const IndexRange mine = team_range(me.rank, shared.ranks, count);
  for (std::int32_t k = mine.begin; k < mine.end; ++k) shared.whole[k] = whole[k];
  shared.meeting.meet();
  for (std::int32_t k = 0; k < count; ++k) whole[k] = shared.whole[k];
  shared.meeting.meet();
}

TEST(ThreadedKrylov, SameBitsAcrossTheProcessesOfASpan) {
  for (const std::int32_t n : {2, 3, 20, 131}) {
    const std::int32_t g = n - 1;
    KrylovFixture single = testing::krylov_sinc_fixture(n, 3);
    single.h = g;  // every row stored: the rows that the processes store
    single.tol = 1e-10;
    single.run();
    for (const std::int32_t ranks : {2, 3, 4}) {
      for (const std::int32_t stored : {0, 5, g}) {
        for (const int threads : {1, 3}) {
          SCOPED_TRACE("n " + std::to_string(n) + " ranks " + std::to_string(ranks) + " stored " +
                       std::to_string(stored) + " threads " + std::to_string(threads));
          SharedSpan shared(ranks);
          std::vector<KrylovFixture> processes(static_cast<std::size_t>(ranks), single);
          std::vector<std::thread> running;
          for (std::int32_t r = 0; r < ranks; ++r) {
            KrylovFixture& f = processes[static_cast<std::size_t>(r)];
            const IndexRange rows = team_range(r, ranks, g);
            f.h = stored < rows.end - rows.begin ? stored : rows.end - rows.begin;
            f.threads = threads;
            f.grains.reduced_entries = small_reduced_grain;
            running.emplace_back([&f, &shared, r, ranks] {
              SpanMember member{&shared, r};
              const ProcessSpan span{r, ranks, &member, nullptr, allgather_blocks};
              TrainingProblem problem = f.problem();
              problem.span = &span;
              const ReducedWorkspace work = f.prepare();
              f.info = krylov_fit_solve(problem, work, f.results());
            });
          }
          for (std::thread& t : running) t.join();
          for (std::int32_t r = 0; r < ranks; ++r) {
            const KrylovFixture& f = processes[static_cast<std::size_t>(r)];
            EXPECT_TRUE(same_bits(f.info.iterations, single.info.iterations)) << "rank " << r;
            EXPECT_EQ(f.info.stop, single.info.stop);
            for (const auto member :
                 {&KrylovFixture::sq_norms, &KrylovFixture::last_column, &KrylovFixture::residual,
                  &KrylovFixture::previous_residual, &KrylovFixture::direction,
                  &KrylovFixture::product, &KrylovFixture::alpha})
              EXPECT_EQ(differing(f.*member, single.*member), 0u) << "rank " << r;
            EXPECT_TRUE(same_bits(f.bias, single.bias));
            EXPECT_TRUE(same_bits(f.kernel_evaluations, single.kernel_evaluations));
            EXPECT_TRUE(same_bits(f.dual_objective, single.dual_objective));
            // The stored rows are the first rows of the process's block.
            const IndexRange rows = team_range(r, ranks, g);
            const std::vector<double> expected(
                single.row_block.begin() + static_cast<std::ptrdiff_t>(rows.begin) * g,
                single.row_block.begin() + static_cast<std::ptrdiff_t>(rows.begin + f.h) * g);
            EXPECT_EQ(differing(f.row_block, expected), 0u) << "rank " << r;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kt

// Whole runs of the pair trainers spanning 2 to 5 processes, each on a team
// of 1 to 3 threads, against the run of one process on one thread: the
// processes are threads of this test, and their span moves the data
// through memory, so that the layout across processes is tested without
// an MPI program.  Every process must end with the one-process run's
// alpha and final values, its block of the final gradient, gain and cached
// columns, and the same maps and index cells.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/team/chunk_scans.h"
#include "core/team/team.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"
#include "tests/support/pair_fixture.h"
#include "tests/support/thread_meeting.h"

namespace kt {
namespace {

using testing::PairFixture;

// Bitwise, so that the NaN runs below can be compared and a zero of the wrong sign is noticed.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The processes' meeting point: each call of the span is a barrier, then
// the copies, then a second barrier before anyone's buffers change again.
struct Meeting {
  int ranks;
  testing::ThreadMeeting point;
  // One entry per process. Each process writes only its own entry before the first barrier and
  // reads the others' after it, so the vector needs no lock.
  std::vector<const void*> shared;

  explicit Meeting(int count)
      : ranks(count), point(count), shared(static_cast<std::size_t>(count)) {}

  void barrier() { point.meet(); }
};

// Handed to the span's callbacks as their untyped context: it tells a callback which process is
// calling and where that process meets the others.
struct Process {
  Meeting* meeting;
  int rank;
};

// Every process must make the same calls in the same order, or the barriers would pair up
// different exchanges. Process r's bytes land at offset r * bytes in every receiver: with 48 bytes
// each, those of process 2 start at 96.
void allgather(void* context, const void* mine, void* all, std::int32_t bytes) {
  Process& p = *static_cast<Process*>(context);
  p.meeting->shared[p.rank] = mine;
  p.meeting->barrier();
  for (int r = 0; r < p.meeting->ranks; ++r)
    std::memcpy(static_cast<char*>(all) + std::int64_t{r} * bytes, p.meeting->shared[r],
                static_cast<std::size_t>(bytes));
  // Without this second barrier a process could return and reuse or free its buffer while another
  // is still copying from it.
  p.meeting->barrier();
}

// Works in place: on entry each process has filled its own block of whole, and on return it holds
// all blocks. While copying, a process writes only outside its own block and the others read only
// inside it, so no element is read and written at once.
void allgather_blocks(void* context, double* whole, std::int32_t count) {
  Process& p = *static_cast<Process*>(context);
  p.meeting->shared[p.rank] = whole;
  p.meeting->barrier();
  for (int r = 0; r < p.meeting->ranks; ++r) {
    // The own block is already in place, and the other processes are reading it at this moment.
    if (r == p.rank) continue;
    // This must be the same split that run_process uses to size the blocks. Otherwise entries
    // would be taken from a process that never computed them.
    const IndexRange block = team_range(r, p.meeting->ranks, count);
    const double* theirs = static_cast<const double*>(p.meeting->shared[r]);
    for (std::int32_t k = block.begin; k < block.end; ++k) whole[k] = theirs[k];
  }
  p.meeting->barrier();
}

// One process's arrays: its block of the per-pattern ones.
struct Spanned {
  // The first three hold only this process's block of patterns, the cache with one such block per
  // slot. The other three are full length on every process.
  std::vector<double> slot_columns, gradient, gain, sq_norms, whole_gradient, alpha;
  std::vector<std::int32_t> slot_of_pattern, pattern_of_slot;
  std::vector<ScanRecord> gathered;
  std::int32_t first_index = 0, second_index = 0;
  double bias = 0, kernel_evaluations = 0, primal_objective = 0, dual_objective = 0;
  PairRunInfo info{};
  IndexRange block{};
};

using Solve = PairRunInfo (*)(const TrainingProblem&, PairWorkspace&, const TrainingResults&,
                              std::int32_t);

// The body of one process's thread. The fixture is shared by all of them and must only be read
// here; everything written goes to this process's own out.
void run_process(const PairFixture& f, Solve solve, std::int32_t limit, int threads, Process& me,
                 Spanned& out, const TeamSchedule* schedule) {
  const std::int32_t n = f.n();
  const int ranks = me.meeting->ranks;
  out.block = team_range(me.rank, ranks, n);
  // May be 0 when there are more processes than blocks to hand out. The per-block vectors are then
  // empty, and the process must still join every exchange.
  const std::size_t m = static_cast<std::size_t>(out.block.end - out.block.begin);
  out.slot_columns.assign(static_cast<std::size_t>(f.slot_count) * m, 0.0);
  out.gradient.assign(m, 0.0);
  out.gain.assign(m, 0.0);
  out.sq_norms.assign(static_cast<std::size_t>(n), 0.0);
  out.whole_gradient.assign(static_cast<std::size_t>(n), 0.0);
  out.alpha.assign(static_cast<std::size_t>(n), 0.0);
  out.slot_of_pattern.assign(static_cast<std::size_t>(n), 0);
  out.pattern_of_slot.assign(static_cast<std::size_t>(f.slot_count), 0);
  out.gathered.assign(static_cast<std::size_t>(ranks), empty_record);

  // Lives on this stack frame and the problem keeps just its address, which is enough because the
  // solver is called before the frame ends.
  const ProcessSpan span{me.rank, ranks, &me, allgather, allgather_blocks};
  TrainingProblem problem = f.problem();
  problem.threads = threads;
  problem.grains.pair_patterns = team_block;
  problem.span = &span;
  problem.team_schedule = schedule;
  PairWorkspace work{};
  // The columns are cut to the block, but both maps cover all patterns and slots, since every
  // process is expected to hold the same cache layout.
  work.cache = {f.slot_count, out.slot_columns.data(), out.slot_of_pattern.data(),
                out.pattern_of_slot.data()};
  work.gradient = out.gradient.data();
  work.sq_norms = out.sq_norms.data();
  work.gain = out.gain.data();
  work.first_index = &out.first_index;
  work.second_index = &out.second_index;
  work.whole_gradient = out.whole_gradient.data();
  work.gathered = out.gathered.data();
  const TrainingResults results{out.alpha.data(), &out.bias, &out.kernel_evaluations,
                                &out.primal_objective, &out.dual_objective};
  out.info = solve(problem, work, results, limit);
}

// Counts entries of a block that differ from their place in the full array, column by column. With
// stride_block 64, stride_whole 203 and begin 64, entry 5 of column 2 is block[133] and is
// compared with whole[475]. An empty block gives 0.
std::size_t differing_block(const std::vector<double>& block, const std::vector<double>& whole,
                            std::int32_t begin, std::int32_t stride_block,
                            std::int32_t stride_whole, std::int32_t columns) {
  std::size_t count = 0;
  for (std::int32_t c = 0; c < columns; ++c)
    for (std::int32_t k = 0; k < stride_block; ++k)
      count += !same_bits(block[static_cast<std::size_t>(c) * stride_block + k],
                          whole[static_cast<std::size_t>(c) * stride_whole + begin + k]);
  return count;
}

void expect_spanned_runs_agree(const PairFixture& problem, std::int32_t limit,
                               const std::string& what, const TeamSchedule* schedule = nullptr) {
  const struct {
    const char* name;
    Solve solve;
  } trainers[] = {{"pairfit_maxviol", pairfit_maxviol_solve},
                  {"pairfit_maxgain", pairfit_maxgain_solve}};
  for (const auto& trainer : trainers) {
    // The yardstick is the same solver run without a span, once per trainer, and every layout
    // below is compared with it.
    PairFixture single = problem;
    single.run(trainer.solve, limit);
    const std::int32_t n = single.n();
    for (const int ranks : {2, 3, 5}) {
      for (const int threads : {1, 3}) {
        SCOPED_TRACE(what + " " + trainer.name + " processes " + std::to_string(ranks) +
                     " threads " + std::to_string(threads));
        Meeting meeting(ranks);
        std::vector<Process> processes;
        // The vector is filled completely before any thread starts, because a later push_back
        // could move the elements that the threads refer to. The runs are sized in advance for the
        // same reason.
        for (int r = 0; r < ranks; ++r) processes.push_back({&meeting, r});
        std::vector<Spanned> runs(static_cast<std::size_t>(ranks));
        std::vector<std::thread> started;
        for (int r = 0; r < ranks; ++r)
          started.emplace_back(run_process, std::cref(problem), trainer.solve, limit, threads,
                               std::ref(processes[r]), std::ref(runs[r]), schedule);
        // All threads must have ended before the results are read, and before meeting, processes
        // and runs go out of scope.
        for (std::thread& t : started) t.join();
        for (const Spanned& run : runs) {
          const std::int32_t m = run.block.end - run.block.begin;
          EXPECT_EQ(run.info.iterations, single.info.iterations);
          EXPECT_EQ(run.info.stopped_at_limit, single.info.stopped_at_limit);
          EXPECT_EQ(run.info.fills, single.info.fills);
          EXPECT_EQ(differing_block(run.alpha, single.alpha, 0, n, n, 1), 0u) << "alpha";
          // The gathered gradient is checked at full length on each process, so a block misplaced
          // by the exchange shows up even where the process's own block is right.
          EXPECT_EQ(differing_block(run.whole_gradient, single.gradient, 0, n, n, 1), 0u);
          EXPECT_EQ(differing_block(run.gradient, single.gradient, run.block.begin, m, n, 1), 0u);
          EXPECT_EQ(differing_block(run.gain, single.gain, run.block.begin, m, n, 1), 0u);
          // The strides differ: a cached column is m long here and n long in the single run.
          EXPECT_EQ(differing_block(run.slot_columns, single.slot_columns, run.block.begin, m, n,
                                    single.slot_count),
                    0u);
          EXPECT_EQ(run.slot_of_pattern, single.slot_of_pattern);
          EXPECT_EQ(run.pattern_of_slot, single.pattern_of_slot);
          EXPECT_EQ(run.first_index, single.first_index);
          EXPECT_EQ(run.second_index, single.second_index);
          EXPECT_TRUE(same_bits(run.bias, single.bias));
          EXPECT_TRUE(same_bits(run.kernel_evaluations, single.kernel_evaluations));
          EXPECT_TRUE(same_bits(run.primal_objective, single.primal_objective));
          EXPECT_TRUE(same_bits(run.dual_objective, single.dual_objective));
        }
      }
    }
  }
}

TEST(SpannedTrainers, SameBitsOnEveryProcessAtEveryLayout) {
  // n = 9 leaves some processes an empty block; 61 and 203 split unevenly.
  struct Size {
    std::int32_t n, d, slots;
  };
  // The slot counts cover a cache far smaller than n and, with 203 slots for 203 patterns, one
  // that can hold every column.
  for (const Size size : {Size{9, 1, 2}, Size{61, 10, 3}, Size{203, 4, 203}}) {
    PairFixture f = testing::sinc_fixture(size.n, size.d);
    f.slot_count = size.slots;
    f.tol = 1e-6;
    expect_spanned_runs_agree(f, 2000, "n " + std::to_string(size.n));
  }
}

// Each process's team shrinks and grows at its own iterations (the plan
// is worker 0's of each process); the processes' exchange never sees it.
TEST(SpannedTrainers, SameBitsWhenEachProcessTeamShrinksAndGrows) {
  const TeamSchedule schedule{
      [](void*, std::int32_t iteration, std::int32_t, std::int32_t size, std::int32_t) {
        // The answer changes every two iterations: with size 3, iterations 0 to 5 give 1, 1, 3, 3,
        // 2, 2, and iteration 6 starts again at 1.
        return (iteration / 2) % 3 == 0 ? 1 : (iteration / 2) % 3 == 1 ? size : 2;
      },
      nullptr};
  PairFixture f = testing::sinc_fixture(203, 4);
  f.slot_count = 3;
  f.tol = 1e-6;
  expect_spanned_runs_agree(f, 2000, "resized", &schedule);
}

TEST(SpannedTrainers, SameBitsWhenTheScansMeetNaNsAndTheLimit) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  PairFixture f = testing::sinc_fixture(120, 3);
  f.slot_count = 3;
  f.y[50] = nan;  // inside a later process's block
  expect_spanned_runs_agree(f, 300, "NaN target");
  PairFixture g = testing::sinc_fixture(120, 3);
  g.slot_count = 5;
  // The tight tolerance and low limit aim at a run cut off midway, where gradient, gain and cache
  // must agree in their unfinished state too.
  g.tol = 1e-12;
  expect_spanned_runs_agree(g, 57, "limit 57");
}

}  // namespace
}  // namespace kt

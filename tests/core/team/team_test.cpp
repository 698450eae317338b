// The thread team: the fixed split of an index range, every worker running
// a task once, the barrier's ordering, and the folding of chunk scans into
// exactly the one scan's result.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "core/team/chunk_scans.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"

namespace kt {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Compares bit patterns, since == would take 0.0 and -0.0 for equal and would never match a NaN
// with itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(TeamRange, SplitsIntoAscendingBlocksCoveringEveryIndexOnce) {
  for (const std::int32_t n : {0, 1, 7, 8, 9, 64, 1000, 1001, 123457}) {
    for (const int workers : {1, 2, 3, 7, 16, 256}) {
      std::int32_t next = 0;
      for (int w = 0; w < workers; ++w) {
        const IndexRange r = team_range(w, workers, n);
        ASSERT_EQ(r.begin, next) << n << " " << workers << " " << w;
        ASSERT_LE(r.begin, r.end);
        // A range that ends short of n must end on a multiple of team_block. The range that
        // reaches n is exempt, and any workers after it get empty ranges with begin and end both
        // n.
        if (r.end < n) {
          ASSERT_EQ(r.end % team_block, 0) << n << " " << workers << " " << w;
        }
        // With anything to split, worker 0 must get a share: the chunk scans below start their
        // fold from a first chunk that holds index 0.
        if (w == 0 && n > 0) {
          ASSERT_GT(r.end, 0) << n << " " << workers;
        }
        next = r.end;
      }
      EXPECT_EQ(next, n) << n << " " << workers;
    }
  }
}

TEST(Team, EveryWorkerRunsEachTaskOnceAndTheBarrierOrdersTheirWrites) {
  for (const int threads : {1, 2, 3, 7, 16}) {
    Team team = team_start(threads);
    ASSERT_GE(team.size, 1);
    ASSERT_LE(team.size, threads);
    // Sized by team.size, since the team may start with fewer workers than asked. Plain ints do,
    // as each worker touches its own element alone.
    std::vector<int> runs(static_cast<std::size_t>(team.size), 0);
    std::vector<std::int64_t> cells(static_cast<std::size_t>(team.size), 0);
    std::atomic<int> mismatches{0};
    auto task = [&](int worker) {
      ++runs[static_cast<std::size_t>(worker)];
      // Each round, every worker writes its cell, crosses, reads all cells
      // and crosses again before the next round's write.
      for (std::int64_t round = 1; round <= 200; ++round) {
        // The value names both round and writer: worker 3 writes 2003 in round 2, so a cell left
        // over from round 1 would read 1003 and count as a mismatch.
        cells[static_cast<std::size_t>(worker)] = round * 1000 + worker;
        // Holds the reads back until every worker has written. The cells aren't atomic, so this
        // ordering is all that keeps reads and writes apart.
        team_barrier(team);
        for (int w = 0; w < team.size; ++w)
          if (cells[static_cast<std::size_t>(w)] != round * 1000 + w) ++mismatches;
        team_barrier(team);
      }
    };
    for (int repeat = 0; repeat < 3; ++repeat) team_run(team, task);
    team_stop(team);
    // Stopping resets the size to 1, so the check of the counts walks the vector, not team.size.
    EXPECT_EQ(team.size, 1);
    EXPECT_EQ(mismatches.load(), 0) << threads;
    for (const int r : runs) EXPECT_EQ(r, 3) << threads;
  }
}

// Blocks handed out from a counter: each exactly once, whoever takes part;
// helpers that come too late for one share still take part in the next
// team_run, whose barrier needs every worker.
TEST(Team, SharedBlocksAreEachDoneOnceAndLatecomersJoinTheNextRun) {
  for (const int threads : {1, 2, 3, 7, 16}) {
    Team team = team_start(threads);
    std::vector<std::atomic<int>> done(1000);
    std::atomic<int> crossed{0};
    for (int round = 0; round < 100; ++round) {
      // Rounds cycle through 1000, 1, 2 and 3 blocks; the small counts leave larger teams with
      // more workers than blocks.
      const std::int64_t count = round % 4 == 0 ? 1000 : round % 4;
      for (std::int64_t b = 0; b < count; ++b) done[static_cast<std::size_t>(b)] = 0;
      auto body = [&](int worker, std::int64_t block) {
        // A failed ASSERT here returns from the lambda alone, leaving the block uncounted for the
        // check below to report.
        ASSERT_LT(worker, team.size);
        ++done[static_cast<std::size_t>(block)];
      };
      const int took_part = team_share_blocks(team, count, body);
      EXPECT_GE(took_part, 1);
      EXPECT_LE(took_part, team.size);
      for (std::int64_t b = 0; b < count; ++b)
        ASSERT_EQ(done[static_cast<std::size_t>(b)].load(), 1) << threads << " " << round << " " << b;
      // The barrier opens only once all workers have arrived, so a helper lost after the share
      // would show as a hang, not as a failed count.
      auto all = [&](int) {
        team_barrier(team);
        ++crossed;
      };
      team_run(team, all);
    }
    // Read before team_stop, which changes the size. A team of 7 gives 700.
    EXPECT_EQ(crossed.load(), 100 * team.size) << threads;
    team_stop(team);
  }
}

TEST(ThreadCount, ParsesTheSettingAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    std::int32_t expected;  // 0: the number of available CPUs
  };
  // Only plain digits or lower-case "all" pass; leading zeros are allowed, while signs, spaces and
  // fractions give -1. The twenty-digit number overflows 64 bits, yet is capped at 1000000 instead
  // of refused.
  const Case cases[] = {{nullptr, 1}, {"", 1},      {"1", 1},    {"2", 2},    {"16", 16},
                        {"007", 7},   {"all", 0},   {"0", -1},   {"-2", -1},  {" 2", -1},
                        {"2 ", -1},   {"+2", -1},   {"2.0", -1}, {"ALL", -1}, {"two", -1},
                        {"1e3", -1},  {"99999999999999999999", 1000000}};
  for (const Case& c : cases) {
    const std::int32_t expected = c.expected == 0 ? available_cpus() : c.expected;
    EXPECT_EQ(parse_thread_count(c.text), expected) << (c.text ? c.text : "(unset)");
  }
  EXPECT_GE(available_cpus(), 1);
}

TEST(ThreadCount, UsefulWorkersGiveEachAtLeastTheGrain) {
  EXPECT_EQ(useful_workers(1, 1 << 30, 1), 1);
  // 100 / 1000 rounds down to no worker at all, and the result is raised to 1; 3000 / 1000 below
  // gives 3 of the 8.
  EXPECT_EQ(useful_workers(8, 100, 1000), 1);
  EXPECT_EQ(useful_workers(8, 3000, 1000), 3);
  EXPECT_EQ(useful_workers(8, 1 << 20, 1000), 8);
  EXPECT_EQ(useful_workers(100000, std::int64_t{1} << 40, 1), team_max_size);
}

// Folds the chunk scans of v split at `cuts` and compares them with the one
// scan of the whole: value bits and index.
void expect_fold_matches(const std::vector<double>& v, const std::vector<std::int32_t>& cuts,
                         const std::string& what) {
  const std::int32_t n = static_cast<std::int32_t>(v.size());
  std::int32_t min_at = 0, max_at = 0;
  const double min_value = argmin_scan(v.data(), n, &min_at);
  const double max_value = argmax_scan(v.data(), n, &max_at);
  ChunkMin lo{};
  ChunkMax up{};
  for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
    const ChunkMin part_lo = chunk_min(v.data(), cuts[c], cuts[c + 1], c == 0);
    const ChunkMax part_up = chunk_max(v.data(), cuts[c], cuts[c + 1]);
    // The first chunk's result is copied, not folded into the zeroed start value: in a vector of
    // all 5s that 0 would win the minimum.
    if (c == 0) {
      lo = part_lo;
      up = part_up;
    } else {
      fold_min(lo, part_lo);
      fold_max(up, part_up);
    }
  }
  // The index must match too, so a tie across a cut has to resolve to the same element as in the
  // one scan.
  EXPECT_EQ(lo.index, min_at) << what;
  EXPECT_TRUE(same_bits(lo.value, min_value)) << what;
  EXPECT_EQ(up.index, max_at) << what;
  EXPECT_TRUE(same_bits(up.value, max_value)) << what;
}

TEST(ChunkScans, FoldedInOrderGiveTheOneScanWithTiesAndNaNs) {
  const std::vector<std::vector<double>> vectors = {
      {3, 1, 2, 1, 0.5, 0.5, 9, 9},
      {nan, 1, 2, -1, nan},
      {1, nan, -5, 7, nan, 2, 8, 8},
      {1, 2, 3, nan},
      {nan, nan, nan, nan},
      {0.0, -0.0, 0.0, -0.0, 1, 1},
      {-inf, inf, nan, -inf, inf, 4},
      {5, 5, 5, 5, 5, 5, 5, 5, 5},
      {2, nan, nan, 1, 0, nan, 3, 3, nan, -1},
  };
  for (std::size_t t = 0; t < vectors.size(); ++t) {
    const std::vector<double>& v = vectors[t];
    const std::int32_t n = static_cast<std::int32_t>(v.size());
    // Every split into two and three chunks, empty chunks included.
    for (std::int32_t a = 0; a <= n; ++a) {
      for (std::int32_t b = a; b <= n; ++b) {
        if (a == 0 && b == 0) continue;  // chunk 0 always holds index 0
        // With a at 0 the first chunk would be empty, so b takes its place: for n = 4, a = 0, b =
        // 2 the cuts are 0, 2, 2, 4, with the empty chunk in the middle.
        expect_fold_matches(v, {0, a == 0 ? b : a, b, n},
                            "vector " + std::to_string(t) + " cuts " + std::to_string(a) + "," +
                                std::to_string(b));
      }
    }
  }
}

TEST(ChunkScans, RandomVectorsWithRareNaNsAndManyTies) {
  // The seed is fixed and the standard defines this generator's output, so a failing trial number
  // can be replayed.
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 300; ++trial) {
    const std::int32_t n = 1 + static_cast<std::int32_t>(random() % 200);
    std::vector<double> v(static_cast<std::size_t>(n));
    for (double& x : v) {
      const std::uint64_t r = random() % 100;
      // About 3 in 100 are NaN; the rest are whole numbers from -3 to 3, so ties abound. The cast
      // to int comes before the subtraction because r is unsigned: r = 7 gives 0 - 3 = -3, where
      // unsigned arithmetic would wrap.
      x = r < 3 ? nan : static_cast<double>(static_cast<int>(r % 7) - 3);
    }
    std::vector<std::int32_t> cuts{0};
    const int workers = 1 + static_cast<int>(random() % 9);
    // Cuts where a real team would split the vector. A short vector leaves later workers empty
    // chunks at n, and a single worker leaves one chunk and nothing to fold.
    for (int w = 1; w < workers; ++w) cuts.push_back(team_range(w, workers, n).begin);
    cuts.push_back(n);
    ASSERT_GT(cuts[1], 0) << "worker 0's share is empty";
    expect_fold_matches(v, cuts, "trial " + std::to_string(trial));
  }
}

}  // namespace
}  // namespace kt

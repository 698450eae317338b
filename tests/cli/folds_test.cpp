// The pieces of cross-validation on their own: the seeded folds against a
// fixture computed by an independent implementation, the fold-ids file and
// grid-list parsers, the share of threads, and scores that do not depend on
// the number of threads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cross_validation.h"
#include "cli/cv_commands.h"
#include "cli/fold_assignment.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"

namespace {

using namespace kt::cli;

TEST(Folds, GeneratorGivesThePublishedSplitmix64Outputs) {
  SplitMix64 generator{0};
  EXPECT_EQ(splitmix64_next(generator), 0xe220a8397b1dcdafu);
  EXPECT_EQ(splitmix64_next(generator), 0x6e789e6aa1b965f4u);
  EXPECT_EQ(splitmix64_next(generator), 0x06c45d188009454fu);
}

struct FixtureCase {
  std::uint64_t seed;
  std::int32_t folds;
  std::vector<double> y;
  std::vector<std::int32_t> fold_of;
};

std::vector<FixtureCase> read_fixture() {
  std::ifstream in(KT_FOLD_FIXTURE);
  std::vector<FixtureCase> cases;
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  for (std::size_t k = 0; k + 2 < lines.size(); k += 3) {
    FixtureCase c;
    std::istringstream head(lines[k]), targets(lines[k + 1]), ids(lines[k + 2]);
    head >> c.seed >> c.folds;
    for (double v; targets >> v;) c.y.push_back(v);
    for (std::int32_t v; ids >> v;) c.fold_of.push_back(v);
    cases.push_back(c);
  }
  return cases;
}

TEST(Folds, SeededFoldsMatchTheStoredFixture) {
  const std::vector<FixtureCase> cases = read_fixture();
  ASSERT_EQ(cases.size(), 4u);  // regression and +1/-1 targets, seeds 0 to 2^64 - 1
  for (const FixtureCase& c : cases)
    EXPECT_EQ(assign_folds(c.y, c.folds, c.seed), c.fold_of) << "seed " << c.seed;
}

TEST(Folds, FoldsAndEachClassWithinThemDifferInSizeByAtMostOne) {
  for (std::int32_t folds : {2, 3, 7, 10}) {
    std::vector<double> y;
    for (int i = 0; i < 103; ++i) y.push_back(i % 3 == 0 ? 1.0 : -1.0);
    const std::vector<std::int32_t> fold_of = assign_folds(y, folds, 42);
    std::vector<int> size(static_cast<std::size_t>(folds)), positive(static_cast<std::size_t>(folds));
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_GE(fold_of[i], 1);
      ASSERT_LE(fold_of[i], folds);
      ++size[static_cast<std::size_t>(fold_of[i] - 1)];
      positive[static_cast<std::size_t>(fold_of[i] - 1)] += y[i] == 1.0;
    }
    for (const std::vector<int>* counts : {&size, &positive}) {
      const auto [low, high] = std::minmax_element(counts->begin(), counts->end());
      EXPECT_LE(*high - *low, 1) << folds << " folds";
    }
  }
}

TEST(Folds, FoldIdsFiles) {
  struct Case {
    const char* text;
    std::int32_t n;
    std::vector<std::int32_t> fold_of;  // empty: refused
    const char* message;                // part of the error
  };
  const Case cases[] = {
      {"1\n2\n1\n", 3, {1, 2, 1}, ""},
      {"2\r\n\n1\r\n 3 \n3", 4, {2, 1, 3, 3}, ""},  // CRLF, a blank line, no last newline
      {"1\n2\n", 3, {}, "2 fold numbers for 3 patterns"},
      {"1\n2\n1\n2\n", 3, {}, "ids:4: more fold numbers than the 3 patterns"},
      {"1\n3\n1\n", 3, {}, "fold 2 is empty"},
      {"1\n1\n1\n", 3, {}, "at least 2 folds"},
      {"1\n0\n2\n", 3, {}, "ids:2: fold number '0'"},
      {"1\n2.0\n2\n", 3, {}, "ids:2: fold number '2.0'"},
      {"1\nx\n2\n", 3, {}, "ids:2"},
      {"1\n2\n2000000000\n", 3, {}, "only 3 patterns"},
  };
  for (const Case& c : cases) {
    const FoldIdsResult r = parse_fold_ids(c.text, "ids", c.n);
    EXPECT_EQ(r.fold_of, c.fold_of) << c.text;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.text << " -> " << r.error;
    if (!c.fold_of.empty()) {
      EXPECT_EQ(r.error, "");
    }
  }
  const std::vector<std::int32_t> ids{3, 1, 2, 1};
  EXPECT_EQ(parse_fold_ids(format_fold_ids(ids), "x", 4).fold_of, ids);
}

TEST(Folds, GridLists) {
  struct Case {
    const char* text;
    std::vector<double> values;  // empty: refused
  };
  const Case cases[] = {
      {"0.5", {0.5}},
      {"1,2e-3,2^-2", {1.0, 2e-3, 0.25}},
      {"2^-2:2^1:1", {0.25, 0.5, 1.0, 2.0}},
      {"2^-3:2^2:2", {0.125, 0.5, 2.0}},       // the end need not be reached
      {"2^0:2^1:0.5", {1.0, std::exp2(0.5), 2.0}},
      {"2^3:2^3:1", {8.0}},
      {"", {}},
      {"1,,2", {}},
      {"1,", {}},
      {"2^", {}},
      {"2^x", {}},
      {"abc", {}},
      {"2^1:2^0:1", {}},   // A > B
      {"2^0:2^1:0", {}},   // step 0
      {"2^0:2^1:-1", {}},
      {"2^0:2^1", {}},
      {"2^0:2^1:1:1", {}},
      {"1:2:1", {}},       // the ends must be powers of two
      {"2^0:2^20000:1", {}},  // too many values
      {"2^1020:2^1030:1", {}},  // beyond the largest double
      {"2^1024", {}},
  };
  for (const Case& c : cases) {
    const ValueListResult r = parse_value_list(c.text);
    ASSERT_EQ(r.values.size(), c.values.size()) << c.text << ": " << r.error;
    for (std::size_t i = 0; i < c.values.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r.values[i]), std::bit_cast<std::uint64_t>(c.values[i])) << c.text;
    EXPECT_EQ(r.error.empty(), !c.values.empty()) << c.text;
  }
}

TEST(Folds, ThreadsAreSharedBetweenAndWithinTrainings) {
  struct Case {
    std::int32_t threads;
    std::int64_t tasks;
    std::int32_t workers, per_training;
  };
  for (const Case& c : {Case{1, 50, 1, 1}, Case{8, 50, 8, 1}, Case{8, 8, 8, 1}, Case{15, 5, 5, 3},
                        Case{16, 5, 5, 3}, Case{4, 1, 1, 4}}) {
    const ThreadShare share = share_threads(c.threads, c.tasks);
    EXPECT_EQ(share.workers, c.workers) << c.threads << " threads, " << c.tasks << " tasks";
    EXPECT_EQ(share.per_training, c.per_training) << c.threads << " threads, " << c.tasks << " tasks";
  }
}

// Small problems give every thread of a training work of its own, so that
// the threads within a training are exercised too.
TrainSettings small_grains(TrainSettings settings) {
  settings.grains.pair_patterns = kt::team_block;
  settings.grains.pair_workers = kt::team_max_size;
  settings.grains.reduced_entries = 1;
  settings.grains.product_values = 1;
  return settings;
}

TEST(Folds, ScoresAreTheSameBitsAtAnyThreadCount) {
  DataSet data;
  data.d = 2;
  data.has_targets = true;
  for (int j = 0; j < 40; ++j) {
    const double a = (j % 9) * 0.3 - 1.2, b = (j % 5) * 0.5 - 1.0;
    data.X.push_back(a);
    data.X.push_back(b);
    data.y.push_back(a * b > 0.1 ? 1.0 : -1.0);
    ++data.n;
  }
  const std::vector<std::int32_t> fold_of = assign_folds(data.y, 4, 3);
  std::vector<TrainSettings> points;
  for (const char* trainer : {"pairfit_maxviol", "pairfit_maxgain", "krylov_fit", "pcg_fit"})
    for (double ridge : {0.1, 1.0})
      points.push_back(small_grains({trainer, 0.7, ridge, 1e-6, 1e6}));
  const std::vector<FoldScore> one = score_folds(data, fold_of, 4, points, 1);
  for (std::int32_t threads : {2, 5, 24, 48}) {
    const std::vector<FoldScore> many = score_folds(data, fold_of, 4, points, threads);
    ASSERT_EQ(many.size(), one.size());
    for (std::size_t t = 0; t < one.size(); ++t) {
      EXPECT_EQ(one[t].error, "");
      EXPECT_EQ(std::bit_cast<std::uint64_t>(many[t].rmse), std::bit_cast<std::uint64_t>(one[t].rmse))
          << threads << " threads, task " << t;
      EXPECT_EQ(many[t].right, one[t].right);
      EXPECT_EQ(many[t].size, one[t].size);
    }
  }
}

}  // namespace

// cholesky_fit's grid forms each fold's kernel matrix once per kernel_scale
// and adds each ridge to a copy of its diagonal: every (setting, fold) gets
// the scores of a fresh training, also where a ridge of 0 makes the factor
// fail (a pattern twice) or the budget is too small, in the same words,
// and at any thread count.
TEST(Folds, CholeskyGridGivesTheBitsOfFreshTrainingsForEachRidge) {
  DataSet data;
  data.d = 2;
  data.has_targets = true;
  for (int j = 0; j < 41; ++j) {
    const int k = j == 40 ? 3 : j;  // pattern 40 repeats pattern 3
    const double a = (k % 9) * 0.3 - 1.2, b = (k % 5) * 0.5 - 1.0;
    data.X.push_back(a);
    data.X.push_back(b);
    data.y.push_back(a * b > 0.1 ? 1.0 : -1.0);
    ++data.n;
  }
  const std::vector<std::int32_t> fold_of = assign_folds(data.y, 4, 3);
  std::vector<TrainSettings> points;
  for (double scale : {0.7, 2.0})
    for (double ridge : {0.1, 0.0, 1.0, 1e-3})
      points.push_back({.trainer = "cholesky_fit",
                        .kernel_scale = scale,
                        .ridge = ridge,
                        .tol = 0.0,
                        .cache_budget = 1e9});
  points.push_back({.trainer = "cholesky_fit",  // below the matrix
                    .kernel_scale = 0.7,
                    .ridge = 0.1,
                    .tol = 0.0,
                    .cache_budget = 1000.0});
  bool failed_somewhere = false;
  for (std::int32_t threads : {1, 5}) {
    const std::vector<FoldScore> grid = score_folds(data, fold_of, 4, points, threads);
    ASSERT_EQ(grid.size(), points.size() * 4);
    for (std::size_t p = 0; p < points.size(); ++p)
      for (std::int32_t f = 1; f <= 4; ++f) {
        const FoldScore fresh = score_fold(data, fold_of, f, points[p]);
        const FoldScore& got = grid[p * 4 + static_cast<std::size_t>(f - 1)];
        const std::string what = "point " + std::to_string(p) + " fold " + std::to_string(f);
        EXPECT_EQ(got.error, fresh.error) << what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.rmse), std::bit_cast<std::uint64_t>(fresh.rmse))
            << what;
        EXPECT_EQ(got.right, fresh.right) << what;
        EXPECT_EQ(got.size, fresh.size) << what;
        failed_somewhere = failed_somewhere || got.error.find("pivot") != std::string::npos;
      }
    EXPECT_NE(grid.back().error.find("--cache"), std::string::npos) << grid.back().error;
  }
  EXPECT_TRUE(failed_somewhere) << "no fold held both copies of pattern 3 with ridge 0";
}

// Leave-one-out's scores: points that share kernel_scale share one call,
// and each gets the scores it has alone, also where the factor fails
// (kernel_scale 0 and ridge 0: K is all ones) or the budget is too small
// (whose words point to K folds with an iterative trainer; its figure
// grows with the threads of a training, so only its advice is compared),
// at any thread count.
TEST(Folds, LeaveOneOutGivesEachPointItsScoresAloneAtAnyThreadCount) {
  DataSet data;
  data.d = 2;
  data.has_targets = true;
  for (int j = 0; j < 41; ++j) {
    const double a = (j % 9) * 0.3 - 1.2, b = (j % 5) * 0.5 - 1.0;
    data.X.push_back(a);
    data.X.push_back(b);
    data.y.push_back(a * b > 0.1 ? 1.0 : -1.0);
    ++data.n;
  }
  std::vector<TrainSettings> points;
  for (double scale : {0.7, 0.0, 2.0})
    for (double ridge : {0.1, 0.0, 1.0, 1e-3})
      points.push_back({.trainer = "cholesky_fit",
                        .kernel_scale = scale,
                        .ridge = ridge,
                        .tol = 0.0,
                        .cache_budget = 1e9});
  points.push_back({.trainer = "cholesky_fit",  // below the matrix
                    .kernel_scale = 0.7,
                    .ridge = 0.1,
                    .tol = 0.0,
                    .cache_budget = 1000.0});
  std::vector<FoldScore> alone;
  for (const TrainSettings& p : points) alone.push_back(score_leave_one_out(data, {p}, 1)[0]);
  const std::size_t pivot_fails = 5, refused = points.size() - 1;
  for (std::size_t p = 0; p < points.size(); ++p)
    EXPECT_EQ(alone[p].error.empty(), p != pivot_fails && p != refused)
        << "point " << p << ": " << alone[p].error;
  EXPECT_NE(alone[pivot_fails].error.find("pivot 2 of 41"), std::string::npos)
      << alone[pivot_fails].error;
  const std::string advice = "or use --folds K with --trainer maxgain";
  EXPECT_NE(alone[refused].error.find(advice), std::string::npos) << alone[refused].error;
  for (std::int32_t threads : {1, 2, 5, 24}) {
    const std::vector<FoldScore> grid = score_leave_one_out(data, points, threads);
    ASSERT_EQ(grid.size(), points.size());
    for (std::size_t p = 0; p < points.size(); ++p) {
      const std::string what = std::to_string(threads) + " threads, point " + std::to_string(p);
      if (p == refused)
        EXPECT_NE(grid[p].error.find(advice), std::string::npos) << what;
      else
        EXPECT_EQ(grid[p].error, alone[p].error) << what;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(grid[p].rmse), std::bit_cast<std::uint64_t>(alone[p].rmse))
          << what;
      EXPECT_EQ(grid[p].right, alone[p].right) << what;
      EXPECT_EQ(grid[p].size, alone[p].size) << what;
    }
  }
}

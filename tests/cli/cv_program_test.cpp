// pairfit cv and pairfit grid through the program: cv against a loop of
// pairfit train and pairfit predict over the same folds, the saved folds,
// the grid's table and best pair against cv at each point and at any thread
// count, leave-one-out against n folds of one pattern, the plot, and each
// class of bad input.
#include <sys/wait.h>

#include <bit>
#include <chrono>
#include <csignal>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_folder.h"
#include "cli/fold_assignment.h"

namespace {

namespace fs = std::filesystem;
using kt::testing::Outcome;
using kt::testing::slurp;
using kt::testing::spit;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The newlines are dropped, and one at the very end adds no empty last line; empty text gives an
// empty vector.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One pattern of two features per line, target last; +1/-1 targets or real ones.
struct Data {
  // Index j is the same pattern in both vectors. The lines carry no newline, so a test can deal
  // them out to a training and a test file and let csv() end them.
  std::vector<std::string> lines;
  std::vector<double> y;
};

Data make_data(int n, bool signs) {
  Data data;
  for (int j = 0; j < n; ++j) {
    const double a = (j % 7) * 0.35 - 1.0, b = ((j * 5) % 11) * 0.2 - 1.0;
    const double y = signs ? (a * a + b > 0.3 ? 1.0 : -1.0) : std::sin(2.0 * a) + 0.5 * b;
    char line[128];
    // 17 significant digits bring a double back exactly when it is read, so the program trains on
    // the very values kept in y. With fewer digits the bit comparisons below would compare
    // different problems.
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g", a, b, y);
    data.lines.emplace_back(line);
    data.y.push_back(y);
  }
  return data;
}

std::string csv(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Tests write their inputs under dir_ and then name them without a path on the command line, so
// the program has to run with that folder as its working directory.
class PairfitCv : public kt::testing::ProgramFolder {
 protected:

  // The single quotes keep the program's path one word. args is pasted in as it stands, so it
  // splits at spaces, and a caller whose file name holds a quote character must quote it there.
  Outcome run(const std::string& args) {
    return run_command("'" KT_PAIRFIT "' " + args);
  }

};

struct FoldLine {
  // right stays -1 when a report has no accuracy, which keeps that apart from 0 right signs. In a
  // mean or leave-one-out line, fold serves as a mark: 0 until the line is found, then -1.
  int fold = 0, size = 0, right = -1;
  double rmse = 0.0, accuracy = 0.0;
};

// The per-fold lines and the mean line of `pairfit cv`'s report.
void parse_cv_report(const std::string& out, std::vector<FoldLine>& folds, FoldLine& mean) {
  // Lines of neither form convert nothing and are passed over, so mean keeps its defaults until
  // its line turns up. Callers check mean.fold for -1 before they trust the numbers.
  for (const std::string& line : split_lines(out)) {
    FoldLine f;
    int size_again = 0;
    // Three conversions are enough, because a report on real targets ends after the RMSE; accuracy
    // and right then keep their defaults. The folds are pushed in the order printed.
    if (std::sscanf(line.c_str(), "fold %d: %d patterns, RMSE %lf, accuracy %lf (%d of %d)", &f.fold, &f.size,
                    &f.rmse, &f.accuracy, &f.right, &size_again) >= 3) {
      folds.push_back(f);
    } else if (std::sscanf(line.c_str(), "mean: RMSE %lf, accuracy %lf", &mean.rmse, &mean.accuracy) >= 1) {
      mean.fold = -1;
    }
  }
}

// The expected scores are rebuilt from the outside: for each fold a model is trained on the other
// folds' lines, its predictions are read from a file, and RMSE and accuracy are computed here.
// Equality is by bits, so cv has to train on the same patterns in the same order and sum in the
// same order as this loop.
TEST_F(PairfitCv, EachFoldIsTrainAndPredictOnThatFoldsPatterns) {
  struct Case {
    const char* trainer;
    // Sign targets bring accuracy into the report and real ones must leave it out, so the maxgain
    // case covers the form without accuracy.
    bool signs;
  };
  for (const Case c : {Case{"maxviol", true}, Case{"maxgain", false}, Case{"krylov", true}}) {
    SCOPED_TRACE(c.trainer);
    const Data data = make_data(26, c.signs);
    spit(dir_ / "data.csv", csv(data.lines));
    // Three folds of unequal size in no particular order.
    std::vector<std::int32_t> fold_of;
    // (j * 7) % 11 runs through all residues: 0 to 2 give fold 3, 3 to 6 fold 1, the rest fold 2.
    // So j = 0, 1, 2 have residues 0, 7, 3 and go to folds 3, 2, 1. Over 26 patterns the folds
    // hold 9, 10 and 7, which lets a mix-up of fold sizes show.
    for (int j = 0; j < 26; ++j) fold_of.push_back((j * 7) % 11 < 3 ? 3 : (j * 7) % 11 < 7 ? 1 : 2);
    spit(dir_ / "ids.txt", kt::cli::format_fold_ids(fold_of));
    // One string serves both cv and train, so the two cannot drift apart in a setting.
    const std::string settings = std::string("--trainer ") + c.trainer + " --kernel-scale 0.8 --ridge 0.3 --tol 1e-5";
    const Outcome cv = run("cv " + settings + " --fold-ids ids.txt data.csv");
    ASSERT_EQ(cv.status, 0) << cv.err;
    std::vector<FoldLine> folds;
    FoldLine mean;
    parse_cv_report(cv.out, folds, mean);
    ASSERT_EQ(folds.size(), 3u) << cv.out;
    ASSERT_EQ(mean.fold, -1) << cv.out;

    double sum_rmse = 0.0, sum_accuracy = 0.0;
    // Fold numbers start at 1, both in the ids file and in the report, hence the f - 1 when
    // indexing folds.
    for (std::int32_t f = 1; f <= 3; ++f) {
      std::vector<std::string> train, test;
      std::vector<double> test_y;
      for (std::size_t j = 0; j < data.lines.size(); ++j) {
        (fold_of[j] == f ? test : train).push_back(data.lines[j]);
        // test_y grows in step with test, so the prediction on line i of f.txt belongs to
        // test_y[i].
        if (fold_of[j] == f) test_y.push_back(data.y[j]);
      }
      // Both files are overwritten for each fold, as are the model and the predictions, so each
      // status must be checked before the results are read; otherwise a failed run would leave the
      // previous fold's values in place.
      spit(dir_ / "train.csv", csv(train));
      spit(dir_ / "test.csv", csv(test));
      ASSERT_EQ(run("train " + settings + " train.csv m.model").status, 0);
      ASSERT_EQ(run("predict m.model test.csv f.txt").status, 0);
      double sum = 0.0;
      int right = 0, i = 0;
      std::istringstream values(slurp(dir_ / "f.txt"));
      for (std::string v; std::getline(values, v); ++i) {
        const double p = std::strtod(v.c_str(), nullptr);
        // The squares are added one by one in data order. Floating-point addition depends on its
        // order, so another order or a grouped sum could differ in the last bit and fail the
        // comparison of bits.
        sum = sum + (p - test_y[i]) * (p - test_y[i]);
        // A prediction of exactly 0 counts as -1. With real targets this count means nothing and
        // is not compared.
        right += (p > 0.0 ? 1.0 : -1.0) == test_y[i];
      }
      // One prediction for each test pattern; from here on i is the fold's size and the divisor of
      // its mean.
      ASSERT_EQ(i, static_cast<int>(test.size()));
      const FoldLine& got = folds[static_cast<std::size_t>(f - 1)];
      EXPECT_EQ(got.fold, f);
      EXPECT_EQ(got.size, i);
      const double rmse = std::sqrt(sum / i);
      EXPECT_EQ(bits(got.rmse), bits(rmse)) << "fold " << f;
      sum_rmse = sum_rmse + rmse;
      if (c.signs) {
        EXPECT_EQ(got.right, right);
        EXPECT_EQ(bits(got.accuracy), bits(static_cast<double>(right) / i));
        sum_accuracy = sum_accuracy + static_cast<double>(right) / i;
      } else {
        EXPECT_EQ(got.right, -1) << "no accuracy for real targets";
      }
    }
    // The mean is taken over the folds' RMSEs, each with the same weight although the folds hold
    // 9, 10 and 7 patterns. It is not the RMSE of all the errors pooled, which is what
    // leave-one-out reports.
    EXPECT_EQ(bits(mean.rmse), bits(sum_rmse / 3));
    if (c.signs) {
      EXPECT_EQ(bits(mean.accuracy), bits(sum_accuracy / 3));
    }
  }
}

TEST_F(PairfitCv, SavedSeededFoldsReadBackAsTheSameFolds) {
  const Data data = make_data(30, true);
  spit(dir_ / "data.csv", csv(data.lines));
  const Outcome seeded = run("cv --kernel-scale 1 --ridge 0.5 --folds 4 --seed 9 --save-folds f.txt data.csv");
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  // The saved file has to match, byte for byte, what the library gives for the same targets, fold
  // count and seed, so a seed on the command line and one in code mean the same folds.
  EXPECT_EQ(slurp(dir_ / "f.txt"), kt::cli::format_fold_ids(kt::cli::assign_folds(data.y, 4, 9)));
  EXPECT_NE(seeded.out.find("4-fold cross-validation (stratified, seed 9) on 30 patterns of 2 features"),
            std::string::npos)
      << seeded.out;
  // Without --trainer, auto chooses once for the whole data and says so first.
  EXPECT_EQ(seeded.out.rfind("trainer auto: cholesky_fit, whose kernel matrix and factor (", 0), 0u)
      << seeded.out;
  // No --folds or --seed here: the ids file settles the number of folds, and the program refuses
  // --seed beside it.
  const Outcome read_back = run("cv --kernel-scale 1 --ridge 0.5 --fold-ids f.txt data.csv");
  ASSERT_EQ(read_back.status, 0) << read_back.err;
  // Everything after the line that tells where the folds came from.
  const auto scores = [](const std::string& out) {
    // The slice begins at the newline that ends the header, so the trainer line printed before the
    // header drops out as well. If the header were absent, find would give npos and substr would
    // throw, which fails the test instead of comparing nothing.
    return out.substr(out.find('\n', out.find("-fold cross-validation")));
  };
  EXPECT_EQ(scores(seeded.out), scores(read_back.out));
  // The default is 5 folds from seed 1.
  ASSERT_EQ(run("cv --kernel-scale 1 --ridge 0.5 --save-folds g.txt data.csv").status, 0);
  EXPECT_EQ(slurp(dir_ / "g.txt"), kt::cli::format_fold_ids(kt::cli::assign_folds(data.y, 5, 1)));
}

struct GridRow {
  double kernel_scale, ridge, rmse, accuracy;
};

// A table row is a line that opens with three or four numbers; headings convert too few to count.
// accuracy stays -1 where the fourth column is absent, and best_line is left as the caller gave it
// if no line starts with "best: ".
std::vector<GridRow> parse_grid_table(const std::string& out, std::string& best_line) {
  std::vector<GridRow> rows;
  for (const std::string& line : split_lines(out)) {
    GridRow r{0, 0, 0, -1};
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &r.kernel_scale, &r.ridge, &r.rmse, &r.accuracy) >= 3)
      rows.push_back(r);
    if (line.rfind("best: ", 0) == 0) best_line = line;
  }
  return rows;
}

// Each grid row is checked against a separate cv run at the same point, and the best pair is then
// chosen again from the rows and compared with the program's choice.
TEST_F(PairfitCv, GridTableHoldsCvMeansAndNamesTheBestPairAtAnyThreadCount) {
  for (const bool signs : {true, false}) {
    SCOPED_TRACE(signs ? "+1/-1 targets" : "real targets");
    const Data data = make_data(24, signs);
    spit(dir_ / "data.csv", csv(data.lines));
    // The same tail, with the same seed, goes to grid and to cv, so both draw the same folds.
    // Without that their means could not agree to the bit.
    const std::string common = " --trainer maxgain --folds 3 --seed 5 --tol 1e-5 data.csv";
    // The range 2^-3:2^1:2 steps the exponent by 2, giving -3, -1 and 1, so the ridges are 0.125,
    // 0.5 and 2. With two kernel scales that makes the six rows expected below.
    const Outcome grid = run("grid --kernel-scale 0.25,2^1 --ridge 2^-3:2^1:2" + common + " --threads 1");
    ASSERT_EQ(grid.status, 0) << grid.err;
    for (const char* threads : {"3", "all"}) {
      const Outcome again = run("grid --kernel-scale 0.25,2^1 --ridge 2^-3:2^1:2" + common + " --threads " + threads);
      // The whole output is compared, so neither the order of the rows nor any digit may depend on
      // which thread finishes first.
      EXPECT_EQ(again.out, grid.out) << threads << " threads";
    }
    std::string best_line;
    const std::vector<GridRow> rows = parse_grid_table(grid.out, best_line);
    ASSERT_EQ(rows.size(), 6u) << grid.out;
    const double scales[] = {0.25, 2.0}, ridges[] = {0.125, 0.5, 2.0};
    std::size_t best = 0;
    for (std::size_t p = 0; p < rows.size(); ++p) {
      // The ridge changes fastest: row 4 is scales[1] = 2 with ridges[1] = 0.5.
      EXPECT_EQ(rows[p].kernel_scale, scales[p / 3]);
      EXPECT_EQ(rows[p].ridge, ridges[p % 3]);
      char settings[96];
      // The point is passed on with 17 digits, so cv gets the double read from the table and not a
      // rounded neighbour.
      std::snprintf(settings, sizeof settings, "cv --kernel-scale %.17g --ridge %.17g", rows[p].kernel_scale,
                    rows[p].ridge);
      const Outcome cv = run(settings + common);
      ASSERT_EQ(cv.status, 0) << cv.err;
      std::vector<FoldLine> folds;
      FoldLine mean;
      parse_cv_report(cv.out, folds, mean);
      EXPECT_EQ(bits(rows[p].rmse), bits(mean.rmse)) << "row " << p;
      if (signs) {
        EXPECT_EQ(bits(rows[p].accuracy), bits(mean.accuracy)) << "row " << p;
        const GridRow& b = rows[best];
        // Higher accuracy wins and equal accuracy falls back to the lower RMSE. Both tests are
        // strict, so on a full tie the earlier row stays the best.
        if (rows[p].accuracy > b.accuracy || (rows[p].accuracy == b.accuracy && rows[p].rmse < b.rmse)) best = p;
      } else {
        EXPECT_EQ(rows[p].accuracy, -1.0) << "no accuracy column for real targets";
        if (rows[p].rmse < rows[best].rmse) best = p;
      }
    }
    char expected[160];
    std::snprintf(expected, sizeof expected, "best: kernel_scale %.17g ridge %.17g, mean RMSE %.17g",
                  rows[best].kernel_scale, rows[best].ridge, rows[best].rmse);
    // rfind from position 0 tests only for a prefix, so whatever the line says after the RMSE is
    // left open.
    EXPECT_EQ(best_line.rfind(expected, 0), 0u) << best_line << " / " << expected;
  }
}

// The leave-one-out line of `pairfit cv --loo`.
FoldLine parse_loo_line(const std::string& out) {
  // Needs both the size and the RMSE to accept the line. A fold still at 0 tells the caller that
  // no such line was printed, and right stays -1 if the line has no accuracy.
  FoldLine loo;
  for (const std::string& line : split_lines(out))
    if (std::sscanf(line.c_str(), "leave-one-out: %d patterns, RMSE %lf, accuracy %lf (%d of", &loo.size,
                    &loo.rmse, &loo.accuracy, &loo.right) >= 2)
      loo.fold = -1;
  return loo;
}

// cv --loo is cholesky's n-fold cross-validation with one pattern a fold,
// pooled: its RMSE is sqrt of the mean of the folds' squared RMSEs (to
// within the rounding of leave-one-out against n trainings) and its count
// of right signs theirs.  grid --loo holds cv --loo at every point, bit for
// bit, with the same table at any thread count.
TEST_F(PairfitCv, LeaveOneOutIsNFoldsOfOnePatternAndGridHoldsItsScores) {
  for (const bool signs : {true, false}) {
    SCOPED_TRACE(signs ? "+1/-1 targets" : "real targets");
    const int n = 30;
    const Data data = make_data(n, signs);
    spit(dir_ / "data.csv", csv(data.lines));
    std::vector<std::int32_t> fold_of;
    // Pattern j alone forms fold j + 1, which makes the n folds explicit instead of leaving them
    // to a seed.
    for (int j = 0; j < n; ++j) fold_of.push_back(j + 1);
    spit(dir_ / "each.txt", kt::cli::format_fold_ids(fold_of));
    const Outcome n_folds = run("cv --trainer cholesky --kernel-scale 0.8 --ridge 0.125 --fold-ids each.txt data.csv");
    ASSERT_EQ(n_folds.status, 0) << n_folds.err;
    std::vector<FoldLine> folds;
    FoldLine mean;
    parse_cv_report(n_folds.out, folds, mean);
    ASSERT_EQ(folds.size(), static_cast<std::size_t>(n));
    double squares = 0.0;
    int right = 0;
    for (const FoldLine& f : folds) {
      // With one pattern in a fold its RMSE is the size of that single error, so the square gives
      // back the squared error and the sum can be pooled. right is 0 or 1 for sign targets; for
      // real ones it is -1 in each fold and the total goes unused.
      squares += f.rmse * f.rmse;
      right += f.right;
    }
    const Outcome loo = run("cv --loo --kernel-scale 0.8 --ridge 0.125 data.csv");
    ASSERT_EQ(loo.status, 0) << loo.err;
    EXPECT_EQ(loo.out.rfind("cholesky_fit: leave-one-out cross-validation (exact, from the factor) on 30 "
                            "patterns of 2 features\n",
                            0),
              0u)
        << loo.out;
    const FoldLine got = parse_loo_line(loo.out);
    ASSERT_EQ(got.fold, -1) << loo.out;
    EXPECT_EQ(got.size, n);
    // The tolerance is relative to the RMSE, because the two ways reach it through different
    // arithmetic. The count of right signs below is whole and must agree exactly.
    EXPECT_NEAR(got.rmse, std::sqrt(squares / n), 1e-9 * got.rmse);
    if (signs) {
      EXPECT_EQ(got.right, right);
      EXPECT_EQ(bits(got.accuracy), bits(static_cast<double>(right) / n));
    } else {
      EXPECT_EQ(got.right, -1) << "no accuracy for real targets";
    }

    const std::string grid_args = "grid --loo --kernel-scale 0.25,0.8 --ridge 2^-3:2^1:2 data.csv";
    const Outcome grid = run(grid_args + " --threads 1");
    ASSERT_EQ(grid.status, 0) << grid.err;
    for (const char* threads : {"3", "all"})
      EXPECT_EQ(run(grid_args + " --threads " + threads).out, grid.out) << threads << " threads";
    EXPECT_NE(grid.out.find(" loo_rmse "), std::string::npos) << grid.out;
    // The accuracy column has to be there for sign targets and absent for real ones; the
    // comparison with signs checks both directions.
    EXPECT_EQ(grid.out.find(" loo_accuracy") != std::string::npos, signs) << grid.out;
    std::string best_line;
    const std::vector<GridRow> rows = parse_grid_table(grid.out, best_line);
    ASSERT_EQ(rows.size(), 6u) << grid.out;
    std::size_t best = 0;
    for (std::size_t p = 0; p < rows.size(); ++p) {
      char settings[96];
      std::snprintf(settings, sizeof settings, "cv --loo --kernel-scale %.17g --ridge %.17g data.csv",
                    rows[p].kernel_scale, rows[p].ridge);
      // The grid's row and this single run both come from leave-one-out, so unlike the comparison
      // with n trainings above they must agree in every bit.
      const FoldLine point = parse_loo_line(run(settings).out);
      EXPECT_EQ(bits(rows[p].rmse), bits(point.rmse)) << "row " << p;
      if (signs) {
        EXPECT_EQ(bits(rows[p].accuracy), bits(point.accuracy)) << "row " << p;
        const GridRow& b = rows[best];
        // The same rule as for K folds: accuracy first, then the lower RMSE, with the earlier row
        // kept on a tie.
        if (rows[p].accuracy > b.accuracy || (rows[p].accuracy == b.accuracy && rows[p].rmse < b.rmse)) best = p;
      } else if (rows[p].rmse < rows[best].rmse) {
        best = p;
      }
    }
    char expected[160];
    std::snprintf(expected, sizeof expected, "best: kernel_scale %.17g ridge %.17g, LOO RMSE %.17g",
                  rows[best].kernel_scale, rows[best].ridge, rows[best].rmse);
    EXPECT_EQ(best_line.rfind(expected, 0), 0u) << best_line << " / " << expected;
  }
}

TEST_F(PairfitCv, GridDrawsItsPlotWithGnuplot) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  spit(dir_ / "data.csv", csv(make_data(20, true).lines));
  // The apostrophe tests that the name survives being handed on to gnuplot. The double quotes are
  // for the command line here, where a bare apostrophe would open a quoted string.
  const Outcome grid = run("grid --kernel-scale 2^-1:2^1:1 --ridge 0.5,1 --folds 2 --plot \"it's.png\" data.csv");
  ASSERT_EQ(grid.status, 0) << grid.err;
  EXPECT_NE(grid.out.find("plot written to it's.png"), std::string::npos);
  // These eight bytes are the signature that opens a PNG file, so this shows that an image was
  // drawn and not just a file created.
  EXPECT_EQ(slurp(dir_ / "it's.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(files(), (std::set<std::string>{"data.csv", "it's.png"}));  // no temporary file left
}

// Each refusal is checked in four ways: exit status, message, nothing on standard output, and no
// file added or lost.
TEST_F(PairfitCv, BadInputIsRefusedWithAClearMessage) {
  spit(dir_ / "data.csv", csv(make_data(12, true).lines));
  spit(dir_ / "two.csv", csv(make_data(2, false).lines));
  spit(dir_ / "short.txt", "1\n2\n1\n");
  // Twelve ids that use only 1 and 3, so the count fits data.csv and the empty fold 2 is the one
  // thing left to refuse.
  spit(dir_ / "gap.txt", "1\n3\n1\n3\n1\n3\n1\n3\n1\n3\n1\n3\n");
  spit(dir_ / "two_folds.txt", "1\n2\n1\n2\n1\n2\n1\n2\n1\n2\n1\n2\n");
  // Taken after all the inputs are written; a later spit inside the loop would make the comparison
  // of files fail.
  const std::set<std::string> inputs = files();
  struct Case {
    const char* args;
    int status;
    // Looked for right after "pairfit: " and matched as a part, so an entry may give just the
    // start of a longer message.
    const char* message;
  };
  // The spaces at both ends matter, since s is pasted between the subcommand and the options that
  // follow it.
  const std::string s = " --kernel-scale 1 --ridge 1 ";
  const Case cases[] = {
      {"cv --folds 1", 2, "--folds takes a whole number of 2 or more, not '1'"},
      {"cv --folds 2.5", 2, "--folds takes a whole number"},
      {"cv --folds 13", 1, "13 folds for 12 patterns"},
      {"cv --fold-ids short.txt", 1, "short.txt: 3 fold numbers for 12 patterns"},
      {"cv --fold-ids gap.txt", 1, "gap.txt: fold 2 is empty"},
      {"cv --fold-ids two_folds.txt --folds 3", 1, "--folds 3 but two_folds.txt has 2 folds"},
      {"cv --fold-ids missing.txt", 1, "cannot open missing.txt"},
      {"cv --fold-ids two_folds.txt --seed 3", 2, "--seed and --fold-ids exclude each other"},
      {"cv --seed -1", 2, "--seed takes a whole number"},
      {"cv --threads 0", 2, "--threads takes"},
      {"cv --trainer maxviol --tol 0", 1, "--tol must be a number above 0"},
      {"cv --save-folds no/such/dir.txt", 1, "cannot write no/such/dir.txt"},
      {"grid --kernel-scale 2^1:2^0:1", 2, "--kernel-scale '2^1:2^0:1' is not a list: 2^A:2^B:STEP needs A <= B"},
      {"grid --ridge 1,,2", 2, "--ridge '1,,2' is not a list: '' is neither a number nor 2^E"},
      {"grid --ridge 2^0:2^2:0", 2, "--ridge '2^0:2^2:0' is not a list: the STEP of 2^A:2^B:STEP must be a number above 0"},
      {"grid --ridge -1", 2, "--ridge values must be not below 0"},
      {"grid --kernel-scale 0,1 --plot p.png", 2, "--plot draws log2 axes"},
      {"grid --plot no/such/p.png", 1, "cannot write no/such/p.png"},
      {"cv --plot p.png", 2, "unknown option '--plot'"},
      {"cv --loo --folds 3", 2, "--loo and --folds exclude each other"},
      {"grid --loo --fold-ids two_folds.txt", 2, "--loo and --fold-ids exclude each other"},
      {"cv --loo --save-folds f.txt", 2, "--loo and --save-folds exclude each other"},
      {"cv --trainer maxgain --loo", 2, "--loo is leave-one-out from cholesky's factor, not 'maxgain'; for "
                                        "maxgain use --folds K"},
      {"grid --loo --cache 10K", 1, "--cache is below the "},
  };
  for (const Case& c : cases) {
    // A later option wins over an earlier one: the case's own options go after s.
    const std::string args = c.args;
    // Splits off the subcommand: "cv --folds 1" becomes "cv --kernel-scale 1 --ridge 1 --folds 1
    // data.csv".
    const std::size_t space = args.find(' ');
    const Outcome o = run(args.substr(0, space) + s + args.substr(space + 1) + " data.csv");
    EXPECT_EQ(o.status, c.status) << c.args << ": " << o.err;
    EXPECT_NE(o.err.find(std::string("pairfit: ") + c.message), std::string::npos) << c.args << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.args;
    EXPECT_EQ(files(), inputs) << c.args;
  }
  // Two patterns in two folds leave one pattern to train on, so the error arises within a fold's
  // training and not while the options are read.
  const Outcome krylov = run("cv --trainer krylov --folds 2" + s + "two.csv");
  EXPECT_EQ(krylov.status, 1);
  EXPECT_NE(krylov.err.find("pairfit: krylov_fit needs at least 2 patterns, the data has 1"), std::string::npos)
      << krylov.err;
  // Where cholesky's matrix does not fit, leave-one-out says so and points
  // to K folds with an iterative trainer, with no fallback.
  // Its scratch grows with the threads: one thread, whatever the machine.
  const Outcome small = run("cv --loo --threads 1 --cache 10K" + s + "data.csv");
  EXPECT_NE(small.err.find("that cholesky's kernel matrix, its factor and leave-one-out need for 12 patterns; use "
                           "--cache 1M or more, or use --folds K with --trainer maxgain"),
            std::string::npos)
      << small.err;
  spit(dir_ / "one.csv", csv(make_data(1, false).lines));
  const Outcome one = run("cv --loo" + s + "one.csv");
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find("pairfit: leave-one-out needs at least 2 patterns, not 1."), std::string::npos) << one.err;
}

// SIGINT while folds train in parallel stops every one of them (the
// program would otherwise run for minutes), says which fold it stopped
// after how many iterations, leaves no plot or temporary file and ends by
// SIGINT.  The saved folds, written whole before the trainings, show that
// they have begun.
TEST_F(PairfitCv, SigintStopsEveryFoldsTraining) {
  std::ostringstream data;
  // As in make_data, 17 digits keep the doubles exact through the text.
  data.precision(17);
  for (int j = 0; j < 2000; ++j) {
    const double a = std::sin(0.7 * j) * 3.0, b = std::cos(1.3 * j) * 3.0;
    data << a << "," << b << "," << std::sin(a) * std::cos(b) + 0.01 * std::sin(17.0 * j) << "\n";
  }
  spit(dir_ / "big.csv", data.str());
  // Without gnuplot the grid case runs without --plot, so the signal handling is still tested on
  // such a machine.
  const bool plot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
  struct Case {
    // The order at the front is fixed: the label built in the loop reads args[1] as the
    // subcommand, args[3] as the trainer and args[5] as the threads.
    std::vector<std::string> args;
    const char* message_start;
  };
  const std::vector<std::string> common = {"--kernel-scale", "4", "--ridge", "1e-6", "--tol", "1e-12",
                                           "--cache", "64K", "--folds", "5", "--save-folds", "folds.txt"};
  std::vector<std::string> grid = {KT_PAIRFIT, "grid", "--trainer", "krylov", "--threads", "all",
                                   "--kernel-scale", "2,4", "--ridge", "1e-6,1e-5", "--tol", "1e-12",
                                   "--folds", "5", "--save-folds", "folds.txt"};
  if (plot) grid.insert(grid.end(), {"--plot", "grid.png"});
  // Added last, after the optional --plot pair, so the data file ends the command either way.
  grid.push_back("big.csv");
  // cholesky's tasks are a fold with every ridge of a kernel_scale: 2001
  // factors each, stopped before the next block of one of them.
  const std::vector<std::string> cholesky_grid = {
      KT_PAIRFIT,       "grid", "--trainer",    "cholesky",       "--threads", "all",
      "--kernel-scale", "2,4",  "--ridge",      "2^-20:2^0:0.01", "--cache",   "64M",
      "--folds",        "5",    "--save-folds", "folds.txt",      "big.csv"};
  std::vector<Case> cases = {
      {{KT_PAIRFIT, "cv", "--trainer", "maxviol", "--threads", "3"}, "pairfit: fold "},
      {{KT_PAIRFIT, "cv", "--trainer", "maxgain", "--threads", "1"}, "pairfit: fold "},
      {grid, "pairfit: kernel_scale "},
      {cholesky_grid, "pairfit: kernel_scale "}};
  // Only the first two cases, the cv ones, still lack the shared options and the data file; the
  // two grid lists are already complete.
  for (int k = 0; k < 2; ++k) {
    cases[static_cast<std::size_t>(k)].args.insert(cases[static_cast<std::size_t>(k)].args.end(), common.begin(),
                                                   common.end());
    cases[static_cast<std::size_t>(k)].args.push_back("big.csv");
  }
  for (const Case& c : cases) {
    const std::string what = c.args[1] + " --trainer " + c.args[3] + " --threads " + c.args[5];
    // The file from the previous case has to go first. Left there, it would satisfy the wait below
    // at once and the signal could arrive before any training had begun.
    fs::remove(dir_ / "folds.txt");
    const kt::testing::SignalledRun run = run_and_signal(
        c.args,
        [&] {
          // Until the folds are saved the answer is false, which holds the signal back.
          if (!fs::exists(dir_ / "folds.txt")) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the trainings
          return true;
        },
        SIGINT);
    ASSERT_TRUE(run.started) << what << ": " << run.err;
    // The raw wait status tells a process killed by SIGINT from one that exits with a code of its
    // own, and only the first passes.
    EXPECT_TRUE(WIFSIGNALED(run.raw) && WTERMSIG(run.raw) == SIGINT) << what << ": " << run.raw;
    EXPECT_EQ(run.err.rfind(c.message_start, 0), 0u) << what << ": " << run.err;
    EXPECT_NE(run.err.find(": Training interrupted after "), std::string::npos) << what << ": " << run.err;
    // An interrupted run prints no part of its report, so nobody can take a partial table for a
    // whole one.
    EXPECT_TRUE(run.out.empty()) << what << ": " << run.out;
    // folds.txt was finished before the signal and stays; grid.png must not be there even when
    // --plot was given.
    EXPECT_EQ(files(), (std::set<std::string>{"big.csv", "folds.txt"})) << what;
    // The time to stop is printed for the reader and not tested, so a slow machine cannot fail the
    // test by it.
    std::printf("%s: ended %.0f ms after SIGINT\n", what.c_str(), run.seconds_to_end * 1000);
  }
}

// SIGINT during grid --loo stops every kernel_scale's run (each factors
// and inverts 2001 ridges of a 2000-pattern matrix, minutes of work), says
// which point it stopped, leaves no plot or temporary file and ends by
// SIGINT.
TEST_F(PairfitCv, SigintStopsLeaveOneOut) {
  std::ostringstream data;
  data.precision(17);
  for (int j = 0; j < 2000; ++j) {
    const double a = std::sin(0.7 * j) * 3.0, b = std::cos(1.3 * j) * 3.0;
    data << a << "," << b << "," << std::sin(a) * std::cos(b) + 0.01 * std::sin(17.0 * j) << "\n";
  }
  spit(dir_ / "big.csv", data.str());
  // The exponent goes from -20 to 0 in steps of 0.01, which gives the 2001 ridges for each of the
  // two kernel scales.
  std::vector<std::string> args = {KT_PAIRFIT, "grid", "--loo", "--threads", "all", "--kernel-scale", "2,4",
                                   "--ridge", "2^-20:2^0:0.01"};
  const bool plot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
  if (plot) args.insert(args.end(), {"--plot", "grid.png"});
  args.push_back("big.csv");
  const kt::testing::SignalledRun run = run_and_signal(
      args,
      [] {
        // No saved folds can signal the start here, since --loo refuses --save-folds, so a fixed
        // wait of one second stands in for the check on a file.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // into the factors
        return true;
      },
      SIGINT);
  ASSERT_TRUE(run.started) << run.err;
  EXPECT_TRUE(WIFSIGNALED(run.raw) && WTERMSIG(run.raw) == SIGINT) << run.raw;
  EXPECT_EQ(run.err.rfind("pairfit: kernel_scale ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(": Training interrupted after "), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  // Only the input is left: there is no folds file in this mode, and an interrupted grid must not
  // leave its plot.
  EXPECT_EQ(files(), (std::set<std::string>{"big.csv"}));
}

}  // namespace

// The pairfit program on small files: training and prediction from both data
// formats, the report it prints, the bits its predictions carry, and each
// class of bad input, which must leave no output file behind; the progress
// line on a terminal, and the model's bits with and without it.
#include <bit>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/memory_sizes.h"
#include "tests/support/program_folder.h"
#include "core/call_contract.h"
#include "core/kernel/numeric_core.h"
#include "core/prediction/prediction.h"
#include "io/model_file.h"
#include "io/text_input.h"
#include "trainers/trainer_table.h"

namespace {

namespace fs = std::filesystem;
using kt::testing::Outcome;
using kt::testing::slurp;
using kt::testing::spit;

class Pairfit : public kt::testing::ProgramFolder {
 protected:

  // Runs pairfit in the work folder; its output is kept outside it, so that
  // the folder holds only what the program wrote.
  Outcome run(const std::string& args) {
    return run_command("'" KT_PAIRFIT "' " + args);
  }

  // Runs pairfit in the work folder with stdout and stderr on a
  // pseudo-terminal, and returns everything it wrote there.
  Outcome run_on_terminal(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("pairfit")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
      if (chdir(dir_.c_str()) == 0) execv(KT_PAIRFIT, argv.data());
      _exit(127);
    }
    if (child < 0) return {-1, "", "forkpty failed"};
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(terminal, buffer, sizeof buffer);
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
      else if (got < 0 && errno == EINTR) continue;
      else break;  // EIO once the child has closed its side
    }
    close(terminal);
    int raw = 0;
    waitpid(child, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text, ""};
  }

};

// 24 patterns of 3 features, some zero, as CSV and as LIBSVM.
void write_data(const fs::path& dir) {
  std::string csv = "a,b,c,target\n", svm;
  for (int j = 0; j < 24; ++j) {
    const double v[3] = {(j % 5) * 0.25, j % 3 == 0 ? 0.0 : -0.125 * j, (j % 4) / 8.0};
    const double y = (j % 7) / 3.0 - 1.0;
    std::ostringstream c, s;
    c.precision(17);
    s.precision(17);
    c << v[0] << "," << v[1] << "," << v[2] << "," << y << "\n";
    s << y;
    for (int k = 0; k < 3; ++k)
      if (v[k] != 0.0) s << " " << k + 1 << ":" << v[k];
    s << "\n";
    csv += c.str();
    svm += s.str();
  }
  spit(dir / "data.csv", csv);
  spit(dir / "data.svm", svm);
}

std::vector<double> read_values(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) values.push_back(std::stod(line));
  return values;
}

// The three report lines of the MEX files, then the summary of two lines.
bool is_training_report(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto starts = [](const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; };
  auto ends = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return lines.size() == 5 && starts(lines[0], "Number of kernel evaluation is ") && ends(lines[0], ".") &&
         lines[0].find_first_not_of("0123456789", 31) == lines[0].size() - 1 &&
         starts(lines[1], "Objectve function is ") && lines[1].find('.') == lines[1].size() - 7 &&
         starts(lines[2], "Elapsed time is ") && ends(lines[2], " seconds.") &&
         lines[3].find(" on 24 patterns of 3 features: bias ") != std::string::npos &&
         lines[3].find(", training RMSE ") != std::string::npos && starts(lines[4], "model written to ");
}

TEST_F(Pairfit, TrainsAndPredictsFromBothFormats) {
  write_data(dir_);
  const bool have_krylov = run("--help").out.find("krylov") != std::string::npos;
  std::vector<std::string> trainers = {"maxviol", "maxgain", "pcg"};
  if (have_krylov) trainers.push_back("krylov");
  for (const std::string& t : trainers) {
    const std::string options = "train --trainer " + t + " --kernel-scale 0.75 --ridge 0.125 --tol 1e-7 --cache 4K ";
    const Outcome from_csv = run(options + "data.csv csv.model");
    ASSERT_EQ(from_csv.status, 0) << t << ": " << from_csv.err;
    EXPECT_TRUE(is_training_report(from_csv.out)) << from_csv.out;
    const Outcome from_svm = run(options + "data.svm svm.model");
    ASSERT_EQ(from_svm.status, 0) << t << ": " << from_svm.err;
    // The same patterns give the same model, bit for bit, whichever format.
    const std::string model_text = slurp(dir_ / "csv.model");
    EXPECT_EQ(model_text, slurp(dir_ / "svm.model")) << t;

    // Predictions written to OUT carry the bits of the core's expansion.
    const Outcome predicted = run("predict csv.model data.svm predictions.txt");
    ASSERT_EQ(predicted.status, 0) << predicted.err;
    EXPECT_NE(predicted.out.find("RMSE "), std::string::npos);
    EXPECT_NE(predicted.out.find("24 predictions written to predictions.txt"), std::string::npos);
    const kt::io::Model model = *kt::io::parse_model(model_text, "csv.model").model;
    // cache_budget is half the bytes of --cache (pcg: all of them).
    EXPECT_EQ(model.cache_budget, t == "pcg" ? 4096.0 : 2048.0);
    std::vector<double> sq(24);
    kt::compute_sq_norms(model.X.data(), 3, 24, sq.data());
    const kt::KernelExpansion e{model.X.data(), sq.data(), model.alpha.data(), 3, 24, 0.75, model.bias};
    std::vector<double> expected(24);
    kt::predict_patterns_reference(e, model.X.data(), 24, sq.data(), expected.data());
    const std::vector<double> got = read_values(slurp(dir_ / "predictions.txt"));
    ASSERT_EQ(got.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(expected[i])) << t << " " << i;

    // Without OUT the predictions go to stdout and the scores to stderr.
    const Outcome to_stdout = run("predict csv.model data.csv");
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, slurp(dir_ / "predictions.txt"));
    EXPECT_EQ(to_stdout.err.rfind("RMSE ", 0), 0u) << to_stdout.err;
  }
}

// --trainer cholesky: --cache is its matrix's bytes, a smaller one is
// refused with the size to give, the model names cholesky_fit and predict
// takes it as any other; two copies of a pattern with ridge 0 stop the
// factor with the pivot named.  None of the refusals leaves a model file.
TEST_F(Pairfit, TrainsWithCholeskyAndRefusesWhatItCannotFactor) {
  write_data(dir_);
  const std::string options = "train --trainer cholesky --kernel-scale 0.75 --ridge 0.125 ";
  const Outcome small = run(options + "--cache 4K data.csv small.model");
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find("--cache is below the 202368 bytes"), std::string::npos) << small.err;
  EXPECT_NE(small.err.find("use --cache 1M or more"), std::string::npos) << small.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "small.model"));

  const Outcome trained = run(options + "--tol 0 --cache 1M data.csv c.model");
  ASSERT_EQ(trained.status, 0) << trained.err;
  EXPECT_TRUE(is_training_report(trained.out)) << trained.out;
  const kt::io::Model model = *kt::io::parse_model(slurp(dir_ / "c.model"), "c.model").model;
  EXPECT_EQ(model.trainer, "cholesky_fit");
  EXPECT_EQ(model.cache_budget, 1048576.0);
  const Outcome predicted = run("predict c.model data.csv p.txt");
  ASSERT_EQ(predicted.status, 0) << predicted.err;
  EXPECT_NE(predicted.out.find("24 predictions written to p.txt"), std::string::npos);

  spit(dir_ / "twice.csv", "1,1\n1,2\n2,3\n");
  const Outcome twice = run("train --trainer cholesky --kernel-scale 0.5 --ridge 0 twice.csv t.model");
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find(kt::pivot_not_positive_message(1, 3).text), std::string::npos) << twice.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t.model"));
}

// --cache is one memory size for every trainer: the model file keeps the
// cache_budget that the shared table gives it.
TEST_F(Pairfit, ACacheSizeGivesEachTrainerTheBudgetOfTheSharedTable) {
  write_data(dir_);
  const auto rows = kt::testing::read_memory_sizes(KT_MEMORY_SIZES);
  ASSERT_FALSE(rows.empty());
  for (const kt::testing::MemorySize& row : rows) {
    const std::string what = row.trainer + " --cache " + row.memory;
    const Outcome trained = run("train --trainer " + row.trainer + " --kernel-scale 0.75 --ridge 0.125 --cache " +
                                row.memory + " --quiet data.csv m.model");
    ASSERT_EQ(trained.status, 0) << what << ": " << trained.err;
    const kt::io::ModelResult model = kt::io::parse_model(slurp(dir_ / "m.model"), "m.model");
    ASSERT_TRUE(model.model) << model.error;
    EXPECT_EQ(model.model->cache_budget, row.cache_budget) << what;
  }
}

// Without --trainer, auto takes cholesky_fit where its matrix and factor
// (198 KiB for these 24 patterns) fit in --cache and pairfit_maxgain
// elsewhere, says which it took before the report, and gives that
// trainer's model; without --cache the allowance is half the physical
// memory.
TEST_F(Pairfit, AutoIsTheDefaultAndSaysWhichTrainerItTook) {
  write_data(dir_);
  struct Case {
    const char* cache;
    const char* trainer;
    const char* line;
  };
  const Case cases[] = {
      {"1M", "cholesky",
       "trainer auto: cholesky_fit, whose kernel matrix and factor (198 KiB) fit in --cache (1.0 MiB)\n"},
      {"100K", "maxgain",
       "trainer auto: pairfit_maxgain, since cholesky_fit's kernel matrix and factor (198 KiB) do not fit "
       "in --cache (100 KiB)\n"},
  };
  const std::string options = " --kernel-scale 0.75 --ridge 0.125 --tol 1e-6 --quiet data.csv ";
  for (const Case& c : cases) {
    const Outcome chosen = run(std::string("train --cache ") + c.cache + options + "auto.model");
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.out.rfind(c.line, 0), 0u) << chosen.out;
    EXPECT_TRUE(is_training_report(chosen.out.substr(std::string(c.line).size()))) << chosen.out;
    const Outcome named =
        run(std::string("train --trainer ") + c.trainer + " --cache " + c.cache + options + "named.model");
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out.find("trainer auto"), std::string::npos) << named.out;
    EXPECT_EQ(slurp(dir_ / "auto.model"), slurp(dir_ / "named.model")) << c.trainer;
  }
  ASSERT_EQ(run("train" + options + "default.model").status, 0);
  const kt::io::ModelResult model = kt::io::parse_model(slurp(dir_ / "default.model"), "default.model");
  ASSERT_TRUE(model.model) << model.error;
  EXPECT_EQ(model.model->trainer, "cholesky_fit");
  EXPECT_EQ(model.model->cache_budget, kt::default_memory_allowance());
}

// The scores, and the counts of one worded in the singular.
TEST_F(Pairfit, ScoresAccuracyOnlyForPlusMinusOneTargets) {
  spit(dir_ / "two.svm", "+1 1:1\n-1 1:-1\n+1 1:0.75\n-1 1:-0.5\n");
  const Outcome trained = run("train --kernel-scale 1 --ridge 0.1 two.svm two.model");
  ASSERT_EQ(trained.status, 0) << trained.err;
  EXPECT_NE(trained.out.find(" on 4 patterns of 1 feature: bias "), std::string::npos) << trained.out;
  const Outcome labelled = run("predict two.model two.svm p.txt");
  EXPECT_NE(labelled.out.find("accuracy 100.00% (4 of 4)"), std::string::npos) << labelled.out;
  spit(dir_ / "one.svm", "+1 1:0.25\n");
  const Outcome one = run("predict two.model one.svm p.txt");
  EXPECT_NE(one.out.find(" over 1 pattern\n"), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n1 prediction written to p.txt\n"), std::string::npos) << one.out;
  spit(dir_ / "real.svm", "0.5 1:1\n-1 1:-1\n");
  const Outcome real = run("predict two.model real.svm p.txt");
  EXPECT_NE(real.out.find("RMSE"), std::string::npos);
  EXPECT_EQ(real.out.find("accuracy"), std::string::npos);
  spit(dir_ / "bare.svm", "1:1\n1:-1\n");
  const Outcome bare = run("predict two.model bare.svm p.txt");
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out.find("RMSE"), std::string::npos);
}

TEST_F(Pairfit, RefusesBadInputAndLeavesNoOutputFile) {
  write_data(dir_);
  ASSERT_EQ(run("train --kernel-scale 0.5 --ridge 0.1 data.csv good.model").status, 0);
  const std::string good = slurp(dir_ / "good.model");
  spit(dir_ / "kept.txt", "an older file\n");
  spit(dir_ / "empty.csv", "");
  spit(dir_ / "ragged.csv", "1,2,3\n4,5,6\n7,8\n");
  spit(dir_ / "number.csv", "1,2,3\n4,5..,6\n");
  spit(dir_ / "index.svm", "1 1:2\n1 2:3 2:4\n");
  spit(dir_ / "wide.svm", "1 1:2 9:1\n");
  spit(dir_ / "v2.model", "pairfit-model 2" + good.substr(15));
  spit(dir_ / "cut.model", good.substr(0, good.size() / 2));
  fs::create_directory(dir_ / "folder");
  const std::set<std::string> before = files();

  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::string t = "train --kernel-scale 0.5 --ridge 0.1 ";
  const Case cases[] = {
      {t + "missing.csv out.model", 1, "cannot open missing.csv"},
      {t + "folder out.model", 1, "folder: it is a directory"},
      {t + "empty.csv out.model", 1, "empty.csv: no data"},
      {t + "ragged.csv out.model", 1, "ragged.csv:3: 2 fields, expected 3 as on line 1"},
      {t + "number.csv out.model", 1, "number.csv:2: malformed number '5..' in column 2"},
      {t + "index.svm out.model", 1, "index.svm:2: index 2 after index 2"},
      {t + "data.csv folder/missing/out.model", 1, "cannot write folder/missing/out.model"},
      // The output is checked before anything is read or trained: the
      // missing data file is never reached.
      {t + "--progress missing.csv folder/missing/out.model", 1, "cannot write folder/missing/out.model"},
      {t + "data.csv folder", 1, "cannot write folder"},
      {"predict missing.model missing.csv folder/missing/p.txt", 1, "cannot write folder/missing/p.txt"},
      {"train --kernel-scale nan --ridge 0.1 data.csv out.model", 2, "--kernel-scale takes a finite number"},
      {"train --kernel-scale -1 --ridge 0.1 data.csv out.model", 1, "--kernel-scale must be finite and not negative"},
      {"train --kernel-scale 1 --ridge -0.1 data.csv out.model", 1, "--ridge must be a number not below 0 and below 2^1022"},
      {"train --trainer maxviol --kernel-scale 1 --ridge 0.1 --tol 0 data.csv out.model", 1,
       "--tol must be a number above 0"},
      {"train --kernel-scale 1 --ridge 0.1 --cache -4K data.csv out.model", 2, "--cache takes a size"},
      {"train --trainer cg --kernel-scale 1 --ridge 0.1 data.csv out.model", 2, "unknown trainer 'cg'"},
      {"train --ridge 0.1 data.csv out.model", 2, "needs --kernel-scale"},
      {"train --kernel-scale 1 --ridge data.csv out.model", 2, "train takes a data file and a model file"},
      {"train --kernel-scale 1 --ridge 1 --speed 2 data.csv out.model", 2, "unknown option '--speed'"},
      {t + "--threads 0 data.csv out.model", 2, "--threads takes a whole number from 1 up or 'all', not '0'"},
      {t + "--threads=some data.csv out.model", 2, "not 'some'"},
      {t + "--threads data.csv out.model", 2, "train takes a data file and a model file"},
      {"predict v2.model data.csv kept.txt", 1, "v2.model:1: model format version 2; this program reads version 1"},
      {"predict cut.model data.csv kept.txt", 1, "cut.model"},
      {"predict data.csv data.csv kept.txt", 1, "data.csv:1: not a pairfit model"},
      {"predict good.model wide.svm kept.txt", 1, "wide.svm:1: index 9 beyond the 3 features"},
      {"predict good.model ragged.csv kept.txt", 1, "ragged.csv:3: 2 fields"},
      {"predict good.model missing.csv kept.txt", 1, "cannot open missing.csv"},
      {"predict good.model", 2, "predict takes a model file"},
      {"fit data.csv", 2, "unknown command 'fit'"},
      {"", 2, "no command"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("pairfit: ", 0), 0u) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.args << ": " << r.out;
    // No model, no prediction and no temporary file appeared, and the
    // existing output file was not touched.
    EXPECT_EQ(files(), before) << c.args;
    EXPECT_EQ(slurp(dir_ / "kept.txt"), "an older file\n") << c.args;
  }
}

// 300 points of a noisy surface: a run of some thousands of iterations.
void write_larger_data(const fs::path& path) {
  std::ostringstream csv;
  csv.precision(17);
  std::uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  for (int j = 0; j < 300; ++j) {
    const double a = 6.0 * uniform() - 3.0, b = 6.0 * uniform() - 3.0;
    csv << a << "," << b << "," << std::sin(a) * std::cos(b) + 0.1 * (uniform() - 0.5) << "\n";
  }
  spit(path, csv.str());
}

// On a terminal, each trainer shows its line on stderr, redrawn in place and
// cleared before the report; --quiet turns it off; outside a terminal it
// shows only with --progress, as plain lines.  The model is the same bits
// in every case and at every thread count.  pcg_fit's first line, before
// an iteration has ended, gives its preconditioner's rank instead (the
// later lines: tests/io/progress_test.cpp).
TEST_F(Pairfit, ShowsProgressOnATerminalWithoutChangingTheModel) {
  write_larger_data(dir_ / "surface.csv");
  struct Trainer {
    std::string name, solver, measure, fills;
  };
  const Trainer trainers[] = {{"maxviol", "pairfit_maxviol", "half spread", " column fills, "},
                              {"maxgain", "pairfit_maxgain", "half spread", " column fills, "},
                              {"krylov", "krylov_fit", "largest residual", " row fills, "}};
  const Trainer pcg = {"pcg", "pcg_fit", "", ""};
  for (const Trainer& t : {trainers[0], trainers[1], trainers[2], pcg}) {
    const std::vector<std::string> options = {"train",   "--trainer", t.name, "--kernel-scale", "2",
                                              "--ridge", "0.001",     "--tol", "1e-9"};
    auto with = [&](std::vector<std::string> extra) {
      std::vector<std::string> args = options;
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    std::string line_options;
    for (const std::string& o : options) line_options += o + " ";

    const Outcome quiet = run(line_options + "--quiet surface.csv quiet.model");
    ASSERT_EQ(quiet.status, 0) << t.name << ": " << quiet.err;
    EXPECT_EQ(quiet.err, "") << t.name;
    const std::string model = slurp(dir_ / "quiet.model");

    const Outcome shown = run_on_terminal(with({"surface.csv", "shown.model"}));
    ASSERT_EQ(shown.status, 0) << t.name << ": " << shown.out;
    // The first poll draws the line; later ones redraw it over the first.
    const std::string first = "\r" + t.solver + ": iteration ";
    const std::size_t at = shown.out.find(first);
    ASSERT_NE(at, std::string::npos) << t.name << ": " << shown.out;
    const std::string line = shown.out.substr(at + 1, shown.out.find('\r', at + 1) - at - 1);
    if (t.name == "pcg") {
      EXPECT_EQ(line.rfind("pcg_fit: iteration 0, preconditioner rank ", 0), 0u) << line;
    } else {
      EXPECT_NE(line.find(", " + t.measure + " "), std::string::npos) << line;
      EXPECT_NE(line.find(" (tol 1e-09), "), std::string::npos) << line;
      EXPECT_NE(line.find(t.fills), std::string::npos) << line;
    }
    EXPECT_EQ(line.compare(line.size() - 2, 2, " s"), 0) << line;
    // The line is cleared (spaces, then a carriage return) before the report.
    const std::size_t report = shown.out.find("Number of kernel evaluation is ");
    ASSERT_NE(report, std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.substr(report - 2, 2), " \r") << shown.out;
    EXPECT_EQ(slurp(dir_ / "shown.model"), model) << t.name;

    const Outcome silenced = run_on_terminal(with({"--quiet", "surface.csv", "silenced.model"}));
    ASSERT_EQ(silenced.status, 0) << silenced.out;
    EXPECT_EQ(silenced.out.find("iteration"), std::string::npos) << silenced.out;

    const Outcome logged = run(line_options + "--progress surface.csv logged.model");
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_EQ(logged.err.rfind(t.solver + ": iteration ", 0), 0u) << logged.err;
    EXPECT_EQ(logged.err.find('\r'), std::string::npos) << logged.err;
    EXPECT_EQ(logged.err.back(), '\n');
    EXPECT_EQ(slurp(dir_ / "logged.model"), model) << t.name;

    for (const char* threads : {"1", "2", "all"}) {
      ASSERT_EQ(run(line_options + "--threads " + threads + " surface.csv threads.model").status, 0);
      EXPECT_EQ(slurp(dir_ / "threads.model"), model) << t.name << " --threads " << threads;
    }
  }
}

// A run ended by SIGTERM or SIGINT while it trains leaves no temporary
// file behind, and ends by that signal.  SIGINT stops the training first,
// on one thread or a team, and says after how many iterations.  The first
// progress line shows that the training has begun; 2000 patterns at this
// tol train for seconds, far longer than the signal takes to arrive.
TEST_F(Pairfit, SignalDuringTrainingRemovesTheTemporaryFile) {
  std::ostringstream csv;
  csv.precision(17);
  for (int j = 0; j < 2000; ++j) {
    const double a = std::sin(0.7 * j) * 3.0, b = std::cos(1.3 * j) * 3.0;
    csv << a << "," << b << "," << std::sin(a) * std::cos(b) + 0.01 * std::sin(17.0 * j) << "\n";
  }
  spit(dir_ / "big.csv", csv.str());
  struct Case {
    int signal_number;
    const char* trainer;
    const char* threads;
  };
  for (const Case& c : {Case{SIGTERM, "maxviol", "1"}, Case{SIGINT, "maxviol", "1"},
                        Case{SIGINT, "maxgain", "3"}, Case{SIGINT, "krylov", "1"},
                        Case{SIGINT, "pcg", "2"}}) {
    const std::string what = std::string(c.signal_number == SIGINT ? "SIGINT " : "SIGTERM ") +
                             c.trainer + " on " + c.threads + " threads";
    // The temporary file is there while the run goes on.
    std::set<std::string> during;
    const kt::testing::SignalledRun run = run_and_signal(
        {KT_PAIRFIT, "train", "--trainer", c.trainer, "--threads", c.threads, "--progress",
         "--kernel-scale", "4", "--ridge", "1e-6", "--tol", "1e-12", "--cache", "64K", "big.csv",
         "big.model"},
        [&] {
          if (error_text().find(": iteration ") == std::string::npos) return false;
          during = files();
          return true;
        },
        c.signal_number);
    ASSERT_TRUE(run.started) << what << ": " << run.err;
    EXPECT_EQ(during.size(), 2u) << what;
    EXPECT_TRUE(WIFSIGNALED(run.raw) && WTERMSIG(run.raw) == c.signal_number) << what << ": " << run.raw;
    EXPECT_EQ(files(), std::set<std::string>{"big.csv"}) << what;
    EXPECT_TRUE(run.out.empty()) << what << ": " << run.out;
    if (c.signal_number != SIGINT) continue;
    const std::string last_line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(last_line.rfind("pairfit: Training interrupted after ", 0), 0u) << what << ": " << run.err;
    EXPECT_NE(last_line.find(" iterations.\n"), std::string::npos) << what << ": " << last_line;
    std::printf("%s: ended %.0f ms after SIGINT\n", what.c_str(), run.seconds_to_end * 1000);
  }
}

}  // namespace

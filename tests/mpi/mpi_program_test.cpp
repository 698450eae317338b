// pairfit-mpi under mpirun on this machine: whole runs of the three
// trainers with a small cache at 1 to 4 processes of 1 and 2 threads give
// pairfit's model file byte for byte and its report; predictions give
// pairfit's bytes; a failure on any process stops them all with the error.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/call_contract.h"
#include "io/model_file.h"
#include "tests/support/memory_sizes.h"
#include "tests/support/program_folder.h"

namespace {

namespace fs = std::filesystem;
using kt::testing::Outcome;
using kt::testing::slurp;
using kt::testing::spit;

// The report without its timing line.
std::string report_without_time(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Elapsed time is ", 0) != 0 && line.rfind("model written to ", 0) != 0)
      kept += line + "\n";
  return kept;
}

// n patterns of 3 features with targets +1 and -1, so that the first scans
// meet ties across every block boundary.  With `huge`, the features of two
// patterns are so large that their squared norms overflow: their kernel
// values are NaN, and NaNs enter the gradient in the middle of it.
std::string data_csv(int n, bool huge) {
  std::ostringstream s;
  s.precision(17);
  for (int j = 0; j < n; ++j) {
    double v[3] = {std::sin(0.7 * j), std::cos(1.3 * j) * 0.5, (j % 5) * 0.25 - 0.5};
    if (huge && (j == n / 2 || j == n / 2 + 9)) v[1] = 1e200;
    const double y = v[0] * v[1] + 0.25 * v[2] > 0.0 ? 1.0 : -1.0;
    s << v[0] << "," << v[1] << "," << v[2] << "," << y << "\n";
  }
  return s.str();
}

class PairfitMpi : public kt::testing::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    // CI runs as root, which mpirun refuses unless told.
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
#ifdef KT_MPI_RUNS_WITHOUT_LEAK_CHECK
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  }
  Outcome run(const std::string& program, const std::string& args, const std::string& env = "") {
    return run_command(env + " timeout 120 " + program + " " + args);
  }
  Outcome pairfit(const std::string& args) { return run("'" KT_PAIRFIT "'", args); }
  // Several threads per process even on these small problems: a chunk of
  // one block of patterns, one reduced entry and one predicted value per
  // thread at the least (the results do not depend on it).
  Outcome mpi(int processes, const std::string& args, const std::string& env = "",
              const char* program = KT_PAIRFIT_MPI) {
    // More processes than cores: waiting processes yield their core
    // instead of polling for it.
    return run("'" KT_MPIEXEC "' -np " + std::to_string(processes) +
                   " --oversubscribe --mca mpi_yield_when_idle 1 '" + program + "' --grains 8,1,1",
               args, env);
  }
};

struct RunCase {
  const char* name;
  int patterns;
  bool huge;
};

class WholeRuns : public PairfitMpi, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WholeRuns, GivePairfitsModelAtEveryProcessAndThreadCount) {
  const RunCase& c = GetParam();
  spit(dir_ / "data.csv", data_csv(c.patterns, c.huge));
  for (const char* trainer : {"maxviol", "maxgain", "krylov", "pcg"}) {
    const std::string options = std::string("train --trainer ") + trainer +
                                " --kernel-scale 0.75 --ridge 0.0625 --tol 1e-3 --cache 8K ";
    const Outcome reference = pairfit(options + "data.csv reference.model");
    ASSERT_EQ(reference.status, 0) << c.name << " " << trainer << ": " << reference.err;
    const std::string model = slurp(dir_ / "reference.model");
    for (int processes = 1; processes <= 4; ++processes) {
      for (int threads : {1, 2}) {
        const std::string where = std::string(c.name) + " " + trainer + " at " +
                                  std::to_string(processes) + " x " + std::to_string(threads);
        fs::remove(dir_ / "mpi.model");
        const Outcome got =
            mpi(processes, options + "--threads " + std::to_string(threads) + " data.csv mpi.model");
        ASSERT_EQ(got.status, 0) << where << ": " << got.err;
        EXPECT_EQ(slurp(dir_ / "mpi.model"), model) << where;
        EXPECT_EQ(report_without_time(got.out), report_without_time(reference.out)) << where;
      }
    }
  }
}

// 203 patterns give every process a block at 4 processes; 12 leave
// processes 2 and 3 without patterns (blocks are multiples of 8).
INSTANTIATE_TEST_SUITE_P(Data, WholeRuns,
                         ::testing::Values(RunCase{"blocks", 203, false}, RunCase{"nan", 203, true},
                                           RunCase{"tiny", 12, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// --cache means what it means to pairfit: the model file keeps the
// cache_budget of the shared table, for every trainer that splits; "auto",
// which may take cholesky_fit, is pairfit's alone.
TEST_F(PairfitMpi, ACacheSizeGivesEachTrainerTheBudgetOfTheSharedTable) {
  spit(dir_ / "data.csv", data_csv(12, false));
  const auto rows = kt::testing::read_memory_sizes(KT_MEMORY_SIZES);
  ASSERT_FALSE(rows.empty());
  for (const kt::testing::MemorySize& row : rows) {
    if (row.trainer == "cholesky") continue;
    const std::string what = row.trainer + " --cache " + row.memory;
    const Outcome got = mpi(2, "train --trainer " + row.trainer + " --kernel-scale 0.75 --ridge 0.0625 --cache " +
                                   row.memory + " data.csv mpi.model");
    ASSERT_EQ(got.status, 0) << what << ": " << got.err;
    const kt::io::ModelResult model = kt::io::parse_model(slurp(dir_ / "mpi.model"), "mpi.model");
    ASSERT_TRUE(model.model) << model.error;
    EXPECT_EQ(model.model->cache_budget, row.cache_budget) << what;
  }
  const Outcome chosen = mpi(1, "train --trainer auto --kernel-scale 0.75 --ridge 0.0625 data.csv mpi.model");
  EXPECT_EQ(chosen.status, 2);
  EXPECT_NE(chosen.err.find("--trainer auto is pairfit's"), std::string::npos) << chosen.err;
}

TEST_F(PairfitMpi, PredictionsArePairfitsBytes) {
  spit(dir_ / "data.csv", data_csv(203, false));
  ASSERT_EQ(pairfit("train --trainer maxgain --kernel-scale 0.5 --ridge 0.1 data.csv m.model").status, 0);
  const Outcome reference = pairfit("predict m.model data.csv reference.txt");
  ASSERT_EQ(reference.status, 0) << reference.err;
  for (int processes : {2, 3}) {
    const Outcome to_file = mpi(processes, "predict --threads 2 m.model data.csv mpi.txt");
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(slurp(dir_ / "mpi.txt"), slurp(dir_ / "reference.txt")) << processes;
    std::string expected = reference.out;
    expected.replace(expected.find("reference.txt"), 13, "mpi.txt");
    EXPECT_EQ(to_file.out, expected);
    const Outcome to_stdout = mpi(processes, "predict m.model data.csv");
    EXPECT_EQ(to_stdout.out, slurp(dir_ / "reference.txt")) << processes;
  }
}

// A run that stops before tol is warned about in the words of the MEX
// files' warning (core/call_contract), once, and its model is still written.
// Two copies of one pattern with ridge 0 make the reduced system singular.
TEST_F(PairfitMpi, AStopBeforeTolIsWarnedInTheMexFilesWords) {
  spit(dir_ / "twice.csv", "1,1\n1,2\n2,3\n");
  const Outcome got =
      mpi(2, "train --trainer krylov --kernel-scale 0.5 --ridge 0 --tol 0 twice.csv out.model");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, std::string("pairfit-mpi: warning: ") +
                         kt::not_positive_definite_message(0.0, 3.0).text + "\n");
  EXPECT_TRUE(fs::exists(dir_ / "out.model"));
}

// --progress: process 0 alone reports, in pairfit's words, from the values
// that every process has; the model keeps its bits.  --quiet: no line.
TEST_F(PairfitMpi, ProgressIsReportedByProcessZeroAlone) {
  spit(dir_ / "data.csv", data_csv(203, false));
  const std::string options = "train --trainer krylov --kernel-scale 0.75 --ridge 0.0625 --cache 64M ";
  ASSERT_EQ(pairfit(options + "--quiet data.csv reference.model").status, 0);
  const Outcome shown = mpi(3, options + "--progress data.csv mpi.model");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(slurp(dir_ / "mpi.model"), slurp(dir_ / "reference.model"));
  // The first poll reports at once, later ones at most once a second:
  // the first line is there, once, and every line is a report.
  const std::string first = shown.err.substr(0, shown.err.find('\n') + 1);
  EXPECT_EQ(first.rfind("krylov_fit: iteration ", 0), 0u) << shown.err;
  EXPECT_EQ(shown.err.find(first), shown.err.rfind(first)) << shown.err;
  std::istringstream lines(shown.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.rfind("krylov_fit: iteration ", 0), 0u) << line;
  const Outcome quiet = mpi(3, options + "--quiet data.csv mpi.model");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// On one host a pair trainer's exchange goes through shared memory: no
// measure of it, no prediction, no refusal without --force; --force is
// train's alone.
TEST_F(PairfitMpi, APairTrainerOnOneHostSaysNothingOfTheExchange) {
  spit(dir_ / "data.csv", data_csv(203, false));
  for (const char* trainer : {"maxviol", "maxgain"}) {
    const Outcome got = mpi(3, std::string("train --trainer ") + trainer +
                                   " --kernel-scale 0.75 --ridge 0.0625 --quiet data.csv mpi.model");
    ASSERT_EQ(got.status, 0) << trainer << ": " << got.err;
    EXPECT_EQ(got.err, "") << trainer;
  }
  const Outcome forced = mpi(2, "predict --force mpi.model data.csv");
  EXPECT_EQ(forced.status, 2);
  EXPECT_NE(forced.err.find("--force is an option of train"), std::string::npos) << forced.err;
}

// This machine's name, which every process of a run here has as its host.
std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(PairfitMpi, AFailureOnAnyProcessStopsThemAllWithTheError) {
  spit(dir_ / "data.csv", data_csv(203, false));
  const std::string on_host = " on host " + host_name() + ": ";
  struct Case {
    std::string args;
    std::string env;
    int status;
    std::string message;
  };
  const std::string t = "train --kernel-scale 0.5 --ridge 0.1 ";
  const Case cases[] = {
      {t + "missing.csv out.model", "", 1, "pairfit-mpi: cannot open missing.csv"},
      {"train --kernel-scale 0.5 --ridge -1 data.csv out.model", "", 1, "--ridge must be"},
      {t + "--threads 0 data.csv out.model", "", 2, "--threads takes a whole number"},
      {t + "--trainer other data.csv out.model", "", 2, "unknown trainer 'other'"},
      {t + "--trainer cholesky data.csv out.model", "", 2,
       "--trainer cholesky does not split across processes"},
      {t + "--grains 8,0,1 data.csv out.model", "", 2, "--grains takes three whole numbers"},
      {t + "data.csv out.model --grains", "", 2, "option '--grains' needs a value"},
      {t + "data.csv out.model", "KT_TEST_FAILING_RANK=2", 1,
       "pairfit-mpi: process 2" + on_host + "not enough memory for the scratch arrays; lower --cache"},
      {t + "--trainer krylov data.csv out.model", "KT_TEST_FAILING_RANK=1", 1,
       "pairfit-mpi: process 1" + on_host + "not enough memory"},
      {"predict missing.model data.csv", "", 1, "pairfit-mpi: cannot open missing.model"},
      // The output is made first: a folder that is not there fails before
      // the (missing) data is looked for.
      {t + "missing.csv no/such/folder/out.model", "", 1,
       "pairfit-mpi: cannot write no/such/folder/out.model: "},
      {"predict missing.model data.csv no/such/folder/out.txt", "", 1,
       "pairfit-mpi: cannot write no/such/folder/out.txt: "},
      {t + "--exchange-timeout -1 data.csv out.model", "", 2,
       "--exchange-timeout takes a number of seconds"},
      {t + "data.csv out.model --exchange-timeout", "", 2,
       "option '--exchange-timeout' needs a value"},
  };
  for (const Case& c : cases) {
    // The failing allocations come from the test build of the program.
    const Outcome got = c.env.empty()
                            ? mpi(3, c.args)
                            : mpi(3, c.args, "env " + c.env, KT_PAIRFIT_MPI_FAILING_ALLOC);
    EXPECT_EQ(got.status, c.status) << c.args << "\n" << got.err;
    EXPECT_NE(got.err.find(c.message), std::string::npos) << c.args << "\n" << got.err;
    // Said once, by process 0, and nothing written.
    EXPECT_EQ(got.err.find(c.message), got.err.rfind(c.message)) << got.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.model")) << c.args;
  }
}

#ifdef KT_OCTAVE_CLI
// Patterns of exact binary fractions, so that Octave's csvread reads the
// very doubles that pairfit-mpi does.
std::string exact_csv(int n) {
  std::string text;
  char line[96];
  for (int j = 0; j < n; ++j) {
    std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", ((j * 3) % 11) / 8.0 - 0.5,
                  ((j * 7 + 2) % 13) / 16.0 - 0.25, (j % 5 == (j * j) % 3) ? 1.0 : -1.0);
    text += line;
  }
  return text;
}

TEST_F(PairfitMpi, ModelsHoldTheMexFilesBits) {
  spit(dir_ / "data.csv", exact_csv(150));
  // --cache 8K: cache_budget 4096 for the iterative trainers, 8192 for
  // pcg_fit (tests/support/memory_sizes.csv).
  const char* trainers[][3] = {{"maxviol", "pairfit_maxviol", "4096"},
                               {"maxgain", "pairfit_maxgain", "4096"},
                               {"krylov", "krylov_fit", "4096"},
                               {"pcg", "pcg_fit", "8192"}};
  for (const auto& trainer : trainers) {
    const Outcome got = mpi(3, std::string("train --trainer ") + trainer[0] +
                                   " --kernel-scale 0.75 --ridge 0.0625 --cache 8K --threads 2 "
                                   "data.csv mpi.model");
    ASSERT_EQ(got.status, 0) << trainer[0] << ": " << got.err;
    const kt::io::ModelResult model = kt::io::parse_model(slurp(dir_ / "mpi.model"), "mpi.model");
    ASSERT_TRUE(model.model) << model.error;
    // The MEX file's report, then its alpha and bias in hexadecimal.
    std::string expected = got.out.substr(0, got.out.find("Elapsed time is "));
    char hex[24];
    for (double v : model.model->alpha) {
      std::snprintf(hex, sizeof hex, "%016llx\n",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
      expected += hex;
    }
    std::snprintf(hex, sizeof hex, "%016llx\n",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(model.model->bias)));
    expected += hex;
    const std::string script = std::string("addpath('" KT_OCTAVE_MEX_DIR "'); D = csvread('data.csv'); "
                                           "[a, b] = ") +
                               trainer[1] +
                               "(D(:, 1:end-1)', D(:, end), 0.75, 0.0625, 1e-3, " + trainer[2] + "); "
                               "printf('%s\\n', cellstr(num2hex([a; b])){:});";
    const Outcome octave =
        run("'" KT_OCTAVE_CLI "' --norc --no-history --no-gui --quiet --eval", "\"" + script + "\"");
    ASSERT_EQ(octave.status, 0) << octave.err;
    EXPECT_EQ(report_without_time(octave.out), expected) << trainer[1];
  }
}
#endif

}  // namespace

// pairfit-mpi: pairfit's train and predict across the processes of an MPI
// run, each on --threads threads, with the bits of one pairfit process.
//
//   mpirun -np P pairfit-mpi train [--trainer maxviol|maxgain|krylov]
//          --kernel-scale S --ridge R [--tol T] [--cache SIZE] [--threads N]
//          [--progress|--quiet] [--exchange-timeout S] [--force] DATA MODEL
//   mpirun -np P pairfit-mpi predict [--threads N] MODEL DATA [OUT]
//   pairfit-mpi --version | --help
//
// Process 0 reads the files and hands their contents to the others; it
// alone prints and writes.  It makes the temporary output file before
// anything is read, so that an output that cannot be written fails at once
// rather than after the training.  During a training every exchange is
// watched (mpi/watchdog.h): one that waits past --exchange-timeout seconds
// (and what this process's own work between exchanges explains) ends the
// job with a message naming the process and its host, and a launcher guard
// (platform/launcher_guard.h) ends a launcher that a lost host keeps
// waiting after that.  Across hosts a pair trainer first times its
// exchange and is refused without --force where the model of
// docs/distributed.md predicts it slower than one process.
//
// One hidden option, for measuring and testing, before or after the
// command: --grains PAIR_PATTERNS,REDUCED_ENTRIES,PREDICT_VALUES replaces
// the least work per thread of the pair trainers' chunks, of krylov's rows
// and of the predictions (TeamGrains, core/problem/training_problem.h), so
// that small problems run on teams of several threads.  The results do not
// depend on it.  --cache is the memory of each process: each
// holds its block of every cached column or row.  A failure on any
// process (a bad file or setting, memory) stops every process with the
// message and the exit status of pairfit: 1 for bad input or an output that
// cannot be written, 2 for a malformed command line.
#include <mpi.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/call_contract.h"
#include "core/prediction/prediction.h"
#include "core/problem/training_problem.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "io/file_io.h"
#include "io/model_file.h"
#include "io/numbers.h"
#include "io/progress.h"
#include "io/result_lines.h"
#include "io/text_input.h"
#include "io/train_command.h"
#include "io/train_settings.h"
#include "mpi/span.h"
#include "mpi/watchdog.h"
#include "mpi/world.h"
#include "platform/launcher_guard.h"
#include "platform/terminal.h"
#include "project_version.h"
#include "trainers/trainer_table.h"
#include "trainers/training_run.h"

namespace {

using namespace kt::io;
using kt::mpi::World;

void print_usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: mpirun -np P pairfit-mpi train [--trainer NAME] --kernel-scale S --ridge R\n"
      "                     [--tol T] [--cache SIZE] [--threads N] [--progress|--quiet]\n"
      "                     [--exchange-timeout S] [--force] DATA MODEL\n"
      "       mpirun -np P pairfit-mpi predict [--threads N] MODEL DATA [OUT]\n"
      "       pairfit-mpi --version | --help\n"
      "\n"
      "The options of pairfit, and:\n"
      "  --trainer NAME      maxviol (default), maxgain, krylov or pcg\n"
      "  --cache SIZE        memory for the kernel cache of each process (default 64M):\n"
      "                      each holds its share of every cached column or row\n"
      "  --threads N         threads of each process: a number, or all (default 1)\n"
      "  --progress          report the training's progress on stderr (process 0 alone)\n"
      "  --quiet             no progress line (shown by default when stderr is a\n"
      "                      terminal, which under mpirun it is not)\n"
      "  --exchange-timeout S\n"
      "                      end the job when an exchange of the training waits more than\n"
      "                      S seconds, plus four times the longest work of the process\n"
      "                      between two exchanges (default 35; 0 waits for good)\n"
      "  --force             train maxviol or maxgain across hosts even where the exchange\n"
      "                      dominates (below)\n"
      "\n"
      "The results are those of pairfit, bit for bit, at any P and N.\n"
      "\n"
      "Across hosts, train with maxviol or maxgain first times the exchange (allgathers\n"
      "of its 48 bytes) and prints the time per iteration that the model of\n"
      "docs/distributed.md predicts against one process of N threads.  Where that is\n"
      "longer than one process's, the exchange dominates and the run is refused\n"
      "(status 1) without --force.\n"
      "(For measuring: --grains PAIR,REDUCED,PREDICT sets the least work per thread.)\n"
      "\n"
      "The trainers maxviol, maxgain, krylov and pcg split across processes;\n"
      "cholesky does not: its factor would need every process to exchange panels of\n"
      "the matrix at every block of columns, a distributed dense factorisation rather\n"
      "than the other trainers' exchange of a few values per iteration.  Use pairfit\n"
      "for it.  pcg splits its kernel products and its preconditioner's rows by\n"
      "process, exchanges the products' vectors each iteration, and gives pairfit's\n"
      "model at the same --cache: every process holds the whole preconditioner.\n");
}

struct Run {
  World world;
  kt::TeamGrains grains{};        // --grains
  double exchange_timeout = 0.0;  // --exchange-timeout, in seconds
  bool force = false;             // --force
  bool leader() const { return world.rank == 0; }

  int usage_error(const std::string& message) const {
    if (leader()) {
      std::fprintf(stderr, "pairfit-mpi: %s\n", message.c_str());
      std::fprintf(stderr, "Try 'pairfit-mpi --help'.\n");
    }
    return exit_usage;
  }
  int input_error(const std::string& message) const {
    if (leader()) std::fprintf(stderr, "pairfit-mpi: %s\n", message.c_str());
    return exit_bad_input;
  }
  // Agrees on the outcome of a phase; false (after the message) when any
  // process failed.
  bool agree(const std::string& error, int& status) const {
    std::string message;
    if (kt::mpi::all_succeeded(world, error, message)) return true;
    status = input_error(message);
    return false;
  }
};

// Process 0 reads and parses the file; `error` is set there on failure.
void read_data_on_leader(const Run& run, const std::string& path, const DataShape& shape,
                         DataSet& data, std::string& error) {
  if (!run.leader()) return;
  std::string text;
  if (!read_whole_file(path, text, error)) return;
  DataResult parsed = parse_data(path, text, shape);
  if (!parsed.data) {
    error = parsed.error;
    return;
  }
  data = std::move(*parsed.data);
}

// The expansion at data's patterns: each process computes its block of
// them on its threads (predict_patterns) and process 0 gathers them all.
// Every value is predict_pattern's, so the bits are pairfit's.
std::vector<double> predictions(const Run& run, const Model& model, const DataSet& data,
                                std::int32_t threads) {
  std::vector<double> sq_norms(static_cast<std::size_t>(model.n));
  kt::compute_sq_norms(model.X.data(), model.d, model.n, sq_norms.data());
  const kt::KernelExpansion expansion{model.X.data(), sq_norms.data(), model.alpha.data(),
                                      model.d,        model.n,         model.kernel_scale,
                                      model.bias};
  const kt::IndexRange block = kt::mpi::rank_block(run.world, run.world.rank, data.n);
  const std::int32_t m = block.end - block.begin;
  const double* Z = data.X.data() + static_cast<std::int64_t>(block.begin) * data.d;
  std::vector<double> z_sq_norms(static_cast<std::size_t>(m)), f_block(static_cast<std::size_t>(m));
  if (m > 0) {
    kt::compute_sq_norms(Z, data.d, m, z_sq_norms.data());
    kt::predict_patterns(expansion, Z, m, z_sq_norms.data(), f_block.data(), threads,
                         run.grains.predict_values);
  }
  const kt::mpi::BlockLayout layout = kt::mpi::block_layout(run.world, data.n);
  std::vector<double> f(run.leader() ? static_cast<std::size_t>(data.n) : 0);
  MPI_Gatherv(f_block.data(), m, MPI_DOUBLE, f.data(), layout.counts.data(),
              layout.displacements.data(), MPI_DOUBLE, 0, run.world.comm);
  return f;
}

struct TrainResult {
  std::vector<double> alpha;
  double bias = 0.0, kernel_evaluations = 0.0, primal_objective = 0.0, dual_objective = 0.0;
  std::string warning;
  double elapsed_seconds = 0.0;
};

constexpr const char* out_of_memory_error =
    "not enough memory for the scratch arrays; lower --cache";

// Trains through the front door, each process on its block, across the
// processes; the front door agrees that every process has its scratch
// arrays before any starts.  False (status set) when a process failed.
bool train_across(const Run& run, const kt::TrainingProblem& problem, const TrainSettings& settings,
                  std::int32_t threads, TrainResult& out, int& status) {
  std::string error;
  try {
    out.alpha.assign(static_cast<std::size_t>(problem.n), 0.0);
  } catch (const std::bad_alloc&) {
    error = out_of_memory_error;
  }
  if (!run.agree(error, status)) return false;
  const kt::TrainingResults results{out.alpha.data(), &out.bias, &out.kernel_evaluations,
                                    &out.primal_objective, &out.dual_objective};
  const kt::ProcessSpan span = kt::mpi::process_span(run.world);
  kt::TrainingProblem spanned = problem;
  spanned.threads = threads;
  spanned.span = &span;
  const kt::TrainingOutcome outcome = kt::run_training_in_buffer(
      *kt::find_trainer(settings.trainer), spanned, settings.cache_budget, results);
  if (outcome.stop == kt::TrainingStop::out_of_memory) {
    const std::int32_t failed = outcome.failed_process;
    status = run.input_error((failed > 0 || !kt::mpi::on_one_host(run.world)
                                  ? kt::mpi::process_name(run.world, failed < 0 ? 0 : failed) + ": "
                                  : std::string()) +
                             out_of_memory_error);
    return false;
  }
  if (outcome.warning.any()) out.warning = outcome.warning.message.text;
  out.elapsed_seconds = outcome.elapsed_seconds;
  return true;
}

// What docs/distributed.md's model of a pair trainer's iteration takes,
// from the figures of benchmarks/distributed_model.py (the benchmark
// machine's sweeps and the rest of an iteration): on P processes of C
// threads each, with E exchanges per iteration that take x seconds each,
//   t(P) = n * sweep / (E * P * C) + rest + E * x,
// and t(1) = n * sweep / (E * C) + rest on one process of C threads.
struct PairIterationModel {
  double sweep_seconds;  // the sweeps, per pattern and iteration, on one core
  double rest_seconds;   // the rest of an iteration
  int exchanges;         // per iteration
};

std::optional<PairIterationModel> pair_iteration_model(const std::string& trainer) {
  if (trainer == "pairfit_maxviol") return PairIterationModel{0.52e-9, 6.4e-6, 1};
  if (trainer == "pairfit_maxgain") return PairIterationModel{1.04e-9, 4.2e-6, 2};
  return std::nullopt;
}

double model_iteration_seconds(const PairIterationModel& model, double n, double processes,
                               double threads, double exchange_seconds) {
  return n * model.sweep_seconds / (model.exchanges * processes * threads) + model.rest_seconds +
         model.exchanges * exchange_seconds;
}

// The time of one exchange of a pair trainer here: the median of timed
// allgathers of its 48-byte record, after a few that set up the
// connections.  Every process takes part; process 0's median is everyone's.
double measured_exchange_seconds(const Run& run) {
  constexpr int warm_up = 5, timed = 21;
  unsigned char record[48] = {};
  std::vector<unsigned char> all(48 * static_cast<std::size_t>(run.world.ranks));
  std::vector<double> seconds;
  for (int k = 0; k < warm_up + timed; ++k) {
    const double began = MPI_Wtime();
    MPI_Allgather(record, 48, MPI_BYTE, all.data(), 48, MPI_BYTE, run.world.comm);
    if (k >= warm_up) seconds.push_back(MPI_Wtime() - began);
  }
  std::sort(seconds.begin(), seconds.end());
  double median = seconds[seconds.size() / 2];
  MPI_Bcast(&median, 1, MPI_DOUBLE, 0, run.world.comm);
  return median;
}

// On a run of a pair trainer across hosts: measures the exchange, prints
// what the model predicts against one process and, where it predicts the
// run slower than one process (the exchange dominates the iteration),
// refuses unless --force.  False (status set) when it refuses.  A run on
// one host, or of krylov or pcg, prints nothing.
bool exchange_worth_it(const Run& run, const std::string& trainer, std::int32_t n,
                       std::int32_t threads, int& status) {
  const std::optional<PairIterationModel> model = pair_iteration_model(trainer);
  if (!model || kt::mpi::on_one_host(run.world)) return true;
  MPI_Bcast(&n, 1, MPI_INT32_T, 0, run.world.comm);
  const double exchange = measured_exchange_seconds(run);
  const double across = model_iteration_seconds(*model, n, run.world.ranks, threads, exchange);
  const double alone = model_iteration_seconds(*model, n, 1, threads, 0.0);
  const bool slower = across > alone;
  if (run.leader()) {
    std::fprintf(stderr,
                 "pairfit-mpi: an exchange across these hosts takes %.0f us; docs/distributed.md's "
                 "model predicts %s at %.2f times the time of one process of %d thread%s "
                 "(%.1f us an iteration against %.1f us)\n",
                 exchange * 1e6, trainer.c_str(), across / alone, static_cast<int>(threads),
                 threads == 1 ? "" : "s", across * 1e6, alone * 1e6);
    if (slower && !run.force)
      std::fprintf(stderr,
                   "pairfit-mpi: the exchange dominates: across these hosts %s would be slower "
                   "than on one process; run it on one host, or use --trainer krylov, or give "
                   "--force (e.g. when one host cannot cache the columns)\n",
                   trainer.c_str());
  }
  if (!slower || run.force) return true;
  status = exit_bad_input;
  return false;
}

int train(const Run& run, int argc, char** argv) {
  TrainCommand command;
  const TrainDefaults defaults{
      .trainer = "maxviol", .cache = "64M", .threads = "1", .with_progress = true};
  const std::string usage = read_train_command(argc, argv, defaults, command);
  if (!usage.empty()) return run.usage_error(usage);
  if (command.settings.trainer == "cholesky_fit")
    return run.usage_error(
        "--trainer cholesky does not split across processes (see --help); use pairfit");
  if (command.settings.trainer == "auto")
    return run.usage_error(
        "--trainer auto is pairfit's; pairfit-mpi takes maxviol, maxgain, krylov or pcg");
  TrainSettings& settings = command.settings;
  const std::string paths[] = {command.data_path, command.model_path};
  const std::int32_t threads = settings.threads;

  // An output that cannot be written fails here, before the data is read.
  int status = 0;
  PendingOutput model_file;
  std::string error;
  if (run.leader()) model_file.open(paths[1], error);
  if (!run.agree(error, status)) return status;
  DataSet data;
  read_data_on_leader(run, paths[0], DataShape{}, data, error);
  if (run.leader() && error.empty()) error = check_train_settings(data, settings);
  if (!run.agree(error, status)) return status;
  if (!exchange_worth_it(run, settings.trainer, data.n, threads, status)) return status;
  kt::mpi::broadcast_data(run.world, data);

  kt::TrainingProblem problem{.X = data.X.data(),
                              .y = data.y.data(),
                              .d = data.d,
                              .n = data.n,
                              .kernel_scale = settings.kernel_scale,
                              .ridge = settings.ridge,
                              .tol = settings.tol};
  problem.grains = run.grains;
  // Process 0 shows the progress from the values that the exchanges give
  // every process alike.  Its monitor never stops the run (which would stop
  // process 0 alone): this program takes no SIGINT as a request, so the
  // monitor's look for one always answers no.
  std::optional<ProgressLine> progress_line;
  if (run.leader()) {
    progress_line.emplace(
        stderr,
        choose_progress_style(command.quiet, command.progress, kt::platform::stderr_is_terminal()),
        settings.trainer, settings.tol);
    problem.monitor = progress_line->monitor();
  }
  TrainResult out;
  const bool trained = train_across(run, problem, settings, threads, out, status);
  if (progress_line) progress_line->finish();
  if (!trained) return status;

  Model model = trained_model(data, settings, std::move(out.alpha), out.bias);
  // bias is process 0's: the others learn it for their predictions.
  MPI_Bcast(&model.bias, 1, MPI_DOUBLE, 0, run.world.comm);

  std::string write_error;
  if (run.leader()) model_file.commit(format_model(model), write_error);
  if (!run.agree(write_error, status)) return status;

  if (run.leader()) {
    print_run_report(stdout, out.kernel_evaluations, out.dual_objective, out.elapsed_seconds);
    print_warning(stderr, "pairfit-mpi", out.warning);
  }
  const std::vector<double> fit = predictions(run, model, data, threads);
  if (run.leader())
    print_training_summary(stdout, settings.trainer, data, model.bias, fit, paths[1]);
  return 0;
}

int predict(const Run& run, int argc, char** argv) {
  std::vector<std::string> paths;
  std::string threads_text = "1";
  for (int k = 2; k < argc; ++k) {
    bool missing = false;
    std::string value;
    if (option_value("--threads", argc, argv, k, value, missing)) {
      if (missing) return run.usage_error("option '--threads' needs a value");
      threads_text = value;
      continue;
    }
    if (argv[k][0] == '-' && argv[k][1] != '\0')
      return run.usage_error("unknown option '" + std::string(argv[k]) + "'");
    paths.emplace_back(argv[k]);
  }
  if (paths.size() != 2 && paths.size() != 3)
    return run.usage_error("predict takes a model file, a data file and optionally an output file");
  const std::int32_t threads = kt::parse_thread_count(threads_text.c_str());
  if (threads < 1)
    return run.usage_error("--threads takes a whole number from 1 up or 'all', not '" +
                           threads_text + "'");

  // An output that cannot be written fails here, before the inputs are read.
  int status = 0;
  PendingOutput out_file;
  std::string error;
  if (run.leader() && paths.size() == 3) out_file.open(paths[2], error);
  if (!run.agree(error, status)) return status;
  Model model;
  if (run.leader()) {
    std::string text;
    if (read_whole_file(paths[0], text, error)) {
      ModelResult parsed = parse_model(text, paths[0]);
      if (parsed.model)
        model = std::move(*parsed.model);
      else
        error = parsed.error;
    }
  }
  if (!run.agree(error, status)) return status;
  kt::mpi::broadcast_model(run.world, model);

  DataShape shape;
  shape.features = model.d;
  shape.targets_required = false;
  DataSet data;
  read_data_on_leader(run, paths[1], shape, data, error);
  if (!run.agree(error, status)) return status;
  kt::mpi::broadcast_data(run.world, data);

  const std::vector<double> f = predictions(run, model, data, threads);
  std::string lines;
  if (run.leader()) {
    lines = format_predictions(f);
    if (paths.size() == 3) out_file.commit(lines, error);
  }
  if (!run.agree(error, status)) return status;
  if (!run.leader()) return 0;
  std::FILE* scores = stdout;
  if (paths.size() != 3) {
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    scores = stderr;
  }
  if (data.has_targets) print_scores(scores, f, data.y);
  if (paths.size() == 3)
    std::printf("%s written to %s\n", count_of(f.size(), "prediction").c_str(), paths[2].c_str());
  return std::fflush(stdout) == 0 ? 0 : run.input_error("cannot write the predictions to stdout");
}

// Takes --grains PAIR_PATTERNS,REDUCED_ENTRIES,PREDICT_VALUES out of argv,
// wherever it stands (argc shrinks).  False, with the message, for a
// missing or malformed value: three whole numbers from 1 up.
bool take_grains(int& argc, char** argv, kt::TeamGrains& grains, std::string& error) {
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    if (std::string_view(argv[k]) != "--grains") {
      argv[kept++] = argv[k];
      continue;
    }
    if (k + 1 >= argc) {
      error = "option '--grains' needs a value";
      return false;
    }
    const char* text = argv[++k];
    long long values[3] = {0, 0, 0};
    const char* at = text;
    bool good = true;
    for (int v = 0; v < 3 && good; ++v) {
      char* end = nullptr;
      values[v] = std::strtoll(at, &end, 10);
      good =
          end != at && values[v] >= 1 && values[v] <= (1LL << 40) && *end == (v < 2 ? ',' : '\0');
      at = end + 1;
    }
    if (!good) {
      error = "--grains takes three whole numbers from 1 up, PAIR,REDUCED,PREDICT, not '" +
              std::string(text) + "'";
      return false;
    }
    grains.pair_patterns = values[0];
    grains.reduced_entries = values[1];
    grains.predict_values = values[2];
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

// Takes --exchange-timeout SECONDS out of argv, wherever it stands (argc
// shrinks).  False, with the message, for a missing or malformed value: a
// finite number of seconds, not negative.
bool take_exchange_timeout(int& argc, char** argv, double& seconds, std::string& error) {
  int kept = 1;
  for (int k = 1; k < argc; ++k) {
    bool missing = false;
    std::string value;
    if (!option_value("--exchange-timeout", argc, argv, k, value, missing)) {
      argv[kept++] = argv[k];
      continue;
    }
    if (missing) {
      error = "option '--exchange-timeout' needs a value";
      return false;
    }
    const std::optional<double> parsed = parse_finite_number(value);
    if (!parsed || *parsed < 0.0) {
      error = "--exchange-timeout takes a number of seconds, not negative, not '" + value + "'";
      return false;
    }
    seconds = *parsed;
  }
  argc = kept;
  argv[argc] = nullptr;
  return true;
}

// Takes --force out of argv, wherever it stands (argc shrinks); true when
// it was there.
bool take_force(int& argc, char** argv) {
  int kept = 1;
  bool found = false;
  for (int k = 1; k < argc; ++k) {
    if (std::string_view(argv[k]) == "--force")
      found = true;
    else
      argv[kept++] = argv[k];
  }
  argc = kept;
  argv[argc] = nullptr;
  return found;
}

// The watchdog's end of a job whose exchange waits for good: the message,
// then the end by SIGTERM, which removes process 0's temporary output as
// any SIGTERM does, and which mpirun answers by ending every process.
// Where a host is lost for good, mpirun may then wait for that host's
// daemon, and the daemon, cut off, for mpirun: the launcher guard, which
// this end does not release, ends whichever of them is this process's
// launcher if it has not ended launcher_grace seconds after this process.
std::string watched_process;  // "process R on host H"

[[noreturn]] void end_silent_job(double waited_seconds) {
  std::fprintf(stderr,
               "pairfit-mpi: %s: an exchange of the training has waited %.0f s for the other "
               "processes (one stopped, or its host cut off?); ending the job\n",
               watched_process.c_str(), waited_seconds);
  std::fflush(stderr);
  std::raise(SIGTERM);
  std::_Exit(exit_bad_input);
}

// Open MPI finds a host cut off from mpirun's by its daemons' TCP
// keepalive: after keepalive_time idle seconds, keepalive_probes probes
// keepalive_intvl seconds apart.  Its defaults (300, 20, 9) take eight
// minutes; mpirun hands its --mca settings to the processes in the
// environment, where this reads them.
double keepalive_seconds() {
  const auto setting = [](const char* name, double fallback) {
    const char* text = std::getenv(name);
    const std::optional<double> value = text != nullptr ? parse_finite_number(text) : std::nullopt;
    return value ? *value : fallback;
  };
  const double idle = setting("OMPI_MCA_oob_tcp_keepalive_time", 300.0);
  if (idle <= 0.0) return -1.0;  // keepalive off
  return idle + setting("OMPI_MCA_oob_tcp_keepalive_intvl", 20.0) *
                    setting("OMPI_MCA_oob_tcp_keepalive_probes", 9.0);
}

// The longest that a job across hosts should take to notice a lost host.
constexpr double keepalive_bound = 60.0;

// On a run across hosts whose keepalive takes longer than keepalive_bound,
// or than the watchdog less 5 s, or is off: how to make a lost host end the
// job by the keepalive, which comes before the watchdog and the launcher
// guards, and whose message names the host (see default_exchange_timeout).
void warn_of_slow_keepalive(const Run& run) {
  if (!run.leader() || kt::mpi::on_one_host(run.world)) return;
  const double seconds = keepalive_seconds();
  const double bound = run.exchange_timeout > 0.0
                           ? std::min(keepalive_bound, run.exchange_timeout - 5.0)
                           : keepalive_bound;
  if (seconds > 0.0 && seconds <= bound) return;
  std::vector<std::string> hosts = run.world.hosts;
  std::sort(hosts.begin(), hosts.end());
  const auto count = std::unique(hosts.begin(), hosts.end()) - hosts.begin();
  std::fprintf(
      stderr,
      "pairfit-mpi: warning: the processes run on %d hosts, and Open MPI would notice "
      "a host cut off from mpirun's %s, not within the %.0f s that ending the job "
      "needs; give mpirun --mca oob_tcp_keepalive_time 10 --mca oob_tcp_keepalive_intvl 5 "
      "--mca oob_tcp_keepalive_probes 3\n",
      static_cast<int>(count),
      seconds > 0.0
          ? ("only after " + std::to_string(static_cast<long long>(seconds)) + " s").c_str()
          : "never (its keepalive is off)",
      bound);
}

// The least wait of the watchdog, in seconds, unless --exchange-timeout says.
// It comes after the keepalive's 25 s (warn_of_slow_keepalive's settings),
// whose end of the job names the lost host.  Where the keepalive has not
// acted (a connection to the lost host had data in flight, which TCP does
// not probe), the watchdog ends the processes and their launcher guards
// end the launchers that still wait: a lost host ends the job within
// default_exchange_timeout + launcher_grace + Open MPI's own few seconds,
// under a minute.
constexpr double default_exchange_timeout = 35.0;

// How long a launcher guard gives mpirun or its daemon to end the job on
// its own after this process ended without releasing it (the watchdog, a
// signal, a crash): more than the few seconds Open MPI takes to end a job
// whose hosts all answer.  The guards also end a mpirun that a SIGTERM or
// Ctrl-C has asked to end the job and that then waits for a lost host.
constexpr double launcher_grace = 15.0;

// The session folders of this process's launcher on this host, as Open MPI
// names them in the process's environment: the job family's, and the one
// above it that holds every job family of the host and user.
kt::platform::LauncherFolders launcher_folders() {
  const auto setting = [](const char* name) {
    const char* text = std::getenv(name);
    return std::string(text != nullptr ? text : "");
  };
  return {setting("OMPI_MCA_orte_jobfam_session_dir"), setting("OMPI_MCA_orte_top_session_dir")};
}

// True when Open MPI's mpirun (or one of its daemons) started this process,
// so that the parent is the launcher that a guard may end.
bool launched_by_open_mpi() {
  const char* launch = std::getenv("OMPI_MCA_orte_launch");
  return launch != nullptr && std::string_view(launch) == "1";
}

int dispatch(const Run& run, int argc, char** argv) {
  if (argc < 2) return run.usage_error("no command (train or predict)");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    if (run.leader()) print_usage(stdout);
    return 0;
  }
  if (command == "--version") {
    if (run.leader()) std::printf("pairfit-mpi %s\n", kt::project_version);
    return 0;
  }
  if (command == "predict" && run.force)
    return run.usage_error("--force is an option of train (see --help)");
  if (command == "train" || command == "predict") warn_of_slow_keepalive(run);
  if (command == "train") return train(run, argc, argv);
  if (command == "predict") return predict(run, argc, argv);
  return run.usage_error("unknown command '" + std::string(command) + "' (train or predict)");
}

}  // namespace

int main(int argc, char** argv) {
  // Before MPI and before any thread: the guard is a fork of this process.
  if (launched_by_open_mpi())
    kt::platform::start_launcher_guard(launcher_grace, launcher_folders());
  // Only the main thread, worker 0 of each team, calls MPI.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  Run run{kt::mpi::world_of(MPI_COMM_WORLD)};
  std::string option_error;
  run.exchange_timeout = default_exchange_timeout;
  int status = 0;
  if (!take_grains(argc, argv, run.grains, option_error) ||
      !take_exchange_timeout(argc, argv, run.exchange_timeout, option_error)) {
    status = run.usage_error(option_error);
  } else {
    run.force = take_force(argc, argv);
    watched_process = kt::mpi::process_name(run.world, run.world.rank);
    kt::mpi::ExchangeWatchdog watchdog(run.exchange_timeout, end_silent_job);
    run.world.watchdog = &watchdog;
    status = dispatch(run, argc, argv);
    run.world.watchdog = nullptr;
  }
  std::fflush(stdout);
  MPI_Finalize();
  kt::platform::release_launcher_guard();
  return status;
}

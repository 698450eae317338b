// pairfit: trains a kernel machine from a data file and predicts with the
// saved model, on the same numerical core and solvers as the MEX files.
//
//   pairfit train [--trainer maxviol|maxgain|krylov|cholesky|pcg|auto] --kernel-scale S --ridge R
//                 [--tol T] [--cache SIZE] [--threads N|all] [--progress|--quiet]
//                 DATA MODEL
//   pairfit predict MODEL DATA [OUT]
//   pairfit cv [--folds K] [--seed S | --fold-ids FILE] [train options] DATA
//   pairfit cv --loo [train options] DATA
//   pairfit grid --kernel-scale LIST --ridge LIST [--plot FILE.png] [--loo | cv options] DATA
//   pairfit --version | --help
//
// Exit status: 0 on success, 1 when an input is bad or an output cannot be
// written, 2 for a malformed command line.  Messages and the progress line
// go to stderr; an output file is written whole or not at all, and its
// folder is checked before the work begins.  Ctrl-C (SIGINT) during a
// training stops it: "pairfit: Training interrupted after N iterations.",
// no output file, and the program ends by SIGINT (status 130 in the shell).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/cv_commands.h"
#include "cli/training.h"
#include "core/kernel/numeric_core.h"
#include "core/prediction/prediction.h"
#include "core/team/thread_count.h"
#include "io/file_io.h"
#include "io/model_file.h"
#include "io/progress.h"
#include "io/result_lines.h"
#include "io/text_input.h"
#include "io/train_command.h"
#include "platform/interrupt_request.h"
#include "platform/terminal.h"
#include "project_version.h"

namespace {

using namespace kt::cli;
using namespace kt::io;

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pairfit train [--trainer NAME] --kernel-scale S --ridge R [--tol T]\n"
               "                     [--cache SIZE] [--threads N|all] [--progress|--quiet]\n"
               "                     DATA MODEL\n"
               "       pairfit predict MODEL DATA [OUT]\n"
               "       pairfit --version | --help\n");
  print_cv_usage(to);
  std::fprintf(to,
               "\n"
               "  --trainer NAME      %s (default);\n"
               "                      auto takes cholesky where its kernel matrix fits in\n"
               "                      --cache, elsewhere pcg (maxgain below 1000 patterns);\n"
               "                      pcg from 20000 patterns on, where it is the faster\n"
               "  --kernel-scale S    K(u, v) = exp(-S |u - v|^2); finite, not negative\n"
               "  --ridge R           added to the kernel matrix's diagonal; finite, not negative\n"
               "  --tol T             stopping tolerance (default 1e-3)\n"
               "  --cache SIZE        the memory the training may take, e.g. 512K, 64M, 2G\n"
               "                      (default half the physical memory); cholesky's must hold\n"
               "                      its whole kernel matrix and factor (8 n^2 bytes); pcg's\n"
               "                      is its preconditioner's rank k: 8 n k bytes,\n"
               "                      k <= max(2000, 20 sqrt(n))\n"
               "  --threads N|all     threads for the training and its training error; all\n"
               "                      (default) is every CPU this process may use; the\n"
               "                      model is the same for any N\n"
               "  --progress          report progress on stderr even when it is not a terminal\n"
               "  --quiet             no progress line (shown by default on a terminal)\n"
               "\n"
               "DATA is CSV (target in the last column, optional header) or LIBSVM\n"
               "(target index:value ...), told apart by extension (.csv, .svm, .libsvm)\n"
               "or by the first line.  predict writes one value per line to OUT, or to\n"
               "stdout without OUT, and reports RMSE when DATA has targets.\n",
               known_trainers().c_str());
}

// The model's values at the patterns of data, on up to `threads` threads
// (the same bits at any count).
std::vector<double> predictions(const Model& model, const DataSet& data,
                                std::int32_t threads = kt::available_cpus()) {
  std::vector<double> sq_norms(static_cast<std::size_t>(model.n));
  std::vector<double> z_sq_norms(static_cast<std::size_t>(data.n));
  kt::compute_sq_norms(model.X.data(), model.d, model.n, sq_norms.data());
  kt::compute_sq_norms(data.X.data(), data.d, data.n, z_sq_norms.data());
  const kt::KernelExpansion expansion{model.X.data(), sq_norms.data(), model.alpha.data(),
                                      model.d,        model.n,         model.kernel_scale,
                                      model.bias};
  std::vector<double> f(static_cast<std::size_t>(data.n));
  kt::predict_patterns(expansion, data.X.data(), data.n, z_sq_norms.data(), f.data(), threads);
  return f;
}

bool read_data(const std::string& path, const DataShape& shape, DataSet& data, std::string& error) {
  std::string text;
  if (!read_whole_file(path, text, error)) return false;
  DataResult parsed = parse_data(path, text, shape);
  if (!parsed.data) {
    error = parsed.error;
    return false;
  }
  data = std::move(*parsed.data);
  return true;
}

int train(int argc, char** argv) {
  TrainCommand command;
  const std::string usage = read_train_command(argc, argv, TrainDefaults{}, command);
  if (!usage.empty()) return usage_error(usage);
  TrainSettings& settings = command.settings;
  const bool progress = command.progress, quiet = command.quiet;
  const std::string paths[] = {command.data_path, command.model_path};

  // An output that cannot be written fails here, before the data is read.
  PendingOutput model_file;
  std::string error;
  if (!model_file.open(paths[1], error)) return input_error(error);
  DataSet data;
  if (!read_data(paths[0], DataShape{}, data, error)) return input_error(error);
  // "auto" chooses here, so that the progress line names the trainer; the
  // choice is printed with the results.
  const std::string chosen = choose_auto_trainer(data.n, settings);
  ProgressLine progress_line(
      stderr, choose_progress_style(quiet, progress, kt::platform::stderr_is_terminal()),
      settings.trainer, settings.tol);
  settings.monitor = progress_line.monitor();
  kt::platform::take_interrupts_as_requests();
  const TrainOutcome outcome = train_model(data, settings);
  kt::platform::stop_taking_interrupts();
  progress_line.finish();
  if (outcome.interrupted || kt::platform::interrupt_requested()) {
    model_file.abandon();
    end_interrupted(outcome.interrupted ? outcome.error : "interrupted");
  }
  if (!outcome.model) return input_error(outcome.error);

  if (!model_file.commit(format_model(*outcome.model), error)) return input_error(error);

  if (!chosen.empty()) std::printf("%s\n", chosen.c_str());
  print_run_report(stdout, outcome.kernel_evaluations, outcome.dual_objective,
                   outcome.elapsed_seconds);
  print_warning(stderr, "pairfit", outcome.warning);
  const std::vector<double> fit = predictions(*outcome.model, data, settings.threads);
  print_training_summary(stdout, settings.trainer, data, outcome.model->bias, fit, paths[1]);
  return 0;
}

int predict(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int k = 2; k < argc; ++k) {
    if (argv[k][0] == '-' && argv[k][1] != '\0')
      return usage_error("unknown option '" + std::string(argv[k]) + "'");
    paths.emplace_back(argv[k]);
  }
  if (paths.size() != 2 && paths.size() != 3)
    return usage_error("predict takes a model file, a data file and optionally an output file");

  // An output that cannot be written fails here, before the inputs are read.
  PendingOutput out_file;
  std::string text, error;
  if (paths.size() == 3 && !out_file.open(paths[2], error)) return input_error(error);
  if (!read_whole_file(paths[0], text, error)) return input_error(error);
  ModelResult parsed = parse_model(text, paths[0]);
  if (!parsed.model) return input_error(parsed.error);
  const Model model = std::move(*parsed.model);

  DataShape shape;
  shape.features = model.d;
  shape.targets_required = false;
  DataSet data;
  if (!read_data(paths[1], shape, data, error)) return input_error(error);

  const std::vector<double> f = predictions(model, data);
  const std::string lines = format_predictions(f);
  // With OUT the predictions go there and the scores to stdout; without it
  // the predictions go to stdout and the scores to stderr.
  std::FILE* scores = stdout;
  if (paths.size() == 3) {
    if (!out_file.commit(lines, error)) return input_error(error);
  } else {
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    scores = stderr;
  }
  if (data.has_targets) print_scores(scores, f, data.y);
  if (paths.size() == 3)
    std::printf("%s written to %s\n", count_of(f.size(), "prediction").c_str(), paths[2].c_str());
  return std::fflush(stdout) == 0 ? 0 : input_error("cannot write the predictions to stdout");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("no command (train, predict, cv or grid)");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    print_usage(stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("pairfit %s\n", kt::project_version);
    return 0;
  }
  if (command == "train") return train(argc, argv);
  if (command == "predict") return predict(argc, argv);
  if (command == "cv") return run_cv_command(argc, argv);
  if (command == "grid") return run_grid_command(argc, argv);
  return usage_error("unknown command '" + std::string(command) + "' (train, predict, cv or grid)");
}

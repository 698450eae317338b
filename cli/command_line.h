// What the pairfit program's commands share on the command line: the exit
// statuses and their messages, "--name value" options, and the settings
// that every training takes from text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/training.h"

namespace kt::cli {

constexpr int exit_bad_input = 1;
constexpr int exit_usage = 2;

// Prints "pairfit: <message>" (and, for usage, a pointer to --help) on
// stderr and returns the exit status.
int usage_error(const std::string& message);
int input_error(const std::string& message);

// After Ctrl-C stopped the work and its output was removed: prints
// "pairfit: <message>" on stderr and ends the program by SIGINT, as the
// shell expects of an interrupted program (status 130).
[[noreturn]] void end_interrupted(const std::string& message);

// "--name value" or "--name=value" at argv[k]: true when it is that option,
// with its value, and k advanced past what it used; `missing` when the value
// is not there.
bool option_value(std::string_view name, int argc, char** argv, int& k, std::string& value,
                  bool& missing);

// The settings given as text that train, cv and grid share: the trainer's
// short name, tol, the cache size and the thread count.  Returns an empty
// string, or the usage error's message.
std::string shared_train_settings(const std::string& trainer, const std::string& tol,
                                  const std::string& cache, const std::string& threads,
                                  TrainSettings& settings);

// The train command's options and files, read from argv[2..]:
//   [--trainer NAME] --kernel-scale S --ridge R [--tol T] [--cache SIZE]
//   [--threads N|all] [--progress|--quiet] DATA MODEL
// with --threads defaulting to `default_threads`, and --progress and
// --quiet known only when `with_progress`.  Returns an empty string, or the
// usage error's message.
struct TrainCommand {
  TrainSettings settings;
  std::string data_path, model_path;
  bool progress = false;
  bool quiet = false;
};

std::string read_train_command(int argc, char** argv, const std::string& default_threads,
                               bool with_progress, TrainCommand& command);

}  // namespace kt::cli

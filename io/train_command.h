// What pairfit and pairfit-mpi read from their command lines alike: the
// exit statuses, "--name value" options, the settings that every training
// takes from text, and the train command's options and files.
#pragma once

#include <string>
#include <string_view>

#include "io/train_settings.h"

namespace kt::io {

// The exit statuses of both programs besides 0: a bad input or an output
// that cannot be written, and a malformed command line.
constexpr int exit_bad_input = 1;
constexpr int exit_usage = 2;

// "--name value" or "--name=value" at argv[k]: true when it is that option,
// with its value, and k advanced past what it used; `missing` when the value
// is not there.
bool option_value(std::string_view name, int argc, char** argv, int& k, std::string& value,
                  bool& missing);

// The settings given as text that train, cv and grid share: the trainer's
// short name (or "auto"), tol, the cache size (empty: the default
// allowance, trainers/trainer_table.h) and the thread count.  Returns an
// empty string, or the usage error's message.
std::string shared_train_settings(const std::string& trainer, const std::string& tol,
                                  const std::string& cache, const std::string& threads,
                                  TrainSettings& settings);

// What a program's train command takes when an option is not given, and
// whether it knows --progress and --quiet.  An empty cache is the default
// allowance.
struct TrainDefaults {
  std::string trainer = "auto";
  std::string cache;
  std::string threads = "all";
  bool with_progress = true;
};

// The train command's options and files, read from argv[2..]:
//   [--trainer NAME] --kernel-scale S --ridge R [--tol T] [--cache SIZE]
//   [--threads N|all] [--progress|--quiet] DATA MODEL
// with the program's defaults.  Returns an empty string, or the usage
// error's message.
struct TrainCommand {
  TrainSettings settings;
  std::string data_path, model_path;
  bool progress = false;
  bool quiet = false;
};

std::string read_train_command(int argc, char** argv, const TrainDefaults& defaults,
                               TrainCommand& command);

}  // namespace kt::io

// What the pairfit program's commands share on the command line: the exit
// statuses and their messages, "--name value" options, and the settings
// that every training takes from text.
#pragma once

#include <string>
#include <string_view>

#include "cli/training.h"

namespace kt::cli {

constexpr int exit_bad_input = 1;
constexpr int exit_usage = 2;

// Prints "pairfit: <message>" (and, for usage, a pointer to --help) on
// stderr and returns the exit status.
int usage_error(const std::string& message);
int input_error(const std::string& message);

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

}  // namespace kt::cli

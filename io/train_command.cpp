/*
 * Turns a train command's argv into settings and two file paths, or into the text of a usage
 * error; an empty string means success. The argument loop only collects text, so a later option
 * overrides an earlier one, and numbers and sizes are parsed once the loop has ended. The shared
 * settings come first, then kernel scale and ridge, then the paths. On an error the output struct
 * may be partly filled, so only the returned string tells whether it is complete.
 */
#include "io/train_command.h"

#include <optional>
#include <vector>

#include "core/team/thread_count.h"
#include "io/numbers.h"
#include "trainers/trainer_table.h"

namespace kt::io {

bool option_value(std::string_view name, int argc, char** argv, int& k, std::string& value,
                  bool& missing) {
  const std::string_view arg = argv[k];
  if (arg == name) {
    if (k + 1 >= argc) {
      // The call still returns true: the option was recognised, so the caller tries no other names
      // and reports the missing value.
      missing = true;
      return true;
    }
    // The next argument is taken whatever it looks like, so "--ridge -1" yields "-1" and not an
    // unknown option.
    value = argv[++k];
    return true;
  }
  // The '=' must follow the name directly: "--tolerance=1" is not --tol, while "--tol=" matches
  // with an empty value.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

std::string shared_train_settings(const std::string& trainer, const std::string& tol,
                                  const std::string& cache, const std::string& threads,
                                  TrainSettings& settings) {
  // --cache is the memory the run may take; each trainer's description
  // turns it into its cache_budget (set_trainer, choose_auto_trainer).
  // Without it, the default allowance, a share of the physical memory.
  if (cache.empty()) {
    settings.memory = default_memory_allowance();
  } else {
    const std::optional<double> bytes = parse_memory_size(cache);
    if (!bytes) return "--cache takes a size such as 64M, 512K or 2G, not '" + cache + "'";
    settings.memory = *bytes;
  }
  // Must follow the memory, from which a trainer given by name gets its cache_budget here.
  if (!set_trainer(trainer, settings))
    return "unknown trainer '" + trainer + "' (use " + known_trainers() + ")";
  const std::optional<double> value = parse_finite_number(tol);
  if (!value) return "--tol takes a finite number, not '" + tol + "'";
  settings.tol = *value;
  settings.threads = parse_thread_count(threads.c_str());
  if (settings.threads < 1)
    return "--threads takes a whole number from 1 up or 'all', not '" + threads + "'";
  return {};
}

std::string read_train_command(int argc, char** argv, const TrainDefaults& defaults,
                               TrainCommand& command) {
  const bool with_progress = defaults.with_progress;
  std::string trainer = defaults.trainer, kernel_scale, ridge, tol = "1e-3", cache = defaults.cache;
  std::string threads = defaults.threads;
  // These tell an option left out from one given as empty text, which is left to the number
  // parser.
  bool have_kernel_scale = false, have_ridge = false;
  std::vector<std::string> paths;
  for (int k = 2; k < argc; ++k) {
    // Kept before option_value can move k, so that the messages below name the option and not its
    // value.
    const std::string_view arg = argv[k];
    bool missing = false;
    std::string value;
    if (option_value("--trainer", argc, argv, k, value, missing)) {
      trainer = value;
    } else if (option_value("--kernel-scale", argc, argv, k, value, missing)) {
      kernel_scale = value;
      have_kernel_scale = true;
    } else if (option_value("--ridge", argc, argv, k, value, missing)) {
      ridge = value;
      have_ridge = true;
    } else if (option_value("--tol", argc, argv, k, value, missing)) {
      tol = value;
    } else if (option_value("--cache", argc, argv, k, value, missing)) {
      cache = value;
    } else if (option_value("--threads", argc, argv, k, value, missing)) {
      threads = value;
    } else if (with_progress && arg == "--progress") {
      command.progress = true;
    } else if (with_progress && arg == "--quiet") {
      command.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option '" + std::string(arg) + "'";
    } else {
      // A lone "-" and an empty argument land here too, as paths.
      paths.emplace_back(arg);
    }
    if (missing) return "option '" + std::string(arg) + "' needs a value";
  }
  if (paths.size() != 2) return "train takes a data file and a model file";
  if (!have_kernel_scale) return "train needs --kernel-scale";
  if (!have_ridge) return "train needs --ridge";

  TrainSettings& settings = command.settings;
  const std::string shared = shared_train_settings(trainer, tol, cache, threads, settings);
  if (!shared.empty()) return shared;
  // The references tie each option's text to the field it fills, so the loop below writes straight
  // into command.settings.
  struct Setting {
    const char* option;
    const std::string& text;
    double& value;
  };
  for (const Setting& s : {Setting{"--kernel-scale", kernel_scale, settings.kernel_scale},
                           Setting{"--ridge", ridge, settings.ridge}}) {
    const std::optional<double> v = parse_finite_number(s.text);
    if (!v) return std::string(s.option) + " takes a finite number, not '" + s.text + "'";
    s.value = *v;
  }
  command.data_path = paths[0];
  command.model_path = paths[1];
  return {};
}

}  // namespace kt::io

#include "cli/command_line.h"

#include <cstdio>
#include <optional>

#include "cli/text_input.h"
#include "core/team/thread_count.h"

namespace kt::cli {

int usage_error(const std::string& message) {
  std::fprintf(stderr, "pairfit: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'pairfit --help'.\n");
  return exit_usage;
}

int input_error(const std::string& message) {
  std::fprintf(stderr, "pairfit: %s\n", message.c_str());
  return exit_bad_input;
}

bool option_value(std::string_view name, int argc, char** argv, int& k, std::string& value,
                  bool& missing) {
  const std::string_view arg = argv[k];
  if (arg == name) {
    if (k + 1 >= argc) {
      missing = true;
      return true;
    }
    value = argv[++k];
    return true;
  }
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

std::string shared_train_settings(const std::string& trainer, const std::string& tol,
                                  const std::string& cache, const std::string& threads,
                                  TrainSettings& settings) {
  if (trainer == "maxviol") settings.trainer = "pairfit_maxviol";
  else if (trainer == "maxgain") settings.trainer = "pairfit_maxgain";
  else if (trainer == "krylov") settings.trainer = "krylov_fit";
  else return "unknown trainer '" + trainer + "' (use " + known_trainers() + ")";
  const std::optional<double> value = parse_finite_number(tol);
  if (!value) return "--tol takes a finite number, not '" + tol + "'";
  settings.tol = *value;
  // The cache takes 2 * cache_budget bytes (a column of n doubles per
  // 4 n units of cache_budget), so a memory size of B bytes is B / 2.
  const std::optional<double> bytes = parse_memory_size(cache);
  if (!bytes) return "--cache takes a size such as 64M, 512K or 2G, not '" + cache + "'";
  settings.cache_budget = *bytes / 2.0;
  settings.threads = parse_thread_count(threads.c_str());
  if (settings.threads < 1)
    return "--threads takes a whole number from 1 up or 'all', not '" + threads + "'";
  return {};
}

}  // namespace kt::cli

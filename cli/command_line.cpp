/*
 * Turns a command's error message into a stderr line under the program's name and an exit status.
 */
#include "cli/command_line.h"

#include <cstdio>

#include "platform/interrupt_request.h"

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

void end_interrupted(const std::string& message) {
  std::fprintf(stderr, "pairfit: %s\n", message.c_str());
  // Flushed by hand, since ending by a signal skips the flush of a normal exit.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::end_as_interrupted();
}

}  // namespace kt::cli

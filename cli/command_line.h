// What the pairfit program's commands share on the command line: the
// messages of its exit statuses, on stderr under pairfit's name.  The
// options themselves are read by io/train_command.h.
#pragma once

#include <string>

#include "io/train_command.h"

namespace kt::cli {

using io::exit_bad_input;
using io::exit_usage;

// Prints "pairfit: <message>" (and, for usage, a pointer to --help) on
// stderr and returns the exit status.
int usage_error(const std::string& message);
int input_error(const std::string& message);

// After Ctrl-C stopped the work and its output was removed: prints
// "pairfit: <message>" on stderr and ends the program by SIGINT, as the
// shell expects of an interrupted program (status 130).
[[noreturn]] void end_interrupted(const std::string& message);

}  // namespace kt::cli

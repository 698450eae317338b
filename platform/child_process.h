// Other programs run through the system's shell: whether one is on the
// search path, and running one with a text on its standard input (the grid
// plot's gnuplot script).
#pragma once

#include <string>

namespace kt::platform {

// Whether the shell finds a program called `name` (a plain name).
bool program_on_path(const std::string& name);

enum class ChildOutcome { succeeded, not_started, failed };

// Runs `command` through the shell with `input` on its standard input.
// succeeded when all of the input was taken and the program exited with
// status 0; not_started when the shell could not be started.
ChildOutcome run_with_input(const std::string& command, const std::string& input);

}  // namespace kt::platform

// Whether the program's standard error goes to a terminal (for the
// progress line, which redraws itself only there).
#pragma once

namespace kt::platform {

bool stderr_is_terminal();

}  // namespace kt::platform

// Setting and clearing an environment variable from a test: setenv and
// unsetenv on POSIX systems, _putenv_s on Windows (where setting the empty
// string removes the variable, which the settings read as unset).
#pragma once

#include <cstdlib>

namespace kt::testing {

inline void set_environment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void clear_environment(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace kt::testing

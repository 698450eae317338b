/*
 * Runs shell commands and judges them by exit status, either as a silent probe or with text fed
 * through a pipe.
 */
#include "platform/child_process.h"

#include <cstdio>
#include <cstdlib>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace kt::platform {

bool program_on_path(const std::string& name) {
#if defined(_WIN32)
  const std::string probe = "where " + name + " >NUL 2>&1";
#else
  const std::string probe = "command -v " + name + " >/dev/null 2>&1";
#endif
  return std::system(probe.c_str()) == 0;
}

ChildOutcome run_with_input(const std::string& command, const std::string& input) {
#if defined(_WIN32)
  std::FILE* pipe = ::_popen(command.c_str(), "wb");
#else
  std::FILE* pipe = ::popen(command.c_str(), "w");
#endif
  if (pipe == nullptr) return ChildOutcome::not_started;
  // A short write is remembered, not returned at once, because the pipe must still be closed to
  // collect the child.
  const bool written = std::fwrite(input.data(), 1, input.size(), pipe) == input.size();
#if defined(_WIN32)
  const int status = ::_pclose(pipe);
  return written && status == 0 ? ChildOutcome::succeeded : ChildOutcome::failed;
#else
  const int status = ::pclose(pipe);
  // The exit status has meaning only after a normal exit, so WIFEXITED comes first; a child ended
  // by a signal counts as failed.
  return written && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0
             ? ChildOutcome::succeeded
             : ChildOutcome::failed;
#endif
}

}  // namespace kt::platform

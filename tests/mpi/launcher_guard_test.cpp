// The launcher guard on its own, without MPI: a launcher process starts a
// process that starts its guard and ends, releasing it or not.  The
// launcher is a child subreaper, so that it waits for the guard too once
// the process has ended.  A guard that was not released ends the launcher
// by SIGTERM after its grace; a released one ends with the process and
// leaves the launcher be.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "platform/launcher_guard.h"

namespace {

// The launcher's status once it has ended.
int launcher_status(bool release) {
  const pid_t launcher = fork();
  if (launcher == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t process = fork();
    if (process == 0) {
      if (!kt::platform::start_launcher_guard(0.2, {})) _exit(5);
      if (release) kt::platform::release_launcher_guard();
      _exit(0);
    }
    int status = 0;
    while (wait(&status) > 0 || errno == EINTR)
      if (WIFEXITED(status) && WEXITSTATUS(status) == 5) _exit(5);
    _exit(0);
  }
  int status = 0;
  waitpid(launcher, &status, 0);
  return status;
}

TEST(LauncherGuard, AGuardNotReleasedEndsTheLauncherThatOutlivesItsProcess) {
  const int status = launcher_status(false);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(LauncherGuard, AReleasedGuardEndsWithItsProcess) {
  const int status = launcher_status(true);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

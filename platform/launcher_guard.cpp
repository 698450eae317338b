#include "platform/launcher_guard.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#endif

namespace kt::platform {

#if defined(_WIN32)

bool start_launcher_guard(double, const LauncherFolders&) { return false; }
void release_launcher_guard() {}

#else

namespace {

// The write end of the pipe to the guard; -1 when there is none.
int guard_pipe = -1;

constexpr char released_byte = 'R';

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// A handle on the launcher that no later process can take over: a pidfd
// where the kernel has them (Linux 5.3 on), which also tells when the
// launcher has ended, zombie or not; else -1, and the pid alone.
int open_process_handle(pid_t pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

bool launcher_has_ended(pid_t launcher, int handle) {
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }
  return ::kill(launcher, 0) != 0 && errno == ESRCH;
}

void signal_launcher(pid_t launcher, int handle, int signal_number) {
#if defined(SYS_pidfd_send_signal)
  if (handle >= 0) {
    ::syscall(SYS_pidfd_send_signal, handle, signal_number, nullptr, 0);
    return;
  }
#endif
  ::kill(launcher, signal_number);
}

// Waits up to `seconds` for the launcher to end; true when it did.
bool wait_for_launcher(pid_t launcher, int handle, double seconds) {
  const double until = monotonic_seconds() + seconds;
  while (!launcher_has_ended(launcher, handle)) {
    if (monotonic_seconds() >= until) return false;
    ::usleep(100 * 1000);
  }
  return true;
}

// After a SIGKILL of the launcher: its session folder, and the folder
// above it if that is left empty.
void remove_folders(const LauncherFolders& folders) {
  std::error_code ignored;
  if (!folders.session.empty()) std::filesystem::remove_all(folders.session, ignored);
  if (!folders.parent.empty()) std::filesystem::remove(folders.parent, ignored);
}

// The guard's whole life, in the forked child: it holds none of the
// process's output, so that the launcher sees that output end with the
// process, and leaves the terminal's process group, so that a signal the
// launcher sends its children's groups leaves it alone.
[[noreturn]] void guard(int from_process, pid_t launcher, double grace_seconds,
                        const LauncherFolders& folders) {
  const int nothing = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(nothing, fd);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != from_process) ::close(fd);
  ::setsid();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  const int handle = open_process_handle(launcher);

  bool released = false;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(from_process, &byte, 1);
    if (got == 1) {
      released = released || byte == released_byte;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // the process has ended
  }
  if (released || wait_for_launcher(launcher, handle, grace_seconds)) ::_exit(0);
  // Open MPI's launchers take a SIGTERM during their own end as the
  // request to stop waiting: they remove their session folders and exit.
  // One whose event loop is held (mpirun asked to end the job by a signal,
  // then waiting for a lost daemon) takes no signal but SIGKILL, and the
  // guard then removes the folders that it would have removed.
  signal_launcher(launcher, handle, SIGTERM);
  if (wait_for_launcher(launcher, handle, 5.0)) ::_exit(0);
  signal_launcher(launcher, handle, SIGKILL);
  if (wait_for_launcher(launcher, handle, 5.0)) remove_folders(folders);
  ::_exit(0);
}

}  // namespace

bool start_launcher_guard(double grace_seconds, const LauncherFolders& folders) {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return false;
  const pid_t launcher = ::getppid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (child == 0) {
    ::close(ends[1]);
    guard(ends[0], launcher, grace_seconds, folders);
  }
  ::close(ends[0]);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  guard_pipe = ends[1];
  return true;
}

void release_launcher_guard() {
  if (guard_pipe < 0) return;
  const char byte = released_byte;
  [[maybe_unused]] const ssize_t written = ::write(guard_pipe, &byte, 1);
}

#endif

}  // namespace kt::platform

// A guard that outlives this process and ends the program that launched it
// (its parent: mpirun, or an MPI daemon) when that program does not end in
// time after this process gave up on the job.
//
// An MPI launcher that has lost a host for good can wait for it long after
// every process of the job has ended: mpirun for the lost host's daemon,
// and that daemon, cut off with its processes, for mpirun.  Neither is
// this program's, and this process can do nothing once it has ended, so a
// small process forked from it at the start does it: it sleeps on a pipe
// and, when this process has ended without releasing it (by a signal, a
// crash, or the watchdog's end of a silent job: ends after which the
// launcher ends the job within seconds), gives the launcher
// `grace_seconds` to end on its own before it sends it SIGTERM (and, 5 s
// later, SIGKILL).  A process
// that releases it as it ends normally takes its guard with it at once.
#pragma once

#include <string>

namespace kt::platform {

// The launcher's folders on this host, which the guard removes if it has
// had to end the launcher by SIGKILL (a launcher that takes no SIGTERM):
// `session` whole, then `parent` if it is empty.  Empty: none.
struct LauncherFolders {
  std::string session;
  std::string parent;
};

// Forks the guard over this process's parent.  Call it before any thread
// starts and before the MPI library is initialised, where a fork copies
// nothing but this process's memory.  False where the system has no
// fork (Windows) or the guard could not be made; the run goes on without.
bool start_launcher_guard(double grace_seconds, const LauncherFolders& folders);

// Tells the guard that this process ends normally (its last step), so that
// it ends with the process and leaves the launcher be.  Nothing when no
// guard was started.
void release_launcher_guard();

}  // namespace kt::platform

// A guard that outlives this process and ends the program that launched it
// (its parent: mpirun, or an MPI daemon) when that program does not end in
// time after this process gave up on the job.
//
// An MPI launcher that has lost a host for good can wait for it long after
// every process of the job has ended: mpirun for the lost host's daemon,
// and that daemon, cut off with its processes, for mpirun.  Neither is
// this program's, and this process can do nothing once it has ended, so a
// small process forked from it at the start does it: it sleeps on a pipe
// and, when this process has armed it and then ended, gives the launcher
// `grace_seconds` to end on its own before it sends it SIGTERM.  A process
// that ends without arming it (a finished run, a signal from the launcher)
// takes its guard with it at once.
#pragma once

namespace kt::platform {

// Forks the guard over this process's parent.  Call it before any thread
// starts and before the MPI library is initialised, where a fork copies
// nothing but this process's memory.  False where the system has no
// fork (Windows) or the guard could not be made; the run goes on without.
bool start_launcher_guard(double grace_seconds);

// Tells the guard that this process is about to end because the job cannot
// go on, so that it watches the launcher once this process has ended.
// Async-signal-safe; nothing when no guard was started.
void arm_launcher_guard();

}  // namespace kt::platform

// Starting and joining the threads of a team.  POSIX threads, and Win32
// threads on Windows, directly: a MEX file that starts threads then needs
// nothing at run time beyond the C library and the system.
#pragma once

namespace kt::platform {

// A started thread, until it is joined.
struct Thread {
  void* handle = nullptr;  // what the system knows the thread by
};

// Starts `body(argument)` on a new thread; false when the system cannot.
bool start_thread(Thread& thread, void (*body)(void* argument), void* argument);

// Waits for the thread's body to return and releases the thread.
void join_thread(Thread& thread);

}  // namespace kt::platform

#include "platform/interrupt_request.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace kt::platform {

namespace {

// Written by the handler, read by the computation's threads.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

#if defined(_WIN32)

using Action = void (*)(int);
Action earlier = SIG_DFL;
bool taking = false;

extern "C" void note_request(int) {
  if (requested.exchange(1) != 0) {
    std::signal(SIGINT, earlier);
    std::raise(SIGINT);
    return;
  }
  std::signal(SIGINT, note_request);  // the C library resets the action
}

void install() {
  earlier = std::signal(SIGINT, note_request);
  if (earlier == SIG_IGN) {
    std::signal(SIGINT, SIG_IGN);
    return;
  }
  taking = true;
}

void restore() {
  if (taking) std::signal(SIGINT, earlier);
  taking = false;
}

#else

struct sigaction earlier {};
bool taking = false;

extern "C" void note_request(int) {
  if (requested.exchange(1) != 0) {
    // The second one: the earlier action, once this handler returns
    // (SIGINT is blocked until then).
    ::sigaction(SIGINT, &earlier, nullptr);
    ::raise(SIGINT);
  }
}

void install() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction handler {};
  handler.sa_handler = note_request;
  sigemptyset(&handler.sa_mask);
  if (::sigaction(SIGINT, &handler, &earlier) == 0) taking = true;
}

void restore() {
  if (taking) ::sigaction(SIGINT, &earlier, nullptr);
  taking = false;
}

#endif

}  // namespace

void take_interrupts_as_requests() {
  requested.store(0);
  if (!taking) install();
}

void stop_taking_interrupts() { restore(); }

bool interrupt_requested() { return requested.load(std::memory_order_relaxed) != 0; }

void end_as_interrupted() {
  std::signal(SIGINT, SIG_DFL);
#if !defined(_WIN32)
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
#endif
  std::raise(SIGINT);
  std::_Exit(130);  // should the signal not end the process
}

}  // namespace kt::platform

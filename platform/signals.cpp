#include "platform/signals.h"

#include <csignal>
#include <initializer_list>

namespace kt::platform {

void handle_termination_signals(void (*handler)(int signal_number)) {
#if defined(_WIN32)
  // Windows' C library has only signal(); its previous handler is known
  // only by installing the new one.
  for (int signal_number : {SIGINT, SIGTERM, SIGBREAK}) {
    const auto previous = std::signal(signal_number, handler);
    if (previous != SIG_DFL && previous != SIG_ERR) std::signal(signal_number, previous);
  }
#else
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
      continue;
    struct sigaction wanted {};
    wanted.sa_handler = handler;
    sigemptyset(&wanted.sa_mask);
    ::sigaction(signal_number, &wanted, nullptr);
  }
#endif
}

void end_by_signal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace kt::platform

// The signals that ask a program to end (interrupt, terminate, and hang-up
// where the system has it): one handler for all of them, and the way out
// of that handler that ends the process as the signal itself would have.
#pragma once

namespace kt::platform {

// Installs `handler` for SIGINT, SIGTERM and SIGHUP (SIGBREAK on Windows).
// A signal that the caller set to be ignored (nohup) stays ignored, and one
// that already has a handler keeps it.
void handle_termination_signals(void (*handler)(int signal_number));

// From inside the handler: restores the default action of the signal and
// raises it again, so that the process ends as the signal asked.
void end_by_signal(int signal_number);

}  // namespace kt::platform

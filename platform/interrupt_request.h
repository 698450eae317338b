// Ctrl-C as a request to stop the work in hand rather than the process: a
// program that can end a long computation cleanly turns SIGINT into a flag
// for that stretch, looks at the flag between steps, tidies up, and then
// ends as an interrupted program does (by SIGINT itself, so that the shell
// sees status 130 and stops a script).
#pragma once

namespace kt::platform {

// From here to stop_taking_interrupts(), SIGINT sets the flag instead of
// taking its earlier action.  A second SIGINT meanwhile takes the earlier
// action at once (for a computation that does not look).  A SIGINT the
// caller set to be ignored stays ignored.  Clears the flag.
void take_interrupts_as_requests();

// Puts the earlier action of SIGINT back; the flag stays as it is.
void stop_taking_interrupts();

// Whether a SIGINT came since take_interrupts_as_requests().  Safe from
// any thread.
bool interrupt_requested();

// Ends the process as SIGINT does by default.
[[noreturn]] void end_as_interrupted();

}  // namespace kt::platform

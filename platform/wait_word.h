// Waiting and waking on a 32-bit atomic word: a thread sleeps while the word
// holds a given value, and whoever changes it wakes every sleeper.  On Linux
// the futex, on Windows WaitOnAddress; elsewhere C++20's std::atomic wait
// and notify_all, which a build takes on Linux too when it defines
// KT_PLATFORM_PORTABLE_WAIT (the tests do, so that the path of the other
// systems is tried here as well).
// The futex needs only the C library; std::atomic's wait may need the C++
// runtime, which a MEX file on Linux must not.
#pragma once

#include <atomic>
#include <cstdint>

namespace kt::platform {

// Sleeps while `word` still holds `old` (checked before sleeping, so that a
// change just before is not missed); may return early, so callers look at
// the word again.
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t old);

// Wakes every thread asleep in wait_while_equal on `word`.
void wake_all(std::atomic<std::uint32_t>& word);

// Whether this build waits with the system's native call (futex,
// WaitOnAddress).
bool native_wait_in_use();

}  // namespace kt::platform

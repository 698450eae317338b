/*
 * Chooses at compile time how threads sleep on a word and are woken. Neither function changes the
 * word, so the caller stores the new value first and then calls wake_all. A thread that comes to
 * wait after that store finds the word different from `old` and returns at once.
 */
#include "platform/wait_word.h"

#if defined(__linux__) && !defined(KT_PLATFORM_PORTABLE_WAIT)
#define KT_PLATFORM_FUTEX 1
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32) && !defined(KT_PLATFORM_PORTABLE_WAIT)
#define KT_PLATFORM_WAIT_ON_ADDRESS 1
#include "platform/win32_api.h"
#endif

namespace kt::platform {

// The system calls work on the bare 32 bits, so the atomic may hold nothing beside them, such as a
// lock.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

#if defined(KT_PLATFORM_FUTEX)

bool native_wait_in_use() { return true; }

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t old) {
  // The result is ignored: a wake, a signal (EINTR) and a word already changed (EAGAIN) all simply
  // return to the caller.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr,
          nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& word) {
  // The count is the largest int, so no sleeper is left out.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff,
          nullptr, nullptr, 0);
}

#elif defined(KT_PLATFORM_WAIT_ON_ADDRESS)

// Windows 8 and later: the futex's counterpart.  (MinGW's libstdc++ 12
// builds std::atomic's wait there on a condition variable, whose wake can
// be lost: a team waiting on it may never wake.)
bool native_wait_in_use() { return true; }

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t old) {
  WaitOnAddress(reinterpret_cast<volatile std::uint32_t*>(&word), &old, sizeof old, INFINITE);
}

void wake_all(std::atomic<std::uint32_t>& word) {
  WakeByAddressAll(reinterpret_cast<std::uint32_t*>(&word));
}

#else

bool native_wait_in_use() { return false; }

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t old) {
  word.wait(old, std::memory_order_seq_cst);
}

void wake_all(std::atomic<std::uint32_t>& word) { word.notify_all(); }

#endif

}  // namespace kt::platform

#include "platform/wait_word.h"

#if defined(__linux__) && !defined(KT_PLATFORM_PORTABLE_WAIT)
#define KT_PLATFORM_FUTEX 1
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kt::platform {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

#if defined(KT_PLATFORM_FUTEX)

bool native_wait_in_use() { return true; }

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t old) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr,
          0);
}

void wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr,
          nullptr, 0);
}

#else

bool native_wait_in_use() { return false; }

void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t old) {
  word.wait(old, std::memory_order_seq_cst);
}

void wake_all(std::atomic<std::uint32_t>& word) { word.notify_all(); }

#endif

}  // namespace kt::platform

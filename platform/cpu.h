// The processor as a waiting thread sees it: the pause instruction of a
// spinning wait, and the number of CPUs this process may run on.
#pragma once

#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kt::platform {

// Tells the processor that this thread spins: on x86 `pause`, on aarch64
// `yield`; nothing where neither is known.
inline void cpu_pause() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
  __yield();
#elif defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// The CPUs of this process (at least 1): Linux's affinity mask, Windows'
// process affinity mask, macOS's hw.activecpu, and elsewhere
// std::thread::hardware_concurrency.
std::int32_t process_cpu_count();

// The threads runnable on the whole system at this moment, the calling one
// and the rest of its process included, and the CPUs online: Linux's
// /proc/loadavg and sysconf.  False where the system does not say.
bool system_runnable_threads(std::int32_t* runnable, std::int32_t* cpus_online);

}  // namespace kt::platform

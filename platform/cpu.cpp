#include "platform/cpu.h"

#if !defined(__linux__)
#include <thread>
#endif

#if defined(_WIN32)
#include "platform/win32_api.h"
#elif defined(__linux__)
#include <sched.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace kt::platform {

namespace {

#if !defined(__linux__)
std::int32_t standard_cpu_count() {
  const unsigned count = std::thread::hardware_concurrency();
  return count >= 1 ? static_cast<std::int32_t>(count) : 1;
}
#endif

}  // namespace

std::int32_t process_cpu_count() {
#if defined(_WIN32)
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0 ||
      process_mask == 0)
    return standard_cpu_count();
  std::int32_t count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  return count;
#elif defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // No fallback through the C++ runtime here: a MEX file must not need it.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count >= 1 ? count : 1;
#elif defined(__APPLE__)
  int count = 0;
  std::size_t size = sizeof count;
  if (sysctlbyname("hw.activecpu", &count, &size, nullptr, 0) != 0 || count < 1)
    return standard_cpu_count();
  return count;
#else
  return standard_cpu_count();
#endif
}

}  // namespace kt::platform

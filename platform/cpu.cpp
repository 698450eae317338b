/*
 * Asks the operating system how many CPUs this process may use and how many threads are runnable
 * on the whole machine. Each platform has its own branch; the CPU count falls back to a usable
 * value of at least 1, while the thread query returns false.
 */
#include "platform/cpu.h"

#if !defined(__linux__)
#include <thread>
#endif

#if defined(_WIN32)
#include "platform/win32_api.h"
#elif defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace kt::platform {

namespace {

#if !defined(__linux__)
std::int32_t standard_cpu_count() {
  // The standard lets hardware_concurrency return 0 when the number is unknown.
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
  // Each pass clears the lowest set bit, so the passes count the CPUs: 1011 goes to 1010, 1000 and
  // 0, which makes 3.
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

bool system_runnable_threads(std::int32_t* runnable, std::int32_t* cpus_online) {
#if defined(__linux__)
  // "0.52 0.58 0.59 3/467 12345": the fourth field's first number.
  const int file = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[128];
  // One byte stays free for the terminating null.
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* c = text;
  // Skips the three load averages, stopping at the null if the text is shorter.
  for (int field = 0; field < 3; ++field) {
    while (*c != '\0' && *c != ' ') ++c;
    while (*c == ' ') ++c;
  }
  std::int64_t count = 0;
  const char* digits = c;
  for (; *c >= '0' && *c <= '9' && count < 0x7fffffff; ++c) count = count * 10 + (*c - '0');
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // Requires digits followed by the slash, as in 3/467, where the count is 3. The outputs are
  // written only after this test, so a false return leaves them untouched.
  if (c == digits || *c != '/' || online < 1) return false;
  *runnable = static_cast<std::int32_t>(count);
  *cpus_online = online < 0x7fffffff ? static_cast<std::int32_t>(online) : 0x7fffffff;
  return true;
#else
  (void)runnable;
  (void)cpus_online;
  return false;
#endif
}

}  // namespace kt::platform

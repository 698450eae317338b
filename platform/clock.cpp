/*
 * Reads the system's steady clock and scales it to whole milliseconds or microseconds, rounding
 * down.
 */
#include "platform/clock.h"

#include <ctime>

#if defined(_WIN32)
#include "platform/win32_api.h"
#endif

namespace kt::platform {

#if !defined(_WIN32)
namespace {

// The monotonic clock where the system has one, else the calendar time.
timespec monotonic_now() {
  timespec now{};
#if defined(CLOCK_MONOTONIC)
  clock_gettime(CLOCK_MONOTONIC, &now);
#else
  timespec_get(&now, TIME_UTC);
#endif
  return now;
}

}  // namespace
#endif

std::int64_t monotonic_milliseconds() {
#if defined(_WIN32)
  return static_cast<std::int64_t>(GetTickCount64());
#else
  const timespec now = monotonic_now();
  // 12 s and 345678901 ns give 12000 + 345 = 12345.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

std::int64_t monotonic_microseconds() {
#if defined(_WIN32)
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const std::int64_t per_second = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
  // Whole seconds and remainder are scaled apart, because count * 1000000 could overflow. A count
  // of 25 at 10 per second gives 2000000 + 500000.
  return count.QuadPart / per_second * 1000000 + count.QuadPart % per_second * 1000000 / per_second;
#else
  const timespec now = monotonic_now();
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
#endif
}

}  // namespace kt::platform

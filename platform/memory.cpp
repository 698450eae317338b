/*
 * Asks the system for its physical memory and turns a failed query, or a system without one, into
 * 0.0.
 */
#include "platform/memory.h"

#if defined(_WIN32)
#include "platform/win32_api.h"
#elif defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace kt::platform {

double physical_memory_bytes() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) == 0) return 0.0;
  return static_cast<double>(status.ullTotalPhys);
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0.0;
  // Converted before multiplying, so that a 32-bit long cannot overflow: 2097152 pages of 4096
  // bytes give 8589934592.
  return static_cast<double>(pages) * static_cast<double>(page_size);
#else
  return 0.0;
#endif
}

}  // namespace kt::platform

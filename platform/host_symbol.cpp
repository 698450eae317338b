/*
 * Looks a name up at run time among modules already loaded, so that an absent symbol gives null
 * instead of a failed load.
 */
#include "platform/host_symbol.h"

#if defined(_WIN32)
#include <windows.h>
// K32EnumProcessModules: declared here, exported by kernel32 itself.
#include <psapi.h>
#else
#include <dlfcn.h>
#endif

namespace kt::platform {

#if defined(_WIN32)

void* find_host_symbol(const char* name) {
  HMODULE modules[1024];
  DWORD bytes = 0;
  if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return nullptr;
  const DWORD count = bytes / sizeof(HMODULE);
  // `bytes` is the size all modules need, not what was stored: with 1500 loaded, count is 1500 but
  // only 1024 handles are filled.
  for (DWORD k = 0; k < count && k < 1024; ++k) {
    if (FARPROC found = GetProcAddress(modules[k], name)) return reinterpret_cast<void*>(found);
  }
  return nullptr;
}

#else

void* find_host_symbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }

#endif

}  // namespace kt::platform

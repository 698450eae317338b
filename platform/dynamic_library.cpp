/*
 * Opens shared libraries, looks up their functions and closes them, through the Win32 loader or
 * dlopen. The handle from open_library is what the other two functions take. A path without a
 * folder is tied to the current folder first, and a failed load leaves the system's message in
 * `reason`.
 */
#include "platform/dynamic_library.h"

#if defined(_WIN32)
#include "platform/win32_api.h"
#else
#include <dlfcn.h>
#endif

namespace kt::platform {

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& text) {
  // The length -1 makes the size include the terminating null, which the last resize drops. Text
  // that cannot be converted gives an empty string.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

void* open_library(const std::string& path, std::string& reason) {
  const bool has_folder = path.find_first_of("/\\:") != std::string::npos;
  // "a.dll" becomes ".\a.dll".
  const std::string file = has_folder ? path : ".\\" + path;
  HMODULE module = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    // Fetched at once, before another system call can replace it.
    const DWORD code = GetLastError();
    char buffer[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, buffer, sizeof buffer, nullptr);
    while (length > 0 &&
           (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == '.'))
      --length;
    reason = length > 0 ? std::string(buffer, length) : "system error " + std::to_string(code);
  }
  return module;
}

void* find_function(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

#else

void* open_library(const std::string& path, std::string& reason) {
  // dlopen searches the library paths for a name without a slash; "a.so" becomes "./a.so".
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // Clears an older error, so that the message read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of others.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    reason = why != nullptr ? why : "unknown error";
  }
  return library;
}

void* find_function(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) { dlclose(library); }

#endif

}  // namespace kt::platform

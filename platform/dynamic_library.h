// Loading a shared library by path and finding a function in it: dlopen
// and dlsym, or LoadLibrary and GetProcAddress on Windows.  Our MEX host
// loads the modules it tests this way.
#pragma once

#include <string>

namespace kt::platform {

// The loaded library, or null with the system's reason.  A path without a
// folder names a file in the current folder, never one on a search path.
void* open_library(const std::string& path, std::string& reason);

// The address of the exported function `name`, or null.
void* find_function(void* library, const char* name);

void close_library(void* library);

}  // namespace kt::platform

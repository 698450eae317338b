// Finding a symbol of the process that loaded us: a MEX file asks its host
// for a function or variable the host may or may not define, without a
// link-time dependency on the host's libraries.
#pragma once

namespace kt::platform {

// The address of `name` among the libraries the process has loaded
// globally (the executable and its dependencies), or null when none
// defines it.  POSIX: dlsym(RTLD_DEFAULT); Windows: GetProcAddress over
// the process's modules.
void* find_host_symbol(const char* name);

}  // namespace kt::platform

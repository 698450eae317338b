// The machine's memory as a program sees it: the bytes of physical memory,
// from which the programs derive the memory they take by default.
#pragma once

namespace kt::platform {

// The bytes of physical memory of this machine (Linux and macOS: the pages
// that sysconf counts; Windows: GlobalMemoryStatusEx), or 0 where it cannot
// be read.  A double, as the memory sizes of the front ends are.
double physical_memory_bytes();

}  // namespace kt::platform

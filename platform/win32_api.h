// The Windows API as the platform layer's Windows branches include it:
// without the rarely used parts of <windows.h>, and without its min and max
// macros, which would break std::min and std::max in the same file.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

// How a MEX file marks the one function it exports, mexFunction: a DLL
// export on Windows, default visibility where the library is otherwise
// built hidden (ELF, Mach-O).
#pragma once

#if defined(_WIN32)
#define KT_MEX_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define KT_MEX_EXPORT __attribute__((visibility("default")))
#else
#define KT_MEX_EXPORT
#endif

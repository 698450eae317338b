// The project's version inside every deliverable, as plain text that
// `strings` finds ("kernel-trainers version X.Y.Z"), so that a MEX file
// found anywhere tells which release it came from.  Kept apart from the two
// build marks; nothing reads it at run time, and "used" stops the compiler
// from dropping it.
//
// The CMake build writes project_version.h; a build without CMake gets the
// text by defining KT_PROJECT_VERSION (e.g. -DKT_PROJECT_VERSION='"0.2.0"'),
// and compiles without it otherwise.
#if __has_include("project_version.h")
#include "project_version.h"
#endif

#ifdef KT_PROJECT_VERSION
__attribute__((used)) static const char kt_version_mark[] =
    "kernel-trainers version " KT_PROJECT_VERSION;
#endif

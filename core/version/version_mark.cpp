// The project's version inside every deliverable, as plain text that
// `strings` finds ("kernel-trainers version X.Y.Z"), so that a MEX file
// found anywhere tells which release it came from.  Kept apart from the two
// build marks; nothing reads it at run time, and "used" stops the compiler
// from dropping it.
#include "project_version.h"

__attribute__((used)) static const char kt_version_mark[] = "kernel-trainers version " KT_PROJECT_VERSION;

// Modules that must fail to load, each built from this file with one macro:
//  FIXTURE_HIDDEN_ENTRY  mexFunction defined without the export mark, so
//                        it stays hidden (kt_flags' -fvisibility=hidden,
//                        or no dllexport on Windows) and the link rules
//                        cannot export it.
//  FIXTURE_MISSING_HOST  calls an mx function the host does not define.
#include "mex.h"
#include "platform/export.h"

#if defined(FIXTURE_MISSING_HOST)
extern "C" double mxNotAHostFunction(const mxArray* array);

extern "C" KT_MEX_EXPORT void mexFunction(int, mxArray*[], int nrhs,
                                                                   const mxArray* prhs[]) {
  if (nrhs > 0) mexPrintf("%g\n", mxNotAHostFunction(prhs[0]));
}
#elif defined(FIXTURE_HIDDEN_ENTRY)
void mexFunction(int, mxArray*[], int, const mxArray*[]) { mexPrintf("unreachable\n"); }
#else
#error "define FIXTURE_MISSING_HOST or FIXTURE_HIDDEN_ENTRY"
#endif

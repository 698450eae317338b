// A MEX module that drives the host through each path the tests check.
// Built like a deliverable: against mex.h alone, exporting mexFunction only.
#include "mex.h"

#include "fixture_commands.h"
#include "platform/export.h"

#include <cstring>

namespace {

// Carries out one deliberate host interaction for each call, chosen by the number in the first
// input: well-formed work, or a breach the host has to notice. mexFunction reads that command and
// hands over to sum(), print_case() or misuse(), or does the step itself. Further inputs start at
// prhs[1], and the commands that use it expect the caller to have passed it.
mxArray* scalar(double v) {
  mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(a) = v;
  return a;
}

void sum(mxArray* plhs[], const mxArray* x) {
  const size_t rows = mxGetM(x);
  const size_t n = rows * mxGetN(x);
  const double* data = mxGetPr(x);
  // One cell more than there are elements, relying on mxCalloc's zeroing for partial[0]. For X =
  // {1, 2, 3, 4} the cells become 0, 1, 3, 6, 10, and n = 0 gives the sum 0.
  double* partial = static_cast<double*>(mxCalloc(n + 1, sizeof(double)));
  for (size_t i = 0; i < n; ++i) partial[i + 1] = partial[i] + data[i];
  mexPrintf("sum=%g\n", partial[n]);
  plhs[0] = mxCreateDoubleMatrix(1, 2, mxREAL);
  double* out = mxGetPr(plhs[0]);
  out[0] = static_cast<double>(rows);
  out[1] = partial[n];
  mxFree(partial);
}

int print_case(int which) {
  using namespace fixture;
  switch (which) {
    case kPrintNothing: return mexPrintf("");
    case kPrintFormatted: return mexPrintf("%d%%|%5.2f|%s\n", 42, 3.14159, "ok");
    // The NUL is an ordinary character here: the host has to capture three bytes and not stop at
    // the second.
    case kPrintNul: return mexPrintf("a%cb", '\0');
    case kPrintLong: {
      char* text = static_cast<char*>(mxCalloc(kLongLength + 1, 1));
      for (int i = 0; i < kLongLength; ++i) text[i] = long_char(i);
      const int n = mexPrintf("%s", text) + mexPrintf("[end]");
      mxFree(text);
      return n;
    }
    case kPrintTwice: return mexPrintf("first\n") + mexPrintf("second");
    default: return -1;
  }
}

void misuse(const mxArray* prhs[]) {
  void* a = mxCalloc(2, 8);
  char* b = static_cast<char*>(mxCalloc(3, 4));
  // A block of zero size, left unfreed: the host must still list it as live.
  mxCalloc(0, 8);
  mxFree(a);
  mxFree(a);      // already freed
  mxFree(b + 1);  // never handed out
  mxFree(nullptr);
  mxCreateDoubleMatrix(2, 3, mxREAL);  // neither returned nor destroyed
  mxArray* y = mxCreateDoubleMatrix(1, 1, mxCOMPLEX);
  mxDestroyArray(y);
  mxDestroyArray(y);                               // already destroyed
  mxDestroyArray(const_cast<mxArray*>(prhs[0]));  // not the module's
}

}  // namespace

// kt_flags hides every symbol by default; the entry point must be marked.
extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                   const mxArray* prhs[]) {
  using namespace fixture;
  // mexErrMsgIdAndTxt does not return, so prhs[0] is read only when there is an input.
  if (nrhs < 1) mexErrMsgIdAndTxt("fixture:nargin", "expected a command");
  const int command = static_cast<int>(mxGetScalar(prhs[0]));
  switch (command) {
    case kSum: sum(plhs, prhs[1]); return;
    case kPrint: plhs[0] = scalar(print_case(static_cast<int>(mxGetScalar(prhs[1])))); return;
    case kWarnThenError:
      mexWarnMsgIdAndTxt("fixture:first", "value %d", 1);
      mexWarnMsgIdAndTxt("fixture:second", "%s", "two");
      if (mxGetScalar(prhs[1]) != 0) {
        // Left unfreed across the error, so the record shows a live block.
        mxCalloc(4, 4);
        plhs[0] = scalar(1);
        mexPrintf("before error\n");
        mexErrMsgIdAndTxt("fixture:failed", "input %d of %s was bad", 2, "three");
        mexPrintf("after error\n");
      }
      return;
    case kMisuse: misuse(prhs); return;
    case kSetSlot: plhs[static_cast<int>(mxGetScalar(prhs[1]))] = scalar(7); return;
    case kReadPastInputs: mxGetM(prhs[nrhs]); return;
    case kReturnInput: plhs[0] = const_cast<mxArray*>(prhs[1]); return;
    case kModifyInput: mxGetPr(prhs[1])[0] = 99; return;
    default: mexErrMsgIdAndTxt("fixture:command", "unknown command %d (nlhs %d)", command, nlhs);
  }
}

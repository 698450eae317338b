/* The MEX interface as our own host layer provides it.
 *
 * Declares the subset of the documented MEX and mx array API that the
 * deliverables call, with the documented signatures, so that a gateway
 * written against this header builds unchanged against MATLAB's or
 * Octave's own mex.h.  The definitions live in libmexhost (mexhost.cpp).
 */
#ifndef MEXHOST_MEX_H
#define MEXHOST_MEX_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Array queries. */
double* mxGetPr(const mxArray* array);
double mxGetScalar(const mxArray* array);
size_t mxGetM(const mxArray* array);
size_t mxGetN(const mxArray* array);
mwSize mxGetNumberOfDimensions(const mxArray* array);
size_t mxGetNumberOfElements(const mxArray* array);
bool mxIsDouble(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);
bool mxIsNumeric(const mxArray* array);
bool mxIsEmpty(const mxArray* array);

/* Array creation and release. */
mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize cols, mxComplexity complexity);
void mxDestroyArray(mxArray* array);

/* Host memory. */
void* mxCalloc(size_t count, size_t size);
void mxFree(void* block);

/* Host output, warnings and errors.  mexErrMsgIdAndTxt does not return. */
int mexPrintf(const char* format, ...);
void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...);
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...);

/* The entry point every MEX file defines. */
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#ifdef __cplusplus
}
#endif

#endif

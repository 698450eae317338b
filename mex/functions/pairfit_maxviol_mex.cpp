// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = pairfit_maxviol(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Trains on the maximally violating pair with a cache of
// floor(cache_budget / n / 4) kernel columns (at least 1, at most n).
#include "mex/gateway.h"
#include "platform/export.h"
#include "trainers/pairfit_maxviol/maxviol_trainer.h"

extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::run_training_call(kt::maxviol_trainer, nlhs, plhs, nrhs, prhs);
}

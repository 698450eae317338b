// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = pairfit_maxgain(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Trains on pairs chosen by their second-order gain with a cache of
// floor(cache_budget / n / 4) kernel columns (at least 1, at most n).
#include "mex/gateway.h"
#include "platform/export.h"
#include "trainers/pairfit_maxgain/maxgain_trainer.h"

extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::run_training_call(kt::maxgain_trainer, nlhs, plhs, nrhs, prhs);
}

// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = pcg_fit(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Solves (K + ridge*I) eta = y and (K + ridge*I) nu = 1 together by
// conjugate gradients preconditioned by a Nystrom approximation of rank
// min(n, 2000, floor(cache_budget / (8 n))) from randomly pivoted Cholesky,
// without storing the kernel matrix, for at most 1000 n iterations; then
// bias = sum(eta) / sum(nu) and alpha = eta - bias*nu.
#include "mex/gateway.h"
#include "platform/export.h"
#include "trainers/pcg_fit/pcg_trainer.h"

// Both warnings (notPositiveDefinite, iterationLimit) follow the report; the
// outputs then hold the last iterate.
extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::run_training_call(kt::pcg_trainer, nlhs, plhs, nrhs, prhs);
}

// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = cholesky_fit(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Forms H = K + ridge*I whole, factors it as H = L*L' and solves H*eta = y
// and H*nu = 1; then bias = sum(eta) / sum(nu) and alpha = eta - bias*nu.
// cache_budget must hold the matrix and the factor's panels
// (cholesky_workspace_bytes); tol is only checked.
#include "mex/gateway.h"
#include "platform/export.h"
#include "trainers/cholesky_fit/cholesky_trainer.h"

// budgetTooSmall is raised before anything is allocated, notPositiveDefinite
// after the factor, with every array released and no output handed back.
extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::run_training_call(kt::cholesky_trainer, nlhs, plhs, nrhs, prhs);
}

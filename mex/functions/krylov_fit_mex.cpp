// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = krylov_fit(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Solves the system reduced by the constraint sum(alpha) = 0, of order
// g = n - 1, by conjugate gradients, with floor(cache_budget / g / 4) rows
// of its matrix stored ahead (at most g; cache_budget 0 stores none), for at
// most 1000 g iterations.  primal_objective is 0.
#include "mex/gateway.h"
#include "platform/export.h"
#include "trainers/krylov_fit/krylov_trainer.h"

// Both warnings (notPositiveDefinite, iterationLimit) follow the report; the
// outputs then hold the last iterate.
extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::run_training_call(kt::krylov_trainer, nlhs, plhs, nrhs, prhs);
}

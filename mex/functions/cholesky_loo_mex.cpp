// [alpha, bias, residuals, elapsed_seconds, kernel_evaluations,
//  primal_objective, dual_objective] = cholesky_loo(X, y, kernel_scale,
//                                                   ridge, tol, cache_budget)
//
// cholesky_fit's training, then the leave-one-out residuals from its
// factor: residuals(i) = y(i) - f_(-i)(x_i), f_(-i) the model trained
// without pattern i, as alpha(i) / (C^-1)_ii for the bordered system
// C = [H 1; 1' 0] (trainers/cholesky_fit/cholesky_loo.h).  alpha, bias and
// the figures have the bits of cholesky_fit's.  cache_budget must hold the
// matrix, the factor's panels and leave-one-out's scratch
// (cholesky_workspace_bytes + cholesky_loo_bytes at the call's threads);
// tol is only checked.
#include <cstdint>

#include "mex/gateway.h"
#include "platform/export.h"
#include "trainers/cholesky_fit/cholesky_loo_trainer.h"

namespace {

// One ridge (the call's) and one target (y): the front door's run with the
// residuals into `residuals`.  The call's figures are its one ridge's (a
// failed pivot among them), which run_cholesky_loo tells through
// ridge_done; the run's own are interrupted or at_tol.
kt::SolverRun run_leave_one_out(const kt::TrainingProblem& problem, double cache_budget,
                                const kt::TrainingResults& results, double* residuals,
                                kt::TrainingStage& stage) {
  kt::SolverRun ridge_run;
  const auto ridge_done = [](void* context, std::int32_t, const kt::SolverRun& run, std::int64_t,
                             std::int64_t) { *static_cast<kt::SolverRun*>(context) = run; };
  const kt::CholeskyLoo loo{problem.y, 0,         1,          &problem.ridge, 1,
                            &results,  residuals, &ridge_run, ridge_done};
  const kt::SolverRun whole = kt::run_cholesky_loo(loo, problem, cache_budget, stage);
  return whole.stop == kt::TrainingStop::out_of_memory ? whole : ridge_run;
}

constexpr kt::PatternOutput residuals_output{"residuals", run_leave_one_out};

}  // namespace

// budgetTooSmall is raised before anything is allocated, notPositiveDefinite
// after the factor, with every array released and no output handed back.
extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                          const mxArray* prhs[]) {
  kt::run_training_call_with_output(kt::cholesky_loo_trainer, residuals_output, nlhs, plhs, nrhs,
                                    prhs);
}

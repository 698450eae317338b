// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = krylov_fit(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Solves the system reduced by the constraint sum(alpha) = 0, of order
// g = n - 1, by conjugate gradients, with floor(cache_budget / g / 4) rows
// of its matrix stored ahead (at most g; cache_budget 0 stores none), for at
// most 1000 g iterations.  primal_objective is 0.
#include "core/gateway.h"
#include "krylov_fit/cg_solver.h"
#include "krylov_fit/reduced_system.h"
#include "platform/export.h"

namespace {

constexpr kt::CallRules rules{"krylov_fit", 2, true};

// Both warnings follow the report; the outputs hold the last iterate.
void warn_about_stop(const kt::ReducedRunInfo& info) {
  if (info.stop == kt::stop_not_positive_definite)
    kt::raise_warning(rules.function_name, "notPositiveDefinite",
                      kt::not_positive_definite_message(info.curvature, info.iterations).text);
  else if (info.stop == kt::stop_at_iteration_limit)
    kt::raise_warning(rules.function_name, "iterationLimit",
                      kt::reduced_iteration_limit_message(info.iterations).text);
}

}  // namespace

extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs,
                                                                   const mxArray* prhs[]) {
  if (!kt::check_training_call(rules, nlhs, nrhs, prhs)) return;
  kt::TrainingCall call = kt::read_training_call(prhs);
  const std::int32_t n = call.problem.n;
  const std::int32_t g = n - 1;
  const std::int32_t precomputed_rows = kt::working_size(call.cache_budget, g, g);

  kt::ScratchArrays scratch;
  kt::ReducedWorkspace work{};
  work.precomputed_rows = precomputed_rows;
  work.row_block = kt::take_scratch_array<double>(scratch, std::int64_t{precomputed_rows} * g);
  work.sq_norms = kt::take_scratch_array<double>(scratch, n);
  work.last_column = kt::take_scratch_array<double>(scratch, n);
  work.residual = kt::take_scratch_array<double>(scratch, g);
  work.previous_residual = kt::take_scratch_array<double>(scratch, g);
  work.direction = kt::take_scratch_array<double>(scratch, g);
  work.product = kt::take_scratch_array<double>(scratch, g);
  kt::ReducedRunInfo info{};
  if (!kt::run_timed_solver(
          rules, call, scratch, nlhs, plhs,
          [&] { return kt::krylov_fit_solve(call.problem, work, call.results); }, info))
    return;
  warn_about_stop(info);
}

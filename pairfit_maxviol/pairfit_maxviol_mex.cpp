// [alpha, bias, elapsed_seconds, kernel_evaluations, primal_objective,
//  dual_objective] = pairfit_maxviol(X, y, kernel_scale, ridge, tol, cache_budget)
//
// Trains on the maximally violating pair with a cache of
// floor(cache_budget / n / 4) kernel columns (at least 1, at most n).
#include "core/gateway.h"
#include "pairfit_maxviol/maxviol_solver.h"
#include "platform/export.h"

namespace {

constexpr kt::CallRules rules{"pairfit_maxviol", 1, false, 64};

}  // namespace

extern "C" KT_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[],
                                                                   int nrhs,
                                                                   const mxArray* prhs[]) {
  if (!kt::check_training_call(rules, nlhs, nrhs, prhs)) return;
  kt::TrainingCall call = kt::read_training_call(prhs);
  const std::int32_t n = call.problem.n;
  const std::int32_t slot_count = kt::pair_slot_count(call.cache_budget, n);

  kt::ScratchArrays scratch;
  kt::PairWorkspace work{};
  work.cache = kt::take_column_cache(scratch, slot_count, n);
  work.gradient = kt::take_scratch_array<double>(scratch, n);
  work.sq_norms = kt::take_scratch_array<double>(scratch, n);
  work.first_index = kt::take_scratch_array<std::int32_t>(scratch, 1);
  work.second_index = kt::take_scratch_array<std::int32_t>(scratch, 1);
  kt::PairRunInfo info{};
  if (!kt::run_timed_solver(
          rules, call, scratch, nlhs, plhs,
          [&] { return kt::pairfit_maxviol_solve(call.problem, work, call.results); }, info))
    return;
  if (info.stopped_at_limit) kt::warn_iteration_limit(rules, info.iterations);
}

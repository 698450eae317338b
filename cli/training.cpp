#include "cli/training.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/call_contract.h"
#include "core/pair/pair_steps.h"
#include "core/team/thread_count.h"
#include "pairfit_maxgain/maxgain_solver.h"
#include "pairfit_maxviol/maxviol_solver.h"
#include "krylov_fit/cg_solver.h"
#include "krylov_fit/reduced_system.h"

namespace kt::cli {

namespace {

// Real time in whole milliseconds, as the gateways read it.
std::int64_t clock_milliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Outputs {
  std::vector<double> alpha;
  double bias = 0.0, kernel_evaluations = 0.0, primal_objective = 0.0, dual_objective = 0.0;
  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
};

std::string check_settings(const TrainSettings& s, bool tol_may_be_zero, std::int32_t min_patterns,
                           const DataSet& data) {
  if (data.n < min_patterns)
    return s.trainer + " needs at least " + std::to_string(min_patterns) + " pattern" +
           (min_patterns == 1 ? "" : "s") + ", the data has " + std::to_string(data.n);
  if (!data.has_targets) return "the training data has no targets";
  // Ordered comparisons are false for NaN, so each test also refuses NaN.
  if (!(s.kernel_scale >= 0.0 && std::isfinite(s.kernel_scale)))
    return "--kernel-scale must be finite and not negative";
  if (!ridge_is_accepted(s.ridge)) return "--ridge must be a number not below 0 and below 2^1022";
  if (tol_may_be_zero ? !(s.tol >= 0.0) : !(s.tol > 0.0))
    return tol_may_be_zero ? "--tol must be a number not below 0" : "--tol must be a number above 0";
  if (!(s.cache_budget >= 0.0)) return "--cache must be a size not below 0";
  if (s.threads < 1) return "--threads must be at least 1";
  return {};
}

void run_pair_trainer(const TrainingProblem& problem, const TrainSettings& settings, bool maxgain,
                      Outputs& out, TrainOutcome& outcome) {
  const std::int32_t n = problem.n;
  std::int32_t slot_count = working_size(settings.cache_budget, n, n);
  if (slot_count < 1) slot_count = 1;
  // Every scratch array zero-filled before the clock starts, as the gateway does.
  std::vector<double> slot_columns(static_cast<std::size_t>(std::int64_t{slot_count} * n));
  std::vector<std::int32_t> slot_of_pattern(static_cast<std::size_t>(n));
  std::vector<std::int32_t> pattern_of_slot(static_cast<std::size_t>(slot_count));
  std::vector<double> gradient(static_cast<std::size_t>(n)), sq_norms(static_cast<std::size_t>(n));
  std::vector<double> gain(maxgain ? static_cast<std::size_t>(n) : 0);
  std::int32_t first_index = 0, second_index = 0;
  PairWorkspace work{{slot_count, slot_columns.data(), slot_of_pattern.data(), pattern_of_slot.data()},
                     gradient.data(),
                     sq_norms.data(),
                     maxgain ? gain.data() : nullptr,
                     &first_index,
                     &second_index};
  const std::int64_t start = clock_milliseconds();
  const PairRunInfo info = maxgain ? pairfit_maxgain_solve(problem, work, out.results())
                                   : pairfit_maxviol_solve(problem, work, out.results());
  outcome.elapsed_seconds = elapsed_seconds_between(start, clock_milliseconds());
  outcome.interrupted = info.interrupted;
  outcome.iterations = info.iterations;
  if (info.stopped_at_limit)
    outcome.warning = "stopped after " + std::to_string(info.iterations) +
                      " iterations without reaching tol; the model is that of the last iteration";
}

void run_krylov_trainer(const TrainingProblem& problem, const TrainSettings& settings, Outputs& out,
                        TrainOutcome& outcome) {
  const std::int32_t n = problem.n;
  const std::int32_t g = n - 1;
  const std::int32_t rows = working_size(settings.cache_budget, g, g);
  std::vector<double> row_block(static_cast<std::size_t>(std::int64_t{rows} * g));
  std::vector<double> sq_norms(static_cast<std::size_t>(n)), last_column(static_cast<std::size_t>(n));
  std::vector<double> residual(static_cast<std::size_t>(g)), previous(static_cast<std::size_t>(g));
  std::vector<double> direction(static_cast<std::size_t>(g)), product(static_cast<std::size_t>(g));
  ReducedWorkspace work{};
  work.precomputed_rows = rows;
  work.row_block = row_block.data();
  work.sq_norms = sq_norms.data();
  work.last_column = last_column.data();
  work.residual = residual.data();
  work.previous_residual = previous.data();
  work.direction = direction.data();
  work.product = product.data();
  const std::int64_t start = clock_milliseconds();
  const ReducedRunInfo info = krylov_fit_solve(problem, work, out.results());
  outcome.elapsed_seconds = elapsed_seconds_between(start, clock_milliseconds());
  outcome.interrupted = info.stop == stop_interrupted;
  outcome.iterations = static_cast<std::int64_t>(info.iterations);
  if (info.stop != stop_at_tolerance && info.stop != stop_at_zero_residual)
    outcome.warning = "stopped after " + std::to_string(static_cast<long long>(info.iterations)) +
                      " iterations without reaching tol (the reduced system is not positive "
                      "definite, or the iteration limit was reached); the model is that of the "
                      "last iterate";
}

}  // namespace

const char* known_trainers() { return "maxviol, maxgain or krylov"; }

std::string check_train_settings(const DataSet& data, const TrainSettings& settings) {
  const bool krylov = settings.trainer == "krylov_fit";
  if (settings.trainer != "pairfit_maxviol" && settings.trainer != "pairfit_maxgain" && !krylov)
    return "unknown trainer '" + settings.trainer + "' (use " + known_trainers() + ")";
  return check_settings(settings, krylov, krylov ? 2 : 1, data);
}

Model trained_model(const DataSet& data, const TrainSettings& settings, std::vector<double> alpha,
                    double bias) {
  Model model;
  model.trainer = settings.trainer;
  model.d = data.d;
  model.n = data.n;
  model.kernel_scale = settings.kernel_scale;
  model.bias = bias;
  model.ridge = settings.ridge;
  model.tol = settings.tol;
  model.cache_budget = settings.cache_budget;
  model.alpha = std::move(alpha);
  model.X = data.X;
  return model;
}

TrainOutcome train_model(const DataSet& data, const TrainSettings& settings) {
  TrainOutcome outcome;
  const bool maxgain = settings.trainer == "pairfit_maxgain";
  const bool krylov = settings.trainer == "krylov_fit";
  outcome.error = check_train_settings(data, settings);
  if (!outcome.error.empty()) return outcome;

  const TrainingProblem problem{data.X.data(),         data.y.data(),   data.d,
                                data.n,                settings.kernel_scale, settings.ridge,
                                settings.tol,          settings.threads, settings.monitor,
                                team_grains()};
  Outputs out;
  try {
    out.alpha.assign(static_cast<std::size_t>(data.n), 0.0);
    if (krylov) {
      run_krylov_trainer(problem, settings, out, outcome);
    } else {
      run_pair_trainer(problem, settings, maxgain, out, outcome);
    }
  } catch (const std::bad_alloc&) {
    outcome.error = "not enough memory for the scratch arrays; lower --cache";
    return outcome;
  }
  if (outcome.interrupted) {
    outcome.warning.clear();
    outcome.error = interrupted_message(outcome.iterations).text;
    return outcome;
  }

  outcome.model = trained_model(data, settings, std::move(out.alpha), out.bias);
  outcome.kernel_evaluations = out.kernel_evaluations;
  outcome.primal_objective = out.primal_objective;
  outcome.dual_objective = out.dual_objective;
  return outcome;
}

}  // namespace kt::cli

#include "cli/training.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/call_contract.h"
#include "training/trainer_table.h"
#include "training/training_run.h"

namespace kt::cli {

namespace {

constexpr const char* out_of_memory_error = "not enough memory for the scratch arrays; lower --cache";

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

}  // namespace

const char* known_trainers() { return "maxviol, maxgain or krylov"; }

std::string check_train_settings(const DataSet& data, const TrainSettings& settings) {
  const TrainerDescription* trainer = find_trainer(settings.trainer);
  if (trainer == nullptr)
    return "unknown trainer '" + settings.trainer + "' (use " + known_trainers() + ")";
  return check_settings(settings, trainer->tol_may_be_zero, trainer->min_patterns, data);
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
  outcome.error = check_train_settings(data, settings);
  if (!outcome.error.empty()) return outcome;

  TrainingProblem problem{data.X.data(), data.y.data(),   data.d,       data.n,
                          settings.kernel_scale, settings.ridge, settings.tol};
  problem.threads = settings.threads;
  problem.monitor = settings.monitor;
  Outputs out;
  try {
    out.alpha.assign(static_cast<std::size_t>(data.n), 0.0);
  } catch (const std::bad_alloc&) {
    outcome.error = out_of_memory_error;
    return outcome;
  }
  // Every scratch array zero-filled before the clock starts, as the gateway's.
  const TrainingOutcome run = run_training_in_buffer(*find_trainer(settings.trainer), problem,
                                                     settings.cache_budget, out.results());
  if (run.stop == TrainingStop::out_of_memory) {
    outcome.error = out_of_memory_error;
    return outcome;
  }
  outcome.elapsed_seconds = run.elapsed_seconds;
  outcome.iterations = static_cast<std::int64_t>(run.iterations);
  if (run.stop == TrainingStop::interrupted) {
    outcome.interrupted = true;
    outcome.error = interrupted_message(outcome.iterations).text;
    return outcome;
  }
  if (run.warning.any()) outcome.warning = run.warning.message.text;

  outcome.model = trained_model(data, settings, std::move(out.alpha), out.bias);
  outcome.kernel_evaluations = out.kernel_evaluations;
  outcome.primal_objective = out.primal_objective;
  outcome.dual_objective = out.dual_objective;
  return outcome;
}

}  // namespace kt::cli

#include "io/train_settings.h"

#include <cmath>
#include <utility>

#include "core/call_contract.h"
#include "training/trainer_table.h"

namespace kt::io {

namespace {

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

const char* known_trainers() { return "maxviol, maxgain, krylov or cholesky"; }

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

}  // namespace kt::io

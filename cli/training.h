// Training a model from a data set with one of the trainers, through the
// front door that the MEX gateways use (trainers/training_run.h): the same
// solver code, working sizes, scratch arrays and warnings, with the host's
// arrays replaced by vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/model_file.h"
#include "io/text_input.h"
#include "io/train_settings.h"
#include "trainers/training_run.h"

namespace kt::cli {

using io::DataSet;
using io::Model;
using io::TrainSettings;

struct TrainOutcome {
  std::optional<Model> model;  // set on success
  std::string error;           // why the run was refused otherwise
  std::string warning;         // set when the run stopped before reaching tol
  // The monitor ended the run (Ctrl-C): no model, and error says
  // "Training interrupted after <iterations> iterations."
  bool interrupted = false;
  std::int64_t iterations = 0;
  double kernel_evaluations = 0.0;
  double primal_objective = 0.0;
  double dual_objective = 0.0;
  double elapsed_seconds = 0.0;
};

// The training problem of `data` under `settings`: its patterns, targets,
// kernel_scale, ridge, tol, threads, monitor, grains and SIMD target.
TrainingProblem training_problem(const DataSet& data, const TrainSettings& settings);

// Checks the settings as check_train_settings does, then trains.
TrainOutcome train_model(const DataSet& data, const TrainSettings& settings);

// A training's outputs in vectors: what the front door writes.
struct TrainingOutputs {
  std::vector<double> alpha;
  double bias = 0.0, kernel_evaluations = 0.0, primal_objective = 0.0, dual_objective = 0.0;
  TrainingResults results() {
    return {alpha.data(), &bias, &kernel_evaluations, &primal_objective, &dual_objective};
  }
};

// What train_model returns once the front door has run `settings` on
// `data`: the run's outcome in pairfit's words, and on success the model,
// which takes the outputs' alpha.
TrainOutcome train_outcome(const DataSet& data, const TrainSettings& settings,
                           const TrainingOutcome& run, TrainingOutputs& outputs);

// pairfit's words for a trainer's own refusal or failed run on n patterns
// (the front door's outcome.error): cholesky_fit's budget in terms of
// --cache, its failed pivot as call_contract words it.
std::string training_error_text(const TrainingError& error, std::int32_t n);

// The same for leave-one-out's refusal on n patterns with `threads` threads
// (cholesky_loo_trainer: its budget takes in leave-one-out's scratch, which
// grows with the threads), pointing to K-fold cross-validation with an
// iterative trainer where the matrix does not fit.
std::string loo_error_text(const TrainingError& error, std::int32_t n, std::int32_t threads);

// pairfit's words when leave-one-out's buffer cannot be had.
inline constexpr const char* loo_out_of_memory_error =
    "not enough memory for leave-one-out's kernel matrix, factor and scratch; use --folds K "
    "with --trainer maxgain";

}  // namespace kt::cli

// Training a model from a data set with one of the solvers, linked in
// directly: the same solver code, working sizes and argument rules as the
// MEX gateways, with the host's arrays replaced by vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/model_file.h"
#include "cli/text_input.h"
#include "core/problem/training_problem.h"
#include "core/run_monitor.h"

namespace kt::cli {

struct TrainSettings {
  std::string trainer;  // pairfit_maxviol, pairfit_maxgain or krylov_fit
  double kernel_scale = 0.0;
  double ridge = 0.0;
  double tol = 0.0;
  double cache_budget = 0.0;
  // Threads the solver may use (1: none started); the model's bits do not
  // depend on it.
  std::int32_t threads = 1;
  // Polled between iterations when set (the progress line, Ctrl-C).
  const RunMonitor* monitor = nullptr;
  // The run's grains and SIMD target (training_problem.h); tests and
  // measurements change them, the programs keep the defaults.
  TeamGrains grains{};
  std::int32_t simd_target = simd_best;
};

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

// The trainer names that this build knows, for messages and usage.
const char* known_trainers();

// The settings checked as the MEX gateway of that trainer checks them: an
// empty string when they are accepted, the reason otherwise.
std::string check_train_settings(const DataSet& data, const TrainSettings& settings);

// The model that training on `data` with `settings` gave: alpha and bias,
// with the patterns and the settings it keeps beside them.
Model trained_model(const DataSet& data, const TrainSettings& settings, std::vector<double> alpha,
                    double bias);

// Checks the settings as check_train_settings does, then trains.
TrainOutcome train_model(const DataSet& data, const TrainSettings& settings);

}  // namespace kt::cli

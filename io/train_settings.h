// A training's settings as pairfit and pairfit-mpi take them, the checks
// that both apply before any work, and the model file that a run's results
// make.  The checks are the MEX gateways' rules, worded for the command
// line (--kernel-scale, --ridge, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/problem/training_problem.h"
#include "core/run_monitor.h"
#include "io/model_file.h"
#include "io/text_input.h"

namespace kt::io {

struct TrainSettings {
  std::string trainer;  // pairfit_maxviol, pairfit_maxgain, krylov_fit or cholesky_fit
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

// The trainer names that this build knows, for messages and usage.
const char* known_trainers();

// The settings checked as the MEX gateway of that trainer checks them: an
// empty string when they are accepted, the reason otherwise.
std::string check_train_settings(const DataSet& data, const TrainSettings& settings);

// The model that training on `data` with `settings` gave: alpha and bias,
// with the patterns and the settings it keeps beside them.
Model trained_model(const DataSet& data, const TrainSettings& settings, std::vector<double> alpha,
                    double bias);

}  // namespace kt::io

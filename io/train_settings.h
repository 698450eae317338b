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
  // pairfit_maxviol, pairfit_maxgain, krylov_fit, cholesky_fit or pcg_fit;
  // "auto" until choose_auto_trainer has chosen one for the data.
  std::string trainer;
  double kernel_scale = 0.0;
  double ridge = 0.0;
  double tol = 0.0;
  // The trainer's cache_budget, which the memory the run may take gives
  // (its description's cache_budget_of_memory), and that memory (--cache)
  // in bytes.
  double cache_budget = 0.0;
  double memory = 0.0;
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

// The trainer names that this build knows, for messages and usage:
// "maxviol, maxgain, krylov, cholesky, pcg or auto".
std::string known_trainers();

// Sets the trainer by its short name (a description's short_name, or
// "auto") and, once the trainer is known, its cache_budget from
// settings.memory; false for a name that is neither.
bool set_trainer(const std::string& short_name, TrainSettings& settings);

// For "auto": the trainer it takes for n patterns in settings.memory
// (trainers/trainer_table.h), with its cache_budget, and the line that
// tells the user which it took and why; an empty line for a trainer given
// by name, which is kept.
std::string choose_auto_trainer(std::int32_t n, TrainSettings& settings);

// The settings checked as the MEX gateway of that trainer checks them: an
// empty string when they are accepted, the reason otherwise.
std::string check_train_settings(const DataSet& data, const TrainSettings& settings);

// The model that training on `data` with `settings` gave: alpha and bias,
// with the patterns and the settings it keeps beside them.
Model trained_model(const DataSet& data, const TrainSettings& settings, std::vector<double> alpha,
                    double bias);

}  // namespace kt::io

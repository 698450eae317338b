/*
 * Takes a training's settings from a trainer's short name to the finished model record.
 * set_trainer stores the full name, or "auto" with a budget of 0; choose_auto_trainer then
 * replaces "auto" once the number of patterns is known. check_train_settings looks the trainer up
 * by its full name, so it belongs after that choice. settings.memory has to be set before the
 * first two, since both derive cache_budget from it.
 */
#include "io/train_settings.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "core/call_contract.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/trainer_table.h"

namespace kt::io {

namespace {

std::string check_settings(const TrainSettings& s, bool tol_may_be_zero, std::int32_t min_patterns,
                           const DataSet& data) {
  // The first reason found is the one reported: pattern count, targets, the numeric settings, then
  // threads.
  if (data.n < min_patterns)
    return s.trainer + " needs at least " + std::to_string(min_patterns) + " pattern" +
           (min_patterns == 1 ? "" : "s") + ", the data has " + std::to_string(data.n);
  if (!data.has_targets) return "the training data has no targets";
  switch (first_refused_setting(tol_may_be_zero, s.kernel_scale, s.ridge, s.tol, s.cache_budget)) {
    case RefusedSetting::none:
      break;
    case RefusedSetting::kernel_scale:
      return "--kernel-scale must be finite and not negative";
    case RefusedSetting::ridge:
      return "--ridge must be a number not below 0 and below 2^1022";
    case RefusedSetting::tol:
      return tol_may_be_zero ? "--tol must be a number not below 0"
                             : "--tol must be a number above 0";
    case RefusedSetting::cache_budget:
      // The user gives the memory, not the budget derived from it, so the message names --cache.
      return "--cache must be a size not below 0";
  }
  if (s.threads < 1) return "--threads must be at least 1";
  return {};
}

}  // namespace

std::string known_trainers() {
  std::string names;
  for (int k = 0; k < trainer_count; ++k)
    names += std::string(all_trainers()[k]->short_name) + ", ";
  // Drops the ", " after the last name, which needs at least one trainer in the table.
  names.resize(names.size() - 2);
  return names + " or " + std::string(auto_trainer_name);
}

bool set_trainer(const std::string& short_name, TrainSettings& settings) {
  if (short_name == auto_trainer_name) {
    settings.trainer = auto_trainer_name;
    // No budget can be derived before the trainer is known; choose_auto_trainer sets it.
    settings.cache_budget = 0.0;
    return true;
  }
  const TrainerDescription* trainer = find_trainer_by_short_name(short_name);
  if (trainer == nullptr) return false;
  settings.trainer = trainer->name;
  settings.cache_budget = trainer->cache_budget_of_memory(settings.memory);
  return true;
}

namespace {

// A size in bytes as people read it, in the powers of 1024 that --cache takes.
std::string readable_size(double bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 bytes become "1.5 KiB" and 153600 become "150 KiB", as scaled values from 100 up lose the
  // decimal; past TiB the number just grows.
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 || bytes >= 100.0 ? "%.0f %s" : "%.1f %s", bytes,
                units[unit]);
  return text;
}

}  // namespace

std::string choose_auto_trainer(std::int32_t n, TrainSettings& settings) {
  // Also makes a second call do nothing: the name is no longer "auto", so the choice stays.
  if (settings.trainer != auto_trainer_name) return {};
  const TrainerDescription& chosen = auto_trainer(n, settings.memory);
  settings.trainer = chosen.name;
  settings.cache_budget = chosen.cache_budget_of_memory(settings.memory);
  const std::string matrix = readable_size(cholesky_workspace_bytes(n));
  const std::string allowed = readable_size(settings.memory);
  if (std::string_view(chosen.name) == "cholesky_fit")
    return "trainer auto: cholesky_fit, whose kernel matrix and factor (" + matrix +
           ") fit in --cache (" + allowed + ")";
  // From this count on speed is the reason given, even when the matrix would not fit either; below
  // it, only memory is left to explain the choice.
  if (n >= auto_pcg_over_cholesky_patterns)
    return std::string("trainer auto: ") + chosen.name +
           ", faster than cholesky_fit's factor from " +
           std::to_string(auto_pcg_over_cholesky_patterns) + " patterns on (" + std::to_string(n) +
           " here)";
  return std::string("trainer auto: ") + chosen.name +
         ", since cholesky_fit's kernel matrix and factor (" + matrix +
         ") do not fit in --cache (" + allowed + ")";
}

std::string check_train_settings(const DataSet& data, const TrainSettings& settings) {
  const TrainerDescription* trainer = find_trainer(settings.trainer);
  if (trainer == nullptr)
    return "unknown trainer '" + settings.trainer + "' (use " + known_trainers() + ")";
  return check_settings(settings, trainer->tol_may_be_zero, trainer->min_patterns, data);
}

// alpha is taken by value and moved on, so a caller that passes it with std::move avoids a copy;
// the patterns are copied because data is const.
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

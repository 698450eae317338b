/*
 * Connects pairfit's data sets and settings to the trainers and puts the result into pairfit's
 * words. train_model checks the settings, describes the problem, runs the trainer with vectors as
 * its outputs and hands the run to train_outcome, which turns it into a model or an error text.
 * The two error text functions pass a trainer's message through, except for a budget refusal,
 * which they restate in terms of --cache.
 */
#include "cli/training.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/call_contract.h"
#include "trainers/cholesky_fit/cholesky_loo.h"
#include "trainers/cholesky_fit/cholesky_solver.h"
#include "trainers/trainer_table.h"
#include "trainers/training_run.h"

namespace kt::cli {

namespace {

// Serves both allocations of a training: the alpha vector here and the buffer that the run takes.
constexpr const char* out_of_memory_error =
    "not enough memory for the scratch arrays; lower --cache";

}  // namespace

// `error.reason` picks the wording, so the string compared here has to match the trainer's
// exactly.
std::string training_error_text(const TrainingError& error, std::int32_t n) {
  if (std::strcmp(error.reason, "budgetTooSmall") != 0) return error.message.text;
  // --cache is cholesky_fit's cache_budget in bytes; the advice rounds up
  // to whole mebibytes.
  const double needed = cholesky_workspace_bytes(n);
  char text[256];
  // If 800000000 bytes are needed, the quotient is 762.94 and the advice 763M; rounding to 762M
  // would name a size that is refused again.
  std::snprintf(text, sizeof text,
                "--cache is below the %.0f bytes that cholesky's kernel matrix and its factor "
                "need for %d patterns; use --cache %.0fM or more",
                needed, static_cast<int>(n), std::ceil(needed / 1048576.0));
  return text;
}

std::string loo_error_text(const TrainingError& error, std::int32_t n, std::int32_t threads) {
  if (std::strcmp(error.reason, "budgetTooSmall") != 0) return error.message.text;
  // Leave-one-out's scratch comes on top of the training's own workspace, so a --cache that is
  // enough for training alone can still be refused here.
  const double needed = cholesky_workspace_bytes(n) + cholesky_loo_bytes(n, threads);
  char text[320];
  std::snprintf(text, sizeof text,
                "--cache is below the %.0f bytes that cholesky's kernel matrix, its factor and "
                "leave-one-out need for %d patterns; use --cache %.0fM or more, or use --folds K "
                "with --trainer maxgain",
                needed, static_cast<int>(n), std::ceil(needed / 1048576.0));
  return text;
}

// The patterns and targets are not copied: the problem points into `data`, which must stay alive
// and unchanged until the run is over.
TrainingProblem training_problem(const DataSet& data, const TrainSettings& settings) {
  TrainingProblem problem{.X = data.X.data(),
                          .y = data.y.data(),
                          .d = data.d,
                          .n = data.n,
                          .kernel_scale = settings.kernel_scale,
                          .ridge = settings.ridge,
                          .tol = settings.tol,
                          .threads = settings.threads,
                          .monitor = settings.monitor};
  problem.grains = settings.grains;
  problem.simd_target = settings.simd_target;
  return problem;
}

TrainOutcome train_model(const DataSet& data, const TrainSettings& settings) {
  TrainOutcome outcome;
  outcome.error = check_train_settings(data, settings);
  if (!outcome.error.empty()) return outcome;

  const TrainingProblem problem = training_problem(data, settings);
  TrainingOutputs out;
  try {
    // Must come before out.results(), which takes the address of alpha's storage; resizing the
    // vector after that would leave the trainer writing to freed memory.
    out.alpha.assign(static_cast<std::size_t>(data.n), 0.0);
  } catch (const std::bad_alloc&) {
    outcome.error = out_of_memory_error;
    return outcome;
  }
  // Every scratch array zero-filled before the clock starts, as the gateway's.
  const TrainingOutcome run = run_training_in_buffer(*find_trainer(settings.trainer), problem,
                                                     settings.cache_budget, out.results());
  return train_outcome(data, settings, run, out);
}

// The order of the tests matters: a run without memory, refused or failed returns before its
// counters are read, and only a run that gets past all of them yields a model.
TrainOutcome train_outcome(const DataSet& data, const TrainSettings& settings,
                           const TrainingOutcome& run, TrainingOutputs& out) {
  TrainOutcome outcome;
  if (run.stop == TrainingStop::out_of_memory) {
    outcome.error = out_of_memory_error;
    return outcome;
  }
  if (run.stop == TrainingStop::refused || run.stop == TrainingStop::failed) {
    outcome.error = training_error_text(run.error, data.n);
    return outcome;
  }
  // Set ahead of the interruption test, so an interrupted run also reports its time and its
  // iterations.
  outcome.elapsed_seconds = run.elapsed_seconds;
  outcome.iterations = static_cast<std::int64_t>(run.iterations);
  if (run.stop == TrainingStop::interrupted) {
    outcome.interrupted = true;
    outcome.error = interrupted_message(outcome.iterations).text;
    return outcome;
  }
  // A warning does not withhold the model: a run that stopped short of tol still returns its last
  // result.
  if (run.warning.any()) outcome.warning = run.warning.message.text;

  // alpha is moved into the model, so the caller must not read out.alpha afterwards; the scalar
  // outputs remain valid.
  outcome.model = trained_model(data, settings, std::move(out.alpha), out.bias);
  outcome.kernel_evaluations = out.kernel_evaluations;
  outcome.primal_objective = out.primal_objective;
  outcome.dual_objective = out.dual_objective;
  return outcome;
}

}  // namespace kt::cli

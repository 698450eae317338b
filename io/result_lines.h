// The lines that pairfit and pairfit-mpi print about a finished training or
// prediction, worded here once for both: the run report (the three lines
// of core/call_contract), a warning, the training's summary, the values
// predicted and their scores.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "io/text_input.h"

namespace kt::io {

// The run report's three lines, as core/call_contract words them.
void print_run_report(std::FILE* to, double kernel_evaluations, double dual_objective,
                      double elapsed_seconds);

// "<program>: warning: <warning>" and a newline; nothing when warning is empty.
void print_warning(std::FILE* to, const char* program, const std::string& warning);

// "<count> <noun>", with an "s" on the noun unless count is 1: "1 pattern",
// "400 patterns".
std::string count_of(std::size_t count, const char* noun);

// After a training, with `fit` the model's values at the training patterns:
//   "<trainer> on <n> patterns of <d> features: bias %.6g, training RMSE %.6f"
// (the counts as count_of words them)
//   "model written to <model_path>"
void print_training_summary(std::FILE* to, const std::string& trainer, const DataSet& data,
                            double bias, const std::vector<double>& fit,
                            const std::string& model_path);

// The scores of `count` predictions f against targets y:
//   rmse      sqrt(s / count), s = sum over i ascending from 0 of (f_i - y_i)^2
//   right     the patterns with (f_i > 0 ? +1 : -1) == y_i
//   signs     every target is +1 or -1, so that right is a score
struct Scores {
  double rmse = 0.0;
  std::size_t right = 0;
  bool signs = true;
};
Scores score_predictions(const double* f, const double* y, std::size_t count);

// "RMSE %.6f over <count> patterns" (as count_of words it), and when every target is +1 or -1
// "accuracy %.2f%% (<right> of <count>)", each line ending in a newline.
void print_scores(std::FILE* to, const std::vector<double>& f, const std::vector<double>& y);

// One value a line, as %.17g, which reads back as the same double.
std::string format_predictions(const std::vector<double>& f);

}  // namespace kt::io

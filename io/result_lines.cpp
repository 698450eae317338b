/*
 * Words the outcome of a training or prediction and writes it to a stream the caller supplies. The
 * training summary and the score lines both take their figures from score_predictions, so the two
 * report the same RMSE for the same values.
 */
#include "io/result_lines.h"

#include <cmath>

#include "core/call_contract.h"

namespace kt::io {

void print_run_report(std::FILE* to, double kernel_evaluations, double dual_objective,
                      double elapsed_seconds) {
  const RunReport report = format_run_report(kernel_evaluations, dual_objective, elapsed_seconds);
  // fputs adds no newline, so the line ends must already be in the report's texts.
  for (const Message& line : report.lines) std::fputs(line.text, to);
}

void print_warning(std::FILE* to, const char* program, const std::string& warning) {
  if (!warning.empty()) std::fprintf(to, "%s: warning: %s\n", program, warning.c_str());
}

std::string count_of(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void print_training_summary(std::FILE* to, const std::string& trainer, const DataSet& data,
                            double bias, const std::vector<double>& fit,
                            const std::string& model_path) {
  // The length comes from fit alone, so data.y must hold at least as many values.
  const Scores scores = score_predictions(fit.data(), data.y.data(), fit.size());
  std::fprintf(to, "%s on %s of %s: bias %.6g, training RMSE %.6f\n", trainer.c_str(),
               count_of(static_cast<std::size_t>(data.n), "pattern").c_str(),
               count_of(static_cast<std::size_t>(data.d), "feature").c_str(), bias, scores.rmse);
  std::fprintf(to, "model written to %s\n", model_path.c_str());
}

// With f = {1.5, -0.5} and y = {1, -1} both errors are 0.5, so sum is 0.5, rmse is sqrt(0.25) =
// 0.5 and right is 2. A count of 0 divides 0 by 0 and gives a NaN rmse.
Scores score_predictions(const double* f, const double* y, std::size_t count) {
  Scores scores;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double e = f[i] - y[i];
    sum = sum + e * e;
    // A prediction of exactly 0, or NaN, counts as -1.
    scores.right += (f[i] > 0.0 ? 1.0 : -1.0) == y[i];
    scores.signs = scores.signs && (y[i] == 1.0 || y[i] == -1.0);
  }
  scores.rmse = std::sqrt(sum / static_cast<double>(count));
  return scores;
}

void print_scores(std::FILE* to, const std::vector<double>& f, const std::vector<double>& y) {
  const Scores scores = score_predictions(f.data(), y.data(), f.size());
  std::fprintf(to, "RMSE %.6f over %s\n", scores.rmse, count_of(f.size(), "pattern").c_str());
  if (!scores.signs) return;
  std::fprintf(to, "accuracy %.2f%% (%zu of %zu)\n",
               100.0 * static_cast<double>(scores.right) / static_cast<double>(f.size()),
               scores.right, f.size());
}

std::string format_predictions(const std::vector<double>& f) {
  std::string lines;
  // The longest %.17g text has 24 characters (sign, 17 digits, point, e-308), so 32 bytes also
  // hold the newline and the terminator.
  char number[32];
  for (double v : f) {
    std::snprintf(number, sizeof number, "%.17g\n", v);
    lines += number;
  }
  return lines;
}

}  // namespace kt::io

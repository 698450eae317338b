// pairfit's model file: everything a prediction needs, in a versioned text
// format whose numbers are C99 hexadecimal floating constants (printf's %a),
// so that a model read back holds exactly the bits that were written.  The
// format is documented in docs/model-format.md:
//
//   pairfit-model 1
//   trainer pairfit_maxviol
//   features 2
//   patterns 3
//   kernel_scale 0x1p-1
//   bias -0x1.8p-3
//   ridge 0x1p-2
//   tol 0x1.0c6f7a0b5ed8dp-20
//   cache_budget 0x1p+25
//   alpha x_1 ... x_d
//   <alpha[0]> <X[0][0]> ... <X[0][d-1]>      one line per pattern
//   ...
//   end
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::io {

inline constexpr int model_format_version = 1;

struct Model {
  std::string trainer;  // pairfit_maxviol, pairfit_maxgain, krylov_fit, cholesky_fit or pcg_fit
  std::int32_t d = 0;
  std::int32_t n = 0;
  double kernel_scale = 0.0;
  double bias = 0.0;
  // The other settings of the training run, kept for the record; a
  // prediction does not read them.
  double ridge = 0.0;
  double tol = 0.0;
  double cache_budget = 0.0;
  std::vector<double> alpha;  // n
  std::vector<double> X;      // d by n, one pattern per column
};

// The model as the text above.
std::string format_model(const Model& model);

struct ModelResult {
  std::optional<Model> model;  // set on success
  std::string error;           // "SOURCE:LINE: what" otherwise
};

// Reads what format_model writes.  Refuses any other version, a missing or
// misspelt line, a number that is not a finite double (infinite and NaN
// coefficients are accepted: they are what a run with ridge 0 may return),
// a kernel_scale that is negative or not finite, fewer than 1 pattern, a
// pattern line with the wrong number of values, and a file without its
// final "end" line (a truncated file).
ModelResult parse_model(std::string_view text, std::string_view source);

// One double as %a writes it; parse_model_number reads it back exactly
// (also "inf", "-inf", "nan" and plain decimals).
std::string format_model_number(double value);
std::optional<double> parse_model_number(std::string_view token);

}  // namespace kt::io

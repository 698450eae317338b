// The small problem that the Octave suite builds too (tests/octave/fixed_problem.m):
// every value is an exact binary fraction, so both sides hold the same bits.
#pragma once

#include <cstdint>
#include <vector>

namespace kt::testing {

struct FixedProblem {
  std::int32_t n, d;
  std::vector<double> X;  // d by n, column after column
  std::vector<double> y;
};

inline FixedProblem fixed_problem(std::int32_t n, std::int32_t d) {
  FixedProblem p{n, d, {}, {}};
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t k = 0; k < d; ++k) p.X.push_back(((k * 7 + j * 3) % 11) / 8.0 - 0.5);
    p.y.push_back(((j * 5) % 13) / 4.0 - 1.5);
  }
  return p;
}

// The settings of the reference run that both hosts make.
inline constexpr double fixed_kernel_scale = 0.5;
inline constexpr double fixed_ridge = 0.25;
inline constexpr double fixed_tol = 1e-6;
inline constexpr std::int32_t fixed_n = 13;
inline constexpr std::int32_t fixed_d = 2;
inline constexpr double fixed_cache_budget = 4.0 * 13 * 13;

}  // namespace kt::testing

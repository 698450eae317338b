// What the direct trainer's benchmarks share: Friedman #1 as they draw it,
// and the wall clock they read.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kt::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Friedman #1: ten features uniform on [0, 1], standardised exactly
// ((x - 1/2) * sqrt(12)); y from the first five raw features, with noise.
// X holds pattern j at j*10, the same draws for every n's first patterns.
inline void friedman1(std::int32_t n, std::vector<double>& X, std::vector<double>& y) {
  std::mt19937_64 rng(20);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  constexpr double pi = 3.14159265358979323846;
  X.assign(static_cast<std::size_t>(n) * 10, 0.0);
  y.assign(static_cast<std::size_t>(n), 0.0);
  for (std::int32_t j = 0; j < n; ++j) {
    double raw[10];
    for (double& r : raw) r = uniform(rng);
    y[j] = 10.0 * std::sin(pi * raw[0] * raw[1]) + 20.0 * (raw[2] - 0.5) * (raw[2] - 0.5) +
           10.0 * raw[3] + 5.0 * raw[4] + noise(rng);
    for (int k = 0; k < 10; ++k)
      X[static_cast<std::size_t>(j) * 10 + k] = (raw[k] - 0.5) * std::sqrt(12.0);
  }
}

}  // namespace kt::bench

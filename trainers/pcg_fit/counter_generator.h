// The generator of pcg_fit's pivots: a counter-based one, so that draw k is
// a pure function of (seed, k) and no state travels between threads,
// processes or calls.
//
// Draw k is the (k+1)-th output of SplitMix64 started at `seed` (Steele,
// Lea, Flood 2014, "Fast splittable pseudorandom number generators"):
//
//   z = seed + (k + 1) * 0x9E3779B97F4A7C15     (mod 2^64)
//   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
//   z = (z ^ (z >> 27)) * 0x94D049BB133111EB
//   draw = z ^ (z >> 31)
//
// With seed 0 the first three draws are 0xE220A8397B1DCDAF,
// 0x6E789E6AA1B965F4 and 0x06C45D188009454F, the generator's published
// sequence; the tests hold them.  The uniform value of draw k is its top 53
// bits times 2^-53, exactly representable, in [0, 1).
//
// Only integer arithmetic: the same bits on every processor and compiler.
#pragma once

#include <cstdint>

namespace kt {

// The seed of every pcg_fit run: the first 64 bits of the fraction of pi,
// a value chosen for being nobody's choice.  Fixed, so that the pivots, and
// with them every bit of a run, are the same everywhere.
inline constexpr std::uint64_t pcg_pivot_seed = 0x243F6A8885A308D3ULL;

constexpr std::uint64_t counter_draw(std::uint64_t seed, std::uint64_t k) {
  std::uint64_t z = seed + (k + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// (counter_draw(seed, k) >> 11) * 2^-53: a multiple of 2^-53 in [0, 1).
constexpr double counter_uniform(std::uint64_t seed, std::uint64_t k) {
  return static_cast<double>(counter_draw(seed, k) >> 11) * 0x1p-53;
}

}  // namespace kt

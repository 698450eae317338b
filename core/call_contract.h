// The host-free arithmetic of a training call: the working size derived from
// cache_budget and the elapsed time from two clock readings.
#pragma once

#include <cstdint>

namespace kt {

// floor((cache_budget / divisor) * 0.25), computed in double and limited to
// `limit` before the conversion to integer, so that a huge or infinite budget
// gives the limit.  The pair trainers raise a result below 1 to 1 themselves.
std::int32_t working_size(double cache_budget, std::int32_t divisor, std::int32_t limit);

// (double(end) - double(start)) * 0.001: multiplied, not divided by 1000,
// which differs in the last bit for some counts.
double elapsed_seconds_between(std::int64_t start_ms, std::int64_t end_ms);

// The ridges a training call accepts: 0 <= ridge < 2^1022 (so not NaN and
// not infinite).  Above that, the pair step's denominator
// (K(j,j) + ridge) + (K(i,i) + ridge) - 2 K(i,j) can overflow to infinity;
// every step is then 0, the gradient never moves, and a run would spin until
// its iteration limit instead of returning.
inline constexpr double ridge_limit = 0x1p1022;

inline bool ridge_is_accepted(double ridge) { return ridge >= 0.0 && ridge < ridge_limit; }

}  // namespace kt

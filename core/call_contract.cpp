#include "core/call_contract.h"

#include <cmath>

namespace kt {

std::int32_t working_size(double cache_budget, std::int32_t divisor, std::int32_t limit) {
  double size = std::floor((cache_budget / static_cast<double>(divisor)) * 0.25);
  if (size > static_cast<double>(limit)) size = static_cast<double>(limit);
  return static_cast<std::int32_t>(size);
}

double elapsed_seconds_between(std::int64_t start_ms, std::int64_t end_ms) {
  return (static_cast<double>(end_ms) - static_cast<double>(start_ms)) * 0.001;
}

}  // namespace kt

/*
 * Scans one chunk of a vector into a value and its index in the whole vector, ready for folding; a
 * later chunk's minimum that comes out NaN is scanned again past the leading NaNs.
 */
#include "core/team/chunk_scans.h"

#include "core/kernel/numeric_core.h"

namespace kt {

ChunkMin later_chunk_min(const double* v, std::int32_t begin, std::int32_t end, double scan_value,
                         std::int32_t scan_index) {
  if (scan_value == scan_value) return {scan_value, scan_index};
  std::int32_t k = begin;
  while (k < end && v[k] != v[k]) ++k;
  if (k == end) return {scan_value, -1};
  std::int32_t at = 0;
  // With begin 4 and elements NaN, 3, 1, k stops at 5 and at is 1, giving index 6.
  const double value = argmin_scan(v + k, end - k, &at);
  return {value, k + at};
}

ChunkMin chunk_min(const double* v, std::int32_t begin, std::int32_t end, bool first_chunk) {
  if (begin >= end) return {0.0, -1};
  std::int32_t at = 0;
  const double value = argmin_scan(v + begin, end - begin, &at);
  if (first_chunk) return {value, begin + at};
  return later_chunk_min(v, begin, end, value, begin + at);
}

ChunkMax chunk_max(const double* v, std::int32_t begin, std::int32_t end) {
  if (begin >= end) return {0.0, -1, false};
  bool nan = false;
  // argmax_scan moves on after a NaN, so its value alone cannot tell that one was passed.
  for (std::int32_t k = begin; k < end; ++k) nan = nan || v[k] != v[k];
  std::int32_t at = 0;
  const double value = argmax_scan(v + begin, end - begin, &at);
  return {value, begin + at, nan};
}

}  // namespace kt

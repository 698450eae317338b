// argmin_scan and argmax_scan of a vector split into contiguous chunks,
// each chunk scanned on its own, then the chunks' results folded in chunk
// order into exactly what the one scan of the whole vector gives, ties and
// NaNs included.
//
// argmin_scan replaces its running value when it is greater than the
// element.  A NaN at index 0 therefore stays; otherwise the result is the
// earliest minimum of the non-NaN elements.  So chunk 0 contributes its own
// argmin_scan, and every later chunk the earliest minimum of its non-NaN
// elements, which its own argmin_scan gives unless the chunk starts with a
// NaN.  Folding keeps the running result unless it is greater than the
// next chunk's: ties stay with the earlier chunk, and a NaN at index 0 is
// never replaced.
//
// argmax_scan replaces its running value unless it is >= the element, so
// after a NaN element the next element always replaces it.  Hence a scan
// continued through a chunk that holds a NaN ends where the chunk's own
// scan ends, whatever came before; and through a NaN-free chunk it keeps
// the running value when that is >= the chunk's maximum, and otherwise ends
// at the chunk's own result (also when the running value is NaN).
#pragma once

#include <cstdint>

namespace kt {

struct ChunkMin {
  double value;
  std::int32_t index;  // -1 when the chunk offers nothing (empty or all NaN)
};

struct ChunkMax {
  double value;
  std::int32_t index;  // -1 when the chunk is empty
  bool has_nan;
};

// What a chunk after the first contributes to the minimum, from its own
// argmin_scan (value, index) over v[begin .. end-1]: that result, unless it
// is NaN; then the earliest minimum of the chunk's non-NaN elements.
ChunkMin later_chunk_min(const double* v, std::int32_t begin, std::int32_t end, double scan_value,
                         std::int32_t scan_index);

inline void fold_min(ChunkMin& merged, const ChunkMin& next) {
  if (next.index >= 0 && merged.value > next.value) merged = next;
}

inline void fold_max(ChunkMax& merged, const ChunkMax& next) {
  if (next.index >= 0 && (next.has_nan || !(merged.value >= next.value))) merged = next;
}

// Both scans of v[begin .. end-1] in the chunk form: the plain loops.
ChunkMin chunk_min(const double* v, std::int32_t begin, std::int32_t end, bool first_chunk);
ChunkMax chunk_max(const double* v, std::int32_t begin, std::int32_t end);

}  // namespace kt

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
//
// The pair trainers exchange one record per chunk and scan (ScanRecord),
// and fold_record folds them.  It also folds groups of consecutive chunks
// (a team's chunks, then the processes of a run) into the same result: a
// part with nothing to offer (index -1) folds as nothing, and a group's
// maximum remembers whether any of its chunks held a NaN, since after a
// NaN the scan's end no longer depends on what came before it.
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

// A chunk's (or a group's) results of the scans of one exchange: the
// gradient's minimum and maximum, or the gain's minimum with the gradient
// value at its index.  Indices are global; the parts a scan does not use
// stay empty (index -1).  48 bytes, the same layout on every process.
struct ScanRecord {
  double lo_value;
  double up_value;
  double gain_value;
  double gradient_at_gain;  // the gradient at gain_index
  std::int32_t lo_index;
  std::int32_t up_index;
  std::int32_t gain_index;
  std::int32_t up_has_nan;
};

inline constexpr ScanRecord empty_record{0.0, 0.0, 0.0, 0.0, -1, -1, -1, 0};

// Folds `next`, the record of the chunks that follow those of `into`.
inline void fold_record(ScanRecord& into, const ScanRecord& next) {
  if (next.lo_index >= 0) {
    ChunkMin lo{into.lo_value, into.lo_index};
    if (lo.index < 0)
      lo = {next.lo_value, next.lo_index};
    else
      fold_min(lo, {next.lo_value, next.lo_index});
    into.lo_value = lo.value;
    into.lo_index = lo.index;
  }
  if (next.up_index >= 0) {
    ChunkMax up{into.up_value, into.up_index, into.up_has_nan != 0};
    const bool nan = up.has_nan || next.up_has_nan != 0;
    if (up.index < 0)
      up = {next.up_value, next.up_index, false};
    else
      fold_max(up, {next.up_value, next.up_index, next.up_has_nan != 0});
    into.up_value = up.value;
    into.up_index = up.index;
    into.up_has_nan = nan;
  }
  // The gain's minimum by fold_min's rule, its gradient value with it.
  if (next.gain_index >= 0 && (into.gain_index < 0 || into.gain_value > next.gain_value)) {
    into.gain_value = next.gain_value;
    into.gain_index = next.gain_index;
    into.gradient_at_gain = next.gradient_at_gain;
  }
}

}  // namespace kt

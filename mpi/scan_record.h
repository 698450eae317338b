// The scans of one chunk of the patterns, of one process's block, or of all
// of them, as the pair trainers across processes exchange them, and their
// fold.
//
// The chunks' records follow core/team/chunk_scans.h: the chunk that starts
// at pattern 0 gives its own argmin_scan, every later chunk later_chunk_min,
// and every chunk its argmax_scan with whether it holds a NaN.  Folding the
// records of all chunks in order gives the single scan's value and index.
// fold_record also folds groups of consecutive chunks (a process's chunks,
// then the processes) into the same result: a part with nothing to offer
// (index -1) folds as nothing, and a group's maximum remembers whether any
// of its chunks held a NaN, since after a NaN the scan's end no longer
// depends on what came before it.
#pragma once

#include <cstdint>

#include "core/team/chunk_scans.h"

namespace kt::mpi {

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

inline void fold_record(ScanRecord& into, const ScanRecord& next) {
  if (next.lo_index >= 0) {
    ChunkMin lo{into.lo_value, into.lo_index};
    if (lo.index < 0) lo = {next.lo_value, next.lo_index};
    else fold_min(lo, {next.lo_value, next.lo_index});
    into.lo_value = lo.value;
    into.lo_index = lo.index;
  }
  if (next.up_index >= 0) {
    ChunkMax up{into.up_value, into.up_index, into.up_has_nan != 0};
    const bool nan = up.has_nan || next.up_has_nan != 0;
    if (up.index < 0) up = {next.up_value, next.up_index, false};
    else fold_max(up, {next.up_value, next.up_index, next.up_has_nan != 0});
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

}  // namespace kt::mpi

// The kernel column cache of the pair trainers.
//
// slot_count slots each hold one column of K + ridge*I, or the block of it
// that this process owns when a run spans processes (core/problem/
// training_problem.h): slot s's entries start at s * stride, where stride
// is the length of the block (n for a run of one process).  The cache makes
// no choice of its own: the caller names the slot of every fill.  On a miss
// the caller fills the slot, reads it for its own use, and only then binds
// it, so the maps still show the slot's previous pattern in between.  Index
// maps hold 0 for "none" and index + 1 otherwise, over all n patterns.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"

namespace kt {

struct ColumnCache {
  std::int32_t slot_count;
  double* slot_columns;           // slot_count * stride doubles; slot s from s*stride
  std::int32_t* slot_of_pattern;  // n entries
  std::int32_t* pattern_of_slot;  // slot_count entries
};

inline constexpr std::int32_t no_slot = -1;

// Every pattern unheld and every slot empty; slot_columns is not touched.
void reset_cache(ColumnCache& cache, std::int32_t n);

// The slot that holds column j, or no_slot.
inline std::int32_t cached_slot(const ColumnCache& cache, std::int32_t j) {
  return cache.slot_of_pattern[j] - 1;
}

// Slot s's `stride` entries.
inline double* slot_column(const ColumnCache& cache, std::int32_t s, std::int32_t stride) {
  return cache.slot_columns + static_cast<std::int64_t>(s) * stride;
}

// Slot s receives column j of K + ridge*I: entry i is K(i, j), then entry j
// becomes ridge + K(j, j).  n kernel values; the maps are not touched.  The
// column comes from the vectorised kernel_row (core/kernel/kernel_simd.h).
void fill_slot(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
               std::int32_t j);

// The same fill, one gaussian_kernel call per entry: the plain scalar code
// that the vectorised fill must match bit for bit.
void fill_slot_reference(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
                         std::int32_t j);

// Records that slot s holds column j; the slot's previous pattern, if any,
// is no longer held.
void bind_slot(ColumnCache& cache, std::int32_t s, std::int32_t j);

}  // namespace kt

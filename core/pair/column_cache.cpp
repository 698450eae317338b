/*
 * Keeps the two index maps of the column cache as inverses of each other, while the fills write
 * only column values; a lookup therefore finds a new column only after its slot is bound.
 */
#include "core/pair/column_cache.h"

#include "core/kernel/kernel_simd.h"

namespace kt {

void reset_cache(ColumnCache& cache, std::int32_t n) {
  for (std::int32_t j = 0; j < n; ++j) cache.slot_of_pattern[j] = 0;
  for (std::int32_t s = 0; s < cache.slot_count; ++s) cache.pattern_of_slot[s] = 0;
}

void fill_slot(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
               std::int32_t j) {
  double* column = slot_column(cache, s, data.n);
  kernel_row(data, j, 0, data.n, column);
  column[j] = ridge + column[j];
}

void fill_slot_reference(ColumnCache& cache, const KernelData& data, double ridge, std::int32_t s,
                         std::int32_t j) {
  double* column = slot_column(cache, s, data.n);
  for (std::int32_t i = 0; i < data.n; ++i) column[i] = gaussian_kernel(data, i, j);
  column[j] = ridge + column[j];
}

void bind_slot(ColumnCache& cache, std::int32_t s, std::int32_t j) {
  const std::int32_t previous = cache.pattern_of_slot[s];
  // Without this the evicted pattern would still look held and be read from another pattern's
  // column. When slot 2 passes from pattern 5 to 7, entry 5 becomes 0.
  if (previous != 0) cache.slot_of_pattern[previous - 1] = 0;
  cache.pattern_of_slot[s] = j + 1;
  cache.slot_of_pattern[j] = s + 1;
}

}  // namespace kt

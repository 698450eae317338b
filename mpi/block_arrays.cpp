/*
 * Sizes one process's scratch arrays for its block of the patterns, then lends them out as a
 * workspace of raw pointers that owns nothing, so the arrays must outlive it.
 */
#include "mpi/block_arrays.h"

#include <new>

#include "core/call_contract.h"

namespace kt::mpi {

std::string allocate_block_pair(const World& world, std::int32_t n, bool maxgain,
                                double cache_budget, BlockPairArrays& arrays) {
  const IndexRange block = rank_block(world, world.rank, n);
  // Rank 0's block, not this process's own, sizes the cache, so the slot count does not vary with
  // m.
  const IndexRange largest = rank_block(world, 0, n);
  const std::int32_t m = block.end - block.begin;
  std::int32_t slot_count = working_size(cache_budget, largest.end - largest.begin, n);
  if (slot_count < 1) slot_count = 1;
  try {
    // Multiplied in 64 bits: 50000 slots of 100000 rows make 5000000000 entries, past the 32-bit
    // range.
    arrays.slot_columns.resize(static_cast<std::size_t>(std::int64_t{slot_count} * m));
    arrays.slot_of_pattern.resize(static_cast<std::size_t>(n));
    arrays.pattern_of_slot.resize(static_cast<std::size_t>(slot_count));
    arrays.gradient.resize(static_cast<std::size_t>(m));
    if (maxgain) arrays.gain.resize(static_cast<std::size_t>(m));
    arrays.sq_norms.resize(static_cast<std::size_t>(n));
    arrays.whole_gradient.resize(static_cast<std::size_t>(n));
    arrays.gathered.resize(static_cast<std::size_t>(world.ranks));
  } catch (const std::bad_alloc&) {
    // Frees whatever the earlier resizes obtained.
    arrays = BlockPairArrays{};
    return "not enough memory for the scratch arrays; lower --cache";
  }
  return {};
}

PairWorkspace block_pair_workspace(BlockPairArrays& arrays) {
  PairWorkspace work{};
  work.cache = {static_cast<std::int32_t>(arrays.pattern_of_slot.size()),
                arrays.slot_columns.data(), arrays.slot_of_pattern.data(),
                arrays.pattern_of_slot.data()};
  work.gradient = arrays.gradient.data();
  work.sq_norms = arrays.sq_norms.data();
  // Also null under maxgain when m is 0.
  work.gain = arrays.gain.empty() ? nullptr : arrays.gain.data();
  // These point into the struct itself, so moving it breaks them.
  work.first_index = &arrays.first_index;
  work.second_index = &arrays.second_index;
  work.whole_gradient = arrays.whole_gradient.data();
  work.gathered = arrays.gathered.data();
  return work;
}

}  // namespace kt::mpi

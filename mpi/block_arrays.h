// The scratch arrays of a pair trainer on one process of an MPI run: the
// process's block of every per-pattern array, whole index maps and squared
// norms, and the buffers for the exchange and the final gradient
// (PairWorkspace in core/pair/pair_steps.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pair/pair_steps.h"
#include "core/team/chunk_scans.h"
#include "mpi/world.h"

namespace kt::mpi {

struct BlockPairArrays {
  std::vector<double> slot_columns;  // slot_count * m
  std::vector<std::int32_t> slot_of_pattern;  // n
  std::vector<std::int32_t> pattern_of_slot;  // slot_count
  std::vector<double> gradient;      // m
  std::vector<double> gain;          // m, maxgain only
  std::vector<double> sq_norms;      // n
  std::vector<double> whole_gradient;  // n
  std::vector<ScanRecord> gathered;  // one per process
  std::int32_t first_index = 0;
  std::int32_t second_index = 0;
};

// Allocates this process's arrays for a run on n patterns with
// cache_budget (the units of working_size) per process: the same slot
// count on every process, each slot holding the process's block of a
// column.  Returns an error message, empty on success; call all_succeeded
// after it.
std::string allocate_block_pair(const World& world, std::int32_t n, bool maxgain,
                                double cache_budget, BlockPairArrays& arrays);

// The workspace over the arrays.
PairWorkspace block_pair_workspace(BlockPairArrays& arrays);

}  // namespace kt::mpi

// The pieces of the pair trainers' scratch lists (core/problem/scratch.h)
// that both share: the working size, the length of the per-pattern arrays
// and the column cache's three arrays.  Each trainer's header writes out
// its own list from these, in its own order.
#pragma once

#include <cstdint>

#include "core/call_contract.h"
#include "core/pair/pair_steps.h"
#include "core/problem/scratch.h"
#include "core/team/chunk_scans.h"
#include "core/team/team.h"

namespace kt {

// The patterns whose gradient, gain and cache columns this process holds:
// all n, or its block of them when the run spans processes.
inline std::int32_t pair_block_length(const TrainingProblem& problem, std::int32_t rank) {
  if (problem.span == nullptr) return problem.n;
  const IndexRange block = team_range(rank, problem.span->ranks, problem.n);
  return block.end - block.begin;
}

// The columns the cache holds, from cache_budget: floor(cache_budget / m / 4)
// with m the longest block (n for one process), at most n, at least 1.
inline std::int32_t pair_slot_count(const TrainingProblem& problem, double cache_budget) {
  const std::int32_t slot_count =
      working_size(cache_budget, pair_block_length(problem, 0), problem.n);
  return slot_count < 1 ? 1 : slot_count;
}

// The cache of `slot_count` slots: slot_columns (slot_count * m),
// slot_of_pattern (n), pattern_of_slot (slot_count), in this order.
inline void add_column_cache_scratch(ScratchList& list, ColumnCache& cache, std::int32_t slot_count,
                                     std::int32_t m, std::int32_t n) {
  cache.slot_count = slot_count;
  add_scratch(list, cache.slot_columns, std::int64_t{slot_count} * m);
  add_scratch(list, cache.slot_of_pattern, n);
  add_scratch(list, cache.pattern_of_slot, slot_count);
}

// A run across processes also holds the whole final gradient (n) and one
// scan record per process; a run of one process holds neither.
inline void add_span_scratch(const TrainingProblem& problem, PairWorkspace& work,
                             ScratchList& list) {
  if (problem.span == nullptr) return;
  add_scratch(list, work.whole_gradient, problem.n);
  add_scratch(list, work.gathered, problem.span->ranks);
}

}  // namespace kt

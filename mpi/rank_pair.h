// The two pair trainers across MPI processes, each on a team of threads.
//
// The scheme of core/pair/pair_team.h with one more level: process r owns the
// block rank_block(r) of the patterns, stores only that block of every
// cached column, and keeps that block of the gradient and gain; within the
// process, its workers split the block into chunks.  Every process knows X,
// y and the pair, computes the step from the three kernel values itself and
// advances the same cache maps, so all take the same decisions.
//
// A scan is folded first over the process's chunks, in order, then the
// processes' results are exchanged (one MPI_Allgather of a 48-byte record
// each) and folded in process order on every process: the chunks end up
// folded in global order, which gives exactly the single scan's pair with
// its ties and NaNs (core/team/chunk_scans.h).  The gradient values at the
// found indices travel with the scans.
//
// The final gradient is gathered on process 0, which computes the bias and
// the objectives from whole vectors, in order.  alpha is kept whole on every
// process.  So every output has the bits of the one-process solvers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pair/pair_steps.h"
#include "mpi/world.h"

namespace kt::mpi {

struct RankPairArrays;  // this process's share of the scratch arrays (rank_pair.cpp)

struct RankPairRun {
  const TrainingProblem* problem;
  World world;
  bool maxgain;
  std::int32_t threads;  // per process
  RankPairArrays* arrays;
};

// Allocates this process's arrays for a run with cache_budget (the units of
// working_size) per process: the same slot count on every process, each
// slot holding the process's block of a column.  Returns an error message,
// empty on success; call all_succeeded after it.
std::string prepare_rank_pair(RankPairRun& run, double cache_budget);
void release_rank_pair(RankPairRun& run);

// The whole training.  alpha (n values) is written on every process; bias,
// kernel_evaluations and the objectives on process 0.
PairRunInfo rank_pair_solve(RankPairRun& run, const TrainingResults& results,
                            std::int32_t iteration_limit = pair_iteration_limit);

}  // namespace kt::mpi

// What the processes of an MPI run share beyond the numerics: each one's
// block of an index range, the agreement on whether a phase succeeded
// everywhere, and the broadcasts and gathers of the data.
//
// A phase that can fail on some process (reading a file, allocating)
// ends with all_succeeded, so that every process learns of a failure
// anywhere and stops with the same message instead of waiting in the next
// collective for a process that has given up.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/model_file.h"
#include "io/text_input.h"
#include "core/team/team.h"

namespace kt::mpi {

struct World {
  MPI_Comm comm;
  int rank;
  int ranks;
};

World world_of(MPI_Comm comm);

// Process `rank`'s block of 0 .. n-1: contiguous, ascending with the rank,
// on multiples of team_block (team_range with the processes as workers).
inline IndexRange rank_block(const World& world, int rank, std::int32_t n) {
  return team_range(rank, world.ranks, n);
}

// True on every process when `error` is empty on every process.  Otherwise
// false everywhere, and `message` receives the error of the lowest process
// that has one ("process R: " in front unless it is process 0, which reads
// the files).
bool all_succeeded(const World& world, const std::string& error, std::string& message);

// The data set or model as process 0 holds it, onto every other process.
void broadcast_data(const World& world, kt::io::DataSet& data);
void broadcast_model(const World& world, kt::io::Model& model);

// The counts and displacements of every process's block of 0 .. n-1, for
// the gathers (MPI counts are int; a block stays below 2^31 entries).
struct BlockLayout {
  std::vector<int> counts;
  std::vector<int> displacements;
};
BlockLayout block_layout(const World& world, std::int32_t n);

}  // namespace kt::mpi

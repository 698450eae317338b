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

#include "core/team/team.h"
#include "io/model_file.h"
#include "io/text_input.h"

namespace kt::mpi {

class ExchangeWatchdog;

struct World {
  MPI_Comm comm;
  int rank;
  int ranks;
  // The host of every process, by rank, as MPI_Get_processor_name gives it.
  std::vector<std::string> hosts;
  // Watches the exchanges of a training (mpi/span.cpp); none when null.
  ExchangeWatchdog* watchdog = nullptr;
};

// Every process's rank and host; a collective call.
World world_of(MPI_Comm comm);

// "process R on host H", for the messages that name a process.
std::string process_name(const World& world, int rank);

// True when every process runs on the same host.
bool on_one_host(const World& world);

// Process `rank`'s block of 0 .. n-1: contiguous, ascending with the rank,
// on multiples of team_block (team_range with the processes as workers).
inline IndexRange rank_block(const World& world, int rank, std::int32_t n) {
  return team_range(rank, world.ranks, n);
}

// True on every process when `error` is empty on every process.  Otherwise
// false everywhere, and `message` receives the error of the lowest process
// that has one, with "process R on host H: " in front unless it is process 0
// on a run within one host (process 0 reads the files: on a run across hosts
// its host says where they were looked for).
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

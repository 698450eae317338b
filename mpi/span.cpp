/*
 * Supplies a ProcessSpan with its exchanges as plain functions over an opaque context, which is
 * the World that process_span was given. Each function blocks in MPI while a WatchedExchange on
 * its stack arms the watchdog, and leaving the function disarms it. The collectives must be
 * entered by every process in the same order, and each send needs a matching receive on the next
 * rank.
 */
#include "mpi/span.h"

#include "mpi/watchdog.h"

namespace kt::mpi {

namespace {

const World& world_in(void* context) { return *static_cast<const World*>(context); }

void world_allgather(void* context, const void* mine, void* all, std::int32_t bytes) {
  const World& world = world_in(context);
  const WatchedExchange watched(world.watchdog);
  MPI_Allgather(mine, bytes, MPI_BYTE, all, bytes, MPI_BYTE, world.comm);
}

// In place: each process's block is already where the others' go.
void world_allgather_blocks(void* context, double* whole, std::int32_t count) {
  const World& world = world_in(context);
  const BlockLayout layout = block_layout(world, count);
  const WatchedExchange watched(world.watchdog);
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, whole, layout.counts.data(),
                 layout.displacements.data(), MPI_DOUBLE, world.comm);
}

// The lowest failing rank, or -1: one MPI_Allreduce of the minimum.
std::int32_t world_first_failure(void* context, bool failed) {
  const World& world = world_in(context);
  // A process without a failure offers `ranks`, one above any real rank, so it cannot win the
  // minimum. With 4 processes of which 1 and 3 fail, the values 4, 1, 4, 3 give 1; with no failure
  // the minimum stays 4 and becomes -1.
  const int mine = failed ? world.rank : world.ranks;
  int first = world.ranks;
  const WatchedExchange watched(world.watchdog);
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, world.comm);
  return first == world.ranks ? -1 : first;
}

// Must not be called on the last rank, which has no successor. MPI_Send may block until the next
// rank receives.
void world_send_next(void* context, const double* data, std::int32_t count) {
  const World& world = world_in(context);
  const WatchedExchange watched(world.watchdog);
  MPI_Send(data, count, MPI_DOUBLE, world.rank + 1, 0, world.comm);
}

// Must not be called on rank 0. `count` is the room in `data`, and the status is ignored, so a
// shorter message would go unnoticed.
void world_receive_previous(void* context, double* data, std::int32_t count) {
  const World& world = world_in(context);
  const WatchedExchange watched(world.watchdog);
  MPI_Recv(data, count, MPI_DOUBLE, world.rank - 1, 0, world.comm, MPI_STATUS_IGNORE);
}

// `data` is read on the last rank and overwritten on the others.
void world_broadcast_last(void* context, double* data, std::int32_t count) {
  const World& world = world_in(context);
  const WatchedExchange watched(world.watchdog);
  MPI_Bcast(data, count, MPI_DOUBLE, world.ranks - 1, world.comm);
}

// In place, as world_allgather_blocks, with the counts given.
void world_allgather_counts(void* context, double* whole, const std::int32_t* counts,
                            const std::int32_t* offsets) {
  const World& world = world_in(context);
  const WatchedExchange watched(world.watchdog);
  MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, whole, counts, offsets, MPI_DOUBLE,
                 world.comm);
}

}  // namespace

ProcessSpan process_span(const World& world) {
  if (world.watchdog != nullptr) world.watchdog->start_work();
  return {world.rank,
          world.ranks,
          const_cast<World*>(&world),
          world_allgather,
          world_allgather_blocks,
          world_first_failure,
          world_send_next,
          world_receive_previous,
          world_broadcast_last,
          world_allgather_counts};
}

}  // namespace kt::mpi

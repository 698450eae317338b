/*
 * Gathers who takes part in an MPI run and shares results, errors and data between the processes.
 * world_of fills the World that the other functions work from. process_name, on_one_host and
 * block_layout compute locally, while the others are collective: every process of the communicator
 * must enter them in the same order, or the rest wait. The broadcasts send sizes before contents,
 * so that receivers can resize first.
 */
#include "mpi/world.h"

#include <algorithm>

namespace kt::mpi {

namespace {

// MPI counts are int: long arrays travel in pieces.
constexpr std::int64_t piece = std::int64_t{1} << 27;

void broadcast_doubles(const World& world, std::vector<double>& v, std::int64_t size) {
  v.resize(static_cast<std::size_t>(size));
  // Every process has the same size here, so all make the same number of calls. A size of 2^27 + 5
  // takes two, of 2^27 and 5 values; a size of 0 takes none.
  for (std::int64_t at = 0; at < size; at += piece) {
    const std::int64_t count = size - at < piece ? size - at : piece;
    MPI_Bcast(v.data() + at, static_cast<int>(count), MPI_DOUBLE, 0, world.comm);
  }
}

void broadcast_string(const World& world, std::string& s, int root) {
  // Only the root's length survives the broadcast; the root's own resize then changes nothing.
  int length = static_cast<int>(s.size());
  MPI_Bcast(&length, 1, MPI_INT, root, world.comm);
  s.resize(static_cast<std::size_t>(length));
  MPI_Bcast(s.data(), length, MPI_CHAR, root, world.comm);
}

}  // namespace

World world_of(MPI_Comm comm) {
  World world{comm, 0, 1, {}};
  MPI_Comm_rank(comm, &world.rank);
  MPI_Comm_size(comm, &world.ranks);
  char mine[MPI_MAX_PROCESSOR_NAME] = {};
  int length = 0;
  MPI_Get_processor_name(mine, &length);
  std::vector<char> all(static_cast<std::size_t>(world.ranks) * MPI_MAX_PROCESSOR_NAME);
  // Slots of one fixed width spare an exchange of name lengths; the zero fill of `mine` ends each
  // name.
  MPI_Allgather(mine, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME,
                MPI_CHAR, comm);
  for (int r = 0; r < world.ranks; ++r) {
    const char* name = all.data() + static_cast<std::size_t>(r) * MPI_MAX_PROCESSOR_NAME;
    world.hosts.emplace_back(name, std::find(name, name + MPI_MAX_PROCESSOR_NAME, '\0'));
  }
  return world;
}

std::string process_name(const World& world, int rank) {
  return "process " + std::to_string(rank) + " on host " +
         world.hosts[static_cast<std::size_t>(rank)];
}

bool on_one_host(const World& world) {
  for (const std::string& host : world.hosts)
    if (host != world.hosts.front()) return false;
  return true;
}

bool all_succeeded(const World& world, const std::string& error, std::string& message) {
  // A process without an error offers world.ranks, which is above every rank, so the minimum is
  // the lowest failing rank. With 4 processes and errors on 1 and 3, the offers 4, 1, 4, 3 give 1.
  const int mine = error.empty() ? world.ranks : world.rank;
  int first = 0;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, world.comm);
  if (first == world.ranks) return true;
  message = error;
  // Replaces each process's own error, possibly empty, by that of `first`.
  broadcast_string(world, message, first);
  if (first != 0 || !on_one_host(world)) message = process_name(world, first) + ": " + message;
  return false;
}

void broadcast_data(const World& world, kt::io::DataSet& data) {
  int header[3] = {data.d, data.n, data.has_targets ? 1 : 0};
  MPI_Bcast(header, 3, MPI_INT, 0, world.comm);
  data.d = header[0];
  data.n = header[1];
  data.has_targets = header[2] != 0;
  // Widened before multiplying, since d * n can exceed an int.
  broadcast_doubles(world, data.X, std::int64_t{data.d} * data.n);
  // Without targets the size 0 empties y everywhere.
  broadcast_doubles(world, data.y, data.has_targets ? data.n : 0);
}

void broadcast_model(const World& world, kt::io::Model& model) {
  int header[2] = {model.d, model.n};
  MPI_Bcast(header, 2, MPI_INT, 0, world.comm);
  model.d = header[0];
  model.n = header[1];
  double values[5] = {model.kernel_scale, model.bias, model.ridge, model.tol, model.cache_budget};
  MPI_Bcast(values, 5, MPI_DOUBLE, 0, world.comm);
  model.kernel_scale = values[0];
  model.bias = values[1];
  model.ridge = values[2];
  model.tol = values[3];
  model.cache_budget = values[4];
  broadcast_string(world, model.trainer, 0);
  broadcast_doubles(world, model.alpha, model.n);
  broadcast_doubles(world, model.X, std::int64_t{model.d} * model.n);
}

BlockLayout block_layout(const World& world, std::int32_t n) {
  BlockLayout layout;
  for (int r = 0; r < world.ranks; ++r) {
    const IndexRange block = rank_block(world, r, n);
    layout.counts.push_back(block.end - block.begin);
    layout.displacements.push_back(block.begin);
  }
  return layout;
}

}  // namespace kt::mpi

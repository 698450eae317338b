/*
 * Sizes one process's vectors for the reduced system, then points a ReducedWorkspace at their
 * storage. The pointers are taken only once every resize has succeeded, so resizing a vector later
 * would leave `work` dangling.
 */
#include "mpi/rank_krylov.h"

#include <new>

#include "core/call_contract.h"

namespace kt::mpi {

std::string allocate_rank_krylov(const World& world, std::int32_t n, double cache_budget,
                                 RankKrylovArrays& arrays) {
  const std::int32_t g = n - 1;
  const IndexRange rows = rank_block(world, world.rank, g);
  const std::int32_t stored = working_size(cache_budget, g, rows.end - rows.begin);
  try {
    // The product is formed in 64 bits: 50,000 stored rows of 50,000 entries make 2,500,000,000,
    // beyond a 32-bit integer.
    arrays.row_block.resize(static_cast<std::size_t>(std::int64_t{stored} * g));
    arrays.sq_norms.resize(static_cast<std::size_t>(n));
    arrays.last_column.resize(static_cast<std::size_t>(n));
    for (auto* v : {&arrays.residual, &arrays.previous, &arrays.direction, &arrays.product})
      v->resize(static_cast<std::size_t>(g));
  } catch (const std::bad_alloc&) {
    // Releases whichever vectors had already grown before the failure.
    arrays = RankKrylovArrays{};
    return "not enough memory for the scratch arrays; lower --cache";
  }
  arrays.work = {stored,
                 arrays.row_block.data(),
                 arrays.sq_norms.data(),
                 arrays.last_column.data(),
                 arrays.residual.data(),
                 arrays.previous.data(),
                 arrays.direction.data(),
                 arrays.product.data()};
  return {};
}

}  // namespace kt::mpi

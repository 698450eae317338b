// This process's arrays for krylov_fit across the processes of an MPI run
// (krylov_fit_solve with a ProcessSpan, krylov_fit/cg_solver.h).
//
// Process r owns the block rank_block(r) of the g rows of the reduced
// matrix (krylov_fit/reduced_system.h) and stores as many of the block's
// first rows as its cache allows; the vectors are whole on every process.
#pragma once

#include <string>
#include <vector>

#include "krylov_fit/reduced_system.h"
#include "mpi/world.h"

namespace kt::mpi {

struct RankKrylovArrays {
  std::vector<double> row_block;                               // stored * g
  std::vector<double> sq_norms, last_column;                   // n
  std::vector<double> residual, previous, direction, product;  // g
  ReducedWorkspace work{};                                     // over the vectors above
};

// Allocates this process's arrays for n patterns; cache_budget
// (working_size's units) is per process and limits the stored rows of its
// block.  Returns an error message, empty on success; call all_succeeded
// after it.
std::string allocate_rank_krylov(const World& world, std::int32_t n, double cache_budget,
                                 RankKrylovArrays& arrays);

}  // namespace kt::mpi

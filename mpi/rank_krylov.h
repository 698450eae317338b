// krylov_fit across MPI processes, each on a team of threads.
//
// Process r owns the block rank_block(r) of the g rows of the reduced
// matrix (krylov_fit/reduced_system.h), stores as many of the block's
// first rows as its cache allows and recomputes the others.  Each product
// A p: every process computes its rows, its workers splitting them, each
// row summed by the operations of apply_reduced_matrix; one MPI_Allgatherv
// assembles the whole product on every process; then every process runs
// the same O(n) steps of the loop (krylov_fit/cg_solver.h) on whole
// vectors, including direction' * product over ascending rows.  No sum is
// split, so the iterates have the bits of the one-process solver, and the
// final values are computed on process 0 from whole vectors.
#pragma once

#include <string>

#include "core/pair/pair_steps.h"
#include "krylov_fit/cg_solver.h"
#include "mpi/world.h"

namespace kt::mpi {

struct RankKrylovArrays;  // rank_krylov.cpp

struct RankKrylovRun {
  const TrainingProblem* problem;
  World world;
  std::int32_t threads;  // per process
  RankKrylovArrays* arrays;
};

// Allocates this process's arrays; cache_budget (working_size's units) is
// per process and limits the stored rows of its block.  Returns an error
// message, empty on success; call all_succeeded after it.
std::string prepare_rank_krylov(RankKrylovRun& run, double cache_budget);
void release_rank_krylov(RankKrylovRun& run);

// The whole training; every output is written on every process (each
// from whole vectors, so the same on all).
ReducedRunInfo rank_krylov_solve(RankKrylovRun& run, const TrainingResults& results);

}  // namespace kt::mpi

// The MPI calls behind a ProcessSpan (core/problem/training_problem.h):
// what a trainer needs to run across the processes of this MPI run.  The
// numerics never include mpi.h; they move their data through these
// calls, and the front door agrees through them that every process has
// its scratch arrays.
#pragma once

#include "core/problem/training_problem.h"
#include "mpi/world.h"

namespace kt::mpi {

// A span over every process of `world`, which must outlive it.  Its
// exchanges are watched by the world's watchdog, if it has one, whose clock
// of this process's work starts here.
ProcessSpan process_span(const World& world);

}  // namespace kt::mpi

// The four trainers by name, for the front ends that choose one at run
// time (pairfit, pairfit-mpi, the Python module, the benchmarks).  A MEX
// file names its own description instead and links its own solver alone.
#pragma once

#include <string_view>

#include "trainers/training_run.h"

namespace kt {

// "pairfit_maxviol", "pairfit_maxgain", "krylov_fit" or "cholesky_fit"; null for
// another name.
const TrainerDescription* find_trainer(std::string_view name);

// The same trainers on their plain reference loops.
const TrainerDescription* find_reference_trainer(std::string_view name);

}  // namespace kt

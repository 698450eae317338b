// The direct trainer as the front door (training/) runs it.
#pragma once

#include "training/training_run.h"

namespace kt {

extern const TrainerDescription cholesky_trainer;

namespace reference {

// The same trainer on its plain reference loops, for tests and benchmarks.
extern const TrainerDescription cholesky_trainer;

}  // namespace reference

}  // namespace kt

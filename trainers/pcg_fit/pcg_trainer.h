// The preconditioned conjugate-gradient trainer as the front door
// (trainers/) runs it.
#pragma once

#include "core/problem/trainer_description.h"

namespace kt {

extern const TrainerDescription pcg_trainer;

namespace reference {

// The same trainer on its plain reference products, for tests and benchmarks.
extern const TrainerDescription pcg_trainer;

}  // namespace reference

}  // namespace kt

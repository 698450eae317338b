// The second-order pair trainer as the front door (trainers/) runs it.
#pragma once

#include "core/problem/trainer_description.h"

namespace kt {

extern const TrainerDescription maxgain_trainer;

namespace reference {

// The same trainer on its plain reference loops, for tests and benchmarks.
extern const TrainerDescription maxgain_trainer;

}  // namespace reference

}  // namespace kt

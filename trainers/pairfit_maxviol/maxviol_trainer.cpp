/*
 * Binds the same scratch layout and the same two names to a team solver and to its plain
 * reference, giving two descriptions that differ in the solve function.
 */
#include "trainers/pairfit_maxviol/maxviol_trainer.h"

#include "core/pair/pair_description.h"
#include "trainers/pairfit_maxviol/maxviol_solver.h"

namespace kt {

const TrainerDescription maxviol_trainer =
    pair_trainer<pairfit_maxviol_scratch, pairfit_maxviol_solve>("pairfit_maxviol", "maxviol");

namespace reference {

const TrainerDescription maxviol_trainer =
    pair_trainer<pairfit_maxviol_scratch, reference::pairfit_maxviol_solve>("pairfit_maxviol",
                                                                            "maxviol");

}  // namespace reference

}  // namespace kt

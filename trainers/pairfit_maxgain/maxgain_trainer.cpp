/*
 * Fills two trainer descriptions from one scratch layout and two solvers, the team's and the plain
 * reference; both carry the same two names, so the namespace tells them apart.
 */
#include "trainers/pairfit_maxgain/maxgain_trainer.h"

#include "core/pair/pair_description.h"
#include "trainers/pairfit_maxgain/maxgain_solver.h"

namespace kt {

const TrainerDescription maxgain_trainer =
    pair_trainer<pairfit_maxgain_scratch, pairfit_maxgain_solve>("pairfit_maxgain", "maxgain");

namespace reference {

const TrainerDescription maxgain_trainer =
    pair_trainer<pairfit_maxgain_scratch, reference::pairfit_maxgain_solve>("pairfit_maxgain",
                                                                            "maxgain");

}  // namespace reference

}  // namespace kt

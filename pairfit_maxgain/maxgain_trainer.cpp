/*
 * Describes the trainer twice, with the production solver and with the reference one. Both entries
 * share name, workspace type, scratch function and warning; only the function handed to solve_pair
 * differs.
 */
#include "pairfit_maxgain/maxgain_trainer.h"

#include "pairfit_maxgain/maxgain_solver.h"
#include "training/pair_trainers.h"

namespace kt {

const TrainerDescription maxgain_trainer{
    "pairfit_maxgain", 1, false, 64,
    bytes_of_scratch<PairWorkspace, pairfit_maxgain_scratch>,
    run_on_scratch<PairWorkspace, pairfit_maxgain_scratch, solve_pair<pairfit_maxgain_solve>>,
    pair_warning};

namespace reference {

// The namespace, not the name string, tells this entry apart.
const TrainerDescription maxgain_trainer{
    "pairfit_maxgain", 1, false, 64,
    bytes_of_scratch<PairWorkspace, pairfit_maxgain_scratch>,
    run_on_scratch<PairWorkspace, pairfit_maxgain_scratch,
                   solve_pair<reference::pairfit_maxgain_solve>>,
    pair_warning};

}  // namespace reference

}  // namespace kt

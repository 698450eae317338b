/*
 * Describes the trainer twice, with the production solver and with the reference one. Both entries
 * share name, workspace type, scratch function and warning; only the function handed to solve_pair
 * differs.
 */
#include "pairfit_maxviol/maxviol_trainer.h"

#include "pairfit_maxviol/maxviol_solver.h"
#include "training/pair_trainers.h"

namespace kt {

const TrainerDescription maxviol_trainer{
    "pairfit_maxviol", 1, false, 64,
    bytes_of_scratch<PairWorkspace, pairfit_maxviol_scratch>,
    run_on_scratch<PairWorkspace, pairfit_maxviol_scratch, solve_pair<pairfit_maxviol_solve>>,
    pair_warning};

namespace reference {

// The namespace, not the name string, tells this entry apart.
const TrainerDescription maxviol_trainer{
    "pairfit_maxviol", 1, false, 64,
    bytes_of_scratch<PairWorkspace, pairfit_maxviol_scratch>,
    run_on_scratch<PairWorkspace, pairfit_maxviol_scratch,
                   solve_pair<reference::pairfit_maxviol_solve>>,
    pair_warning};

}  // namespace reference

}  // namespace kt

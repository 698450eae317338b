// cholesky_fit's two entries beyond one training, through the front door
// (trainers/training_run.h) as a training goes: the trainer's refusal
// before anything is allocated (a budget below its matrix), its workspace
// in one zero-filled buffer taken before the clock starts (a buffer that
// cannot be had is an out_of_memory outcome), the clock around the solver,
// and the problem's monitor polled after the fill and before every block of
// each factor, as in a training.  For Python's many-target fit and the
// cross-validation of pairfit, which keep no workspace or clock of their
// own.
#pragma once

#include <cstdint>

#include "trainers/cholesky_fit/cholesky_trainer.h"
#include "trainers/training_run.h"

namespace kt {

// Factor once, solve for many targets: cholesky_fit on `problem` for every
// target vector of `targets`, one kernel matrix and one factor for all.
// Each target's outputs have the bits of cholesky_fit on that target alone,
// and the outcome is that of such a training (its iterations, error and
// stop), with the elapsed time of the whole call.  On refused,
// out_of_memory, interrupted or failed no output is written.
TrainingOutcome cholesky_fit_targets(const TrainingProblem& problem,
                                     const CholeskyTargets& targets, double cache_budget);

// Refactor with a new ridge: cholesky_fit on `problem` for each of `count`
// ridges (problem.ridge is not read), the kernel matrix formed once for
// all.  Ridge r's outputs go to results[r] and its outcome to outcomes[r]:
// that of a fresh training with that ridge, outputs and outcome alike (a
// pivot not above 0 fails that ridge alone), its elapsed time its own
// factor and solves (the first one's with the kernel values).  When the
// call is refused or its buffer cannot be had, every ridge's outcome is the
// call's; when the monitor ends a ridge's run the later ridges do not run,
// their outcomes interrupted after 0 iterations.  Returns the call's
// outcome: refused, out_of_memory, interrupted, or at_tol with the blocks
// of every factor and the elapsed time of the whole call.
TrainingOutcome cholesky_fit_ridges(const TrainingProblem& problem, const double* ridges,
                                    std::int32_t count, double cache_budget,
                                    const TrainingResults* results, TrainingOutcome* outcomes);

}  // namespace kt

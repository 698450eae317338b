// The front door of every training: one host-free routine that runs one
// trainer on one problem and hands back the run's figures, for the MEX
// gateways, pairfit, pairfit-mpi, the Python module, the benchmarks and the
// tests alike.  The trainers describe themselves
// (core/problem/trainer_description.h), each in its own folder, so that a
// MEX file links its own solver alone; trainers/trainer_table.h finds them
// by name.  A trainer may refuse a problem before anything is allocated
// (cholesky_fit: a budget below its matrix), and a run may end in an error
// (cholesky_fit: a pivot not above 0); the front ends raise both as errors,
// as they raise an out-of-memory.
#pragma once

#include <cstdint>

#include "core/problem/trainer_description.h"

namespace kt {

// The figures of one run; the values themselves are in the TrainingResults.
struct TrainingOutcome {
  double iterations = 0.0;
  TrainingStop stop = TrainingStop::at_tol;
  TrainingWarning warning;
  TrainingError error;           // refused or failed: what the front end raises
  double elapsed_seconds = 0.0;  // between the two readings of the clock
  std::int64_t fills = 0;
  std::int32_t failed_process = -1;  // out_of_memory across processes (SolverRun)
};

// Runs `trainer` on `problem` (whose monitor, threads and other knobs the
// caller has set) with the working size that cache_budget gives, writing
// every output of `results`.  On out_of_memory or refused nothing ran and
// nothing is held; otherwise every scratch array has been released when it
// returns.  On failed no output is written.
TrainingOutcome run_training(const TrainerDescription& trainer, const TrainingProblem& problem,
                             double cache_budget, const TrainingResults& results,
                             const ScratchAllocator& allocator, double iteration_limit = 0.0);

// The same with the scratch arrays cut from one zero-filled buffer that is
// taken (and every page of it written) before the clock starts, as a host's
// allocator gives them: what the programs and the benchmarks use.  A buffer
// that cannot be had ends the run as out_of_memory; a refusal comes before
// the buffer.
TrainingOutcome run_training_in_buffer(const TrainerDescription& trainer,
                                       const TrainingProblem& problem, double cache_budget,
                                       const TrainingResults& results,
                                       double iteration_limit = 0.0);

// The trainer's refusal of `problem` with this budget, if it has one: an
// outcome with stop refused and its error; stop at_tol and no error when
// the trainer takes the problem.  run_training and run_training_in_buffer
// ask it first.
TrainingOutcome refusal_of(const TrainerDescription& trainer, const TrainingProblem& problem,
                           double cache_budget);

// A run of a trainer's solver in the place of trainer.run: run lists and
// carves the trainer's scratch arrays from stage.allocator and reads the
// clock into stage, as trainer.run does (run_on_listed_scratch).  One
// training is trainer.run itself (OneTraining); cholesky_fit's many targets
// and ridges (trainers/cholesky_fit/cholesky_runs.h) bring runs of their own
// through the same door.
struct SolverCall {
  const void* context;
  SolverRun (*run)(const void* context, const TrainingProblem& problem, double cache_budget,
                   TrainingStage& stage);
};

// The call of one training: trainer.run writing `results`.
struct OneTraining {
  const TrainerDescription* trainer;
  TrainingResults results;
  double iteration_limit;

  static SolverRun run(const void* context, const TrainingProblem& problem, double cache_budget,
                       TrainingStage& stage) {
    const auto& one = *static_cast<const OneTraining*>(context);
    return one.trainer->run(problem, cache_budget, one.results, one.iteration_limit, stage);
  }
  SolverCall call() const { return {this, run}; }
};

// run_training and run_training_in_buffer with `call` in the place of
// trainer.run: the same refusal, scratch, clock and figures, and the
// trainer's error or warning from the SolverRun that call returns.
TrainingOutcome run_solver_call(const TrainerDescription& trainer, const TrainingProblem& problem,
                                double cache_budget, const SolverCall& call,
                                const ScratchAllocator& allocator);
TrainingOutcome run_solver_call_in_buffer(const TrainerDescription& trainer,
                                          const TrainingProblem& problem, double cache_budget,
                                          const SolverCall& call);

// The outcome of one run of the trainer's solver between two readings of
// the clock: its figures, and the trainer's error (failed) or warning
// (stopped before tol).  What run_solver_call returns after the refusal.
TrainingOutcome outcome_of_run(const TrainerDescription& trainer, const SolverRun& run,
                               std::int64_t start_ms, std::int64_t end_ms);

}  // namespace kt

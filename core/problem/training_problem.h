// The records that travel between a caller and a trainer: the problem with
// the settings of its run, and where the results go.  Every front end (the
// MEX gateways, pairfit, pairfit-mpi, the Python module, the benchmarks and
// the tests) fills these and nothing else; every trainer reads them.
//
// The knobs of a run (threads, the grains below which work is not split,
// the SIMD target, the processes it spans) are values here, set by the
// caller: no trainer reads the environment or a process-global setting.
// None of them changes a bit of the results.
#pragma once

#include <cstdint>

#include "core/kernel/simd_dispatch.h"
#include "core/run_monitor.h"

namespace kt {

// The least work that each worker of a team must get, per kind of loop, so
// that the work outweighs the team's synchronisation.  The defaults come
// from the benchmarks (benchmarks/train_driver.cpp, on 15 cores):
// pair_patterns: with chunks of 256 patterns the pair trainers gain from
// n = 2000 on (0.43 s on one thread, 0.25 s on twelve), with 1024 not
// before n = 4000.  pair_workers: past a dozen the last workers bring
// nothing measurable at n = 10000 (the sweeps are bound by memory) and are
// the likeliest to be interrupted by the system.  reduced_entries: 2^17
// entries of the reduced matrix per worker: at n = 1000 a team is twice as
// fast as one thread, at n = 500 one thread is still faster.
// predict_values: kernel values per worker of a prediction.
// product_values: kernel values of one symmetric product of pcg_fit per
// worker (the same tiles as a prediction's, and the set-up's rounds and
// each iteration's vector work scale with them), provisionally
// predict_values' figure: at n = 300 (45150 values, one worker) a team of
// all 15 cores on a loaded machine once took 0.72 s where one thread took
// 0.014 s, waiting at its barriers.
// Tests pass
// small grains to run large teams on small problems.  spin_pauses: the
// pause instructions a waiting worker spins before it sleeps
// (benchmarks/competing_load.py measures it).
struct TeamGrains {
  std::int64_t pair_patterns = 256;
  std::int32_t pair_workers = 12;
  std::int64_t reduced_entries = std::int64_t{1} << 17;
  std::int64_t predict_values = std::int64_t{1} << 16;
  std::int64_t product_values = std::int64_t{1} << 16;
  std::int32_t spin_pauses = 1 << 12;
};

// Sees, and may overrule, the pair trainers' team size (core/pair/
// pair_worker.h): called on worker 0 at each iteration's last exchange
// (iteration 0: the set-up's) with the workers now taking part, out of
// `size` started, and the plan that the team's measured lateness gives for
// the next resize point; returns the plan to follow (clamped to 1 .. size).
// Tests shrink and grow a team at chosen iterations with it, and the
// benchmarks record the team's size.
struct TeamSchedule {
  std::int32_t (*plan)(void* context, std::int32_t iteration, std::int32_t workers,
                       std::int32_t size, std::int32_t measured);
  void* context;
};

// How a run spans the processes of a distributed program (pairfit-mpi).
// Process `rank` of `ranks` owns the block team_range(rank, ranks, count)
// of every index range it splits; the two calls move data between the
// processes and return when every process has made the same call.  A run
// of one process has no span (TrainingProblem::span is null).  The numerics
// never name the transport: the distributed program supplies the calls.
struct ProcessSpan {
  std::int32_t rank;
  std::int32_t ranks;
  void* context;
  // Every process's `bytes` bytes at `mine`, in process order, into `all`
  // (ranks * bytes).
  void (*allgather)(void* context, const void* mine, void* all, std::int32_t bytes);
  // `whole` holds count doubles of which this process has filled its own
  // block; afterwards every process holds every block.
  void (*allgather_blocks)(void* context, double* whole, std::int32_t count);
  // The lowest process whose `failed` is true, or -1 when no process's is:
  // every process makes the call and learns the same answer.  The front door
  // (trainers/training_run.h) asks it once its scratch arrays are taken, so
  // that no process starts a run that another cannot join.  May be null
  // (every process then decides alone).
  std::int32_t (*first_failure)(void* context, bool failed) = nullptr;
  // A chain through the processes in order: process rank + 1 receives the
  // count doubles that this one sends, and a process receives only what
  // the one before it sent.  broadcast_last gives every process the count
  // doubles of the last process.  May be null (a trainer then keeps to the
  // gathers above).
  void (*send_next)(void* context, const double* data, std::int32_t count) = nullptr;
  void (*receive_previous)(void* context, double* data, std::int32_t count) = nullptr;
  void (*broadcast_last)(void* context, double* data, std::int32_t count) = nullptr;
  // `whole` holds process p's counts[p] doubles from offsets[p] on, of
  // which this process has filled its own; afterwards every process holds
  // every process's.  May be null, as the chain may.
  void (*allgather_counts)(void* context, double* whole, const std::int32_t* counts,
                           const std::int32_t* offsets) = nullptr;
};

// The training problem as a front end hands it over; everything read only.
struct TrainingProblem {
  const double* X;  // d by n patterns, column after column
  const double* y;  // n targets
  std::int32_t d;
  std::int32_t n;
  double kernel_scale;
  double ridge;
  double tol;
  // Threads the solver may use (1: it starts none); the results do not
  // depend on it.
  std::int32_t threads = 1;
  // Polled between iterations when set.
  const RunMonitor* monitor = nullptr;
  TeamGrains grains{};
  // The SIMD target of every fast path of the run: an index into the
  // compiled targets (core/kernel/simd_dispatch.h), or simd_best for the
  // best one that this processor supports.  Every target gives the same bits.
  std::int32_t simd_target = simd_best;
  // Null unless the run spans processes.
  const ProcessSpan* span = nullptr;
  // Null but in tests: the team then follows the lateness it measures.
  const TeamSchedule* team_schedule = nullptr;
};

// Where a trainer writes its results: the data of the host's output arrays.
struct TrainingResults {
  double* alpha;  // n values, built in place
  double* bias;
  double* kernel_evaluations;
  double* primal_objective;
  double* dual_objective;
};

}  // namespace kt

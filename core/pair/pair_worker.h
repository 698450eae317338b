// The pieces that the pair trainers' loops are written from, once for every
// way a run is laid out: on the caller alone, on a team of threads
// (core/team/team.h), and across the processes of a distributed run.
//
// Every worker runs the whole pair loop on the same scalars: it knows the
// pair, computes the step from the three kernel values and advances its own
// copy of the cache's maps, so all workers take the same decisions without
// telling each other.  What is split is the patterns.  The process owns the
// block team_range(rank, ranks, n) of them (all of them without a span):
// its workspace holds that block of every cached column, of the gradient
// and of the gain.  Worker w of its team owns the chunk team_range(w) of the
// block, and fills, updates and scans only that chunk.  The chunks' scans
// meet in one exchange per scan (core/pair/scan_exchange.h), which gives
// every worker exactly the single scan's pair; the values at the scanned
// indices travel with the scans, so no worker reads another's chunk while
// it may be written.  alpha (whole on every process) and the final values
// belong to worker 0.
//
// A team of one is the caller itself: its chunk is the whole block, and it
// starts no thread.  Each value is formed by the same operations at every
// team size and process count, so the results are the same bits.
//
// The team's size follows the CPUs that are free.  On a busy machine a
// worker that the system preempts holds up every exchange until it runs
// again, so the workers taking part may change at each iteration's last
// exchange (the resize point):
// - Every worker tells in its next record whether its wait at an exchange
//   slept team_late_microseconds or more (someone was late).
// - At each resize point worker 0 publishes a plan, the number of workers
//   taking part from the next resize point on (core/pair/team_sizer.h):
//   waits that slept team_late_microseconds or more (a worker held up by a
//   time slice of the system's scheduler) twice within 20 ms take one
//   worker off at once; one more is tried only after a quiet time without
//   lateness, one fewer now and then, each timed against the settled size
//   and kept only when faster by a margin beyond the timing's noise.  A
//   test can dictate the plan instead (TeamSchedule in
//   core/problem/training_problem.h).
// - At the resize point where the plan takes effect, a worker beyond it
//   publishes its record and leaves without reading anything; it sleeps
//   until worker 0 calls it back or ends the run.  Those that remain
//   re-split the block into as many chunks as they are.  Worker 0 calls a
//   worker back by handing it a copy of its cache maps and of its view of
//   the run as it stands after that exchange; the worker goes on from
//   there as if it had never left.
// Worker 0 never leaves.  Since the fold of the chunks' records does not
// depend on where the chunks begin and end, the results are the same bits
// whoever takes part.
#pragma once

#include <cstdint>

#include "core/pair/pair_steps.h"
#include "core/pair/scan_exchange.h"
#include "core/pair/team_sizer.h"
#include "core/team/team.h"

namespace kt {

// Worker 0's monitor, answered to the team.
struct alignas(64) MonitorAnswer {
  bool stop;
  TeamFlag ready;  // the poll this answer belongs to
};

// What worker 0 hands a worker that it calls back into the team, or tells
// it at the end of the run: the run as it stands after the resize point.
struct alignas(64) RejoinCell {
  TeamFlag ticket;  // raised by one for every call back and for the end
  bool ended;
  std::int32_t workers;       // taking part from here on
  std::int32_t next_workers;  // the plan published at this resize point
  std::int32_t i_lo;
  std::int32_t i_up;
  std::uint32_t crossing;
  GradientExtremes extremes;
  PairRunInfo info;
};

// The state that the workers of one run share.
struct PairTeam {
  Team team;
  const TrainingProblem* problem;
  PairWorkspace* work;
  const TrainingResults* results;
  std::int32_t iteration_limit;
  IndexRange block;           // this process's patterns
  std::int32_t* worker_maps;  // (size - 1) * (n + slot_count): the maps of workers 1..
  ScanSlot* slots;            // the exchange's, 2 * size + 1
  MonitorAnswer* answer;
  RejoinCell* rejoin;  // one per worker
  ScanExchange exchange;
  TeamSizer sizer;   // worker 0's
  PairRunInfo info;  // worker 0's, handed back
};

// This process's patterns: all of them unless the problem spans processes.
IndexRange pair_block(const TrainingProblem& problem);

// The workers worth using for a pair trainer on this problem: 1 when it
// asks for one thread or its block is too small to gain.
std::int32_t pair_team_workers(const TrainingProblem& problem);

// A team of one on the caller, with nothing allocated.
PairTeam pair_team_of_one(const TrainingProblem& problem, PairWorkspace& work,
                          const TrainingResults& results, std::int32_t iteration_limit);

// Starts a team for the run (the maps and scan slots allocated first); a
// team of one when `workers` is 1 or nothing could be started or allocated.
PairTeam start_pair_team(const TrainingProblem& problem, PairWorkspace& work,
                         const TrainingResults& results, std::int32_t iteration_limit,
                         std::int32_t workers);
void stop_pair_team(PairTeam& team);

// One worker's view of the run.  Chunk indices are the block's own (0 at
// the block's first pattern, `base`); the cache's slot columns, the
// gradient and the gain hold `stride` entries of the block each.
struct PairWorker {
  PairTeam* team;
  int worker;
  IndexRange chunk;
  std::int32_t base;
  std::int32_t stride;
  bool first_chunk;   // the chunk that starts at pattern 0
  ColumnCache cache;  // the shared slot columns, this worker's maps
  KernelData data;
  std::int32_t i_lo;  // the latest merged scans
  std::int32_t i_up;
  std::uint32_t crossing;  // exchanges so far
  std::int64_t fills;
  std::int32_t workers;       // taking part now
  std::int32_t next_workers;  // taking part from the next resize point on
  bool late;                  // this worker's latest wait found someone late
  bool left;                  // left the team and the run has ended
  std::uint32_t tickets;      // calls back and ends received
};

PairWorker pair_worker(PairTeam& team, int worker);

// The set-up: squared norms and alpha = +0.0 on this worker's share of all
// n patterns, gradient = -y and an empty cache on its chunk; then the first
// scans, merged.
GradientExtremes worker_pair_setup(PairWorker& me);

// fetch_column on this worker's chunk: on a miss the chunk of the column is
// filled into the slot of `counter`, not yet bound.  The column is the
// block's (entry k for pattern base + k).
ColumnLookup fetch_column_chunk(PairWorker& me, double ridge, std::int32_t pattern,
                                std::int32_t counter);

// The two gradient updates of an iteration on this worker's chunk, then
// the merged scans.  gradient[k] = gradient[k] - step * (column of
// `first`)[k], then gradient[k] = step * (column of `second`)[k] +
// gradient[k], then the scans.  The column of `first` has been fetched and
// bound into first_slot; the column of `second` is looked up only now,
// after that bind, and on a miss filled into the slot of `counter` and
// bound once it has been read.  Both updates and the scans take one pass
// over the chunk whenever the two columns can be resident together; only
// when the fill for `second` must overwrite first_slot is the first update
// made on its own, before that fill.  When the problem's monitor is due,
// worker 0 polls it with the merged scans and every worker learns its
// answer: info.interrupted.
GradientExtremes worker_update_gradient_with_pair(PairWorker& me, double ridge, double step,
                                                  std::int32_t first_slot, std::int32_t second,
                                                  std::int32_t counter, PairRunInfo& info);

// The second-order gain on this worker's chunk against the column of
// i_first (its chunk filled), then the merged partner; *partner_gradient
// receives gradient[partner].
std::int32_t worker_gain_and_partner(PairWorker& me, const double* column, double g,
                                     std::int32_t i_first, double* partner_gradient);

// The end of a worker's loop: worker 0 leaves the index cells as the
// reference loop does, writes the final values from the whole gradient
// (gathered from every process when the run spans several) and hands its
// run info to the team; the others have nothing left to do.
void finish_pair_worker(PairWorker& me, const GradientExtremes& extremes, PairRunInfo info);

// The loop of both pair trainers on one worker: the set-up; then, while
// the scans show half a spread above tol and the iteration limit allows,
// extremes = iteration(extremes, slot_counter, info), the trainer's own
// step, which ends with worker_update_gradient_with_pair; then the end.
template <class Iteration>
void pair_worker_loop(PairWorker& me, Iteration iteration) {
  const TrainingProblem& problem = *me.team->problem;
  GradientExtremes extremes = worker_pair_setup(me);
  PairRunInfo info{0, false};
  std::int32_t slot_counter = -1;
  while (pair_should_continue(extremes, problem.tol) &&
         begin_pair_iteration(info, slot_counter, me.team->iteration_limit)) {
    extremes = iteration(static_cast<const GradientExtremes&>(extremes), slot_counter, info);
    if (info.interrupted || me.left) break;
    // A worker called back into the team takes over worker 0's count.
    slot_counter = 2 * info.iterations - 1;
  }
  finish_pair_worker(me, extremes, info);
}

// Runs loop(worker) for a pair trainer's run: on a team when the problem
// asks for threads and is large enough, otherwise on the caller alone.
// Returns worker 0's run info.
template <class Loop>
PairRunInfo run_pair_loop(const TrainingProblem& problem, PairWorkspace& work,
                          const TrainingResults& results, std::int32_t iteration_limit, Loop loop) {
  const std::int32_t workers = pair_team_workers(problem);
  if (workers > 1) {
    PairTeam team = start_pair_team(problem, work, results, iteration_limit, workers);
    auto task = [&](int worker) {
      PairWorker me = pair_worker(team, worker);
      loop(me);
    };
    team_run(team.team, task);
    const PairRunInfo info = team.info;
    stop_pair_team(team);
    return info;
  }
  PairTeam team = pair_team_of_one(problem, work, results, iteration_limit);
  PairWorker me = pair_worker(team, 0);
  loop(me);
  return team.info;
}

}  // namespace kt

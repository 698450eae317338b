// The pair trainers on a team of threads (core/team/team.h).
//
// Every worker runs the whole pair loop on the same scalars: it knows the
// pair, computes the step from the three kernel values and advances its own
// copy of the cache's maps, so all workers take the same decisions without
// telling each other.  What is split is the patterns: worker w owns the
// chunk team_range(w) of every column and of the gradient and gain, and
// fills, updates and scans only that chunk.  The chunks' scans meet at one
// barrier per scan and are folded in chunk order (core/team/chunk_scans.h),
// which gives exactly the single scan's pair; the values at the scanned
// indices travel with the scans, so no worker reads another's chunk while
// it may be written.  alpha and the final values belong to worker 0.
//
// Each value is formed by the operations of the one-thread path, so the
// results are the same bits at every team size.
#pragma once

#include <cstdint>

#include "core/pair/pair_steps.h"
#include "core/team/chunk_scans.h"
#include "core/team/team.h"

namespace kt {

// One worker's results of a scan, sent to worker 0.
struct alignas(64) WorkerScans {
  ChunkMin lo;
  ChunkMax up;
  ChunkMin gain;
  double gradient_at_gain;  // gradient[gain.index]
  TeamFlag ready;           // the exchange these results belong to
};

// What worker 0 sends back: the folded scans and the monitor's answer.
struct alignas(64) MergedScans {
  GradientExtremes extremes;
  std::int32_t i_lo;
  std::int32_t i_up;
  std::int32_t partner;
  double partner_gradient;
  bool stop;
  TeamFlag ready;
};

// The state that the workers of one run share.
struct PairTeam {
  Team team;
  const TrainingProblem* problem;
  PairWorkspace* work;
  const TrainingResults* results;
  std::int32_t iteration_limit;
  std::int32_t* worker_maps;  // (size - 1) * (n + slot_count): the maps of workers 1..
  WorkerScans* scans;         // one per worker
  MergedScans* merged;
  PairRunInfo info;           // worker 0's, handed back
};

// The workers worth using for a pair trainer on this problem: 1 when it
// asks for one thread or is too small to gain.
std::int32_t pair_team_workers(const TrainingProblem& problem);

// Starts a team for the run (the maps and scan slots allocated first); a
// team of one when `workers` is 1 or nothing could be started or allocated.
PairTeam start_pair_team(const TrainingProblem& problem, PairWorkspace& work,
                         const TrainingResults& results, std::int32_t iteration_limit,
                         std::int32_t workers);
void stop_pair_team(PairTeam& team);

// One worker's view of the run.
struct PairWorker {
  PairTeam* team;
  int worker;
  int workers;
  IndexRange chunk;
  ColumnCache cache;  // the shared slot columns, this worker's maps
  KernelData data;
  std::int32_t i_lo;  // the latest merged scans
  std::int32_t i_up;
  std::int32_t crossing;  // scans published so far
  std::int64_t fills;
};

PairWorker pair_worker(PairTeam& team, int worker);

// The team's set-up: squared norms, alpha = +0.0, gradient = -y and an empty
// cache, each on its chunk; then the first scans, merged.
GradientExtremes team_pair_setup(PairWorker& me);

// Each scan is one exchange: every worker sends its chunk's results to
// worker 0, which folds them in chunk order and sends the result back.
// No worker writes its results of the next exchange before it has read
// this one's, and worker 0 reads them all before it answers, so one slot
// per worker suffices.

// fetch_column on this worker's chunk: on a miss the chunk of the column is
// filled into the slot of `counter`, not yet bound.
ColumnLookup fetch_column_chunk(PairWorker& me, double ridge, std::int32_t pattern,
                                std::int32_t counter);

// update_gradient_with_pair on this worker's chunk, then the merged scans.
// When the problem's monitor is due, worker 0 polls it with the merged
// scans and every worker learns its answer: info.interrupted.
GradientExtremes team_update_gradient_with_pair(PairWorker& me, double ridge, double step,
                                                std::int32_t first_slot, std::int32_t second,
                                                std::int32_t counter, PairRunInfo& info);

// The end of a worker's loop: worker 0 leaves the index cells as the
// one-thread loop does, writes the final values and hands its run info to
// the team; the others have nothing left to do.
void finish_pair_worker(PairWorker& me, const GradientExtremes& extremes, PairRunInfo info);

// The second-order gain on this worker's chunk against the column of
// i_first (its chunk filled), then the merged partner; *partner_gradient
// receives gradient[partner].
std::int32_t team_gain_and_partner(PairWorker& me, const double* column, double g,
                                   std::int32_t i_first, double* partner_gradient);

}  // namespace kt

namespace kt {

// Runs on_worker(team, worker) on a team for this problem and returns true
// with worker 0's run info, or returns false without starting any thread
// when the problem asks for one thread, is too small to gain, or no second
// thread could be had: the caller then runs its one-thread loop.
template <class OnWorker>
bool run_on_pair_team(const TrainingProblem& problem, PairWorkspace& work,
                      const TrainingResults& results, std::int32_t iteration_limit,
                      OnWorker on_worker, PairRunInfo& info) {
  const std::int32_t workers = pair_team_workers(problem);
  if (workers <= 1) return false;
  PairTeam team = start_pair_team(problem, work, results, iteration_limit, workers);
  const bool started = team.team.size > 1;
  if (started) {
    auto task = [&](int worker) { on_worker(team, worker); };
    team_run(team.team, task);
    info = team.info;
  }
  stop_pair_team(team);
  return started;
}

}  // namespace kt

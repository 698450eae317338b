#include "core/pair/pair_team.h"

#include <cstdlib>
#include <new>

#include "core/kernel/kernel_simd.h"
#include "core/pair/pair_sweeps.h"
#include "core/team/thread_count.h"
#include "platform/aligned_memory.h"

namespace kt {

namespace {

inline bool owns(const IndexRange& chunk, std::int32_t k) { return chunk.begin <= k && k < chunk.end; }

// This worker's slot for the next exchange.  Consecutive exchanges use the
// two halves of the slots in turn: a worker writes a slot again only two
// exchanges later, when every worker has passed the exchange in between,
// and so has read the slot's previous contents.
WorkerScans& my_scans(PairWorker& me) {
  return me.team->scans[((me.crossing + 1) % 2) * me.workers + me.worker];
}

// One exchange: this worker's results (already in its slot) are published,
// and once every worker's are, each worker folds them all, in chunk order,
// with fold(slot), and so knows the merged scans without a second round
// trip.  Every flag is looked at in each round of the wait, so that the
// workers' lines travel at once rather than one after the other; past the
// spin bound the waits go one by one, asleep.
template <class Fold>
void exchange_scans(PairWorker& me, Fold fold) {
  PairTeam& team = *me.team;
  WorkerScans& mine = my_scans(me);
  const std::uint32_t epoch = static_cast<std::uint32_t>(++me.crossing);
  WorkerScans* slots = team.scans + (me.crossing % 2) * me.workers;
  team_flag_set(mine.ready, epoch);
  const int spins = team_spin_bound(team.team);
  for (int spin = 0;; ++spin) {
    bool all = true;
    for (int w = 0; w < me.workers; ++w) all = team_flag_shows(slots[w].ready, epoch) && all;
    if (all) break;
    if (spin == spins) {
      for (int w = 0; w < me.workers; ++w) team_flag_wait(team.team, slots[w].ready, epoch);
      break;
    }
    team_pause();
  }
  for (int w = 0; w < me.workers; ++w) fold(slots[w]);
}

// Worker 0 polls the monitor with the merged scans when it is due, and the
// others wait for its answer: one more round trip, every `interval`
// iterations only.
bool team_poll_stops(PairWorker& me, PairRunInfo& info, const GradientExtremes& extremes) {
  const RunMonitor* monitor = me.team->problem->monitor;
  if (monitor == nullptr) return false;
  const std::int32_t interval = monitor->interval > 0 ? monitor->interval : 1;
  if (info.iterations % interval != 0) return false;
  MonitorAnswer& answer = *me.team->answer;
  const std::uint32_t poll = static_cast<std::uint32_t>(info.iterations / interval);
  if (me.worker == 0) {
    info.fills = me.fills;
    answer.stop = poll_monitor_stops(*monitor, info, extremes);
    team_flag_set(answer.ready, poll);
  } else {
    team_flag_wait(me.team->team, answer.ready, poll);
  }
  if (answer.stop) info.interrupted = true;
  return answer.stop;
}

// The update scans folded, and the monitor's answer when it is due.
GradientExtremes merge_update_scans(PairWorker& me, PairRunInfo* info) {
  ChunkMin lo{0.0, -1};
  ChunkMax up{0.0, -1, false};
  bool first = true;
  exchange_scans(me, [&](const WorkerScans& next) {
    if (first) {
      lo = next.lo;
      up = next.up;
      first = false;
      return;
    }
    fold_min(lo, next.lo);
    fold_max(up, next.up);
  });
  me.i_lo = lo.index;
  me.i_up = up.index;
  const GradientExtremes extremes{lo.value, up.value};
  if (info != nullptr) team_poll_stops(me, *info, extremes);
  return extremes;
}

// The chunk form of one worker's scans of the updated gradient, from the
// sweep's own results over the chunk.
void publish_update_scans(PairWorker& me, const GradientExtremes& local, std::int32_t lo_at,
                          std::int32_t up_at, bool nan) {
  const std::int32_t begin = me.chunk.begin;
  WorkerScans& out = my_scans(me);
  if (me.chunk.begin >= me.chunk.end) {
    out.lo = {0.0, -1};
    out.up = {0.0, -1, false};
    return;
  }
  out.lo = me.worker == 0 ? ChunkMin{local.f_min, begin + lo_at}
                          : later_chunk_min(me.team->work->gradient, begin, me.chunk.end,
                                            local.f_min, begin + lo_at);
  out.up = {local.f_max, begin + up_at, nan};
}

// fill_slot restricted to the chunk: entries begin .. end-1 of column j of
// K + ridge I, the diagonal entry raised by ridge where the chunk holds it.
void fill_slot_chunk(const PairWorker& me, double ridge, std::int32_t s, std::int32_t j) {
  double* column = slot_column(me.cache, s, me.data.n);
  kernel_row(me.data, j, me.chunk.begin, me.chunk.end - me.chunk.begin, column + me.chunk.begin);
  if (owns(me.chunk, j)) column[j] = ridge + column[j];
}

// update_gradient_and_scan over the chunk, published.
void sweep_chunk(PairWorker& me, double step, const double* sub_column, const double* add_column) {
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t count = me.chunk.end - begin;
  if (count <= 0) {
    publish_update_scans(me, {0.0, 0.0}, 0, 0, false);
    return;
  }
  std::int32_t lo_at = 0, up_at = 0;
  bool nan = false;
  double* gradient = me.team->work->gradient + begin;
  const GradientExtremes local = update_gradient_and_scan(
      me.data.simd_target, gradient, step, sub_column == nullptr ? nullptr : sub_column + begin,
      add_column + begin, count, &lo_at, &up_at, &nan);
  publish_update_scans(me, local, lo_at, up_at, nan);
}

}  // namespace

std::int32_t pair_team_workers(const TrainingProblem& problem) {
  const TeamGrains& grains = team_grains();
  const std::int32_t threads =
      problem.threads < grains.pair_workers ? problem.threads : grains.pair_workers;
  return useful_workers(threads, problem.n, grains.pair_patterns);
}

PairTeam start_pair_team(const TrainingProblem& problem, PairWorkspace& work,
                         const TrainingResults& results, std::int32_t iteration_limit,
                         std::int32_t workers) {
  PairTeam team{};
  team.team = {nullptr, 1};
  team.problem = &problem;
  team.work = &work;
  team.results = &results;
  team.iteration_limit = iteration_limit;
  if (workers <= 1) return team;
  const std::int64_t per_worker = std::int64_t{problem.n} + work.cache.slot_count;
  team.worker_maps = static_cast<std::int32_t*>(
      std::calloc(static_cast<std::size_t>((workers - 1) * per_worker), sizeof(std::int32_t)));
  void* scans = platform::aligned_allocate(sizeof(WorkerScans) * 2 * workers, alignof(WorkerScans));
  void* answer = platform::aligned_allocate(sizeof(MonitorAnswer), alignof(MonitorAnswer));
  team.scans = scans == nullptr ? nullptr : new (scans) WorkerScans[2 * workers];
  team.answer = answer == nullptr ? nullptr : new (answer) MonitorAnswer;
  if (team.worker_maps == nullptr || team.scans == nullptr || team.answer == nullptr) {
    stop_pair_team(team);
    return team;
  }
  team.team = team_start(workers);
  return team;
}

void stop_pair_team(PairTeam& team) {
  team_stop(team.team);
  std::free(team.worker_maps);
  platform::aligned_free(team.scans);  // trivially destructible records
  platform::aligned_free(team.answer);
  team.worker_maps = nullptr;
  team.scans = nullptr;
  team.answer = nullptr;
}

PairWorker pair_worker(PairTeam& team, int worker) {
  const TrainingProblem& problem = *team.problem;
  PairWorker me{};
  me.team = &team;
  me.worker = worker;
  me.workers = team.team.size;
  me.chunk = team_range(worker, me.workers, problem.n);
  me.cache = team.work->cache;
  if (worker > 0) {
    std::int32_t* maps = team.worker_maps +
                         static_cast<std::int64_t>(worker - 1) * (problem.n + me.cache.slot_count);
    me.cache.slot_of_pattern = maps;
    me.cache.pattern_of_slot = maps + problem.n;
  }
  me.data = pair_kernel_data(problem, *team.work);
  return me;
}

GradientExtremes team_pair_setup(PairWorker& me) {
  const TrainingProblem& problem = *me.team->problem;
  PairWorkspace& work = *me.team->work;
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t end = me.chunk.end;
  compute_sq_norms(problem.X + static_cast<std::int64_t>(begin) * problem.d, problem.d,
                   end - begin, work.sq_norms + begin);
  reset_cache(me.cache, problem.n);
  for (std::int32_t i = begin; i < end; ++i) {
    me.team->results->alpha[i] = +0.0;
    work.gradient[i] = -problem.y[i];
  }
  WorkerScans& out = my_scans(me);
  out.lo = chunk_min(work.gradient, begin, end, me.worker == 0);
  out.up = chunk_max(work.gradient, begin, end);
  // The exchange makes every chunk's squared norms visible to worker 0;
  // the others see them through worker 0's answer.
  return merge_update_scans(me, nullptr);
}

ColumnLookup fetch_column_chunk(PairWorker& me, double ridge, std::int32_t pattern,
                                std::int32_t counter) {
  const std::int32_t held = cached_slot(me.cache, pattern);
  if (held != no_slot) return {slot_column(me.cache, held, me.data.n), held, false};
  const std::int32_t slot = slot_for_counter(counter, me.cache.slot_count);
  fill_slot_chunk(me, ridge, slot, pattern);
  ++me.fills;
  return {slot_column(me.cache, slot, me.data.n), slot, true};
}

GradientExtremes team_update_gradient_with_pair(PairWorker& me, double ridge, double step,
                                                std::int32_t first_slot, std::int32_t second,
                                                std::int32_t counter, PairRunInfo& info) {
  const std::int32_t n = me.data.n;
  ColumnCache& cache = me.cache;
  const double* first_column = slot_column(cache, first_slot, n);
  const std::int32_t held = cached_slot(cache, second);
  if (held != no_slot) {
    sweep_chunk(me, step, first_column, slot_column(cache, held, n));
    return merge_update_scans(me, &info);
  }
  const std::int32_t slot = slot_for_counter(counter, cache.slot_count);
  if (slot != first_slot) {
    fill_slot_chunk(me, ridge, slot, second);
    sweep_chunk(me, step, first_column, slot_column(cache, slot, n));
  } else {
    const std::int32_t begin = me.chunk.begin;
    subtract_scaled_column_fast(me.data.simd_target, me.team->work->gradient + begin, step,
                                first_column + begin, me.chunk.end - begin);
    fill_slot_chunk(me, ridge, slot, second);
    sweep_chunk(me, step, nullptr, slot_column(cache, slot, n));
  }
  ++me.fills;
  bind_slot(cache, slot, second);
  return merge_update_scans(me, &info);
}

std::int32_t team_gain_and_partner(PairWorker& me, const double* column, double g,
                                   std::int32_t i_first, double* partner_gradient) {
  PairTeam& team = *me.team;
  const double* gradient = team.work->gradient;
  double* gain = team.work->gain;
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t count = me.chunk.end - begin;
  WorkerScans& out = my_scans(me);
  if (count <= 0) {
    out.gain = {0.0, -1};
  } else {
    // The sweep's index is the chunk's own, so i_first is given in it too
    // (outside the chunk it matches no element).
    const std::int32_t at =
        gain_and_partner(me.data.simd_target, gain + begin, gradient + begin, g, column + begin,
                         team.problem->ridge, i_first - begin, count);
    out.gain = me.worker == 0 ? ChunkMin{gain[begin + at], begin + at}
                              : later_chunk_min(gain, begin, me.chunk.end, gain[begin + at],
                                                begin + at);
    if (out.gain.index >= 0) out.gradient_at_gain = gradient[out.gain.index];
  }
  ChunkMin best{0.0, -1};
  double best_gradient = 0.0;
  bool first = true;
  exchange_scans(me, [&](const WorkerScans& next) {
    if (first) {
      best = next.gain;
      best_gradient = next.gradient_at_gain;
      first = false;
      return;
    }
    const std::int32_t before = best.index;
    fold_min(best, next.gain);
    if (best.index != before) best_gradient = next.gradient_at_gain;
  });
  *partner_gradient = best_gradient;
  return best.index;
}

void finish_pair_worker(PairWorker& me, const GradientExtremes& extremes, PairRunInfo info) {
  if (me.worker != 0) return;
  PairTeam& team = *me.team;
  *team.work->first_index = me.i_lo;
  *team.work->second_index = me.i_up;
  write_pair_results(*team.problem, team.work->gradient, extremes, info.iterations, *team.results);
  info.fills = me.fills;
  team.info = info;
}

}  // namespace kt

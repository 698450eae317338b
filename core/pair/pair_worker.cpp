#include "core/pair/pair_worker.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/kernel/kernel_simd.h"
#include "core/pair/pair_sweeps.h"
#include "core/pair/team_sizer.h"
#include "core/team/thread_count.h"
#include "platform/aligned_memory.h"
#include "platform/clock.h"
#include "platform/cpu.h"

namespace kt {

namespace {

inline bool owns(std::int32_t begin, std::int32_t end, std::int32_t k) {
  return begin <= k && k < end;
}

double* block_column(const PairWorker& me, std::int32_t slot) {
  return slot_column(me.cache, slot, me.stride);
}

double* block_gradient(const PairWorker& me) { return me.team->work->gradient; }

// Worker 0 polls the monitor with the merged scans when it is due, and the
// others wait for its answer: one more round trip, every `interval`
// iterations only.
bool worker_poll_stops(PairWorker& me, PairRunInfo& info, const GradientExtremes& extremes) {
  const RunMonitor* monitor = me.team->problem->monitor;
  if (monitor == nullptr) return false;
  if (me.team->team.size == 1) {
    info.fills = me.fills;
    return poll_monitor_stops(*monitor, info, extremes);
  }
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

std::int32_t next_plan(PairWorker& me, const PairRunInfo* info) {
  PairTeam& team = *me.team;
  const std::int32_t size = team.team.size;
  const std::int32_t points = info != nullptr ? info->iterations : 0;
  // Only worker 0 reads the clock, at every few resize points and where a
  // worker was late.
  const bool timed = points % team_sizer_clock_every == 0 || team.sizer.late;
  std::int32_t plan = team_sizer_plan(team.sizer, timed ? platform::monotonic_microseconds() : -1,
                                      me.workers, size);
  if (const TeamSchedule* schedule = team.problem->team_schedule; schedule != nullptr)
    plan = schedule->plan(schedule->context, info != nullptr ? info->iterations : 0,
                          me.next_workers, size, plan);
  if (plan < 1) plan = 1;
  if (plan > size) plan = size;
  // A shrink is given time to take effect before lateness counts again
  // (the marks of the next two resize points come from waits at the larger
  // size); after a grow, lateness counts at once.
  if (plan < me.next_workers) team.sizer.grace = 2;
  return plan;
}

// This worker's chunk of the block among `workers` workers.
void take_chunk(PairWorker& me, std::int32_t workers) {
  me.workers = workers;
  me.chunk = team_range(me.worker, workers, me.stride);
  me.first_chunk = me.base + me.chunk.begin == 0;
}

std::int32_t* maps_of(const PairTeam& team, int worker) {
  return team.worker_maps +
         static_cast<std::int64_t>(worker - 1) * (team.problem->n + team.work->cache.slot_count);
}

// Worker 0 calls workers `from` .. to-1 back: their maps become copies of
// its own, and their view of the run its own after this resize point.
void call_back(PairWorker& me, std::int32_t from, std::int32_t to, const GradientExtremes& extremes,
               const PairRunInfo& info) {
  PairTeam& team = *me.team;
  const std::int32_t n = team.problem->n;
  const std::int32_t slots = me.cache.slot_count;
  for (std::int32_t w = from; w < to; ++w) {
    std::int32_t* maps = maps_of(team, w);
    std::memcpy(maps, me.cache.slot_of_pattern, sizeof(std::int32_t) * static_cast<std::size_t>(n));
    std::memcpy(maps + n, me.cache.pattern_of_slot,
                sizeof(std::int32_t) * static_cast<std::size_t>(slots));
    RejoinCell& cell = team.rejoin[w];
    cell.ended = false;
    cell.workers = me.workers;
    cell.next_workers = me.next_workers;
    cell.i_lo = me.i_lo;
    cell.i_up = me.i_up;
    cell.crossing = me.crossing;
    cell.extremes = extremes;
    cell.info = info;
    team_flag_set(cell.ticket, cell.ticket.value.load(std::memory_order_relaxed) + 1);
  }
}

// A worker that has left sleeps here until worker 0 calls it back (true)
// or ends the run (false).
bool wait_for_call_back(PairWorker& me, GradientExtremes& extremes, PairRunInfo& info) {
  RejoinCell& cell = me.team->rejoin[me.worker];
  ++me.tickets;
  team_flag_wait(me.team->team, cell.ticket, me.tickets);
  if (cell.ended) return false;
  me.i_lo = cell.i_lo;
  me.i_up = cell.i_up;
  me.crossing = cell.crossing;
  me.next_workers = cell.next_workers;
  me.late = false;
  take_chunk(me, cell.workers);
  extremes = cell.extremes;
  info.iterations = cell.info.iterations;
  info.stopped_at_limit = cell.info.stopped_at_limit;
  info.interrupted = cell.info.interrupted;
  return true;
}

// The merged scans of the gradient, taken.  At a resize point (every one
// but the set-up's carries the run's info) the plan published at the one
// before takes effect: a worker beyond it leaves, the others re-split, and
// worker 0 calls back the workers it adds.
GradientExtremes take_gradient_scans(PairWorker& me, const ScanRecord& mine, PairRunInfo* info) {
  PairTeam& team = *me.team;
  const std::int32_t before = me.workers;
  const std::int32_t after = info != nullptr ? me.next_workers : before;
  ExchangeTurn turn{0, me.late, me.worker >= after};
  if (me.worker == 0) turn.plan = next_plan(me, info);
  ExchangeNews news{};
  bool slept = false;
  const ScanRecord merged =
      exchange_scans(team.exchange, before, me.worker, me.crossing, mine, turn, news, slept);
  me.late = slept;
  if (turn.leaving) {
    GradientExtremes extremes{};
    if (!wait_for_call_back(me, extremes, *info)) me.left = true;
    return extremes;
  }
  me.i_lo = merged.lo_index;
  me.i_up = merged.up_index;
  const GradientExtremes extremes{merged.lo_value, merged.up_value};
  me.next_workers = news.plan;
  if (after != before) take_chunk(me, after);
  if (me.worker == 0) {
    team.sizer.late = team.sizer.late || news.late;
    if (after > before) call_back(me, before, after, extremes, *info);
  }
  return extremes;
}

// The exchange of the gain's scan, inside an iteration.
ScanRecord take_gain_scan(PairWorker& me, const ScanRecord& mine) {
  ExchangeNews news{};
  bool slept = false;
  const ExchangeTurn turn{me.next_workers, me.late, false};
  const ScanRecord merged = exchange_scans(me.team->exchange, me.workers, me.worker, me.crossing,
                                           mine, turn, news, slept);
  me.late = slept;
  if (me.worker == 0) me.team->sizer.late = me.team->sizer.late || news.late;
  return merged;
}

// The chunk's scans of the updated gradient, from the sweep's own results
// over the chunk, in the chunk form and in global indices.
ScanRecord update_record(const PairWorker& me, const GradientExtremes& local, std::int32_t lo_at,
                         std::int32_t up_at, bool nan) {
  const std::int32_t begin = me.chunk.begin;
  const ChunkMin lo = me.first_chunk ? ChunkMin{local.f_min, begin + lo_at}
                                     : later_chunk_min(block_gradient(me), begin, me.chunk.end,
                                                       local.f_min, begin + lo_at);
  ScanRecord out = empty_record;
  out.lo_value = lo.value;
  out.lo_index = lo.index < 0 ? -1 : me.base + lo.index;
  out.up_value = local.f_max;
  out.up_index = me.base + begin + up_at;
  out.up_has_nan = nan;
  return out;
}

// Entries begin .. end-1 of the block of column j of K + ridge I, the
// diagonal entry raised by ridge where the chunk holds it.
void fill_chunk(const PairWorker& me, double ridge, std::int32_t slot, std::int32_t j) {
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t count = me.chunk.end - begin;
  if (count <= 0) return;
  double* column = block_column(me, slot);
  kernel_row(me.data, j, me.base + begin, count, column + begin);
  if (owns(me.base + begin, me.base + me.chunk.end, j))
    column[j - me.base] = ridge + column[j - me.base];
}

// update_gradient_and_scan over the chunk.  Only a chunk after the first
// needs to know whether it met a NaN (chunk_scans.h); the first one's sweep
// is spared the test.
ScanRecord sweep_chunk(const PairWorker& me, double step, const double* sub_column,
                       const double* add_column) {
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t count = me.chunk.end - begin;
  if (count <= 0) return empty_record;
  std::int32_t lo_at = 0, up_at = 0;
  bool nan = false;
  const GradientExtremes local = update_gradient_and_scan(
      me.data.simd_target, block_gradient(me) + begin, step,
      sub_column == nullptr ? nullptr : sub_column + begin, add_column + begin, count, &lo_at,
      &up_at, me.first_chunk ? nullptr : &nan);
  return update_record(me, local, lo_at, up_at, nan);
}

// The sizer's cpus_full from the system's count of runnable threads: those
// beyond the team's own `own` at least as many as the CPUs online; false
// where the system does not say.
bool other_threads_fill_cpus(void*, std::int32_t own) {
  std::int32_t runnable = 0;
  std::int32_t cpus = 0;
  if (!platform::system_runnable_threads(&runnable, &cpus)) return false;
  return runnable - own >= cpus;
}

}  // namespace

IndexRange pair_block(const TrainingProblem& problem) {
  if (problem.span == nullptr) return {0, problem.n};
  return team_range(problem.span->rank, problem.span->ranks, problem.n);
}

std::int32_t pair_team_workers(const TrainingProblem& problem) {
  const TeamGrains& grains = problem.grains;
  const IndexRange block = pair_block(problem);
  const std::int32_t threads =
      problem.threads < grains.pair_workers ? problem.threads : grains.pair_workers;
  return useful_workers(threads, block.end - block.begin, grains.pair_patterns);
}

PairTeam pair_team_of_one(const TrainingProblem& problem, PairWorkspace& work,
                          const TrainingResults& results, std::int32_t iteration_limit) {
  PairTeam team{};
  team.team = {nullptr, 1};
  team.problem = &problem;
  team.work = &work;
  team.results = &results;
  team.iteration_limit = iteration_limit;
  team.block = pair_block(problem);
  team.exchange = {team.team, 1, nullptr, problem.span, work.gathered};
  return team;
}

PairTeam start_pair_team(const TrainingProblem& problem, PairWorkspace& work,
                         const TrainingResults& results, std::int32_t iteration_limit,
                         std::int32_t workers) {
  PairTeam team = pair_team_of_one(problem, work, results, iteration_limit);
  if (workers <= 1) return team;
  const std::int64_t per_worker = std::int64_t{problem.n} + work.cache.slot_count;
  team.worker_maps = static_cast<std::int32_t*>(
      std::calloc(static_cast<std::size_t>((workers - 1) * per_worker), sizeof(std::int32_t)));
  const std::size_t slot_count = static_cast<std::size_t>(2 * workers + 1);
  void* slots = platform::aligned_allocate(sizeof(ScanSlot) * slot_count, alignof(ScanSlot));
  void* answer = platform::aligned_allocate(sizeof(MonitorAnswer), alignof(MonitorAnswer));
  void* rejoin = platform::aligned_allocate(sizeof(RejoinCell) * static_cast<std::size_t>(workers),
                                            alignof(RejoinCell));
  team.slots = slots == nullptr ? nullptr : new (slots) ScanSlot[slot_count];
  team.answer = answer == nullptr ? nullptr : new (answer) MonitorAnswer;
  team.rejoin = rejoin == nullptr ? nullptr : new (rejoin) RejoinCell[workers];
  if (team.worker_maps == nullptr || team.slots == nullptr || team.answer == nullptr ||
      team.rejoin == nullptr) {
    stop_pair_team(team);
    return team;
  }
  team.team = team_start(workers, problem.grains.spin_pauses);
  team.sizer.cpus_full = other_threads_fill_cpus;
  if (team.team.size == 1) {
    stop_pair_team(team);
    return team;
  }
  team.exchange.team = team.team;
  team.exchange.capacity = team.team.size;
  team.exchange.slots = team.slots;
  return team;
}

void stop_pair_team(PairTeam& team) {
  team_stop(team.team);
  std::free(team.worker_maps);
  platform::aligned_free(team.slots);  // trivially destructible records
  platform::aligned_free(team.answer);
  platform::aligned_free(team.rejoin);
  team.worker_maps = nullptr;
  team.slots = nullptr;
  team.answer = nullptr;
  team.rejoin = nullptr;
  team.exchange.team = team.team;
  team.exchange.capacity = 1;
  team.exchange.slots = nullptr;
}

PairWorker pair_worker(PairTeam& team, int worker) {
  const TrainingProblem& problem = *team.problem;
  PairWorker me{};
  me.team = &team;
  me.worker = worker;
  me.base = team.block.begin;
  me.stride = team.block.end - team.block.begin;
  take_chunk(me, team.team.size);
  me.next_workers = me.workers;
  me.cache = team.work->cache;
  if (worker > 0) {
    std::int32_t* maps = maps_of(team, worker);
    me.cache.slot_of_pattern = maps;
    me.cache.pattern_of_slot = maps + problem.n;
  }
  me.data = pair_kernel_data(problem, *team.work);
  return me;
}

GradientExtremes worker_pair_setup(PairWorker& me) {
  const TrainingProblem& problem = *me.team->problem;
  PairWorkspace& work = *me.team->work;
  // Every process needs every squared norm and all of alpha: the team
  // shares all n patterns out for them, beyond its block.
  const IndexRange all = team_range(me.worker, me.team->team.size, problem.n);
  compute_sq_norms(problem.X + static_cast<std::int64_t>(all.begin) * problem.d, problem.d,
                   all.end - all.begin, work.sq_norms + all.begin);
  for (std::int32_t i = all.begin; i < all.end; ++i) me.team->results->alpha[i] = +0.0;
  reset_cache(me.cache, problem.n);
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t end = me.chunk.end;
  for (std::int32_t k = begin; k < end; ++k) work.gradient[k] = -problem.y[me.base + k];
  ScanRecord out = empty_record;
  if (begin < end) {
    const ChunkMin lo = chunk_min(work.gradient, begin, end, me.first_chunk);
    const ChunkMax up = chunk_max(work.gradient, begin, end);
    out.lo_value = lo.value;
    out.lo_index = lo.index < 0 ? -1 : me.base + lo.index;
    out.up_value = up.value;
    out.up_index = me.base + up.index;
    out.up_has_nan = up.has_nan;
  }
  // The exchange also makes every worker's squared norms and alpha visible
  // to all.
  return take_gradient_scans(me, out, nullptr);
}

ColumnLookup fetch_column_chunk(PairWorker& me, double ridge, std::int32_t pattern,
                                std::int32_t counter) {
  const std::int32_t held = cached_slot(me.cache, pattern);
  if (held != no_slot) return {block_column(me, held), held, false};
  const std::int32_t slot = slot_for_counter(counter, me.cache.slot_count);
  fill_chunk(me, ridge, slot, pattern);
  ++me.fills;
  return {block_column(me, slot), slot, true};
}

GradientExtremes worker_update_gradient_with_pair(PairWorker& me, double ridge, double step,
                                                  std::int32_t first_slot, std::int32_t second,
                                                  std::int32_t counter, PairRunInfo& info) {
  ColumnCache& cache = me.cache;
  const double* first_column = block_column(me, first_slot);
  const std::int32_t held = cached_slot(cache, second);
  ScanRecord out;
  if (held != no_slot) {
    out = sweep_chunk(me, step, first_column, block_column(me, held));
  } else {
    const std::int32_t slot = slot_for_counter(counter, cache.slot_count);
    if (slot != first_slot) {
      fill_chunk(me, ridge, slot, second);
      out = sweep_chunk(me, step, first_column, block_column(me, slot));
    } else {
      const std::int32_t begin = me.chunk.begin;
      subtract_scaled_column_fast(me.data.simd_target, block_gradient(me) + begin, step,
                                  first_column + begin, me.chunk.end - begin);
      fill_chunk(me, ridge, slot, second);
      out = sweep_chunk(me, step, nullptr, block_column(me, slot));
    }
    ++me.fills;
    bind_slot(cache, slot, second);
  }
  const GradientExtremes extremes = take_gradient_scans(me, out, &info);
  if (me.left) return extremes;
  worker_poll_stops(me, info, extremes);
  return extremes;
}

std::int32_t worker_gain_and_partner(PairWorker& me, const double* column, double g,
                                     std::int32_t i_first, double* partner_gradient) {
  const double* gradient = block_gradient(me);
  double* gain = me.team->work->gain;
  const std::int32_t begin = me.chunk.begin;
  const std::int32_t count = me.chunk.end - begin;
  ScanRecord out = empty_record;
  if (count > 0) {
    // The sweep's index is the chunk's own, so i_first is given in it too
    // (outside the chunk it matches no element).
    const std::int32_t at =
        gain_and_partner(me.data.simd_target, gain + begin, gradient + begin, g, column + begin,
                         me.team->problem->ridge, i_first - (me.base + begin), count);
    const ChunkMin best =
        me.first_chunk ? ChunkMin{gain[begin + at], begin + at}
                       : later_chunk_min(gain, begin, me.chunk.end, gain[begin + at], begin + at);
    if (best.index >= 0) {
      out.gain_value = best.value;
      out.gain_index = me.base + best.index;
      out.gradient_at_gain = gradient[best.index];
    }
  }
  const ScanRecord merged = take_gain_scan(me, out);
  *partner_gradient = merged.gradient_at_gain;
  return merged.gain_index;
}

void finish_pair_worker(PairWorker& me, const GradientExtremes& extremes, PairRunInfo info) {
  if (me.worker != 0) return;
  PairTeam& team = *me.team;
  // The workers that have left (or leave at the last exchange) learn that
  // the run is over.
  for (std::int32_t w = me.workers; w < team.team.size; ++w) {
    RejoinCell& cell = team.rejoin[w];
    cell.ended = true;
    team_flag_set(cell.ticket, cell.ticket.value.load(std::memory_order_relaxed) + 1);
  }
  const TrainingProblem& problem = *team.problem;
  PairWorkspace& work = *team.work;
  *work.first_index = me.i_lo;
  *work.second_index = me.i_up;
  const double* gradient = work.gradient;
  if (problem.span != nullptr) {
    for (std::int32_t k = 0; k < me.stride; ++k)
      work.whole_gradient[me.base + k] = work.gradient[k];
    problem.span->allgather_blocks(problem.span->context, work.whole_gradient, problem.n);
    gradient = work.whole_gradient;
  }
  write_pair_results(problem, gradient, extremes, info.iterations, *team.results);
  info.fills = me.fills;
  team.info = info;
}

}  // namespace kt

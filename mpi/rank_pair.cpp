#include "mpi/rank_pair.h"

#include <new>

#include "core/call_contract.h"
#include "core/kernel/kernel_simd.h"
#include "core/pair/pair_sweeps.h"
#include "core/team/chunk_scans.h"
#include "core/team/team.h"
#include "core/team/thread_count.h"
#include "mpi/scan_record.h"

namespace kt::mpi {

// A worker's record for the exchange `ready` shows, and the merged one.
struct alignas(64) RecordSlot {
  ScanRecord record;
  TeamFlag ready;
};

struct RankPairArrays {
  IndexRange block;  // this process's patterns
  std::int32_t m;    // their count
  std::int32_t slot_count;
  std::vector<double> slot_columns;  // slot_count * m: slot s's block of its column from s*m
  std::vector<std::int32_t> maps;    // workers * (n + slot_count): each worker's cache maps
  std::vector<double> gradient;      // m: this block of the gradient
  std::vector<double> gain;          // m, maxgain only
  std::vector<double> sq_norms;      // n
  RecordSlot* slots = nullptr;       // one per worker
  std::vector<ScanRecord> gathered;  // one per process
  RecordSlot merged;
  Team team;
  // Worker 0's, handed back.
  PairRunInfo info;
  GradientExtremes extremes;
};

namespace {

constexpr int record_bytes = static_cast<int>(sizeof(ScanRecord));

inline bool owns(std::int32_t begin, std::int32_t end, std::int32_t k) {
  return begin <= k && k < end;
}

// One worker's view of the run: its chunk [begin, end) of the process's
// block, in the block's own indices; `base` is the block's first pattern.
struct RankWorker {
  RankPairRun* run;
  RankPairArrays* a;
  int worker;
  std::int32_t begin;
  std::int32_t end;
  std::int32_t base;
  bool first_chunk;  // the chunk that starts at pattern 0
  ColumnCache cache;
  KernelData data;
  std::int32_t i_lo;
  std::int32_t i_up;
  std::uint32_t exchange;  // exchanges so far
  std::int64_t fills;
};

RankWorker rank_worker(RankPairRun& run, int worker) {
  RankPairArrays& a = *run.arrays;
  const TrainingProblem& problem = *run.problem;
  RankWorker me{};
  me.run = &run;
  me.a = &a;
  me.worker = worker;
  const IndexRange chunk = team_range(worker, a.team.size, a.m);
  me.begin = chunk.begin;
  me.end = chunk.end;
  me.base = a.block.begin;
  me.first_chunk = run.world.rank == 0 && worker == 0;
  std::int32_t* maps = a.maps.data() + static_cast<std::int64_t>(worker) * (problem.n + a.slot_count);
  me.cache = {a.slot_count, a.slot_columns.data(), maps, maps + problem.n};
  me.data = {problem.X,         problem.d,          problem.n, problem.kernel_scale,
             a.sq_norms.data(), problem.simd_target};
  return me;
}

double* block_column(const RankWorker& me, std::int32_t slot) {
  return me.a->slot_columns.data() + static_cast<std::int64_t>(slot) * me.a->m;
}

// One exchange: this worker's scans go to worker 0, which folds the
// process's chunks in order, exchanges the result with the other
// processes, folds theirs in process order and sends the outcome back.
// As in core/pair/pair_team.cpp, the workers signal through one flag each and
// worker 0 answers through one flag: no worker writes its next record
// before it has read this exchange's outcome, and worker 0 reads every
// record before it answers, so one slot per worker suffices.
ScanRecord cross(RankWorker& me, const ScanRecord& mine) {
  RankPairArrays& a = *me.a;
  const std::uint32_t epoch = ++me.exchange;
  if (me.worker != 0) {
    a.slots[me.worker].record = mine;
    team_flag_set(a.slots[me.worker].ready, epoch);
    team_flag_wait(a.team, a.merged.ready, epoch);
    return a.merged.record;
  }
  // Every flag is looked at in each round; past the spin bound the waits
  // go one by one, asleep.
  const int workers = a.team.size;
  const int spins = team_spin_bound(a.team);
  for (int spin = 0;; ++spin) {
    bool all = true;
    for (int w = 1; w < workers; ++w) all = team_flag_shows(a.slots[w].ready, epoch) && all;
    if (all) break;
    if (spin == spins) {
      for (int w = 1; w < workers; ++w) team_flag_wait(a.team, a.slots[w].ready, epoch);
      break;
    }
    team_pause();
  }
  ScanRecord block = empty_record;
  fold_record(block, mine);
  for (int w = 1; w < workers; ++w) fold_record(block, a.slots[w].record);
  const World& world = me.run->world;
  if (world.ranks > 1) {
    MPI_Allgather(&block, record_bytes, MPI_BYTE, a.gathered.data(), record_bytes, MPI_BYTE,
                  world.comm);
    block = empty_record;
    for (const ScanRecord& r : a.gathered) fold_record(block, r);
  }
  a.merged.record = block;
  team_flag_set(a.merged.ready, epoch);
  return block;
}

GradientExtremes take_update_scans(RankWorker& me, const ScanRecord& merged) {
  me.i_lo = merged.lo_index;
  me.i_up = merged.up_index;
  return {merged.lo_value, merged.up_value};
}

// The chunk's scans of the updated gradient from the sweep's results, in
// the chunk form of core/team/chunk_scans.h and in global indices.
ScanRecord update_record(const RankWorker& me, const GradientExtremes& local, std::int32_t lo_at,
                         std::int32_t up_at, bool nan) {
  ScanRecord out = empty_record;
  if (me.begin >= me.end) return out;
  const ChunkMin lo = me.first_chunk ? ChunkMin{local.f_min, me.begin + lo_at}
                                     : later_chunk_min(me.a->gradient.data(), me.begin, me.end,
                                                       local.f_min, me.begin + lo_at);
  out.lo_value = lo.value;
  out.lo_index = lo.index < 0 ? -1 : me.base + lo.index;
  out.up_value = local.f_max;
  out.up_index = me.base + me.begin + up_at;
  out.up_has_nan = nan;
  return out;
}

// Entries begin .. end-1 of this block of column j of K + ridge I.
void fill_chunk(const RankWorker& me, double ridge, std::int32_t slot, std::int32_t j) {
  const std::int32_t count = me.end - me.begin;
  if (count <= 0) return;
  double* column = block_column(me, slot);
  kernel_row(me.data, j, me.base + me.begin, count, column + me.begin);
  if (owns(me.base + me.begin, me.base + me.end, j)) column[j - me.base] = ridge + column[j - me.base];
}

ScanRecord sweep_chunk(const RankWorker& me, double step, const double* sub_column,
                       const double* add_column) {
  const std::int32_t count = me.end - me.begin;
  if (count <= 0) return empty_record;
  std::int32_t lo_at = 0, up_at = 0;
  bool nan = false;
  const GradientExtremes local =
      update_gradient_and_scan(me.data.simd_target, me.a->gradient.data() + me.begin, step,
                               sub_column == nullptr ? nullptr : sub_column + me.begin,
                               add_column + me.begin, count, &lo_at, &up_at, &nan);
  return update_record(me, local, lo_at, up_at, nan);
}

GradientExtremes setup(RankWorker& me) {
  const TrainingProblem& problem = *me.run->problem;
  RankPairArrays& a = *me.a;
  const IndexRange all = team_range(me.worker, a.team.size, problem.n);
  compute_sq_norms(problem.X + static_cast<std::int64_t>(all.begin) * problem.d, problem.d,
                   all.end - all.begin, a.sq_norms.data() + all.begin);
  reset_cache(me.cache, problem.n);
  for (std::int32_t k = me.begin; k < me.end; ++k) a.gradient[k] = -problem.y[me.base + k];
  ScanRecord out = empty_record;
  if (me.begin < me.end) {
    const ChunkMin lo = chunk_min(a.gradient.data(), me.begin, me.end, me.first_chunk);
    const ChunkMax up = chunk_max(a.gradient.data(), me.begin, me.end);
    out.lo_value = lo.value;
    out.lo_index = lo.index < 0 ? -1 : me.base + lo.index;
    out.up_value = up.value;
    out.up_index = me.base + up.index;
    out.up_has_nan = up.has_nan;
  }
  // The crossing also makes every chunk's squared norms visible to all.
  return take_update_scans(me, cross(me, out));
}

ColumnLookup fetch_chunk(RankWorker& me, double ridge, std::int32_t pattern, std::int32_t counter) {
  const std::int32_t held = cached_slot(me.cache, pattern);
  if (held != no_slot) return {block_column(me, held), held, false};
  const std::int32_t slot = slot_for_counter(counter, me.cache.slot_count);
  fill_chunk(me, ridge, slot, pattern);
  ++me.fills;
  return {block_column(me, slot), slot, true};
}

// update_gradient_with_pair on this worker's chunk, then the merged scans.
GradientExtremes update_with_pair(RankWorker& me, double ridge, double step,
                                  std::int32_t first_slot, std::int32_t second,
                                  std::int32_t counter) {
  ColumnCache& cache = me.cache;
  const double* first_column = block_column(me, first_slot);
  const std::int32_t held = cached_slot(cache, second);
  if (held != no_slot)
    return take_update_scans(me, cross(me, sweep_chunk(me, step, first_column, block_column(me, held))));
  const std::int32_t slot = slot_for_counter(counter, cache.slot_count);
  ScanRecord out;
  if (slot != first_slot) {
    fill_chunk(me, ridge, slot, second);
    out = sweep_chunk(me, step, first_column, block_column(me, slot));
  } else {
    subtract_scaled_column_fast(me.data.simd_target, me.a->gradient.data() + me.begin, step,
                                first_column + me.begin, me.end - me.begin);
    fill_chunk(me, ridge, slot, second);
    out = sweep_chunk(me, step, nullptr, block_column(me, slot));
  }
  ++me.fills;
  bind_slot(cache, slot, second);
  return take_update_scans(me, cross(me, out));
}

// The gain on this worker's chunk against the column of i_first, then the
// merged partner and, in *partner_gradient, its gradient value.
std::int32_t gain_partner(RankWorker& me, const double* column, double g, std::int32_t i_first,
                          double* partner_gradient) {
  RankPairArrays& a = *me.a;
  const std::int32_t count = me.end - me.begin;
  ScanRecord out = empty_record;
  if (count > 0) {
    double* gain = a.gain.data();
    // The sweep's index is the chunk's own; so is i_first's (outside the
    // chunk it matches no element).
    const std::int32_t at = gain_and_partner(
        me.data.simd_target, gain + me.begin, a.gradient.data() + me.begin, g, column + me.begin,
        me.run->problem->ridge, i_first - (me.base + me.begin), count);
    const ChunkMin best = me.first_chunk ? ChunkMin{gain[me.begin + at], me.begin + at}
                                         : later_chunk_min(gain, me.begin, me.end,
                                                           gain[me.begin + at], me.begin + at);
    if (best.index >= 0) {
      out.gain_value = best.value;
      out.gain_index = me.base + best.index;
      out.gradient_at_gain = a.gradient[best.index];
    }
  }
  const ScanRecord merged = cross(me, out);
  *partner_gradient = merged.gradient_at_gain;
  return merged.gain_index;
}

void finish(RankWorker& me, const PairRunInfo& info, const GradientExtremes& extremes) {
  if (me.worker != 0) return;
  me.a->info = info;
  me.a->info.fills = me.fills;
  me.a->extremes = extremes;
}

// The loop of pairfit_maxviol_solve's workers (maxviol_solver.cpp), on this
// process's chunks.
void maxviol_worker(RankPairRun& run, int worker, double* alpha, std::int32_t iteration_limit) {
  const TrainingProblem& problem = *run.problem;
  RankWorker me = rank_worker(run, worker);
  GradientExtremes extremes = setup(me);
  PairRunInfo info{0, false};
  std::int32_t slot_counter = -1;
  while (pair_should_continue(extremes, problem.tol) &&
         begin_pair_iteration(info, slot_counter, iteration_limit)) {
    const std::int32_t i_lo = me.i_lo;
    const std::int32_t i_up = me.i_up;
    const double step =
        pair_step_values(me.data, problem.ridge, extremes.f_min, extremes.f_max, i_lo, i_up);
    if (worker == 0) move_pair_coefficients(alpha, i_lo, i_up, step);

    const ColumnLookup lo = fetch_chunk(me, problem.ridge, i_lo, slot_counter - 1);
    finish_column(me.cache, lo, i_lo);
    extremes = update_with_pair(me, problem.ridge, step, lo.slot, i_up, slot_counter);
  }
  finish(me, info, extremes);
}

// The loop of pairfit_maxgain_solve's workers (maxgain_solver.cpp).
void maxgain_worker(RankPairRun& run, int worker, double* alpha, std::int32_t iteration_limit) {
  const TrainingProblem& problem = *run.problem;
  const double ridge = problem.ridge;
  RankWorker me = rank_worker(run, worker);
  GradientExtremes extremes = setup(me);
  PairRunInfo info{0, false};
  std::int32_t slot_counter = -1;
  while (pair_should_continue(extremes, problem.tol) &&
         begin_pair_iteration(info, slot_counter, iteration_limit)) {
    const bool from_up = info.iterations % 2 == 0;
    const std::int32_t i_first = from_up ? me.i_up : me.i_lo;
    const double g = from_up ? extremes.f_max : extremes.f_min;

    const ColumnLookup first = fetch_chunk(me, ridge, i_first, slot_counter - 1);
    double g_partner = 0.0;
    const std::int32_t i_partner = gain_partner(me, first.column, g, i_first, &g_partner);
    finish_column(me.cache, first, i_first);

    const double step = pair_step_values(me.data, ridge, g, g_partner, i_first, i_partner);
    if (worker == 0) move_pair_coefficients(alpha, i_first, i_partner, step);

    extremes = update_with_pair(me, ridge, step, first.slot, i_partner, slot_counter);
  }
  finish(me, info, extremes);
}

}  // namespace

std::string prepare_rank_pair(RankPairRun& run, double cache_budget) {
  const TrainingProblem& problem = *run.problem;
  const std::int32_t n = problem.n;
  const IndexRange block = rank_block(run.world, run.world.rank, n);
  const IndexRange largest = rank_block(run.world, 0, n);
  const TeamGrains& grains = problem.grains;
  const std::int32_t m = block.end - block.begin;
  std::int32_t workers = run.threads < grains.pair_workers ? run.threads : grains.pair_workers;
  workers = useful_workers(workers, m, grains.pair_patterns);
  std::int32_t slot_count = working_size(cache_budget, largest.end - largest.begin, n);
  if (slot_count < 1) slot_count = 1;
  try {
    auto* a = new RankPairArrays{};
    run.arrays = a;
    a->block = block;
    a->m = m;
    a->slot_count = slot_count;
    a->slot_columns.resize(static_cast<std::size_t>(std::int64_t{slot_count} * m));
    a->maps.resize(static_cast<std::size_t>(std::int64_t{workers} * (n + slot_count)));
    a->gradient.resize(static_cast<std::size_t>(m));
    if (run.maxgain) a->gain.resize(static_cast<std::size_t>(m));
    a->sq_norms.resize(static_cast<std::size_t>(n));
    a->gathered.resize(static_cast<std::size_t>(run.world.ranks));
    a->team = team_start(workers);
    a->slots = new RecordSlot[static_cast<std::size_t>(a->team.size)];
  } catch (const std::bad_alloc&) {
    release_rank_pair(run);
    return "not enough memory for the scratch arrays; lower --cache";
  }
  return {};
}

void release_rank_pair(RankPairRun& run) {
  if (run.arrays == nullptr) return;
  team_stop(run.arrays->team);
  delete[] run.arrays->slots;
  delete run.arrays;
  run.arrays = nullptr;
}

PairRunInfo rank_pair_solve(RankPairRun& run, const TrainingResults& results,
                            std::int32_t iteration_limit) {
  RankPairArrays& a = *run.arrays;
  const TrainingProblem& problem = *run.problem;
  double* alpha = results.alpha;
  for (std::int32_t i = 0; i < problem.n; ++i) alpha[i] = +0.0;
  auto task = [&](int worker) {
    if (run.maxgain) maxgain_worker(run, worker, alpha, iteration_limit);
    else maxviol_worker(run, worker, alpha, iteration_limit);
  };
  team_run(a.team, task);

  // The whole gradient on process 0, for the final values.
  const BlockLayout layout = block_layout(run.world, problem.n);
  std::vector<double> gradient(run.world.rank == 0 ? static_cast<std::size_t>(problem.n) : 0);
  MPI_Gatherv(a.gradient.data(), a.m, MPI_DOUBLE, gradient.data(), layout.counts.data(),
              layout.displacements.data(), MPI_DOUBLE, 0, run.world.comm);
  if (run.world.rank == 0)
    write_pair_results(problem, gradient.data(), a.extremes, a.info.iterations, results);
  return a.info;
}

}  // namespace kt::mpi

// What the two pair trainers share: the problem and its arrays, the set-up,
// the pair step, the column fetch through the cache, the gradient updates,
// the stopping test and the final values.  The trainers differ only in how
// they choose the pair.
//
// Both minimise 1/2 a'(K + ridge I) a - y'a subject to sum(a) = 0 and keep
// the gradient F = (K + ridge I) a - y current; a step moves pair_step from
// one coefficient of the pair to the other, so the sum stays 0.
#pragma once

#include <cstdint>

#include "core/kernel/numeric_core.h"
#include "core/pair/column_cache.h"
#include "core/problem/training_problem.h"
#include "core/run_monitor.h"

namespace kt {

struct ScanRecord;  // core/team/chunk_scans.h

// Scratch arrays of a pair trainer, obtained zero-filled by the gateway.
// m is the length of this process's block of the patterns
// (pair_block in core/pair/pair_worker.h): m = n unless the problem spans
// processes.
struct PairWorkspace {
  ColumnCache cache;           // slot_columns: slot_count * m; the maps: n and slot_count
  double* gradient;            // m
  double* sq_norms;            // n
  double* gain;                // m, second-order trainer only (may be null otherwise)
  std::int32_t* first_index;   // cell written by every argmin_scan (i_lo)
  std::int32_t* second_index;  // cell written by every argmax_scan (i_up)
  // Only when the problem spans processes (null otherwise): the whole final
  // gradient (n), and one scan record per process (span->ranks).
  double* whole_gradient = nullptr;
  ScanRecord* gathered = nullptr;
};

// How a run ended.  A run stops early only at the iteration limit, or when
// its monitor asks it to.
struct PairRunInfo {
  std::int32_t iterations;
  bool stopped_at_limit;
  bool interrupted = false;
  std::int64_t fills = 0;  // columns filled into the cache
};

// iterations and the slot counter (2 * iterations - 1) are 32-bit: runs stop
// at this many iterations, so that neither can overflow.
inline constexpr std::int32_t pair_iteration_limit = (1 << 30) - 1;

// The latest scans of the gradient.
struct GradientExtremes {
  double f_min;
  double f_max;
};

inline KernelData pair_kernel_data(const TrainingProblem& problem, const PairWorkspace& work) {
  return {problem.X,     problem.d,          problem.n, problem.kernel_scale,
          work.sq_norms, problem.simd_target};
}

// Squared norms, empty cache, alpha = +0.0, gradient = -y, first scans.
GradientExtremes pair_setup(const TrainingProblem& problem, PairWorkspace& work, double* alpha);

// argmin_scan then argmax_scan of the gradient, into the two index cells.
GradientExtremes scan_gradient(const PairWorkspace& work, std::int32_t n);

// The run goes on while half the spread exceeds tol (ordered: NaN stops it).
inline bool pair_should_continue(const GradientExtremes& extremes, double tol) {
  return (extremes.f_max - extremes.f_min) * 0.5 > tol;
}

// Starts the next iteration unless `limit` iterations are done (then marks
// the run as stopped there): raises the count by 1 and the slot counter by
// 2, so that the counter is 2 * iterations - 1 during an iteration.
inline bool begin_pair_iteration(PairRunInfo& info, std::int32_t& slot_counter,
                                 std::int32_t limit) {
  if (info.iterations == limit) {
    info.stopped_at_limit = true;
    return false;
  }
  ++info.iterations;
  slot_counter += 2;
  return true;
}

// The amount moved on the pair (i, j), from three fresh kernel values:
// (F[i] - F[j]) / (((K(j,j) + ridge) + (K(i,i) + ridge)) - (K(i,j) + K(i,j))).
double pair_step(const KernelData& data, double ridge, const double* gradient, std::int32_t i,
                 std::int32_t j);

// The same with F[i] and F[j] given (as the scans found them).
double pair_step_values(const KernelData& data, double ridge, double f_i, double f_j,
                        std::int32_t i, std::int32_t j);

// Polls the problem's monitor, if any, when `interval` iterations have
// passed since the last poll; true when it asks the run to end (the run is
// then marked interrupted).
bool poll_monitor_stops(const RunMonitor& monitor, PairRunInfo& info,
                        const GradientExtremes& extremes);

inline bool pair_poll_stops(const TrainingProblem& problem, PairRunInfo& info,
                            const GradientExtremes& extremes) {
  return problem.monitor != nullptr && poll_monitor_stops(*problem.monitor, info, extremes);
}

// alpha[i] -= step; alpha[j] = step + alpha[j].
inline void move_pair_coefficients(double* alpha, std::int32_t i, std::int32_t j, double step) {
  alpha[i] = alpha[i] - step;
  alpha[j] = step + alpha[j];
}

// The fill slot for a slot counter value: the truncated remainder of the
// two values converted to double.
std::int32_t slot_for_counter(std::int32_t counter, std::int32_t slot_count);

// A column of K + ridge I ready to read.  On a miss it has been filled into
// `slot` but not yet bound: call finish_column once it has been read.
struct ColumnLookup {
  const double* column;
  std::int32_t slot;
  bool missed;
};

// The cache's lookup of column `pattern`, with the plain scalar fill
// (fill_slot_reference) into the slot of `counter` on a miss: the
// trainers' reference paths.
ColumnLookup fetch_column_reference(ColumnCache& cache, const KernelData& data, double ridge,
                                    std::int32_t pattern, std::int32_t counter);

inline void finish_column(ColumnCache& cache, const ColumnLookup& lookup, std::int32_t pattern) {
  if (lookup.missed) bind_slot(cache, lookup.slot, pattern);
}

// gradient[k] = gradient[k] - step * column[k], k ascending.  The plain
// loop, kept as the reference that the fused sweeps (core/pair/pair_sweeps.h)
// are tested against.
void subtract_scaled_column(double* gradient, double step, const double* column, std::int32_t n);

// gradient[k] = step * column[k] + gradient[k], k ascending (plain loop).
void add_scaled_column(double* gradient, double step, const double* column, std::int32_t n);

// bias, kernel_evaluations and the two objectives, from the scans that
// ended the run, the final gradient and alpha.
void write_pair_results(const TrainingProblem& problem, const double* gradient,
                        const GradientExtremes& extremes, std::int32_t iterations,
                        const TrainingResults& results);

// The frame of the plain reference loops, which the tests hold the fast
// loop (core/pair/pair_worker.h) against: the set-up, the stopping test,
// the iteration count and the final values.  iteration(info, slot_counter)
// makes one iteration, every update and scan its own pass, and returns the
// scans after it.
template <class Iteration>
PairRunInfo reference_pair_loop(const TrainingProblem& problem, PairWorkspace& work,
                                const TrainingResults& results, std::int32_t iteration_limit,
                                Iteration iteration) {
  GradientExtremes extremes = pair_setup(problem, work, results.alpha);
  PairRunInfo info{0, false};
  std::int32_t slot_counter = -1;
  while (pair_should_continue(extremes, problem.tol) &&
         begin_pair_iteration(info, slot_counter, iteration_limit))
    extremes = iteration(info, slot_counter);
  write_pair_results(problem, work.gradient, extremes, info.iterations, results);
  return info;
}

}  // namespace kt

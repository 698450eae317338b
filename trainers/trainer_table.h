// The five trainers by name, for the front ends that choose one at run
// time (pairfit, pairfit-mpi, the Python module, the benchmarks), and the
// choice that "auto" makes among them.  A MEX file names its own
// description instead and links its own solver alone.
#pragma once

#include <cstdint>
#include <string_view>

#include "trainers/training_run.h"

namespace kt {

// "pairfit_maxviol", "pairfit_maxgain", "krylov_fit", "cholesky_fit" or
// "pcg_fit"; null for another name.
const TrainerDescription* find_trainer(std::string_view name);

// The same trainers on their plain reference loops.
const TrainerDescription* find_reference_trainer(std::string_view name);

// By the short name of the description: "maxviol", "maxgain", "krylov",
// "cholesky" or "pcg"; null for another name (and for "auto", which is no trainer).
const TrainerDescription* find_trainer_by_short_name(std::string_view short_name);

// The five descriptions, in the table's order.
inline constexpr int trainer_count = 5;
const TrainerDescription* const* all_trainers();

// The short name that lets the front ends choose the trainer from the
// problem's size and the memory allowed.
inline constexpr std::string_view auto_trainer_name = "auto";

// What "auto" takes for n patterns when the run may use memory_bytes
// bytes: below auto_pcg_over_cholesky_patterns, cholesky_fit, the fastest
// there, where its kernel matrix and factor fit in that memory (its
// description's cache_budget of memory_bytes is not refused); from
// auto_pcg_over_cholesky_patterns on, and wherever cholesky_fit is refused
// from auto_pcg_min_patterns on, pcg_fit; pairfit_maxgain below that, where
// pcg_fit's set-up costs more than it saves (on Friedman #1 at a memory that
// refuses cholesky_fit, pcg_fit took 0.4 s to maxgain's 0.5 at n = 1000 and
// 30 s to 303 at 20000, but 0.15 s to 0.06 at 500; docs/memory.md).
//
// The crossover with cholesky_fit, side by side on 15 cores (Friedman #1,
// ridge 0.01, tol 1e-3, pcg_fit at its rank ceiling): cholesky_fit 0.19 s
// against 0.56 s at n = 5000, 1.0 against 1.2 at 10000, 2.5 against 2.1 at
// 14000 and 6.5 against 3.9 at 20000, where the factor's n^3 / 3 has
// outgrown the iterations' n^2 / 2 kernel values each.  The ten classes of
// the digits repeated to n = 17970 still went faster through one factor
// (9.4 s against 12.0 s), so the switch comes at 20000, past both.
inline constexpr std::int32_t auto_pcg_min_patterns = 1000;
inline constexpr std::int32_t auto_pcg_over_cholesky_patterns = 20000;
const TrainerDescription& auto_trainer(std::int32_t n, double memory_bytes);

// The memory that a run may take when its caller names no size: this
// share of the machine's physical memory (platform/memory.h), or
// fallback_memory_allowance where that cannot be read.
inline constexpr double default_memory_share = 0.5;
inline constexpr double fallback_memory_allowance = 1024.0 * 1024.0 * 1024.0;
double default_memory_allowance();

}  // namespace kt

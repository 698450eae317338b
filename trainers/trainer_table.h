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
// bytes: cholesky_fit, the fastest, where its kernel matrix and factor fit
// in that memory (its description's cache_budget of memory_bytes is not
// refused); elsewhere pcg_fit from auto_pcg_min_patterns patterns on, and
// pairfit_maxgain below, where its set-up costs more than it saves (on
// Friedman #1 at a memory that refuses cholesky_fit, pcg_fit took 0.4 s to
// maxgain's 0.5 at n = 1000 and 30 s to 303 at 20000, but 0.15 s to 0.06
// at 500; docs/memory.md).
inline constexpr std::int32_t auto_pcg_min_patterns = 1000;
const TrainerDescription& auto_trainer(std::int32_t n, double memory_bytes);

// The memory that a run may take when its caller names no size: this
// share of the machine's physical memory (platform/memory.h), or
// fallback_memory_allowance where that cannot be read.
inline constexpr double default_memory_share = 0.5;
inline constexpr double fallback_memory_allowance = 1024.0 * 1024.0 * 1024.0;
double default_memory_allowance();

}  // namespace kt

// How many threads a call may use, from the text of the KT_THREADS
// environment variable or the pairfit program's --threads, and how many of
// them a problem of a given size can use to advantage.
#pragma once

#include <cstdint>

#include "core/problem/training_problem.h"

namespace kt {

// null, "" or "1": 1 (the call starts no thread).  A decimal integer N >= 2:
// N.  "all": the number of CPUs this process may run on (available_cpus).
// Anything else, "0" and negative numbers among it: -1.
std::int32_t parse_thread_count(const char* text);

// The CPUs this process may run on (at least 1): its affinity mask where
// the system has one.
std::int32_t available_cpus();

// The workers worth starting for `items` independent items of work when
// each worker should have at least `min_items` of them: between 1 and
// `threads`.  A team too large for its work only adds waiting.
std::int32_t useful_workers(std::int32_t threads, std::int64_t items, std::int64_t min_items);

}  // namespace kt

/*
 * Turns a thread setting into a number and limits a team to what its work can feed.
 */
#include "core/team/thread_count.h"

#include <cstring>

#include "core/team/team.h"
#include "platform/cpu.h"

namespace kt {

std::int32_t parse_thread_count(const char* text) {
  if (text == nullptr || text[0] == '\0') return 1;
  if (std::strcmp(text, "all") == 0) return available_cpus();
  std::int64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    // Past any team's size the count no longer matters; it only must not overflow.
    value = value * 10 + (*c - '0');
    if (value > 1000000) value = 1000000;
  }
  // Digits alone can still spell zero: "0" and "000" end up here as -1.
  return value >= 1 ? static_cast<std::int32_t>(value) : -1;
}

std::int32_t available_cpus() { return platform::process_cpu_count(); }

std::int32_t useful_workers(std::int32_t threads, std::int64_t items, std::int64_t min_items) {
  // Returning early for min_items <= 0 also keeps the division below from dividing by zero.
  if (threads <= 1 || min_items <= 0) return threads < 1 ? 1 : threads;
  // With 1000 items, min_items 300 and 8 threads, fit is 3, so 3 workers.
  const std::int64_t fit = items / min_items;
  if (fit <= 1) return 1;
  std::int64_t workers = fit < threads ? fit : threads;
  if (workers > team_max_size) workers = team_max_size;
  return static_cast<std::int32_t>(workers);
}

}  // namespace kt

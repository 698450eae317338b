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
  return value >= 1 ? static_cast<std::int32_t>(value) : -1;
}

std::int32_t available_cpus() { return platform::process_cpu_count(); }

TeamGrains& team_grains() {
  // pair_patterns: with chunks of 256 patterns the pair trainers gain from
  // n = 2000 on (0.43 s on one thread, 0.25 s on twelve), with 1024 not
  // before n = 4000.  pair_workers: past a dozen the last workers bring
  // nothing measurable at n = 10000 (the sweeps are bound by memory) and
  // are the likeliest to be interrupted by the system.  reduced_entries:
  // 2^17 entries of the reduced matrix per worker: at n = 1000 a team is
  // twice as fast as one thread, at n = 500 (2^18 entries in all) one
  // thread is still faster.  Measured with benchmarks/train_driver on 15
  // cores.
  static TeamGrains grains{256, 12, 1 << 17};
  return grains;
}

std::int32_t useful_workers(std::int32_t threads, std::int64_t items, std::int64_t min_items) {
  if (threads <= 1 || min_items <= 0) return threads < 1 ? 1 : threads;
  const std::int64_t fit = items / min_items;
  if (fit <= 1) return 1;
  std::int64_t workers = fit < threads ? fit : threads;
  if (workers > team_max_size) workers = team_max_size;
  return static_cast<std::int32_t>(workers);
}

}  // namespace kt

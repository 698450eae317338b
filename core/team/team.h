// A team of threads for one call: the caller is worker 0 and up to
// size - 1 more threads wait for work.  Everything parallel is built from
// these operations on a team:
//
//   team_run           every worker runs the same task once; returns when all have
//   team_barrier       inside a task: no worker passes until every worker arrives
//   team_range         a worker's share of an index range, a pure function
//   team_share_blocks  blocks handed out from a counter to whichever workers
//                      come in time; a helper that the system holds up is
//                      not waited for
//
// Splitting only index ranges keeps every value's own operations: a worker
// computes whole elements, never part of a sum, so results do not depend on
// the size of the team.
//
// Lifetime: a team belongs to one call.  team_start starts its threads (a
// thread that cannot be started makes the team smaller, down to the caller
// alone) and team_stop joins them; nothing survives.  A team of one starts
// no thread, and its team_run calls the task directly on the caller's thread.
//
// Waiting spins with a pause instruction for a bounded time, then sleeps on
// the waited-for word (platform/wait_word.h: a futex on Linux), so an idle
// or oversubscribed team does not hold the cores it is waiting for: on a
// busy machine the worker waited for may need the very core its waiters
// would spin on.  The bound (team_spin_pauses, about 130 µs on a 15-core
// EPYC) outlasts the gaps between the exchanges of a running team and is
// short beside the scheduler's time slice of a few milliseconds
// (benchmarks/competing_load.py measures it).  The
// threads are the system's own (platform/threads.h): a module using the
// team needs nothing beyond the C library.
#pragma once

#include <atomic>
#include <cstdint>

namespace kt {

struct TeamState;  // the threads and the synchronisation words (team.cpp)

struct Team {
  TeamState* state;  // null for a team of one
  int size;
};

// A team of min(threads, team_max_size) workers, or fewer if threads cannot
// be started.  threads <= 1 gives a team of one without any thread.  A wait
// spins for at most spin_pauses pause instructions before it sleeps (fewer
// when the team has more workers than the process has CPUs).
inline constexpr int team_spin_pauses = 1 << 12;
Team team_start(int threads, int spin_pauses = team_spin_pauses);

// Joins the team's threads; the team is of one afterwards.
void team_stop(Team& team);

inline constexpr int team_max_size = 256;

// Calls task(context, worker) once on every worker, worker = 0 .. size-1,
// worker 0 on the calling thread, and returns when every call has returned.
void team_run(Team& team, void (*task)(void* context, int worker), void* context);

// The same with any callable taking the worker's number.
template <class Task>
void team_run(Team& team, Task& task) {
  team_run(
      team, [](void* context, int worker) { (*static_cast<Task*>(context))(worker); }, &task);
}

// The same, except that a helper takes part only if it comes in before
// worker 0 has finished its own call: one that the system has preempted,
// or that is still waking, is not waited for and skips the task.  For
// tasks that hand their work out from a counter (team_share_blocks), so
// that whoever runs does all of it.  Returns the workers that took part.
int team_run_open(Team& team, void (*task)(void* context, int worker), void* context);

// Calls body(worker, block) once for every block 0 .. count-1, the blocks
// handed out in ascending order from a shared counter to worker 0 and the
// helpers that come in time (team_run_open).  Which worker takes a block
// depends on timing, so each block must write only its own values; the
// results are then the same however many take part.  Returns the workers
// that took part.
template <class Body>
int team_share_blocks(Team& team, std::int64_t count, Body& body) {
  struct Share {
    std::atomic<std::int64_t> next{0};
    std::int64_t count;
    Body* body;
  } share;
  share.count = count;
  share.body = &body;
  return team_run_open(
      team,
      [](void* context, int worker) {
        Share& s = *static_cast<Share*>(context);
        for (;;) {
          const std::int64_t block = s.next.fetch_add(1, std::memory_order_relaxed);
          if (block >= s.count) return;
          (*s.body)(worker, block);
        }
      },
      &share);
}

// Inside a task of team_run: waits until every worker of the team has called
// it (the same number of times).  What a worker wrote before its call is
// visible to every worker after theirs.  A team of one returns at once.
void team_barrier(Team& team);

// A word through which one worker tells others that something is ready:
// the writer publishes its data, then sets the flag to the number of the
// exchange; readers wait until the flag shows that number, then read.  It
// carries no count, so a team can gather and broadcast without any
// read-modify-write on a shared line.
struct TeamFlag {
  std::atomic<std::uint32_t> value{0};
  std::atomic<std::int32_t> sleepers{0};
};

// Publishes everything this thread wrote before, then sets the flag.
void team_flag_set(TeamFlag& flag, std::uint32_t value);

// Returns once the flag shows `value`; what its writer wrote before setting
// it is then visible.  Spins, then sleeps, as the team's other waits do.
// True when the wait slept for team_late_microseconds or more: its writer
// was held up by the system's scheduler, as a worker that the system has
// preempted is, not merely slow.  A preempted worker is away for a time
// slice, a few milliseconds on a machine with a few more runnable threads
// than cores; with many more, the scheduler shortens the slices, and a
// team that collapsed with 11 workers beside 4 busy processes on 11 cores
// waited some 0.4 ms at every exchange, never a whole millisecond.  An
// exchange of a pair trainer that is merely slow (a column fill) waits far
// less than this.
inline constexpr std::int64_t team_late_microseconds = 250;
bool team_flag_wait(const Team& team, TeamFlag& flag, std::uint32_t value);

// Whether the flag shows `value` now (with the same visibility when it does).
inline bool team_flag_shows(const TeamFlag& flag, std::uint32_t value) {
  return flag.value.load(std::memory_order_acquire) == value;
}

// The pause instruction of a spinning wait; the number of pauses a wait of
// this team spins before it sleeps.
void team_pause();
int team_spin_bound(const Team& team);

// Returns once every flag flag_at(0 .. count-1) shows `value`.  Every flag
// is looked at in each round of the spin, so that the writers' lines travel
// at once rather than one after the other; past the team's spin bound the
// waits go one by one, asleep (team_flag_wait).  True when a writer was
// late, as team_flag_wait tells.
template <class FlagAt>
bool team_flags_wait(const Team& team, int count, FlagAt flag_at, std::uint32_t value) {
  const int spins = team_spin_bound(team);
  for (int spin = 0;; ++spin) {
    bool all = true;
    for (int k = 0; k < count; ++k) all = team_flag_shows(flag_at(k), value) && all;
    if (all) return false;
    if (spin >= spins) {
      bool late = false;
      for (int k = 0; k < count; ++k) late = team_flag_wait(team, flag_at(k), value) || late;
      return late;
    }
    team_pause();
  }
}

// Worker w's share [begin, end) of 0 .. n-1: contiguous, ascending with w,
// covering the range exactly once; worker 0's share is empty only when n is
// 0, a later one when there are fewer blocks than workers.  Block boundaries fall on multiples of
// team_block, so that no two workers write the same 64-byte line of a double
// array that starts on one.
struct IndexRange {
  std::int32_t begin;
  std::int32_t end;
};

inline constexpr std::int32_t team_block = 8;

IndexRange team_range(int worker, int workers, std::int32_t n);

}  // namespace kt

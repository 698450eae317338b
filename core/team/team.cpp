#include "core/team/team.h"

#include "core/team/thread_count.h"

#include <atomic>
#include <new>

#include "platform/aligned_memory.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/threads.h"
#include "platform/wait_word.h"

namespace kt {

namespace {

using platform::cpu_pause;

// Pauses before a waiter goes to sleep: on the order of 20 to 100 µs,
// depending on the processor's pause, which covers the gaps between the
// crossings of a running team and gives up the core soon in an idle one.
// A team with more workers than CPUs barely spins: the worker it waits for
// may need the very core it would spin on.
constexpr int spin_bound = team_spin_pauses;
constexpr int oversubscribed_spin_bound = 16;

// A word that waiters watch change: spins, then sleeps on it.  `sleepers`
// counts the waiters that may be asleep, so that a change wakes them only
// when there are any (a wake is a system call).  The waiter raises it before
// its last look at the word and the changer reads it after the change, both
// sequentially consistent, so one of the two always sees the other.
struct alignas(64) WatchedWord {
  std::atomic<std::uint32_t> value{0};
  std::atomic<std::int32_t> sleepers{0};
};

// Sleeps while the word still holds `old`; may return early.
void sleep_on(std::atomic<std::uint32_t>& value, std::uint32_t old) {
  platform::wait_while_equal(value, old);
}

void wake_all(std::atomic<std::uint32_t>& value) { platform::wake_all(value); }

void wait_while_equal(WatchedWord& word, std::uint32_t old, int spins) {
  for (int spin = 0; spin < spins; ++spin) {
    if (word.value.load(std::memory_order_acquire) != old) return;
    cpu_pause();
  }
  word.sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (word.value.load(std::memory_order_seq_cst) == old) sleep_on(word.value, old);
  word.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void advance(WatchedWord& word) {
  word.value.fetch_add(1, std::memory_order_seq_cst);
  if (word.sleepers.load(std::memory_order_seq_cst) > 0) wake_all(word.value);
}

}  // namespace

// What a helper thread is started with.
struct HelperStart {
  TeamState* state;
  int worker;
};

// The central barrier: a worker reads the generation, then counts itself in.
// The last to arrive resets the count and advances the generation, which
// releases the others, who wait for it to differ from what they read.  The
// count is reset before the generation moves, so no worker can count itself
// into the next crossing before the reset.  One generation word serves
// every crossing, since a worker cannot arrive at crossing k + 1 before
// crossing k has been released.
struct TeamState {
  int size = 1;
  int spins = spin_bound;
  alignas(64) std::atomic<int> arrived{0};
  WatchedWord generation;  // barrier crossings
  WatchedWord task_round;  // advanced by team_run to start a task, and at the end
  WatchedWord done;        // counts the helpers that finished a task
  // The helpers that came in to the current task: the round in the high
  // half, the count in the low 31 bits, and bit 31 set once the round is
  // closed to latecomers (team_run_open).
  alignas(64) std::atomic<std::uint64_t> entry{0};
  alignas(64) void (*task)(void*, int) = nullptr;
  void* context = nullptr;
  bool stopping = false;
  platform::Thread threads[team_max_size];
  HelperStart starts[team_max_size];
};

namespace {

void barrier(TeamState& state) {
  const std::uint32_t generation = state.generation.value.load(std::memory_order_acquire);
  if (state.arrived.fetch_add(1, std::memory_order_acq_rel) == state.size - 1) {
    state.arrived.store(0, std::memory_order_relaxed);
    advance(state.generation);
  } else {
    wait_while_equal(state.generation, generation, state.spins);
  }
}

constexpr std::uint64_t entry_closed = std::uint64_t{1} << 31;

// Counts the helper in to `round` unless the round is over or closed.
bool enter_round(TeamState& state, std::uint32_t round) {
  std::uint64_t seen = state.entry.load(std::memory_order_acquire);
  for (;;) {
    if ((seen >> 32) != round || (seen & entry_closed) != 0) return false;
    if (state.entry.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      return true;
  }
}

// A helper takes the latest round it sees: a round of team_run_open that
// it came too late for is left to the others.
void helper_loop(TeamState* state, int worker) {
  std::uint32_t round = 0;
  for (;;) {
    wait_while_equal(state->task_round, round, state->spins);
    round = state->task_round.value.load(std::memory_order_acquire);
    if (!enter_round(*state, round)) continue;
    if (state->stopping) return;
    state->task(state->context, worker);
    advance(state->done);
  }
}

// Publishes the task and opens its round; returns the finished helpers
// counted before it.
std::uint32_t open_round(TeamState& state, void (*task)(void*, int), void* context) {
  const std::uint32_t done_before = state.done.value.load(std::memory_order_acquire);
  state.task = task;
  state.context = context;
  const std::uint32_t round = state.task_round.value.load(std::memory_order_relaxed) + 1;
  state.entry.store(std::uint64_t{round} << 32, std::memory_order_release);
  advance(state.task_round);
  return done_before;
}

void wait_for_helpers(TeamState& state, std::uint32_t done_before, std::uint32_t helpers) {
  for (;;) {
    const std::uint32_t done = state.done.value.load(std::memory_order_acquire);
    if (done - done_before == helpers) break;
    wait_while_equal(state.done, done, state.spins);
  }
}

void helper_main(void* argument) {
  const HelperStart* start = static_cast<const HelperStart*>(argument);
  helper_loop(start->state, start->worker);
}

}  // namespace

Team team_start(int threads, int spin_pauses) {
  Team team{nullptr, 1};
  if (threads <= 1) return team;
  if (threads > team_max_size) threads = team_max_size;
  void* memory = platform::aligned_allocate(sizeof(TeamState), alignof(TeamState));
  if (memory == nullptr) return team;
  TeamState* state = new (memory) TeamState;
  state->spins = spin_pauses < 0 ? 0 : spin_pauses;
  if (threads > available_cpus() && state->spins > oversubscribed_spin_bound)
    state->spins = oversubscribed_spin_bound;
  // Workers are numbered as they start, so a thread that cannot be started
  // simply ends the team there.
  int size = 1;
  for (; size < threads; ++size) {
    state->starts[size] = {state, size};
    if (!platform::start_thread(state->threads[size], helper_main, &state->starts[size])) break;
  }
  state->size = size;
  if (size == 1) {
    state->~TeamState();
    platform::aligned_free(memory);
    return team;
  }
  team.state = state;
  team.size = size;
  return team;
}

void team_stop(Team& team) {
  TeamState* state = team.state;
  if (state == nullptr) return;
  state->stopping = true;
  // Every helper comes in to the last round, which ends it.
  const std::uint32_t round = state->task_round.value.load(std::memory_order_relaxed) + 1;
  state->entry.store(std::uint64_t{round} << 32, std::memory_order_release);
  advance(state->task_round);
  for (int w = 1; w < state->size; ++w) platform::join_thread(state->threads[w]);
  state->~TeamState();
  platform::aligned_free(state);
  team.state = nullptr;
  team.size = 1;
}

void team_run(Team& team, void (*task)(void* context, int worker), void* context) {
  TeamState* state = team.state;
  if (state == nullptr) {
    task(context, 0);
    return;
  }
  const std::uint32_t done_before = open_round(*state, task, context);
  task(context, 0);
  wait_for_helpers(*state, done_before, static_cast<std::uint32_t>(state->size - 1));
}

int team_run_open(Team& team, void (*task)(void* context, int worker), void* context) {
  TeamState* state = team.state;
  if (state == nullptr) {
    task(context, 0);
    return 1;
  }
  const std::uint32_t done_before = open_round(*state, task, context);
  task(context, 0);
  // Closed: a helper that has not come in by now never will.
  const std::uint64_t entered =
      state->entry.fetch_or(entry_closed, std::memory_order_acq_rel) & (entry_closed - 1);
  wait_for_helpers(*state, done_before, static_cast<std::uint32_t>(entered));
  return 1 + static_cast<int>(entered);
}

void team_flag_set(TeamFlag& flag, std::uint32_t value) {
  flag.value.store(value, std::memory_order_seq_cst);
  if (flag.sleepers.load(std::memory_order_seq_cst) > 0) wake_all(flag.value);
}

void team_pause() { cpu_pause(); }

int team_spin_bound(const Team& team) {
  return team.state != nullptr ? team.state->spins : spin_bound;
}

bool team_flag_wait(const Team& team, TeamFlag& flag, std::uint32_t value) {
  const int spins = team_spin_bound(team);
  for (int spin = 0; spin < spins; ++spin) {
    if (flag.value.load(std::memory_order_acquire) == value) return false;
    cpu_pause();
  }
  if (flag.value.load(std::memory_order_acquire) == value) return false;
  // Only a wait that sleeps reads the clock: the running team never does.
  const std::int64_t asleep_at = platform::monotonic_microseconds();
  flag.sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const std::uint32_t seen = flag.value.load(std::memory_order_seq_cst);
    if (seen == value) break;
    sleep_on(flag.value, seen);
  }
  flag.sleepers.fetch_sub(1, std::memory_order_relaxed);
  return platform::monotonic_microseconds() - asleep_at >= team_late_microseconds;
}

void team_barrier(Team& team) {
  if (team.state != nullptr) barrier(*team.state);
}

IndexRange team_range(int worker, int workers, std::int32_t n) {
  const std::int64_t blocks = (std::int64_t{n} + team_block - 1) / team_block;
  const auto edge = [&](int w) {
    // Rounded up, so that worker 0's share is never empty when n > 0 (the
    // folds of chunk scans start from it); later shares may be.
    const std::int64_t at = (blocks * w + workers - 1) / workers * team_block;
    return static_cast<std::int32_t>(at < n ? at : n);
  };
  return {edge(worker), edge(worker + 1)};
}

}  // namespace kt

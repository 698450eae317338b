#include "core/pair/team_sizer.h"

namespace kt {

namespace {

// The windows: at least 2 ms and 16 resize points each; a tried size is
// timed over two of them (about a time slice of the system's scheduler).
constexpr std::int64_t window_microseconds = 2000;
constexpr std::int32_t window_least_points = 16;
constexpr std::int32_t windows_per_try = 2;
// A tried size is kept when it beats the settled size by this much at
// least, and by this many times the windows' noise.
constexpr double least_margin = 0.03;
constexpr double noises_in_margin = 3.0;
// The running mean of the noise weighs the newest window by a quarter.
constexpr double newest_weight = 0.25;
constexpr std::int32_t least_probe_every = 4;
constexpr std::int32_t most_probe_every = 512;
// The time without lateness before a try of one worker more; and how soon
// a second lateness must follow the first to take a worker off (a try of
// one more loses it at the first).
constexpr std::int64_t least_up_quiet = 16000;
constexpr std::int64_t most_up_quiet = 1000000;
constexpr std::int64_t late_again = 20000;
// Without lateness for this long at two workers or more, a try of one
// worker more is kept when it is no slower.
constexpr std::int64_t calm_after = 250000;

std::int32_t current_plan(const TeamSizer& sizer) {
  return sizer.probing != 0 && !sizer.confirming ? sizer.probing : sizer.settled;
}

void start_window(TeamSizer& sizer, std::int32_t workers, std::int64_t now) {
  sizer.window_workers = workers;
  sizer.window_points = 0;
  sizer.window_start = now;
}

std::int64_t quiet_before(const TeamSizer& sizer, std::int32_t size) {
  return sizer.quiet[size] > 0 ? sizer.quiet[size] : least_up_quiet;
}

void double_quiet(TeamSizer& sizer, std::int32_t size) {
  const std::int64_t quiet = 2 * quiet_before(sizer, size);
  sizer.quiet[size] = quiet < most_up_quiet ? quiet : most_up_quiet;
}

void halve_quiet(TeamSizer& sizer, std::int32_t size) {
  const std::int64_t quiet = quiet_before(sizer, size) / 2;
  sizer.quiet[size] = quiet > least_up_quiet ? quiet : least_up_quiet;
}

bool is_calm(const TeamSizer& sizer, std::int64_t now) {
  return !sizer.seen_late ||
         (now - sizer.last_late >= calm_after && sizer.teamed_quiet >= calm_after);
}

void note_late(TeamSizer& sizer, std::int64_t at) {
  sizer.seen_late = true;
  sizer.last_late = at;
  sizer.teamed_quiet = 0;
}

std::int32_t doubled_every(std::int32_t every) {
  return every * 2 < most_probe_every ? every * 2 : most_probe_every;
}

// A worker was late: one fewer at once, or twice as many as the last shrink
// took off when that was less than late_again ago or no counted resize
// point since has been free of lateness.  A try of one more that led here,
// or a size grown to within its quiet time, doubles that size's quiet
// time; a size that has held for longer has its quiet time halved.
std::int32_t shrink(TeamSizer& sizer, std::int64_t now, std::int32_t workers) {
  const bool tried_up = sizer.probing != 0 && !sizer.confirming && sizer.probing > sizer.settled;
  if (tried_up) {
    double_quiet(sizer, sizer.probing);
    sizer.probe_every = doubled_every(sizer.probe_every);
  } else if (sizer.grown && now - sizer.grown_at < quiet_before(sizer, sizer.settled)) {
    double_quiet(sizer, sizer.settled);
  } else {
    halve_quiet(sizer, sizer.settled);
  }
  sizer.probing = 0;
  sizer.confirming = false;
  const bool again =
      sizer.last_shrink >= 0 && (now - sizer.last_shrink < late_again || !sizer.clean_point);
  sizer.shrink_step = again && !tried_up ? 2 * sizer.shrink_step : 1;
  if (sizer.shrink_step > team_max_size) sizer.shrink_step = team_max_size;
  sizer.last_shrink = now;
  sizer.clean_point = false;
  sizer.settled = workers > sizer.shrink_step ? workers - sizer.shrink_step : 1;
  note_late(sizer, now);
  sizer.grown = false;
  sizer.baseline_windows = 0;
  sizer.windows_to_probe = sizer.probe_every;
  sizer.window_workers = 0;
  return sizer.settled;
}

bool may_try_up(const TeamSizer& sizer, std::int64_t now, std::int32_t size) {
  return sizer.settled < size &&
         (!sizer.seen_late || now - sizer.last_late >= quiet_before(sizer, sizer.settled + 1));
}

bool may_try_down(const TeamSizer& sizer) { return sizer.settled > 1; }

// The next try after a settled window: one worker more or one fewer, in
// turn when both are allowed; 0 when neither is.
std::int32_t next_try(TeamSizer& sizer, std::int64_t now, std::int32_t size) {
  const bool up = may_try_up(sizer, now, size);
  const bool down = may_try_down(sizer);
  if (up && (!down || !sizer.probe_up)) {
    sizer.probe_up = true;
    return sizer.settled + 1;
  }
  if (down) {
    sizer.probe_up = false;
    return sizer.settled - 1;
  }
  return 0;
}

// The tried size's windows and the settled window after them are in
// (`after`, its cost): the try is kept or dropped.  One worker more is kept,
// once no worker has been late for calm_after, when it is no slower than the
// slower of the two settled windows around it; otherwise a try is kept only
// when it beats the faster of them by the margin.
void end_try(TeamSizer& sizer, std::int64_t now, double after) {
  const double cost = sizer.probe_cost / sizer.probe_windows;
  double margin = noises_in_margin * sizer.noise;
  if (margin < least_margin) margin = least_margin;
  const bool up = sizer.probing > sizer.settled;
  const double faster_side = sizer.before_try < after ? sizer.before_try : after;
  const double slower_side = sizer.before_try < after ? after : sizer.before_try;
  sizer.confirming = false;
  const bool calm = is_calm(sizer, now);
  const bool gain = cost < faster_side * (1.0 - margin);
  const bool kept = up && calm ? cost <= slower_side : gain;
  if (kept) {
    sizer.grown = up;
    sizer.grown_at = now;
    sizer.settled = sizer.probing;
    sizer.last_settled = cost;
    sizer.baseline_windows = 1;
    sizer.probe_every = least_probe_every;
    // The same direction next, soon.
    sizer.windows_to_probe = 1;
    sizer.probe_up = !up;
  } else {
    sizer.probe_every = doubled_every(sizer.probe_every);
    sizer.windows_to_probe = sizer.probe_every;
  }
  sizer.probing = 0;
}

// A settled window's cost: its change from the last one joins the noise.
void time_settled(TeamSizer& sizer, double cost) {
  if (sizer.baseline_windows > 0) {
    const double last = sizer.last_settled;
    const double change = cost > last ? cost - last : last - cost;
    sizer.noise = sizer.noise + newest_weight * (change / last - sizer.noise);
  }
  sizer.last_settled = cost;
  ++sizer.baseline_windows;
}

// A window at `workers` has ended after `cost` microseconds per resize point.
void window_done(TeamSizer& sizer, std::int32_t workers, double cost, std::int64_t now,
                 std::int32_t size) {
  if (sizer.probing != 0 && !sizer.confirming) {
    if (workers != sizer.probing) return;  // the try not yet in effect
    sizer.probe_cost += cost;
    if (++sizer.probe_windows >= windows_per_try) sizer.confirming = true;
    return;
  }
  if (workers != sizer.settled) return;  // the try, or a shrink, not yet undone
  if (sizer.confirming) {
    end_try(sizer, now, cost);
    if (sizer.settled == workers) time_settled(sizer, cost);
    return;
  }
  time_settled(sizer, cost);
  // Once calm, a team below its size tries one more soon, whatever the
  // tries of the busy spell before.
  const bool calm = is_calm(sizer, now);
  if (calm && !sizer.calm && sizer.settled < size) {
    sizer.probe_every = least_probe_every;
    sizer.windows_to_probe = 1;
    sizer.probe_up = false;
  }
  sizer.calm = calm;
  // A try needs the noise of two windows at least to be held against.
  if (--sizer.windows_to_probe > 0 || sizer.baseline_windows < 2) return;
  sizer.probing = next_try(sizer, now, size);
  if (sizer.probing > sizer.settled && !calm && sizer.cpus_full != nullptr &&
      sizer.cpus_full(sizer.cpus_context, sizer.settled)) {
    // No CPU is free for one more: asked again at the next try, with a
    // try of one fewer in between.
    sizer.probing = 0;
    sizer.windows_to_probe = sizer.probe_every;
    return;
  }
  if (sizer.probing == 0) {
    sizer.windows_to_probe = 1;  // looked at again after the next window
    return;
  }
  sizer.before_try = cost;
  sizer.probe_cost = 0.0;
  sizer.probe_windows = 0;
}

}  // namespace

std::int32_t team_sizer_plan(TeamSizer& sizer, std::int64_t now, std::int32_t workers,
                             std::int32_t size) {
  if (sizer.settled == 0) {
    // On CPUs that other processes' runnable threads already fill, a whole
    // team would only wait on its preempted workers until lateness took
    // them off: the team starts at one worker instead.  Nobody has been
    // late yet, so the team counts as calm and tries one worker more after
    // its first two windows: beside threads of a lower priority, which fill
    // the CPUs as well, it grows from there.
    const bool cpus_full =
        sizer.cpus_full != nullptr && sizer.cpus_full(sizer.cpus_context, workers);
    sizer.settled = cpus_full ? 1 : size;
    sizer.probe_every = least_probe_every;
  }
  const bool counted = sizer.grace == 0;
  const bool late = sizer.late && counted;
  sizer.late = false;
  if (sizer.grace > 0) --sizer.grace;
  ++sizer.window_points;
  if (late) {
    const std::int64_t at = now >= 0 ? now : sizer.window_start;
    const bool trying_more = sizer.probing > sizer.settled && !sizer.confirming;
    // Twice: within late_again, or at two counted resize points in a row,
    // as in a collapsed team whose resize points come further apart than
    // late_again.
    const bool twice =
        sizer.seen_late && (at - sizer.last_late < late_again || sizer.late_at_last_point);
    sizer.late_at_last_point = true;
    if (trying_more || twice) return shrink(sizer, at, workers);
    // A lone lateness (a worker held up once): noted, and the quiet time
    // starts again.
    note_late(sizer, at);
    return current_plan(sizer);
  }
  if (counted) {
    sizer.late_at_last_point = false;
    sizer.clean_point = true;
  }
  if (now < 0) return current_plan(sizer);
  if (workers != sizer.window_workers) {
    start_window(sizer, workers, now);
    return current_plan(sizer);
  }
  const std::int64_t elapsed = now - sizer.window_start;
  if (elapsed >= window_microseconds && sizer.window_points >= window_least_points) {
    const double cost = static_cast<double>(elapsed) / sizer.window_points;
    if (workers >= 2) sizer.teamed_quiet += elapsed;
    start_window(sizer, workers, now);
    window_done(sizer, workers, cost, now, size);
  }
  return current_plan(sizer);
}

}  // namespace kt

// Worker 0's choice of how many workers of a pair trainer's team take part
// (core/pair/pair_worker.h), made at every resize point from two things it
// sees: whether a wait at the exchanges slept team_late_microseconds or more since
// the last resize point (a worker was late: the system held it up by about
// a time slice), and the time per resize point over windows of a few
// milliseconds, each at one team size.  The clock is the caller's: the
// policy is a pure function of what it is told, so that a test can play it
// any timeline.
//
// The policy:
// - Lateness twice within 20 ms, or at two counted resize points in a
//   row, takes one worker off at once (a lone one, a worker held up once,
//   only restarts the quiet time below).  A shrink within 20 ms of the last
//   one, or with no resize point free of lateness between them, takes off
//   twice as many as that one did, so that a team started on a fully
//   loaded machine comes down to one worker in a few steps instead of one
//   step per worker, however far apart its collapsed resize points come.
// - A try of one worker more comes only once no worker has been late for a
//   quiet time, kept for each size: a try of a size that meets lateness
//   (once is enough) or a size grown to that meets it within its quiet
//   time doubles that size's quiet time (from 16 ms up to 1 s); lateness
//   at a size that has held for longer halves it again.
// - A try of one worker fewer needs no lateness: a team can also be slowed
//   by waits that each sleep for less than team_late_microseconds, which only the
//   clock shows.
// - A tried size is timed over two windows, and the settled size over one
//   window just before the try and one just after it.  A run's cost per
//   resize point drifts, steeply at first, while the cache fills: holding
//   the try against the windows on both sides of it keeps that drift from
//   passing for a gain, where a mean of earlier windows made every try in a
//   falling stretch look faster.
// - A try of one fewer is kept only when it is faster than each of those two
//   windows by a margin of at least 3 %, and at least three times the
//   measured noise (the running mean of the relative change from one
//   settled window to the next).  So is a try of one more until the team
//   is calm: 250 ms without lateness, counted over windows at two workers
//   or more.  Once calm, a try of one more is kept when it is no slower
//   than the slower of the two windows, so ties go to the larger team: a
//   worker more gains a few per cent at most on a machine that has a free
//   core, less than the windows' noise, and a team shrunk by the lateness
//   that an idle machine shows now and then would otherwise never grow
//   back.  On a busy machine, where a team too large loses several times
//   over, a grow must show its gain.  A lone worker waits for nobody, so
//   its time is no sign of calm: a team shrunk to one on a fully loaded
//   machine would otherwise count as calm a moment later and keep trying
//   two on the lenient rule.  When the calm begins, a team below its size
//   tries one more at the next window.  Tries that fail grow rarer (every
//   4 settled windows at first, doubling up to every 512, about a
//   second); one that succeeds is followed soon by another in the same
//   direction.
// - Where the system tells (cpus_full), a try of one worker more after
//   lateness, while the team is not calm, is skipped when other processes'
//   runnable threads fill every CPU: on a fully loaded machine such a try
//   can only meet lateness, and each costs the time slices it waits.  The
//   tries come back as they were once a CPU is free.  Lateness must have
//   come first: runnable threads of a lower priority fill the CPUs as
//   well, and a team that meets no lateness beside them keeps its size.
// - Where the system reports every CPU full at the first plan, the team
//   starts at one worker: a whole team would meet lateness at once and
//   wait out a time slice at each of the few resize points its shrinks
//   take.  No lateness has been seen, so the team is calm and tries one
//   worker more after two windows; beside threads of a lower priority it
//   grows from there, and beside busy ones the try meets lateness and the
//   skip above holds.
#pragma once

#include <cstdint>

#include "core/team/team.h"

namespace kt {

struct TeamSizer {
  bool late = false;         // set by the exchanges: a wait slept team_late_microseconds or more
  std::int32_t grace = 2;    // resize points whose lateness is not counted
  std::int32_t settled = 0;  // the size to keep (0 until the first plan)
  std::int32_t probing = 0;  // the size being tried instead, or 0
  bool probe_up = false;     // the direction of the latest try
  std::int32_t windows_to_probe = 1;  // settled windows before the next try
  std::int32_t probe_every = 0;       // grows while tries fail
  double probe_cost = 0.0;            // the tried size's windows so far: their summed cost
  std::int32_t probe_windows = 0;     // and their number
  bool confirming = false;            // the try is timed: one settled window after it follows
  double before_try = 0.0;            // the settled window's cost just before the try
  double last_settled = 0.0;          // the latest settled window's cost per resize point
  double noise = 0.0;                 // running mean of its relative change window to window
  std::int32_t baseline_windows = 0;  // settled windows timed since the size last changed
  std::int32_t window_workers = 0;    // the size through the current window
  std::int32_t window_points = 0;     // resize points in it so far
  std::int64_t window_start = 0;      // when it started (microseconds)
  bool seen_late = false;             // lateness seen at all in this run
  std::int64_t last_late = 0;         // when it was last seen (microseconds)
  std::int64_t teamed_quiet = 0;      // windows' time at two workers or more since then
  std::int64_t last_shrink = -1;      // when lateness last took workers off (microseconds)
  std::int32_t shrink_step = 1;       // how many it took off
  bool clean_point = true;            // a counted resize point without lateness since then
  bool late_at_last_point = false;    // the last counted resize point met lateness
  bool calm = true;                   // no lateness for calm_after at the last settled window
  bool grown = false;                 // the settled size was reached by a kept try of one more
  std::int64_t grown_at = 0;          // when
  // For each size, the time without lateness before a try of it as one
  // worker more (microseconds; 0 for the least).
  std::int64_t quiet[team_max_size + 1] = {};
  // Whether other processes' runnable threads fill every CPU now, `own` of
  // the runnable ones being this team's (the pair team asks the system's
  // count of runnable threads); null where it is not known.
  bool (*cpus_full)(void* context, std::int32_t own) = nullptr;
  void* cpus_context = nullptr;
};

// The clock is to be read for team_sizer_plan at every team_sizer_clock_every-th
// resize point, and at every one where sizer.late is set.
inline constexpr std::int32_t team_sizer_clock_every = 4;

// The plan at a resize point: the number of workers that take part from
// the next one on, 1 .. size.  `workers` took part since the last resize
// point; `now` is the clock in microseconds, or -1 at a point where it was
// not read.
std::int32_t team_sizer_plan(TeamSizer& sizer, std::int64_t now, std::int32_t workers,
                             std::int32_t size);

}  // namespace kt

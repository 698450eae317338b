// The team sizer's policy played on made-up timelines: a machine is a cost
// per resize point for each team size and a rule for when a worker is late,
// and the sizer is called at every resize point as worker 0 calls it, the
// clock read at every fourth point and at each one where lateness was seen,
// its plan taking effect at the next point.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/pair/team_sizer.h"

namespace kt {
namespace {

struct Machine {
  std::function<double(std::int32_t workers, std::int64_t now)> cost;  // µs per resize point
  std::function<bool(std::int32_t workers, std::int64_t now)> late;
};

struct Step {
  std::int64_t now;
  std::int32_t workers;
};

// The machine's answer to cpus_full: `full` at the sizer's last clock.
struct CpuReport {
  std::function<bool(std::int64_t now)> full;
  std::int64_t now = 0;
  std::int32_t asked = 0;
};

bool report_cpus_full(void* context, std::int32_t) {
  auto& report = *static_cast<CpuReport*>(context);
  ++report.asked;
  return report.full(report.now);
}

// The workers taking part at every resize point of `microseconds` of run;
// with a report, the sizer asks it whether the CPUs are full.
std::vector<Step> play(const Machine& machine, std::int32_t size, std::int64_t microseconds,
                       CpuReport* report = nullptr) {
  TeamSizer sizer;
  if (report != nullptr) {
    sizer.cpus_full = report_cpus_full;
    sizer.cpus_context = report;
  }
  std::vector<Step> steps;
  double clock = 1e6;
  const double end = clock + static_cast<double>(microseconds);
  std::int32_t workers = size, next = size;
  for (std::int32_t point = 0; clock < end; ++point) {
    clock += machine.cost(workers, static_cast<std::int64_t>(clock));
    const std::int64_t now = static_cast<std::int64_t>(clock);
    if (report != nullptr) report->now = now;
    sizer.late = workers > 1 && machine.late(workers, now);
    const bool timed = point % team_sizer_clock_every == 0 || sizer.late;
    const std::int32_t plan = team_sizer_plan(sizer, timed ? now : -1, workers, size);
    EXPECT_GE(plan, 1);
    EXPECT_LE(plan, size);
    if (plan < next) sizer.grace = 2;
    workers = next;
    next = plan;
    steps.push_back({now, workers});
  }
  return steps;
}

// Scales more workers well: cost 8/w µs per point, with a spread of ±`noise`
// from point to point.
Machine scaling(double noise) {
  return {[noise](std::int32_t workers, std::int64_t now) {
            const double wobble = (now / 7) % 2 == 0 ? 1.0 + noise : 1.0 - noise;
            return 8.0 / workers * wobble;
          },
          [](std::int32_t, std::int64_t) { return false; }};
}

double mean_workers(const std::vector<Step>& steps, std::int64_t from) {
  double sum = 0;
  std::int64_t count = 0;
  for (const Step& s : steps)
    if (s.now >= from) sum += s.workers, ++count;
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

// Tries of one worker more, counted as the points where the team grew.
std::vector<std::int64_t> grow_times(const std::vector<Step>& steps) {
  std::vector<std::int64_t> out;
  for (std::size_t k = 1; k < steps.size(); ++k)
    if (steps[k].workers > steps[k - 1].workers) out.push_back(steps[k].now);
  return out;
}

TEST(TeamSizer, KeepsTheWholeTeamWhenNobodyIsLateOrOnlyNowAndThen) {
  // Where more workers are faster, with noisy windows or not, and with a
  // lone lateness every 50 ms or none: the tries of one fewer are rare and
  // short, and none is kept.
  for (const double noise : {0.0, 0.3})
    for (const bool now_and_then : {false, true}) {
      Machine machine = scaling(noise);
      if (now_and_then)
        machine.late = [bucket = std::int64_t{0}](std::int32_t, std::int64_t now) mutable {
          if (now / 50000 == bucket) return false;
          bucket = now / 50000;
          return true;
        };
      const std::vector<Step> steps = play(machine, 8, 2000000);
      EXPECT_GT(mean_workers(steps, 0), 7.97) << noise << " " << now_and_then;
      EXPECT_EQ(steps.back().workers, 8) << noise << " " << now_and_then;
    }
}

TEST(TeamSizer, LatenessShrinksAtOnceAndTheTeamGrowsBackOnceQuiet) {
  // A busy spell of 40 ms in which teams of more than 3 are late, then a
  // quiet machine.
  Machine machine = scaling(0.02);
  const std::int64_t busy_until = 1000000 + 40000;
  machine.late = [&](std::int32_t workers, std::int64_t now) {
    return now < busy_until && workers > 3;
  };
  const std::vector<Step> steps = play(machine, 6, 400000);
  // Down to 3 within the spell; a try of 4 there meets lateness and ends
  // at once, and one of 2 (slower) is dropped.
  double spell = 0;
  std::int64_t points = 0;
  for (const Step& s : steps)
    if (s.now > 1000000 + 10000 && s.now < busy_until) spell += s.workers, ++points;
  EXPECT_NEAR(spell / static_cast<double>(points), 3.0, 0.15);
  // Back to the whole team well before the end.
  EXPECT_EQ(steps.back().workers, 6);
  EXPECT_GT(mean_workers(steps, busy_until + 200000), 5.9);
}

TEST(TeamSizer, TriesThatMeetLatenessGrowRarerUpToTheBound) {
  // A fully loaded machine: any team of two or more is late.
  Machine machine = scaling(0.0);
  machine.late = [](std::int32_t workers, std::int64_t) { return workers > 1; };
  const std::vector<Step> steps = play(machine, 4, 6000000);
  const std::vector<std::int64_t> grows = grow_times(steps);
  ASSERT_GE(grows.size(), 4u);
  // Fewer than a dozen tries in 6 s, their gaps growing up to about a
  // second and never beyond.
  EXPECT_LE(grows.size(), 12u);
  for (std::size_t k = 2; k < grows.size(); ++k)
    EXPECT_GE(grows[k] - grows[k - 1], grows[k - 1] - grows[k - 2] - 70000) << k;
  for (std::size_t k = 1; k < grows.size(); ++k) EXPECT_LE(grows[k] - grows[k - 1], 1100000);
  EXPECT_GE(grows.back() - grows[grows.size() - 2], 900000);
  EXPECT_LT(mean_workers(steps, 1100000), 1.02);
}

TEST(TeamSizer, ABigTeamOnAFullyLoadedMachineComesDownInAFewSteps) {
  // Every team of two or more is late: a team of 64 halves its way down,
  // each shrink taking off twice as many as the last, not one at a time;
  // also when the collapsed team's resize points come 25 ms apart, further
  // apart than the 20 ms within which lateness counts twice by the clock.
  for (const double collapsed : {0.0, 25000.0}) {
    Machine machine = scaling(0.0);
    machine.cost = [collapsed](std::int32_t workers, std::int64_t) {
      return workers > 1 && collapsed > 0 ? collapsed : 8.0 / workers;
    };
    machine.late = [](std::int32_t workers, std::int64_t) { return workers > 1; };
    const std::vector<Step> steps = play(machine, 64, 2000000);
    std::int32_t shrinks = 0;
    std::int64_t at_one = -1;
    for (std::size_t k = 1; k < steps.size() && at_one < 0; ++k) {
      if (steps[k].workers < steps[k - 1].workers) ++shrinks;
      if (steps[k].workers == 1) at_one = steps[k].now;
    }
    ASSERT_GE(at_one, 0) << collapsed;
    EXPECT_LE(shrinks, 8) << collapsed;
  }
}

TEST(TeamSizer, AGrowIsKeptUnlessTheClockShowsItSlower) {
  // After a late spell the team sits at 2; one more worker is 40, 5 or 1 %
  // faster, or 25 % slower (waits that slow it without lateness), the
  // windows' times spread evenly over +-15 % or not at all.  A gain too
  // small for the windows' noise to show still brings the team back to its
  // size; a loss the clock shows does not.
  struct Case {
    double gain;
    double noise;
    bool grows;
  };
  const Case cases[] = {{0.40, 0.15, true},   {0.05, 0.15, true},  {0.05, 0.0, true},
                        {0.01, 0.0, true},    {-0.25, 0.0, false}, {-0.25, 0.05, false}};
  for (const Case& c : cases) {
    Machine machine;
    const std::int64_t busy_until = 1000000 + 5000;
    machine.cost = [c](std::int32_t workers, std::int64_t now) {
      // A new draw every 2.5 ms, spread evenly over 1 +- noise.
      const std::uint64_t draw =
          (static_cast<std::uint64_t>(now / 2500) * 6364136223846793005u + 1442695040888963407u) >>
          40;
      const double wobble = 1.0 + c.noise * (2.0 * static_cast<double>(draw) / 16777216.0 - 1.0);
      return (workers >= 3 ? 4.0 * (1.0 - c.gain) : 4.0) * wobble;
    };
    machine.late = [&](std::int32_t workers, std::int64_t now) {
      return now < busy_until && workers > 2;
    };
    const std::vector<Step> steps = play(machine, 3, 600000);
    const double mean = mean_workers(steps, 1000000 + 300000);
    if (c.grows)
      EXPECT_GT(mean, 2.8) << c.gain << " " << c.noise;
    else
      EXPECT_LT(mean, 2.2) << c.gain << " " << c.noise;
  }
}

TEST(TeamSizer, ALoneWorkerOnAFullMachineIsNoSignOfCalm) {
  // A fully loaded machine: a team of two is 5 % slower than one worker, its
  // windows spread over +-15 %, and it meets lateness twice in every 100 ms,
  // 10 ms apart.  The lone worker waits for nobody, so its quiet is no calm:
  // a try of two must show a gain to be kept, and none is.  Tries end
  // within 30 ms; a kept one would hold until the next lateness.
  Machine machine;
  machine.cost = [](std::int32_t workers, std::int64_t now) {
    const std::uint64_t draw =
        (static_cast<std::uint64_t>(now / 2500) * 6364136223846793005u + 1442695040888963407u) >>
        40;
    const double wobble = 1.0 + 0.15 * (2.0 * static_cast<double>(draw) / 16777216.0 - 1.0);
    return (workers >= 2 ? 8.4 : 8.0) * wobble;
  };
  machine.late = [](std::int32_t workers, std::int64_t now) {
    const std::int64_t phase = now % 100000;
    return workers > 1 && (phase < 100 || (phase >= 10000 && phase < 10100));
  };
  const std::vector<Step> steps = play(machine, 4, 6000000);
  std::int64_t longest = 0, since = -1;
  for (const Step& s : steps) {
    if (s.now < 1000000 + 100000) continue;
    if (s.workers < 2) since = -1;
    if (s.workers >= 2 && since < 0) since = s.now;
    if (since >= 0) longest = std::max(longest, s.now - since);
  }
  EXPECT_LT(longest, 30000);
}

TEST(TeamSizer, OnCpusThatOthersFillItTriesNoWorkerMoreAfterLateness) {
  // Beside a full load for the first 2 s: any team of two or more meets
  // lateness every 5 ms, and the system reports every CPU full from just
  // after the first plan on (the team starts whole).  The team comes down to
  // one worker and tries no second until the load ends; then it grows back
  // to its size.
  const std::int64_t load_ends = 1000000 + 2000000;
  Machine machine = scaling(0.02);
  machine.late = [&](std::int32_t workers, std::int64_t now) {
    return now < load_ends && workers > 1 && now % 5000 < 100;
  };
  CpuReport report;
  report.full = [&](std::int64_t now) { return now > 1000000 + 1000 && now < load_ends; };
  const std::vector<Step> steps = play(machine, 8, 4000000, &report);
  std::int64_t at_one = -1;
  for (const Step& s : steps)
    if (s.workers == 1 && at_one < 0) at_one = s.now;
  ASSERT_GE(at_one, 0);
  for (const Step& s : steps) {
    if (s.now > at_one && s.now < load_ends) {
      ASSERT_EQ(s.workers, 1) << s.now;
    }
  }
  EXPECT_GT(report.asked, 3);
  EXPECT_GT(mean_workers(steps, load_ends + 1500000), 7.5);
  // Without the report the same machine tries a second worker now and then.
  const std::vector<Step> unreported = play(machine, 8, 4000000);
  std::int32_t tries = 0;
  for (std::size_t k = 1; k < unreported.size(); ++k)
    tries += unreported[k].now < load_ends && unreported[k].workers > unreported[k - 1].workers;
  EXPECT_GT(tries, 0);
}

TEST(TeamSizer, OnCpusFullAtTheStartItStartsAtOneWorkerAndGrowsWhereNobodyIsLate) {
  // The system reports every CPU full for the first 2 s.  Beside busy
  // processes (any team of two or more late every 5 ms) the team is at one
  // worker from the first plan on, save a try or two of a second; beside
  // threads of a lower priority (nobody late) it grows to its size within
  // 200 ms.
  const std::int64_t load_ends = 1000000 + 2000000;
  CpuReport report;
  report.full = [&](std::int64_t now) { return now < load_ends; };
  Machine busy = scaling(0.02);
  busy.late = [&](std::int32_t workers, std::int64_t now) {
    return now < load_ends && workers > 1 && now % 5000 < 100;
  };
  const std::vector<Step> beside_busy = play(busy, 8, 4000000, &report);
  ASSERT_GT(beside_busy.size(), 2u);
  EXPECT_EQ(beside_busy[2].workers, 1);
  std::int32_t points_beside_busy = 0, points_at_one = 0;
  for (std::size_t k = 2; k < beside_busy.size(); ++k)
    if (beside_busy[k].now < load_ends) {
      ++points_beside_busy;
      points_at_one += beside_busy[k].workers == 1;
    }
  EXPECT_GT(points_at_one, points_beside_busy * 99 / 100);
  EXPECT_GT(mean_workers(beside_busy, load_ends + 1500000), 7.5);

  const std::vector<Step> beside_lower = play(scaling(0.02), 8, 4000000, &report);
  EXPECT_EQ(beside_lower[2].workers, 1);
  EXPECT_GT(mean_workers(beside_lower, 1000000 + 200000), 7.9);
  // Where the system does not say, the team starts whole.
  const std::vector<Step> unreported = play(busy, 8, 4000000);
  EXPECT_EQ(unreported[2].workers, 8);
}

TEST(TeamSizer, TriesOneFewerWithoutLatenessAndKeepsItWhenFaster) {
  // Nobody is ever late, but teams of more than 4 are slower the larger
  // they are (waits that sleep briefly at every exchange): the team comes
  // down to 4 by timing alone.
  Machine machine;
  machine.cost = [](std::int32_t workers, std::int64_t) {
    return workers > 4 ? 3.0 + 3.0 * (workers - 4) : 3.0;
  };
  machine.late = [](std::int32_t, std::int64_t) { return false; };
  const std::vector<Step> steps = play(machine, 6, 200000);
  EXPECT_LE(mean_workers(steps, 1000000 + 100000), 4.2);
}

}  // namespace
}  // namespace kt

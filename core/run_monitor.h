// A caller's look at a training run while it goes on: the solvers call
// poll() between iterations, on the thread that called them, with how far
// the run has come.  poll() may print, check the clock or look for an
// interrupt; returning true ends the run after the current iteration, with
// the results of that iteration written as at any other stop.
//
// krylov_fit's iterations are long (a product with the reduced matrix, rows
// of which are recomputed from kernel values), and so is its build of the
// stored rows.  A monitor that sets kernel_values_between_polls is polled
// inside them as well: after every block of rows of about that many kernel
// values, showing the iterations completed (the current one not counted).
// Returning true there abandons the iteration: the run ends as if the poll
// after the last completed iteration had stopped it, with the same results,
// bit for bit.  On a team only worker 0, the calling thread, polls, after
// blocks of its own rows; the other workers see its answer between their
// blocks and leave their rows too.  The pair trainers' iterations fill at
// most two columns each: they are polled between iterations only.
//
// The monitor only reads what the solver shows it and the solver computes
// nothing for it that the run itself uses, so a monitored run gives the
// same bits as one without.  The MEX files set one that asks the host for
// Ctrl-C (mex/gateway.h).
#pragma once

#include <cstdint>

namespace kt {

struct RunProgress {
  std::int64_t iterations;
  // The pair trainers: half the spread of the gradient, which stops the run
  // when no longer above tol.  krylov_fit: the largest residual entry.
  double measure;
  // Kernel columns filled into the cache (pair trainers), or rows of the
  // reduced matrix computed (krylov_fit: the stored rows once, then the
  // recomputed rows of every product), so far.  Inside a product on a team,
  // worker 0's rows times the team's size: an estimate.
  std::int64_t fills;
};

struct RunMonitor {
  bool (*poll)(void* context, const RunProgress& progress);
  void* context;
  // Iterations between two polls (at least 1).
  std::int32_t interval;
  // Inside a long iteration (above): about this many kernel values between
  // two polls, whole rows at a time, at least one row and at most an eighth
  // of them; 0 polls only between iterations.
  std::int64_t kernel_values_between_polls = 0;
};

// The kernel values between two looks for Ctrl-C inside an iteration: about
// ten milliseconds of one thread's work.
inline constexpr std::int64_t interrupt_poll_kernel_values = std::int64_t{1} << 20;

// The interval of a monitor that looks for Ctrl-C: `longest` iterations, or
// fewer for a pair trainer on many patterns, so that about 2^20 gradient
// entries are updated between two looks (a millisecond or so); 1 stays 1.
inline std::int32_t interrupt_poll_interval(std::int32_t longest, std::int32_t n) {
  if (longest <= 1) return 1;
  const std::int32_t interval = (std::int32_t{1} << 20) / (n < 1 ? 1 : n);
  return interval < 1 ? 1 : interval > longest ? longest : interval;
}

}  // namespace kt

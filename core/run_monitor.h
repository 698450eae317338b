// A caller's look at a training run while it goes on: the solvers call
// poll() between iterations, on the thread that called them, with how far
// the run has come.  poll() may print, check the clock or look for an
// interrupt; returning true ends the run after the current iteration, with
// the results of that iteration written as at any other stop.
//
// The monitor only reads what the solver shows it and the solver computes
// nothing for it that the run itself uses, so a monitored run gives the
// same bits as one without.  The MEX files set one that asks the host for
// Ctrl-C (core/gateway.h).
#pragma once

#include <cstdint>

namespace kt {

struct RunProgress {
  std::int64_t iterations;
  // The pair trainers: half the spread of the gradient, which stops the run
  // when no longer above tol.  krylov_fit: the largest residual entry.
  double measure;
  // Kernel columns filled into the cache (pair trainers), or rows of the
  // reduced matrix recomputed (krylov_fit), so far.
  std::int64_t fills;
};

struct RunMonitor {
  bool (*poll)(void* context, const RunProgress& progress);
  void* context;
  // Iterations between two polls (at least 1).
  std::int32_t interval;
};

// The interval of a monitor that looks for Ctrl-C: `longest` iterations, or
// fewer for a pair trainer on many patterns, so that about 2^20 gradient
// entries are updated between two looks (a millisecond or so); 1 stays 1.
inline std::int32_t interrupt_poll_interval(std::int32_t longest, std::int32_t n) {
  if (longest <= 1) return 1;
  const std::int32_t interval = (std::int32_t{1} << 20) / (n < 1 ? 1 : n);
  return interval < 1 ? 1 : interval > longest ? longest : interval;
}

}  // namespace kt

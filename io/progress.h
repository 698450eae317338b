// The progress of a training run on stderr, through the solvers' run
// monitor: one line redrawn in place on a terminal, or plain lines for a
// log.  The same monitor stops the run once Ctrl-C was pressed (while the
// program takes SIGINT as a request, platform/interrupt_request.h).  It
// only reads what the solver shows it, so the run's bits are the same with
// it and without.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "core/run_monitor.h"

namespace kt::io {

enum class ProgressStyle {
  off,
  redrawn,  // one line, rewritten in place (stderr is a terminal)
  plain     // a line per report (--progress outside a terminal)
};

// off with --quiet; otherwise redrawn when stderr is a terminal, plain
// with --progress, off without it.
ProgressStyle choose_progress_style(bool quiet, bool progress, bool stderr_is_terminal);

class ProgressLine {
 public:
  // `trainer` is the solver's name (pairfit_maxviol, pairfit_maxgain or
  // krylov_fit); the clock starts here.
  ProgressLine(std::FILE* to, ProgressStyle style, std::string trainer, double tol);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { finish(); }

  // The monitor to hand to the solver: it draws the progress unless the
  // style is off, and asks the run to end after a Ctrl-C.
  const RunMonitor* monitor() const { return &monitor_; }

  // Clears a redrawn line, so that what is printed next starts on a clean
  // line.  Called before any report or message.
  void finish();

  // What a report shows, e.g. "pairfit_maxviol: iteration 6400, half spread
  // 1.2e-02 (tol 1e-03), 812 column fills, 3.2 s".
  static std::string describe(const std::string& trainer, double tol, const RunProgress& progress,
                              double elapsed_seconds);

 private:
  static bool poll(void* context, const RunProgress& progress);
  void draw(const RunProgress& progress, std::chrono::steady_clock::time_point now);

  std::FILE* to_;
  ProgressStyle style_;
  std::string trainer_;
  double tol_;
  RunMonitor monitor_;
  std::chrono::steady_clock::time_point start_, next_report_;
  std::size_t drawn_width_ = 0;  // characters of the redrawn line on screen
};

// A monitor that only asks the run to end after a Ctrl-C, for trainings
// without a progress line (the folds of cv and grid, from any thread).
const RunMonitor* interrupt_monitor(const std::string& trainer);

}  // namespace kt::io

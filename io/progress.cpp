#include "io/progress.h"

#include <cinttypes>
#include <utility>

#include "platform/interrupt_request.h"

namespace kt::io {

namespace {

// A redrawn line changes at most four times a second; plain lines, which
// stay in a log, come at most once a second.
constexpr auto redraw_period = std::chrono::milliseconds(250);
constexpr auto plain_period = std::chrono::seconds(1);

// The pair trainers' iterations cost O(n) each, so the clock is read every
// 64 of them; a krylov_fit iteration costs O(n^2) and is polled each time,
// and inside it as well, after every 2^20 kernel values or so.
// cholesky_fit is polled before every block of 128 columns of its factor,
// pcg_fit between its pivots, after every iteration and inside its
// products as krylov_fit is.
std::int32_t poll_interval(const std::string& trainer) {
  return trainer == "krylov_fit" || trainer == "cholesky_fit" || trainer == "pcg_fit" ? 1 : 64;
}

bool poll_for_interrupt(void*, const RunProgress&) { return platform::interrupt_requested(); }

constexpr RunMonitor pair_interrupt_monitor{poll_for_interrupt, nullptr, 64};
constexpr RunMonitor krylov_interrupt_monitor{poll_for_interrupt, nullptr, 1,
                                              interrupt_poll_kernel_values};

}  // namespace

const RunMonitor* interrupt_monitor(const std::string& trainer) {
  return poll_interval(trainer) == 1 ? &krylov_interrupt_monitor : &pair_interrupt_monitor;
}

ProgressStyle choose_progress_style(bool quiet, bool progress, bool stderr_is_terminal) {
  if (quiet) return ProgressStyle::off;
  if (stderr_is_terminal) return ProgressStyle::redrawn;
  return progress ? ProgressStyle::plain : ProgressStyle::off;
}

ProgressLine::ProgressLine(std::FILE* to, ProgressStyle style, std::string trainer, double tol)
    : to_(to),
      style_(style),
      trainer_(std::move(trainer)),
      tol_(tol),
      monitor_{&ProgressLine::poll, this, poll_interval(trainer_), interrupt_poll_kernel_values},
      start_(std::chrono::steady_clock::now()),
      next_report_(start_) {}

std::string ProgressLine::describe(const std::string& trainer, double tol,
                                   const RunProgress& progress, double elapsed_seconds) {
  const bool krylov = trainer == "krylov_fit";
  char text[256];
  if (trainer == "cholesky_fit") {
    std::snprintf(text, sizeof text, "%s: %" PRId64 " columns factored, %.1f s", trainer.c_str(),
                  progress.fills, elapsed_seconds);
    return text;
  }
  // Before pcg_fit's first iteration ends, the rank of its preconditioner
  // so far: the pivots chosen in its set-up, the whole rank in the first
  // product.
  if (trainer == "pcg_fit") {
    if (progress.iterations == 0)
      std::snprintf(text, sizeof text, "%s: iteration 0, preconditioner rank %" PRId64 ", %.1f s",
                    trainer.c_str(), progress.fills, elapsed_seconds);
    else
      std::snprintf(text, sizeof text,
                    "%s: iteration %" PRId64 ", largest residual %.3e (tol %.3g), rank %" PRId64
                    ", %.1f s",
                    trainer.c_str(), progress.iterations, progress.measure, tol, progress.fills,
                    elapsed_seconds);
    return text;
  }
  std::snprintf(text, sizeof text,
                "%s: iteration %" PRId64 ", %s %.3e (tol %.3g), %" PRId64 " %s, %.1f s",
                trainer.c_str(), progress.iterations, krylov ? "largest residual" : "half spread",
                progress.measure, tol, progress.fills, krylov ? "row fills" : "column fills",
                elapsed_seconds);
  return text;
}

bool ProgressLine::poll(void* context, const RunProgress& progress) {
  auto& self = *static_cast<ProgressLine*>(context);
  if (self.style_ != ProgressStyle::off) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= self.next_report_) self.draw(progress, now);
  }
  return platform::interrupt_requested();
}

void ProgressLine::draw(const RunProgress& progress, std::chrono::steady_clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::string text = describe(trainer_, tol_, progress, elapsed);
  if (style_ == ProgressStyle::plain) {
    std::fprintf(to_, "%s\n", text.c_str());
    next_report_ = now + plain_period;
  } else {
    // Spaces over what is left of a longer earlier line; no escape codes,
    // so that any terminal shows it.
    const int pad = drawn_width_ > text.size() ? static_cast<int>(drawn_width_ - text.size()) : 0;
    std::fprintf(to_, "\r%s%*s", text.c_str(), pad, "");
    drawn_width_ = text.size();
    next_report_ = now + redraw_period;
  }
  std::fflush(to_);
}

void ProgressLine::finish() {
  if (drawn_width_ == 0) return;
  std::fprintf(to_, "\r%*s\r", static_cast<int>(drawn_width_), "");
  std::fflush(to_);
  drawn_width_ = 0;
}

}  // namespace kt::io

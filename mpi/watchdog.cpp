/*
 * A background thread compares the clock with a deadline that the exchanging thread publishes
 * through an atomic, and calls expire_ once it has passed. The work clock and longest work belong
 * to the exchanging thread alone and need no lock; the mutex guards only the stop flag.
 */
#include "mpi/watchdog.h"

namespace kt::mpi {

namespace {

// How often the watchdog looks at the deadline.
constexpr auto look_period = std::chrono::milliseconds(250);

}  // namespace

ExchangeWatchdog::ExchangeWatchdog(double least_wait, void (*expire)(double))
    : least_wait_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(least_wait > 0.0 ? least_wait : 0.0))),
      expire_(expire),
      work_began_(Clock::now()) {
  // Without a thread, joinable() is false and the exchange calls return at once.
  if (least_wait > 0.0) thread_ = std::thread([this] { watch(); });
}

ExchangeWatchdog::~ExchangeWatchdog() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_one();
  thread_.join();
}

void ExchangeWatchdog::start_work() { work_began_ = Clock::now(); }

void ExchangeWatchdog::begin_exchange() {
  if (!thread_.joinable()) return;
  const Clock::time_point now = Clock::now();
  const Clock::duration work = now - work_began_;
  if (work > longest_work_) longest_work_ = work;
  exchange_began_.store(ticks(now), std::memory_order_relaxed);
  // With a least wait of 60 s and a longest work of 5 s, the exchange gets 80 s. The release store
  // comes after exchange_began_, so a watcher that reads this deadline also sees its start.
  deadline_.store(ticks(now + least_wait_ + 4 * longest_work_), std::memory_order_release);
}

void ExchangeWatchdog::end_exchange() {
  if (!thread_.joinable()) return;
  deadline_.store(0, std::memory_order_release);
  work_began_ = Clock::now();
}

void ExchangeWatchdog::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Yields false on a timeout, which runs one look, and true once stopping_ is set, which ends the
  // thread.
  while (!stop_requested_.wait_for(lock, look_period, [this] { return stopping_; })) {
    const std::int64_t deadline = deadline_.load(std::memory_order_acquire);
    const Clock::time_point now = Clock::now();
    if (deadline == 0 || ticks(now) < deadline) continue;
    const std::int64_t began = exchange_began_.load(std::memory_order_relaxed);
    const Clock::duration waited = now - Clock::time_point(Clock::duration(began));
    // An exchange that ended just now has cleared the deadline.
    if (deadline_.load(std::memory_order_acquire) != deadline) continue;
    expire_(std::chrono::duration<double>(waited).count());
  }
}

}  // namespace kt::mpi

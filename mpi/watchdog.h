// A watch over the exchanges of a training across processes: when one
// exchange waits far longer than the work between exchanges can explain,
// the processes it waits for are silent (stopped, or cut off by the
// network), and the watchdog ends this process so that mpirun ends the
// whole job instead of letting it wait for good.
//
// An exchange may wait for as long as the slowest process works between
// two exchanges, which a process cannot see, but its own work tells the
// scale: the allowed wait is `least_wait` seconds plus four times the
// longest work of this process between two of its exchanges so far.  The
// pair trainers work microseconds to milliseconds between exchanges, so
// there the allowed wait is `least_wait`; a krylov_fit product of minutes
// is allowed minutes more.
//
// The watchdog's thread only reads the clock and the deadline that the
// exchanges set; it never calls MPI and changes no value of the training.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kt::mpi {

class ExchangeWatchdog {
 public:
  // `expire` is called on the watchdog's thread, with the seconds the
  // exchange had waited, and must not return.  A least_wait of 0 or less
  // watches nothing.
  ExchangeWatchdog(double least_wait, void (*expire)(double waited_seconds));
  ExchangeWatchdog(const ExchangeWatchdog&) = delete;
  ExchangeWatchdog& operator=(const ExchangeWatchdog&) = delete;
  ~ExchangeWatchdog();

  // Starts the clock of this process's work before its first exchange.
  void start_work();
  // Around every exchange, on the thread that calls MPI.
  void begin_exchange();
  void end_exchange();

 private:
  using Clock = std::chrono::steady_clock;
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  void watch();

  Clock::duration least_wait_;
  void (*expire_)(double);
  Clock::time_point work_began_;
  Clock::duration longest_work_{};
  // The clock's ticks at which the exchange under way is given up, and
  // when it began; 0 when no exchange is under way.
  std::atomic<std::int64_t> deadline_{0};
  std::atomic<std::int64_t> exchange_began_{0};
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

// Watches the exchange that this object's life spans; nothing when null.
class WatchedExchange {
 public:
  explicit WatchedExchange(ExchangeWatchdog* watchdog) : watchdog_(watchdog) {
    if (watchdog_ != nullptr) watchdog_->begin_exchange();
  }
  WatchedExchange(const WatchedExchange&) = delete;
  WatchedExchange& operator=(const WatchedExchange&) = delete;
  ~WatchedExchange() {
    if (watchdog_ != nullptr) watchdog_->end_exchange();
  }

 private:
  ExchangeWatchdog* watchdog_;
};

}  // namespace kt::mpi

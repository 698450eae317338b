// The exchange watchdog on its own, without MPI: an exchange that waits
// past its bound ends the process with the watchdog's message; a watchdog
// with no least wait watches nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "mpi/watchdog.h"

namespace {

using kt::mpi::ExchangeWatchdog;
using kt::mpi::WatchedExchange;

[[noreturn]] void end_with_three(double waited_seconds) {
  std::fprintf(stderr, "the exchange waited %.1f s\n", waited_seconds);
  std::fflush(stderr);
  std::_Exit(3);
}

TEST(ExchangeWatchdogDeathTest, AnExchangeThatWaitsPastItsBoundEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A minute is the bound of the wait for the end, not a figure checked.
  EXPECT_EXIT(
      {
        ExchangeWatchdog watchdog(0.2, end_with_three);
        watchdog.start_work();
        const WatchedExchange exchange(&watchdog);
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(3), "the exchange waited [0-9.]+ s");
}

TEST(ExchangeWatchdog, NoLeastWaitWatchesNothing) {
  ExchangeWatchdog watchdog(0.0, end_with_three);
  watchdog.start_work();
  {
    const WatchedExchange exchange(&watchdog);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  SUCCEED();
}

}  // namespace

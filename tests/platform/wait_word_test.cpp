// Waiting and waking on a word, on whichever path the binary was built
// with: platform_tests on the native one, team_portable_wait_tests on the
// portable one.
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wait_word.h"

namespace kt::platform {
namespace {

// A waker and a sleeper handing a word back and forth: each waits for the
// other's value, so every round needs a wake that reaches a sleeper.
TEST(WaitWord, WakesASleeperEveryRound) {
  std::atomic<std::uint32_t> word{0};
  constexpr std::uint32_t rounds = 2000;
  auto play = [&](std::uint32_t first) {
    for (std::uint32_t round = first; round < rounds; round += 2) {
      for (std::uint32_t seen; (seen = word.load()) != round;) wait_while_equal(word, seen);
      word.store(round + 1);
      wake_all(word);
    }
  };
  std::thread partner(play, 1u);
  play(0);
  partner.join();
  EXPECT_EQ(word.load(), rounds);
}

TEST(WaitWord, ReturnsAtOnceWhenTheWordAlreadyDiffers) {
  std::atomic<std::uint32_t> word{5};
  wait_while_equal(word, 4);  // would hang if it slept
  wake_all(word);             // with no sleeper
  EXPECT_EQ(word.load(), 5u);
}

}  // namespace
}  // namespace kt::platform

// The platform layer on this system: threads, per-thread slots, the CPU
// count, aligned memory, and the files the programs write, a second write over an
// existing file among them.  Waiting on a word: wait_word_test.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/file_io.h"
#include "platform/aligned_memory.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/thread_slot.h"
#include "platform/threads.h"

namespace kt::platform {
namespace {

namespace fs = std::filesystem;

TEST(Threads, StartRunsTheBodyAndJoinWaitsForIt) {
  std::atomic<int> count{0};
  std::vector<Thread> threads(8);
  for (Thread& t : threads)
    ASSERT_TRUE(start_thread(t, [](void* raw) { static_cast<std::atomic<int>*>(raw)->fetch_add(1); }, &count));
  for (Thread& t : threads) join_thread(t);
  EXPECT_EQ(count.load(), 8);
  for (const Thread& t : threads) EXPECT_EQ(t.handle, nullptr);
}

// Counts its deletions, to show when a slot deletes it.
struct CountedValue : ThreadValue {
  explicit CountedValue(std::atomic<int>& deleted) : deleted_(deleted) {}
  ~CountedValue() override { deleted_.fetch_add(1); }
  std::atomic<int>& deleted_;
};

TEST(ThreadSlot, EachThreadHasItsOwnValueDeletedAsTheThreadEnds) {
  static ThreadSlot& slot = *new ThreadSlot;
  std::atomic<int> deleted{0};
  std::atomic<int> wrong{0};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        if (slot.get() != nullptr) ++wrong;  // a new thread starts empty
        slot.set(new CountedValue(deleted));  // replaced: deleted at once
        auto* mine = new CountedValue(deleted);
        slot.set(mine);
        for (int i = 0; i < 100; ++i)
          if (slot.get() != mine) ++wrong;
      });
    for (std::thread& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(deleted.load(), 4 * 6 * 2);
  EXPECT_EQ(slot.get(), nullptr);  // this thread set nothing
}

TEST(Cpu, CountIsPositiveAndAtMostTheMachines) {
  const std::int32_t count = process_cpu_count();
  EXPECT_GE(count, 1);
  const unsigned machine = std::thread::hardware_concurrency();
  if (machine > 0) {
    EXPECT_LE(count, static_cast<std::int32_t>(machine));
  }
  cpu_pause();
}

// On Linux the count of runnable threads includes this one, and threads
// that spin here are counted (the system samples them, so at least one of
// a few readings sees them); elsewhere the system does not say.
TEST(Cpu, RunnableThreadsCountTheCallerAndSpinningThreads) {
  std::int32_t runnable = 0, cpus = 0;
#if defined(__linux__)
  ASSERT_TRUE(system_runnable_threads(&runnable, &cpus));
  EXPECT_GE(runnable, 1);
  EXPECT_GE(cpus, process_cpu_count());
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinning;
  for (int t = 0; t < 3; ++t)
    spinning.emplace_back([&] {
      while (!stop.load()) cpu_pause();
    });
  std::int32_t most = 0;
  for (int reading = 0; reading < 50 && most < 4; ++reading) {
    ASSERT_TRUE(system_runnable_threads(&runnable, &cpus));
    most = runnable > most ? runnable : most;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (std::thread& th : spinning) th.join();
  EXPECT_GE(most, 4);
#else
  EXPECT_FALSE(system_runnable_threads(&runnable, &cpus));
#endif
}

TEST(AlignedMemory, GivesBlocksOnTheAlignmentForAnySize) {
  for (const std::size_t alignment : {std::size_t{16}, std::size_t{64}, std::size_t{4096}}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{100000}}) {
      void* block = aligned_allocate(size, alignment);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << alignment << " " << size;
      static_cast<char*>(block)[size - 1] = 1;
      aligned_free(block);
    }
  }
  aligned_free(nullptr);
}

class Files : public ::testing::Test {
 protected:
  // A folder of this test's own: ctest runs the tests of one binary in
  // parallel processes, which may well place the fixture at the same address
  // (Wine does), so the name is random and a folder that exists already is
  // never taken over.
  void SetUp() override {
    std::random_device random;
    do {
      dir_ = fs::temp_directory_path() / ("kt_platform_test_" + std::to_string(random()) + "_" +
                                          std::to_string(random()));
    } while (!fs::create_directory(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// The fault this guards against: where the system's rename refuses to
// replace a file, the second write fails after the work and loses it.
TEST_F(Files, ASecondWriteReplacesTheFileAndLeavesNoTemporaryFile) {
  const std::string model = (dir_ / "m.txt").string();
  std::string error;
  ASSERT_TRUE(io::write_file_atomically(model, "first\r\nmodel\n", error)) << error;
  ASSERT_TRUE(io::write_file_atomically(model, "second\n", error)) << error;
  EXPECT_EQ(slurp(model), "second\n");
  EXPECT_EQ(names(), std::vector<std::string>{"m.txt"});
}

TEST_F(Files, AnAbandonedOutputLeavesTheTargetAsItWas) {
  const std::string model = (dir_ / "m.txt").string();
  std::string error;
  ASSERT_TRUE(io::write_file_atomically(model, "kept", error)) << error;
  {
    io::PendingOutput output;
    ASSERT_TRUE(output.open(model, error)) << error;
    EXPECT_EQ(names().size(), 2u);  // the target and the temporary file
  }
  EXPECT_EQ(slurp(model), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"m.txt"});
}

TEST_F(Files, ReadingKeepsEveryByteAndNamesTheFailures) {
  const std::string bytes = std::string("a\r\nb\n\0c\x1a", 8) + std::string(200000, 'x');
  { std::ofstream(dir_ / "in.txt", std::ios::binary) << bytes; }
  std::string text, reason;
  ASSERT_EQ(read_whole_file((dir_ / "in.txt").string(), text, reason), ReadOutcome::read);
  EXPECT_EQ(text, bytes);
  EXPECT_EQ(read_whole_file((dir_ / "missing.txt").string(), text, reason), ReadOutcome::cannot_open);
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(read_whole_file(dir_.string(), text, reason), ReadOutcome::is_directory);
}

TEST_F(Files, AnOutputInAMissingFolderFailsAtOnceWithTheReason) {
  const std::string model = (dir_ / "no" / "m.txt").string();
  io::PendingOutput output;
  std::string error;
  EXPECT_FALSE(output.open(model, error));
  EXPECT_EQ(error.rfind("cannot write " + model + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace kt::platform

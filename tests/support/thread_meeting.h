// A meeting point for threads of a test that stand in for the processes of
// a run across processes: meet() returns once every one of `count` threads
// has called it, as often as the others.  A mutex and a condition variable
// only, so that it runs the same on every system our tests run on (std::barrier,
// which waits on atomics, was seen to hang for good under Wine with
// MinGW's C++ library).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kt::testing {

class ThreadMeeting {
 public:
  explicit ThreadMeeting(int count) : count_(count) {}

  void meet() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t mine = generation_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++generation_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != mine; });
  }

 private:
  int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace kt::testing

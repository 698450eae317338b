// One object per thread, deleted as its thread ends: the system's own
// per-thread keys (POSIX keys; fiber-local storage on Windows, whose
// callback runs as a thread ends).
//
// For per-thread state that owns memory, prefer this to a C++ thread_local
// object with a destructor.  GCC's MinGW-w64 runtime keeps thread_local
// objects in emulated TLS, and as a thread ends winpthreads runs libgcc's
// key destructor that frees that storage before libstdc++'s that runs the
// objects' destructors, so each destructor works on freed memory (GCC bug
// 80816, mingw-w64 bug 527).  Seen with Debian 12's MinGW-w64 GCC 12 under
// Wine 8 in a single program, no DLL involved: a thread_local holding a
// std::vector, used by 20 std::threads, finds its own fields overwritten by
// the heap's free list in its destructor, and the next malloc faults in the
// heap (libstdc++'s thread-exit runner, called from winpthreads'
// _pthread_cleanup_dest, on the stack).  A thread_local that needs no
// destructor, such as a plain pointer, is not affected.
#pragma once

#include <cstdint>

namespace kt::platform {

// What a slot holds.
class ThreadValue {
 public:
  virtual ~ThreadValue() = default;
};

class ThreadSlot {
 public:
  // Throws std::runtime_error when the system has no key left.
  ThreadSlot();
  // Frees the key.  Values still held are left alone (not deleted): keep a
  // slot for the life of the process.
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's value; null until set.
  ThreadValue* get() const;
  // Gives the slot this thread's value, which it deletes when the thread
  // ends (not on the thread that ends the whole process), and deletes the
  // value it held before.
  void set(ThreadValue* value);

 private:
  std::uint64_t key_;  // pthread_key_t, or the fiber-local storage index
};

}  // namespace kt::platform

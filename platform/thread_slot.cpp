#include "platform/thread_slot.h"

#include <stdexcept>

#if defined(_WIN32)
#include "platform/win32_api.h"
#else
#include <pthread.h>
#endif

namespace kt::platform {

namespace {

#if defined(_WIN32)
void WINAPI delete_value(void* value) {
#else
extern "C" void delete_value(void* value) {
#endif
  delete static_cast<ThreadValue*>(value);
}

}  // namespace

#if defined(_WIN32)

// Fiber-local storage: the callback runs on each value that is not null
// when a thread ends, before the DLLs are told of it.  A thread that never
// becomes a fiber has one fiber, so this is per thread.
ThreadSlot::ThreadSlot() {
  const DWORD index = FlsAlloc(delete_value);
  if (index == FLS_OUT_OF_INDEXES) throw std::runtime_error("no fiber-local storage index left");
  key_ = index;
}

ThreadSlot::~ThreadSlot() {
  // FlsFree passes the values of every thread to the callback; this
  // thread's is cleared first, the others' are left to their threads.
  FlsSetValue(static_cast<DWORD>(key_), nullptr);
  FlsFree(static_cast<DWORD>(key_));
}

ThreadValue* ThreadSlot::get() const {
  return static_cast<ThreadValue*>(FlsGetValue(static_cast<DWORD>(key_)));
}

void ThreadSlot::set(ThreadValue* value) {
  ThreadValue* before = get();
  FlsSetValue(static_cast<DWORD>(key_), value);
  if (before != value) delete before;
}

#else

ThreadSlot::ThreadSlot() {
  pthread_key_t key;
  if (pthread_key_create(&key, delete_value) != 0) throw std::runtime_error("no thread key left");
  key_ = static_cast<std::uint64_t>(key);
}

ThreadSlot::~ThreadSlot() { pthread_key_delete(static_cast<pthread_key_t>(key_)); }

ThreadValue* ThreadSlot::get() const {
  return static_cast<ThreadValue*>(pthread_getspecific(static_cast<pthread_key_t>(key_)));
}

void ThreadSlot::set(ThreadValue* value) {
  ThreadValue* before = get();
  pthread_setspecific(static_cast<pthread_key_t>(key_), value);
  if (before != value) delete before;
}

#endif

}  // namespace kt::platform

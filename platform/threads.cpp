#include "platform/threads.h"

#include <cstdlib>

#if defined(_WIN32)
#include "platform/win32_api.h"
#else
#include <pthread.h>
#endif

namespace kt::platform {

namespace {

// What the new thread runs; freed by the thread itself once read.  Memory
// from the C library, not new, so that a module needs no C++ runtime.
struct Start {
  void (*body)(void*);
  void* argument;
};

#if defined(_WIN32)
DWORD WINAPI thread_main(LPVOID raw) {
#else
extern "C" void* thread_main(void* raw) {
#endif
  const Start start = *static_cast<Start*>(raw);
  std::free(raw);
  start.body(start.argument);
  return 0;
}

}  // namespace

bool start_thread(Thread& thread, void (*body)(void* argument), void* argument) {
  Start* start = static_cast<Start*>(std::malloc(sizeof(Start)));
  if (start == nullptr) return false;
  *start = Start{body, argument};
#if defined(_WIN32)
  HANDLE handle = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
  if (handle == nullptr) {
    std::free(start);
    return false;
  }
  thread.handle = handle;
#else
  pthread_t* id = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t)));
  if (id == nullptr || pthread_create(id, nullptr, thread_main, start) != 0) {
    std::free(id);
    std::free(start);
    return false;
  }
  thread.handle = id;
#endif
  return true;
}

void join_thread(Thread& thread) {
  if (thread.handle == nullptr) return;
#if defined(_WIN32)
  HANDLE handle = static_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
#else
  pthread_t* id = static_cast<pthread_t*>(thread.handle);
  pthread_join(*id, nullptr);
  std::free(id);
#endif
  thread.handle = nullptr;
}

}  // namespace kt::platform

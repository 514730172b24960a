// Loaded by sync_test.cpp: while dlopen runs this library's constructor it holds the dynamic
// loader's lock, as dlclose does while a library's unload code waits for its threads. A new
// thread makes its first wait meanwhile; the constructor waits for that thread.
#include <thread>

#include "platform/win32.h"

extern "C" {
__attribute__((visibility("default"))) DWORD gFirstWaitResult = 0xFFFFFFFF;
}

namespace {

__attribute__((constructor)) void WaitOnANewThread() {
  std::thread waiter([] {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    gFirstWaitResult = WaitForSingleObject(event, 0);
    CloseHandle(event);
  });
  waiter.join();
}

}  // namespace

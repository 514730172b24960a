// Per-thread last error and priority, thread ids, the performance counter and Sleep.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "internal.h"

namespace {

// Plain thread_local values (no destructor), so that they stay usable while other thread_local
// objects are destroyed at thread exit.
thread_local DWORD lastError = 0;
thread_local int priority = THREAD_PRIORITY_NORMAL;
thread_local DWORD threadId = 0;

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

constexpr LONGLONG kCounterFrequency = 10'000'000;  // 100 ns ticks

}  // namespace

using namespace plat::detail;

extern "C" {

DWORD WINAPI GetLastError(void) { return lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

HANDLE WINAPI GetCurrentThread(void) { return CurrentThreadPseudoHandle(); }

DWORD WINAPI GetCurrentThreadId(void) {
  if (threadId == 0) threadId = static_cast<DWORD>(gettid());
  return threadId;
}

// Priorities are recorded for the thread and reported back, but never given to the OS
// scheduler: the library raises its acquisition threads to time-critical, which on Linux
// would mean a real-time class that can starve the machine. The safe equivalent of every
// class is the normal one. Only the calling thread's pseudo-handle is a thread handle here.
int WINAPI GetThreadPriority(HANDLE hThread) {
  if (hThread != CurrentThreadPseudoHandle())
    return Fail(ERROR_INVALID_HANDLE, int{THREAD_PRIORITY_ERROR_RETURN});
  return priority;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (hThread != CurrentThreadPseudoHandle()) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ValidPriority(nPriority)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  priority = nPriority;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  LARGE_INTEGER value{};
  value.QuadPart = static_cast<LONGLONG>(now.tv_sec) * kCounterFrequency + now.tv_nsec / 100;
  if (!PlatSafeStore(lpPerformanceCount, value)) return Fail(ERROR_NOACCESS, FALSE);
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  LARGE_INTEGER value{};
  value.QuadPart = kCounterFrequency;
  if (!PlatSafeStore(lpFrequency, value)) return Fail(ERROR_NOACCESS, FALSE);
  return TRUE;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();  // gives up the rest of the time slice, as Sleep(0) does
  } else if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}

}  // extern "C"

// Per-thread last error and priority, thread ids, the performance counter and Sleep.
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

#include "internal.h"
#include "platform/scheduling.h"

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

// --- priority levels on the Linux scheduler -------------------------------------------------
// Time-critical is the real-time class SCHED_RR at this priority: it takes a core from every
// thread of the normal class at once, where even the lowest nice value waits for the running
// thread's slice. Round robin, so that time-critical threads of equal priority share a core.
// The simulated card's pacing thread stands above it (plat::scheduling::RaiseToTop).
constexpr int kTimeCriticalRealtimePriority = 15;

// The nice value of the normal level: the process's own when a priority is first set.
int NormalNice() {
  static const int nice = [] {
    errno = 0;
    const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? n : 0;
  }();
  return nice;
}

bool HasSysNice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

// Whether a thread put below the normal level may be brought back to it: without that, a level
// below normal stays only recorded, since the thread would keep its lower share for good.
bool MayReturnToNormal() {
  static const bool may =
      plat::scheduling::NiceFloorOfLimit() <= NormalNice() || HasSysNice();
  return may;
}

// Gives thread `tid` the scheduling of priority level `level` as far as the system allows:
// time-critical the real-time class, else the lowest nice value the process may use; the
// levels from idle to highest nice values around the normal one. What the system refuses is
// only recorded.
void ApplyPriority(pid_t tid, int level) {
  using namespace plat::scheduling;
  const int normal = NormalNice();  // taken before the first change
  switch (level) {
    case THREAD_PRIORITY_TIME_CRITICAL:
      if (!SetRealtimeClass(tid, SCHED_RR, kTimeCriticalRealtimePriority))
        SetNormalClass(tid, kNiceMin);
      return;
    case THREAD_PRIORITY_HIGHEST:
      SetNormalClass(tid, normal - 10);
      return;
    case THREAD_PRIORITY_ABOVE_NORMAL:
      SetNormalClass(tid, normal - 5);
      return;
    case THREAD_PRIORITY_NORMAL:
      SetNormalClass(tid, normal);
      return;
    default:
      break;
  }
  if (!MayReturnToNormal()) {
    SetNormalClass(tid, normal);
    return;
  }
  switch (level) {
    case THREAD_PRIORITY_BELOW_NORMAL: SetNormalClass(tid, normal + 5); return;
    case THREAD_PRIORITY_LOWEST: SetNormalClass(tid, normal + 10); return;
    default: SetNormalClass(tid, kNiceMax); return;  // idle
  }
}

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

// A thread's priority is recorded for it and reported back, and applied to the thread where
// the system allows it (ApplyPriority). Only the calling thread's pseudo-handle is a thread
// handle here; a thread's handle would name its thread id and its recorded level.
int WINAPI GetThreadPriority(HANDLE hThread) {
  if (hThread != CurrentThreadPseudoHandle())
    return Fail(ERROR_INVALID_HANDLE, int{THREAD_PRIORITY_ERROR_RETURN});
  return priority;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (hThread != CurrentThreadPseudoHandle()) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ValidPriority(nPriority)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  priority = nPriority;
  ApplyPriority(static_cast<pid_t>(GetCurrentThreadId()), nPriority);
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

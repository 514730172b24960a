// Per-thread last error and priority, thread ids, the performance counter and Sleep.
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include <thread>

#include "internal.h"
#include "platform/scheduling.h"

namespace {

// Plain thread_local values (no destructor), so that they stay usable while other thread_local
// objects are destroyed at thread exit.
thread_local DWORD lastError = 0;
thread_local DWORD threadId = 0;

bool ValidPriority(int p) {
  return p == THREAD_PRIORITY_IDLE || p == THREAD_PRIORITY_TIME_CRITICAL ||
         (p >= THREAD_PRIORITY_LOWEST && p <= THREAD_PRIORITY_HIGHEST);
}

constexpr LONGLONG kCounterFrequency = 10'000'000;  // 100 ns ticks

// --- priority levels on the Linux scheduler -------------------------------------------------
// A thread's own scheduling is what it has before the platform first changes it: what the
// program gave it (any class, real-time priority, nice value and reset-on-fork flag), or, for
// a thread of CreateThread, the normal level (SCHED_OTHER at the process's nice value), which
// it is given when it starts. The levels map onto scheduling relative to it:
//   - normal, and the level the thread was recorded at when it was first changed: its own
//     scheduling, exactly; that ends the change (the next change reads it afresh, so a program
//     may change its thread's scheduling between calls);
//   - time-critical: the real-time class SCHED_RR at kTimeCriticalPriority, which takes a core
//     from every thread of the normal class at once; round robin, so that time-critical
//     threads share a core. Where that is refused, the lowest nice value the process may use.
//   - highest and above normal: nice values 10 and 5 below the own one;
//   - below normal, lowest, idle: nice values 5 and 10 above, and 19; only where the process
//     may bring the thread back, else only recorded.
// No level lowers a thread: one in a real-time class at or above the level's (or a deadline
// thread) keeps its own scheduling. A change to the scheduling the thread already has, and a
// level equal to the recorded one, make no system call. The reset-on-fork flag is set with a
// raise only where the process may clear it again (CAP_SYS_NICE), so that threads started by
// a raised thread begin at the normal class; else the thread keeps its own flag.
constexpr int kTimeCriticalPriority = plat::scheduling::kTimeCriticalRealtimePriority;

// Layout of the kernel's sched_attr (its first version).
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime, deadline, period;
};
constexpr uint64_t kResetOnForkFlag = 0x01;  // SCHED_FLAG_RESET_ON_FORK

struct Scheduling {
  uint32_t policy = SCHED_OTHER;
  bool resetOnFork = false;
  int nice = 0;
  uint32_t priority = 0;  // real-time classes
  bool operator==(const Scheduling&) const = default;
  bool Realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }
  bool AboveNice() const { return Realtime() || policy == SCHED_DEADLINE; }
};

// The calling thread's scheduling as far as the platform has changed it. Plain values.
struct ThreadScheduling {
  int level = THREAD_PRIORITY_NORMAL;   // recorded
  int ownLevel = THREAD_PRIORITY_NORMAL;  // recorded when first changed
  bool changed = false;  // the thread has `now`, set by the platform, instead of `own`
  bool ownKnown = false;  // `own` holds without being read (a thread of CreateThread)
  bool untouched = false;  // `own` was read for the last level, which changed nothing
  Scheduling own;
  Scheduling now;
};
thread_local ThreadScheduling threadScheduling;

std::atomic<bool> recordOnly{false};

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

// What the calling thread may be given: the highest real-time priority (0: none), the lowest
// nice value, and whether a reset-on-fork flag may be cleared (CAP_SYS_NICE, which belongs to
// each thread). Learnt when first needed and again when the system refuses a change (a
// process may drop its privilege or change its limits).
struct Means {
  int rtCeiling = 0;
  int niceFloor = plat::scheduling::kNiceMax;
  bool sysNice = false;
};
std::atomic<uint32_t> knownLimits{0};  // bit 31: known; the real-time ceiling, nice floor + 20
thread_local int8_t knownSysNice = -1;  // -1: not known yet

Means LearnMeans() {
  Means means;
  means.sysNice = HasSysNice();
  knownSysNice = means.sysNice ? 1 : 0;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0)
    means.rtCeiling = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
  means.niceFloor = plat::scheduling::NiceFloorOfLimit();
  knownLimits.store(uint32_t{1} << 31 | uint32_t(means.rtCeiling) << 8 |
                        uint32_t(means.niceFloor + 20),
                    std::memory_order_relaxed);
  if (means.sysNice) {
    means.rtCeiling = 99;
    means.niceFloor = plat::scheduling::kNiceMin;
  }
  return means;
}

Means CurrentMeans() {
  const uint32_t known = knownLimits.load(std::memory_order_relaxed);
  if ((known >> 31) == 0 || knownSysNice < 0) return LearnMeans();
  Means means;
  means.sysNice = knownSysNice == 1;
  means.rtCeiling = means.sysNice ? 99 : static_cast<int>(known >> 8 & 0xFF);
  means.niceFloor = means.sysNice ? plat::scheduling::kNiceMin : static_cast<int>(known & 0xFF) - 20;
  return means;
}

// The calling thread's scheduling; false when the system does not tell.
bool ReadScheduling(Scheduling& s) {
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0) {
    s.policy = attr.policy;
    s.resetOnFork = (attr.flags & kResetOnForkFlag) != 0;
    s.nice = attr.nice;
    s.priority = attr.priority;
    return true;
  }
  // Without sched_getattr (an emulator, say): the older calls.
  const int policy = sched_getscheduler(0);
  sched_param param{};
  if (policy < 0 || sched_getparam(0, &param) != 0) return false;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return false;
  s.policy = static_cast<uint32_t>(policy & ~SCHED_RESET_ON_FORK);
  s.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
  s.nice = nice;
  s.priority = static_cast<uint32_t>(param.sched_priority);
  return true;
}

// Gives the calling thread scheduling `s`, which differs from `from`, what it has.
bool WriteScheduling(const Scheduling& s, const Scheduling& from) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = s.policy;
  attr.flags = s.resetOnFork ? kResetOnForkFlag : 0;
  attr.nice = s.nice;
  attr.priority = s.Realtime() ? s.priority : 0;
  // The idle class keeps the nice value the thread has: it is set on the way there.
  if (s.policy == SCHED_IDLE && s.nice != from.nice && from.policy != SCHED_IDLE) {
    Scheduling normal = s;
    normal.policy = SCHED_OTHER;
    if (!WriteScheduling(normal, from)) return false;
    return WriteScheduling(s, normal);
  }
  if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  const sched_param param{static_cast<int>(attr.priority)};
  const int policy = static_cast<int>(s.policy) | (s.resetOnFork ? SCHED_RESET_ON_FORK : 0);
  if (sched_setscheduler(0, policy, &param) != 0) return false;
  if (s.Realtime() || s.nice == from.nice) return true;
  if (setpriority(PRIO_PROCESS, 0, s.nice) == 0) return true;
  sched_param back{static_cast<int>(from.priority)};
  sched_setscheduler(0, static_cast<int>(from.policy) | (from.resetOnFork ? SCHED_RESET_ON_FORK : 0),
                     &back);
  return false;
}

// The scheduling that level `level` gives a thread whose own scheduling is `own`.
Scheduling Target(int level, const ThreadScheduling& t, const Means& means) {
  const Scheduling& own = t.own;
  if (level == THREAD_PRIORITY_NORMAL || level == t.ownLevel) return own;
  Scheduling s = own;
  const bool raiseFlag = own.resetOnFork || means.sysNice;
  if (level == THREAD_PRIORITY_TIME_CRITICAL) {
    if (own.policy == SCHED_DEADLINE) return own;
    const int priority = std::min(kTimeCriticalPriority, means.rtCeiling);
    if (priority > 0) {
      if (own.Realtime() && own.priority >= static_cast<uint32_t>(priority)) return own;
      s.policy = SCHED_RR;
      s.priority = static_cast<uint32_t>(priority);
      s.resetOnFork = raiseFlag;
      return s;
    }
    if (own.AboveNice() || means.niceFloor >= own.nice) return own;
    s.policy = SCHED_OTHER;
    s.nice = means.niceFloor;
    s.resetOnFork = raiseFlag;
    return s;
  }
  if (own.AboveNice()) return own;  // already above every nice value; not lowered either
  if (level > THREAD_PRIORITY_NORMAL) {
    const int nice = std::max(own.nice - (level == THREAD_PRIORITY_HIGHEST ? 10 : 5), means.niceFloor);
    if (nice >= own.nice) return own;
    if (s.policy == SCHED_IDLE) s.policy = SCHED_OTHER;
    s.nice = nice;
    s.resetOnFork = raiseFlag;
    return s;
  }
  // Below normal: only where the thread may come back to its own nice value.
  if (means.niceFloor > own.nice) return own;
  s.nice = level == THREAD_PRIORITY_IDLE ? plat::scheduling::kNiceMax
           : std::min(own.nice + (level == THREAD_PRIORITY_LOWEST ? 10 : 5),
                      plat::scheduling::kNiceMax);
  return s;
}

// Gives the calling thread the scheduling of `level`, as far as the system allows.
void ApplyPriority(ThreadScheduling& t, int level) {
  const bool untouched = t.untouched;
  t.untouched = false;
  if (!t.changed && !t.ownKnown) {
    // Back from a level that changed nothing: the thread is still at its own scheduling.
    if (untouched && level == t.ownLevel) return;
    if (!ReadScheduling(t.own)) return;  // only recorded
    t.ownLevel = t.level;
    t.untouched = true;  // until a change is made
  } else if (!t.changed) {
    t.ownLevel = t.level;
  }
  const Scheduling& current = t.changed ? t.now : t.own;
  // A level below normal is taken only where the thread can come back: the means are
  // learnt afresh, as a lowering that the process may no longer undo would stay.
  Means means = level < THREAD_PRIORITY_NORMAL && level != t.ownLevel ? LearnMeans() : CurrentMeans();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Scheduling target = Target(level, t, means);
    if (target == current) break;
    if (WriteScheduling(target, current)) {
      t.now = target;
      t.changed = !(target == t.own);
      t.untouched = false;
      break;
    }
    means = LearnMeans();  // refused: the process's means have changed
  }
}

}  // namespace

namespace plat::detail {

void BeginThreadScheduling() {
  ThreadScheduling& t = threadScheduling;
  Scheduling normal;
  normal.nice = NormalNice();
  Scheduling now;
  if (!ReadScheduling(now)) now = normal;
  if (!(now == normal) && !recordOnly.load(std::memory_order_relaxed) &&
      WriteScheduling(normal, now))
    now = normal;
  t.own = now;
  t.ownKnown = true;
}

}  // namespace plat::detail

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
  return threadScheduling.level;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (hThread != CurrentThreadPseudoHandle()) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ValidPriority(nPriority)) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  ThreadScheduling& t = threadScheduling;
  if (nPriority == t.level) return TRUE;
  if (!recordOnly.load(std::memory_order_relaxed)) ApplyPriority(t, nPriority);
  t.level = nPriority;
  return TRUE;
}

void PlatRecordPrioritiesOnly(int recordOnlyNow) {
  recordOnly.store(recordOnlyNow != 0, std::memory_order_relaxed);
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

// Per-thread last error and priority, thread ids, the performance counter.
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include <gtest/gtest.h>

namespace {

TEST(ThreadTest, LastErrorBelongsToEachThread) {
  SetLastError(111);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(222);
    EXPECT_EQ(GetLastError(), 222u);
  });
  other.join();
  EXPECT_EQ(GetLastError(), 111u);
}

TEST(ThreadTest, PrioritiesAreRecordedPerThread) {
  const HANDLE self = GetCurrentThread();
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
  for (int p : {THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                THREAD_PRIORITY_TIME_CRITICAL}) {
    EXPECT_TRUE(SetThreadPriority(self, p));
    EXPECT_EQ(GetThreadPriority(self), p);
  }
  for (int bad : {-16, -14, -3, 3, 14, 16, THREAD_PRIORITY_ERROR_RETURN}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SetThreadPriority(self, bad));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_TIME_CRITICAL);
  }
  std::thread other([] { EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL); });
  other.join();
  EXPECT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
}

// The calling thread's scheduling class (without SCHED_RESET_ON_FORK) and nice value.
struct Scheduling {
  int policy;
  int nice;
};
Scheduling ThisThread() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);  // 0: the calling thread
  EXPECT_EQ(errno, 0);
  return {sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, nice};
}

// Whether this process may raise a thread to a real-time class and to the lowest nice value
// (CAP_SYS_NICE, or both limits), tried on a thread of its own.
bool MayRaiseThreads() {
  bool may = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    may = setpriority(PRIO_PROCESS, 0, -20) == 0 && sched_setscheduler(0, SCHED_RR, &param) == 0;
  });
  probe.join();
  return may;
}

const int kLevels[] = {THREAD_PRIORITY_IDLE,   THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
                       THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                       THREAD_PRIORITY_TIME_CRITICAL};

// Where the process may: time-critical is a real-time class, the levels below it nice values
// in their order around the normal one, and normal gives the thread back its normal class.
TEST(ThreadTest, LevelsReachTheSchedulerWhereAllowed) {
  if (!MayRaiseThreads()) GTEST_SKIP() << "this process may not raise threads";
  std::thread worker([] {
    const Scheduling normal = ThisThread();
    ASSERT_EQ(normal.policy, SCHED_OTHER);
    std::vector<int> nices;
    for (int level : kLevels) {
      SCOPED_TRACE(level);
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
      EXPECT_EQ(GetThreadPriority(GetCurrentThread()), level);
      const Scheduling now = ThisThread();
      if (level == THREAD_PRIORITY_TIME_CRITICAL) {
        EXPECT_TRUE(now.policy == SCHED_RR || now.policy == SCHED_FIFO) << now.policy;
      } else {
        EXPECT_EQ(now.policy, SCHED_OTHER);
        nices.push_back(now.nice);
      }
    }
    EXPECT_TRUE(std::is_sorted(nices.rbegin(), nices.rend()));
    EXPECT_EQ(std::adjacent_find(nices.begin(), nices.end()), nices.end()) << "a level per value";
    EXPECT_EQ(nices[3], normal.nice);
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(ThisThread().policy, normal.policy);
    EXPECT_EQ(ThisThread().nice, normal.nice);
  });
  worker.join();
}

// As on Windows, a new thread starts at the normal level, whatever the level of the thread
// that started it: it inherits neither the real-time class nor a raised nice value.
TEST(ThreadTest, AThreadStartedByARaisedThreadStartsAtTheNormalLevel) {
  if (!MayRaiseThreads()) GTEST_SKIP() << "this process may not raise threads";
  const Scheduling normal = ThisThread();
  for (int level : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST}) {
    SCOPED_TRACE(level);
    std::thread raised([&] {
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
      std::thread started([&] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
        const Scheduling now = ThisThread();
        EXPECT_EQ(now.policy, SCHED_OTHER);
        EXPECT_EQ(now.nice, normal.nice);
      });
      started.join();
    });
    raised.join();
  }
}

// A thread's exact scheduling: class, reset-on-fork flag, real-time priority, nice value.
struct Exact {
  int policy;
  bool resetOnFork;
  int priority;
  int nice;
  bool operator==(const Exact&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Exact& e) {
  return out << "policy " << e.policy << (e.resetOnFork ? "|reset-on-fork" : "") << " priority "
             << e.priority << " nice " << e.nice;
}
Exact ExactOf(pid_t tid) {
  const int policy = sched_getscheduler(tid);
  sched_param param{};
  sched_getparam(tid, &param);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return {policy & ~SCHED_RESET_ON_FORK, (policy & SCHED_RESET_ON_FORK) != 0,
          param.sched_priority, nice};
}
bool SetExact(const Exact& e) {
  sched_param param{};
  param.sched_priority = e.priority;
  return sched_setscheduler(0, e.policy | (e.resetOnFork ? SCHED_RESET_ON_FORK : 0), &param) == 0 &&
         setpriority(PRIO_PROCESS, 0, e.nice) == 0;
}

const Exact kOwnSchedulings[] = {
    {SCHED_FIFO, false, 50, 0}, {SCHED_RR, true, 5, 0},     {SCHED_BATCH, false, 0, 3},
    {SCHED_OTHER, false, 0, 7}, {SCHED_OTHER, false, 0, -5}, {SCHED_IDLE, false, 0, 0},
};

// A thread that a program set up itself gets back exactly that scheduling when it is set back
// to the level it had, from every level; time-critical and the levels above normal never lower
// a thread in a real-time class.
TEST(ThreadTest, AThreadGetsBackItsOwnSchedulingExactly) {
  if (!MayRaiseThreads()) GTEST_SKIP() << "this process may not set up real-time threads";
  for (const Exact& own : kOwnSchedulings) {
    for (int level : kLevels) {
      SCOPED_TRACE(testing::Message() << own << ", level " << level);
      std::thread program([&] {
        ASSERT_TRUE(SetExact(own));
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), level));
        const Exact during = ExactOf(0);
        if (own.policy == SCHED_FIFO && level >= THREAD_PRIORITY_NORMAL) {
          EXPECT_EQ(during, own);
        }
        if (level == THREAD_PRIORITY_TIME_CRITICAL) {
          EXPECT_TRUE(during.policy == SCHED_FIFO || during.policy == SCHED_RR) << during;
          EXPECT_GE(during.priority, own.policy == SCHED_FIFO ? own.priority : 15) << during;
        }
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(ExactOf(0), own);
      });
      program.join();
    }
  }
}

// A thread of CreateThread starts at the normal level, whatever its creator's own scheduling.
DWORD WINAPI NoteScheduling(LPVOID result) {
  *static_cast<Exact*>(result) = ExactOf(0);
  return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_NORMAL ? 0 : 1;
}

TEST(ThreadTest, CreateThreadStartsAtTheNormalLevelWhateverItsCreator) {
  if (!MayRaiseThreads()) GTEST_SKIP() << "this process may not set up real-time threads";
  const Exact normal{SCHED_OTHER, false, 0, ThisThread().nice};
  for (const Exact& own : kOwnSchedulings) {
    SCOPED_TRACE(testing::Message() << own);
    std::thread creator([&] {
      ASSERT_TRUE(SetExact(own));
      Exact started{};
      const HANDLE thread = CreateThread(nullptr, 0, &NoteScheduling, &started, 0, nullptr);
      ASSERT_NE(thread, nullptr);
      ASSERT_EQ(WaitForSingleObject(thread, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
      DWORD code = 99;
      EXPECT_TRUE(GetExitCodeThread(thread, &code));
      EXPECT_EQ(code, 0u);
      CloseHandle(thread);
      EXPECT_EQ(started, normal);
    });
    creator.join();
  }
}

// Drops CAP_SYS_NICE and the real-time and nice limits of this process, then sets every
// level: each succeeds and is recorded, and the thread's scheduling stays as it was (a level
// below normal too, which the thread could not come back from).
[[noreturn]] void SetLevelsWithoutPrivilege() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, caps) != 0) std::_Exit(10);
  for (auto& c : caps) c.effective = c.permitted = c.inheritable = c.effective & ~(1u << CAP_SYS_NICE);
  if (syscall(SYS_capset, &header, caps) != 0) std::_Exit(11);
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setrlimit(RLIMIT_NICE, &none) != 0) std::_Exit(12);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  for (int level : kLevels) {
    if (!SetThreadPriority(GetCurrentThread(), level)) std::_Exit(20);
    if (GetThreadPriority(GetCurrentThread()) != level) std::_Exit(21);
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != policy) std::_Exit(22);
    if (getpriority(PRIO_PROCESS, 0) != nice) std::_Exit(23);
  }
  std::_Exit(0);
}

TEST(ThreadTest, WhereTheSystemRefusesLevelsAreOnlyRecorded) {
  EXPECT_EXIT(SetLevelsWithoutPrivilege(), testing::ExitedWithCode(0), "");
}

TEST(ThreadTest, OnlyTheCurrentThreadPseudoHandleIsAThread) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE h : {HANDLE{}, INVALID_HANDLE_VALUE, event}) {
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
  }
  CloseHandle(event);
}

TEST(ThreadTest, ThreadIdsDifferBetweenThreads) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD theirs = 0;
  std::thread other([&] { theirs = GetCurrentThreadId(); });
  other.join();
  EXPECT_NE(theirs, mine);
}

TEST(ThreadTest, PerformanceCounterCountsTenMegahertzTicks) {
  LARGE_INTEGER frequency{}, start{}, end{};
  EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_TRUE(QueryPerformanceCounter(&start));
  Sleep(20);
  EXPECT_TRUE(QueryPerformanceCounter(&end));
  EXPECT_GE(end.QuadPart - start.QuadPart, 20 * 10'000);  // Sleep never returns early
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOACCESS});
}

}  // namespace

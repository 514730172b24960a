// Per-thread last error and priority, thread ids, the performance counter.
#include <sched.h>
#include <sys/resource.h>

#include <thread>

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

// Time-critical must not become a real-time class (or any other change) in the OS.
TEST(ThreadTest, PrioritiesLeaveTheSchedulerAlone) {
  const int policy = sched_getscheduler(0);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(sched_getscheduler(0), policy);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE));
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice);
  EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));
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

// CreateThread, ResumeThread, GetExitCodeThread and waiting on a thread's handle.
#include <atomic>

#include "platform/win32.h"
#include <gtest/gtest.h>

namespace {

// State shared by a test and the routine's thread; calls and id are atomic because the new thread
// writes them and the test reads them after waiting on the thread's handle.
struct Work {
  std::atomic<int> calls{0};
  std::atomic<DWORD> id{0};
  HANDLE release = nullptr;  // the routine returns once this is signalled (nil: at once)
  HANDLE mutex = nullptr;    // taken and kept by the routine when not nil
};

constexpr DWORD kLongWait = 60'000;  // every wait is bounded, against hangs only

// Returns 42 when its waits succeeded, 1 when one did not.
DWORD WINAPI Routine(LPVOID parameter) {
  // The mutex is waited on before the release event, and a nil handle is skipped, so a Work with
  // neither returns 42 at once; the mutex is never released, so the thread exits owning it.
  auto* run = static_cast<Work*>(parameter);
  run->id = GetCurrentThreadId();
  ++run->calls;
  for (HANDLE object : {run->mutex, run->release})
    if (object != nullptr && WaitForSingleObject(object, kLongWait) != WAIT_OBJECT_0) return 1;
  return 42;
}

TEST(CreateThreadTest, TheHandleIsSignalledWhenTheRoutineHasReturned) {
  Work run;
  run.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Routine, &run, 0, &id);
  ASSERT_NE(thread, nullptr);
  // A zero timeout only polls: the routine is still blocked on the unsignalled release event, so
  // the thread's handle must not be signalled yet.
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  SetEvent(run.release);
  EXPECT_EQ(WaitForSingleObject(thread, kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "stays signalled";
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(run.calls.load(), 1);
  EXPECT_EQ(run.id.load(), id) << "the id CreateThread reports is the thread's own";
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_TRUE(CloseHandle(thread));
  CloseHandle(run.release);
}

TEST(CreateThreadTest, ASuspendedThreadRunsOnlyOnceResumed) {
  Work run;
  HANDLE thread = CreateThread(nullptr, 0, &Routine, &run, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  // The 50 ms give a thread that was wrongly started time to run the routine, which would raise
  // calls above 0.
  EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(run.calls.load(), 0);
  // ResumeThread returns the suspend count from before the call: 1 for a thread created suspended,
  // and 0 later, once it runs.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(run.calls.load(), 1);
  EXPECT_EQ(ResumeThread(thread), 0u) << "a thread that is not suspended";
  CloseHandle(thread);
}

// The thread's exit abandons the mutexes it still owns before its handle is signalled.
TEST(CreateThreadTest, AMutexOwnedAtTheExitIsAbandonedByThen) {
  Work run;
  run.mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, &Routine, &run, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, kLongWait), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u) << "the routine took the mutex";
  // Taking an abandoned mutex also gives it to this thread, which is why it is released before
  // being closed.
  EXPECT_EQ(WaitForSingleObject(run.mutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
  ReleaseMutex(run.mutex);
  CloseHandle(run.mutex);
  CloseHandle(thread);
}

TEST(CreateThreadTest, OnlyThreadHandlesAreResumedOrAsked) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  // A nil handle, INVALID_HANDLE_VALUE and an event are each not a thread: ResumeThread answers
  // 0xFFFFFFFF with ERROR_INVALID_HANDLE.
  for (HANDLE h : {HANDLE{}, INVALID_HANDLE_VALUE, event}) {
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_FALSE(GetExitCodeThread(h, &code));
  }
  // The pseudo-handle of the calling thread is accepted, and a running thread reports
  // STILL_ACTIVE.
  EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // A nil start routine is refused with a nil handle.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  CloseHandle(event);
}

}  // namespace

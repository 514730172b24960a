// Events, mutexes, semaphores and waits: the semantics the library's locking and worker
// threads rely on.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_backend.h"

namespace {

using SyncTest = fake::PlatformTest;

// Every wait of these tests is bounded (against hangs only) and its result checked.
constexpr DWORD kLongWait = 60'000;

// Runs `body` on a new thread and waits for it to end.
template <class F>
void OnOtherThread(F body) {
  std::thread t(body);
  t.join();
}

// A thread that waits on `object` from its construction. The wait's own bound is twice the
// time given to a release to wake it: a waiter that no release woke would still find the
// object signalled at its time-out and pass.
class BlockedWaiter {
 public:
  static constexpr DWORD kOwnBound = 40'000;
  static constexpr auto kWakeGuard = std::chrono::milliseconds(kOwnBound / 2);
  static constexpr DWORD kNotWoken = 0xDEAD;

  explicit BlockedWaiter(HANDLE object)
      : thread_([this, object] {
          tid_ = gettid();
          done_.set_value(WaitForSingleObject(object, kOwnBound));
        }) {}
  ~BlockedWaiter() { thread_.join(); }
  BlockedWaiter(const BlockedWaiter&) = delete;
  BlockedWaiter& operator=(const BlockedWaiter&) = delete;

  // Whether the thread has come to sleep in its wait.
  bool Blocked() const {
    return tarnok_test::WaitUntil([this] { return tid_ != 0; }) && fake::WaitUntilBlocked(tid_);
  }
  bool Returned() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // What the wait returned, or kNotWoken when it went on sleeping after the release.
  DWORD Result() {
    if (result_.wait_for(kWakeGuard) != std::future_status::ready) return kNotWoken;
    return result_.get();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::promise<DWORD> done_;
  std::future<DWORD> result_ = done_.get_future();
  std::thread thread_;  // last: starts once the members above exist
};

enum class Op { Set, Reset, Wait };
struct Step {
  Op op;
  DWORD expected = WAIT_OBJECT_0;  // for Wait (with a zero time-out)
};

struct EventCase {
  const char* name;
  bool manual;
  bool initial;
  std::vector<Step> steps;
};

TEST_F(SyncTest, ManualEventsStaySetUntilResetAutoEventsServeOneWaitPerSet) {
  const Step set{Op::Set}, reset{Op::Reset}, signalled{Op::Wait, WAIT_OBJECT_0},
      idle{Op::Wait, WAIT_TIMEOUT};
  const EventCase cases[] = {
      {"manual, initially set, stays set", true, true, {signalled, signalled, reset, idle}},
      {"manual, set wakes every wait", true, false, {idle, set, signalled, signalled, set, signalled}},
      {"auto, initially set, one wait takes it", false, true, {signalled, idle}},
      {"auto, each set serves one wait", false, false, {idle, set, set, signalled, idle, set, signalled}},
      {"auto, reset withdraws the signal", false, false, {set, reset, idle}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE e = CreateEventW(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Op::Set: EXPECT_TRUE(SetEvent(e)); break;
        case Op::Reset: EXPECT_TRUE(ResetEvent(e)); break;
        case Op::Wait: EXPECT_EQ(WaitForSingleObject(e, 0), s.expected); break;
      }
    }
    CloseHandle(e);
  }
}

TEST_F(SyncTest, SetEventWakesAWaiterOnAnotherThread) {
  for (BOOL manual : {FALSE, TRUE}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
    {
      BlockedWaiter waiter(e);
      EXPECT_TRUE(waiter.Blocked());
      EXPECT_TRUE(SetEvent(e));
      EXPECT_EQ(waiter.Result(), WAIT_OBJECT_0);
    }
    CloseHandle(e);
  }
}

// Each signal of an auto-reset event releases exactly one of two waiters.
TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSignal) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    BlockedWaiter a(e), b(e);
    EXPECT_TRUE(a.Blocked());
    EXPECT_TRUE(b.Blocked());
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(tarnok_test::WaitUntil([&] { return a.Returned() || b.Returned(); },
                                        BlockedWaiter::kWakeGuard));
    EXPECT_TRUE(SetEvent(e));
    EXPECT_EQ(a.Result(), WAIT_OBJECT_0);
    EXPECT_EQ(b.Result(), WAIT_OBJECT_0);
  }
  // Had the first signal released both, the second would still be there.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST_F(SyncTest, WaitTimesOutAfterItsTime) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 30), DWORD{WAIT_TIMEOUT});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  CloseHandle(e);
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerOnly) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned twice now
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), DWORD{WAIT_TIMEOUT});
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_OWNER});
  });
  EXPECT_TRUE(ReleaseMutex(m));
  OnOtherThread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), DWORD{WAIT_TIMEOUT}); });
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_OWNER});
  OnOtherThread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  });
  CloseHandle(m);
}

// A thread that ends while it owns a mutex (however often) abandons it: the next wait gets
// WAIT_ABANDONED and the ownership, the one after that a plain WAIT_OBJECT_0.
TEST_F(SyncTest, MutexOfAnEndedOwnerIsTakenOverAbandoned) {
  for (int depth : {1, 3}) {
    SCOPED_TRACE(depth);
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    OnOtherThread([&] {
      for (int i = 0; i < depth; ++i) EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    });
    EXPECT_EQ(WaitForSingleObject(m, 0), DWORD{WAIT_ABANDONED});
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));  // owned once, not `depth` times
    OnOtherThread([&] {
      EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(ReleaseMutex(m));
    });
    CloseHandle(m);
  }
}

// A thread already waiting when the owner ends is woken with WAIT_ABANDONED; closing the
// handle meanwhile does not take the object away from it.
TEST_F(SyncTest, WaiterOfAnAbandonedMutexWakesEvenAfterTheHandleIsClosed) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE owned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    EXPECT_EQ(WaitForSingleObject(m, kLongWait), WAIT_OBJECT_0);
    SetEvent(owned);
    EXPECT_EQ(WaitForSingleObject(end, kLongWait), WAIT_OBJECT_0);
  });
  EXPECT_EQ(WaitForSingleObject(owned, kLongWait), WAIT_OBJECT_0);
  {
    BlockedWaiter waiter(m);
    EXPECT_TRUE(waiter.Blocked());
    EXPECT_TRUE(CloseHandle(m));
    SetEvent(end);
    owner.join();
    EXPECT_EQ(waiter.Result(), DWORD{WAIT_ABANDONED});
  }
  CloseHandle(owned);
  CloseHandle(end);
}

TEST_F(SyncTest, MutexSerialisesThreads) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  int counter = 0;  // guarded only by the mutex: ThreadSanitizer checks the exclusion
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(WaitForSingleObject(m, kLongWait), WAIT_OBJECT_0);
      ++counter;
      ASSERT_TRUE(ReleaseMutex(m));
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 6000);
  CloseHandle(m);
}

TEST_F(SyncTest, SemaphoreCreationChecksItsCounts) {
  struct Case {
    LONG initial, maximum;
    bool valid;
  };
  for (Case c : {Case{0, 1, true}, Case{3, 3, true}, Case{-1, 1, false}, Case{2, 1, false},
                 Case{0, 0, false}, Case{0, -5, false}}) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.maximum);
    HANDLE s = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
    if (c.valid) {
      EXPECT_NE(s, nullptr);
      CloseHandle(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    }
  }
}

TEST_F(SyncTest, SemaphoreCountsAndEnforcesItsMaximum) {
  HANDLE s = CreateSemaphoreW(nullptr, 1, 3, nullptr);
  LONG previous = -1;
  // 1 + 3 passes the maximum: refused, count unchanged.
  EXPECT_FALSE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_TOO_MANY_POSTS});
  EXPECT_EQ(previous, -1);
  for (LONG bad : {0, -1}) {
    EXPECT_FALSE(ReleaseSemaphore(s, bad, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  }
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), DWORD{WAIT_TIMEOUT});
  // Not owned: any thread may release.
  OnOtherThread([&] { EXPECT_TRUE(ReleaseSemaphore(s, 1, nullptr)); });
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  CloseHandle(s);
}

TEST_F(SyncTest, SemaphoreReleaseWakesWaiters) {
  HANDLE s = CreateSemaphoreW(nullptr, 0, 10, nullptr);
  {
    BlockedWaiter a(s), b(s);
    EXPECT_TRUE(a.Blocked());
    EXPECT_TRUE(b.Blocked());
    EXPECT_TRUE(ReleaseSemaphore(s, 3, nullptr));
    EXPECT_EQ(a.Result(), WAIT_OBJECT_0);
    EXPECT_EQ(b.Result(), WAIT_OBJECT_0);
  }
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), DWORD{WAIT_TIMEOUT});
  CloseHandle(s);
}

// Each kind's operations refuse the other kinds' handles and handles that are not open.
TEST_F(SyncTest, OperationsRefuseForeignAndClosedHandles) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  for (HANDLE h : {HANDLE{}, INVALID_HANDLE_VALUE, GetCurrentThread(), closed, mutex, semaphore}) {
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_FALSE(ResetEvent(h));
  }
  for (HANDLE h : {HANDLE{}, closed, event, semaphore}) {
    EXPECT_FALSE(ReleaseMutex(h));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  }
  for (HANDLE h : {HANDLE{}, closed, event, mutex}) {
    EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  }
  for (HANDLE h : {HANDLE{}, INVALID_HANDLE_VALUE, GetCurrentThread(), closed}) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  }
  CloseHandle(event);
  CloseHandle(mutex);
  CloseHandle(semaphore);
}

// A thread's first wait may come while another thread holds the dynamic loader's lock and
// waits for it (a library's unload code ending its threads): it must not need that lock.
TEST(ThreadStateTest, AThreadsFirstWaitNeedsNotTheLoadersLock) {
  void* library = dlopen(FIRST_WAIT_AT_LOAD_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto* result = static_cast<const DWORD*>(dlsym(library, "gFirstWaitResult"));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, WAIT_OBJECT_0);
  dlclose(library);
}

}  // namespace

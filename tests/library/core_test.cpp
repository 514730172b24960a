// The core module's discipline: handles, board-index checks, driver requests, the mutex
// routines and the guarded operation, the worker-thread base class, and the OS generation.
#include "Core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "../platform/fake_backend.h"
#include "CoreExports.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// Reads the calling thread's current priority, so the tests can see what a routine set during the
// work and whether it restored the value afterwards.
int Priority() { return GetThreadPriority(GetCurrentThread()); }

// True when another thread can take the mutex at once (it then releases it again).
bool FreeForOtherThread(HANDLE mutex) {
  // The probe runs on a separate thread because a mutex its owner already holds can be taken again
  // by that owner, so a check on the test thread itself would always succeed.
  bool free = false;
  std::thread other([&] {
    const DWORD r = WaitForSingleObject(mutex, 0);
    // WAIT_ABANDONED also counts as free: the probe then owns the mutex just as after
    // WAIT_OBJECT_0, and releases it the same way.
    free = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    // Releasing at once leaves the mutex exactly as the probe found it, so one test can call the
    // probe many times.
    if (free) ReleaseMutex(mutex);
  });
  // Joining before reading `free` makes the probe thread's write visible here.
  other.join();
  return free;
}

// Restores the test thread's priority whatever a test leaves.
class PriorityGuard {
 public:
  // Captures the priority when the fixture is built, before the test body changes it.
  PriorityGuard() : saved_(Priority()) {}
  ~PriorityGuard() { SetThreadPriority(GetCurrentThread(), saved_); }

 private:
  int saved_;
};

class OneBoardTest : public OneCardTest {
 protected:
  // Board 0's board-wide mutex; board 0 is the only board this fixture installs.
  HANDLE BoardMutex() const { return Dev[0].hThreadingMutex; }
  HANDLE SeqMutex(uint32_t s) const { return Dev[0].SequencerAcq[s].hThreadingMutex; }

  // As a fixture member it restores the priority when the fixture is destroyed, even after a
  // failed ASSERT ends the test early.
  PriorityGuard priorityGuard_;
};

}  // namespace

// --- CloseAndInvalidateHandle ------------------------------------------------------------

TEST(CloseAndInvalidateHandleTest, ClosesOnceAndLeavesTheVariableInvalid) {
  HANDLE invalid = INVALID_HANDLE_VALUE;
  const uint32_t before = PlatOpenHandleCount();
  // An already invalid variable counts as success and opens or closes nothing.
  EXPECT_EQ(CloseAndInvalidateHandle(invalid), TRUE);
  EXPECT_EQ(invalid, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PlatOpenHandleCount(), before);

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(PlatOpenHandleCount(), before + 1);
  EXPECT_EQ(CloseAndInvalidateHandle(event), TRUE);
  EXPECT_EQ(event, INVALID_HANDLE_VALUE);
  EXPECT_EQ(PlatOpenHandleCount(), before);
  // The variable now holds INVALID_HANDLE_VALUE, so the repeated call takes the same path as the
  // first block.
  EXPECT_EQ(CloseAndInvalidateHandle(event), TRUE) << "a second call closes nothing";
  EXPECT_EQ(PlatOpenHandleCount(), before);
}

TEST(CloseAndInvalidateHandleTest, AFailedCloseStillInvalidatesTheVariable) {
  // A value that names no open handle, so the close itself fails; the variable must be invalidated
  // anyway.
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7654320));
  EXPECT_EQ(CloseAndInvalidateHandle(bogus), FALSE);
  EXPECT_EQ(bogus, INVALID_HANDLE_VALUE);
}

// --- ValidateBoardIndex ------------------------------------------------------------------

TEST_F(OneBoardTest, ValidateBoardIndexRefusesEveryIndexOutsideTheTable) {
  struct Case {
    uint64_t iBoard;
    uint32_t status;
  };
  // The high-bit cases show that all 64 bits are compared, so an index that only looks valid in
  // its low 32 bits is refused.
  const Case cases[] = {
      {0, ERROR_SUCCESS},
      {1, ERROR_INVALID_INDEX},                      // equal to the board count
      {0x100000000ull, ERROR_INVALID_INDEX},         // high 32 bits set, low 32 bits valid
      {0xFFFFFFFF00000000ull, ERROR_INVALID_INDEX},  // likewise
      {biNone, ERROR_INVALID_INDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iBoard);
    // Presets a non-zero last error so the check is seen to overwrite it, even with ERROR_SUCCESS.
    SetLastError(12345);
    EXPECT_EQ(ValidateBoardIndex(c.iBoard), c.status);
    EXPECT_EQ(GetLastError(), c.status) << "the status is left as last error, 0 included";
  }
}

TEST(ValidateBoardIndexTest, EmptyTableRefusesEveryIndex) {
  // No cards, then a restart, so the board table is empty and even index 0 is out of range.
  InstallCards({});
  RestartLibrary();
  EXPECT_TRUE(Dev.empty());
  for (uint64_t iBoard : {uint64_t{0}, uint64_t{1}, biNone})
    EXPECT_EQ(ValidateBoardIndex(iBoard), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  // A plain TEST has no fixture teardown, so it clears the library state itself.
  UnloadLibraryState();
}

// --- DoDeviceIoControl -------------------------------------------------------------------

TEST_F(OneBoardTest, DoDeviceIoControlCompletesWithAndWithoutACountPlace) {
  // Puts a known value in card 0's register at 0x100, so a successful read can be recognised in
  // the returned record.
  ksim::PokeRegister(0, 0x100, 4, 0x12345678);
  for (bool withCount : {false, true}) {
    SCOPED_TRACE(withCount);
    // The same record serves as input and output buffer; the read value comes back in its Data32.
    TPortOp op{0x100, pofRelative, 4, 0};
    // A sentinel that shows whether the byte count was written when a place for it is given.
    uint32_t count = 0xDEAD;
    // Presets a non-zero last error so success is seen to reset it to 0.
    SetLastError(5);
    EXPECT_EQ(DoDeviceIoControl(Dev[0].hDevice, IOCTL_PORT_IN, &op, sizeof op, &op, sizeof op,
                                withCount ? &count : nullptr, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(op.Data32, 0x12345678u);
    if (withCount) {
      EXPECT_EQ(count, 8u);
    }
  }
}

TEST_F(OneBoardTest, DoDeviceIoControlReportsTheFailureStatus) {
  struct Case {
    uint32_t error;     // what the driver fails with; 0 = no code
    uint32_t expected;  // status and last error
  };
  // A failure with no code must still report a non-zero status, so ERROR_GEN_FAILURE stands in for
  // the missing one.
  for (const Case& c : {Case{1117, 1117}, Case{0, ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(c.error);
    // Clears the fault injected for the previous case so it cannot affect this one.
    ksim::ClearFaults();
    ksim::FailRequest(0, {IOCTL_PORT_IN, false, c.error, 1});
    TPortOp op{0x100, pofRelative, 4, 0};
    EXPECT_EQ(DoDeviceIoControl(Dev[0].hDevice, IOCTL_PORT_IN, &op, sizeof op, &op, sizeof op,
                                nullptr, nullptr),
              c.expected);
    EXPECT_EQ(GetLastError(), c.expected);
  }
}

TEST_F(OneBoardTest, DoDeviceIoControlRefusesAnUnwritableCountPlace) {
  // A write to a static const object faults, so the call must detect the unwritable place and
  // return ERROR_NOACCESS rather than crash.
  static const uint32_t readOnlyCount = 0;  // lives in read-only memory
  TPortOp op{0x100, pofRelative, 4, 0};
  EXPECT_EQ(DoDeviceIoControl(Dev[0].hDevice, IOCTL_PORT_IN, &op, sizeof op, &op, sizeof op,
                              const_cast<uint32_t*>(&readOnlyCount), nullptr),
            static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_EQ(readOnlyCount, 0u);
}

// --- the mutex routines ------------------------------------------------------------------

TEST_F(OneBoardTest, MutexRoutinesHoldTheirMutexesAtTimeCriticalAndRestoreWhenWorkRaises) {
  enum Routine { Seq0, Seq1, All };
  // Three routines, each from three start priorities: TIME_CRITICAL is included to show the
  // routine also copes when the priority is already the one it wants.
  for (Routine routine : {Seq0, Seq1, All}) {
    for (int start :
         {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_TIME_CRITICAL}) {
      SCOPED_TRACE(testing::Message() << "routine " << routine << ", priority " << start);
      ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), start));
      bool ran = false;
      auto work = [&] {
        ran = true;
        EXPECT_EQ(Priority(), THREAD_PRIORITY_TIME_CRITICAL);
        // The board-wide routine holds the board mutex and both sequencer mutexes; a sequencer
        // routine holds only its own sequencer's mutex.
        EXPECT_EQ(FreeForOtherThread(BoardMutex()), routine != All);
        EXPECT_EQ(FreeForOtherThread(SeqMutex(0)), routine == Seq1);
        EXPECT_EQ(FreeForOtherThread(SeqMutex(1)), routine == Seq0);
        // Throwing from the work checks that the priority and every mutex are restored on the
        // exceptional path too.
        throw std::runtime_error("work failed");
      };
      if (routine == All)
        EXPECT_THROW(WithAllThreadingMutexesHeld(0, work), std::runtime_error);
      else
        EXPECT_THROW(WithSeqThreadingMutexHeld(0, routine == Seq0 ? 0 : 1, work),
                     std::runtime_error);
      EXPECT_TRUE(ran);
      EXPECT_EQ(Priority(), start);
      EXPECT_TRUE(FreeForOtherThread(BoardMutex()));
      EXPECT_TRUE(FreeForOtherThread(SeqMutex(0)));
      EXPECT_TRUE(FreeForOtherThread(SeqMutex(1)));
    }
  }
}

// The sequencer routine restores only a priority it changed; the board-wide routine always
// sets the saved priority back. A work that changes the priority shows the difference.
TEST_F(OneBoardTest, PriorityAfterAWorkThatChangesIt) {
  struct Case {
    bool all;
    int start;
    int after;
  };
  // The board-wide routine always restores the saved priority, even over the LOWEST set by the
  // work; the sequencer routine started at TIME_CRITICAL changed nothing, so it leaves the work's
  // LOWEST in place.
  const Case cases[] = {
      {true, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_TIME_CRITICAL},
      {true, THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_NORMAL},
      {false, THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_NORMAL},
      {false, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_LOWEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "all " << c.all << ", start " << c.start);
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), c.start));
    auto work = [] { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); };
    if (c.all)
      WithAllThreadingMutexesHeld(0, work);
    else
      WithSeqThreadingMutexHeld(0, 0, work);
    EXPECT_EQ(Priority(), c.after);
  }
}

// The first thread holds the routine until the second is either inside it too (the overlap
// the mutex must prevent) or asleep at its gate: the outcome does not depend on timing.
TEST_F(OneBoardTest, SequencerRoutineExcludesOtherThreads) {
  std::atomic<bool> inside{false}, overlapped{false}, secondRan{false};
  // The second thread's id lets fake::Sleeping report when that thread is blocked at the mutex.
  std::atomic<pid_t> second{0};
  std::thread other;
  WithSeqThreadingMutexHeld(0, 0, [&] {
    inside = true;
    other = std::thread([&] {
      second = gettid();
      WithSeqThreadingMutexHeld(0, 0, [&] {
        if (inside) overlapped = true;
        secondRan = true;
      });
    });
    // The wait ends either when an overlap has happened or when the second thread is asleep at the
    // gate; a failure never depends on how long the wait takes.
    EXPECT_TRUE(WaitUntil([&] { return overlapped || (second != 0 && fake::Sleeping(second)); }));
    // Cleared before the first thread leaves the routine, so the second thread can only see it set
    // if it entered while the first was still inside.
    inside = false;
  });
  other.join();
  EXPECT_FALSE(overlapped) << "both threads were inside the routine at once";
  EXPECT_TRUE(secondRan);
}

TEST_F(OneBoardTest, SequencerRoutineTakesOverAnAbandonedMutex) {
  std::thread owner(
      [&] { EXPECT_EQ(WaitForSingleObject(SeqMutex(0), 0), static_cast<DWORD>(WAIT_OBJECT_0)); });
  owner.join();  // ended while owning the mutex
  bool ran = false;
  WithSeqThreadingMutexHeld(0, 0, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(FreeForOtherThread(SeqMutex(0)));
}

// --- the guarded operation ---------------------------------------------------------------

TEST_F(OneBoardTest, GuardedOperationStatusTable) {
  enum Work { StoresZero, StoresBusy, StoresNothing, Raises };
  struct Case {
    const char* name;
    uint32_t checkStatus;  // what the checks return
    bool checksRaise;
    Work work;
    uint32_t expected;
    bool workRuns;
  };
  // A failing check returns its own status and skips the work; a check or work that throws yields
  // ERROR_INTERNAL_ERROR; and the work's stored status is the result.
  const Case cases[] = {
      {"checks fail", ERROR_INVALID_INDEX, false, StoresZero, ERROR_INVALID_INDEX, false},
      {"checks raise", 0, true, StoresZero, ERROR_INTERNAL_ERROR, false},
      {"work stores 0", 0, false, StoresZero, ERROR_SUCCESS, true},
      {"work stores 170", 0, false, StoresBusy, ERROR_BUSY, true},
      {"work stores nothing", 0, false, StoresNothing, ERROR_INTERNAL_ERROR, true},
      {"work raises", 0, false, Raises, ERROR_INTERNAL_ERROR, true},
  };
  for (bool all : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (all ? " (all mutexes)" : " (sequencer)"));
      // Extends the record with a field so the checks can hand prepared data to the work through
      // the same object.
      struct TOp : TGuardedOp {
        uint32_t Prepared = 0;
      } Op;
      Op.iBoard = 0;
      // Sequencer 1 is held in both runs; only the board-wide run also holds sequencer 0, as the
      // work's probes check.
      Op.iSequencer = 1;
      // Preset to success so the "stores nothing" case shows that the run presets the status
      // itself rather than keeping the caller's value.
      Op.Status = ERROR_SUCCESS;  // the run must preset it
      bool ran = false;
      auto checks = [&](TOp& op) -> uint32_t {
        if (c.checksRaise) throw std::bad_alloc();
        op.Prepared = 42;
        return c.checkStatus;
      };
      auto work = [&](TOp& op) {
        ran = true;
        EXPECT_EQ(op.Prepared, 42u) << "the work finds what the checks prepared";
        EXPECT_FALSE(FreeForOtherThread(SeqMutex(1)));
        EXPECT_EQ(FreeForOtherThread(SeqMutex(0)), !all);
        switch (c.work) {
          case StoresZero:
            op.Status = ERROR_SUCCESS;
            break;
          case StoresBusy:
            op.Status = ERROR_BUSY;
            break;
          case StoresNothing:
            break;
          case Raises:
            throw std::runtime_error("work failed");
        }
      };
      const uint32_t status =
          all ? GuardedAllOperation(Op, checks, work) : GuardedSeqOperation(Op, checks, work);
      EXPECT_EQ(status, c.expected);
      EXPECT_EQ(ran, c.workRuns);
      // Every case must leave the normal priority this test started with, including those that
      // throw.
      EXPECT_EQ(Priority(), THREAD_PRIORITY_NORMAL);
      EXPECT_TRUE(FreeForOtherThread(SeqMutex(1)));
      EXPECT_TRUE(FreeForOtherThread(BoardMutex()));
    }
  }
}

TEST_F(OneBoardTest, EachRunOfARecordPresetsItsStatus) {
  TGuardedOp Op;
  // The first run leaves the status at 0; the second run of the same record stores nothing, yet
  // ends with ERROR_INTERNAL_ERROR, so each run presets the status anew.
  RunSeqWork(Op, [](TGuardedOp& op) { op.Status = ERROR_SUCCESS; });
  EXPECT_EQ(Op.Status, 0u);
  RunSeqWork(Op, [](TGuardedOp&) {});
  EXPECT_EQ(Op.Status, static_cast<uint32_t>(ERROR_INTERNAL_ERROR));
}

// --- TBasalThread ------------------------------------------------------------------------

namespace {

// A body that runs until termination is requested; TerminatedSet wakes it.
class LoopThread : public TBasalThread {
 public:
  // The optional flag is set as the body ends, so a test can observe the end after the object
  // itself is gone.
  explicit LoopThread(std::atomic<bool>* ended = nullptr) : ended_(ended) {}
  // Shutting down here keeps the members the body uses, the mutex and condition variable, alive
  // until the thread has stopped.
  ~LoopThread() override { ShutdownThread(); }

  std::atomic<int> executeRuns{0};
  std::atomic<bool> terminatedSetCalled{false};
  std::thread::id doTerminateThread;
  std::thread::id executeThread;

 protected:
  void Execute() override {
    executeThread = std::this_thread::get_id();
    ++executeRuns;
    std::unique_lock lock(m_);
    // The predicate covers a termination requested before the wait began and any spurious wakeup.
    cv_.wait(lock, [this] { return Terminated(); });
    // WaitFor then returns this exit code.
    SetExitCode(ERROR_OPERATION_ABORTED);
    if (ended_ != nullptr) ended_->store(true);
  }
  void TerminatedSet() override {
    terminatedSetCalled = true;
    // Notifying under the lock keeps the wakeup from slipping in between the body's predicate
    // check and its wait.
    std::lock_guard lock(m_);
    cv_.notify_all();
  }
  // Records where DoTerminate ran, for comparison with the body's thread.
  void DoTerminate() override { doTerminateThread = std::this_thread::get_id(); }

 private:
  std::atomic<bool>* ended_;
  std::mutex m_;
  std::condition_variable cv_;
};

class RaisingThread : public TBasalThread {
 protected:
  void Execute() override { throw std::runtime_error("body failed"); }
};

// Signals its destruction, to see a thread that frees itself.
class SelfFreeingThread : public TBasalThread {
 public:
  SelfFreeingThread(std::promise<std::thread::id>* destroyed, std::promise<void>* go)
      : destroyed_(destroyed), go_(go->get_future()) {}
  ~SelfFreeingThread() override {
    ShutdownThread();
    // The destroying thread's id goes to the test, which checks that it is not the test thread.
    destroyed_->set_value(std::this_thread::get_id());
  }
  std::thread::id executeThread;

 protected:
  void Execute() override {
    executeThread = std::this_thread::get_id();
    go_.wait();
  }

 private:
  std::promise<std::thread::id>* destroyed_;
  std::future<void> go_;
};

// Waits for its own end from its body, as a teardown that runs on the thread itself does (a
// callback that ends the process, say).
class SelfWaitingThread : public TBasalThread {
 public:
  std::promise<uint32_t> waited;

 protected:
  void Execute() override {
    SetExitCode(7);
    // Called on the thread itself, WaitFor must return the exit code already set, 7, instead of
    // blocking forever.
    waited.set_value(WaitFor());
  }
};

}  // namespace

TEST(BasalThreadTest, RunsOnlyOnceStartedAndEndsOnTermination) {
  LoopThread thread;
  EXPECT_EQ(thread.executeRuns.load(), 0) << "created suspended";
  // A thread that was never started returns 0 at once.
  EXPECT_EQ(thread.WaitFor(), 0u) << "a thread never started is not waited for";
  thread.Start();
  thread.Start();  // a second start does nothing
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.terminatedSetCalled);
  EXPECT_EQ(thread.WaitFor(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.executeRuns.load(), 1);
  EXPECT_EQ(thread.doTerminateThread, thread.executeThread) << "DoTerminate runs on the thread";
}

TEST(BasalThreadTest, ReleasingARunningThreadRequestsTerminationAndWaits) {
  std::atomic<bool> ended{false};
  // Resetting the owning pointer while the body runs must request termination and wait for the
  // body to end before it returns.
  TBasalThreadPtr<LoopThread> thread(new LoopThread(&ended));
  thread->Start();
  thread.reset();
  EXPECT_TRUE(ended);
}

TEST(BasalThreadTest, AnExceptionInTheBodyBecomesTheExitCode) {
  RaisingThread thread;
  thread.Start();
  // The exception thrown by the body is caught and turned into ERROR_INTERNAL_ERROR as the exit
  // code.
  EXPECT_EQ(thread.WaitFor(), static_cast<uint32_t>(ERROR_INTERNAL_ERROR));
}

// No thread ever waits for itself: WaitFor on the thread returns at once.
TEST(BasalThreadTest, WaitingOnTheThreadItselfReturnsAtOnce) {
  auto* thread = new SelfWaitingThread;
  auto waited = thread->waited.get_future();
  thread->Start();
  // The long timeout turns a body stuck waiting for itself into a test failure instead of a hang.
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the body waits for its own end";
  EXPECT_EQ(waited.get(), 7u);
  EXPECT_EQ(thread->WaitFor(), 7u);
  delete thread;
}

TEST(BasalThreadTest, AThreadThatFreesItselfIsDestroyedOnItsOwnThread) {
  std::promise<std::thread::id> destroyed;
  std::promise<void> go;
  auto* thread = new SelfFreeingThread(&destroyed, &go);
  thread->SetFreeOnTerminate(true);
  thread->Start();
  // After this the test no longer touches the object, since the thread may destroy it at any
  // moment.
  go.set_value();  // from here on the object is the thread's
  auto destroyedOn = destroyed.get_future();
  ASSERT_EQ(destroyedOn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(destroyedOn.get(), std::this_thread::get_id());
}

// --- start-up ----------------------------------------------------------------------------

TEST(ClassifyOSTest, PlatformAndLow16BitsOfTheVersionGiveTheGeneration) {
  struct Case {
    DWORD platformId, major, minor;
    TOS expected;
  };
  const Case cases[] = {
      {0, 3, 10, osWin95},    {1, 4, 0, osWin95},       {1, 4, 9, osWin95},
      {1, 4, 10, osWin98},    {1, 4, 90, osWin98},      {1, 5, 0, osWin98},
      {2, 3, 51, osNT},       {2, 4, 0xFFFF, osNT},     {2, 5, 0, osNT5},
      {2, 5, 2, osNT5},       {2, 6, 0, osNTVistaCore}, {2, 10, 0, osNTVistaCore},
      {2, 0x10005, 0, osNT5},  // only the low 16 bits of each part count
      {3, 6, 0, osDunno},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platformId << " " << c.major << "." << c.minor);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwPlatformId = c.platformId;
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    EXPECT_EQ(ClassifyOS(info), c.expected);
  }
}

TEST(StartUpTest, RunsOnceAndNeverRescans) {
  InstallCards({Card(0x0C40)});
  RestartLibrary();
  // OS moves off osDunno once start-up has run, which is the mark that stops a second run.
  EXPECT_NE(OS, osDunno) << "the run-once mark";
  EXPECT_EQ(DLLProc, &DLLHandler);
  ASSERT_EQ(Dev.size(), 1u);

  // A second start-up on a machine that now has two cards changes nothing.
  InstallCards({Card(0x0C40), Card(0x0E63)});
  InitDLL();
  EXPECT_EQ(Dev.size(), 1u);
  EXPECT_TRUE(TraceOf(IOCTL_QUERY_INFO).empty());
  UnloadLibraryState();
}

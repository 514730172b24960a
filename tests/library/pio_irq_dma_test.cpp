// The interrupt wait, poll and abort, and DMA ping-pong control and reads, on simulated cards
// and, where the simulated driver cannot end a request that way, on a scripted one.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "../platform/fake_backend.h"
#include "Core.h"
#include "PIOExports.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// Guards against hangs only; no test waits this long when it passes.
constexpr uint32_t kGuardMs = 30000;
constexpr auto kGuard = std::chrono::milliseconds(kGuardMs);

// The library's handles (device, mutexes) stay open during a test; anything else a test
// leaves open is a leak.
class HandleCountingTest : public ::testing::Test {
 protected:
  void StartLibrary() {
    RestartLibrary();
    ASSERT_EQ(Dev.size(), 1u);
    handles_ = PlatOpenHandleCount();
  }
  void ExpectNoHandleLeaked() {
    EXPECT_EQ(PlatOpenHandleCount(), handles_) << "a handle was left open";
  }

 private:
  uint32_t handles_ = 0;
};

// PIO_WaitForIRQ on a thread of its own.
class WaitingThread {
 public:
  explicit WaitingThread(uint64_t iBoard, uint32_t IRQIndex = iiOnly)
      : iBoard_(iBoard),
        result_(std::async(std::launch::async,
                           [iBoard, IRQIndex] { return PIO_WaitForIRQ(iBoard, IRQIndex); })) {}
  ~WaitingThread() {
    if (result_.valid()) Result();
  }
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;

  // The wait's result; a wait that does not end is aborted, so that a failing test ends.
  uint32_t Result() {
    if (result_.wait_for(kGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      PIO_AbortIRQWait(iBoard_, iiOnly);
    }
    return result_.get();
  }

 private:
  uint64_t iBoard_;
  std::future<uint32_t> result_;
};

class PioIrqTest : public HandleCountingTest {
 protected:
  void SetUp() override {
    InstallCards({Card(0x0C40)});
    StartLibrary();
    ASSERT_EQ(PIO_Out32(0, IRQEnableOffset, IRQEn_DMADone), 0u);
    ksim::ClearTrace();
  }
  void TearDown() override {
    ExpectNoHandleLeaked();
    UnloadLibraryState();
  }
  // Until the other thread's wait has reached the driver.
  static bool WaitIsPending() {
    return ksim::WaitForPendingRequests(0, IOCTL_IRQ_WAIT_BEGIN, 1, kGuardMs);
  }
};

}  // namespace

TEST_F(PioIrqTest, AnInterruptEndsTheWaitWithSuccessForEveryIndex) {
  for (uint32_t IRQIndex : {iiOnly, 1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(IRQIndex);
    WaitingThread waiting(0, IRQIndex);
    ASSERT_TRUE(WaitIsPending());
    EXPECT_TRUE(ksim::RaiseInterrupt(0, ksim::kIrqDmaDone));
    EXPECT_EQ(waiting.Result(), 0u) << "the driver's warning status (18) is success";
    EXPECT_EQ(ksim::LatchedInterrupts(0), 0u) << "the wait took the interrupt";
    ExpectNoHandleLeaked();
  }
  const auto waits = TraceOf(IOCTL_IRQ_WAIT_BEGIN);
  ASSERT_EQ(waits.size(), 3u);
  for (const auto& entry : waits) {
    EXPECT_TRUE(entry.pending);
    EXPECT_TRUE(entry.input.empty());
    EXPECT_EQ(entry.outputLength, 0u);
  }
}

TEST_F(PioIrqTest, AnInterruptAlreadyLatchedEndsTheWaitAtOnce) {
  ASSERT_TRUE(ksim::RaiseInterrupt(0, ksim::kIrqDmaDone));
  EXPECT_EQ(PIO_WaitForIRQ(0, iiOnly), 0u);
  const auto waits = TraceOf(IOCTL_IRQ_WAIT_BEGIN);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_FALSE(waits[0].pending);
}

TEST_F(PioIrqTest, AnAbortFromAnotherThreadEndsTheWait) {
  {
    WaitingThread waiting(0);
    ASSERT_TRUE(WaitIsPending());
    EXPECT_EQ(PIO_AbortIRQWait(0, 7), 0u);
    EXPECT_EQ(waiting.Result(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  }
  // A wait that the driver holds on to, deaf to interrupts, is ended the same way.
  ksim::FailRequest(0, {.code = IOCTL_IRQ_WAIT_BEGIN, .hang = true});
  WaitingThread waiting(0);
  ASSERT_TRUE(WaitIsPending());
  ksim::RaiseInterrupt(0, ksim::kIrqDmaDone);
  EXPECT_EQ(PIO_AbortIRQWait(0, iiOnly), 0u);
  EXPECT_EQ(waiting.Result(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  const auto aborts = TraceOf(IOCTL_IRQ_WAIT_ABORT);
  ASSERT_EQ(aborts.size(), 2u);
  EXPECT_TRUE(aborts[0].input.empty());
  EXPECT_EQ(aborts[0].outputLength, 0u);
}

// Only a pending wait that ends with 18 has seen an interrupt; 18 at once is a failure.
TEST_F(PioIrqTest, AWaitThatFailsAtOnceReturnsTheFailure) {
  struct Case {
    uint32_t error;  // 0 = the driver gives no code
    uint32_t expected;
  };
  for (const Case& c : {Case{ERROR_NO_MORE_FILES, ERROR_NO_MORE_FILES},
                        Case{1117, 1117}, Case{0, ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(c.error);
    ksim::ClearFaults();
    ksim::FailRequest(0, {IOCTL_IRQ_WAIT_BEGIN, false, c.error});
    WaitingThread waiting(0);  // guarded: a wait that pends instead would block
    EXPECT_EQ(waiting.Result(), c.expected);
    ExpectNoHandleLeaked();
  }
}

TEST_F(PioIrqTest, AWaitWhoseCompletionFailsReturnsTheFailure) {
  struct Case {
    uint32_t error;  // 0 = the completion carries no code
    uint32_t expected;
  };
  for (const Case& c : {Case{1117, 1117}, Case{0, ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(c.error);
    ksim::ClearFaults();
    ksim::FailRequest(0, {IOCTL_IRQ_WAIT_BEGIN, true, c.error});
    WaitingThread waiting(0);
    ASSERT_TRUE(WaitIsPending());
    ksim::RaiseInterrupt(0, ksim::kIrqDmaDone);
    EXPECT_EQ(waiting.Result(), c.expected) << "a failure is never success";
    ExpectNoHandleLeaked();
  }
}

TEST_F(PioIrqTest, PollTakesALatchedInterruptOrReportsNone) {
  EXPECT_EQ(PIO_PollForIRQ(0, iiOnly), static_cast<uint32_t>(ERROR_NO_MORE_ITEMS));
  ASSERT_TRUE(ksim::RaiseInterrupt(0, ksim::kIrqDmaDone));
  EXPECT_EQ(PIO_PollForIRQ(0, 3), 0u);
  EXPECT_EQ(ksim::LatchedInterrupts(0), 0u);
  ksim::FailRequest(0, {IOCTL_IRQ_POLL, false, 0});
  EXPECT_EQ(PIO_PollForIRQ(0, iiOnly), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  const auto polls = TraceOf(IOCTL_IRQ_POLL);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_TRUE(polls[0].input.empty());
  EXPECT_EQ(polls[0].outputLength, 0u);
}

TEST_F(PioIrqTest, ABadBoardIndexSendsNothingAndCreatesNoEvent) {
  for (uint64_t iBoard : {uint64_t{1}, uint64_t{0x100000000}}) {
    SCOPED_TRACE(iBoard);
    EXPECT_EQ(PIO_WaitForIRQ(iBoard, iiOnly), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(PIO_PollForIRQ(iBoard, iiOnly), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(PIO_AbortIRQWait(iBoard, iiOnly), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  }
  EXPECT_TRUE(ksim::Trace().empty());
}

// ---------------------------------------------------------------------------------------
// A driver whose wait ends as the test says: the simulated one always ends a pending wait
// with its warning status or a failure.

namespace {

const std::u16string kFakePath = u"\\\\?\\fake#kestrin#0";

class PioScriptedWaitTest : public HandleCountingTest {
 protected:
  void SetUp() override {
    backend_.interfaces.push_back({KestrinClassGUID, kFakePath});
    backend_.devices[kFakePath] = file_;
    // The device query: an ID of the device-ID table.
    file_->Script(fake::Answer::Reply({0x40, 0x0C, 0, 0, 0, 0, 0, 0}));
    PlatSetBackend(&backend_);
    StartLibrary();
  }
  void TearDown() override {
    ExpectNoHandleLeaked();
    UnloadLibraryState();
    PlatSetBackend(nullptr);
  }

  fake::Backend backend_;
  std::shared_ptr<fake::File> file_ = std::make_shared<fake::File>();
};

}  // namespace

TEST_F(PioScriptedWaitTest, APendingWaitEndsAsItsCompletionSays) {
  struct Case {
    bool ok;
    uint32_t error;
    uint32_t expected;
  };
  // The driver's warning status is success; a completion without a status of its own leaves
  // ERROR_IO_PENDING as the result; a failure without a code is never success.
  for (const Case& c : {Case{true, 0, ERROR_IO_PENDING}, Case{false, ERROR_NO_MORE_FILES, 0},
                        Case{false, 0, ERROR_GEN_FAILURE}, Case{false, 1117, 1117}}) {
    SCOPED_TRACE(testing::Message() << c.ok << " " << c.error);
    file_->Script(fake::Answer::Pend());
    WaitingThread waiting(0);
    ASSERT_TRUE(file_->WaitPending(1));
    file_->CompleteOldest(c.ok, c.error, {});
    EXPECT_EQ(waiting.Result(), c.expected);
    ExpectNoHandleLeaked();
  }
}

// ---------------------------------------------------------------------------------------
// DMA ping-pong.

namespace {

constexpr uint32_t kRowBytes = 4;

// One DMA read with its buffer and overlapped record, kept alive until it has completed.
struct DMARead {
  explicit DMARead(uint32_t rows) : data(rows * kRowBytes, 0xEE) {
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~DMARead() {
    // A failed test may leave the read pending: end it before its memory goes.
    if (!HasOverlappedIoCompleted(&overlapped)) {
      ADD_FAILURE() << "a DMA read was left pending";
      Finish(Dev[0].hDevice);
    }
    CloseAndInvalidateHandle(overlapped.hEvent);
  }
  DMARead(const DMARead&) = delete;
  DMARead& operator=(const DMARead&) = delete;
  uint32_t Start(uint64_t iBoard) {
    return PIO_DMAPiongIn(iBoard, data.data(), static_cast<uint32_t>(data.size()), &overlapped);
  }
  // Waits for the read's end: 0 or its failure. A read that does not end is stopped, so that
  // a failing test ends.
  uint32_t Finish(HANDLE hDevice) {
    if (!HasOverlappedIoCompleted(&overlapped) &&
        WaitForSingleObject(overlapped.hEvent, kGuardMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the read did not end";
      DoDMAPiongControl(0, DMAPiongStop);
    }
    DWORD bytes = 0;
    if (GetOverlappedResult(hDevice, &overlapped, &bytes, TRUE)) return 0;
    return static_cast<uint32_t>(GetLastError());
  }
  std::vector<uint32_t> Rows() const {
    std::vector<uint32_t> rows(data.size() / kRowBytes);
    std::memcpy(rows.data(), data.data(), data.size());
    return rows;
  }

  std::vector<uint8_t> data;
  OVERLAPPED overlapped{};
};

class PioDmaTest : public HandleCountingTest {
 protected:
  void SetUp() override {
    InstallCards({Card(0xC0E8)});
    StartLibrary();
    uintptr_t h = 0;
    ASSERT_EQ(PIO_GetDeviceHandle(0, &h), 0u);
    hDevice = reinterpret_cast<HANDLE>(h);
    ksim::ClearTrace();
  }
  void TearDown() override {
    DoDMAPiongControl(0, DMAPiongStop);  // ends what a failed test left pending
    ExpectNoHandleLeaked();
    UnloadLibraryState();
  }

  HANDLE hDevice = nullptr;
};

}  // namespace

TEST_F(PioDmaTest, ControlBytesGoOutWithTheRoomThatReplySizeGives) {
  uint8_t start[4] = {0x11, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(PIO_DMAPiongControl(0, start, 1, nullptr), 0u);
  EXPECT_TRUE(ksim::DmaRunning(0));

  uint8_t stop[4] = {0x10, 0xEE, 0xEE, 0xEE};
  uint32_t replySize = sizeof stop;
  EXPECT_EQ(PIO_DMAPiongControl(0, stop, 1, &replySize), 0u);
  EXPECT_FALSE(ksim::DmaRunning(0));
  EXPECT_EQ(replySize, 0u) << "the reply's length comes back";

  uint8_t bad = 0x42;
  replySize = 1;
  EXPECT_EQ(PIO_DMAPiongControl(0, &bad, 1, &replySize),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(replySize, 0u);

  const auto controls = TraceOf(IOCTL_DMA_PIONG_CONTROL);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[0].input, std::vector<uint8_t>{0x11});
  EXPECT_EQ(controls[0].outputLength, 0u) << "nil ReplySize: no room for a reply";
  EXPECT_EQ(controls[1].input, std::vector<uint8_t>{0x10});
  EXPECT_EQ(controls[1].outputLength, 4u);
  EXPECT_EQ(controls[2].outputLength, 1u);

  ksim::ClearTrace();
  EXPECT_EQ(DoDMAPiongControl(0, DMAPiongStart), 0u);
  EXPECT_TRUE(ksim::DmaRunning(0));
  EXPECT_EQ(DoDMAPiongControl(0, DMAPiongStop), 0u);
  EXPECT_FALSE(ksim::DmaRunning(0));
  const auto sent = TraceOf(IOCTL_DMA_PIONG_CONTROL);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].input, std::vector<uint8_t>{0x11});
  EXPECT_EQ(sent[1].input, std::vector<uint8_t>{0x10});
  EXPECT_EQ(sent[0].outputLength, 0u);
  EXPECT_EQ(sent[1].outputLength, 0u);
}

// The room is read through ReplySize and the length written back: a ReplySize that cannot be
// both is refused before the control bytes act.
TEST_F(PioDmaTest, AReplySizeThatCannotBeUsedSendsNothing) {
  fake::BadPages pages;
  uint8_t start = 0x11;
  for (void* p : {static_cast<void*>(pages.readOnly()), static_cast<void*>(pages.unmapped())}) {
    EXPECT_EQ(PIO_DMAPiongControl(0, &start, 1, static_cast<uint32_t*>(p)),
              static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  }
  EXPECT_TRUE(ksim::Trace().empty());
  EXPECT_FALSE(ksim::DmaRunning(0));
}

TEST_F(PioDmaTest, PendingReadsCompleteInTheOrderIssued) {
  ASSERT_EQ(DoDMAPiongControl(0, DMAPiongStart), 0u);
  DMARead first(3), second(2);
  EXPECT_EQ(first.Start(0), static_cast<uint32_t>(ERROR_IO_PENDING));
  EXPECT_EQ(second.Start(0), static_cast<uint32_t>(ERROR_IO_PENDING));
  EXPECT_EQ(ksim::PendingRequests(0, IOCTL_DMA_PIONG_READ), 2u);

  ksim::FeedRows(0, 0, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(first.Finish(hDevice), 0u);
  EXPECT_EQ(second.Finish(hDevice), 0u);
  EXPECT_EQ(first.Rows(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(second.Rows(), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(ksim::FifoRows(0, 0), std::vector<uint32_t>{6});

  // Rows already waiting complete a read at once.
  DMARead third(1);
  EXPECT_EQ(third.Start(0), 0u);
  EXPECT_EQ(third.Rows(), std::vector<uint32_t>{6});

  const auto reads = TraceOf(IOCTL_DMA_PIONG_READ);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_TRUE(reads[0].input.empty());
  EXPECT_EQ(reads[0].outputLength, 12u);
  EXPECT_EQ(reads[1].outputLength, 8u);
  EXPECT_FALSE(reads[2].pending);
}

TEST_F(PioDmaTest, TheStopByteCompletesEveryPendingRead) {
  DMARead beforeStart(2);
  EXPECT_EQ(beforeStart.Start(0), static_cast<uint32_t>(ERROR_IO_PENDING))
      << "a read before the start waits for it";
  ASSERT_EQ(DoDMAPiongControl(0, DMAPiongStart), 0u);
  DMARead running(4);
  EXPECT_EQ(running.Start(0), static_cast<uint32_t>(ERROR_IO_PENDING));
  ksim::FeedRows(0, 0, {1});
  ASSERT_EQ(DoDMAPiongControl(0, DMAPiongStop), 0u);
  EXPECT_EQ(beforeStart.Finish(hDevice), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(running.Finish(hDevice), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ksim::PendingRequests(0, IOCTL_DMA_PIONG_READ), 0u);
}

TEST_F(PioDmaTest, ChannelReadsCarryTheChannel) {
  ASSERT_EQ(DoDMAPiongControl(0, DMAPiongStart), 0u);
  ksim::FeedRows(0, 0, {7, 8});
  DMARead read(2);
  EXPECT_EQ(PIO_DMAChPiongIn(0, 0, read.data.data(), 8, &read.overlapped), 0u);
  EXPECT_EQ(read.Rows(), (std::vector<uint32_t>{7, 8}));
  DMARead other(1);
  EXPECT_EQ(PIO_DMAChPiongIn(0, 1, other.data.data(), 4, &other.overlapped),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER))
      << "the simulated card serves channel 0 only";
  const auto reads = TraceOf(IOCTL_DMA_PIONG_READ);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].input, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(reads[1].input, (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(PioDmaTest, FaultsAtTheStartAndAtTheCompletionOfARead) {
  ASSERT_EQ(DoDMAPiongControl(0, DMAPiongStart), 0u);
  // At the start: the status comes straight back.
  ksim::FailRequest(0, {IOCTL_DMA_PIONG_READ, false, 1117, 1});
  ksim::FailRequest(0, {IOCTL_DMA_PIONG_READ, false, 0, 1});
  DMARead a(1), b(1);
  EXPECT_EQ(a.Start(0), 1117u);
  EXPECT_EQ(b.Start(0), static_cast<uint32_t>(ERROR_GEN_FAILURE));

  // At the completion: the read pends as usual and its end carries the failure.
  ksim::FailRequest(0, {IOCTL_DMA_PIONG_READ, true, 1117, 1});
  DMARead c(2);
  EXPECT_EQ(c.Start(0), static_cast<uint32_t>(ERROR_IO_PENDING));
  ksim::FeedRows(0, 0, {1, 2});
  EXPECT_EQ(c.Finish(hDevice), 1117u);

  // A read the driver never fills ends with the stop byte.
  ksim::FailRequest(0, {.code = IOCTL_DMA_PIONG_READ, .times = 1, .hang = true});
  DMARead d(1);
  EXPECT_EQ(d.Start(0), static_cast<uint32_t>(ERROR_IO_PENDING));
  ksim::FeedRows(0, 0, {3});
  EXPECT_EQ(ksim::PendingRequests(0, IOCTL_DMA_PIONG_READ), 1u);
  ASSERT_EQ(DoDMAPiongControl(0, DMAPiongStop), 0u);
  EXPECT_EQ(d.Finish(hDevice), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
}

TEST_F(PioDmaTest, BadArgumentsSendNothing) {
  DMARead read(1);
  uint8_t start = 0x11;
  for (uint64_t iBoard : {uint64_t{1}, biNone}) {
    SCOPED_TRACE(iBoard);
    EXPECT_EQ(read.Start(iBoard), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(PIO_DMAChPiongIn(iBoard, 0, read.data.data(), 4, &read.overlapped),
              static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(PIO_DMAPiongControl(iBoard, &start, 1, nullptr),
              static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(DoDMAPiongControl(iBoard, DMAPiongStart), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  }
  // The handle is overlapped: a read without a record of its own would have nowhere to pend.
  EXPECT_EQ(PIO_DMAPiongIn(0, read.data.data(), 4, nullptr),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(PIO_DMAChPiongIn(0, 0, read.data.data(), 4, nullptr),
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(ksim::Trace().empty());
}

// The caller's overlapped record is checked whole before any field of it is used: a record
// one byte before an inaccessible page (misaligned, and running into the page) is refused
// with ERROR_NOACCESS and nothing reaches the driver.
TEST_F(PioDmaTest, AnOverlappedRecordThatCannotBeUsedSendsNothing) {
  fake::BadPages pages;
  std::array<uint8_t, 8> rows{};
  auto* record = reinterpret_cast<OVERLAPPED*>(pages.unmapped() - 1);
  EXPECT_EQ(PIO_DMAChPiongIn(0, 0, rows.data(), 4, record), static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_EQ(PIO_DMAPiongIn(0, rows.data(), 4, record), static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_TRUE(ksim::Trace().empty());
}

// The same for a record whose status fields are writable but whose second half (offset and
// event) is read-only: the library wants the whole record readable and writable, as Windows
// may write any of it, and answers as the platform does for a record it cannot use.
TEST_F(PioDmaTest, AnOverlappedRecordThatIsPartlyReadOnlySendsNothing) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(p);
  ASSERT_EQ(mprotect(base + page, page, PROT_READ), 0);
  auto* record = reinterpret_cast<OVERLAPPED*>(base + page - offsetof(OVERLAPPED, Offset));
  std::array<uint8_t, 8> rows{};
  EXPECT_EQ(PIO_DMAChPiongIn(0, 0, rows.data(), 4, record), static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_EQ(PIO_DMAPiongIn(0, rows.data(), 4, record), static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_TRUE(ksim::Trace().empty());
  munmap(p, 2 * page);
}

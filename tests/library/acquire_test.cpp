// Block and stream acquisition against a simulated card: what reaches the caller (rows in
// order, gap-free by their sequence count, with the values of the simulated inputs), the
// states of a sequencer, every way an acquisition ends, and that ending leaves no thread,
// handle or pending read behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ADCModel.h"
#include "ADCStreamExports.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

constexpr uint32_t kBusy = ERROR_BUSY, kNotReady = ERROR_NOT_READY, kEOF = ERROR_HANDLE_EOF;
constexpr auto kGuard = kHangGuard;
constexpr uint64_t kStartNs = 10'000'000'000;  // machine time of a manual-clock run's start

TPoolAcquireThread* Acquisition() { return Dev[0].SequencerAcq[siFirst].AcquireThread; }

// A raw callback that does nothing.
void TARNOK_STDCALL IgnoreRows(uint64_t, uint32_t, uint32_t, uint32_t*) {}

class AcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = PlatOpenHandleCount();
    traceCapacity_ = ksim::TraceCapacity();
  }
  void TearDown() override {
    ADC_AcquireEnd(0, siFirst);
    UnloadLibraryState();  // waits for callback threads still delivering
    SetAcquireMemoryBudget(0);
    ksim::ClearMachine();
    ksim::SetTraceCapacity(traceCapacity_);  // Install turns the trace off
    EXPECT_EQ(PlatOpenHandleCount(), handlesBefore_) << "a handle leaked";
  }

  // One card of the 32-bit family that acquires, scanning channel 0 at BaseClock / divisor.
  void Install(uint32_t afLevel = 64, uint32_t divisor = 10, uint32_t fifo = 4096,
               bool manualClock = true) {
    ksim::CardDescription card = Card(0xC0E8);
    card.afLevel = afLevel;
    card.fifoCapacity = fifo;
    card.sources[0][0] = ksim::SignalSource::Sine(3.0, 1000.0);
    InstallCards({card});
    ksim::UseManualClock(manualClock);
    // Every run starts at the same machine time, so a sine input gives the same rows.
    if (manualClock) ksim::AdvanceClock(kStartNs - std::min(kStartNs, ksim::MachineTimeNs()));
    ksim::PokeRegister(0, DivisorOffset, 4, divisor);
    ksim::PokeRegister(0, ADCRangeOffset, 4, 1);  // channel 0: +-5 V
    ksim::SetTraceCapacity(0);
    RestartLibrary();
  }

  // The card runs: the go bit is set and four reads wait at the driver.
  static void WaitForTheCard() {
    ASSERT_TRUE(ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, 4, 60000));
    ASSERT_TRUE(WaitUntil([] { return ksim::Scanning(0, 0); }));
  }
  // Manual clock: rows rows converted at the 1 MHz pace of divisor 10.
  static void Convert(uint64_t rows) { ksim::AdvanceClock(rows * 1000); }

  static uint32_t FinishedExitCode() {
    TPoolAcquireThread* thread = Acquisition();
    EXPECT_NE(thread, nullptr);
    if (thread == nullptr) return 0xFFFFFFFF;
    EXPECT_TRUE(WaitUntil([&] { return thread->Finished(); }));
    return thread->ExitCode();
  }

  // Everything the polling acquisition holds, raw.
  static std::vector<uint32_t> DrainRaw(uint32_t want = 100000) {
    std::vector<uint32_t> rows(want);
    uint32_t got = 0;
    EXPECT_EQ(ADC_GetDataRaw(0, 0, want, &got, rows.data()), kEOF);
    rows.resize(got);
    return rows;
  }

 private:
  uint32_t handlesBefore_ = 0;
  size_t traceCapacity_ = ksim::kDefaultTraceCapacity;
};

// A block delivers whole chunks (level 64: 128 rows each), ends by itself with exit code 0,
// stays readable and busy until ADC_AcquireEnd, and is gone afterwards.
TEST_F(AcquireTest, BlockDeliversWholeChunks) {
  const struct {
    uint32_t sampleCt, chunks;
  } cases[] = {{100, 1}, {128, 1}, {129, 2}, {300, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampleCt);
    Install(64);
    ASSERT_EQ(ADC_AcquireBlock(0, 0, c.sampleCt), 0u);
    WaitForTheCard();
    Convert(1000);
    EXPECT_EQ(FinishedExitCode(), 0u);
    EXPECT_EQ(ADC_AcquireStream(0, 0), kBusy) << "finished, not ended";
    EXPECT_EQ(ADC_PollData(0, 0), 0u);
    const std::vector<uint32_t> rows = DrainRaw();
    EXPECT_EQ(rows.size(), c.chunks * 128u);
    EXPECT_TRUE(GapFree(rows));
    EXPECT_EQ(ADC_PollData(0, 0), kEOF) << "used up but not ended";
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    EXPECT_EQ(ADC_PollData(0, 0), kNotReady);
    EXPECT_EQ(ADC_AcquireEnd(0, 0), kNotReady);
    UnloadLibraryState();
  }
}

TEST_F(AcquireTest, StartChecks) {
  ksim::CardDescription ruvo = Card(0x0C40);
  InstallCards({Card(0xC0E8), ruvo});
  RestartLibrary();
  EXPECT_EQ(ADC_AcquireBlock(99, 0, 0), 0u) << "nothing to acquire: nothing checked";
  EXPECT_EQ(ADC_PollData(0, 0), kNotReady);
  EXPECT_EQ(ADC_AcquireStream(0, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ADC_AcquireBlock(2, 0, 5), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ADC_AcquireStream(1, 0), static_cast<uint32_t>(ERROR_BAD_DEV_TYPE));
  EXPECT_EQ(ADC_ConfigureAcquire(77, 9, 1, 2), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(ADC_AcquireEnd(0, 2), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ADC_AcquireEnd(0, 1), kNotReady);

  // The chunk size comes from the almost-full level: 0, one whose chunk does not fit 32
  // bits or the memory bound is refused, and so is a level that cannot be read.
  const struct {
    const char* name;
    uint32_t level;
    uint64_t budget;
    uint32_t status;
  } levels[] = {
      {"level 0", 0, 0, ERROR_INVALID_DATA},
      {"chunk beyond 32 bits", 0x20000000, 0, ERROR_INVALID_DATA},
      {"chunk beyond the budget", 1024, 4096, ERROR_INVALID_DATA},
      {"chunks in flight beyond the budget", 64, (RecordsInFlight - 1) * ChunkRecordCost(512),
       ERROR_INVALID_DATA},
  };
  for (const auto& l : levels) {
    SCOPED_TRACE(l.name);
    ksim::PokeRegister(0, AFLevelOffset, 4, l.level);
    SetAcquireMemoryBudget(l.budget);
    EXPECT_EQ(ADC_AcquireStream(0, 0), l.status);
    EXPECT_EQ(Acquisition(), nullptr);
  }
  SetAcquireMemoryBudget(0);
  ksim::PokeRegister(0, AFLevelOffset, 4, 64);
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_CRC, .times = 1});
  EXPECT_EQ(ADC_AcquireStream(0, 0), static_cast<uint32_t>(ERROR_CRC));
  EXPECT_EQ(Acquisition(), nullptr);
}

TEST_F(AcquireTest, CallbackRegistration) {
  Install();
  const auto proc = reinterpret_cast<TPCallbackProc>(&IgnoreRows);
  EXPECT_EQ(ADC_SetCallback(0, 0, 0, proc), static_cast<uint32_t>(ERROR_INVALID_HOOK_FILTER));
  EXPECT_EQ(ADC_SetCallback(0, 2, ctRaw, proc), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(Dev[0].SequencerAcq[0].CallbackType, ctNone);
  EXPECT_EQ(ADC_SetCallback(0, 0, ctV, nullptr), 0u);
  EXPECT_EQ(Dev[0].SequencerAcq[0].CallbackType, ctNone) << "nil registers nothing";
  EXPECT_EQ(ADC_SetCallback(0, 0, ctRaw, proc), 0u);
  EXPECT_EQ(ADC_SetCallback(0, 1, ctRaw, proc), 0u) << "stored for sequencer 1 too";
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(ADC_SetCallback(0, 0, ctNone, proc), kBusy);
  EXPECT_EQ(Dev[0].SequencerAcq[0].CallbackType, ctRaw);
  EXPECT_EQ(ADC_PollData(0, 0), static_cast<uint32_t>(ERROR_INVALID_FILTER_PROC));
  uint32_t row = 0, got = 7;
  EXPECT_EQ(ADC_GetDataRaw(0, 0, 1, &got, &row), static_cast<uint32_t>(ERROR_INVALID_FILTER_PROC));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ADC_ClearData(0, 0), static_cast<uint32_t>(ERROR_INVALID_FILTER_PROC));
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(ADC_SetCallback(0, 0, ctNone, proc), 0u);
  EXPECT_EQ(Dev[0].SequencerAcq[0].pCallback, nullptr);
}

// Polling: partial reads, reads that span chunks, the three forms, 38 with the count, and
// ADC_ClearData.
// Rows waiting in the FIFO before the start (left by an earlier acquisition or made by a
// conversion command) are not delivered: the first row is the first one this start converted.
TEST_F(AcquireTest, RowsLeftInTheFifoBeforeTheStartAreNotDelivered) {
  Install(64);
  ksim::FeedRows(0, 0, {0x7F00ABCD, 0x7F00ABCE, 0x7F00ABCF});
  const uint64_t firstOwn = ksim::ConvertedRows(0, 0);
  ASSERT_EQ(ADC_AcquireBlock(0, 0, 128), 0u);
  WaitForTheCard();
  Convert(128);
  EXPECT_EQ(FinishedExitCode(), 0u);
  const std::vector<uint32_t> rows = DrainRaw();
  ASSERT_EQ(rows.size(), 128u);
  EXPECT_EQ(ksim::RowSequence(rows[0]), firstOwn & 0x7F);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](uint32_t row) { return (row & 0xFFFFFFF0u) == 0x7F00ABC0u; }),
            0)
      << "a row fed before the start was delivered";
  EXPECT_TRUE(GapFree(rows));
}

TEST_F(AcquireTest, PollingReadsTakeRowsInOrder) {
  Install(64);
  ASSERT_EQ(ADC_AcquireBlock(0, 0, 4 * 128), 0u);
  WaitForTheCard();
  Convert(4 * 128);
  EXPECT_EQ(FinishedExitCode(), 0u);

  std::vector<uint32_t> all;
  uint32_t raw[300] = {};
  uint32_t got = 99;
  EXPECT_EQ(ADC_GetDataRaw(0, 0, 0, &got, raw), 0u);
  EXPECT_EQ(got, 99u) << "DataCt 0 touches nothing";
  EXPECT_EQ(ADC_GetDataRaw(0, 0, 100, &got, raw), 0u) << "part of a chunk";
  EXPECT_EQ(got, 100u);
  all.insert(all.end(), raw, raw + 100);
  EXPECT_EQ(ADC_GetDataRaw(0, 0, 200, &got, raw), 0u) << "spans two chunks";
  EXPECT_EQ(got, 200u);
  all.insert(all.end(), raw, raw + 200);

  // Counts and volts of the next rows: the same rows, converted.
  double volts[50];
  uint16_t counts[50], status[50], stamps[50];
  std::fill(std::begin(stamps), std::end(stamps), 0xFFFF);
  EXPECT_EQ(ADC_GetDataCounts(0, 0, 25, &got, counts, status, stamps), 0u);
  EXPECT_EQ(ADC_GetDataV(0, 0, 25, &got, volts, status + 25, stamps + 25), 0u);
  uint32_t rest[512] = {};
  EXPECT_EQ(ADC_GetDataRaw(0, 0, 512, &got, rest), kEOF) << "more than queued";
  EXPECT_EQ(got, 4 * 128u - 350u);
  EXPECT_EQ(rest[got], 0u) << "the elements behind stay zero";
  EXPECT_TRUE(GapFree(all));
  EXPECT_EQ(ksim::RowSequence(rest[0]), (ksim::RowSequence(all.back()) + 51) & 0x7F);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(stamps[i], 0u);
    EXPECT_EQ(status[i] & 7, 1u) << "range code in the status word";
  }
  for (int i = 0; i < 25; ++i) EXPECT_LE(std::abs(static_cast<int16_t>(counts[i])), 3.0 / 0.0003125 + 1);
  for (int i = 0; i < 25; ++i) EXPECT_LE(std::abs(volts[i]), 3.0 + 0.001);

  EXPECT_EQ(ADC_PollData(0, 0), kEOF);
  EXPECT_EQ(ADC_ClearData(0, 0), kEOF);
  EXPECT_EQ(ADC_GetDataRaw(0, 0, 1, nullptr, reinterpret_cast<uint32_t*>(8)),
            static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
}

TEST_F(AcquireTest, ClearDataDiscardsWhatIsQueued) {
  Install(64);
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  WaitForTheCard();
  Convert(3 * 128);
  ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
  ASSERT_TRUE(ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, 4, 60000));
  EXPECT_EQ(ADC_ClearData(0, 0), 0u);
  EXPECT_EQ(ADC_PollData(0, 0), kEOF);
  EXPECT_EQ(ADC_ClearData(0, 0), kEOF);
  Convert(128);
  ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(ADC_PollData(0, 0), kNotReady);
}

// A second start while one runs is busy; the end leaves the card as the start found it.
TEST_F(AcquireTest, TheEndRestoresTheCard) {
  Install(64);
  ksim::PokeRegister(0, ADCStartStopOffset, 4, 0x800);  // single-ended
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(ADC_AcquireStream(0, 0), kBusy);
  WaitForTheCard();
  EXPECT_EQ(ksim::PeekRegister(0, IRQEnableOffset, 4), IRQEn_DMADone);
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
  EXPECT_EQ(ksim::PeekRegister(0, ADCStartStopOffset, 4), 0x800u | 0x20000 | 0x20);
  EXPECT_EQ(ksim::PeekRegister(0, ADCStartStopOffset + 4, 4), 0x800u | 0x20000 | 0x20);
  EXPECT_EQ(ksim::PeekRegister(0, IRQEnableOffset, 4), 0u);
  EXPECT_EQ(ksim::PeekRegister(0, AFLevelOffset, 4), 64u);
  EXPECT_FALSE(ksim::DmaRunning(0));
  EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
}

// A failed register read at the start ends the acquisition with its status, and the failure
// value never reaches the start/stop word.
TEST_F(AcquireTest, AFailedReadAtTheStartIsNeverWrittenBack) {
  Install(64);
  ksim::PokeRegister(0, ADCStartStopOffset, 4, 0);
  // The start reads the level once itself; the thread then reads the start/stop word.
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_CRC, .times = 1, .after = 1});
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(FinishedExitCode(), static_cast<uint32_t>(ERROR_CRC));
  EXPECT_EQ(ksim::PeekRegister(0, ADCStartStopOffset, 4), 0u);
  EXPECT_EQ(ksim::PeekRegister(0, ADCStartStopOffset + 4, 4), 0u);
  EXPECT_FALSE(ksim::Scanning(0, 0));
  EXPECT_EQ(ksim::PeekRegister(0, IRQEnableOffset, 4), 0u);
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
}

// A read that fails ends the acquisition with its status (31 for one without a code); rows
// before it stay readable, nothing of the failed read is delivered.
TEST_F(AcquireTest, FailedReadsEndTheAcquisition) {
  const struct {
    const char* name;
    ksim::FaultRule rule;
    uint32_t exitCode;
    size_t rows;
  } cases[] = {
      {"first read fails to start",
       {.code = ksim::IOCTL_DMA_PIONG_READ, .error = ERROR_CRC, .times = 1}, ERROR_CRC, 0},
      {"second read fails at completion",
       {.code = ksim::IOCTL_DMA_PIONG_READ, .atCompletion = true, .error = ERROR_CRC, .times = 1,
        .after = 1},
       ERROR_CRC, 128},
      {"completion fails without a code",
       {.code = ksim::IOCTL_DMA_PIONG_READ, .atCompletion = true, .error = 0, .times = 1},
       ERROR_GEN_FAILURE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(64);
    ksim::FailRequest(0, c.rule);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    if (c.rule.atCompletion) {
      WaitForTheCard();
      Convert(8 * 128);
    }
    EXPECT_EQ(FinishedExitCode(), c.exitCode);
    const std::vector<uint32_t> rows = DrainRaw();
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_TRUE(GapFree(rows));
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
    UnloadLibraryState();
  }
}

// A read that the driver does not complete even after the stop byte is cancelled; no record
// is freed while the driver may still write into it.
TEST_F(AcquireTest, AHangingReadIsCancelled) {
  Install(64);
  ksim::FailRequest(0, {.code = ksim::IOCTL_DMA_PIONG_READ, .times = 1, .hang = true,
                        .after = 1, .hangPastStop = true});
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  WaitForTheCard();
  Convert(128);
  ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
  // The end waits for the cancel; until its teardown is complete the sequencer stays busy,
  // while the data exports already see no acquisition.
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    ended = true;
  });
  ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == kNotReady; }));
  int busy = 0;
  while (!ended.load()) {
    const uint32_t start = ADC_AcquireStream(0, 0);
    // The hung read still at the driver after the call: the teardown ran all through it.
    if (ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ) > 0) {
      EXPECT_EQ(start, kBusy);
      ++busy;
    }
    if (start == 0) ADC_AcquireEnd(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ender.join();
  EXPECT_GT(busy, 0);
  EXPECT_EQ(ADC_AcquireEnd(0, 0), kNotReady);
  EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
}

// The memory bound: a consumer that does not keep up ends the acquisition with 8; what was
// queued stays readable and is a gap-free run from the first row.
TEST_F(AcquireTest, TheMemoryBoundEndsAPollingStream) {
  Install(64);
  SetAcquireMemoryBudget(10 * ChunkRecordCost(512));
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  WaitForTheCard();
  for (int i = 0; i < 40 && !Acquisition()->Finished(); ++i) {
    Convert(128);
    ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, 4, 200);
  }
  EXPECT_EQ(FinishedExitCode(), static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(ksim::Scanning(0, 0)) << "the card is stopped";
  const std::vector<uint32_t> rows = DrainRaw();
  EXPECT_GE(rows.size(), 5 * 128u);
  EXPECT_LE(rows.size(), 10 * 128u);
  EXPECT_TRUE(GapFree(rows));
  EXPECT_EQ(ksim::RowSequence(rows[0]), 0u) << "from the first row converted";
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
}

// --- callback mode ------------------------------------------------------------------------

// What the callbacks receive, per call.
struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint32_t> raw;
  std::vector<uint16_t> counts, status, stamps;
  std::vector<double> volts;
  std::vector<uint32_t> callSizes;
  uint64_t board = 99;
  uint32_t sequencer = 99;
  size_t Rows() {
    std::lock_guard l(lock);
    return raw.size() + counts.size() + volts.size();
  }
  bool WaitRows(size_t n) {
    std::unique_lock l(lock);
    return changed.wait_for(l, kGuard, [&] { return raw.size() + counts.size() + volts.size() >= n; });
  }
};
Received* gReceived = nullptr;
std::atomic<int> gThrowOn{-1};       // the call that throws
std::atomic<int> gEndOn{-1};         // the call that ends the acquisition itself
std::atomic<uint32_t> gEndStatus{0};
std::atomic<int> gCalls{0};
std::mutex gGateLock;
std::condition_variable gGateChanged;
bool gGateOpen = true;

void OnCall(uint64_t iBoard, uint32_t iSequencer, uint32_t n) {
  const int call = gCalls++;
  {
    std::unique_lock l(gGateLock);
    gGateChanged.wait(l, [] { return gGateOpen; });
  }
  {
    std::lock_guard l(gReceived->lock);
    gReceived->board = iBoard;
    gReceived->sequencer = iSequencer;
    gReceived->callSizes.push_back(n);
  }
  if (call == gEndOn) gEndStatus = ADC_AcquireEnd(iBoard, iSequencer);
  if (call == gThrowOn) throw std::runtime_error("a callback that fails");
}

// One callback: its rows recorded under the lock, the waiters woken, then the call's hooks.
template <class Record>
void Deliver(uint64_t b, uint32_t s, uint32_t n, Record record) {
  {
    std::lock_guard l(gReceived->lock);
    record(*gReceived);
  }
  gReceived->changed.notify_all();
  OnCall(b, s, n);
}
void RecordStatus(Received& r, uint32_t n, const uint16_t* st, const uint16_t* ts) {
  r.status.insert(r.status.end(), st, st + n);
  r.stamps.insert(r.stamps.end(), ts, ts + n);
}

void TARNOK_STDCALL RawProc(uint64_t b, uint32_t s, uint32_t n, uint32_t* p) {
  Deliver(b, s, n, [&](Received& r) { r.raw.insert(r.raw.end(), p, p + n); });
}
void TARNOK_STDCALL CountsProc(uint64_t b, uint32_t s, uint32_t n, uint16_t* p, uint16_t* st,
                               uint16_t* ts) {
  Deliver(b, s, n, [&](Received& r) {
    r.counts.insert(r.counts.end(), p, p + n);
    RecordStatus(r, n, st, ts);
  });
}
void TARNOK_STDCALL VoltsProc(uint64_t b, uint32_t s, uint32_t n, double* p, uint16_t* st,
                              uint16_t* ts) {
  Deliver(b, s, n, [&](Received& r) {
    r.volts.insert(r.volts.end(), p, p + n);
    RecordStatus(r, n, st, ts);
  });
}

class CallbackTest : public AcquireTest {
 protected:
  void SetUp() override {
    AcquireTest::SetUp();
    gReceived = &received_;
    gThrowOn = gEndOn = -1;
    gCalls = 0;
    gEndStatus = 0;
    gGateOpen = true;
  }
  void TearDown() override {
    OpenGate();
    AcquireTest::TearDown();
    gReceived = nullptr;
  }
  static void OpenGate() {
    {
      std::lock_guard l(gGateLock);
      gGateOpen = true;
    }
    gGateChanged.notify_all();
  }
  Received received_;
};

// The three callback types against the polling forms of the same rows: a repeatable machine
// (manual clock, a sine input) gives the same rows to a polling block and a callback block.
TEST_F(CallbackTest, CallbacksReceiveWhatPollingReturns) {
  constexpr uint32_t kRows = 3 * 128;
  // Polling, raw, counts and volts of one block.
  Install(64);
  ASSERT_EQ(ADC_AcquireBlock(0, 0, kRows), 0u);
  WaitForTheCard();
  Convert(kRows);
  ASSERT_EQ(FinishedExitCode(), 0u);
  std::vector<uint32_t> raw(kRows);
  uint32_t got = 0;
  ASSERT_EQ(ADC_GetDataRaw(0, 0, kRows, &got, raw.data()), 0u);
  EXPECT_TRUE(GapFree(raw));
  std::vector<uint16_t> counts(kRows), status(kRows);
  std::vector<double> volts(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    counts[i] = static_cast<uint16_t>(raw[i]);
    status[i] = static_cast<uint16_t>(raw[i] >> 16);
    volts[i] = VFromRow(raw[i]);
  }
  // The sine's values, as the simulated input gives them.
  EXPECT_NE(counts.front(), counts.back());

  const struct {
    const char* name;
    uint32_t type;
    TPCallbackProc proc;
  } types[] = {{"raw", ctRaw, reinterpret_cast<TPCallbackProc>(&RawProc)},
               {"counts", ctCounts, reinterpret_cast<TPCallbackProc>(&CountsProc)},
               {"volts", ctV, reinterpret_cast<TPCallbackProc>(&VoltsProc)}};
  for (const auto& t : types) {
    SCOPED_TRACE(t.name);
    UnloadLibraryState();
    Received r;
    gReceived = &r;
    Install(64);
    ASSERT_EQ(ADC_SetCallback(0, 0, t.type, t.proc), 0u);
    ASSERT_EQ(ADC_AcquireBlock(0, 0, kRows), 0u);
    WaitForTheCard();
    Convert(kRows);
    ASSERT_TRUE(r.WaitRows(kRows));
    EXPECT_EQ(FinishedExitCode(), 0u);
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    ASSERT_TRUE(WaitUntil([] { return DeliveringCallbackThreads() == 0; }));
    std::lock_guard l(r.lock);
    EXPECT_EQ(r.board, 0u);
    EXPECT_EQ(r.sequencer, 0u);
    for (uint32_t n : r.callSizes) EXPECT_EQ(n, 128u) << "one chunk per call";
    if (t.type == ctRaw) {
      EXPECT_EQ(r.raw, raw);
    } else if (t.type == ctCounts) {
      EXPECT_EQ(r.counts, counts);
    } else {
      EXPECT_EQ(r.volts, volts);
    }
    if (t.type != ctRaw) {
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.stamps, std::vector<uint16_t>(kRows, 0));
    }
  }
  gReceived = &received_;
}

// A callback that throws does not stop the delivery; one that ends the acquisition from
// inside gets its 0, and the chunks queued before the end still arrive.
TEST_F(CallbackTest, ThrowingAndEndingFromInside) {
  for (bool endInside : {false, true}) {
    SCOPED_TRACE(endInside ? "ends from inside" : "throws");
    Received r;
    gReceived = &r;
    gCalls = 0;
    gThrowOn = endInside ? -1 : 0;
    gEndOn = endInside ? 0 : -1;
    Install(64);
    ASSERT_EQ(ADC_SetCallback(0, 0, ctRaw, reinterpret_cast<TPCallbackProc>(&RawProc)), 0u);
    // The first callback waits at the gate while more chunks queue up behind it.
    {
      std::lock_guard l(gGateLock);
      gGateOpen = false;
    }
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    WaitForTheCard();
    Convert(128);
    ASSERT_TRUE(WaitUntil([] { return gCalls.load() == 1; }));
    Convert(3 * 128);
    // Four reads wait again: the three chunks are queued behind the stuck callback.
    ASSERT_TRUE(ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, 4, 60000));
    OpenGate();
    ASSERT_TRUE(r.WaitRows(4 * 128));
    if (endInside) {
      EXPECT_EQ(gEndStatus.load(), 0u);
      EXPECT_EQ(Acquisition(), nullptr);
    } else {
      EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    }
    ASSERT_TRUE(WaitUntil([] { return DeliveringCallbackThreads() == 0; }));
    std::lock_guard l(r.lock);
    EXPECT_EQ(r.raw.size(), 4 * 128u);
    EXPECT_TRUE(GapFree(r.raw));
    OpenGate();
  }
}

// The memory bound in callback mode: a stuck callback lets chunks queue until the bound; the
// acquisition ends with 8, and once the callback returns every queued chunk arrives, in a
// gap-free run from the first row.
TEST_F(CallbackTest, TheMemoryBoundEndsACallbackStream) {
  Install(64);
  SetAcquireMemoryBudget(10 * ChunkRecordCost(512));
  ASSERT_EQ(ADC_SetCallback(0, 0, ctRaw, reinterpret_cast<TPCallbackProc>(&RawProc)), 0u);
  {
    std::lock_guard l(gGateLock);
    gGateOpen = false;
  }
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  WaitForTheCard();
  for (int i = 0; i < 40 && !Acquisition()->Finished(); ++i) {
    Convert(128);
    ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, 4, 200);
  }
  EXPECT_EQ(FinishedExitCode(), static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u) << "returns while the callback is stuck";
  OpenGate();
  ASSERT_TRUE(WaitUntil([] { return DeliveringCallbackThreads() == 0; }));
  std::lock_guard l(received_.lock);
  EXPECT_GE(received_.raw.size(), 5 * 128u);
  EXPECT_TRUE(GapFree(received_.raw));
  EXPECT_EQ(ksim::RowSequence(received_.raw[0]), 0u);
}

// --- streams in wall time ------------------------------------------------------------------

// 50 k rows/s against a FIFO of 64 K rows: more than a second of room, so a slow machine
// (sanitizers, emulation) still loses nothing; a lost row would show in the FIFO's overflow
// count and as a gap in the sequence.
constexpr uint32_t kStreamDivisor = 200;
constexpr uint32_t kStreamFifo = 1 << 16;
constexpr size_t kStreamRows = 40000;
constexpr double kStreamVolts = 1.25;  // channel 0, +-5 V: 4000 counts

class StreamTest : public CallbackTest {
 protected:
  void InstallStream() {
    Install(256, kStreamDivisor, kStreamFifo, false);
    ksim::SetSignalSource(0, 0, 0, ksim::SignalSource::Constant(kStreamVolts));
    ksim::PokeRegister(0, ADCStartStopOffset, 4, ADCCmd_SingleEnded);  // channel 0 alone
  }
};

TEST_F(StreamTest, PollingStreamIsGapFree) {
  InstallStream();
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  std::vector<uint32_t> rows;
  std::vector<uint32_t> buffer(1000);
  const auto end = std::chrono::steady_clock::now() + kGuard;
  while (rows.size() < kStreamRows && std::chrono::steady_clock::now() < end) {
    uint32_t got = 0;
    const uint32_t status = ADC_GetDataRaw(0, 0, 1000, &got, buffer.data());
    ASSERT_TRUE(status == 0 || status == kEOF) << status;
    rows.insert(rows.end(), buffer.begin(), buffer.begin() + got);
    if (status == kEOF) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
  ASSERT_GE(rows.size(), kStreamRows);
  EXPECT_TRUE(GapFree(rows));
  EXPECT_EQ(ksim::RowSequence(rows[0]), 0u);
  EXPECT_EQ(ksim::FifoOverflowCount(0, 0), 0u);
  for (uint32_t row : rows) {
    ASSERT_EQ(ksim::RowCounts(row), 4000u);
    ASSERT_EQ(ksim::RowRangeCode(row), 1u);
  }
}

TEST_F(StreamTest, CallbackStreamIsGapFree) {
  InstallStream();
  ASSERT_EQ(ADC_SetCallback(0, 0, ctCounts, reinterpret_cast<TPCallbackProc>(&CountsProc)), 0u);
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  ASSERT_TRUE(received_.WaitRows(kStreamRows));
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
  ASSERT_TRUE(WaitUntil([] { return DeliveringCallbackThreads() == 0; }));
  std::lock_guard l(received_.lock);
  EXPECT_EQ(ksim::FifoOverflowCount(0, 0), 0u);
  ASSERT_EQ(received_.counts.size(), received_.status.size());
  for (size_t i = 0; i < received_.counts.size(); ++i) {
    ASSERT_EQ(received_.counts[i], 4000u);
    ASSERT_EQ(received_.status[i] & 7, 1u);
    ASSERT_EQ(received_.stamps[i], 0u);
    if (i > 0) {
      ASSERT_EQ(received_.status[i] >> 8 & 0x7F, ((received_.status[i - 1] >> 8) + 1) & 0x7F)
          << "row " << i;
    }
  }
}

std::atomic<uint64_t> gChurnRows{0};
void TARNOK_STDCALL ChurnProc(uint64_t, uint32_t, uint32_t n, uint32_t*) { gChurnRows += n; }

// Starts and ends from two threads, alternating polling and callback mode: every start that
// succeeds is ended by one of the two, nothing deadlocks, and nothing is left behind (the
// fixture counts the handles; TSan watches the rest).
TEST_F(StreamTest, StartEndChurnFromTwoThreads) {
  Install(64, 10, 1 << 14, false);  // 1 M rows/s
  constexpr int kCycles = 1000;
  std::atomic<int> started{0};
  auto churn = [&](int self) {
    for (int i = 0; started.load() < kCycles; ++i) {
      const bool callback = (i + self) % 2 == 0;
      const uint32_t reg = ADC_SetCallback(
          0, 0, callback ? ctRaw : ctNone, reinterpret_cast<TPCallbackProc>(&ChurnProc));
      EXPECT_TRUE(reg == 0 || reg == kBusy) << reg;
      const uint32_t start = i % 3 == 0 ? ADC_AcquireBlock(0, 0, 300) : ADC_AcquireStream(0, 0);
      EXPECT_TRUE(start == 0 || start == kBusy) << start;
      if (start == 0) ++started;
      uint32_t row = 0, got = 0;
      const uint32_t read = ADC_GetDataRaw(0, 0, 1, &got, &row);
      EXPECT_TRUE(read == 0 || read == kEOF || read == kNotReady ||
                  read == static_cast<uint32_t>(ERROR_INVALID_FILTER_PROC))
          << read;
      const uint32_t end = ADC_AcquireEnd(0, 0);
      EXPECT_TRUE(end == 0 || end == kNotReady) << end;
    }
  };
  std::thread other(churn, 1);
  churn(0);
  other.join();
  EXPECT_GE(started.load(), kCycles);
  EXPECT_EQ(Acquisition(), nullptr);
  EXPECT_FALSE(ksim::Scanning(0, 0));
  EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
}

}  // namespace

// What an acquisition and the calls beside it must not do to each other: immediate scans
// beside a stream, chunks that go back to the acquisition they came from (and only to it),
// the order of an end's DMA stop and its waits, the card started under the sequencer's
// mutex, and an unload that discards what is still queued for a callback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ADCImmediate.h"
#include "ADCStreamExports.h"
#include "TestSupport.h"
#include "adc_test_support.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

constexpr uint32_t kBusy = ERROR_BUSY, kEOF = ERROR_HANDLE_EOF;
constexpr uint32_t kChunkRows = 128;  // almost-full level 64

TPoolAcquireThread* Acquisition() { return Dev[0].SequencerAcq[siFirst].AcquireThread; }

// What a raw callback received; while the gate is shut, a call waits in the callback.
std::mutex gRowsLock;
std::vector<uint32_t> gRows;
std::atomic<int> gCalls{0};
std::atomic<bool> gGateOpen{true};

void TARNOK_STDCALL KeepRows(uint64_t, uint32_t, uint32_t n, uint32_t* p) {
  ++gCalls;
  while (!gGateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard l(gRowsLock);
  gRows.insert(gRows.end(), p, p + n);
}

size_t CallbackRows() {
  std::lock_guard l(gRowsLock);
  return gRows.size();
}

class AcquireGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = PlatOpenHandleCount();
    gRows.clear();
    gCalls = 0;
    gGateOpen = true;
  }
  void TearDown() override {
    gGateOpen = true;
    SetChunkTakenHookForTest(nullptr);
    ksim::ClearFaults();  // a request still held goes on
    ADC_AcquireEnd(0, siFirst);
    UnloadLibraryState();
    SetAcquireMemoryBudget(0);
    ksim::ClearMachine();
    ksim::SetTraceCapacity(ksim::kDefaultTraceCapacity);
    EXPECT_EQ(PlatOpenHandleCount(), handlesBefore_) << "a handle leaked";
  }

  // One 32-bit card that acquires channel 0 alone (1.25 V at +-5 V: 4000 counts) at
  // 10 MHz / divisor, in chunks of 128 rows.
  static void Install(bool manualClock, uint32_t divisor = 10, uint32_t fifo = 4096) {
    ksim::CardDescription card = Card(0xC0E8);
    card.afLevel = 64;
    card.fifoCapacity = fifo;
    card.sources[0][0] = ksim::SignalSource::Constant(1.25);
    InstallCards({card});
    ksim::UseManualClock(manualClock);
    ksim::SetTraceCapacity(ksim::kDefaultTraceCapacity);
    ksim::PokeRegister(0, DivisorOffset, 4, divisor);
    ksim::PokeRegister(0, ADCRangeOffset, 4, 1);
    ksim::PokeRegister(0, ADCStartStopOffset, 4, ADCCmd_SingleEnded);
    RestartLibrary();
  }
  // Manual clock: the four reads wait at the driver, or the acquisition has ended.
  static bool Ready() {
    return WaitUntil([] {
      return Acquisition()->Finished() ||
             ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ) == ReadsInFlight;
    });
  }
  // Registers KeepRows for the next acquisition, or no callback (polling).
  static uint32_t SetKeepRows(bool callback) {
    return ADC_SetCallback(0, 0, callback ? ctRaw : ctNone,
                           callback ? reinterpret_cast<TPCallbackProc>(&KeepRows) : nullptr);
  }
  // Manual clock: one chunk's rows at the 1 MHz pace of divisor 10.
  static void ConvertChunk() { ksim::AdvanceClock(uint64_t{kChunkRows} * 1000); }

 private:
  uint32_t handlesBefore_ = 0;
};

// --- immediate scans beside a stream ----------------------------------------------------------

// The 32-bit and emulated scans drive sequencer 0 and its FIFO themselves: beside a stream
// they answer busy and leave the card alone, and the stream goes on without a gap, at the
// range it had.
TEST_F(AcquireGuardTest, ImmediateScansBesideAStreamAnswerBusyAndTheStreamGoesOn) {
  for (const TImmediateMode mode : {imNative32, imEmulated}) {
    SCOPED_TRACE(mode == imNative32 ? "32-bit" : "emulated");
    // 20 k rows/s against a FIFO of 64 K rows: seconds of room for a slow machine.
    Install(false, 500, 1 << 16);
    SetImmediateModeForTest(0, mode);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    std::vector<uint32_t> rows;
    auto readUntil = [&](size_t want) {
      std::vector<uint32_t> buffer(1000);
      return WaitUntil([&] {
        uint32_t got = 0;
        const uint32_t status = ADC_GetDataRaw(0, 0, 1000, &got, buffer.data());
        EXPECT_TRUE(status == 0 || status == kEOF) << status;
        rows.insert(rows.end(), buffer.begin(), buffer.begin() + got);
        return rows.size() >= want;
      });
    };
    ASSERT_TRUE(readUntil(2000));
    std::array<uint32_t, ScanEntryCt> scan{};
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, scan.data(), 3), kBusy);
    double v = 0;
    EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 0, rcNoChange), kBusy);
    EXPECT_TRUE(readUntil(rows.size() + 8000)) << "the stream delivers no more rows";
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    EXPECT_TRUE(GapFree(rows));
    EXPECT_EQ(ksim::FifoOverflowCount(0, 0), 0u);
    for (uint32_t row : rows) ASSERT_EQ(ksim::RowRangeCode(row), 1u) << "the range changed";
    UnloadLibraryState();
  }
}

// --- chunks go back to their acquisition --------------------------------------------------

// Every consumer gives its chunks back to the acquisition (or frees them off its budget):
// a stream far longer than its budget runs on as long as its rows are taken.
TEST_F(AcquireGuardTest, ChunksGoBackToTheAcquisition) {
  enum class Consumer { Reads, ReadsInTwoParts, ClearData, Callback };
  const struct {
    const char* name;
    Consumer consumer;
  } cases[] = {{"reads", Consumer::Reads},
               {"reads in two parts", Consumer::ReadsInTwoParts},
               {"ADC_ClearData", Consumer::ClearData},
               {"callback", Consumer::Callback}};
  constexpr uint32_t kBudgetRecords = 12;
  constexpr uint32_t kChunks = 5 * kBudgetRecords;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install(true);
    gRows.clear();
    SetAcquireMemoryBudget(kBudgetRecords * ChunkRecordCost(4 * kChunkRows));
    const bool callback = c.consumer == Consumer::Callback;
    ASSERT_EQ(SetKeepRows(callback), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(Ready());
      ASSERT_FALSE(Acquisition()->Finished())
          << "ended with " << Acquisition()->ExitCode() << " after " << i << " chunks";
      ConvertChunk();
      std::vector<uint32_t> chunk(kChunkRows);
      uint32_t got = 0;
      switch (c.consumer) {
        case Consumer::Reads:
        case Consumer::ReadsInTwoParts: {
          ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
          const uint32_t first = c.consumer == Consumer::Reads ? kChunkRows : 100;
          ASSERT_EQ(ADC_GetDataRaw(0, 0, first, &got, chunk.data()), 0u);
          if (first < kChunkRows) {
            ASSERT_EQ(ADC_GetDataRaw(0, 0, kChunkRows - first, &got, chunk.data() + first), 0u);
          }
          rows.insert(rows.end(), chunk.begin(), chunk.end());
          break;
        }
        case Consumer::ClearData:
          ASSERT_TRUE(WaitUntil([] { return ADC_ClearData(0, 0) == 0; }));
          break;
        case Consumer::Callback:
          ASSERT_TRUE(WaitUntil([&] { return CallbackRows() >= (i + 1) * kChunkRows; }));
          break;
      }
    }
    ASSERT_TRUE(Ready());
    EXPECT_FALSE(Acquisition()->Finished()) << "ended with " << Acquisition()->ExitCode();
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    ASSERT_TRUE(WaitUntil([] { return DeliveringCallbackThreads() == 0; }));
    if (callback) rows = gRows;
    if (c.consumer != Consumer::ClearData) {
      EXPECT_EQ(rows.size(), size_t{kChunks} * kChunkRows);
      EXPECT_TRUE(GapFree(rows));
    }
    UnloadLibraryState();
  }
}

// A chunk that a reader holds while its acquisition ends and another one starts is never
// handed to the new one: neither put back at the head of its queue (partly read) nor given
// to its empty pool (read to its end). The reader still gets the rows it took.
std::atomic<uint32_t> gSwapEnd{0}, gSwapStart{0};
std::atomic<const uint32_t*> gTakenBuffer{nullptr};
void EndAndStartAnother(TPReadData pRead) {
  SetChunkTakenHookForTest(nullptr);
  gTakenBuffer = pRead->pData;  // the address only: the chunk may be freed afterwards
  gSwapEnd = ADC_AcquireEnd(0, 0);
  // The new acquisition's chunks are half as large: its own buffers never take the address
  // of the old chunk's.
  ksim::PokeRegister(0, AFLevelOffset, 4, 32);
  gSwapStart = ADC_AcquireStream(0, 0);
  // Its reads are in flight before the chunk comes back: a chunk given to it would wait in
  // its empty pool.
  ksim::WaitForPendingRequests(0, ksim::IOCTL_DMA_PIONG_READ, ReadsInFlight, 60000);
}

// Whether the pool holds the record whose buffer is pData.
bool PoolHolds(TChunkPool& pool, const uint32_t* pData) {
  bool held = false;
  WaitForSingleObject(pool.hPoolMutex, INFINITE);
  for (TPAcqChunkLink link = pool.pFirst; link != nullptr; link = link->pNext)
    held = held || link->pRead->pData == pData;
  ReleaseMutex(pool.hPoolMutex);
  return held;
}

TEST_F(AcquireGuardTest, AChunkGoesBackOnlyToTheAcquisitionItCameFrom) {
  for (const uint32_t want : {100u, kChunkRows}) {
    SCOPED_TRACE(want < kChunkRows ? "partly read" : "read to its end");
    Install(true);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(Ready());
    ConvertChunk();
    ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
    const uint64_t old = Acquisition()->Serial;
    SetChunkTakenHookForTest(&EndAndStartAnother);
    std::vector<uint32_t> rows(want);
    uint32_t got = 0;
    EXPECT_EQ(ADC_GetDataRaw(0, 0, want, &got, rows.data()), 0u);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(GapFree(rows));
    ASSERT_EQ(gSwapEnd.load(), 0u);
    ASSERT_EQ(gSwapStart.load(), 0u);
    ASSERT_NE(Acquisition()->Serial, old);
    ASSERT_TRUE(Ready());
    const uint32_t* taken = gTakenBuffer.load();
    EXPECT_FALSE(PoolHolds(*Acquisition()->FinalChunkPool, taken)) << "put back into the new one";
    EXPECT_FALSE(PoolHolds(*Acquisition()->EmptyChunkPool, taken)) << "recycled into the new one";
    EXPECT_EQ(ADC_PollData(0, 0), kEOF) << "rows of the ended acquisition in the new one";
  }
}

// --- the end -------------------------------------------------------------------------------

// The end sends the DMA stop before it waits for anything, so the reads in flight end by the
// stop at once, never by the cancel that follows the grace for a read that hangs.
TEST_F(AcquireGuardTest, TheEndStopsTheDmaBeforeItWaitsForTheReads) {
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback" : "polling");
    Install(true);
    ASSERT_EQ(SetKeepRows(callback), 0u);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(Ready());
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    const std::vector<ksim::TraceEntry> trace = ksim::Trace();
    uint64_t stopNs = 0;
    for (const ksim::TraceEntry& e : trace)
      if (stopNs == 0 && e.code == ksim::IOCTL_DMA_PIONG_CONTROL && !e.input.empty() &&
          e.input[0] == ksim::kDmaStop)
        stopNs = e.timeNs;
    ASSERT_NE(stopNs, 0u) << "no DMA stop";
    size_t reads = 0;
    for (const ksim::TraceEntry& e : trace) {
      if (e.code != ksim::IOCTL_DMA_PIONG_READ) continue;
      ++reads;
      EXPECT_TRUE(e.completed);
      EXPECT_GE(e.endNs, stopNs) << "a read ended before the stop: the end waited for it first";
    }
    EXPECT_EQ(reads, size_t{ReadsInFlight});
    EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
    UnloadLibraryState();
  }
}


// The acquire thread starts the card under the sequencer's mutex, under which the end asks
// for termination: an end asked for meanwhile waits, and its stop follows the start. The
// simulated driver holds the thread in the card's start so that the end comes right then.
TEST_F(AcquireGuardTest, TheCardStartsUnderTheSequencersMutex) {
  for (const bool callback : {false, true}) {
    SCOPED_TRACE(callback ? "callback" : "polling");
    Install(true);
    ASSERT_EQ(SetKeepRows(callback), 0u);
    ksim::HoldRequest(0, {.code = ksim::IOCTL_DMA_PIONG_CONTROL, .firstByte = ksim::kDmaStart});
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(ksim::WaitForHeldRequest(0, 60000));
    const HANDLE mutex = Dev[0].SequencerAcq[siFirst].hThreadingMutex;
    const DWORD taken = WaitForSingleObject(mutex, 0);
    if (taken == WAIT_OBJECT_0) ReleaseMutex(mutex);
    EXPECT_EQ(taken, static_cast<DWORD>(WAIT_TIMEOUT)) << "the card is started outside the mutex";
    std::thread ender([] { EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u); });
    ksim::ReleaseHeldRequest(0);
    ender.join();
    EXPECT_FALSE(ksim::Scanning(0, 0));
    EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
    bool stopped = false, started = false;
    for (const ksim::TraceEntry& e : ksim::Trace()) {
      if (e.code == ksim::IOCTL_DMA_PIONG_CONTROL && !e.input.empty()) {
        started = started || e.input[0] == ksim::kDmaStart;
        stopped = stopped || e.input[0] == ksim::kDmaStop;
        EXPECT_FALSE(stopped && e.input[0] == ksim::kDmaStart) << "started after the stop";
      }
      if (e.code == ksim::IOCTL_PORT_OUT) {
        const SentPortOp op = DecodePortOp(e.input);
        EXPECT_FALSE(stopped && op.Addr == ADCStartStopOffset && (op.Data32 & ADCCmd_Go))
            << "the go bit set after the stop";
      }
    }
    EXPECT_TRUE(started);
    UnloadLibraryState();
  }
}

// --- unloading -------------------------------------------------------------------------------

// Unloading ends a callback thread that still delivers the chunks of an ended acquisition:
// the call in progress returns, the chunks queued behind it are discarded, not delivered.
TEST_F(AcquireGuardTest, AnUnloadDiscardsWhatIsQueuedForACallback) {
  Install(true);
  ASSERT_EQ(ADC_SetCallback(0, 0, ctRaw, reinterpret_cast<TPCallbackProc>(&KeepRows)), 0u);
  gGateOpen = false;
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  ASSERT_TRUE(Ready());
  ConvertChunk();
  ASSERT_TRUE(WaitUntil([] { return gCalls.load() == 1; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Ready());
    ConvertChunk();
  }
  ASSERT_TRUE(Ready());  // the three chunks wait behind the call in progress
  ASSERT_EQ(ADC_AcquireEnd(0, 0), 0u);
  TPoolCallbackThread* delivering = nullptr;
  WithSeqThreadingMutexHeld(0, siFirst, [&] {
    delivering = Dev[0].SequencerAcq[siFirst].pEndingCallbackThreads;
  });
  ASSERT_NE(delivering, nullptr);
  std::thread unloader([] { UnloadLibraryState(); });
  // The thread stays while its call waits at the gate, which it leaves only once opened.
  const bool ended = WaitUntil([&] { return delivering->Terminated(); });
  gGateOpen = true;
  unloader.join();
  EXPECT_TRUE(ended) << "unloading did not end the callback thread";
  EXPECT_EQ(gCalls.load(), 1) << "chunks queued before the unload were delivered after it";
  EXPECT_EQ(CallbackRows(), size_t{kChunkRows});
}

}  // namespace

// The edges of an acquisition's life: settings while another thread tears an acquisition
// down, an end that follows its start at once, and retrieval into caller arrays at any
// address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "ADCExports.h"
#include "ADCImmediate.h"
#include "ADCModel.h"
#include "ADCStreamExports.h"
#include "adc_test_support.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

void TARNOK_STDCALL IgnoreRows(uint64_t, uint32_t, uint32_t, uint32_t*) {}

class AcquireTeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = PlatOpenHandleCount();
    ksim::CardDescription card = Card(0xC0E8);
    card.afLevel = 64;
    card.sources[0][0] = ksim::SignalSource::Constant(1.0);
    InstallCards({card});
    ksim::PokeRegister(0, DivisorOffset, 4, 1000);  // 10 k rows/s
    ksim::PokeRegister(0, ADCRangeOffset, 4, 1);    // channel 0: +-5 V
    ksim::SetTraceCapacity(ksim::kDefaultTraceCapacity);
    RestartLibrary();
  }
  void TearDown() override {
    ADC_AcquireEnd(0, siFirst);
    UnloadLibraryState();
    SetHangingReadGrace(0);
    SetAcquireMemoryBudget(0);
    ksim::SetTraceCapacity(ksim::kDefaultTraceCapacity);
    ksim::ClearMachine();
    EXPECT_EQ(PlatOpenHandleCount(), handlesBefore_) << "a handle leaked";
  }

 private:
  uint32_t handlesBefore_ = 0;
};

// While ADC_AcquireEnd on another thread tears the acquisition down, every setting answers
// busy: the teardown's last writes (the old start/stop word, the level) would undo it. The
// test holds the sequencer's mutex while it tries them, which keeps the teardown from
// completing meanwhile; a read that the driver completes only when cancelled keeps the
// teardown going long enough to be caught.
TEST_F(AcquireTeardownTest, SettingsAnswerBusyUntilTheTeardownIsComplete) {
  const uint32_t range = 2;
  const struct {
    const char* name;
    std::function<uint32_t()> call;
  } setters[] = {
      {"ADC_SetRange1", [] { return ADC_SetRange1(0, 0, 1, 2); }},
      {"ADC_SetRangeAll", [&] { return ADC_SetRangeAll(0, 0, 1, &range); }},
      {"ADC_SetRate", [] { return ADC_SetRate(0, 0, 1000.0); }},
      {"ADC_SetChannelCount", [] { return ADC_SetChannelCount(0, 0, 3); }},
      {"ADC_SetDifferential", [] { return ADC_SetDifferential(0, 0); }},
      {"ADC_SetCallback",
       [] { return ADC_SetCallback(0, 0, ctRaw, reinterpret_cast<TPCallbackProc>(&IgnoreRows)); }},
      {"ADC_AcquireStream", [] { return ADC_AcquireStream(0, 0); }},
  };
  ksim::FailRequest(0, {.code = ksim::IOCTL_DMA_PIONG_READ, .times = 1, .hang = true,
                        .hangPastStop = true});
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  ASSERT_TRUE(WaitUntil([] { return ksim::Scanning(0, 0); }));
  const uint32_t startStop = ksim::PeekRegister(0, ADCStartStopOffset, 4);

  std::thread ender([] { EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u); });
  bool bCaught = false;
  ASSERT_TRUE(WaitUntil([&] {
    WithSeqThreadingMutexHeld(0, siFirst, [&] {
      if (!Dev[0].SequencerAcq[siFirst].bEnding) return;
      bCaught = true;
      for (const auto& s : setters) EXPECT_EQ(s.call(), uint32_t{ERROR_BUSY}) << s.name;
    });
    return bCaught;
  }));
  ender.join();

  // Complete now: settings are taken and stay.
  EXPECT_EQ(ksim::PeekRegister(0, ADCStartStopOffset, 4) & ~ADCCmd_Go, startStop & ~ADCCmd_Go);
  ASSERT_EQ(ADC_SetChannelCount(0, 0, 3), 0u);
  const uint32_t changed = ksim::PeekRegister(0, ADCStartStopOffset, 4);
  EXPECT_NE(changed & ~ADCCmd_Go, startStop & ~ADCCmd_Go);
}

// An end that follows the start at once stops the card whether or not the acquire thread
// has started it yet: once the end's DMA stop has gone out, the card is never started (no
// start byte, no go bit), so no read is left waiting for the grace of a hanging read.
TEST_F(AcquireTeardownTest, AnEndRightAfterTheStartNeverStartsTheCardLate) {
  for (const bool bCallback : {false, true}) {
    ASSERT_EQ(ADC_SetCallback(0, 0, bCallback ? ctRaw : ctNone,
                              bCallback ? reinterpret_cast<TPCallbackProc>(&IgnoreRows) : nullptr),
              0u);
    for (int attempt = 0; attempt < 20; ++attempt) {
      SCOPED_TRACE(::testing::Message() << (bCallback ? "callback" : "polling") << " #" << attempt);
      ksim::ClearTrace();
      ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
      ASSERT_EQ(ADC_AcquireEnd(0, 0), 0u);
      EXPECT_FALSE(ksim::Scanning(0, 0));
      EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
      bool bStopped = false;
      for (const ksim::TraceEntry& e : ksim::Trace()) {
        if (e.code == ksim::IOCTL_DMA_PIONG_CONTROL && !e.input.empty()) {
          if (e.input[0] == ksim::kDmaStop) bStopped = true;
          EXPECT_FALSE(bStopped && e.input[0] == ksim::kDmaStart) << "started after the stop";
        }
        if (e.code == ksim::IOCTL_PORT_OUT) {
          const SentPortOp op = DecodePortOp(e.input);
          EXPECT_FALSE(bStopped && op.Addr == ADCStartStopOffset && (op.Data32 & ADCCmd_Go))
              << "the go bit set after the stop";
        }
      }
    }
  }
}

// A driver that completes a read neither on the DMA stop nor on its cancel: the end waits a
// bounded time for it and leaves its record to the driver (not freed while the driver may
// still write into it); closing the device at unload finally ends the read, and the record
// goes.
TEST_F(AcquireTeardownTest, AReadTheDriverNeverEndsDoesNotHoldUpTheEnd) {
  ksim::FailRequest(0, {.code = ksim::IOCTL_DMA_PIONG_READ, .times = 1, .hang = true,
                        .after = 1, .hangPastStop = true, .hangPastCancel = true});
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  ASSERT_TRUE(WaitUntil([] { return ksim::Scanning(0, 0); }));
  std::atomic<bool> bEnded{false};
  std::thread ender([&] {
    EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);
    bEnded = true;
  });
  const bool bInTime = WaitUntil([&] { return bEnded.load(); });
  EXPECT_TRUE(bInTime) << "the end waits for the read without bound";
  if (!bInTime) CloseHandle(Dev[0].hDevice);  // ends the read, so that the test can go on
  ender.join();
  EXPECT_FALSE(ksim::Scanning(0, 0));
  EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 1u) << "left to the driver";
  UnloadLibraryState();
  EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
}

// However many reads a driver keeps, each record stays kept (its buffer and event too) and
// charged against the memory bound of the acquisitions that follow, until closing the device
// ends the reads: then every one goes (the fixture counts their events).
TEST_F(AcquireTeardownTest, EveryReadTheDriverKeepsStaysKeptAndCharged) {
  SetHangingReadGrace(10);
  ksim::FailRequest(0, {.code = ksim::IOCTL_DMA_PIONG_READ, .hang = true, .hangPastStop = true,
                        .hangPastCancel = true});
  const uint32_t handlesBefore = PlatOpenHandleCount();
  constexpr size_t kKept = 70;  // 18 acquisitions, each leaving its four reads
  while (ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ) < kKept) {
    const size_t pending = ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ);
    ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
    ASSERT_TRUE(WaitUntil(
        [&] { return ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ) >= pending + 4; }));
    ASSERT_EQ(ADC_AcquireEnd(0, 0), 0u);
  }
  const size_t kept = ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ);
  // One event per kept record, and the sequencer's teardown event.
  EXPECT_EQ(PlatOpenHandleCount(), handlesBefore + kept + 1);

  // A start needs room for five records beside what is kept.
  const uint64_t cost = ChunkRecordCost(512);
  SetAcquireMemoryBudget(kept * cost + 5 * cost - 1);
  EXPECT_EQ(ADC_AcquireStream(0, 0), uint32_t{ERROR_INVALID_DATA}) << "the kept records count";
  SetAcquireMemoryBudget(kept * cost + 5 * cost);
  ksim::ClearFaults();
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  EXPECT_EQ(ADC_AcquireEnd(0, 0), 0u);

  UnloadLibraryState();
  EXPECT_EQ(ksim::PendingRequests(0, ksim::IOCTL_DMA_PIONG_READ), 0u);
  EXPECT_EQ(PlatOpenHandleCount(), handlesBefore - 4) << "the records went with the unload";
}

// Outputs of the data exports may lie at any address, as every other output does.
TEST_F(AcquireTeardownTest, DataArraysAtOddAddresses) {
  ASSERT_EQ(ADC_AcquireStream(0, 0), 0u);
  constexpr uint32_t kRows = 64;  // two calls within one chunk of 128 rows
  ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
  // One byte past an aligned start, for every array.
  std::vector<unsigned char> counts(kRows * 2 + 1), status(kRows * 2 + 1), stamps(kRows * 2 + 1),
      volts(kRows * 8 + 1), status2(kRows * 2 + 1);
  uint32_t got = 0;
  ASSERT_EQ(ADC_GetDataCounts(0, 0, kRows, &got, reinterpret_cast<uint16_t*>(counts.data() + 1),
                              reinterpret_cast<uint16_t*>(status.data() + 1),
                              reinterpret_cast<uint16_t*>(stamps.data() + 1)),
            0u);
  ASSERT_EQ(got, kRows);
  ASSERT_TRUE(WaitUntil([] { return ADC_PollData(0, 0) == 0; }));
  ASSERT_EQ(ADC_GetDataV(0, 0, kRows, &got, reinterpret_cast<double*>(volts.data() + 1),
                         reinterpret_cast<uint16_t*>(status2.data() + 1), nullptr),
            0u);
  ASSERT_EQ(got, kRows);

  // The values as the row parser gives them, each row following the one before by its
  // sequence count, across both calls.
  std::vector<uint16_t> statusWords;
  uint16_t firstCounts = 0, firstStatus = 0;
  for (uint32_t i = 0; i < kRows; ++i) {
    uint16_t c = 0, s = 0, t = 1;
    std::memcpy(&c, counts.data() + 1 + 2 * i, 2);
    std::memcpy(&s, status.data() + 1 + 2 * i, 2);
    std::memcpy(&t, stamps.data() + 1 + 2 * i, 2);
    if (i == 0) firstCounts = c, firstStatus = s;
    EXPECT_EQ(c, firstCounts) << "a constant input";
    EXPECT_EQ(t, 0u);
    statusWords.push_back(s);
  }
  for (uint32_t i = 0; i < kRows; ++i) {
    double v = 0;
    uint16_t s = 0;
    std::memcpy(&v, volts.data() + 1 + 8 * i, 8);
    std::memcpy(&s, status2.data() + 1 + 2 * i, 2);
    // The same constant input, converted as the row parser converts it.
    EXPECT_DOUBLE_EQ(v, VFromRow(uint32_t{firstStatus} << 16 | firstCounts));
    statusWords.push_back(s);
  }
  EXPECT_TRUE(GapFree(statusWords));
}

}  // namespace

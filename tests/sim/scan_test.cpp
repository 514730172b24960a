// Continuous scanning: rows from elapsed machine time, the scan's order and row format, the
// FIFO's overflow rule, the almost-full interrupt, DMA reads filled in wall time, and the
// pacing thread's end with its machine.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/scheduling.h"
#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

constexpr uint32_t kGo = 0x10000, kBit17 = 0x20000, kContinuous = 0x20, kSingleEnded = 0x800;
constexpr uint32_t kDivisor = 0x10, kRange = 0x18, kAFLevel = 0x20, kDepth = 0x28, kData = 0x30,
                   kStartStop = 0x38, kIrqEnable = 0x40;

uint32_t ScanWord(bool singleEnded, uint32_t high) {
  return kGo | kBit17 | kContinuous | (singleEnded ? kSingleEnded : 0) | high << 12;
}

// The row the scan of sequencer s makes from constant default inputs.
uint32_t ExpectedRow(uint32_t s, uint32_t slot, bool singleEnded, uint32_t range, uint64_t seq) {
  const uint32_t code = (range >> (4 * slot)) & 7;
  const uint32_t channel = singleEnded ? slot : 2 * slot;
  double volts = DefaultSignalSource(s, channel).volts;
  if (!singleEnded) volts -= DefaultSignalSource(s, channel + 1).volts;
  return MakeRow(VoltsToCounts(volts, code), code, channel, static_cast<uint32_t>(seq));
}

// One DMA read with its own buffer and sink. A read that finds its rows waiting in the FIFO
// ends at once, without its sink.
struct Read {
  explicit Read(uint32_t rows) : buffer(rows * 4), sink(std::make_shared<FakeSink>()) {}
  void Begin(plat::DeviceFile& file) {
    started = file.Control(IOCTL_DMA_PIONG_READ, nullptr, 0, buffer.data(),
                           static_cast<uint32_t>(buffer.size()), sink);
  }
  bool WaitDone() { return !started.pending || sink->WaitDone(); }
  bool ok() { return started.pending ? sink->ok() : started.ok; }
  uint32_t Row(size_t i) const { return Load32(buffer.data() + 4 * i); }
  Bytes buffer;
  std::shared_ptr<FakeSink> sink;
  plat::IoResult started;
};

// Card 0 of the fixture is of the 32-bit family with a 40 MHz clock: divisor 40 makes one row
// per microsecond. The manual clock makes row counts exact.
class ScanTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    file = OpenCard(0);
    UseManualClock(true);
  }
  void TearDown() override {
    file->Close();
    SimTest::TearDown();
  }
  void Out(uint32_t addr, uint32_t value) { ASSERT_TRUE(PortOut(*file, addr, 4, value).ok); }
  uint32_t In(uint32_t addr) { return PortIn(*file, addr, 4).value; }
  File file;
};

TEST_F(ScanTest, ScansChannelZeroToTheHighestAtEachChannelsRange) {
  struct Case {
    bool singleEnded;
    uint32_t high;
    uint32_t slots;
  } cases[] = {{true, 3, 4}, {true, 0, 1}, {true, 7, 8}, {false, 6, 4}, {false, 7, 4}, {false, 2, 2}};
  const uint32_t range = 0x70543217;  // a different code for each field, code 6 included
  Out(kRange, range);
  Out(kDivisor, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "single-ended " << c.singleEnded << " high " << c.high);
    Out(kData, 0);  // empty FIFO
    const uint64_t first = ConvertedRows(0, 0);
    Out(kStartStop, ScanWord(c.singleEnded, c.high));
    EXPECT_TRUE(Scanning(0, 0));
    AdvanceClock(20000);  // 20 rows
    Out(kStartStop, ScanWord(c.singleEnded, c.high) & ~kGo);
    EXPECT_FALSE(Scanning(0, 0));
    const auto rows = FifoRows(0, 0);
    ASSERT_EQ(rows.size(), 20u);
    for (uint32_t k = 0; k < 20; ++k)
      EXPECT_EQ(rows[k], ExpectedRow(0, k % c.slots, c.singleEnded, range, first + k)) << k;
  }
}

TEST_F(ScanTest, RowsFollowThePaceExactlyWhateverTheSteps) {
  struct Case {
    uint32_t divisor;
    std::vector<uint64_t> steps;  // ns
    uint64_t rows;
  } cases[] = {
      {40, {10000}, 10},                            // 1 row / us
      {3, {1000}, 13},                              // 13.33 rows / us
      {3, std::vector<uint64_t>(3000, 1), 40},      // remainders carry over: as one 3 us step
      {40000, {999999}, 0},                         // 1 kHz: the first row is due at 1 ms
      {40000, {1000000}, 1},
      {0, {1000000}, 0},                            // divisor 0 converts nothing
      {1, {2500000000}, 64 + 0},                    // seconds at 40 M rows / s: FIFO full, rest dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " steps " << c.steps.size());
    Out(kStartStop, 0);
    Out(kData, 0);
    Out(kDivisor, c.divisor);
    const uint64_t before = ConvertedRows(0, 0);
    Out(kStartStop, ScanWord(true, 7));
    for (const uint64_t ns : c.steps) AdvanceClock(ns);
    EXPECT_EQ(FifoRows(0, 0).size(), std::min<uint64_t>(c.rows, 64));
    if (c.divisor == 1) EXPECT_EQ(ConvertedRows(0, 0) - before, 100000000u);
    else EXPECT_EQ(ConvertedRows(0, 0) - before, c.rows);
  }
}

TEST_F(ScanTest, StopAndPaceChangesActAtOnce) {
  Out(kDivisor, 40);
  Out(kStartStop, ScanWord(true, 7));
  AdvanceClock(5000);
  Out(kDivisor, 80);  // half the pace from now on
  AdvanceClock(4000);
  EXPECT_EQ(ConvertedRows(0, 0), 7u);
  Out(kStartStop, ScanWord(true, 7) & ~kContinuous & ~kGo);
  AdvanceClock(100000);
  EXPECT_EQ(ConvertedRows(0, 0), 7u) << "stopped: nothing more";
  Out(kDivisor, 0);
  Out(kStartStop, ScanWord(true, 7));
  AdvanceClock(100000);
  EXPECT_TRUE(Scanning(0, 0));
  EXPECT_EQ(ConvertedRows(0, 0), 7u) << "unpaced: nothing";
  Out(kDivisor, 40);  // the pace starts when the divisor is written, as the emulated scan does
  AdvanceClock(3000);
  const auto rows = FifoRows(0, 0);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(RowChannel(rows[7]), 0u) << "a new scan starts at channel 0";
  EXPECT_EQ(RowSequence(rows[7]), 7u) << "the sequence count goes on";
}

TEST_F(ScanTest, AFullFifoDropsTheNewestRowsAndCountsThem) {
  Out(kDivisor, 40);
  Out(kStartStop, ScanWord(true, 7));
  AdvanceClock(100000);  // 100 rows for a FIFO of 64
  EXPECT_EQ(FifoOverflowCount(0, 0), 36u);
  EXPECT_EQ(In(kDepth), 64u);
  auto rows = ReadRows(*file, 0, 64);
  for (uint32_t k = 0; k < 64; ++k) EXPECT_EQ(RowSequence(rows[k]), k) << "the oldest stay";
  AdvanceClock(2000);
  rows = ReadRows(*file, 0, 2);
  EXPECT_EQ(RowSequence(rows[0]), 100u) << "the gap shows in the sequence count";
  EXPECT_EQ(RowChannel(rows[0]), 100u % 8);
  EXPECT_EQ(FifoOverflowCount(0, 0), 36u);
  EXPECT_EQ(ConvertedRows(0, 0), 102u);
}

TEST_F(ScanTest, TheAlmostFullLevelLatchesItsInterruptOnce) {
  Out(kIrqEnable, kIrqFifoAlmostFull);
  Out(kAFLevel, 10);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink).pending);
  Out(kDivisor, 40);
  Out(kStartStop, ScanWord(true, 7));
  AdvanceClock(9000);
  EXPECT_FALSE(sink->Done());
  EXPECT_EQ(In(kDepth), 9u);
  AdvanceClock(5000);
  EXPECT_TRUE(sink->Done()) << "the level was crossed inside one batch";
  EXPECT_EQ(sink->error(), kIrqWaitCompleted);
  AdvanceClock(5000);
  EXPECT_EQ(LatchedInterrupts(0), 0u) << "above the level: no second latch";
  Out(kDepth, 0);
  EXPECT_EQ(In(kDepth), 19u) << "writes to the depth register are ignored";
}

TEST_F(ScanTest, PendingReadsTakeTheRowsBeforeTheFifo) {
  Out(kIrqEnable, kIrqDmaDone);
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  Read a(50), b(50);
  a.Begin(*file);
  b.Begin(*file);
  Out(kDivisor, 40);
  Out(kStartStop, ScanWord(false, 6));
  AdvanceClock(120000);  // 120 rows: two reads full, 20 rows wait in the FIFO
  ASSERT_TRUE(a.sink->Done());
  ASSERT_TRUE(b.sink->Done());
  EXPECT_EQ(a.sink->bytes(), 200u);
  EXPECT_EQ(FifoRows(0, 0).size(), 20u);
  EXPECT_EQ(LatchedInterrupts(0), kIrqDmaDone);
  for (uint32_t k = 0; k < 50; ++k) {
    EXPECT_EQ(a.Row(k), ExpectedRow(0, k % 4, false, 0, k));
    EXPECT_EQ(b.Row(k), ExpectedRow(0, (50 + k) % 4, false, 0, 50 + k));
  }
  Read c(30);
  c.Begin(*file);
  AdvanceClock(9000);
  EXPECT_FALSE(c.sink->Done()) << "20 FIFO rows and 9 new ones";
  AdvanceClock(1000);
  ASSERT_TRUE(c.sink->Done());
  for (uint32_t k = 0; k < 30; ++k) EXPECT_EQ(RowSequence(c.Row(k)), (100 + k) % 128);
  EXPECT_EQ(FifoOverflowCount(0, 0), 0u);
}

// Wall time: the pacing thread fills the reads with no other request arriving. The FIFO and
// the pace leave seconds of margin, so that a slow machine loses nothing.
TEST(ScanWallTime, ReadsCompleteByThemselvesAndNoRowIsLostOrDoubled) {
  CardDescription card = TestCard();
  card.fifoCapacity = 1 << 16;
  InstallMachine(Machine({card}));
  File file = OpenCard(0);
  PortOut(*file, kDivisor, 4, 2000);  // 20 k rows / s
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  std::vector<std::unique_ptr<Read>> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(std::make_unique<Read>(100));
    reads.back()->Begin(*file);
  }
  PortOut(*file, kStartStop, 4, ScanWord(true, 5));
  uint32_t expected = 0;
  for (int done = 0; done < 20; ++done) {
    Read& read = *reads.front();
    ASSERT_TRUE(read.WaitDone());
    ASSERT_TRUE(read.ok());
    for (uint32_t k = 0; k < 100; ++k, ++expected) {
      ASSERT_EQ(RowSequence(read.Row(k)), expected % 128);
      ASSERT_EQ(RowChannel(read.Row(k)), expected % 6);
    }
    reads.erase(reads.begin());
    reads.push_back(std::make_unique<Read>(100));
    reads.back()->Begin(*file);
  }
  EXPECT_EQ(FifoOverflowCount(0, 0), 0u);
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStop});
  file->Close();
  ClearMachine();
}

TEST(ScanWallTime, TheAlmostFullInterruptArrivesByItself) {
  InstallMachine(Machine({TestCard()}));
  File file = OpenCard(0);
  PortOut(*file, kIrqEnable, 4, kIrqFifoAlmostFull);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink).pending);
  PortOut(*file, kDivisor, 4, 4000);  // 10 k rows / s, level 16
  PortOut(*file, kStartStop, 4, ScanWord(true, 7));
  ASSERT_TRUE(sink->WaitDone());
  EXPECT_EQ(sink->error(), kIrqWaitCompleted);
  file->Close();
  ClearMachine();
}

// Notes the scheduling of the thread that completes it: with no other request coming, the
// pacing thread's.
class SchedulingSink final : public plat::IoCompletionSink {
 public:
  void Complete(bool ok, uint32_t error, uint32_t bytes) override {
    sched_param param{};
    sched_getparam(0, &param);
    policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    priority = param.sched_priority;
    done.Complete(ok, error, bytes);
  }
  int policy = -1, priority = -1;
  FakeSink done;
};

// The card is hardware that no process can starve: its pacing thread runs in a real-time class
// just above the platform's time-critical level (the acquire thread's), no higher, where the
// process may give it that, and at the normal class where it may not.
TEST(ScanWallTime, ThePacingThreadRunsJustAboveTimeCritical) {
  bool mayUseRealtime = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = plat::scheduling::kTimeCriticalRealtimePriority + 1;
    mayUseRealtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  });
  probe.join();
  InstallMachine(Machine({TestCard()}));
  File file = OpenCard(0);
  PortOut(*file, kIrqEnable, 4, kIrqFifoAlmostFull);
  auto sink = std::make_shared<SchedulingSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink).pending);
  PortOut(*file, kDivisor, 4, 4000);
  PortOut(*file, kStartStop, 4, ScanWord(true, 7));
  ASSERT_TRUE(sink->done.WaitDone());
  if (mayUseRealtime) {
    EXPECT_EQ(sink->policy, SCHED_FIFO);
    EXPECT_EQ(sink->priority, plat::scheduling::kTimeCriticalRealtimePriority + 1);
  } else {
    EXPECT_EQ(sink->policy, SCHED_OTHER);
  }
  file->Close();
  ClearMachine();
}

// The emulated immediate scan's way: start unpaced, set the pace, poll the depth register
// until the level, stop, then take the rows from the first channel 0 on.
TEST(ScanWallTime, ThePolledDepthRisesInWallTime) {
  InstallMachine(Machine({TestCard()}));
  File file = OpenCard(0);
  PortOut(*file, kDivisor, 4, 0);
  PortOut(*file, kStartStop, 4, ScanWord(true, 7));
  PortOut(*file, kDivisor, 4, 4000);  // 10 k rows / s
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangGuardMs);
  while (PortIn(*file, kDepth, 4).value < 24) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  PortOut(*file, kStartStop, 4, ScanWord(true, 7) & ~kGo);
  const uint32_t depth = PortIn(*file, kDepth, 4).value;
  EXPECT_GE(depth, 24u);
  const auto rows = ReadRows(*file, 0, depth);
  for (uint32_t k = 0; k < depth; ++k) {
    EXPECT_EQ(RowChannel(rows[k]), k % 8);
    EXPECT_EQ(RowSequence(rows[k]), k);
  }
  EXPECT_EQ(PortIn(*file, kDepth, 4).value, 0u) << "stopped: no more rows";
  file->Close();
  ClearMachine();
}

// Tests install many machines: one replaced with scans running and reads pending ends them
// and its pacing thread without a hang.
TEST(ScanWallTime, ReplacingTheMachineEndsItsPacing) {
  for (int round = 0; round < 50; ++round) {
    InstallMachine(Machine({TestCard(), TestCard()}));
    File file = OpenCard(round % 2);
    Read read(1000);
    Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
    read.Begin(*file);
    PortOut(*file, kDivisor, 4, 1 + round % 3);
    PortOut(*file, kStartStop, 4, ScanWord(true, 7));
    PortOut(*file, kStartStop + 4, 4, ScanWord(false, 6));
    if (round % 2 == 0) InstallMachine(Machine({TestCard()}));
    else ClearMachine();
    ASSERT_TRUE(read.WaitDone());
    file->Close();
  }
  ClearMachine();
}

}  // namespace
}  // namespace simtest

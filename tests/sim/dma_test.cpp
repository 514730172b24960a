// DMA ping-pong: control bytes, reads filled from sequencer 0's FIFO, their order and ends.
#include <deque>
#include <thread>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

// One read with its own buffer and sink; the buffer lives as long as the read.
struct Read {
  // Four bytes per row; filled with 0xEE so bytes the driver never wrote stay visible.
  explicit Read(uint32_t rows) : buffer(rows * 4, 0xEE), sink(std::make_shared<FakeSink>()) {}
  // No input is sent as a null pointer with length 0, and the whole buffer is the output, so its
  // size sets the row count.
  plat::IoResult Begin(plat::DeviceFile& file, const Bytes& in = {}) {
    return file.Control(IOCTL_DMA_PIONG_READ, in.empty() ? nullptr : in.data(),
                        static_cast<uint32_t>(in.size()), buffer.data(),
                        static_cast<uint32_t>(buffer.size()), sink);
  }
  // Reads the i-th 4-byte row of the buffer.
  uint32_t Row(size_t i) const { return Load32(buffer.data() + 4 * i); }
  Bytes buffer;
  std::shared_ptr<FakeSink> sink;
};

// n consecutive row values from first, e.g. Count(100, 2) gives {100, 101}.
std::vector<uint32_t> Count(uint32_t first, uint32_t n) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < n; ++i) rows.push_back(first + i);
  return rows;
}

// Each test gets one handle on card 0, opened after SimTest's setup installs the machine.
class DmaTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    file = OpenCard(0);
  }
  void TearDown() override {
    file->Close();  // before the reads' buffers go away
    SimTest::TearDown();
  }
  // Sends control bytes with an output length equal to their count.
  plat::IoResult Control(const Bytes& bytes) { return Call(*file, IOCTL_DMA_PIONG_CONTROL, bytes, static_cast<uint32_t>(bytes.size())); }
  File file;
};

// Rows fed while stopped wait in the FIFO. The start byte moves them into the pending read, and
// the read ends only when all 4 rows (16 bytes) are in.
TEST_F(DmaTest, ReadsWaitForTheStartAndForAFullBuffer) {
  Read read(4);
  FeedRows(0, 0, Count(100, 2));
  ASSERT_TRUE(read.Begin(*file).pending);
  EXPECT_FALSE(read.sink->Done()) << "stopped: the rows stay in the FIFO";
  EXPECT_EQ(FifoRows(0, 0).size(), 2u);
  ASSERT_TRUE(Control({kDmaStart}).ok);
  EXPECT_TRUE(DmaRunning(0));
  EXPECT_TRUE(FifoRows(0, 0).empty()) << "the running transfer took them";
  EXPECT_FALSE(read.sink->Done());
  FeedRows(0, 0, Count(102, 2));
  ASSERT_TRUE(read.sink->WaitDone());
  EXPECT_TRUE(read.sink->ok());
  EXPECT_EQ(read.sink->bytes(), 16u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(read.Row(i), 100 + i);
  // The row value 100 appears in the first byte, so the low byte comes first.
  EXPECT_EQ(read.buffer[0], 100) << "rows are little-endian";
}

// Four reads of 3 rows each, queued before any row arrives, must fill one after another.
TEST_F(DmaTest, ReadsCompleteInTheOrderIssued) {
  Control({kDmaStart});
  std::vector<std::unique_ptr<Read>> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(std::make_unique<Read>(3));
    ASSERT_TRUE(reads.back()->Begin(*file).pending);
  }
  // 7 rows fill reads 0 and 1 (6 rows) and put one row into read 2.
  FeedRows(0, 0, Count(0, 7));
  EXPECT_TRUE(reads[0]->sink->Done());
  EXPECT_TRUE(reads[1]->sink->Done());
  EXPECT_FALSE(reads[2]->sink->Done()) << "holds one row, waits for two more";
  // 5 more rows make 12, enough for all four reads, with read r holding rows 3r to 3r+2.
  FeedRows(0, 0, Count(7, 5));
  for (uint32_t r = 0; r < 4; ++r) {
    ASSERT_TRUE(reads[r]->sink->WaitDone());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(reads[r]->Row(i), 3 * r + i);
  }
}

// When the FIFO already holds enough rows, the read returns at once with 16 bytes. Its sink is
// never called; the leftover fifth row stays in the FIFO.
TEST_F(DmaTest, AReadThatTheFifoCanFillEndsAtOnce) {
  Control({kDmaStart});
  FeedRows(0, 0, Count(1, 5));  // no read pending: the rows wait in the FIFO
  EXPECT_EQ(FifoRows(0, 0).size(), 5u);
  Read read(4);
  const plat::IoResult r = read.Begin(*file);
  EXPECT_FALSE(r.pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 16u);
  EXPECT_FALSE(read.sink->Done());
  EXPECT_EQ(read.Row(3), 4u);
  EXPECT_EQ(FifoRows(0, 0), std::vector<uint32_t>{5});
  // A zero-row buffer is full before any row arrives, so it ends at once and successfully.
  Read empty(0);
  EXPECT_TRUE(empty.Begin(*file).ok) << "an empty buffer is full at once";
}

// The stop byte aborts every pending read of the card, on any handle, with 0 bytes reported, even
// for the read that had taken a row.
TEST_F(DmaTest, StopEndsEveryPendingReadAndKeepsTheFifo) {
  Read running(4), other(4);
  File second = OpenCard(0);
  Control({kDmaStart});
  ASSERT_TRUE(running.Begin(*file).pending);
  ASSERT_TRUE(other.Begin(*second).pending);
  FeedRows(0, 0, {1});
  const plat::IoResult r = Control({kDmaStop});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_FALSE(DmaRunning(0));
  for (auto* read : {&running, &other}) {
    ASSERT_TRUE(read->sink->WaitDone());
    EXPECT_FALSE(read->sink->ok());
    EXPECT_EQ(read->sink->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(read->sink->bytes(), 0u);
  }
  // While stopped, fed rows stay in the FIFO instead of going to a read.
  FeedRows(0, 0, {2});
  EXPECT_EQ(FifoRows(0, 0), std::vector<uint32_t>{2}) << "stopped: rows stay";
  // A read issued while stopped also ends with the stop byte.
  Read late(1);
  ASSERT_TRUE(late.Begin(*file).pending);
  Control({kDmaStop});
  ASSERT_TRUE(late.sink->WaitDone());
  EXPECT_EQ(late.sink->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  second->Close();
}

TEST_F(DmaTest, ControlBytesOtherThanStartAndStopAreRefused) {
  // Refused: no bytes, an unknown byte, a start followed by an unknown byte, and a zero byte.
  const std::vector<Bytes> refused = {{}, {0x12}, {kDmaStart, 0x42}, {0x00}};
  for (const auto& bytes : refused) {
    const plat::IoResult r = Control(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    // The start in the third case is not applied, so the whole request is checked before any byte
    // acts.
    EXPECT_FALSE(DmaRunning(0)) << "nothing of a refused request is done";
  }
  // Stop then start leaves the transfer running, since the last byte wins.
  EXPECT_TRUE(Control({kDmaStop, kDmaStart}).ok);
  EXPECT_TRUE(DmaRunning(0)) << "bytes act in order";
}

// Read input may be empty or a 4-byte channel 0. Other channels and other input sizes fail, and so
// does an output length that is not a whole number of 4-byte rows.
TEST_F(DmaTest, ReadInputIsNoneOrChannelZeroAndBuffersHoldWholeRows) {
  Read channel0(1), channel1(1), twoBytes(1);
  EXPECT_TRUE(channel0.Begin(*file, Le32(0)).pending);
  EXPECT_EQ(channel1.Begin(*file, Le32(1)).error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(twoBytes.Begin(*file, {0, 0}).error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  Bytes odd(6);
  auto sink = std::make_shared<FakeSink>();
  EXPECT_EQ(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, odd.data(), 6, sink).error,
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  // Only the channel-0 read is left queued; every refused read left nothing behind.
  EXPECT_EQ(PendingRequests(0, IOCTL_DMA_PIONG_READ), 1u);
}

TEST_F(DmaTest, AFullBufferLatchesDmaDoneWhenEnabled) {
  // Writing kIrqDmaDone to register 0x40 enables the DMA-done interrupt on card 0.
  PortOut(*file, 0x40, 4, kIrqDmaDone);
  auto wait = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, wait).pending);
  Control({kDmaStart});
  Read read(2);
  ASSERT_TRUE(read.Begin(*file).pending);
  FeedRows(0, 0, {1});
  // One row leaves the 2-row read short, so no interrupt yet.
  EXPECT_FALSE(wait->Done());
  FeedRows(0, 0, {2});
  ASSERT_TRUE(wait->WaitDone());
  // A finished wait reports kIrqWaitCompleted in its error field.
  EXPECT_EQ(wait->error(), kIrqWaitCompleted);
  // Disabled: a full buffer latches nothing.
  PortOut(*file, 0x40, 4, 0);
  // The next read is issued only after its row is in the FIFO, so it ends at once and can latch
  // nothing.
  Read next(1);
  FeedRows(0, 0, {3});
  EXPECT_TRUE(next.Begin(*file).ok);
  EXPECT_EQ(LatchedInterrupts(0), 0u);
}

// CancelAll and Close end only the requests of their own handle. Each ended request calls its sink
// exactly once, and a closed handle then refuses requests with ERROR_INVALID_HANDLE.
TEST_F(DmaTest, CancelAndCloseEndOnlyTheirHandlesRequests) {
  File other = OpenCard(0);
  Read mine(1), theirs(1);
  ASSERT_TRUE(mine.Begin(*file).pending);
  ASSERT_TRUE(theirs.Begin(*other).pending);
  file->CancelAll();
  ASSERT_TRUE(mine.sink->WaitDone());
  EXPECT_EQ(mine.sink->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(theirs.sink->Done());
  EXPECT_TRUE(PortIn(*file, 0x0C, 4).result.ok) << "a cancelled handle stays usable";
  other->Close();
  ASSERT_TRUE(theirs.sink->WaitDone());
  EXPECT_EQ(theirs.sink->Calls(), 1);
  EXPECT_EQ(PortIn(*other, 0x0C, 4).result.error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

// A feeder thread delivers numbered rows while this thread keeps four reads in flight, as
// the library's acquire thread does: every row arrives once, in order.
TEST_F(DmaTest, RowsFedFromAnotherThreadArriveOnceAndInOrder) {
  // 16 rows per read and 200 reads: 3,200 rows in all.
  constexpr uint32_t kRowsPerRead = 16, kReads = 200, kTotal = kRowsPerRead * kReads;
  InstallMachine(Machine({[] {
    CardDescription card = TestCard();
    // The FIFO holds every row, so even a feeder far ahead of the reads loses nothing.
    card.fifoCapacity = kTotal;  // no overflow, whatever the scheduling
    return card;
  }()}));
  // The fixture's handle belonged to the machine just replaced, so a new one is opened.
  file = OpenCard(0);
  Control({kDmaStart});
  std::thread feeder([] {
    // Rows go in batches of 8, 400 batches in all.
    for (uint32_t row = 0; row < kTotal; row += 8) FeedRows(0, 0, Count(row, 8));
  });
  std::deque<std::unique_ptr<Read>> inFlight;
  uint32_t issued = 0, expected = 0;
  while (expected < kTotal) {
    // Up to four reads stay queued, and no more than kReads are issued in all.
    while (inFlight.size() < 4 && issued < kReads) {
      inFlight.push_back(std::make_unique<Read>(kRowsPerRead));
      const plat::IoResult r = inFlight.back()->Begin(*file);
      ASSERT_TRUE(r.pending || r.ok);
      // A read that ends at once never calls its sink, so the loop completes the sink itself and
      // WaitDone below treats both cases alike.
      if (!r.pending) inFlight.back()->sink->Complete(r.ok, r.error, r.bytes);
      ++issued;
    }
    // Reads complete in issue order, so the oldest one must hold the next rows of the count.
    auto read = std::move(inFlight.front());
    inFlight.pop_front();
    ASSERT_TRUE(read->sink->WaitDone());
    ASSERT_TRUE(read->sink->ok());
    for (uint32_t i = 0; i < kRowsPerRead; ++i) ASSERT_EQ(read->Row(i), expected++);
  }
  feeder.join();
  EXPECT_EQ(FifoOverflowCount(0, 0), 0u);
}

}  // namespace
}  // namespace simtest

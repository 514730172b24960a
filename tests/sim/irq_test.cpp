// Interrupt enable, latch, wait, poll and abort.
#include <thread>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

// Each test starts with card 0 open through `file`.
class IrqTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    file = OpenCard(0);
  }
  // Starts an IRQ wait that must stay pending.
  std::shared_ptr<FakeSink> BeginWait(plat::DeviceFile& f) {
    auto sink = std::make_shared<FakeSink>();
    // pending means the request was queued rather than finished, and the sink gets its completion
    // later.
    EXPECT_TRUE(f.Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink).pending);
    return sink;
  }
  plat::IoResult Poll() { return Call(*file, IOCTL_IRQ_POLL); }
  File file;
};

TEST_F(IrqTest, AnEnabledInterruptEndsThePendingWaitWithTheDriversWarningStatus) {
  // Writing the enable register at 0x40 switches on the DmaDone source alone.
  PortOut(*file, 0x40, 4, kIrqDmaDone);
  auto sink = BeginWait(*file);
  EXPECT_TRUE(RaiseInterrupt(0, kIrqDmaDone));
  ASSERT_TRUE(sink->WaitDone());
  // The wait ends as a failure whose error is kIrqWaitCompleted, and the sink is called exactly
  // once.
  EXPECT_FALSE(sink->ok());
  EXPECT_EQ(sink->error(), kIrqWaitCompleted);
  EXPECT_EQ(sink->Calls(), 1);
  EXPECT_EQ(LatchedInterrupts(0), 0u) << "the wait took the interrupt";
  // The trace's last entry records the wait as first pending and then completed with that status.
  const auto entry = Trace().back();
  EXPECT_TRUE(entry.pending);
  EXPECT_TRUE(entry.completed);
  EXPECT_EQ(entry.status, kIrqWaitCompleted);
}

TEST_F(IrqTest, ADisabledSourceDoesNotLatch) {
  PortOut(*file, 0x40, 4, kIrqFifoAlmostFull);
  auto sink = BeginWait(*file);
  // RaiseInterrupt returns false when the source is not enabled on that card, and then nothing
  // latches.
  EXPECT_FALSE(RaiseInterrupt(0, kIrqDmaDone));
  EXPECT_FALSE(RaiseInterrupt(1, kIrqFifoAlmostFull)) << "enabled on card 0 only";
  EXPECT_EQ(LatchedInterrupts(0), 0u);
  EXPECT_FALSE(sink->Done());
  // Aborting ends the wait so it does not outlive the test.
  Call(*file, IOCTL_IRQ_WAIT_ABORT);
  ASSERT_TRUE(sink->WaitDone());
}

TEST_F(IrqTest, AWaitFindingALatchedInterruptEndsAtOnce) {
  PortOut(*file, 0x40, 4, kIrqDmaDone | kIrqFifoAlmostFull);
  ASSERT_TRUE(RaiseInterrupt(0, kIrqDmaDone));
  EXPECT_EQ(LatchedInterrupts(0), kIrqDmaDone);
  auto sink = std::make_shared<FakeSink>();
  // With a source already latched, the wait finishes at once: it succeeds, is not pending,
  // consumes the latch and calls no sink.
  const plat::IoResult r = file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink);
  EXPECT_FALSE(r.pending);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(sink->Done()) << "an immediate result calls no sink";
  EXPECT_EQ(LatchedInterrupts(0), 0u);
}

TEST_F(IrqTest, PollTakesALatchedInterruptOrReportsNone) {
  EXPECT_EQ(Poll().error, kPollNothingLatched);
  // Enabling every bit lets both raised sources latch together.
  PortOut(*file, 0x40, 4, 0xFFFFFFFF);
  RaiseInterrupt(0, kIrqDmaDone | kIrqFifoAlmostFull);
  EXPECT_TRUE(Poll().ok);
  EXPECT_EQ(LatchedInterrupts(0), 0u) << "one poll takes every latched source";
  EXPECT_FALSE(Poll().ok);
}

TEST_F(IrqTest, SwitchingASourceOffForgetsItsLatch) {
  PortOut(*file, 0x40, 4, kIrqDmaDone | kIrqFifoAlmostFull);
  RaiseInterrupt(0, kIrqDmaDone | kIrqFifoAlmostFull);
  // Dropping DmaDone from the enable mask also drops its latched bit, while FifoAlmostFull stays
  // latched.
  PortOut(*file, 0x40, 4, kIrqFifoAlmostFull);
  EXPECT_EQ(LatchedInterrupts(0), kIrqFifoAlmostFull);
  PortOut(*file, 0x40, 4, 0xFFFF0000);  // no source of the low half enabled
  EXPECT_EQ(LatchedInterrupts(0), 0u);
  EXPECT_FALSE(Poll().ok);
}

// Two handles on the same card queue two waits. Each interrupt ends one of them, the oldest first.
TEST_F(IrqTest, OneInterruptEndsOnlyTheOldestWait) {
  PortOut(*file, 0x40, 4, kIrqDmaDone);
  File other = OpenCard(0);
  auto first = BeginWait(*file);
  auto second = BeginWait(*other);
  RaiseInterrupt(0, kIrqDmaDone);
  ASSERT_TRUE(first->WaitDone());
  EXPECT_FALSE(second->Done());
  RaiseInterrupt(0, kIrqDmaDone);
  ASSERT_TRUE(second->WaitDone());
  EXPECT_EQ(second->error(), kIrqWaitCompleted);
}

TEST_F(IrqTest, AbortEndsEveryWaitOfTheCardAndSucceeds) {
  File other = OpenCard(0);
  auto a = BeginWait(*file);
  auto b = BeginWait(*other);
  File card1 = OpenCard(1);
  auto elsewhere = BeginWait(*card1);
  // The abort comes through the second handle, yet it ends the waits of both handles on card 0
  // with ERROR_OPERATION_ABORTED.
  const plat::IoResult r = Call(*other, IOCTL_IRQ_WAIT_ABORT);
  EXPECT_TRUE(r.ok);
  for (auto* sink : {a.get(), b.get()}) {
    ASSERT_TRUE(sink->WaitDone());
    EXPECT_FALSE(sink->ok());
    EXPECT_EQ(sink->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  }
  EXPECT_FALSE(elsewhere->Done()) << "another card's wait goes on";
  EXPECT_EQ(PendingRequests(0, IOCTL_IRQ_WAIT_BEGIN), 0u);
  EXPECT_EQ(PendingRequests(1, IOCTL_IRQ_WAIT_BEGIN), 1u);
  // Closing card 1's handle ends its pending wait.
  card1->Close();
  ASSERT_TRUE(elsewhere->WaitDone());
  EXPECT_TRUE(Call(*file, IOCTL_IRQ_WAIT_ABORT).ok) << "also with nothing to abort";
}

TEST_F(IrqTest, AFifoReachingItsAlmostFullLevelLatchesOnce) {
  // Sequencer 0's almost-full level at 0x20 is set to 4, so the interrupt latches when the fourth
  // row arrives and not before.
  PortOut(*file, 0x20, 4, 4);
  PortOut(*file, 0x40, 4, kIrqFifoAlmostFull);
  FeedRows(0, 0, {1, 2, 3});
  EXPECT_EQ(LatchedInterrupts(0), 0u);
  FeedRows(0, 0, {4});
  EXPECT_EQ(LatchedInterrupts(0), kIrqFifoAlmostFull);
  EXPECT_TRUE(Poll().ok);
  FeedRows(0, 0, {5, 6});
  EXPECT_EQ(LatchedInterrupts(0), 0u) << "still above the level: no new edge";
  // Writing the data register empties the FIFO, so feeding four rows crosses the level again.
  PortOut(*file, 0x30, 4, 0);  // empty the FIFO
  FeedRows(0, 0, {1, 2, 3, 4});
  EXPECT_EQ(LatchedInterrupts(0), kIrqFifoAlmostFull) << "a new edge";
  // Sequencer 1 has its own level register.
  Poll();
  // Sequencer 1's level at 0x24 is set to 2, so its second row latches.
  PortOut(*file, 0x24, 4, 2);
  FeedRows(0, 1, {1, 2});
  EXPECT_EQ(LatchedInterrupts(0), kIrqFifoAlmostFull);
}

TEST_F(IrqTest, ARequestWithoutSinkBlocksItsThreadUntilItEnds) {
  // A handle opened without FILE_FLAG_OVERLAPPED: the platform passes no sink.
  plat::IoResult result;
  // Without a sink the call blocks the thread that makes it, so it runs on a thread of its own.
  std::thread waiter([&] { result = file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, nullptr); });
  // Waiting until the request is registered makes the interrupt arrive during the wait. An
  // interrupt raised earlier would latch and end the wait at once, which would skip the blocking
  // path.
  ASSERT_TRUE(WaitForPendingRequests(0, IOCTL_IRQ_WAIT_BEGIN, 1, kHangGuardMs));
  PortOut(*file, 0x40, 4, kIrqDmaDone);
  RaiseInterrupt(0, kIrqDmaDone);
  waiter.join();
  EXPECT_FALSE(result.pending);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kIrqWaitCompleted);
}

}  // namespace
}  // namespace simtest

// Fault injection: opens, interface details, short device queries, failing, late-failing
// and hanging requests, and rules that let requests pass first. (Stuck flash bits: flash_test.)
#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

class FaultTest : public SimTest {};

// FailOpen makes opens of one card fail; a code of 0 comes back as ERROR_GEN_FAILURE. ClearFaults
// lets the card open again.
TEST_F(FaultTest, OpenFailsWithTheGivenCode) {
  FailOpen(1, ERROR_ACCESS_DENIED);
  File file;
  EXPECT_EQ(TryOpen(1, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, file),
            static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  // A failed open leaves the handle empty.
  EXPECT_FALSE(file);
  EXPECT_TRUE(OpenCard(0)) << "other cards open";
  FailOpen(0, 0);
  EXPECT_EQ(TryOpen(0, GENERIC_READ, FILE_SHARE_READ, file), static_cast<uint32_t>(ERROR_GEN_FAILURE))
      << "an open cannot fail without a code";
  ClearFaults();
  EXPECT_TRUE(OpenCard(1));
}

TEST_F(FaultTest, DetailQueryFaultsShowInTheInterfaceList) {
  // Card 0's detail query fails and card 1's detail size is zero; each fault sets its own flag on
  // that card's interface entry only.
  FailDetailQuery(0);
  ZeroDetailSize(1);
  const auto interfaces = plat::SimulatedDriverBackend().Interfaces();
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_TRUE(interfaces[0].detailQueryFails);
  EXPECT_FALSE(interfaces[0].detailSizeZero);
  EXPECT_FALSE(interfaces[1].detailQueryFails);
  EXPECT_TRUE(interfaces[1].detailSizeZero);
}

// ShortQuery limits the info query's answer to 4 bytes: the device word of card 0 arrives, and the
// rest of the buffer is left as it was.
TEST_F(FaultTest, ShortQueryAnswersFewerBytes) {
  ShortQuery(0, 4);
  Bytes out(8, 0xEE);
  const plat::IoResult r = Call(*OpenCard(0), IOCTL_QUERY_INFO, {}, out);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 4u);
  EXPECT_EQ(Load32(out.data()), 0xC0E8u);
  EXPECT_EQ(out[4], 0xEE) << "nothing beyond the short answer";
}

TEST_F(FaultTest, ARequestFailsAtStartWithOrWithoutACode) {
  File file = OpenCard(0);
  // Positional rule fields: code, at-completion flag, error, times, then hang. Two one-use rules
  // on one code apply in the order they were added.
  FailRequest(0, {IOCTL_PORT_OUT, false, ERROR_BUSY, 1});
  FailRequest(0, {IOCTL_PORT_OUT, false, 0, 1});
  plat::IoResult r = PortOut(*file, 0x100, 4, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_BUSY));
  r = PortOut(*file, 0x100, 4, 2);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 0u) << "failed without a code";
  // The register still reads 0, so neither failed write reached it.
  EXPECT_EQ(PeekRegister(0, 0x100, 4), 0u) << "a request failed at start does nothing";
  EXPECT_TRUE(PortOut(*file, 0x100, 4, 3).ok) << "both rules are used up";
  EXPECT_EQ(PeekRegister(0, 0x100, 4), 3u);
  const auto trace = Trace();
  // The last three trace entries are the busy failure, the failure without a code, and the
  // successful write.
  EXPECT_EQ(trace[trace.size() - 3].status, static_cast<uint32_t>(ERROR_BUSY));
  EXPECT_FALSE(trace[trace.size() - 2].ok);
}

TEST_F(FaultTest, RulesApplyPerCardAndCode) {
  // No use count is given, and the rule keeps failing card 1's port reads until ClearFaults.
  FailRequest(1, {IOCTL_PORT_IN, false, ERROR_GEN_FAILURE});
  EXPECT_TRUE(PortIn(*OpenCard(0), 0x0C, 4).result.ok);
  // Card 1's port writes pass, so a rule reaches only its own code.
  EXPECT_TRUE(PortOut(*OpenCard(1), 0x100, 4, 1).ok);
  File card1 = OpenCard(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(PortIn(*card1, 0x0C, 4).result.ok) << "until cleared";
  ClearFaults();
  EXPECT_TRUE(PortIn(*card1, 0x0C, 4).result.ok);
}

TEST_F(FaultTest, ADeviceQueryCanFail) {
  FailRequest(0, {IOCTL_QUERY_INFO, false, ERROR_NOT_READY});
  const plat::IoResult r = Call(*OpenCard(0), IOCTL_QUERY_INFO, {}, 8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_NOT_READY));
}

// A rule at completion lets the write happen, then reports failure with 0 bytes.
TEST_F(FaultTest, AnImmediateRequestFailingAtCompletionHasDoneItsWork) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_PORT_OUT, true, ERROR_CRC, 1});
  const plat::IoResult r = PortOut(*file, 0x100, 4, 0x55);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_CRC));
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(PeekRegister(0, 0x100, 4), 0x55u);
}

// A start fault on an overlapped code ends the request at once instead of queueing it, and the
// sink is never called. That lets one sink serve both requests.
TEST_F(FaultTest, OverlappedRequestsFailAtStartInsteadOfPending) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_IRQ_WAIT_BEGIN, false, ERROR_NO_MORE_FILES, 1});
  FailRequest(0, {IOCTL_DMA_PIONG_READ, false, 0, 1});
  Bytes buffer(4);
  auto sink = std::make_shared<FakeSink>();
  plat::IoResult r = file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_NO_MORE_FILES));
  r = file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, buffer.data(), 4, sink);
  EXPECT_FALSE(r.pending);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, 0u);
  EXPECT_FALSE(sink->Done());
}

// Parameter of the tests below: a name for the test suffix, and the error the rule injects, 0
// meaning none.
struct CompletionFault {
  const char* name;
  uint32_t error;
};

class CompletionFaultTest : public FaultTest,
                            public ::testing::WithParamInterface<CompletionFault> {};

// A completion fault fires when the first read's buffer fills: that read fails with 0 bytes, but
// its rows 1 and 2 are used up, so the second read gets 3 and 4.
TEST_P(CompletionFaultTest, APendingReadFailsWhenItsBufferIsFull) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_DMA_PIONG_READ, true, GetParam().error, 1});
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  Bytes first(8), second(8);
  auto a = std::make_shared<FakeSink>(), b = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, first.data(), 8, a).pending);
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, second.data(), 8, b).pending);
  FeedRows(0, 0, {1, 2, 3, 4});
  ASSERT_TRUE(a->WaitDone());
  EXPECT_FALSE(a->ok());
  EXPECT_EQ(a->error(), GetParam().error);
  EXPECT_EQ(a->bytes(), 0u);
  ASSERT_TRUE(b->WaitDone());
  EXPECT_TRUE(b->ok()) << "one use only";
  EXPECT_EQ(Load32(second.data()), 3u) << "the failed read consumed its rows";
  file->Close();
}

// With the fault, the wait fails with the injected error in place of kIrqWaitCompleted once the
// enabled interrupt is raised.
TEST_P(CompletionFaultTest, APendingWaitFailsInsteadOfTheWarningStatus) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_IRQ_WAIT_BEGIN, true, GetParam().error, 1});
  PortOut(*file, 0x40, 4, kIrqDmaDone);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink).pending);
  RaiseInterrupt(0, kIrqDmaDone);
  ASSERT_TRUE(sink->WaitDone());
  EXPECT_FALSE(sink->ok());
  EXPECT_EQ(sink->error(), GetParam().error);
}

// An aborted wait ends with ERROR_OPERATION_ABORTED even though a completion rule is set for its
// code.
TEST_P(CompletionFaultTest, AnAbortIsNotTurnedIntoTheFault) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_IRQ_WAIT_BEGIN, true, GetParam().error, 1});
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, sink).pending);
  Call(*file, IOCTL_IRQ_WAIT_ABORT);
  ASSERT_TRUE(sink->WaitDone());
  EXPECT_EQ(sink->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
}

// The name field becomes each instance's test name suffix.
INSTANTIATE_TEST_SUITE_P(Codes, CompletionFaultTest,
                         ::testing::Values(CompletionFault{"WithCode", ERROR_CRC},
                                           CompletionFault{"WithoutCode", 0}),
                         [](const auto& param) { return std::string(param.param.name); });

// A hung read stays queued but takes no rows: the read behind it gets row 7, and later rows stay
// in the FIFO. Only the stop byte ends it.
TEST_F(FaultTest, AHungReadTakesNoRowsAndEndsOnlyWithTheStop) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_DMA_PIONG_READ, false, 0, 1, true});
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  Bytes hungBuffer(4, 0xEE), nextBuffer(4);
  auto hung = std::make_shared<FakeSink>(), next = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, hungBuffer.data(), 4, hung).pending);
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, nextBuffer.data(), 4, next).pending);
  FeedRows(0, 0, {7});
  ASSERT_TRUE(next->WaitDone());
  EXPECT_EQ(Load32(nextBuffer.data()), 7u);
  FeedRows(0, 0, {8, 9});
  EXPECT_FALSE(hung->Done());
  EXPECT_EQ(hungBuffer[0], 0xEE);
  EXPECT_EQ(FifoRows(0, 0).size(), 2u);
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStop});
  ASSERT_TRUE(hung->WaitDone());
  EXPECT_EQ(hung->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
}

// A hung wait lets a raised interrupt stay latched, and only the abort request ends it.
TEST_F(FaultTest, AHungWaitIgnoresInterruptsUntilAborted) {
  File file = OpenCard(0);
  FailRequest(0, {IOCTL_IRQ_WAIT_BEGIN, false, 0, 1, true});
  PortOut(*file, 0x40, 4, kIrqDmaDone);
  auto hung = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_IRQ_WAIT_BEGIN, nullptr, 0, nullptr, 0, hung).pending);
  RaiseInterrupt(0, kIrqDmaDone);
  EXPECT_FALSE(hung->Done());
  EXPECT_EQ(LatchedInterrupts(0), kIrqDmaDone) << "the interrupt stays for someone else";
  Call(*file, IOCTL_IRQ_WAIT_ABORT);
  ASSERT_TRUE(hung->WaitDone());
  EXPECT_EQ(hung->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
}

// `after`: a rule lets that many of the requests that reach it pass, then applies; `offset`:
// only register requests at that register reach it. Each case sends register writes (W) and
// reads (R) to card 0 (at 0x100 unless the step says otherwise) and lists how each one ends.
TEST_F(FaultTest, ARuleAppliesAfterLettingRequestsPass) {
  // Short names for the two register requests used in the cases.
  constexpr uint32_t W = IOCTL_PORT_OUT, R = IOCTL_PORT_IN;
  // A value no step's error uses, so one field can hold either outcome.
  constexpr uint32_t kOk = UINT32_MAX;  // the request succeeds
  struct Step {
    uint32_t code;
    uint32_t outcome;  // kOk, or the error it fails with
    uint32_t addr = 0x100;
  };
  struct Case {
    const char* name;
    std::vector<FaultRule> rules;
    std::vector<Step> steps;
    // Each write carries its own number, so this is the number of the last write done at 0x100.
    // For example, 4 when writes 1, 2 and 4 pass and write 3 fails at start.
    uint32_t lastWrite;  // value of the register after the steps: which writes were done
  };
  const Case cases[] = {
      {"the third write fails, once",
       {{.code = W, .error = ERROR_BUSY, .times = 1, .after = 2}},
       {{W, kOk}, {W, kOk}, {W, ERROR_BUSY}, {W, kOk}},
       4},
      {"after 0 applies at once",
       {{.code = W, .error = ERROR_BUSY, .times = 1}},
       {{W, ERROR_BUSY}, {W, kOk}},
       2},
      {"then as many times as it says",
       {{.code = W, .error = 0, .times = 2, .after = 1}},
       {{W, kOk}, {W, 0}, {W, 0}, {W, kOk}},
       4},
      {"requests of another code pass without counting",
       {{.code = W, .error = ERROR_BUSY, .times = 1, .after = 1}},
       {{R, kOk}, {W, kOk}, {R, kOk}, {R, kOk}, {W, ERROR_BUSY}},
       1},
      {"a request taken by an earlier rule does not reach a later one",
       {{.code = W, .error = ERROR_NOT_READY, .times = 1},
        {.code = W, .error = ERROR_BUSY, .times = 1, .after = 1}},
       {{W, ERROR_NOT_READY}, {W, kOk}, {W, ERROR_BUSY}, {W, kOk}},
       4},
      {"a passing rule hands the request on to the next",
       {{.code = W, .error = ERROR_BUSY, .times = 1, .after = 2},
        {.code = W, .error = ERROR_NOT_READY, .times = 1}},
       {{W, ERROR_NOT_READY}, {W, kOk}, {W, ERROR_BUSY}, {W, kOk}},
       4},
      {"at completion: the work is done, then the failure",
       {{.code = W, .atCompletion = true, .error = ERROR_CRC, .times = 1, .after = 1}},
       {{W, kOk}, {W, ERROR_CRC}, {W, kOk}},
       3},
      {"a rule for one register: requests at others pass without counting",
       {{.code = R, .error = ERROR_BUSY, .times = 1, .after = 1, .offset = 0x104}},
       {{W, kOk}, {R, kOk, 0x104}, {W, kOk, 0x104}, {R, kOk}, {R, ERROR_BUSY, 0x104},
        {R, kOk, 0x104}},
       1},
      {"a rule for one register takes requests of its code only",
       {{.code = W, .error = ERROR_BUSY, .offset = 0x104}},
       {{R, kOk, 0x104}, {W, kOk}, {W, ERROR_BUSY, 0x104}, {W, ERROR_BUSY, 0x104}, {W, kOk}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case, so rules, their counters and the register start clean.
    InstallMachine(Machine({TestCard(0xC0E8)}));
    File file = OpenCard(0);
    for (const FaultRule& rule : c.rules) FailRequest(0, rule);
    uint32_t written = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // written increases for every write, failed ones included, so the value tells which step
      // wrote.
      const plat::IoResult r = step.code == W ? PortOut(*file, step.addr, 4, ++written)
                                              : PortIn(*file, step.addr, 4).result;
      EXPECT_EQ(r.ok ? kOk : r.error, step.outcome) << "request " << i;
    }
    EXPECT_EQ(PeekRegister(0, 0x100, 4), c.lastWrite);
  }
}

// Counting is per card: the three writes to card 0 do not use up the rule's one pass on card 1, so
// card 1's second write still fails.
TEST_F(FaultTest, PassingRequestsAreCountedPerCard) {
  FailRequest(1, {.code = IOCTL_PORT_OUT, .error = ERROR_BUSY, .times = 1, .after = 1});
  File card0 = OpenCard(0), card1 = OpenCard(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(PortOut(*card0, 0x100, 4, 1).ok);
  EXPECT_TRUE(PortOut(*card1, 0x100, 4, 1).ok);
  EXPECT_FALSE(PortOut(*card1, 0x100, 4, 2).ok);
}

TEST_F(FaultTest, AHangRuleCanLetReadsPassFirst) {
  File file = OpenCard(0);
  // The first read passes the rule, the second hangs, and the third is past the rule's single use.
  FailRequest(0, {.code = IOCTL_DMA_PIONG_READ, .times = 1, .hang = true, .after = 1});
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  Bytes firstBuffer(4), hungBuffer(4), lastBuffer(4);
  auto first = std::make_shared<FakeSink>(), hung = std::make_shared<FakeSink>(),
       last = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, firstBuffer.data(), 4, first).pending);
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, hungBuffer.data(), 4, hung).pending);
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, lastBuffer.data(), 4, last).pending);
  FeedRows(0, 0, {1, 2});
  ASSERT_TRUE(first->WaitDone());
  ASSERT_TRUE(last->WaitDone());
  EXPECT_EQ(Load32(firstBuffer.data()), 1u);
  // The row after 1 skips the hung read and lands in the third read.
  EXPECT_EQ(Load32(lastBuffer.data()), 2u) << "the hung read took no row";
  EXPECT_FALSE(hung->Done());
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStop});
  ASSERT_TRUE(hung->WaitDone());
  EXPECT_EQ(hung->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
}

// A read that outlives the stop byte ends only when it is cancelled, and cancelling one read
// leaves the others of the handle pending.
TEST_F(FaultTest, AReadHungPastTheStopEndsOnlyByItsCancel) {
  File file = OpenCard(0);
  // This hang also survives the stop byte, so only a cancel can end the read.
  FailRequest(0, {.code = IOCTL_DMA_PIONG_READ, .times = 1, .hang = true, .hangPastStop = true});
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  Bytes hungBuffer(4), otherBuffer(4);
  auto hung = std::make_shared<FakeSink>(), other = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, hungBuffer.data(), 4, hung).pending);
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStop});
  // Issued after the stop, so it stays pending until the CancelAll below.
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, otherBuffer.data(), 4, other).pending);
  EXPECT_FALSE(hung->Done()) << "the stop byte does not end it";
  // A cancel from a temporary second handle returns false and leaves the read queued.
  EXPECT_FALSE(OpenCard(0)->Cancel(*hung)) << "another handle's cancel does not reach it";
  EXPECT_TRUE(file->Cancel(*hung));
  ASSERT_TRUE(hung->WaitDone());
  EXPECT_EQ(hung->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(other->Done());
  EXPECT_FALSE(file->Cancel(*hung)) << "an ended request is not found again";
  file->CancelAll();
  EXPECT_TRUE(other->WaitDone());
}

TEST_F(FaultTest, HangingAppliesOnlyToOverlappedRequests) {
  // A hang rule with error 0 and no limit on an immediate code: the port read still succeeds.
  FailRequest(0, {IOCTL_PORT_IN, false, 0, UINT32_MAX, true});
  EXPECT_TRUE(PortIn(*OpenCard(0), 0x0C, 4).result.ok);
}

}  // namespace
}  // namespace simtest

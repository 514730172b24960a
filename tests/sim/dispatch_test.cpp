// Request recognition, access and share checks, handles and the trace.
#include <chrono>
#include <set>
#include <thread>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

// Adds nothing to SimTest; the tests depend on the machine SimTest installs, which has at least
// two cards because card 1 is opened below.
class DispatchTest : public SimTest {};

// One row of the table below: the request to send, its input and output buffer size, and how it
// must end.
struct Served {
  const char* name;
  uint32_t code;
  Bytes in;
  // Size of the output buffer passed with the request; the reported byte count can be smaller, as
  // the string-out row shows.
  uint32_t outLen;
  bool ok;
  uint32_t error;
  uint32_t bytes;
};

// Every request that ends at once, with buffers that are right for it.
TEST_F(DispatchTest, ServesEveryImmediateRequestOfTheInterface) {
  // The rows differ in more than code: an IRQ poll with nothing latched fails with
  // kPollNothingLatched instead of succeeding, string in reports its whole 6-byte buffer while
  // string out reports 0, and DMA control reports 0 bytes.
  const Served cases[] = {
      {"query info", IOCTL_QUERY_INFO, {}, 8, true, 0, 8},
      {"BAR base", IOCTL_QUERY_BAR_BASE, Le32(1), 4, true, 0, 4},
      {"IRQ abort", IOCTL_IRQ_WAIT_ABORT, {}, 0, true, 0, 0},
      {"IRQ poll, nothing latched", IOCTL_IRQ_POLL, {}, 0, false, kPollNothingLatched, 0},
      {"port in", IOCTL_PORT_IN, PortOp(0x10, 4), 8, true, 0, 8},
      {"port out", IOCTL_PORT_OUT, PortOp(0x10, 4, 7), 8, true, 0, 8},
      {"string in", IOCTL_PIO_INSTR, PortOp(0x10, 2), 6, true, 0, 6},
      {"string out", IOCTL_PIO_OUTSTR, PortOp(0x10, 2), 6, true, 0, 0},
      {"DMA control", IOCTL_DMA_PIONG_CONTROL, {kDmaStop}, 1, true, 0, 0},
  };
  // One handle serves every row, so the rows share the card's state and run in table order.
  File file = OpenCard(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must end at once, so `pending` is checked before the outcome fields.
    const plat::IoResult r = Call(*file, c.code, c.in, c.outLen);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.bytes, c.bytes);
  }
}

// Waiting for an interrupt and reading DMA rows are the overlapped requests: with nothing latched
// and the transfer stopped, each stays queued instead of ending.
TEST_F(DispatchTest, OverlappedRequestsStayPending) {
  File file = OpenCard(0);
  Bytes buffer(16);
  for (const uint32_t code : {IOCTL_IRQ_WAIT_BEGIN, IOCTL_DMA_PIONG_READ}) {
    // A sink of its own per code, so the Done check sees only that request; the shared buffer is
    // not written while the read pends.
    auto sink = std::make_shared<FakeSink>();
    const plat::IoResult r = file->Control(code, nullptr, 0, buffer.data(), 16, sink);
    EXPECT_TRUE(r.pending) << std::hex << code;
    // Counted per card and per code, so each pass sees exactly one even though the first request
    // is still queued.
    EXPECT_EQ(PendingRequests(0, code), 1u);
    EXPECT_FALSE(sink->Done());
  }
  // Closing ends both pending requests while the buffer and sinks still exist.
  file->Close();
}

// Codes inside the driver's function range get ERROR_NOT_SUPPORTED, not ERROR_INVALID_FUNCTION.
// That includes both ends of the range and a served function with changed method bits: the low two
// bits of a control code are the transfer method.
TEST_F(DispatchTest, DriverRangeCodesAreKnownButNotSupported) {
  // The library declares these requests and never sends them; other functions of the
  // driver's range are known too.
  const uint32_t codes[] = {
      RequestCode(0x824, kDirectOut, kReadAccess),  // IOCTL_PORT_INSTR
      RequestCode(0x826, kDirectIn, kWriteAccess),  // IOCTL_PORTMB_OUT
      RequestCode(0x828, kBuffered, kReadAccess),   // IOCTL_MEM_IN
      RequestCode(0x82A, kBuffered, kWriteAccess),  // IOCTL_MEM_OUT
      RequestCode(0x830, kBuffered, kWriteAccess),  // IOCTL_SET_COS_SCHEME
      RequestCode(0x813, kBuffered, kAnyAccess),    // IOCTL_FORGET_IRP
      RequestCode(0x850, kBuffered, kReadAccess),   // IOCTL_GET_BENCH
      RequestCode(kFirstFunction, kDirectIn, kAnyAccess),
      RequestCode(kLastFunction, kBuffered, kAnyAccess),
      IOCTL_PORT_IN | 3,  // a served function with a method it does not use
  };
  // Every code gets the same well-formed port input and 8-byte output, so only the code decides
  // the outcome.
  File file = OpenCard(0);
  for (const uint32_t code : codes) {
    const plat::IoResult r = Call(*file, code, PortOp(0, 4), 8);
    EXPECT_FALSE(r.ok) << std::hex << code;
    EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_NOT_SUPPORTED)) << std::hex << code;
  }
}

// Codes outside the driver's device type or function range fail with ERROR_INVALID_FUNCTION. That
// includes the functions just below and just above the range.
TEST_F(DispatchTest, CodesOutsideTheDriverAreInvalidFunctions) {
  const uint32_t codes[] = {
      0,
      0x00220000,                                   // another device type
      0x80FE6080,                                   // a neighbouring device type
      RequestCode(kFirstFunction - 1, kBuffered, kAnyAccess),
      RequestCode(kLastFunction + 1, kBuffered, kAnyAccess),
      RequestCode(0x000, kBuffered, kAnyAccess),
  };
  File file = OpenCard(0);
  for (const uint32_t code : codes) {
    const plat::IoResult r = Call(*file, code, PortOp(0, 4), 8);
    EXPECT_FALSE(r.ok) << std::hex << code;
    EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_INVALID_FUNCTION)) << std::hex << code;
  }
}

// The access bits in a code are checked against the handle's access: port in and the info query
// need read, port out needs write, and the IRQ abort needs none.
TEST_F(DispatchTest, RequestsNeedTheAccessTheirCodeNames) {
  File reader = OpenCard(0, GENERIC_READ);
  File writer = OpenCard(0, GENERIC_WRITE);
  // Opened with no access at all, so only codes that name any access pass.
  File neither = OpenCard(0, 0);
  EXPECT_TRUE(PortIn(*reader, 0x10, 4).result.ok);
  EXPECT_EQ(PortOut(*reader, 0x10, 4, 1).error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(PortOut(*writer, 0x10, 4, 1).ok);
  EXPECT_EQ(PortIn(*writer, 0x10, 4).result.error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Call(*neither, IOCTL_IRQ_WAIT_ABORT).ok);  // any access
  EXPECT_EQ(Call(*neither, IOCTL_QUERY_INFO, {}, 8).error, static_cast<uint32_t>(ERROR_ACCESS_DENIED));
}

TEST_F(DispatchTest, ShareModesFollowTheObjectManagersRule) {
  // Both opens share read and write, which is how several handles can coexist on one card.
  const uint32_t rw = GENERIC_READ | GENERIC_WRITE, shared = FILE_SHARE_READ | FILE_SHARE_WRITE;
  File a = OpenCard(0, rw, shared);
  File b = OpenCard(0, rw, shared);  // how the library opens: any number of times
  File c;
  // Share mode 0 asks for exclusive use, which clashes with the two opens already on card 0.
  EXPECT_EQ(TryOpen(0, rw, 0, c), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  // This open shares only read, but the existing opens hold write access, so it is refused too.
  EXPECT_EQ(TryOpen(0, GENERIC_READ, FILE_SHARE_READ, c),
            static_cast<uint32_t>(ERROR_SHARING_VIOLATION));  // others already write
  EXPECT_EQ(TryOpen(1, rw, 0, c), 0u) << "the other card is free";
  File d;
  // c shares nothing, so any further open of card 1 is refused, whatever it shares.
  EXPECT_EQ(TryOpen(1, GENERIC_READ, shared, d), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  // Close alone ends the exclusive open; reset only drops the handle object.
  c->Close();
  c.reset();
  EXPECT_EQ(TryOpen(1, GENERIC_READ, shared, d), 0u) << "closing ended the exclusive open";
  // Only after both shared opens are closed does an exclusive open of card 0 succeed.
  a->Close();
  b->Close();
  File e;
  EXPECT_EQ(TryOpen(0, rw, 0, e), 0u);
}

TEST_F(DispatchTest, InterfacesNameEveryCardUniquelyUnderTheClass) {
  // Three cards, two with the same device word, so any uniqueness must come from more than that
  // word.
  InstallMachine(Machine({TestCard(0xC0E8), TestCard(0xC0E8), TestCard(0x4CE8)}));
  const auto interfaces = plat::SimulatedDriverBackend().Interfaces();
  ASSERT_EQ(interfaces.size(), 3u);
  std::set<std::u16string> paths;
  for (size_t i = 0; i < interfaces.size(); ++i) {
    EXPECT_TRUE(IsEqualGUID(interfaces[i].classGuid, KestrinClassGuid));
    EXPECT_EQ(interfaces[i].path, CardPath(i));
    // Paths have the PCI prefix with the device part following, and end with the interface class
    // GUID in braces.
    EXPECT_TRUE(interfaces[i].path.starts_with(u"\\\\?\\pci#ven_1b7a&dev_"));
    EXPECT_TRUE(interfaces[i].path.ends_with(u"{e77894a2-697f-11d0-958e-af1fdadb2f1b}"));
    paths.insert(interfaces[i].path);
  }
  // Collecting the paths into a set shows that each is distinct.
  EXPECT_EQ(paths.size(), 3u) << "two cards with one device ID still differ";
  // Stable: the same machine again gives the same paths.
  InstallMachine(Machine({TestCard(0xC0E8), TestCard(0xC0E8), TestCard(0x4CE8)}));
  // Installing an equal machine gives equal paths: a path depends only on the machine description
  // and the card's place in it.
  EXPECT_EQ(CardPath(1), interfaces[1].path);
}

// Path lookup ignores case; an unknown path fails with ERROR_FILE_NOT_FOUND.
TEST_F(DispatchTest, OpenFindsPathsWithoutRegardToCase) {
  std::u16string path = CardPath(0);
  // Subtracting 0x20 turns 'a'..'z' into 'A'..'Z'; other characters stay, so only letter case
  // differs from the listed path.
  for (auto& c : path)
    if (c >= u'a' && c <= u'z') c -= 0x20;
  File file;
  // Open returns 0 on success and otherwise the error code, as TryOpen does.
  EXPECT_EQ(plat::SimulatedDriverBackend().Open(path, GENERIC_READ, FILE_SHARE_READ, 0, file), 0u);
  EXPECT_EQ(plat::SimulatedDriverBackend().Open(u"\\\\?\\pci#nothing", GENERIC_READ, 0, 0, file),
            static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

// Replacing the machine aborts the old handle's pending read and leaves the handle dead. Its later
// requests fail with kDeviceGone, while a handle opened afterwards reaches the new card.
TEST_F(DispatchTest, HandlesOfAReplacedMachineFailEveryRequest) {
  File file = OpenCard(0);
  Bytes buffer(8);
  auto sink = std::make_shared<FakeSink>();
  // Stopped by default, so the read stays pending until the machine is replaced.
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, buffer.data(), 8, sink).pending);
  InstallMachine(Machine({TestCard()}));
  ASSERT_TRUE(sink->WaitDone());
  EXPECT_EQ(sink->error(), static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  const plat::IoResult r = PortIn(*file, 0x0C, 4).result;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kDeviceGone);
  EXPECT_TRUE(PortIn(*OpenCard(0), 0x0C, 4).result.ok) << "the new card answers";
}

// Each request adds one entry in the order sent, failures and pending ones included. A pending
// entry is later completed in place.
TEST_F(DispatchTest, TraceRecordsEveryRequestAndHowItEnded) {
  File file = OpenCard(1);
  // Cleared after opening, so the trace holds only the three requests below.
  ClearTrace();
  PortOut(*file, 0x100, 2, 0xBEEF);
  // A code outside the driver, sent with no buffers, must still be traced with its failure status.
  Call(*file, 0x00220000);
  Bytes rows(8);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, rows.data(), 8, sink).pending);
  auto trace = Trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].card, 1u);
  EXPECT_EQ(trace[0].code, IOCTL_PORT_OUT);
  EXPECT_EQ(trace[0].input, PortOp(0x100, 2, 0xBEEF));
  // PortOut sends an 8-byte output buffer and the driver echoes the port operation into it, so
  // output equals input.
  EXPECT_EQ(trace[0].outputLength, 8u);
  EXPECT_FALSE(trace[0].pending);
  EXPECT_TRUE(trace[0].ok);
  EXPECT_EQ(trace[0].output, PortOp(0x100, 2, 0xBEEF));
  EXPECT_FALSE(trace[1].ok);
  EXPECT_EQ(trace[1].status, static_cast<uint32_t>(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(trace[2].pending);
  EXPECT_FALSE(trace[2].completed);

  // Starting the transfer and feeding two 4-byte rows fills the 8-byte read.
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  FeedRows(1, 0, {0x11111111, 0x22222222});
  ASSERT_TRUE(sink->WaitDone());
  // Index 2 is still the read, although the control request was traced after it, so the entry is
  // updated in place rather than appended.
  trace = Trace();
  EXPECT_TRUE(trace[2].completed);
  EXPECT_TRUE(trace[2].ok);
  EXPECT_EQ(trace[2].bytes, 8u);
  EXPECT_EQ(trace[2].output, rows);
}

// Nanoseconds on the steady clock, the clock the trace stamps use.
uint64_t SteadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Each entry carries the steady clock, in nanoseconds, of the moment the driver took it; a
// pause between two requests is a lower bound on the difference of their stamps.
TEST_F(DispatchTest, TraceEntriesCarryTheSteadyClockOfTheirStart) {
  File file = OpenCard(0);
  ClearTrace();
  // before and between bracket the first request, so its stamp must fall inside them.
  const uint64_t before = SteadyNs();
  PortOut(*file, 0x100, 4, 1);
  const uint64_t between = SteadyNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Bytes rows(4);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(file->Control(IOCTL_DMA_PIONG_READ, nullptr, 0, rows.data(), 4, sink).pending);
  // Taken after the read was queued; the read's stamp must not exceed it although the read
  // completes much later.
  const uint64_t started = SteadyNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Call(*file, IOCTL_DMA_PIONG_CONTROL, {kDmaStart});
  FeedRows(0, 0, {7});
  ASSERT_TRUE(sink->WaitDone());
  const uint64_t after = SteadyNs();

  const auto trace = Trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_GE(trace[0].timeNs, before);
  EXPECT_LE(trace[0].timeNs, between);
  // 2 ms is 2,000,000 ns; the sleep sits between the first and second request, so their stamps
  // differ by at least that.
  EXPECT_GE(trace[1].timeNs - trace[0].timeNs, 2'000'000u) << "the pause shows";
  EXPECT_LE(trace[1].timeNs, started) << "a pending request keeps the time it started";
  // The third entry is the start byte, sent after the second sleep.
  EXPECT_GE(trace[2].timeNs - trace[1].timeNs, 2'000'000u);
  EXPECT_LE(trace[2].timeNs, after);
}

TEST_F(DispatchTest, TraceKeepsTheNewestEntriesUpToItsCapacity) {
  // Capacity starts at kDefaultTraceCapacity in each test, before any change.
  EXPECT_EQ(TraceCapacity(), kDefaultTraceCapacity);
  File file = OpenCard(0);
  SetTraceCapacity(3);
  // Five writes carrying values 0 to 4 into a trace of three entries: the oldest two are dropped.
  for (uint32_t i = 0; i < 5; ++i) PortOut(*file, 0x100, 4, i);
  auto trace = Trace();
  ASSERT_EQ(trace.size(), 3u);
  // Byte 4 of a port-op input holds its value, so the oldest entry kept is the write of 2.
  EXPECT_EQ(Load32(trace.front().input.data() + 4), 2u);
  // A capacity set in one test must not outlive that test's machine change only by accident: it is
  // kept across InstallMachine.
  InstallMachine(Machine({TestCard()}));
  EXPECT_EQ(TraceCapacity(), 3u) << "a new machine keeps the capacity";
  // Capacity 0 records nothing at all.
  SetTraceCapacity(0);
  PortOut(*OpenCard(0), 0x100, 4, 9);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(TraceCapacity(), 0u);
}

TEST_F(DispatchTest, CardsWithoutEnvironmentOrInstallAreNone) {
  // With the machine cleared, there are no cards, no interfaces, and CardPath gives an empty path
  // for index 0.
  ClearMachine();
  EXPECT_EQ(CardCount(), 0u);
  EXPECT_TRUE(plat::SimulatedDriverBackend().Interfaces().empty());
  EXPECT_TRUE(CardPath(0).empty());
}

}  // namespace
}  // namespace simtest

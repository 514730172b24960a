// Card discovery and the board table, each case on a fresh load of its own machine.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Core.h"
#include "CoreExports.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// One row of the device-ID table: what discovery must record for an accepted card. With readsClock
// set, BaseClock comes from a 4-byte read of BaseClockOffset; otherwise it is the fixed
// 10'000'000. dacCount is both DACCt and the length of LastDACRanges.
struct Expected {
  bool readsClock;
  TImmediateMode immediate;
  TRegisterMap registers;
  TDIOLayout dio;
  uint32_t dacCount;
  bool continuousWords;  // 0xFCEE written to both start/stop words
};

// R10 is the only row that reads no clock, and RC is the only row that writes the start/stop
// words. K8 is the only row with 8 DACs instead of 4.
constexpr Expected R10{false, imNative16, rmRuvo, dlNonM, 4, false};
constexpr Expected RC{true, imNative16, rmRuvo, dlNonM, 4, true};
constexpr Expected ZR{true, imNative32, rmZulen, dlRuvo, 4, false};
constexpr Expected TR{true, imNative32, rmTramel, dlTramel, 4, false};
constexpr Expected ZN{true, imNative32, rmZulen, dlNonM, 4, false};
constexpr Expected K8{true, imNative32, rmKorvane, dlNonM, 8, false};
constexpr Expected K4{true, imNative32, rmKorvane, dlNonM, 4, false};

// One card of the boundary test, installed as card i in table order. row is what its board entry
// must hold, or nullopt when discovery must leave it out of Dev.
struct IdCase {
  uint32_t id;
  std::optional<Expected> row;  // nullopt: rejected
};

// Every range of the device-ID table with its ends and the rejected neighbours.
const IdCase kIdCases[] = {
    {0x0C3F, {}},     {0x0C40, R10},    {0x0C41, {}},     {0x0E62, {}},     {0x0E63, R10},
    {0x0E64, {}},     {0x00010C40, {}},  // low 16 bits listed, bit 16 set
    {0x80000E63, {}}, {0x8257, {}},     {0x8258, RC},     {0x825A, RC},     {0x825B, {}},
    {0x825C, ZN},     {0x825E, ZN},     {0x825F, {}},     {0x82E7, {}},     {0x82E8, RC},
    {0x82EA, RC},     {0x82EB, {}},     {0x82EC, ZN},     {0x82EE, ZN},     {0x82EF, {}},
    {0xC257, {}},     {0xC258, RC},     {0xC25A, RC},     {0xC25B, {}},     {0xC25C, ZN},
    {0xC25E, ZN},     {0xC25F, {}},     {0xC2E7, {}},     {0xC2E8, RC},     {0xC2EA, RC},
    {0xC2EB, {}},     {0xC2EC, ZN},     {0xC2EF, ZN},     {0xC2F0, {}},     {0x8057, {}},
    {0x8058, ZR},     {0x805A, ZR},     {0x805B, {}},     {0x805C, TR},     {0x805E, TR},
    {0x805F, {}},     {0x80E7, {}},     {0x80E8, ZR},     {0x80EA, ZR},     {0x80EB, {}},
    {0x80EC, TR},     {0x80EE, TR},     {0x80EF, {}},     {0xC057, {}},     {0xC058, ZR},
    {0xC05A, ZR},     {0xC05B, {}},     {0xC05C, TR},     {0xC05E, TR},     {0xC05F, {}},
    {0xC0E7, {}},     {0xC0E8, ZR},     {0xC0EB, ZR},     {0xC0EC, TR},     {0xC0EF, TR},
    {0xC0F0, {}},     {0x4CE7, {}},     {0x4CE8, K8},     {0x4CE9, {}},     {0x4CD7, {}},
    {0x4CD8, K4},     {0x4CD9, {}},     {0xCE4F, {}},     {0xCE50, K8},     {0xCE52, K8},
    {0xCE53, {}},     {0xCEE7, {}},     {0xCEE8, K8},     {0xCEEA, K8},     {0xCEEB, {}},
    {0xCE89, {}},     {0xCE8A, K4},     {0xCE8B, K4},     {0xCE8C, {}},     {0xCE97, {}},
    {0xCE98, K4},     {0xCE99, {}},     {0xCED7, {}},     {0xCED8, K4},     {0xCEDA, K4},
    {0xCEDB, {}},     {0x00000000, {}}, {0xFFFFFFFF, {}}, {0x0001C0EB, {}},
};

// Clock register value of card i: distinct, and never the fixed 10 MHz.
uint32_t ClockOf(size_t card) { return 1'000'003u + 7u * static_cast<uint32_t>(card); }

// Each test starts and ends with the library state unloaded. The handle count taken after the
// first unload is the baseline, so TearDown fails if any handle the library opened survives its
// unload.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Unloads first, so the baseline is taken with no library state loaded and handles from an
  // earlier load are not counted as the library's own.
  void SetUp() override {
    UnloadLibraryState();
    baseHandles_ = PlatOpenHandleCount();
  }
  void TearDown() override {
    UnloadLibraryState();
    EXPECT_EQ(PlatOpenHandleCount(), baseHandles_) << "handles left open";
  }

  // Opened handles of the library beyond those before the test.
  uint32_t LibraryHandles() const { return PlatOpenHandleCount() - baseHandles_; }

  // The open-handle count seen by SetUp. LibraryHandles and TearDown both measure against it.
  uint32_t baseHandles_ = 0;
};

// Keeps only the requests sent to one card, in the order they were sent. The tests rely on that
// order, for example that the query comes before any register access.
std::vector<ksim::TraceEntry> TraceOfCard(size_t card) {
  std::vector<ksim::TraceEntry> entries;
  for (const ksim::TraceEntry& e : ksim::Trace())
    if (e.card == card) entries.push_back(e);
  return entries;
}

}  // namespace

// Installs one card per table entry, card i reporting clock ClockOf(i), and runs discovery once
// over all of them. Each card is then checked through its own trace, and each accepted card
// through its entry in Dev.
TEST_F(DiscoveryTest, DeviceIdTableAtEveryRangeBoundary) {
  std::vector<ksim::CardDescription> cards;
  for (size_t i = 0; i < std::size(kIdCases); ++i)
    cards.push_back(Card(kIdCases[i].id, ClockOf(i)));
  InstallCards(cards);
  RestartLibrary();

  // Counts accepted cards only, because rejected cards take no slot. For example, card 0 (0x0C3F)
  // is rejected and card 1 (0x0C40) is accepted, so card 1 is matched with Dev[0].
  size_t iBoard = 0;
  for (size_t card = 0; card < std::size(kIdCases); ++card) {
    const IdCase& c = kIdCases[card];
    SCOPED_TRACE(testing::Message() << "device ID 0x" << std::hex << c.id);
    const std::vector<ksim::TraceEntry> trace = TraceOfCard(card);
    // Every card, accepted or not, is first identified by IOCTL_QUERY_INFO.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0].code, IOCTL_QUERY_INFO);
    if (!c.row) {
      EXPECT_EQ(trace.size(), 1u) << "a rejected card gets no register access";
      continue;
    }
    ASSERT_LT(iBoard, Dev.size());
    const TDeviceData& board = Dev[iBoard];
    const Expected& row = *c.row;
    EXPECT_EQ(board.SymbolicLink, ksim::CardPath(card));
    EXPECT_EQ(board.DeviceID, c.id);
    // ClockOf never yields 10'000'000, so a fixed clock cannot pass by chance. For example, card 1
    // (0x0C40, row R10) holds 1'000'010 in its register but must report 10'000'000.
    EXPECT_EQ(board.BaseClock, row.readsClock ? ClockOf(card) : 10'000'000u);
    EXPECT_EQ(board.ImmediateMode, row.immediate);
    EXPECT_EQ(board.RegisterMap, row.registers);
    EXPECT_EQ(board.DIOLayout, row.dio);
    EXPECT_EQ(board.DACCt, row.dacCount);
    // One 0xFFFFFFFF per DAC: 8 entries for K8 rows, 4 for every other row.
    EXPECT_EQ(board.LastDACRanges, std::vector<uint32_t>(row.dacCount, 0xFFFFFFFF));
    EXPECT_NE(board.hDevice, INVALID_HANDLE_VALUE);
    EXPECT_NE(board.hThreadingMutex, INVALID_HANDLE_VALUE);
    // Every sequencer slot of a new board starts with auto chunking, no callback and no thread,
    // and has a mutex of its own.
    for (const TSequencerAcq& seq : board.SequencerAcq) {
      EXPECT_EQ(seq.ChunkingType, ctAuto);
      EXPECT_EQ(seq.ChunkingScalar, 0u);
      EXPECT_EQ(seq.CallbackType, ctNone);
      EXPECT_EQ(seq.pCallback, nullptr);
      EXPECT_FALSE(seq.bInCallback);
      EXPECT_NE(seq.hThreadingMutex, INVALID_HANDLE_VALUE);
      EXPECT_EQ(seq.AcquireThread, nullptr);
    }

    // The register accesses of the row, in order.
    size_t next = 1;
    // next indexes the card's trace after the query at position 0. The expected accesses come in
    // this order: the clock read, then the start/stop writes.
    if (row.readsClock) {
      ASSERT_GT(trace.size(), next);
      EXPECT_EQ(trace[next].code, IOCTL_PORT_IN);
      const SentPortOp op = DecodePortOp(trace[next].input);
      EXPECT_EQ(op.Addr, BaseClockOffset);
      EXPECT_EQ(op.Size, 4);
      ++next;
    }
    // Two 16-bit writes of 0xFCEE, to 0x38 and then to 0x3C. PeekRegister confirms that the
    // simulated card stored them.
    if (row.continuousWords) {
      for (uint32_t offset : {0x38u, 0x3Cu}) {
        ASSERT_GT(trace.size(), next);
        EXPECT_EQ(trace[next].code, IOCTL_PORT_OUT);
        const SentPortOp op = DecodePortOp(trace[next].input);
        EXPECT_EQ(op.Addr, offset);
        EXPECT_EQ(op.Size, 2);
        EXPECT_EQ(op.Data32, 0xFCEEu);
        EXPECT_EQ(ksim::PeekRegister(card, offset, 2), 0xFCEEu);
        ++next;
      }
    }
    // The trace length must match exactly, so any further request to the card fails the case.
    EXPECT_EQ(trace.size(), next) << "no other request";
    ++iBoard;
  }
  EXPECT_EQ(Dev.size(), iBoard);
  // Measured against the baseline, so handles that discovery opened for rejected cards must
  // already be closed.
  EXPECT_EQ(LibraryHandles(), 4 * iBoard) << "device handle and three mutexes per board";
}

// Card 1 fails at one stage of discovery and must be dropped. Card 2 must then become board 1. Its
// path and its clock 2222 (not card 1's 1111) show that slot 1 holds nothing left from the
// rejected card.
TEST_F(DiscoveryTest, ARejectedDeviceLeavesItsSlotToTheNextCard) {
  enum Fault {
    UnknownId,
    OpenFails,
    QueryFails,
    QueryFailsWithoutCode,
    QueryShort,
    QueryEmpty,
    DetailFails,
    DetailSizeZero
  };
  struct Case {
    const char* name;
    Fault fault;
    // Decides what card 1's trace must hold: exactly one QUERY_INFO if it was opened, otherwise no
    // request at all.
    bool opened;  // the device was opened (and must be closed again)
  };
  const Case cases[] = {
      {"unknown device ID", UnknownId, true},
      {"device cannot be opened", OpenFails, false},
      {"device query fails", QueryFails, true},
      {"device query fails without a code", QueryFailsWithoutCode, true},
      {"device query answers 7 bytes", QueryShort, true},
      {"device query answers nothing", QueryEmpty, true},
      {"detail query fails", DetailFails, false},
      {"detail size query reports 0", DetailSizeZero, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Card 1 is 0x805C (a TR row the table accepts) except in the UnknownId case, so each other
    // case is rejected only by its injected fault.
    InstallCards(
        {Card(0x0C40), Card(c.fault == UnknownId ? 0x1234 : 0x805C, 1111), Card(0x8058, 2222)});
    // Faults target card index 1. They are installed after InstallCards and before RestartLibrary,
    // so discovery meets them.
    switch (c.fault) {
      case UnknownId:
        break;
      case OpenFails:
        ksim::FailOpen(1, ERROR_ACCESS_DENIED);
        break;
      case QueryFails:
        ksim::FailRequest(1, {IOCTL_QUERY_INFO, false, 1117, 1});
        break;
      case QueryFailsWithoutCode:
        // The same failure with error 0: the card must be rejected even when the failure carries
        // no error code.
        ksim::FailRequest(1, {IOCTL_QUERY_INFO, false, 0, 1});
        break;
      case QueryShort:
        ksim::ShortQuery(1, 7);
        break;
      case QueryEmpty:
        ksim::ShortQuery(1, 0);
        break;
      case DetailFails:
        ksim::FailDetailQuery(1);
        break;
      case DetailSizeZero:
        ksim::ZeroDetailSize(1);
        break;
    }
    RestartLibrary();

    ASSERT_EQ(Dev.size(), 2u);
    EXPECT_EQ(Dev[0].DeviceID, 0x0C40u);
    EXPECT_EQ(Dev[1].DeviceID, 0x8058u);
    EXPECT_EQ(Dev[1].SymbolicLink, ksim::CardPath(2));
    EXPECT_EQ(Dev[1].BaseClock, 2222u) << "the third card's clock read went to board 1";
    // 8 = 4 handles per board × 2 boards. Any handle still open for card 1 would raise the count.
    EXPECT_EQ(LibraryHandles(), 8u) << "the rejected device's handle is closed";
    const std::vector<ksim::TraceEntry> trace = TraceOfCard(1);
    if (c.opened) {
      ASSERT_EQ(trace.size(), 1u);
      EXPECT_EQ(trace[0].code, IOCTL_QUERY_INFO);
    } else {
      EXPECT_TRUE(trace.empty());
    }
    // Each iteration unloads its own state, so the next RestartLibrary starts fresh and TearDown
    // checks the handles of the last iteration.
    UnloadLibraryState();
  }
}

// Discovery does not merge cards by device ID. Each card keeps its own path, clock and start/stop
// words.
TEST_F(DiscoveryTest, TwoCardsWithTheSameIdAreBothAccepted) {
  InstallCards({Card(0x8258, 3333), Card(0x8258, 4444)});
  RestartLibrary();
  ASSERT_EQ(Dev.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Dev[i].DeviceID, 0x8258u);
    EXPECT_EQ(Dev[i].SymbolicLink, ksim::CardPath(i));
    EXPECT_EQ(ksim::PeekRegister(i, 0x38, 2), 0xFCEEu);
    EXPECT_EQ(ksim::PeekRegister(i, 0x3C, 2), 0xFCEEu);
  }
  EXPECT_EQ(Dev[0].BaseClock, 3333u);
  EXPECT_EQ(Dev[1].BaseClock, 4444u);
}

// A failed clock read or a failed start/stop write does not reject the card. With a failed PORT_IN
// the clock is 0xAA55AA55 whether or not an error code is set. With a failed PORT_OUT the clock
// read of 5555 still stands.
TEST_F(DiscoveryTest, FailedClassifyingAccessesAreNotExamined) {
  struct Case {
    uint32_t deviceId;
    uint32_t failingCode;
    uint32_t error;
    uint32_t baseClock;
  };
  const Case cases[] = {
      {0x8058, IOCTL_PORT_IN, 1117, 0xAA55AA55},  // the failure value stays
      {0x8058, IOCTL_PORT_IN, 0, 0xAA55AA55},
      {0x8258, IOCTL_PORT_OUT, 1117, 5555},  // failed start/stop writes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.deviceId << " " << c.failingCode);
    InstallCards({Card(c.deviceId, 5555)});
    ksim::FailRequest(0, {c.failingCode, false, c.error});
    RestartLibrary();
    ASSERT_EQ(Dev.size(), 1u) << "the card is accepted all the same";
    EXPECT_EQ(Dev[0].BaseClock, c.baseClock);
    UnloadLibraryState();
  }
}

// 0x0E63 is an R10 row, so the register clock 5555 is ignored and no PORT_IN is sent at all.
TEST_F(DiscoveryTest, FixedClockCardsReadNoClock) {
  InstallCards({Card(0x0E63, 5555)});
  RestartLibrary();
  ASSERT_EQ(Dev.size(), 1u);
  EXPECT_EQ(Dev[0].BaseClock, 10'000'000u);
  EXPECT_TRUE(TraceOf(IOCTL_PORT_IN).empty());
}

// With no cards, OS detection still runs (OS leaves osDunno), but no handle is opened.
TEST_F(DiscoveryTest, NoCardsGiveAnEmptyTable) {
  InstallCards({});
  RestartLibrary();
  EXPECT_TRUE(Dev.empty());
  EXPECT_NE(OS, osDunno);
  EXPECT_EQ(LibraryHandles(), 0u);
}

// 0x1234 is rejected, leaving three boards and 12 handles. The trace is cleared so that only
// requests sent during detach are seen. The Dev entries stay after process detach, with every
// handle field set to INVALID_HANDLE_VALUE.
TEST_F(DiscoveryTest, DetachClosesFourHandlesPerBoardAndNothingElse) {
  InstallCards({Card(0x0C40), Card(0x1234), Card(0xCE50), Card(0x805C)});
  RestartLibrary();
  ASSERT_EQ(Dev.size(), 3u);
  EXPECT_EQ(LibraryHandles(), 12u);
  ksim::ClearTrace();

  DLLProc(DLL_THREAD_ATTACH);  // ignored
  DLLProc(DLL_THREAD_DETACH);
  EXPECT_EQ(LibraryHandles(), 12u);

  DLLProc(DLL_PROCESS_DETACH);
  EXPECT_EQ(LibraryHandles(), 0u);
  EXPECT_TRUE(ksim::Trace().empty()) << "shutdown sends no request";
  for (const TDeviceData& board : Dev) {
    EXPECT_EQ(board.hDevice, INVALID_HANDLE_VALUE);
    EXPECT_EQ(board.hThreadingMutex, INVALID_HANDLE_VALUE);
    for (const TSequencerAcq& seq : board.SequencerAcq)
      EXPECT_EQ(seq.hThreadingMutex, INVALID_HANDLE_VALUE);
  }
}

// Calls GetDevicePaths directly, without restarting the library. Card 1's detail query fails, so
// its path is skipped and the other two keep their enumeration order.
TEST_F(DiscoveryTest, DevicePathsComeInEnumerationOrder) {
  InstallCards({Card(0x0C40), Card(0x0C40), Card(0x0C40)});
  ksim::FailDetailQuery(1);
  const TStringArray16 paths = GetDevicePaths(KestrinClassGUID);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], ksim::CardPath(0));
  EXPECT_EQ(paths[1], ksim::CardPath(2));
  EXPECT_EQ(PlatOpenDeviceInfoListCount(), 0u) << "the device-information list is destroyed";

  // A class that no simulated card belongs to yields no paths.
  const GUID otherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_TRUE(GetDevicePaths(otherClass).empty());
}

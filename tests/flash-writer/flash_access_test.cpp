// The card flash access layer against the simulated cards, through the real library.
// Runs on the two-card machine of machines/two-cards (card 0: 0x8258, card 1: 0xCE50), whose
// flash lives in memory; each test sets the flash content it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>

#include "FlashAccess.h"
#include "FlashTrace.h"
#include "TarnokImports.h"
#include "cards/CardDefinition.h"
#include "kestrin-sim/control.h"
#include "kestrin-sim/requests.h"
#include "platform/win32.h"

using namespace flash_test;

namespace {

constexpr uint32_t kCard0Id = 0x8258;

int64_t Counter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

uint64_t SteadyNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The protocol's pauses, in nanoseconds: a data read after its address, any access after a
// write strobe, and any access after the erase.
constexpr uint64_t kReadPauseNs = 4'000;
constexpr uint64_t kProgramPauseNs = 8'000;
constexpr uint64_t kErasePauseNs = uint64_t{EraseSettleMs} * 1'000'000;

// One kind of pause as the driver saw it: how often it came and the shortest one.
struct Pause {
  size_t count = 0;
  uint64_t shortestNs = UINT64_MAX;
  size_t at = 0;  // the access that starts the shortest one
  void Add(size_t k, uint64_t gap) {
    ++count;
    if (gap < shortestNs) shortestNs = gap, at = k;
  }
};
struct Pauses {
  Pause read, program, erase;
};

// Measures the pauses between the accesses from their trace times: after an address selected
// for a read until the data read, after a strobe and after the second erase word until the
// next access (whatever it is).
Pauses PausesOf(const std::vector<Access>& accesses, const std::vector<uint64_t>& times) {
  Pauses pauses;
  for (size_t k = 0; k + 1 < accesses.size(); ++k) {
    const Access& a = accesses[k];
    const uint64_t gap = times[k + 1] - times[k];
    if (a.write && a.offset == FlashAddressOffset && (a.data & FlashWriteStrobe) != 0)
      pauses.program.Add(k, gap);
    else if (a.write && a.offset == FlashAddressOffset && accesses[k + 1] == In(FlashDataOffset))
      pauses.read.Add(k, gap);
    else if (a == Out(FlashEraseOffset, FlashEraseWord2))
      pauses.erase.Add(k, gap);
  }
  return pauses;
}

// What a whole-area write (or, with `image` null, an erase) sends to card 0, in order: save
// the upper half, erase, program it back, program the image, read both halves back.
std::vector<Access> WriteProtocol(const TFlashBuf& upper, const TFlashBuf* image) {
  std::vector<Access> expected;
  const auto read = [&](uint32_t base) {
    for (uint32_t i = FlashAreaSize; i-- > 0;)
      expected.insert(expected.end(), {Out(0x70, base + i), In(0x74)});
  };
  const auto program = [&](uint32_t base, const TFlashBuf& data) {
    for (uint32_t i = FlashAreaSize; i-- > 0;)
      expected.insert(expected.end(), {Out(0x74, data[i]), Out(0x70, FlashWriteStrobe | (base + i))});
  };
  read(PreservedBase);
  expected.push_back(Out(0x78, FlashEraseWord1 | kCard0Id));
  expected.push_back(Out(0x78, FlashEraseWord2));
  program(PreservedBase, upper);
  if (image != nullptr) {
    program(0, *image);
    read(0);
  }
  read(PreservedBase);
  return expected;
}

// Compares two long access lists, reporting the first difference only.
void ExpectAccesses(const std::vector<Access>& actual, const std::vector<Access>& expected) {
  EXPECT_EQ(actual.size(), expected.size());
  const size_t n = std::min(actual.size(), expected.size());
  for (size_t k = 0; k < n; ++k) {
    if (actual[k] == expected[k]) continue;
    ADD_FAILURE() << "access " << k << " of " << expected.size() << " differs: offset 0x"
                  << std::hex << actual[k].offset << " data 0x" << actual[k].data
                  << " ok " << actual[k].ok << ", expected offset 0x" << expected[k].offset
                  << " data 0x" << expected[k].data << " ok " << expected[k].ok;
    return;
  }
}

class FlashAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BRD_GetHighestBoardIndex(), 1u)
        << "needs KESTRIN_MACHINE naming tests/flash-writer/machines/two-cards";
    ksim::ClearFaults();
    traceCapacity_ = ksim::TraceCapacity();
    ksim::SetTraceCapacity(kWholeWriteTrace);
    ksim::ClearTrace();
    // One entry more than the library has boards: a card whose ID query fails.
    EraseArmed.assign(3, false);
  }
  void TearDown() override {
    ksim::ClearFaults();
    ksim::SetTraceCapacity(traceCapacity_);
  }

  static void SetFlash(size_t card, const std::vector<uint8_t>& bytes) {
    ksim::WriteFlashContents(card, 0, bytes);
    ksim::ClearTrace();
  }

 private:
  size_t traceCapacity_ = ksim::kDefaultTraceCapacity;
};

TEST_F(FlashAccessTest, ByteReadSelectsTheAddressThenReadsTheData) {
  ksim::WriteFlashContents(0, 0x1234, {0x5A});
  ksim::ClearTrace();
  uint32_t word = 0;
  // Only bits 0-23 of the address reach the address register.
  ASSERT_EQ(ReadFlashByte(0xAB001234u, 0, word), 0u);
  EXPECT_EQ(word & 0xFF, 0x5Au);
  std::vector<uint64_t> times;
  EXPECT_EQ(Accesses(&times), (std::vector<Access>{Out(0x70, 0x001234), In(0x74)}));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], kReadPauseNs) << "the data read waits 4 us after the address";
}

TEST_F(FlashAccessTest, ByteWriteSendsTheDataThenTheStrobedAddress) {
  ksim::WriteFlashContents(1, 0x5678, {0xF0});
  ksim::ClearTrace();
  ASSERT_EQ(WriteFlashByte(0x7F005678u, 0x3C, 1), 0u);
  const uint64_t returned = SteadyNs();
  std::vector<uint64_t> times;
  EXPECT_EQ(Accesses(&times), (std::vector<Access>{Out(0x74, 0x3C, 1), Out(0x70, 0x80005678u, 1)}));
  EXPECT_EQ(ksim::FlashContents(1)[0x5678], 0x30) << "programming can only clear bits";
  // The strobe is the last access: the pause after it is still inside the call.
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(returned - times[1], kProgramPauseNs) << "the call waits 8 us after the strobe";
}

TEST_F(FlashAccessTest, WholeReadGoesDownFromTheTopWithAPauseBeforeEachDataRead) {
  const auto flash = Pattern(1);
  SetFlash(0, flash);
  TFlashBuf buf{};
  ASSERT_EQ(ReadFlash(buf, 0), 0u);
  EXPECT_EQ(buf, AreaOf(flash));

  std::vector<uint64_t> times;
  const auto accesses = Accesses(&times);
  ASSERT_EQ(accesses.size(), 2u * FlashAreaSize);
  for (uint32_t k = 0; k < FlashAreaSize; ++k) {
    ASSERT_EQ(accesses[2 * k], Out(0x70, FlashAreaSize - 1 - k)) << k;
    ASSERT_EQ(accesses[2 * k + 1], In(0x74)) << k;
  }
  // Each data read waits 4 us after its address.
  const Pauses pauses = PausesOf(accesses, times);
  EXPECT_EQ(pauses.read.count, FlashAreaSize);
  EXPECT_GE(pauses.read.shortestNs, kReadPauseNs) << "after access " << pauses.read.at;
}

TEST_F(FlashAccessTest, UnarmedEraseOrWriteReturnsAccessDeniedAndTouchesNothing) {
  const TFlashBuf buf{};
  for (const auto& [what, call] :
       std::initializer_list<std::pair<const char*, std::function<uint32_t()>>>{
           {"EraseFlash", [] { return EraseFlash(0); }},
           {"WriteFlash", [&] { return WriteFlash(buf, 0); }}}) {
    SCOPED_TRACE(what);
    ksim::ClearTrace();
    EXPECT_EQ(call(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(Accesses().empty());
    EXPECT_FALSE(EraseArmed[0]);
  }
}

TEST_F(FlashAccessTest, FailedDeviceIdQueryKeepsTheArmingAndTouchesNothing) {
  // Board 2 has an arming entry but is beyond the library's table.
  ASSERT_EQ(ArmFlashErase(2), 0u);
  EXPECT_EQ(EraseFlash(2), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(WriteFlash(TFlashBuf{}, 2), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_TRUE(Accesses().empty());
  EXPECT_TRUE(EraseArmed[2]);
}

TEST_F(FlashAccessTest, ArmingBeyondTheListIsRefused) {
  EXPECT_EQ(ArmFlashErase(3), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ArmFlashErase(-1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(EraseArmed, std::vector<bool>(3, false));
}

TEST_F(FlashAccessTest, WholeWriteErasesProgramsAndKeepsTheUpperHalfInProtocolOrder) {
  const auto before = Pattern(2);
  SetFlash(0, before);
  const TFlashBuf upper = AreaOf(before, PreservedBase);
  const TFlashBuf image = AreaOf(Pattern(3));

  ASSERT_EQ(ArmFlashErase(0), 0u);
  ASSERT_EQ(WriteFlash(image, 0), 0u);
  EXPECT_FALSE(EraseArmed[0]) << "the arming is used up";

  const auto flash = ksim::FlashContents(0);
  EXPECT_EQ(AreaOf(flash), image);
  EXPECT_EQ(AreaOf(flash, PreservedBase), upper);

  // Save the upper half, erase, program it back, program the area, read both back.
  std::vector<uint64_t> times;
  const auto accesses = Accesses(&times);
  ExpectAccesses(accesses, WriteProtocol(upper, &image));

  // The erase settles for 600 ms, each strobe for 8 us and each read for 4 us.
  const Pauses pauses = PausesOf(accesses, times);
  EXPECT_EQ(pauses.erase.count, 1u);
  EXPECT_GE(pauses.erase.shortestNs, kErasePauseNs);
  EXPECT_EQ(pauses.program.count, 2u * FlashAreaSize);
  EXPECT_GE(pauses.program.shortestNs, kProgramPauseNs) << "after access " << pauses.program.at;
  EXPECT_EQ(pauses.read.count, 3u * FlashAreaSize);
  EXPECT_GE(pauses.read.shortestNs, kReadPauseNs) << "after access " << pauses.read.at;

  // One arming, one write.
  ksim::ClearTrace();
  EXPECT_EQ(WriteFlash(AreaOf(Pattern(4)), 0), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Accesses().empty());
  EXPECT_EQ(AreaOf(ksim::FlashContents(0)), image);
}

// A card that stops answering is no longer read as 0x55 bytes and success: the first failed
// access ends the read with its status, and the buffer keeps what it held.
TEST_F(FlashAccessTest, FailedRegisterAccessEndsTheReadWithItsStatus) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t error;
    uint32_t expected;
    std::vector<Access> accesses;
  };
  Access failedIn = In(0x74);
  failedIn.ok = false;
  Access failedOut = Out(0x70, 0x7FFF);
  failedOut.ok = false;
  const Case cases[] = {
      {"data read fails", ksim::IOCTL_PORT_IN, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE,
       {Out(0x70, 0x7FFF), failedIn}},
      {"data read fails without a code", ksim::IOCTL_PORT_IN, 0, ERROR_GEN_FAILURE,
       {Out(0x70, 0x7FFF), failedIn}},
      {"device gone", ksim::IOCTL_PORT_IN, 55, 55, {Out(0x70, 0x7FFF), failedIn}},
      {"address write fails", ksim::IOCTL_PORT_OUT, ERROR_NOT_READY, ERROR_NOT_READY,
       {failedOut}},
  };
  SetFlash(0, Pattern(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksim::ClearFaults();
    ksim::FailRequest(0, {.code = c.code, .error = c.error});
    ksim::ClearTrace();
    TFlashBuf buf;
    buf.fill(0xEE);
    EXPECT_EQ(ReadFlash(buf, 0), c.expected);
    EXPECT_EQ(buf, [] { TFlashBuf b; b.fill(0xEE); return b; }());
    EXPECT_EQ(Accesses(), c.accesses);
  }
}

// Restoring garbage would destroy the upper half: a failed save stops before the erase.
TEST_F(FlashAccessTest, FailedSaveOfTheUpperHalfPreventsTheErase) {
  const auto before = Pattern(6);
  SetFlash(0, before);
  ASSERT_EQ(ArmFlashErase(0), 0u);
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE, .times = 1});

  EXPECT_EQ(WriteFlash(AreaOf(Pattern(7)), 0), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  const auto accesses = Accesses();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_FALSE(accesses[1].ok);
  EXPECT_EQ(ksim::FlashContents(0), before);
  EXPECT_FALSE(EraseArmed[0]) << "the arming is used up before the card is touched";
}

// Bytes in which two flash images differ.
size_t DifferingBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) n += a[k] != b[k];
  return n;
}

// What the card should hold after a whole-area write of `image` (or, null, an erase) over
// `before`.
std::vector<uint8_t> Written(const std::vector<uint8_t>& before, const TFlashBuf* image) {
  std::vector<uint8_t> flash(ksim::kFlashSize, 0xFF);
  if (image != nullptr) std::copy(image->begin(), image->end(), flash.begin());
  std::copy(before.begin() + PreservedBase, before.end(), flash.begin() + PreservedBase);
  return flash;
}

// Register writes that fail shortly after the erase, once or as an outage of 20 writes in a
// row: each failed attempt waits before the next, and the byte is programmed again until it
// takes, so nothing is lost. (Without a pause and with three attempts, a 20-write outage lost
// six bytes of the upper half.)
TEST_F(FlashAccessTest, OutageAfterTheEraseLosesNothing) {
  constexpr uint64_t kRetryPauseNs = 1'000'000'000 / RetryPauseRate;
  for (const uint32_t outage : {1u, 20u}) {
    for (const bool eraseOnly : {false, true}) {
      SCOPED_TRACE(std::string(eraseOnly ? "EraseFlash" : "WriteFlash") + ", outage of " +
                   std::to_string(outage));
      const auto before = Pattern(12);
      const TFlashBuf image = AreaOf(Pattern(13));
      SetFlash(0, before);
      ksim::ClearFaults();
      ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_GEN_FAILURE,
                            .times = outage, .after = FlashAreaSize + 2 + 100});
      ASSERT_EQ(ArmFlashErase(0), 0u);
      EXPECT_EQ(eraseOnly ? EraseFlash(0) : WriteFlash(image, 0), 0u);
      EXPECT_EQ(DifferingBytes(ksim::FlashContents(0),
                               Written(before, eraseOnly ? nullptr : &image)),
                0u);

      // Every failed write is followed by the pause, then the same byte's data write again.
      std::vector<uint64_t> times;
      const auto accesses = Accesses(&times);
      size_t failed = 0;
      for (size_t k = 0; k + 1 < accesses.size(); ++k) {
        if (accesses[k].ok) continue;
        ++failed;
        EXPECT_EQ(accesses[k + 1].data, accesses[k].data) << "access " << k;
        EXPECT_GE(times[k + 1] - times[k], kRetryPauseNs) << "after access " << k;
      }
      EXPECT_EQ(failed, outage);
    }
  }
}

// A card that stops answering for good after the erase: the first byte that fails uses up
// its attempts, and every byte after it is tried once, not with the pauses each, so that the
// write ends in about the time it takes when all goes well.
TEST_F(FlashAccessTest, CardThatStopsAnsweringIsTriedOnceForEachFurtherByte) {
  const auto before = Pattern(18);
  constexpr uint32_t kProgrammed = 50;  // bytes of the upper half programmed before it stops
  SetFlash(0, before);
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_GEN_FAILURE,
                        .after = FlashAreaSize + 2 + 2 * kProgrammed});
  ASSERT_EQ(ArmFlashErase(0), 0u);
  TFlashWriteReport report;
  EXPECT_EQ(WriteFlash(AreaOf(Pattern(19)), 0, &report), static_cast<uint32_t>(ERROR_GEN_FAILURE));

  const auto accesses = Accesses();
  const size_t failed = static_cast<size_t>(
      std::count_if(accesses.begin(), accesses.end(), [](const Access& a) { return !a.ok; }));
  // The byte that failed first, every later byte once, then every byte of the read-back once
  // (the address write of each read fails too).
  const size_t lostBytes = 2 * FlashAreaSize - kProgrammed;
  EXPECT_EQ(failed, FlashAccessAttempts + (lostBytes - 1) + 2 * FlashAreaSize);
  EXPECT_EQ(report.Unreadable, 2 * FlashAreaSize);
  EXPECT_EQ(report.Missing.size(), size_t{2 * FlashAreaSize});
}

// The upper half saved before the erase stays with the caller until a write of it has read
// back correctly: a byte of it that kept failing is not lost, because the next write programs
// the kept copy instead of saving what the damaged card now reads (0xFF there).
TEST_F(FlashAccessTest, KeptUpperHalfIsProgrammedByTheNextWrite) {
  auto before = Pattern(20);
  constexpr uint32_t kIndex = 0x1234;  // of the upper half: flash address 0x9234
  before[PreservedBase + kIndex] = 0x00;
  SetFlash(0, before);
  const TFlashBuf upper = AreaOf(before, PreservedBase);
  const TFlashBuf image = AreaOf(Pattern(21));

  // Its data write fails on every attempt.
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_GEN_FAILURE,
                        .times = FlashAccessAttempts,
                        .after = FlashAreaSize + 2 + 2 * (FlashAreaSize - 1 - kIndex)});
  TUpperHalf kept;
  TFlashWriteReport report;
  ASSERT_EQ(ArmFlashErase(0), 0u);
  EXPECT_EQ(WriteFlash(image, 0, &report, &kept), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(report.Missing, std::vector<uint32_t>{PreservedBase + kIndex});
  EXPECT_TRUE(kept.bKept);
  EXPECT_EQ(kept.Bytes, upper);
  EXPECT_EQ(ksim::FlashContents(0)[PreservedBase + kIndex], 0xFF);

  // The next write: no save of the upper half, the erase words come first; the kept copy
  // goes back and, once it has read back correctly, is let go.
  ksim::ClearFaults();
  ksim::ClearTrace();
  ASSERT_EQ(ArmFlashErase(0), 0u);
  EXPECT_EQ(WriteFlash(image, 0, &report, &kept), 0u);
  const auto accesses = Accesses();
  ASSERT_FALSE(accesses.empty());
  EXPECT_EQ(accesses.front(), Out(0x78, FlashEraseWord1 | kCard0Id));
  EXPECT_EQ(DifferingBytes(ksim::FlashContents(0), Written(before, &image)), 0u);
  EXPECT_FALSE(kept.bKept);
  EXPECT_TRUE(report.Missing.empty());

  // Let go, the upper half is saved from the card again; a write that fails before the erase
  // keeps nothing.
  ksim::WriteFlashContents(0, PreservedBase, std::vector<uint8_t>(FlashAreaSize, 0x11));
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE, .times = 1});
  ASSERT_EQ(ArmFlashErase(0), 0u);
  EXPECT_EQ(WriteFlash(image, 0, &report, &kept), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_FALSE(kept.bKept);
  EXPECT_FALSE(report.bErased);
  ASSERT_EQ(ArmFlashErase(0), 0u);
  EXPECT_EQ(WriteFlash(image, 0, &report, &kept), 0u);
  EXPECT_EQ(AreaOf(ksim::FlashContents(0), PreservedBase),
            AreaOf(std::vector<uint8_t>(ksim::kFlashSize, 0x11)));
}

// An erase word that fails sends the pair again; when it keeps failing the card may still
// have been erased, so the upper half is programmed back all the same.
TEST_F(FlashAccessTest, FailedEraseWordSendsThePairAgain) {
  const auto before = Pattern(14);
  const TFlashBuf upper = AreaOf(before, PreservedBase);
  const TFlashBuf image = AreaOf(Pattern(15));
  for (const uint32_t times : {1u, FlashAccessAttempts}) {
    SCOPED_TRACE(times);
    SetFlash(0, before);
    ksim::ClearFaults();
    ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = ERROR_NOT_READY, .times = times,
                          .after = FlashAreaSize});
    ASSERT_EQ(ArmFlashErase(0), 0u);
    TFlashWriteReport report;
    const uint32_t status = WriteFlash(image, 0, &report);
    EXPECT_TRUE(report.bErased);

    std::vector<Access> expected = WriteProtocol(upper, &image);
    const auto word1 = std::find(expected.begin(), expected.end(),
                                 Out(0x78, FlashEraseWord1 | kCard0Id));
    ASSERT_NE(word1, expected.end());
    Access failed = *word1;
    failed.ok = false;
    if (times == 1) {
      expected.insert(word1, failed);
      ExpectAccesses(Accesses(), expected);
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(DifferingBytes(ksim::FlashContents(0), Written(before, &image)), 0u);
    } else {
      // Never erased: the upper half programmed over itself stays; the area is programmed
      // over what it held, and the read-back names what did not take.
      *word1 = failed;
      expected.erase(word1 + 1);
      expected.insert(word1, times - 1, failed);
      ExpectAccesses(Accesses(), expected);
      EXPECT_EQ(status, static_cast<uint32_t>(ERROR_NOT_READY));
      EXPECT_EQ(AreaOf(ksim::FlashContents(0), PreservedBase), upper);
      EXPECT_GT(report.NotTaken, 0u);
      EXPECT_LT(report.LastAddress, PreservedBase);
    }
  }
}

// A register write that fails while the card is being programmed: the byte is tried again,
// and the call goes on to the end whatever happens. Each case fails writes of the
// programming, counted exactly: the save sends FlashAreaSize address writes, the erase two
// words, and each byte programmed (from 0x7FFF down) its data write and then its strobe.
struct ProgrammingFault {
  const char* name;
  bool eraseOnly;  // EraseFlash, else WriteFlash
  uint32_t base;   // the range being programmed: PreservedBase (the restore) or 0 (the image)
  uint32_t index;  // the byte of that range whose programming fails
  bool strobe;     // the failing write: the strobed address, else the data byte
  uint32_t error;
};

void PrintTo(const ProgrammingFault& c, std::ostream* os) { *os << c.name; }

class FailedProgrammingTest
    : public FlashAccessTest,
      public ::testing::WithParamInterface<std::tuple<ProgrammingFault, bool>> {};

// `everyAttempt`: the byte's writes fail on every attempt, else only once.
TEST_P(FailedProgrammingTest, TriesTheByteAgainAndProgramsEveryOtherByte) {
  const auto& [c, everyAttempt] = GetParam();
  auto before = Pattern(8);
  TFlashBuf image = AreaOf(Pattern(9));
  // The failing byte must not read as erased if it had been programmed.
  before[PreservedBase + c.index] = 0x00;
  image[c.index] = 0x00;
  SetFlash(0, before);
  const TFlashBuf upper = AreaOf(before, PreservedBase);
  const uint32_t address = c.base + c.index;
  ASSERT_EQ(ArmFlashErase(0), 0u);

  const uint32_t writesBefore = FlashAreaSize + 2 + (c.base == 0 ? 2 * FlashAreaSize : 0) +
                                2 * (FlashAreaSize - 1 - c.index) + (c.strobe ? 1 : 0);
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_OUT, .error = c.error,
                        .times = everyAttempt ? FlashAccessAttempts : 1, .after = writesBefore});
  TFlashWriteReport report;
  const uint32_t status = c.eraseOnly ? EraseFlash(0, &report) : WriteFlash(image, 0, &report);
  EXPECT_FALSE(EraseArmed[0]);
  EXPECT_TRUE(report.bErased);

  // The protocol, with the failed write and the attempts after it.
  std::vector<Access> expected = WriteProtocol(upper, c.eraseOnly ? nullptr : &image);
  uint32_t writes = 0;
  const auto failed = std::find_if(expected.begin(), expected.end(), [&](const Access& a) {
    return a.write && writes++ == writesBefore;
  });
  ASSERT_NE(failed, expected.end());
  const Access data = Out(0x74, c.base == 0 ? image[c.index] : upper[c.index]);
  const Access strobe = Out(0x70, FlashWriteStrobe | address);
  ASSERT_EQ(*failed, c.strobe ? strobe : data) << "the case names the write it fails";
  failed->ok = false;
  const size_t at = size_t(failed - expected.begin()) + 1;
  std::vector<Access> attempts;
  if (everyAttempt) {
    // Each further attempt fails at its data write; the byte's strobe never comes.
    Access failedData = data;
    failedData.ok = false;
    attempts.assign(FlashAccessAttempts - 1, failedData);
    if (!c.strobe) expected.erase(expected.begin() + ptrdiff_t(at));
  } else {
    attempts = c.strobe ? std::vector<Access>{data, strobe} : std::vector<Access>{data};
  }
  expected.insert(expected.begin() + ptrdiff_t(at), attempts.begin(), attempts.end());
  ExpectAccesses(Accesses(), expected);

  // Every other byte was programmed; the failing one only when an attempt got through.
  std::vector<uint8_t> flash = Written(before, c.eraseOnly ? nullptr : &image);
  if (everyAttempt) flash[address] = 0xFF;
  EXPECT_EQ(DifferingBytes(ksim::FlashContents(0), flash), 0u);
  if (everyAttempt) {
    EXPECT_EQ(status, c.error) << "the failure that remained";
    EXPECT_EQ(report.NotTaken, 1u);
    EXPECT_EQ(report.FirstAddress, address);
    EXPECT_EQ(report.LastAddress, address);
  } else {
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(report.NotTaken, 0u);
  }
  EXPECT_EQ(report.Unreadable, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FailedProgrammingTest,
    ::testing::Combine(
        ::testing::Values(
            ProgrammingFault{"RestoreFirstDataByte", false, PreservedBase, 0x7FFF, false,
                             ERROR_GEN_FAILURE},
            ProgrammingFault{"RestoreStrobeInTheMiddle", false, PreservedBase, 0x4000, true,
                             ERROR_NOT_READY},
            ProgrammingFault{"ImageFirstDataByte", false, 0, 0x7FFF, false, ERROR_GEN_FAILURE},
            ProgrammingFault{"ImageLastStrobe", false, 0, 0, true, ERROR_GEN_FAILURE},
            ProgrammingFault{"EraseOnlyRestoreLastStrobe", true, PreservedBase, 0, true,
                             ERROR_GEN_FAILURE}),
        ::testing::Bool()),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) +
             (std::get<1>(param.param) ? "EveryAttempt" : "Once");
    });

// A byte that cannot be read back is counted and named; the read-back goes on to the end.
TEST_F(FlashAccessTest, ByteThatCannotBeReadBackIsNamed) {
  const auto before = Pattern(16);
  const TFlashBuf image = AreaOf(Pattern(17));
  SetFlash(0, before);
  constexpr uint32_t kAddress = 0x1234;
  // The save reads FlashAreaSize bytes; the read-back starts at 0x7FFF.
  ksim::FailRequest(0, {.code = ksim::IOCTL_PORT_IN, .error = ERROR_GEN_FAILURE,
                        .times = FlashAccessAttempts,
                        .after = FlashAreaSize + (FlashAreaSize - 1 - kAddress)});
  ASSERT_EQ(ArmFlashErase(0), 0u);
  TFlashWriteReport report;
  EXPECT_EQ(WriteFlash(image, 0, &report), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(report.Unreadable, 1u);
  EXPECT_EQ(report.NotTaken, 0u);
  EXPECT_EQ(report.FirstAddress, kAddress);
  EXPECT_EQ(report.LastAddress, kAddress);
  EXPECT_EQ(DifferingBytes(ksim::FlashContents(0), Written(before, &image)), 0u);
  const auto accesses = Accesses();
  ASSERT_GE(accesses.size(), 2u);
  EXPECT_EQ(accesses[accesses.size() - 2], Out(0x70, PreservedBase)) << "read back to the end";
  EXPECT_EQ(accesses.back(), In(0x74));
}

// A byte that did not take is found by the read-back: ERROR_CRC, not success. The card has a
// byte whose stuck bits programming cannot clear; everything else is programmed as it should.
struct StuckByte {
  const char* name;
  bool eraseOnly;    // EraseFlash, else WriteFlash
  uint32_t address;  // in the image (below PreservedBase) or in the upper half
  uint8_t mask;      // the stuck bits; the byte is programmed as 0x00
};

void PrintTo(const StuckByte& c, std::ostream* os) { *os << c.name; }

class ReadBackTest : public FlashAccessTest, public ::testing::WithParamInterface<StuckByte> {};

TEST_P(ReadBackTest, FindsAByteThatDidNotTake) {
  const StuckByte& c = GetParam();
  auto before = Pattern(10);
  TFlashBuf image = AreaOf(Pattern(11));
  if (c.address < PreservedBase) image[c.address] = 0x00;
  else before[c.address] = 0x00;
  SetFlash(0, before);
  ksim::StickFlashBits(0, c.address, c.mask);
  ASSERT_EQ(ArmFlashErase(0), 0u);

  TFlashWriteReport report;
  EXPECT_EQ(c.eraseOnly ? EraseFlash(0, &report) : WriteFlash(image, 0, &report),
            static_cast<uint32_t>(ERROR_CRC));
  EXPECT_FALSE(EraseArmed[0]);
  EXPECT_EQ(report.NotTaken, 1u);
  EXPECT_EQ(report.Unreadable, 0u);
  EXPECT_EQ(report.FirstAddress, c.address);
  EXPECT_EQ(report.LastAddress, c.address);

  // Programming went on past the stuck byte; only that byte is wrong.
  std::vector<uint8_t> flash(ksim::kFlashSize, 0xFF);
  if (!c.eraseOnly) std::copy(image.begin(), image.end(), flash.begin());
  std::copy(before.begin() + PreservedBase, before.end(), flash.begin() + PreservedBase);
  flash[c.address] = c.mask;
  EXPECT_EQ(ksim::FlashContents(0), flash);

  // The byte was read back after it had been programmed.
  const auto accesses = Accesses();
  const auto strobe = std::find(accesses.begin(), accesses.end(),
                                Out(0x70, FlashWriteStrobe | c.address));
  ASSERT_NE(strobe, accesses.end());
  EXPECT_NE(std::find(strobe, accesses.end(), Out(0x70, c.address)), accesses.end());
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReadBackTest,
    ::testing::Values(StuckByte{"ImageFirstByteProgrammedLast", false, 0x0000, 0x02},
                      StuckByte{"ImageByteInTheMiddle", false, 0x4321, 0x80},
                      StuckByte{"UpperHalfOfAWrite", false, 0xFFFF, 0x01},
                      StuckByte{"UpperHalfOfAnErase", true, 0xFFFF, 0x01}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(FlashAccessTest, SpinDelayWaitsForTheCounter) {
  int64_t start = Counter();
  SpinDelay(1000);
  EXPECT_GE(Counter() - start, PerfFrequency / 1000);

  // A counter slower than the rate adds nothing: the pause ends at the next tick.
  const int64_t frequency = PerfFrequency;
  PerfFrequency = 1000;
  start = Counter();
  SpinDelay(ReadSettleRate);
  EXPECT_GT(Counter(), start);
  PerfFrequency = frequency;
}

}  // namespace

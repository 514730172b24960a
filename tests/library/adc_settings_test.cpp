// The analog-input settings: the register each setter writes and its width, the
// read-modify-writes, the busy rule, index checks, the rate table, and failed register
// accesses, which never turn into a written word.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ADCExports.h"
#include "ADCModel.h"
#include "adc_test_support.h"
#include "readonly_page.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// Each sequencer has its own range, divisor and start/stop register, and sequencer 1's register
// sits 4 bytes above sequencer 0's.
constexpr uint32_t kRange0 = 0x18, kRange1 = 0x1C;
constexpr uint32_t kDivisor0 = 0x10, kDivisor1 = 0x14;
constexpr uint32_t kStartStop0 = 0x38, kStartStop1 = 0x3C;
// The status a failing driver request is made to return; the tests expect calls to hand it back
// unchanged.
constexpr uint32_t kPortFailure = 1117;  // ERROR_IO_DEVICE, as a failing driver reports it

// Board 0: the 16-bit start/stop word (rmRuvo); 1: rmZulen; 2: rmTramel; 3: rmKorvane;
// 4: rmZulen with a base clock of 9 Hz; 5: rmZulen without a base clock.
class AdcSettingsTest : public ::testing::Test {
 protected:
  // Boards 0-3 cover the four register maps, and boards 4 and 5 vary only the base clock. The
  // trace is cleared so that register accesses made while restarting are not counted.
  void SetUp() override {
    InstallCards(
        {Card(0x0C40), Card(0xC0E8), Card(0x805C), Card(0x4CE8), Card(0xC0E8, 9), Card(0xC0E8, 0)});
    RestartLibrary();
    ASSERT_EQ(Dev.size(), 6u);
    ASSERT_EQ(Dev[0].RegisterMap, rmRuvo);
    ASSERT_EQ(Dev[3].RegisterMap, rmKorvane);
    ksim::ClearTrace();
  }
  void TearDown() override { UnloadLibraryState(); }
};

}  // namespace

// --- ADC_SetRange1 ---------------------------------------------------------------------------

TEST_F(AdcSettingsTest, SetRange1WritesOneFieldOrAllOfThem) {
  // The range register holds eight 4-bit fields, channel n at bits 4n to 4n+3. Setting channel 3
  // to code 2 turns 0x76543210 into 0x76542210 through one read and one write. With ciAll, every
  // field gets the code and nothing is read, so rcBipolar10 (code 7) gives 0x77777777.
  struct Case {
    uint32_t iSequencer;
    uint32_t ch;
    uint32_t range;
    bool read;          // the register is read first
    uint32_t expected;  // the register held 0x76543210
  };
  const Case cases[] = {
      {0, ciAll, 5, false, 0x55555555},           {0, ciAll, rcBipolar10, false, 0x77777777},
      {1, ciAll, rcBipolar12, false, 0x00000000}, {0, 3, 2, true, 0x76542210},
      {1, 7, rcBipolar_3125, true, 0x56543210},   {0, 0, 7, true, 0x76543217},
  };
  // The range register is written as a 4-byte word on both the 16-bit start/stop map (board 0) and
  // a 32-bit one (board 1).
  for (uint64_t iBoard : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << iBoard << "/" << c.iSequencer << "/" << c.ch);
      const uint32_t reg = c.iSequencer == 0 ? kRange0 : kRange1;
      const uint32_t other = c.iSequencer == 0 ? kRange1 : kRange0;
      ksim::PokeRegister(iBoard, reg, 4, 0x76543210);
      ksim::PokeRegister(iBoard, other, 4, 0xAAAAAAAA);
      // Cleared after seeding, so that Reads() and Writes() show only the setter's own accesses.
      ksim::ClearTrace();
      EXPECT_EQ(ADC_SetRange1(iBoard, c.iSequencer, c.ch, c.range), 0u);
      EXPECT_EQ(Peek(iBoard, reg), c.expected);
      EXPECT_EQ(Peek(iBoard, other), 0xAAAAAAAAu);
      EXPECT_EQ(Reads().size(), c.read ? 1u : 0u);
      const auto writes = Writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].Addr, reg);
      EXPECT_EQ(writes[0].Size, 4u);
    }
  }
}

TEST_F(AdcSettingsTest, SetRange1RefusesBeforeTouchingTheCard) {
  struct Case {
    uint64_t iBoard;
    uint32_t iSequencer;
    uint32_t ch;
    uint32_t range;
    uint32_t status;
  };
  // Board 6 is one past the six installed boards. Channel 8 with code 1 is an index error. Channel
  // 8 with code 6 is a parameter error, so the range is checked before the channel.
  const Case cases[] = {
      {6, 0, 0, 1, ERROR_INVALID_INDEX},
      {0x100000000, 0, 0, 1, ERROR_INVALID_INDEX},
      {0, 2, 0, 1, ERROR_INVALID_INDEX},
      {0, 0, 8, 1, ERROR_INVALID_INDEX},
      {0, 0, 8, 6, ERROR_INVALID_PARAMETER},
      {1, 0, 0, rcUnipolar5, ERROR_INVALID_PARAMETER},
      {1, 0, 99, rcNoChange, 0},  // nothing to change: Ch is not even checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iBoard << "/" << c.iSequencer << "/" << c.ch);
    ksim::ClearTrace();
    EXPECT_EQ(ADC_SetRange1(c.iBoard, c.iSequencer, c.ch, c.range), c.status);
    EXPECT_TRUE(ksim::Trace().empty());
  }
}

// --- ADC_SetRangeAll -------------------------------------------------------------------------

TEST_F(AdcSettingsTest, SetRangeAllAppliesTheLastCodeToTheChannelsNotGiven) {
  // codes[i] sets channel i, rcNoChange keeps that field, and channels past the end of the list
  // take the last code. {1, rcNoChange, 5} sets ch0=1, keeps ch1=1 and sets ch2-7=5, giving
  // 0x55555511. {3, rcNoChange} changes only ch0, because the last code is itself rcNoChange.
  struct Case {
    std::vector<uint32_t> codes;
    uint32_t expected;  // the register held 0x76543210
  };
  const Case cases[] = {
      {{1, rcNoChange, 5}, 0x55555511},
      {{3, rcNoChange}, 0x76543213},
      {{rcBipolar10}, 0x77777777},
      {{rcNoChange}, 0x76543210},
      {{0, 1, 2, 3, 4, 5, 7, rcBipolar5}, 0x17543210},
      // Twelve given: the ninth and later are not read, so the invalid tenth does not count.
      {{7, 7, 7, 7, 7, 7, 7, 2, 7, 6, 99, 1234}, 0x27777777},
  };
  for (uint32_t s : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << s << "/" << c.codes.size());
      const uint32_t reg = s == 0 ? kRange0 : kRange1;
      const uint32_t other = s == 0 ? kRange1 : kRange0;
      // Board 3 uses the rmKorvane map. Each call makes exactly one write to the chosen
      // sequencer's range register.
      ksim::PokeRegister(3, reg, 4, 0x76543210);
      ksim::PokeRegister(3, other, 4, 0xAAAAAAAA);
      ksim::ClearTrace();
      EXPECT_EQ(ADC_SetRangeAll(3, s, static_cast<uint32_t>(c.codes.size()), c.codes.data()), 0u);
      EXPECT_EQ(Peek(3, reg), c.expected);
      EXPECT_EQ(Peek(3, other), 0xAAAAAAAAu) << "the other sequencer's register is untouched";
      const auto writes = Writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].Addr, reg);
    }
  }
}

TEST_F(AdcSettingsTest, SetRangeAllRefusesBeforeTouchingTheCard) {
  const uint32_t thirdRejected[] = {1, 2, 6, 3};
  const uint32_t one[] = {1};
  ReadOnlyPage page;  // readable: a read-only page is a fine input
  struct Case {
    uint64_t iBoard;
    uint32_t iSequencer;
    uint32_t count;
    const uint32_t* codes;
    uint32_t status;
  };
  // A count of 0 succeeds even with a null list, so the pointer is only checked when there are
  // codes to read. Every code is validated before any access, which is why the 6 in third place
  // stops the call with nothing written.
  const Case cases[] = {
      {1, 0, 0, nullptr, 0},  // nothing given: nothing read or written
      {1, 0, 4, thirdRejected, ERROR_INVALID_PARAMETER},
      {1, 0, 1, nullptr, ERROR_INVALID_ADDRESS},
      {1, 0, 1, reinterpret_cast<const uint32_t*>(8), ERROR_INVALID_ADDRESS},
      {1, 2, 1, one, ERROR_INVALID_INDEX},
      {6, 0, 1, one, ERROR_INVALID_INDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iBoard << "/" << c.iSequencer << "/" << c.count);
    ksim::ClearTrace();
    EXPECT_EQ(ADC_SetRangeAll(c.iBoard, c.iSequencer, c.count, c.codes), c.status);
    EXPECT_TRUE(ksim::Trace().empty());
  }
  ASSERT_TRUE(page.Mapped());
  // Eight entries at the start of the page are enough to set every channel.
  EXPECT_EQ(ADC_SetRangeAll(1, 0, 8, page.As<uint32_t>()), 0u) << "eight zeros: code 0";
  EXPECT_EQ(Peek(1, kRange0), 0u);
}

// --- ADC_SetRate and ADC_GetRate -------------------------------------------------------------

TEST(RateDivisorTest, RoundsTheQuotientTiesToEvenToA32BitDivisor) {
  // The divisor is baseClock / hz rounded half to even, and it must be 1 to 2^32 - 1. For example,
  // 10 MHz / 4 MHz = 2.5 becomes 2 and 9 / 6 = 1.5 becomes 2. 0 Hz (and -0.0) maps to divisor 0
  // even with no base clock. 20 MHz gives 0.5, which rounds to 0 and is refused, because 0 is kept
  // for 0 Hz.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t baseClock;
    double hz;
    uint32_t status;
    uint32_t divisor;
  };
  const Case cases[] = {
      {10'000'000, 1000, 0, 10000},
      {10'000'000, 3, 0, 3333333},
      {10'000'000, 4'000'000, 0, 2},  // 2.5 -> 2
      {9, 2, 0, 4},                   // 4.5 -> 4
      {9, 6, 0, 2},                   // 1.5 -> 2
      {10'000'000, 0, 0, 0},
      {10'000'000, -0.0, 0, 0},
      // The edges of the divisor: 1 (the base clock, and up to just below twice it) and
      // 2^32 - 1 (base clock / (2^32 - 1)); beyond either, and for negative rates, nothing.
      {10'000'000, 10'000'000, 0, 1},
      {10'000'000, 19'999'999, 0, 1},
      {10'000'000, 10e6 / 4294967295.0, 0, 0xFFFFFFFF},
      {10'000'000, 10e6 / 4294967295.4, 0, 0xFFFFFFFF},
      {10'000'000, 10e6 / 4294967295.6, ERROR_INVALID_DATA, 0},  // 2^32
      {10'000'000, 0.001, ERROR_INVALID_DATA, 0},                // 10^10
      {10'000'000, -1000, ERROR_INVALID_DATA, 0},
      {10'000'000, -10'000'000, ERROR_INVALID_DATA, 0},          // -1
      {10'000'000, -20'000'000, ERROR_INVALID_DATA, 0},          // -0.5 -> -0
      {10'000'000, 20'000'000, ERROR_INVALID_DATA, 0},           // 0.5 -> 0
      {10'000'000, 30'000'000, ERROR_INVALID_DATA, 0},
      {10'000'000, inf, ERROR_INVALID_DATA, 0},
      {10'000'000, -inf, ERROR_INVALID_DATA, 0},
      {10'000'000, nan, ERROR_INVALID_DATA, 0},
      {10'000'000, 1e-300, ERROR_INVALID_DATA, 0},     // no 64-bit integer
      {1, 1.0 / 4294967296.0, ERROR_INVALID_DATA, 0},  // 2^32
      {1, 1.0 / 4294967297.0, ERROR_INVALID_DATA, 0},  // 2^32 + 1, 1 modulo 2^32
      {0, 1000, ERROR_INVALID_DATA, 0},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baseClock << " / " << c.hz);
    // The divisor starts at a marker value but is checked only on success.
    uint32_t divisor = 12345;
    EXPECT_EQ(RateDivisor(c.baseClock, c.hz, divisor), c.status);
    if (c.status == 0) {
      EXPECT_EQ(divisor, c.divisor);
    }
  }
}

// Board 1 has a 10 MHz base clock, so 1000 Hz gives 10000 and 3 Hz gives 3333333. Each call writes
// one 4-byte word to its own sequencer's divisor.
TEST_F(AdcSettingsTest, SetRateWritesTheDivisorOfTheSequencer) {
  EXPECT_EQ(ADC_SetRate(1, 1, 1000), 0u);
  EXPECT_EQ(ADC_SetRate(1, 0, 3), 0u);
  EXPECT_EQ(Peek(1, kDivisor1), 10000u);
  EXPECT_EQ(Peek(1, kDivisor0), 3333333u);
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].Addr, kDivisor1);
  EXPECT_EQ(writes[0].Size, 4u);
  EXPECT_EQ(ADC_SetRate(4, 0, 2), 0u) << "a board with a base clock of 9 Hz";
  EXPECT_EQ(Peek(4, kDivisor0), 4u);

  EXPECT_EQ(ADC_SetRate(1, 0, 10e6 / 4294967295.0), 0u) << "the slowest pace";
  EXPECT_EQ(Peek(1, kDivisor0), 0xFFFFFFFFu);

  ksim::ClearTrace();
  // Every refused rate returns before any register access, so the divisor keeps 0xFFFFFFFF. The
  // trace check after the index cases covers the whole block.
  for (const double hz : {20'000'000.0, -1000.0, 0.001, 10e6 / 4294967295.6,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(ADC_SetRate(1, 0, hz), static_cast<uint32_t>(ERROR_INVALID_DATA)) << hz;
  EXPECT_EQ(Peek(1, kDivisor0), 0xFFFFFFFFu);
  EXPECT_EQ(ADC_SetRate(5, 0, 1000), static_cast<uint32_t>(ERROR_INVALID_DATA))
      << "no base clock: every rate but 0 Hz is refused";
  EXPECT_EQ(ADC_SetRate(1, 2, 1000), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ADC_SetRate(6, 0, 1000), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_TRUE(ksim::Trace().empty());
  // A board without a base clock still accepts 0 Hz and writes divisor 0.
  EXPECT_EQ(ADC_SetRate(5, 0, 0), 0u);
  EXPECT_EQ(Peek(5, kDivisor0), 0u);
}

// The rate is baseClock / divisor, compared exactly. Divisor 0, or a board without a base clock
// (board 5 with divisor 10), reads as 0.0 Hz rather than a division by zero.
TEST_F(AdcSettingsTest, GetRateDividesTheBaseClock) {
  struct Case {
    uint64_t iBoard;
    uint32_t divisor;
    double hz;
  };
  for (const Case& c :
       {Case{1, 10000, 1000.0}, Case{1, 0, 0.0}, Case{1, 3, 10e6 / 3},
        Case{1, 0xFFFFFFFF, 10e6 / 4294967295.0}, Case{5, 10, 0.0}, Case{0, 7, 10e6 / 7}}) {
    SCOPED_TRACE(testing::Message() << c.iBoard << "/" << c.divisor);
    ksim::PokeRegister(c.iBoard, kDivisor1, 4, c.divisor);
    double hz = -1;
    EXPECT_EQ(ADC_GetRate(c.iBoard, 1, &hz), 0u);
    EXPECT_EQ(hz, c.hz);
  }
}

TEST_F(AdcSettingsTest, GetRateFailures) {
  double hz = -1;
  EXPECT_EQ(ADC_GetRate(1, 2, &hz), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ADC_GetRate(6, 0, &hz), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(hz, -1.0) << "untouched for a bad index";
  // The output must be writable: both a null pointer and a read-only page are refused with
  // ERROR_INVALID_ADDRESS.
  EXPECT_EQ(ADC_GetRate(1, 0, nullptr), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  ReadOnlyPage page;
  ASSERT_TRUE(page.Mapped());
  EXPECT_EQ(ADC_GetRate(1, 0, page.As<double>()), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));

  ksim::PokeRegister(1, kDivisor0, 4, 10000);
  // When the divisor read fails, the call returns the driver's status and still sets the output to
  // 0.0.
  ksim::FailRequest(1, {ksim::IOCTL_PORT_IN, false, kPortFailure, 1});
  EXPECT_EQ(ADC_GetRate(1, 0, &hz), kPortFailure);
  EXPECT_EQ(hz, 0.0);
}

// --- ADC_SetChannelCount ---------------------------------------------------------------------

TEST_F(AdcSettingsTest, SetChannelCountEncodesTheHighestChannelInTheCardsMode) {
  // Bits 12-14 of the start/stop word hold the highest channel address. Single-ended (bit 11 set),
  // that is count - 1, so ciAll and 8 both give 7. Differential, channels go in pairs, so the
  // address is 2 * (count - 1): 3 gives 4 and 4 gives 6.
  struct Case {
    bool differential;
    uint32_t count;
    uint32_t field;  // bits 12-14
  };
  const Case cases[] = {
      {false, ciAll, 7}, {false, 8, 7}, {false, 3, 2}, {false, 1, 0},
      {true, 3, 4},      {true, 4, 6},  {true, 1, 0},
  };
  // Other bits, bit 11 (single-ended) set or clear as the case wants.
  constexpr uint32_t kOther = 0xA5C58FFF & ~ADCCmd_ChannelMask & ~ADCCmd_SingleEnded;
  // On board 0 the word is read and written as 16 bits, leaving the register's upper half alone.
  // On the 32-bit maps ADCCmd_Bit17 is also set on every write.
  for (uint64_t iBoard : {0u, 1u, 2u, 3u}) {
    const bool wide = iBoard != 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << iBoard << "/" << c.differential << "/" << c.count);
      // The 0x5000 seeded into the channel field shows that the old address is replaced, not
      // combined with the new one.
      const uint32_t before = kOther | (c.differential ? 0 : ADCCmd_SingleEnded) | 0x5000;
      ksim::PokeRegister(iBoard, kStartStop1, 4, before);
      ksim::ClearTrace();
      EXPECT_EQ(ADC_SetChannelCount(iBoard, 1, c.count), 0u);
      const auto reads = Reads();
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].Addr, kStartStop1);
      EXPECT_EQ(reads[0].Size, wide ? 4u : 2u);
      const auto writes = Writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].Addr, kStartStop1);
      EXPECT_EQ(writes[0].Size, wide ? 4u : 2u);
      const uint32_t expected =
          (before & ~ADCCmd_ChannelMask) | c.field << 12 | (wide ? ADCCmd_Bit17 : 0);
      EXPECT_EQ(writes[0].Data32, wide ? expected : expected & 0xFFFF);
      EXPECT_EQ(Peek(iBoard, kStartStop1),
                wide ? expected : (before & 0xFFFF0000) | (expected & 0xFFFF));
    }
  }
}

// Counts 0, 9 and 0xFFFFFFFE are refused before any access. The count check that depends on the
// mode needs the register read first, so those cases are checked only for writes.
TEST_F(AdcSettingsTest, SetChannelCountRefusesCountsWithoutAnAddress) {
  ksim::PokeRegister(1, kStartStop0, 4, 0);  // differential
  for (uint32_t count : {0u, 9u, 0xFFFFFFFEu}) {
    ksim::ClearTrace();
    EXPECT_EQ(ADC_SetChannelCount(1, 0, count), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_TRUE(ksim::Trace().empty()) << "refused before the lock: " << count;
  }
  // Four channel pairs: a fifth has no channel address (it would set bit 15).
  for (uint32_t count : {5u, 8u, ciAll}) {
    ksim::ClearTrace();
    EXPECT_EQ(ADC_SetChannelCount(1, 0, count), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_TRUE(Writes().empty()) << count;
    EXPECT_EQ(Peek(1, kStartStop0), 0u);
  }
  EXPECT_EQ(ADC_SetChannelCount(1, 2, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(ADC_SetChannelCount(6, 0, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
}

// --- ADC_SetDifferential ---------------------------------------------------------------------

TEST_F(AdcSettingsTest, SetDifferentialChangesBit11OfBothWordsOnly) {
  // A nonzero b (including 0x80000000) clears bit 11 for differential inputs, and 0 sets it. Both
  // sequencers' words are rewritten, sequencer 0 first, with the same width and ADCCmd_Bit17 rule
  // as SetChannelCount.
  for (uint64_t iBoard : {0u, 1u, 3u}) {
    const bool wide = iBoard != 0;
    for (uint32_t b : {1u, 0u, 0x80000000u, 0u}) {
      SCOPED_TRACE(testing::Message() << iBoard << "/" << b);
      ksim::PokeRegister(iBoard, kStartStop0, 4, 0x12345678);
      ksim::PokeRegister(iBoard, kStartStop1, 4, 0x9ABCDEF0);
      ksim::ClearTrace();
      EXPECT_EQ(ADC_SetDifferential(iBoard, b), 0u);
      const auto writes = Writes();
      ASSERT_EQ(writes.size(), 2u);
      EXPECT_EQ(writes[0].Addr, kStartStop0);
      EXPECT_EQ(writes[1].Addr, kStartStop1);
      uint32_t s = 0;
      for (uint32_t before : {0x12345678u, 0x9ABCDEF0u}) {
        uint32_t want = b != 0 ? before & ~ADCCmd_SingleEnded : before | ADCCmd_SingleEnded;
        if (wide)
          want |= ADCCmd_Bit17;
        else
          want &= 0xFFFF;
        EXPECT_EQ(writes[s].Size, wide ? 4u : 2u);
        EXPECT_EQ(writes[s].Data32, want);
        ++s;
      }
    }
  }
  EXPECT_EQ(ADC_SetDifferential(6, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
}

// A register map outside the four (no device ID gives one): the mode and channel setters say
// so without touching the card, each with its own status.
TEST_F(AdcSettingsTest, ModeAndChannelCountRefuseAMapOutsideTheTableUntouched) {
  // The map is overwritten after enumeration to make the device table hold a map outside the four.
  Dev[1].RegisterMap = rmUnknown;
  ksim::PokeRegister(1, kStartStop0, 4, 0x12345678);
  ksim::PokeRegister(1, kStartStop1, 4, 0x9ABCDEF0);
  EXPECT_EQ(ADC_SetDifferential(1, 1), static_cast<uint32_t>(ERROR_BAD_DEV_TYPE));
  EXPECT_EQ(ADC_SetDifferential(1, 0), static_cast<uint32_t>(ERROR_BAD_DEV_TYPE));
  for (uint32_t s : {0u, 1u})
    EXPECT_EQ(ADC_SetChannelCount(1, s, 4), static_cast<uint32_t>(ERROR_INTERNAL_ERROR)) << s;
  EXPECT_TRUE(ksim::Trace().empty());
  EXPECT_EQ(Peek(1, kStartStop0), 0x12345678u);
  EXPECT_EQ(Peek(1, kStartStop1), 0x9ABCDEF0u);
}

// --- The busy rule ---------------------------------------------------------------------------

TEST_F(AdcSettingsTest, SettersRefuseABusySequencerWithoutTouchingTheCard) {
  // While the sequencer is marked busy, every setter aimed at it returns ERROR_BUSY with no card
  // access. SetDifferential touches both sequencers, so one busy sequencer is enough to refuse it.
  const uint32_t codes[] = {1, 2};
  for (uint64_t iBoard : {0u, 1u}) {
    for (uint32_t busy : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << iBoard << "/" << busy);
      BusySequencer acquiring(iBoard, busy);
      const uint32_t idle = 1 - busy;
      ksim::ClearTrace();
      EXPECT_EQ(ADC_SetRange1(iBoard, busy, 2, 3), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_EQ(ADC_SetRange1(iBoard, busy, ciAll, 3), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_EQ(ADC_SetRange1(iBoard, busy, 8, 3), static_cast<uint32_t>(ERROR_BUSY))
          << "the busy rule comes before the channel check";
      EXPECT_EQ(ADC_SetRangeAll(iBoard, busy, 2, codes), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_EQ(ADC_SetRate(iBoard, busy, 1000), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_EQ(ADC_SetChannelCount(iBoard, busy, 2), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_EQ(ADC_SetDifferential(iBoard, 1), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_TRUE(ksim::Trace().empty());

      // rcNoChange is handled ahead of the busy rule, so channel 9 goes unchecked here too.
      EXPECT_EQ(ADC_SetRange1(iBoard, busy, 9, rcNoChange), 0u) << "nothing to change";
      ksim::PokeRegister(iBoard, busy == 0 ? kDivisor0 : kDivisor1, 4, 10000);
      double hz = 0;
      EXPECT_EQ(ADC_GetRate(iBoard, busy, &hz), 0u);
      EXPECT_EQ(hz, 1000.0) << "the rate can be read during an acquisition";
      // The other sequencer is free.
      EXPECT_EQ(ADC_SetRate(iBoard, idle, 1000), 0u);
      EXPECT_EQ(ADC_SetRange1(iBoard, idle, 2, 3), 0u);
      EXPECT_EQ(ADC_SetChannelCount(iBoard, idle, 2), 0u);
    }
  }
}

// --- Failed register accesses ----------------------------------------------------------------

TEST_F(AdcSettingsTest, AFailedReadEndsTheCallWithItsStatusAndWritesNothing) {
  const uint32_t codes[] = {1};
  struct Case {
    const char* what;
    uint64_t iBoard;
    std::function<uint32_t()> call;
  };
  // Each call here reads its register before writing, and the armed fault fails that read.
  const Case cases[] = {
      {"SetRange1", 1, [] { return ADC_SetRange1(1, 0, 2, 3); }},
      {"SetRangeAll", 1, [&] { return ADC_SetRangeAll(1, 0, 1, codes); }},
      {"SetChannelCount 32", 1, [] { return ADC_SetChannelCount(1, 0, 2); }},
      {"SetChannelCount 16", 0, [] { return ADC_SetChannelCount(0, 0, 2); }},
      {"SetDifferential 32", 1, [] { return ADC_SetDifferential(1, 1); }},
      {"SetDifferential 16", 0, [] { return ADC_SetDifferential(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed read that reports status 0 comes back as ERROR_GEN_FAILURE, so a failure never
    // looks like success.
    for (uint32_t error : {kPortFailure, 0u}) {
      // Faults are cleared each round, so only the one just armed is in force.
      ksim::ClearFaults();
      ksim::FailRequest(c.iBoard, {ksim::IOCTL_PORT_IN, false, error});
      ksim::ClearTrace();
      EXPECT_EQ(c.call(), error == 0 ? static_cast<uint32_t>(ERROR_GEN_FAILURE) : error);
      EXPECT_TRUE(Writes().empty()) << "the failure value is never written";
    }
  }
}

// A failed read on sequencer 0 does not stop sequencer 1. Its word 0xFFFF loses bit 11 and gains
// bit 17 to become 0x2F7FF, and the call still returns the earlier failure.
TEST_F(AdcSettingsTest, SetDifferentialStillSetsSequencer1AfterSequencer0Failed) {
  ksim::PokeRegister(1, kStartStop1, 4, 0xFFFF);
  ksim::FailRequest(1, {ksim::IOCTL_PORT_IN, false, kPortFailure, 1});
  EXPECT_EQ(ADC_SetDifferential(1, 1), kPortFailure);
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Addr, kStartStop1);
  EXPECT_EQ(Peek(1, kStartStop1), 0x2F7FFu);

  // The first failure is the one reported.
  ksim::ClearFaults();
  // Here the write fails with 31 and a read fault is also armed; 31 is what the call returns.
  ksim::FailRequest(1, {ksim::IOCTL_PORT_OUT, false, 31, 1});
  ksim::FailRequest(1, {ksim::IOCTL_PORT_IN, false, kPortFailure, 1, false, 1});
  EXPECT_EQ(ADC_SetDifferential(1, 0), 31u);
}

// A failed write is reported whether or not a read came first: ciAll writes without reading, while
// a single channel reads and then writes.
TEST_F(AdcSettingsTest, AFailedWriteIsTheResult) {
  const uint32_t codes[] = {1};
  ksim::FailRequest(3, {ksim::IOCTL_PORT_OUT, false, kPortFailure});
  EXPECT_EQ(ADC_SetRange1(3, 0, ciAll, 1), kPortFailure);
  EXPECT_EQ(ADC_SetRange1(3, 0, 1, 1), kPortFailure);
  EXPECT_EQ(ADC_SetRangeAll(3, 0, 1, codes), kPortFailure);
  EXPECT_EQ(ADC_SetRate(3, 0, 1000), kPortFailure);
  EXPECT_EQ(ADC_SetChannelCount(3, 0, 1), kPortFailure);
  EXPECT_EQ(ADC_SetDifferential(3, 1), kPortFailure);
}

// Immediate conversions against the simulated converter: the values read equal the
// simulated inputs on a card of every class of the device-ID table, single-ended and
// differential; the 16-bit lag, ranges per channel, the busy rule, lost commands, the
// emulated path, failed register accesses and unwritable outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ADCExports.h"
#include "ADCImmediate.h"
#include "ADCModel.h"
#include "PIOExports.h"
#include "adc_test_support.h"
#include "readonly_page.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

constexpr uint32_t kRange0 = 0x18, kRange1 = 0x1C;
constexpr uint32_t kAFLevel = 0x20;
constexpr uint32_t kData0 = 0x30;
constexpr uint32_t kStartStop0 = 0x38, kStartStop1 = 0x3C;
constexpr uint32_t kIrqEnable = 0x40;
constexpr uint32_t kPortFailure = 1117;
constexpr uint32_t kNoData = 0x80000000;
constexpr uint32_t kUntouched = 0x5EE5EE5E;  // what the caller left in an entry

uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }
constexpr uint64_t kNaNBits = 0xFFF8000000000000ull;

// Distinct inputs that stay inside +-1.25 V, also as differences of a pair.
double InputVolts(uint32_t s, uint32_t c) {
  const double v = 0.05 * (8 * s + c + 1);
  return c % 2 == 0 ? v : -0.4 * v;
}

void SetInputs(size_t card) {
  for (uint32_t s = 0; s < 2; ++s)
    for (uint32_t c = 0; c < 8; ++c)
      ksim::SetSignalSource(card, s, c, ksim::SignalSource::Constant(InputVolts(s, c)));
}

// The volts that entry c of sequencer s carries: channel c, or pair c.
double EntryVolts(uint32_t s, uint32_t c, bool differential) {
  return differential ? InputVolts(s, 2 * c) - InputVolts(s, 2 * c + 1) : InputVolts(s, c);
}

// A row of the converter for entry c of sequencer s: range code, channel field and counts
// within one count of the input.
void ExpectRow(uint32_t row, uint32_t s, uint32_t c, bool differential, uint32_t code,
               uint32_t channelField) {
  SCOPED_TRACE(testing::Message() << "sequencer " << s << " entry " << c << " row 0x" << std::hex
                                  << row);
  EXPECT_EQ(row & kNoData, 0u);
  EXPECT_EQ(row >> 16 & 7, code);
  EXPECT_EQ(row >> 20 & 0xF, channelField);
  const double counts = EntryVolts(s, c, differential) / VoltsPerCount(code);
  EXPECT_NEAR(static_cast<int16_t>(row & 0xFFFF), counts, 1.0);
}

struct CardClass {
  uint32_t deviceId;
  TImmediateMode mode;
  TRegisterMap map;
  uint32_t hSequencer;  // highest sequencer an immediate scan converts
};

const CardClass kCardClasses[] = {
    {0x0C40, imNative16, rmRuvo, 1},    {0x8259, imNative16, rmRuvo, 1},
    {0xC0E8, imNative32, rmZulen, 1},   {0x805C, imNative32, rmTramel, 0},
    {0xC2EF, imNative32, rmZulen, 1},   {0x4CE8, imNative32, rmKorvane, 0},
    {0xCED8, imNative32, rmKorvane, 0},
};

class AdcImmediateTest : public ::testing::Test {
 protected:
  void Install(const std::vector<ksim::CardDescription>& cards) {
    InstallCards(cards);
    RestartLibrary();
    ASSERT_EQ(Dev.size(), cards.size());
    for (size_t i = 0; i < cards.size(); ++i) SetInputs(i);
    ksim::ClearTrace();
  }
  void TearDown() override { UnloadLibraryState(); }
};

std::array<uint32_t, 16> Untouched() {
  std::array<uint32_t, 16> rows;
  rows.fill(kUntouched);
  return rows;
}

// The emulated path's start: sequencer 0's start/stop word and almost-full level as a test
// sets them before the scan, and what the scan puts back.
constexpr uint32_t kEmulatedWord = 0x800;  // single-ended, bit 10 clear
constexpr uint32_t kEmulatedRestored = kEmulatedWord | 0x20000;
constexpr uint32_t kEmulatedAFLevel = 300;

void PrepareEmulated() {
  SetImmediateModeForTest(0, imEmulated);
  ksim::PokeRegister(0, kAFLevel, 4, kEmulatedAFLevel);
  ksim::PokeRegister(0, kStartStop0, 4, kEmulatedWord);
  ksim::ClearTrace();
}

// The command words that the scan wrote to the start/stop words, in order.
std::vector<SentPortOp> Commands() {
  std::vector<SentPortOp> commands;
  for (const SentPortOp& w : Writes())
    if (w.Addr == kStartStop0 || w.Addr == kStartStop1) commands.push_back(w);
  return commands;
}

// An emulated scan of rows fed by hand: the card's clock stands still, so its sequencer
// converts nothing, and once the scan has started it a helper puts `rows` into the FIFO.
uint32_t EmulatedScanOfFedRows(const std::vector<uint32_t>& rows, std::array<uint32_t, 16>& out) {
  ksim::UseManualClock(true);
  std::thread feeder([&rows] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ksim::Scanning(0, 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ksim::FeedRows(0, 0, rows);
  });
  const uint32_t status = ADC_GetImmediateScanRaw(0, out.data(), 1);
  feeder.join();
  ksim::UseManualClock(false);
  return status;
}

}  // namespace

// --- values on every card class ---------------------------------------------------------------

TEST_F(AdcImmediateTest, ScansReadTheInputsOnEveryCardClass) {
  for (const CardClass& k : kCardClasses) {
    Install({Card(k.deviceId)});
    ASSERT_EQ(Dev[0].ImmediateMode, k.mode);
    ASSERT_EQ(Dev[0].RegisterMap, k.map);
    for (bool differential : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << k.deviceId << " differential " << differential);
      ASSERT_EQ(ADC_SetDifferential(0, differential), 0u);
      auto rows = Untouched();
      ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), rcBipolar2_5), 0u);
      EXPECT_EQ(Peek(0, kRange0), 0x22222222u);
      EXPECT_EQ(Peek(0, kRange1), 0x22222222u);
      const uint32_t results = differential ? 4 : 8;
      for (uint32_t s = 0; s < 2; ++s) {
        for (uint32_t c = 0; c < 8; ++c) {
          const uint32_t row = rows[8 * s + c];
          if (s > k.hSequencer)
            EXPECT_EQ(row, kUntouched) << "sequencer 1 is not scanned on this map";
          else if (c >= results)
            EXPECT_EQ(row, kNoData) << "entry " << 8 * s + c;
          else
            ExpectRow(row, s, c, differential, 2, differential ? 2 * c : c);
        }
      }

      std::array<double, 17> volts;
      volts.fill(-99.0);
      ASSERT_EQ(ADC_GetImmediateScanV(0, volts.data(), rcBipolar1_25), 0u);
      const uint32_t written = 8 * (k.hSequencer + 1);
      for (uint32_t e = 0; e < 17; ++e) {
        SCOPED_TRACE(e);
        const uint32_t s = e / 8, c = e % 8;
        if (e >= written)
          EXPECT_EQ(volts[e], -99.0);
        else if (c >= results)
          EXPECT_EQ(Bits(volts[e]), kNaNBits);
        else
          EXPECT_NEAR(volts[e], EntryVolts(s, c, differential), VoltsPerCount(3));
      }

      // One channel of a scan, raw and in volts.
      uint32_t data = 1;
      EXPECT_EQ(ADC_GetImmediateRaw(0, 0, &data, 1, 0), 0u);
      ExpectRow(data, 0, 1, differential, 0, differential ? 2 : 1);
      double v = 0;
      EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 3, rcBipolar_625), 0u);
      EXPECT_NEAR(v, EntryVolts(0, 3, differential), VoltsPerCount(4));
      // Sequencer 1 on a one-sequencer map, and a pair beyond the fourth: no data, no error.
      EXPECT_EQ(ADC_GetImmediateRaw(0, 1, &data, 2, rcNoChange), 0u);
      if (k.hSequencer == 0)
        EXPECT_EQ(data, kNoData);
      else
        ExpectRow(data, 1, 2, differential, 4, differential ? 4 : 2);
      EXPECT_EQ(ADC_GetImmediateV(0, k.hSequencer, &v, 6, rcNoChange), 0u);
      if (differential)
        EXPECT_EQ(Bits(v), kNaNBits);
      else
        EXPECT_NEAR(v, EntryVolts(k.hSequencer, 6, false), VoltsPerCount(4));
      if (k.hSequencer == 0) {
        EXPECT_EQ(ADC_GetImmediateV(0, 1, &v, 0, rcNoChange), 0u);
        EXPECT_EQ(Bits(v), kNaNBits) << "a channel never converted is no value, not 0 V";
      }
    }
  }
}

TEST_F(AdcImmediateTest, NoChangeConvertsEachChannelAtItsOwnRange) {
  const uint32_t codes0[8] = {0, 1, 2, 3, 4, 5, 7, 3};
  const uint32_t codes1[8] = {7, 5, 4, 3, 2, 1, 0, 2};
  for (uint32_t deviceId : {0x0C40u, 0xC0E8u}) {
    SCOPED_TRACE(testing::Message() << std::hex << deviceId);
    Install({Card(deviceId)});
    // Inputs small enough for the finest range.
    for (uint32_t s = 0; s < 2; ++s)
      for (uint32_t c = 0; c < 8; ++c)
        ksim::SetSignalSource(0, s, c, ksim::SignalSource::Constant(0.01 * (c + 1) - 0.04 * s));
    ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
    ASSERT_EQ(ADC_SetRangeAll(0, 0, 8, codes0), 0u);
    ASSERT_EQ(ADC_SetRangeAll(0, 1, 8, codes1), 0u);
    const uint32_t range0 = Peek(0, kRange0), range1 = Peek(0, kRange1);
    auto rows = Untouched();
    ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), rcNoChange), 0u);
    EXPECT_EQ(Peek(0, kRange0), range0);
    EXPECT_EQ(Peek(0, kRange1), range1);
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t c = 0; c < 8; ++c) {
        const uint32_t code = (s == 0 ? codes0 : codes1)[c];
        const uint32_t row = rows[8 * s + c];
        SCOPED_TRACE(8 * s + c);
        EXPECT_EQ(row >> 16 & 7, code);
        EXPECT_NEAR(static_cast<int16_t>(row & 0xFFFF),
                    (0.01 * (c + 1) - 0.04 * s) / VoltsPerCount(code), 1.0);
      }
    }
  }
}

TEST_F(AdcImmediateTest, ARangeArgumentIsWrittenToBothRegistersOrRefusedBeforeAnyAccess) {
  Install({Card(0xC0E8)});
  auto rows = Untouched();
  ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), rcBipolar10), 0u);
  EXPECT_EQ(Peek(0, kRange0), 0x77777777u);
  EXPECT_EQ(Peek(0, kRange1), 0x77777777u);
  for (uint32_t bad : {6u, 8u, rcUnipolar10}) {
    ksim::ClearTrace();
    rows = Untouched();
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), bad),
              static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(rows, Untouched());
    uint32_t data = 1;
    EXPECT_EQ(ADC_GetImmediateRaw(0, 0, &data, 0, bad),
              static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(data, 0u);
    EXPECT_TRUE(ksim::Trace().empty());
  }
}

// --- the 16-bit path -------------------------------------------------------------------------

TEST_F(AdcImmediateTest, The16BitPathDropsTheStaleRowAndLeavesTheFifosEmpty) {
  Install({Card(0x0C40)});
  ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
  // A command of our own: the converter now holds a result of channel 5 at code 0.
  ASSERT_EQ(PIO_Out16(0, kStartStop0, 0x8800 | 5 << 12), 0u);
  ASSERT_EQ(PIO_Out16(0, kStartStop1, 0x8800 | 5 << 12 | 0x20), 0u);
  ksim::ClearTrace();
  auto rows = Untouched();
  ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), 0u);
  for (uint32_t e = 0; e < 16; ++e) ExpectRow(rows[e], e / 8, e % 8, false, 1, e % 8);

  // Per sequencer: FIFO cleared, word read, 15 commands of 16 bits, 15 rows, FIFO cleared.
  const auto writes = Writes();
  ASSERT_EQ(writes.size(), 2u + 2 * 17);
  for (uint32_t s = 0; s < 2; ++s) {
    const SentPortOp* w = &writes[2 + 17 * s];
    EXPECT_EQ(w[0].Addr, ADCDataOffset[s]);
    for (uint32_t k = 0; k < 15; ++k) {
      EXPECT_EQ(w[1 + k].Addr, s == 0 ? kStartStop0 : kStartStop1);
      EXPECT_EQ(w[1 + k].Size, 2u);
      const uint32_t c = k < 8 ? k : 7;
      EXPECT_EQ(w[1 + k].Data32, (0x8800 & 0x8C5F) | c << 12 | 1 << 7) << k;
    }
    EXPECT_EQ(w[16].Addr, ADCDataOffset[s]);
    EXPECT_TRUE(ksim::FifoRows(0, s).empty());
  }
  EXPECT_EQ(Reads().size(), 2u * 16);
}

TEST_F(AdcImmediateTest, The16BitPathRefusesABusySequencer) {
  Install({Card(0x0C40)});
  for (uint32_t busy : {0u, 1u}) {
    SCOPED_TRACE(busy);
    ksim::PokeRegister(0, kStartStop0, 4, 0xFCEE);
    ksim::PokeRegister(0, kStartStop1, 4, 0xFCEE);
    BusySequencer acquiring(0, busy);
    ksim::ClearTrace();
    auto rows = Untouched();
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), static_cast<uint32_t>(ERROR_BUSY));
    for (uint32_t row : rows) EXPECT_EQ(row, kNoData);
    // Sequencer 0 is converted before sequencer 1's turn; a busy sequencer is not touched.
    EXPECT_EQ(Peek(0, kStartStop0) != 0xFCEE, busy == 1);
    EXPECT_EQ(Peek(0, kStartStop1), 0xFCEEu);
    uint32_t data = 7;
    EXPECT_EQ(ADC_GetImmediateRaw(0, 1 - busy, &data, 0, 1), static_cast<uint32_t>(ERROR_BUSY));
    EXPECT_EQ(data, 0u);
  }
}

// The 32-bit and emulated paths drive sequencer 0 and its FIFO directly: beside an
// acquisition, or its teardown, they answer busy before they write anything.
TEST_F(AdcImmediateTest, The32BitAndEmulatedPathsRefuseBesideAnAcquisition) {
  for (const TImmediateMode mode : {imNative32, imEmulated}) {
    for (const bool ending : {false, true}) {
      SCOPED_TRACE(testing::Message() << (mode == imNative32 ? "32-bit" : "emulated")
                                      << (ending ? ", being ended" : ", acquiring"));
      Install({Card(0xC0E8)});
      SetImmediateModeForTest(0, mode);
      ksim::PokeRegister(0, kRange0, 4, 0x11111111);
      std::optional<BusySequencer> acquiring;
      if (ending)
        WithSeqThreadingMutexHeld(0, siFirst, [] { Dev[0].SequencerAcq[siFirst].bEnding = true; });
      else
        acquiring.emplace(0, siFirst);
      ksim::ClearTrace();
      auto rows = Untouched();
      EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 3), static_cast<uint32_t>(ERROR_BUSY));
      const uint32_t preset = mode == imNative32 ? 16 : 8;
      for (uint32_t e = 0; e < 16; ++e) EXPECT_EQ(rows[e], e < preset ? kNoData : kUntouched) << e;
      double v = 0;
      EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 0, rcNoChange), static_cast<uint32_t>(ERROR_BUSY));
      EXPECT_TRUE(Writes().empty()) << "a refused scan wrote to the card";
      EXPECT_EQ(Peek(0, kRange0), 0x11111111u);
      WithSeqThreadingMutexHeld(0, siFirst, [] { Dev[0].SequencerAcq[siFirst].bEnding = false; });
    }
  }
}

// Scans of one 32-bit board from two threads run one after the other: each gets its own
// inputs at its own range, never rows of the other's conversions.
TEST_F(AdcImmediateTest, ConcurrentScansOfOneBoardEachGetTheirInputs) {
  Install({Card(0xC0E8)});
  ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
  constexpr int kScans = 150;
  std::atomic<int> wrong{0}, failed{0};
  auto scanner = [&](uint32_t code) {
    for (int i = 0; i < kScans; ++i) {
      std::array<uint32_t, 16> rows{};
      if (ADC_GetImmediateScanRaw(0, rows.data(), code) != 0) {
        ++failed;
        continue;
      }
      for (uint32_t e = 0; e < 16; ++e) {
        const uint32_t s = e / 8, c = e % 8, row = rows[e];
        const double counts = EntryVolts(s, c, false) / VoltsPerCount(code);
        if ((row & kNoData) != 0 || (row >> 16 & 7) != code || (row >> 20 & 0xF) != c ||
            std::abs(static_cast<int16_t>(row & 0xFFFF) - counts) > 1.0) {
          ++wrong;
          break;
        }
      }
    }
  };
  std::thread other(scanner, 3u);
  scanner(1u);
  other.join();
  EXPECT_EQ(wrong.load(), 0) << "scans that returned 0 with rows that are not their inputs";
  EXPECT_EQ(failed.load(), 0) << "scans refused although they could wait for each other";
}

// --- the 32-bit path -------------------------------------------------------------------------

TEST_F(AdcImmediateTest, The32BitPathPacesItsCommandsAtLeast28MicrosecondsApart) {
  Install({Card(0xC0E8)});
  ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
  ksim::ClearTrace();
  auto rows = Untouched();
  ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), 0u);
  std::vector<ksim::TraceEntry> commands;
  for (const ksim::TraceEntry& e : TraceOf(ksim::IOCTL_PORT_OUT)) {
    const SentPortOp op = DecodePortOp(e.input);
    if (op.Addr == kStartStop0 || op.Addr == kStartStop1) commands.push_back(e);
  }
  ASSERT_EQ(commands.size(), 16u);
  for (size_t k = 1; k < commands.size(); ++k)
    EXPECT_GE(commands[k].timeNs - commands[k - 1].timeNs, 28000u) << k;
  // After the last command too, before the FIFO's depth is read.
  uint64_t depthRead = 0;
  for (const ksim::TraceEntry& e : TraceOf(ksim::IOCTL_PORT_IN))
    if (DecodePortOp(e.input).Addr == 0x28) depthRead = e.timeNs;
  EXPECT_GE(depthRead - commands.back().timeNs, 28000u);
  EXPECT_EQ(ksim::LostCommandCount(0), 0u);
  EXPECT_EQ(Peek(0, 0x10), 0u) << "sequencer 0 is left unpaced";
  // Each sequencer keeps its last command: go and bit 17, continuous off, channel 7.
  EXPECT_EQ(Peek(0, kStartStop1) & 0x372A0, 0x30000u | 7 << 12 | 1 << 7);
}

// A scan leaves the go bit in the start/stop words, and the settings keep it: their rewrite is
// a conversion command of its own. Its row must not shift the next scan, nor may the busy
// converter cost that scan its first command.
TEST_F(AdcImmediateTest, ASettingsRewriteRightBeforeAScanNeitherShiftsNorCostsARow) {
  Install({Card(0xC0E8)});
  ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
  auto rows = Untouched();
  ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), 0u);
  ASSERT_EQ(ADC_SetChannelCount(0, 0, 8), 0u);
  EXPECT_EQ(ksim::FifoRows(0, 0).size(), 1u) << "the rewrite converted";
  ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 2), 0u);
  for (uint32_t e = 0; e < 16; ++e) ExpectRow(rows[e], e / 8, e % 8, false, 2, e % 8);
  EXPECT_TRUE(ksim::FifoRows(0, 0).empty());
  EXPECT_EQ(ksim::LostCommandCount(0), 0u);
}

// Rows already in the FIFO (an acquisition's or a settings rewrite's) would come out first
// and shift every result: the FIFO is emptied before the first command.
TEST_F(AdcImmediateTest, The32BitPathEmptiesTheFifoBeforeItsCommands) {
  Install({Card(0xC0E8)});
  ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
  ASSERT_EQ(ksim::FeedRows(0, 0, {ksim::MakeRow(11, 1, 5, 0), ksim::MakeRow(12, 1, 6, 1)}), 2u);
  ksim::ClearTrace();
  auto rows = Untouched();
  ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), 0u);
  for (uint32_t e = 0; e < 16; ++e) ExpectRow(rows[e], e / 8, e % 8, false, 1, e % 8);
  EXPECT_TRUE(ksim::FifoRows(0, 0).empty());
  const auto writes = Writes();
  const auto clear = std::find_if(writes.begin(), writes.end(),
                                  [](const SentPortOp& w) { return w.Addr == kData0; });
  const auto command = std::find_if(writes.begin(), writes.end(),
                                    [](const SentPortOp& w) { return w.Addr == kStartStop0; });
  EXPECT_LT(clear - writes.begin(), command - writes.begin());
}

// A range register may hold nibbles above 7 (the settings never write them, the card may):
// a command word takes the low three bits only, and bit 10 keeps what the start/stop word
// had.
TEST_F(AdcImmediateTest, CommandWordsTakeThreeBitsOfEachRangeNibble) {
  constexpr uint32_t kWords[2] = {0x8FEDCA9B, 0x89ABCDEF};
  for (uint32_t deviceId : {0x0C40u, 0xC0E8u}) {
    SCOPED_TRACE(testing::Message() << std::hex << deviceId);
    Install({Card(deviceId)});
    ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
    ksim::PokeRegister(0, kRange0, 4, kWords[0]);
    ksim::PokeRegister(0, kRange1, 4, kWords[1]);
    ksim::ClearTrace();
    auto rows = Untouched();
    ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), rcNoChange), 0u);
    EXPECT_EQ(Peek(0, kRange0), kWords[0]);
    EXPECT_EQ(Peek(0, kRange1), kWords[1]);
    const bool wide = deviceId == 0xC0E8;
    const uint32_t perSequencer = wide ? 8 : 15;  // the 16-bit path repeats channel 7
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 2 * perSequencer);
    for (uint32_t k = 0; k < commands.size(); ++k) {
      const uint32_t s = k / perSequencer, c = std::min(k % perSequencer, 7u);
      EXPECT_EQ(commands[k].Addr, s == 0 ? kStartStop0 : kStartStop1);
      EXPECT_EQ(commands[k].Data32 >> 7 & 0xF, kWords[s] >> 4 * c & 7)
          << "command " << k << ": 0x" << std::hex << commands[k].Data32;
    }
    for (uint32_t e = 0; e < 16; ++e)
      EXPECT_EQ(rows[e] >> 16 & 7, kWords[e / 8] >> 4 * (e % 8) & 7) << "entry " << e;
  }
}

TEST_F(AdcImmediateTest, TooFewRowsAfterTheCommandsIsAReadFault) {
  // A converter far slower than the path's pace (by more than any scan lasts, also under an
  // emulator): only the first command converts, the others are lost.
  ksim::CardDescription slow = Card(0xC0E8);
  slow.conversionTimeNs = 4'000'000'000;
  Install({slow});
  ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
  auto rows = Untouched();
  EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), static_cast<uint32_t>(ERROR_READ_FAULT));
  EXPECT_EQ(ksim::LostCommandCount(0), 15u);
  ExpectRow(rows[0], 0, 0, false, 1, 0);
  for (uint32_t e = 1; e < 16; ++e) EXPECT_EQ(rows[e], kNoData) << e;
  EXPECT_TRUE(ksim::FifoRows(0, 0).empty());
  double v = 0;
  EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 0, 1), static_cast<uint32_t>(ERROR_READ_FAULT));
  EXPECT_EQ(Bits(v), kNaNBits);
}

// --- the emulated path and an unknown mode ---------------------------------------------------

TEST_F(AdcImmediateTest, TheEmulatedPathTakesTwoScansFromTheFirstChannelAndRestores) {
  for (bool differential : {false, true}) {
    SCOPED_TRACE(differential);
    Install({Card(0xC0E8)});
    SetImmediateModeForTest(0, imEmulated);
    ASSERT_EQ(ADC_SetDifferential(0, differential), 0u);
    ASSERT_EQ(ADC_SetRange1(0, 0, ciAll, 7), 0u);
    ASSERT_EQ(ADC_SetRange1(0, 0, 0, 3), 0u);
    ksim::PokeRegister(0, kAFLevel, 4, 300);
    const uint32_t before = Peek(0, kStartStop0) | 0xFF000000;
    ksim::PokeRegister(0, kStartStop0, 4, before);
    for (uint32_t range : {rcNoChange, 1u}) {
      SCOPED_TRACE(range);
      auto rows = Untouched();
      ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), range), 0u);
      const uint32_t results = differential ? 4 : 8;
      for (uint32_t e = 0; e < 2 * results; ++e) {
        const uint32_t c = e % results;
        // A scanning sequencer converts each channel at its range register's field.
        const uint32_t code = range != rcNoChange ? 1 : c == 0 ? 3 : 7;
        ExpectRow(rows[e], 0, c, differential, code, differential ? 2 * c : c);
        if (e > 0) {
          EXPECT_EQ(rows[e] >> 24 & 0x7F, ((rows[e - 1] >> 24) + 1) & 0x7F) << "no row lost";
        }
      }
      for (uint32_t e = 2 * results; e < 16; ++e)
        EXPECT_EQ(rows[e], e < 8 ? kNoData : kUntouched) << e;
      EXPECT_FALSE(ksim::Scanning(0, 0));
      EXPECT_EQ(Peek(0, kAFLevel), 300u);
      EXPECT_EQ(Peek(0, kStartStop0), (before & 0xFFFF) | 0x20000);
      EXPECT_EQ(Peek(0, kIrqEnable), 0u);
      EXPECT_EQ(Peek(0, 0x10), 0u);
    }
  }
}

TEST_F(AdcImmediateTest, TheEmulatedPathGivesUpAfterItsBoundAndStillRestores) {
  // Without a base clock the 10 kHz pace is refused: the sequencer never makes a row.
  Install({Card(0xC0E8, 0)});
  SetImmediateModeForTest(0, imEmulated);
  ksim::PokeRegister(0, kAFLevel, 4, 300);
  ksim::PokeRegister(0, kStartStop0, 4, 0x800);
  auto rows = Untouched();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), static_cast<uint32_t>(ERROR_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(EmulatedWaitMs));
  for (uint32_t e = 0; e < 16; ++e) EXPECT_EQ(rows[e], e < 8 ? kNoData : kUntouched);
  EXPECT_FALSE(ksim::Scanning(0, 0));
  EXPECT_EQ(Peek(0, kAFLevel), 300u);
  EXPECT_EQ(Peek(0, kStartStop0), 0x20800u);
  EXPECT_EQ(Peek(0, kIrqEnable), 0u);
}

TEST_F(AdcImmediateTest, TheEmulatedPathStopsAndRestoresAfterAFailedAccess) {
  Install({Card(0xC0E8)});
  SetImmediateModeForTest(0, imEmulated);
  ksim::PokeRegister(0, kAFLevel, 4, 300);
  ksim::PokeRegister(0, kStartStop0, 4, 0x800);
  // The third read is the first depth read, after the start.
  ksim::FailRequest(0, {ksim::IOCTL_PORT_IN, false, kPortFailure, 1, false, 2});
  auto rows = Untouched();
  EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), kPortFailure);
  for (uint32_t e = 0; e < 8; ++e) EXPECT_EQ(rows[e], kNoData);
  EXPECT_FALSE(ksim::Scanning(0, 0));
  EXPECT_EQ(Peek(0, kAFLevel), 300u);
  EXPECT_EQ(Peek(0, kStartStop0), 0x20800u);
}

// The emulated path converts at one code for the whole scan, carried by its command words:
// a range argument's code, or with rcNoChange the code of sequencer 0's channel 0 (three
// bits of its nibble).
TEST_F(AdcImmediateTest, TheEmulatedPathCommandsOneCodeForTheScan) {
  struct Case {
    uint32_t range;
    uint32_t rangeWord0;  // sequencer 0's range register before the scan
    bool differential;
    uint32_t code;
  };
  const Case cases[] = {
      {rcNoChange, 0x77777773, false, 3},
      {rcNoChange, 0x7777777B, false, 3},
      {rcNoChange, 0x11111115, true, 5},
      {rcBipolar2_5, 0x77777773, false, 2},
      {0, 0x77777773, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.range << " 0x" << c.rangeWord0 << " "
                                    << c.differential);
    Install({Card(0xC0E8)});
    PrepareEmulated();
    const uint32_t before = c.differential ? 0 : kEmulatedWord;
    ksim::PokeRegister(0, kStartStop0, 4, before);
    ksim::PokeRegister(0, kRange0, 4, c.rangeWord0);
    auto rows = Untouched();
    ASSERT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), c.range), 0u);
    // Continuous, highest channel 7 (pair 3 addressed as 6), the code, and the old low bits.
    const uint32_t run = (before | 0x20000 | (c.differential ? 0x6000 : 0x7000)) |
                         c.code << 7 | 0x20;
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 4u);  // stop, go, stop, the saved word back
    EXPECT_EQ(commands[0].Data32, run);
    EXPECT_EQ(commands[1].Data32, run | 0x10000) << "the go write";
    EXPECT_EQ(commands[2].Data32, run);
    EXPECT_EQ(commands[3].Data32, before | 0x20000);
  }
}

// Every failed register access ends the emulated scan with its status, the sequencer
// stopped and each saved register put back (a register whose read failed is never written).
// No row of the scan stays with the caller: every entry it preset or filled holds
// 0x80000000, and the volts are NaN.
TEST_F(AdcImmediateTest, TheEmulatedPathKeepsNoRowAfterAFailedAccess) {
  constexpr uint32_t kIn = ksim::IOCTL_PORT_IN, kOut = ksim::IOCTL_PORT_OUT;
  constexpr uint32_t kStopped = 0x278A0;  // the run's word at code 1, go clear
  struct Case {
    const char* what;
    uint32_t code, offset, after;  // the failing access: the (after+1)th of that register
    uint32_t filled;               // entries from 0 on holding rows when it failed
    uint32_t afLevel, startStop;   // the two registers afterwards
  };
  const Case cases[] = {
      {"saving the almost-full level", kIn, kAFLevel, 0, 0, kEmulatedAFLevel, kEmulatedWord},
      {"saving the start/stop word", kIn, kStartStop0, 0, 0, kEmulatedAFLevel, kEmulatedWord},
      {"waiting for a scan's first channel", kIn, kData0, 0, 0, kEmulatedAFLevel,
       kEmulatedRestored},
      {"the sixth row", kIn, kData0, 5, 5, kEmulatedAFLevel, kEmulatedRestored},
      {"a row of the second scan", kIn, kData0, 12, 12, kEmulatedAFLevel, kEmulatedRestored},
      {"putting the almost-full level back", kOut, kAFLevel, 1, 16, 24, kEmulatedRestored},
      {"putting the start/stop word back", kOut, kStartStop0, 3, 16, kEmulatedAFLevel, kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install({Card(0xC0E8)});
    PrepareEmulated();
    const ksim::FaultRule rule{.code = c.code, .error = kPortFailure, .times = 1,
                               .after = c.after, .offset = c.offset};
    ksim::FailRequest(0, rule);
    auto rows = Untouched();
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1), kPortFailure);
    const uint32_t cleared = std::max(c.filled, 8u);
    for (uint32_t e = 0; e < 16; ++e)
      EXPECT_EQ(rows[e], e < cleared ? kNoData : kUntouched) << "entry " << e;
    EXPECT_FALSE(ksim::Scanning(0, 0));
    EXPECT_EQ(Peek(0, kAFLevel), c.afLevel);
    EXPECT_EQ(Peek(0, kStartStop0), c.startStop);
    if (c.code == kIn && c.offset != kData0) {
      for (const SentPortOp& w : Writes())
        EXPECT_TRUE(w.Addr == kRange0 || w.Addr == kRange1)
            << "a write to 0x" << std::hex << w.Addr;
    }

    ksim::ClearFaults();
    PrepareEmulated();
    ksim::FailRequest(0, rule);
    std::array<double, 16> volts;
    volts.fill(-99.0);
    EXPECT_EQ(ADC_GetImmediateScanV(0, volts.data(), 1), kPortFailure);
    for (double v : volts) EXPECT_EQ(Bits(v), kNaNBits);
  }
}

// Rows that are no data (bit 31 set, as an empty FIFO answers) are no scan's first channel,
// although their channel field reads 0: the scan begins at the first real channel 0 row, and
// without one the wait for it runs out.
TEST_F(AdcImmediateTest, TheEmulatedPathBeginsAtARealFirstChannel) {
  uint32_t sequence = 0;
  const auto row = [&sequence](uint32_t channel) {
    return ksim::MakeRow(static_cast<int16_t>(100 + channel), 1, channel, sequence++);
  };
  std::vector<uint32_t> scans = {kNoData, kNoData, row(5), row(6), row(7)};
  for (uint32_t k = 0; k < 24; ++k) scans.push_back(row(k % 8));
  std::vector<uint32_t> noFirstChannel;
  for (uint32_t k = 0; k < 24; ++k) noFirstChannel.push_back(row(3));

  Install({Card(0xC0E8)});
  PrepareEmulated();
  auto rows = Untouched();
  EXPECT_EQ(EmulatedScanOfFedRows(scans, rows), 0u);
  for (uint32_t e = 0; e < 16; ++e) EXPECT_EQ(rows[e], scans[5 + e]) << "entry " << e;

  Install({Card(0xC0E8)});
  PrepareEmulated();
  rows = Untouched();
  EXPECT_EQ(EmulatedScanOfFedRows(noFirstChannel, rows), static_cast<uint32_t>(ERROR_TIMEOUT));
  for (uint32_t e = 0; e < 16; ++e) EXPECT_EQ(rows[e], e < 8 ? kNoData : kUntouched) << e;
  EXPECT_FALSE(ksim::Scanning(0, 0));
  EXPECT_EQ(Peek(0, kAFLevel), kEmulatedAFLevel);
  EXPECT_EQ(Peek(0, kStartStop0), kEmulatedRestored);
}

TEST_F(AdcImmediateTest, AnUnknownModeIsRefusedAfterTheRangeRegisters) {
  Install({Card(0xC0E8)});
  SetImmediateModeForTest(0, imUnknown);
  auto rows = Untouched();
  EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 5), static_cast<uint32_t>(ERROR_BAD_DEV_TYPE));
  EXPECT_EQ(rows, Untouched());
  EXPECT_EQ(Peek(0, kRange0), 0x55555555u);
  EXPECT_EQ(Peek(0, kRange1), 0x55555555u);
  double v = 0;
  EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 0, 5), static_cast<uint32_t>(ERROR_BAD_DEV_TYPE));
  EXPECT_EQ(Bits(v), kNaNBits);
}

TEST_F(AdcImmediateTest, ScanVRefusesAMapOutsideTheTableUntouched) {
  Install({Card(0xC0E8)});
  Dev[0].RegisterMap = rmUnknown;
  std::array<double, 16> volts;
  volts.fill(-99.0);
  EXPECT_EQ(ADC_GetImmediateScanV(0, volts.data(), 1), static_cast<uint32_t>(ERROR_BAD_TOKEN_TYPE));
  for (double v : volts) EXPECT_EQ(v, -99.0);
  EXPECT_TRUE(ksim::Trace().empty());
  auto rows = Untouched();
  EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), 1),
            static_cast<uint32_t>(ERROR_BAD_TOKEN_TYPE));
  EXPECT_EQ(rows, Untouched());
}

// --- failed register accesses ----------------------------------------------------------------

TEST_F(AdcImmediateTest, AFailedRegisterAccessEndsTheScanAndLeavesThePresets) {
  struct Case {
    const char* what;
    uint32_t deviceId;
    uint32_t code;
    uint32_t after;  // accesses of that kind that pass
    uint32_t range;
    bool preset;  // the failure comes after the entries were preset
  };
  const Case cases[] = {
      {"range register read", 0xC0E8, ksim::IOCTL_PORT_IN, 0, rcNoChange, false},
      {"range register write", 0xC0E8, ksim::IOCTL_PORT_OUT, 1, 1, false},
      {"start/stop read", 0xC0E8, ksim::IOCTL_PORT_IN, 0, 1, true},
      {"command", 0xC0E8, ksim::IOCTL_PORT_OUT, 7, 1, true},
      {"depth read", 0xC0E8, ksim::IOCTL_PORT_IN, 1, 1, true},
      {"row read", 0xC0E8, ksim::IOCTL_PORT_IN, 5, 1, true},
      {"FIFO clear", 0x0C40, ksim::IOCTL_PORT_OUT, 2, 1, true},
      {"start/stop read", 0x0C40, ksim::IOCTL_PORT_IN, 0, 1, true},
      {"command", 0x0C40, ksim::IOCTL_PORT_OUT, 9, 1, true},
      {"row of sequencer 1", 0x0C40, ksim::IOCTL_PORT_IN, 20, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.deviceId << " " << c.what);
    Install({Card(c.deviceId)});
    ASSERT_EQ(ADC_SetDifferential(0, 0), 0u);
    ksim::FailRequest(0, {c.code, false, kPortFailure, 1, false, c.after});
    auto rows = Untouched();
    EXPECT_EQ(ADC_GetImmediateScanRaw(0, rows.data(), c.range), kPortFailure);
    for (uint32_t e = 0; e < 16; ++e) EXPECT_EQ(rows[e], c.preset ? kNoData : kUntouched) << e;
    ksim::ClearFaults();
    ksim::FailRequest(0, {c.code, false, kPortFailure, 1, false, c.after});
    double v = 1.0;
    EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 0, c.range), kPortFailure);
    EXPECT_EQ(Bits(v), kNaNBits);
  }
}

// --- outputs and indexes ---------------------------------------------------------------------

TEST_F(AdcImmediateTest, UnwritableOutputsAndBadIndexes) {
  Install({Card(0xC0E8), Card(0x0C40)});
  ReadOnlyPage page;
  ASSERT_TRUE(page.Mapped());
  const uint32_t bad = ERROR_INVALID_ADDRESS;
  ksim::PokeRegister(0, kRange0, 4, 0x12345670);

  EXPECT_EQ(ADC_GetImmediateScanRaw(0, page.As<uint32_t>(), 1), bad);
  EXPECT_EQ(ADC_GetImmediateScanRaw(1, nullptr, 1), bad);
  EXPECT_EQ(Peek(0, kRange0), 0x11111111u) << "the range registers come first";
  ksim::ClearTrace();
  EXPECT_EQ(ADC_GetImmediateScanV(0, page.As<double>(), 1), bad);
  EXPECT_EQ(ADC_GetImmediateRaw(0, 0, page.As<uint32_t>(), 0, 1), bad);
  EXPECT_EQ(ADC_GetImmediateRaw(0, 0, nullptr, 0, 1), bad);
  EXPECT_EQ(ADC_GetImmediateV(0, 0, page.As<double>(), 0, 1), bad);
  EXPECT_EQ(ADC_GetImmediateV(9, 0, nullptr, 0, 1), bad) << "V is written before the checks";
  EXPECT_TRUE(ksim::Trace().empty());

  const uint32_t index = ERROR_INVALID_INDEX;
  auto rows = Untouched();
  EXPECT_EQ(ADC_GetImmediateScanRaw(2, rows.data(), 1), index);
  EXPECT_EQ(ADC_GetImmediateScanV(0x100000000, nullptr, 1), index);
  uint32_t data = 7;
  EXPECT_EQ(ADC_GetImmediateRaw(2, 0, &data, 0, 1), index);
  EXPECT_EQ(ADC_GetImmediateRaw(0, 2, &data, 0, 1), index);
  EXPECT_EQ(data, 7u) << "untouched for a bad board or sequencer";
  EXPECT_EQ(ADC_GetImmediateRaw(0, 0, &data, 8, 1), index);
  EXPECT_EQ(data, 0u);
  double v = 1.0;
  EXPECT_EQ(ADC_GetImmediateV(2, 0, &v, 0, 1), index);
  EXPECT_EQ(Bits(v), kNaNBits);
  v = 1.0;
  EXPECT_EQ(ADC_GetImmediateV(0, 0, &v, 8, 1), index);
  EXPECT_EQ(Bits(v), kNaNBits);
  EXPECT_TRUE(ksim::Trace().empty());
}

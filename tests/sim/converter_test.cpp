// The converter's single conversions (the 16-bit family's one-row lag, the 32-bit family's
// conversion time and lost commands), differential pairs, signal sources sampled at the
// conversion, counts and rows, default inputs and the source lines of machine.txt.
#include <cmath>
#include <set>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

// kGo is bit 16 and kContinuous is bit 5 of the start/stop word. kData and kStartStop are
// sequencer 0's ports; sequencer s adds 4 * s.
constexpr uint32_t kGo = 0x10000, kBit17 = 0x20000, kContinuous = 0x20, kSingleEnded = 0x800;
constexpr uint32_t kData = 0x30, kStartStop = 0x38;

// Packs the channel from bit 12, the range code from bit 7, and bit 11 for single-ended. For
// example, Command(3, 1, true) = 0x3000 | 0x80 | 0x800 = 0x3880.
uint32_t Command(uint32_t channel, uint32_t code, bool singleEnded) {
  return channel << 12 | code << 7 | (singleEnded ? kSingleEnded : 0);
}

// A differential input is the even channel of its pair minus the odd one. Channel 5 reads 4 minus
// 5, and channel 4 reads the same.
double Volts(uint32_t s, uint32_t channel, bool singleEnded) {
  if (singleEnded) return DefaultSignalSource(s, channel).volts;
  const uint32_t plus = channel & 6;
  return DefaultSignalSource(s, plus).volts - DefaultSignalSource(s, plus + 1).volts;
}

// The row the converter should produce: the default input's counts at that code, tagged with code,
// channel and sequence number.
uint32_t Expected(uint32_t s, uint32_t channel, uint32_t code, bool singleEnded, uint64_t seq) {
  return MakeRow(VoltsToCounts(Volts(s, channel, singleEnded), code), code, channel,
                 static_cast<uint32_t>(seq));
}

// Card 0: 32-bit family (0xC0E8); card 1: 16-bit family (0x0C40).
class ConverterTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    card32 = OpenCard(0);
    card16 = OpenCard(1);
  }
  void TearDown() override {
    card32->Close();
    card16->Close();
    SimTest::TearDown();
  }
  File card32, card16;
};

TEST_F(ConverterTest, TheFamilyFollowsTheDeviceId) {
  for (uint32_t id : {0x0C40u, 0x0E63u, 0x8258u, 0x82EAu, 0xC259u, 0xC2E8u})
    EXPECT_EQ(ConverterFamilyOf(id), ConverterFamily::Word16) << std::hex << id;
  for (uint32_t id : {0xC0E8u, 0x805Cu, 0x825Cu, 0x4CE8u, 0xCED8u, 0x825Bu, 0x1234u})
    EXPECT_EQ(ConverterFamilyOf(id), ConverterFamily::Word32) << std::hex << id;
}

// The 16-bit immediate scan's pattern: clear the FIFO, 8 commands and 7 repeats of the last,
// 15 rows read; each command's row comes one command later.
TEST_F(ConverterTest, SixteenBitCommandsDeliverTheirRowOneCommandLater) {
  const uint32_t codes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // Single-ended runs a second time, so that pass starts with the stale last row of the
  // differential scan instead of a fresh FIFO.
  for (const bool singleEnded : {true, false, true}) {
    for (uint32_t s = 0; s < 2; ++s) {
      SCOPED_TRACE(testing::Message() << "single-ended " << singleEnded << " sequencer " << s);
      // Rows this sequencer has converted so far. Zero means the first row read can only be the
      // empty marker.
      const uint64_t seq = ConvertedRows(1, s);
      const bool fresh = seq == 0;
      // Writing 0 to the data port clears that sequencer's FIFO before the 15 commands.
      PortOut(*card16, kData + 4 * s, 4, 0);
      for (uint32_t k = 0; k < 15; ++k) {
        // Commands 8 to 14 repeat channel 7 with code 7, as the library's scan does.
        const uint32_t c = std::min(k, 7u);
        ASSERT_TRUE(PortOut(*card16, kStartStop + 4 * s, 2, 0x8046 | Command(c, codes[c], singleEnded)).ok);
      }
      const auto rows = ReadRows(*card16, s, 15);
      // The first row is the lagged result of whatever ran before this scan.
      if (fresh) EXPECT_EQ(rows[0], 0x80000000u) << "nothing was converted before";
      else EXPECT_EQ(RowChannel(rows[0]), 7u) << "the stale result of the last scan";
      // Row k + 1 belongs to command k. For k = 10, c = 7, and the row must equal Expected(s, 7,
      // 7, singleEnded, seq + 10).
      for (uint32_t k = 0; k < 14; ++k) {
        const uint32_t c = std::min(k, 7u);
        EXPECT_EQ(rows[k + 1], Expected(s, c, codes[c], singleEnded, seq + k)) << k;
      }
      EXPECT_EQ(FifoRows(1, s).size(), 0u);
      EXPECT_EQ(FifoRows(1, 1 - s).size(), 0u) << "each sequencer has its own FIFO";
    }
  }
  // A 2-byte write with bit 5 set queues nothing, while the same write without it in the loop
  // above converts.
  PortOut(*card16, kStartStop, 2, kContinuous | Command(3, 1, true));
  EXPECT_TRUE(FifoRows(1, 0).empty()) << "bit 5 set: no command";
  // Even a 4-byte write carrying kGo does not start a continuous scan on this family.
  PortOut(*card16, kStartStop, 4, kGo | kContinuous | Command(3, 1, true));
  EXPECT_FALSE(Scanning(1, 0)) << "the 16-bit word has no go bit and never scans";
}

// Commands that arrive while a conversion runs are lost. In the last case commands come every 28
// us against 30 us conversions: the one at 0 is taken and busy until 30 us, 28 is lost, 56 is
// taken until 86, 84 is lost, and so on, giving 4 rows and 4 lost.
TEST_F(ConverterTest, ThirtyTwoBitCommandsAreLostWhileTheConverterIsBusy) {
  UseManualClock(true);
  struct Case {
    uint64_t spacingNs;
    uint32_t conversionNs;
    uint32_t rows, lost;
  } cases[] = {
      {28000, kDefaultConversionTimeNs, 8, 0},  // the library's pace
      {20000, 20000, 8, 0},                     // a command as the conversion ends is taken
      {10000, 20000, 4, 4},
      {0, 20000, 1, 7},
      {28000, 30000, 4, 4},                     // a converter slower than the pace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "spacing " << c.spacingNs << " conversion " << c.conversionNs);
    // One millisecond with no commands ensures the previous case's last conversion has finished.
    AdvanceClock(1000000);
    PortOut(*card32, kData, 4, 0);
    SetConversionTime(0, c.conversionNs);
    // The lost-command counter is cumulative, so only the growth within this case is compared.
    const uint64_t lost = LostCommandCount(0);
    for (uint32_t ch = 0; ch < 8; ++ch) {
      PortOut(*card32, kStartStop, 4, kGo | kBit17 | Command(ch, 7, true));
      AdvanceClock(c.spacingNs);
    }
    EXPECT_EQ(FifoRows(0, 0).size(), c.rows);
    EXPECT_EQ(LostCommandCount(0) - lost, c.lost);
  }
}

TEST_F(ConverterTest, ThirtyTwoBitConversionsOfBothSequencersLandInFifoZero) {
  UseManualClock(true);
  // Each 32-bit word packs a 4-bit range code per channel. Channel c takes nibble c, so sequencer
  // 0, channel 1 uses (0x01234570 >> 4) & 0xF = 7.
  const uint32_t range[2] = {0x01234570, 0x75432107};
  for (const bool singleEnded : {true, false}) {
    SCOPED_TRACE(testing::Message() << "single-ended " << singleEnded);
    PortOut(*card32, kData, 4, 0);
    const uint64_t seq[2] = {ConvertedRows(0, 0), ConvertedRows(0, 1)};
    const uint32_t channels = singleEnded ? 8 : 4, shift = singleEnded ? 12 : 13;
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t code = (range[s] >> (4 * c)) & 0xF;
        PortOut(*card32, kStartStop + 4 * s, 4,
                kGo | kBit17 | c << shift | code << 7 | (singleEnded ? kSingleEnded : 0));
        // 28 us between commands keeps every command from being lost while a conversion is busy.
        AdvanceClock(28000);
      }
    }
    const auto rows = FifoRows(0, 0);
    // Sequencer 1's rows follow sequencer 0's in FIFO 0. Each sequencer keeps its own sequence
    // count.
    ASSERT_EQ(rows.size(), 2 * channels);
    EXPECT_TRUE(FifoRows(0, 1).empty());
    for (uint32_t s = 0; s < 2; ++s) {
      for (uint32_t c = 0; c < channels; ++c) {
        const uint32_t code = (range[s] >> (4 * c)) & 0xF, channel = c << (shift - 12);
        EXPECT_EQ(rows[s * channels + c], Expected(s, channel, code, singleEnded, seq[s] + c))
            << s << "." << c;
      }
    }
  }
  const size_t before = FifoRows(0, 0).size();
  // Without kGo, the command word converts nothing.
  PortOut(*card32, kStartStop, 4, kBit17 | Command(1, 1, true));
  EXPECT_EQ(FifoRows(0, 0).size(), before) << "go clear: no conversion";
}

TEST_F(ConverterTest, SourcesAreSampledWhenTheRowIsConverted) {
  UseManualClock(true);
  const SignalSource sources[] = {SignalSource::Sine(4.0, 1000.0, 0.5, 0.3),
                                  SignalSource::Ramp(-3.0, 6.0, 2500.0),
                                  SignalSource::Constant(-2.25)};
  for (const SignalSource& source : sources) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(source.kind));
    SetSignalSource(0, 0, 2, source);
    EXPECT_EQ(GetSignalSource(0, 0, 2), source);
    // An arbitrary time, so that the source is sampled away from any period boundary.
    AdvanceClock(123457);
    EXPECT_DOUBLE_EQ(InputVolts(0, 0, 2), SignalVolts(source, MachineTimeNs() * 1e-9));
    // A single conversion samples at its command.
    PortOut(*card32, kData, 4, 0);
    // Under the manual clock the single conversion happens at this exact machine time.
    const double t = MachineTimeNs() * 1e-9;
    PortOut(*card32, kStartStop, 4, kGo | kBit17 | Command(2, 7, true));
    ASSERT_EQ(FifoRows(0, 0).size(), 1u);
    EXPECT_NEAR(static_cast<int16_t>(RowCounts(FifoRows(0, 0)[0])),
                VoltsToCounts(SignalVolts(source, t), 7), 1);
    // A scan samples each row at the moment the pace makes it (40 MHz / 400: every 10 us).
    // Within one count: the x87 unit of i386 rounds the sampling time a little differently.
    PortOut(*card32, kData, 4, 0);
    PortOut(*card32, 0x18, 4, 0x77777777);
    // A divisor of 400 sets the pace described above. The 0x18 word is written before it, and the
    // scan commands use code 0 where the single conversion used 7.
    PortOut(*card32, 0x10, 4, 400);
    const uint64_t start = MachineTimeNs();
    PortOut(*card32, kStartStop, 4, kGo | kBit17 | kContinuous | Command(2, 0, true));
    // 300 us at one row per 10 us gives the 30 rows expected. The next write, with kGo clear,
    // stops the scan.
    AdvanceClock(300000);
    PortOut(*card32, kStartStop, 4, kBit17);
    const auto rows = FifoRows(0, 0);
    ASSERT_EQ(rows.size(), 30u);
    for (uint32_t k = 2; k < 30; k += 3) {
      // Row k is sampled one pace after its start, at k + 1 paces. Row 2, for example, is sampled
      // at start + 30 us.
      const double at = (start + (k + 1) * 10000) * 1e-9;
      EXPECT_NEAR(static_cast<int16_t>(RowCounts(rows[k])),
                  VoltsToCounts(SignalVolts(source, at), 7), 1)
          << k;
    }
  }
}

// Volts scale by the range code, round to the nearest count and clip to the int16 range. NaN and
// code 8 both give 0, and 0.000375 V at code 0 still rounds to one count.
TEST(Conversion, VoltsBecomeRoundedClippedCounts) {
  struct Case {
    double volts;
    uint32_t code;
    int16_t counts;
  } cases[] = {
      {0.01, 0, 13},      {-0.01, 0, -13},    {0.000375, 0, 1},  {-0.000375, 0, -1},
      {12.0, 0, 16000},   {10.0, 7, 16000},   {0.3125, 5, 16000}, {-5.0, 1, -16000},
      {1.0, 5, 32767},    {-1.0, 5, -32768},  {0.1, 6, 0},       {std::nan(""), 0, 0},
      {1.0, 8, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VoltsToCounts(c.volts, c.code), c.counts) << c.volts << " V, code " << c.code;
  // In 0x48E6FFFF, the low half holds counts -1 as 0xFFFF and the next two nibbles hold code 6 and
  // channel 14. Sequence 200 appears as 0x48, its low seven bits.
  EXPECT_EQ(MakeRow(-1, 6, 14, 200), 0x48E6FFFFu);
  EXPECT_EQ(RowSequence(MakeRow(5, 2, 3, 127)), 127u);
}

// Code 6 turns any input into 0 counts, as in the table above, but the row still carries code 6
// and its channel.
TEST_F(ConverterTest, RangeCodeSixMakesARowWithCodeSix) {
  UseManualClock(true);
  PortOut(*card32, kStartStop, 4, kGo | kBit17 | Command(4, 6, true));
  const auto rows = FifoRows(0, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(RowRangeCode(rows[0]), 6u);
  EXPECT_EQ(RowCounts(rows[0]), 0u);
  EXPECT_EQ(RowChannel(rows[0]), 4u);
}

TEST(Conversion, DefaultInputsAreDistinctAndFitEveryRange) {
  std::set<double> single, pairs;
  for (uint32_t s = 0; s < kSequencerCount; ++s) {
    for (uint32_t c = 0; c < kChannelCount; ++c) {
      const SignalSource source = DefaultSignalSource(s, c);
      EXPECT_EQ(source.kind, SourceKind::Constant);
      single.insert(source.volts);
      // Every default input gives nonzero counts at codes 0 and 5 and stays below the clip value
      // at code 5.
      for (uint32_t code : {0u, 5u}) EXPECT_NE(VoltsToCounts(source.volts, code), 0);
      EXPECT_LT(std::abs(VoltsToCounts(source.volts, 5)), 16000);
    }
    for (uint32_t p = 0; p < 4; ++p) {
      const double volts = Volts(s, 2 * p, false);
      pairs.insert(volts);
      EXPECT_LT(std::abs(VoltsToCounts(volts, 5)), 16000);
    }
  }
  // 16 distinct single-ended inputs and 8 distinct pair differences mean every input and every
  // pair can be told apart by its reading.
  EXPECT_EQ(single.size(), 16u);
  EXPECT_EQ(pairs.size(), 8u);
}

// A source line names its input as sequencer.channel and applies to the nearest card line above
// it. Keys may come in any order, numbers may use exponents, and a # starts a comment.
TEST(MachineSources, SourceLinesSetTheInputsOfTheCardAbove) {
  TempDir dir;
  dir.Write("machine.txt", R"(card id=0xC0E8 conversiontime=30000
source 0.3 sine amplitude=1.5 frequency=50 offset=0.25 phase=1.5708
source 1.7 ramp low=-1 high=2e-1 frequency=10   # a sawtooth
card id=0x0C40
source 0.0 constant volts=-2.5
)");
  MachineDescription machine;
  std::string error;
  ASSERT_TRUE(LoadMachineFolder(dir.path(), machine, &error)) << error;
  ASSERT_EQ(machine.cards.size(), 2u);
  EXPECT_EQ(machine.cards[0].conversionTimeNs, 30000u);
  EXPECT_EQ(machine.cards[0].sources[0][3], SignalSource::Sine(1.5, 50, 0.25, 1.5708));
  EXPECT_EQ(machine.cards[0].sources[1][7], SignalSource::Ramp(-1, 0.2, 10));
  // An input with no source line holds no value in the description.
  EXPECT_FALSE(machine.cards[0].sources[0][0].has_value());
  EXPECT_EQ(machine.cards[1].sources[0][0], SignalSource::Constant(-2.5));
  // A card without conversiontime gets the default conversion time.
  EXPECT_EQ(machine.cards[1].conversionTimeNs, kDefaultConversionTimeNs);
  InstallMachine(machine);
  EXPECT_EQ(GetSignalSource(0, 1, 7), SignalSource::Ramp(-1, 0.2, 10));
  // Once installed, an input with no source line reads its default source.
  EXPECT_EQ(GetSignalSource(0, 0, 0), DefaultSignalSource(0, 0));
  // Removes the installed machine, so later tests don't see these sources.
  ClearMachine();
}

TEST(MachineSources, BadSourceLinesAreRefusedWithTheirLine) {
  const char* lines[] = {
      "source 0.1 constant volts=1",                              // before any card
      "card id=1\nsource 2.1 constant volts=1",                  // sequencer 2
      "card id=1\nsource 0.8 constant volts=1",                  // channel 8
      "card id=1\nsource 0.1 square volts=1",                    // unknown kind
      "card id=1\nsource 0.1 sine amplitude=1",                  // frequency missing
      "card id=1\nsource 0.1 constant volts=abc",                // not a number
      "card id=1\nsource 0.1 constant volts=1 volts=2",          // twice
      "card id=1\nsource 0.1 ramp low=0 high=1 frequency=1 x=2", // unknown key
      "card id=1\nsource 0.1 constant volts=1\nsource 0.1 constant volts=2",
      "card id=1\nsource 0.1",
  };
  for (const char* text : lines) {
    TempDir dir;
    dir.Write("machine.txt", text);
    MachineDescription machine;
    std::string error;
    // Every refusal must name machine.txt with a line reference, whatever the fault.
    EXPECT_FALSE(LoadMachineFolder(dir.path(), machine, &error)) << text;
    EXPECT_NE(error.find("machine.txt:"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace simtest

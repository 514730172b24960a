// The analog outputs: the DAC family and outputs by device ID, the power-up state, the
// decoding of every word written to the command register, rejected words, and what each
// span delivers.
#include <cmath>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

constexpr uint32_t kDac = 0x04;
constexpr size_t kLtc = 0, kKorvane8 = 1, kKorvane4 = 2;

// One word written to a card, and what it leaves on the output to look at afterwards, or
// that it was refused and counted.
struct WordCase {
  uint32_t word;
  bool taken;
  uint32_t output;
  uint32_t span, code;
};

class DacTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    InstallMachine(Machine({TestCard(0xC0E8), TestCard(0xCE50), TestCard(0xCED8)}));
    for (size_t card = 0; card < 3; ++card) files.push_back(OpenCard(card));
  }
  void Write(size_t card, uint32_t word) { ASSERT_TRUE(PortOut(*files[card], kDac, 4, word).ok); }
  DacOutputState Out(size_t card, uint32_t output) {
    const std::optional<DacOutputState> state = DacOutput(card, output);
    EXPECT_TRUE(state.has_value()) << "card " << card << " output " << output;
    return state.value_or(DacOutputState{});
  }
  // The words one after another, from the card's state as it is.
  void RunWords(size_t card, const std::vector<WordCase>& cases) {
    uint64_t rejected = DacRejectedWords(card);
    for (const WordCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word);
      Write(card, c.word);
      if (!c.taken) ++rejected;
      EXPECT_EQ(DacRejectedWords(card), rejected);
      const DacOutputState s = Out(card, c.output);
      EXPECT_EQ(s.span, c.span);
      EXPECT_EQ(s.code, c.code);
    }
  }
  std::vector<File> files;
};

TEST_F(DacTest, TheDeviceIdChoosesTheFamilyAndEveryOutputPowersUpAtZeroVolts) {
  struct Case {
    uint32_t id;
    DacFamily family;
    uint32_t outputs;
  };
  const Case cases[] = {{0xC0E8, DacFamily::Ltc2664, 4},  {0x0C40, DacFamily::Ltc2664, 4},
                        {0x8258, DacFamily::Ltc2664, 4},  {0x4CE8, DacFamily::Korvane, 8},
                        {0xCE52, DacFamily::Korvane, 8},  {0xCEEA, DacFamily::Korvane, 8},
                        {0x4CD8, DacFamily::Korvane, 4},  {0xCE8B, DacFamily::Korvane, 4},
                        {0xCE98, DacFamily::Korvane, 4},  {0xCEDA, DacFamily::Korvane, 4},
                        {0xCE8C, DacFamily::Ltc2664, 4},  {0x1CE50, DacFamily::Ltc2664, 4}};
  std::vector<CardDescription> cards;
  for (const Case& c : cases) cards.push_back(TestCard(c.id));
  InstallMachine(Machine(cards));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << std::hex << cases[i].id);
    EXPECT_EQ(DacFamilyOf(i), cases[i].family);
    ASSERT_EQ(DacOutputCount(i), cases[i].outputs);
    for (uint32_t output = 0; output < cases[i].outputs; ++output) {
      const DacOutputState s = Out(i, output);
      EXPECT_EQ(s.span, 3u);
      EXPECT_EQ(s.code, 0x8000u);
      EXPECT_EQ(s.value, 0.0);
      EXPECT_EQ(s.unit, DacUnit::Volts);
    }
    EXPECT_FALSE(DacOutput(i, cases[i].outputs).has_value());
  }
  EXPECT_FALSE(DacOutput(std::size(cases), 0).has_value()) << "no such card";
  EXPECT_EQ(DacOutputCount(std::size(cases)), 0u);
}

TEST_F(DacTest, Ltc2664WordsSetOneOrAllOutputsAndMalformedOnesAreCounted) {
  RunWords(kLtc,
           {
               {0x00328000, true, 2, 3, 0x8000},   // command 3: code of output 2, updated
               {0x00312345, true, 1, 3, 0x2345},   // output 1
               {0x00610001, true, 1, 1, 0x2345},   // command 6: span 1 on output 1, code kept
               {0x00600004, true, 0, 4, 0x8000},   // span 4 on output 0
               {0x00E00002, true, 3, 2, 0x8000},   // command 14: span 2 everywhere
               {0x00E00002, true, 0, 2, 0x8000},
               {0x00A0ABCD, true, 0, 2, 0xABCD},   // command 10: the code everywhere
               {0x00A0ABCD, true, 3, 2, 0xABCD},
               {0x00020000, false, 2, 2, 0xABCD},  // command 0 (write, no update): not served
               {0x00F00000, false, 0, 2, 0xABCD},  // no-op command 15
               {0x00340001, false, 0, 2, 0xABCD},  // output 4 does not exist
               {0x01300001, false, 0, 2, 0xABCD},  // bits 24-31 not zero
               {0x00600005, false, 0, 2, 0xABCD},  // span 5 does not exist
               {0x00E00007, false, 0, 2, 0xABCD},
               {0x00A10001, false, 0, 2, 0xABCD},  // an all-output command with an address
               {0x00E10001, false, 1, 2, 0xABCD},
           });
  EXPECT_EQ(DacRejectedWords(kKorvane8), 0u) << "counted per card";
}

TEST_F(DacTest, KorvaneWordsNeedTheirGroupSelectAndTheRangeMark) {
  RunWords(kKorvane8,
           {
               {0x0041BEEF, true, 5, 3, 0xBEEF},   // code of output 5 (group 2, output 1)
               {0x005D4154, true, 5, 4, 0xBEEF},   // range 4 (4-20 mA) on output 5
               {0x003C4153, true, 0, 3, 0x8000},   // range 3 on output 0
               {0x00230042, true, 3, 3, 0x0042},   // code of output 3 (group 1)
               {0x005F4156, true, 7, 6, 0x8000},   // range 6 on output 7
               {0x00014321, false, 1, 3, 0x8000},  // no group select
               {0x00614321, false, 1, 3, 0x8000},  // both groups
               {0x003D0001, false, 1, 3, 0x8000},  // a range word without the mark
               {0x003D4157, false, 1, 3, 0x8000},  // range code 7 does not exist
               {0x003D4251, false, 1, 3, 0x8000},  // a wrong mark
               {0x00254321, false, 1, 3, 0x8000},  // command 1
               {0x00A14321, false, 1, 3, 0x8000},  // bit 23 set
           });
  // A four-output card has no group 2.
  RunWords(kKorvane4,
           {
               {0x003F4155, true, 3, 5, 0x8000},
               {0x00431111, false, 3, 5, 0x8000},
               {0x005F4155, false, 3, 5, 0x8000},
           });
}

TEST_F(DacTest, EachSpanDeliversFromItsOwnLowToHigh) {
  struct Case {
    size_t card;
    uint32_t spanWord;  // sets the span of output 0
    uint32_t codeWord;  // drives output 0
    double value;
    DacUnit unit;
  };
  const Case cases[] = {
      {kLtc, 0x00600000, 0x00300000, 0.0, DacUnit::Volts},
      {kLtc, 0x00600000, 0x0030FFFF, 5.0 * 65535 / 65536, DacUnit::Volts},
      {kLtc, 0x00600001, 0x00304000, 2.5, DacUnit::Volts},
      {kLtc, 0x00600002, 0x00300000, -5.0, DacUnit::Volts},
      {kLtc, 0x00600003, 0x0030C000, 5.0, DacUnit::Volts},
      {kLtc, 0x00600004, 0x00300000, -2.5, DacUnit::Volts},
      {kLtc, 0x00600004, 0x00308000, 0.0, DacUnit::Volts},
      {kKorvane4, 0x003C4150, 0x00208000, 2.5, DacUnit::Volts},
      {kKorvane4, 0x003C4153, 0x00200000, -10.0, DacUnit::Volts},
      {kKorvane4, 0x003C4154, 0x00200000, 4.0, DacUnit::Milliamperes},
      {kKorvane4, 0x003C4154, 0x00208000, 12.0, DacUnit::Milliamperes},
      {kKorvane4, 0x003C4155, 0x00204000, 5.0, DacUnit::Milliamperes},
      {kKorvane4, 0x003C4156, 0x0020FFFF, 24.0 * 65535 / 65536, DacUnit::Milliamperes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.spanWord << " " << c.codeWord);
    Write(c.card, c.spanWord);
    Write(c.card, c.codeWord);
    const DacOutputState s = Out(c.card, 0);
    EXPECT_DOUBLE_EQ(s.value, c.value);
    EXPECT_EQ(s.unit, c.unit);
  }
  EXPECT_EQ(DacRejectedWords(kLtc) + DacRejectedWords(kKorvane4), 0u);
}

TEST_F(DacTest, TheRegisterKeepsTheLastWordAndOnlyWritesThroughTheDriverAreDecoded) {
  Write(kLtc, 0x00311234);
  EXPECT_EQ(PortIn(*files[kLtc], kDac, 4).value, 0x00311234u);
  PokeRegister(kLtc, kDac, 4, 0x00315678);
  EXPECT_EQ(Out(kLtc, 1).code, 0x1234u) << "a poke bypasses the DAC";
  EXPECT_EQ(PeekRegister(kLtc, kDac, 4), 0x00315678u);
  // A narrower write decodes the word it leaves in the register.
  ASSERT_TRUE(PortOut(*files[kLtc], kDac, 2, 0x9ABC).ok);
  EXPECT_EQ(Out(kLtc, 1).code, 0x9ABCu);
}

}  // namespace
}  // namespace simtest

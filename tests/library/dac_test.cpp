// The analog-output exports on both DAC families: range validation, the command words each
// operation sends, the conversion of volts and milliamperes, what the simulated outputs then
// deliver, and the record of each output's range when a write fails.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core.h"
#include "DACExports.h"
#include "machine.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// Board 0 carries an LTC2664; boards 1 and 2 the other family with 8 and 4 outputs.
constexpr uint64_t kLtc = 0, kKorvane8 = 1, kKorvane4 = 2;
constexpr uint32_t kOk = ERROR_SUCCESS;
constexpr uint32_t kBadData = ERROR_INVALID_DATA;
constexpr uint32_t kBadRange = ERROR_INVALID_PARAMETER;
constexpr uint32_t kBadAddress = ERROR_INVALID_ADDRESS;
constexpr uint32_t kBadIndex = ERROR_INVALID_INDEX;
constexpr uint32_t kInternal = ERROR_INTERNAL_ERROR;
constexpr uint32_t kDriverError = 1117;  // what the injected write failure reports
constexpr uint32_t kNotSet = 0xFFFFFFFF;

// The words of the examples: LTC2664 command, address, data; the other family's command
// word from its fields.
uint32_t LtcWord(uint32_t command, uint32_t address, uint32_t data) {
  return command << 20 | address << 16 | data;
}
uint32_t KorvaneWord(uint32_t command, uint32_t output, uint32_t data) {
  return (output < 4 ? 1u : 2u) << 21 | command << 18 | (output & 3) << 16 | data;
}

class DacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallCards({Card(0xC0E8), Card(0xCE50), Card(0xCED8)});
    RestartLibrary();
    ASSERT_EQ(Dev.size(), 3u);
    ASSERT_EQ(Dev[kKorvane8].DACCt, 8u);
    ksim::ClearTrace();
  }
  void TearDown() override { UnloadLibraryState(); }

  // The command words that reached the board's DAC register since the trace was cleared, the
  // failed ones included; the trace is cleared again.
  static std::vector<uint32_t> TakeWords(uint64_t iBoard) {
    std::vector<uint32_t> words;
    for (const ksim::TraceEntry& e : TraceOf(IOCTL_PORT_OUT)) {
      const SentPortOp op = DecodePortOp(e.input);
      EXPECT_EQ(op.Addr, DACOffset);
      EXPECT_EQ(op.Size, 4u);
      if (e.card == iBoard) words.push_back(op.Data32);
    }
    ksim::ClearTrace();
    return words;
  }
  static ksim::DacOutputState Out(uint64_t iBoard, uint32_t output) {
    const std::optional<ksim::DacOutputState> state = ksim::DacOutput(iBoard, output);
    EXPECT_TRUE(state.has_value());
    return state.value_or(ksim::DacOutputState{});
  }
  // Every output of the board has the span that the library recorded for it (the power-up
  // span 3 where it recorded none), and no word was refused.
  static void ExpectRecordsMatchTheCard(uint64_t iBoard) {
    for (uint32_t output = 0; output < Dev[iBoard].DACCt; ++output) {
      const uint32_t recorded = Dev[iBoard].LastDACRanges[output];
      EXPECT_EQ(Out(iBoard, output).span, recorded == kNotSet ? 3 : recorded)
          << "board " << iBoard << " output " << output;
    }
    EXPECT_EQ(ksim::DacRejectedWords(iBoard), 0u);
  }
};

TEST_F(DacTest, EachFamilyAcceptsItsOwnRangesAndTheCardTakesThem) {
  struct Case {
    uint32_t range;
    std::optional<uint32_t> ltc, korvane;  // the code, or refused
  };
  const Case cases[] = {
      {rcUnipolar5, 0, 0},         {rcUnipolar10, 1, 1},         {rcBipolar5, 2, 2},
      {rcBipolar10, 3, 3},         {rcBipolar2_5, 4, {}},        {rcCurrent4_20, {}, 4},
      {rcCurrent0_20, {}, 5},      {rcCurrent0_24, {}, 6},       {0, 0, 0},
      {4, 4, 4},                   {5, {}, 5},                   {6, {}, 6},
      {7, {}, {}},                 {rcBipolar12, {}, {}},        {rcBipolar24, {}, {}},
      {rcBipolar1_25, {}, {}},     {0x35303056, {}, {}},         {0x80000000, {}, {}},
  };
  for (const Case& c : cases) {
    for (const uint64_t iBoard : {kLtc, kKorvane4}) {
      SCOPED_TRACE(testing::Message() << "board " << iBoard << " range 0x" << std::hex << c.range);
      const std::optional<uint32_t> code = iBoard == kLtc ? c.ltc : c.korvane;
      uint32_t range = c.range;
      EXPECT_EQ(ValidateDACRange(range, iBoard), code ? kOk : kBadRange);
      EXPECT_EQ(range, code.value_or(c.range)) << "a refused value stays as it was";

      const std::vector<uint32_t> before = Dev[iBoard].LastDACRanges;
      EXPECT_EQ(DAC_SetRange1(iBoard, 1, c.range), code ? kOk : kBadRange);
      if (code) {
        EXPECT_EQ(TakeWords(iBoard).size(), 1u);
        EXPECT_EQ(Dev[iBoard].LastDACRanges[1], *code);
      } else {
        EXPECT_TRUE(TakeWords(iBoard).empty());
        EXPECT_EQ(Dev[iBoard].LastDACRanges, before);
      }
      ExpectRecordsMatchTheCard(iBoard);
    }
  }
  // Nothing to change: success with nothing written or recorded.
  for (const uint64_t iBoard : {kLtc, kKorvane8}) {
    const std::vector<uint32_t> before = Dev[iBoard].LastDACRanges;
    uint32_t range = rcNoChange;
    EXPECT_EQ(ValidateDACRange(range, iBoard), static_cast<uint32_t>(ERROR_HANDLE_EOF));
    EXPECT_EQ(range, rcNoChange);
    EXPECT_EQ(DAC_SetRange1(iBoard, ciAll, rcNoChange), kOk);
    EXPECT_EQ(DAC_SetRange1(iBoard, 0, rcNoChange), kOk);
    EXPECT_TRUE(TakeWords(iBoard).empty());
    EXPECT_EQ(Dev[iBoard].LastDACRanges, before);
  }
}

TEST_F(DacTest, EachOperationSendsTheWordsOfItsFamily) {
  struct Case {
    std::string what;
    std::function<uint32_t()> call;
    uint64_t iBoard;
    std::vector<uint32_t> words;
  };
  const uint32_t ltcRanges[] = {0, rcNoChange, rcBipolar2_5, 1};
  const Case cases[] = {
      {"code 0x8000 to output 2", [] { return DAC_OutputCounts(kLtc, 2, 0x8000); }, kLtc,
       {0x00328000}},
      {"range of output 1", [] { return DAC_SetRange1(kLtc, 1, rcUnipolar10); }, kLtc,
       {0x00610001}},
      {"range of every output: one word", [] { return DAC_SetRange1(kLtc, ciAll, rcBipolar5); },
       kLtc, {0x00E00002}},
      {"code to every output: one word", [] { return DAC_OutputCounts(kLtc, ciAll, 0x1234); },
       kLtc, {0x00A01234}},
      {"ranges one by one, output 1 unchanged",
       [&] { return DAC_SetRangeAll(kLtc, 4, ltcRanges); }, kLtc,
       {0x00600000, 0x00620004, 0x00630001}},
      {"0 V on every output, one word each, by each output's range",
       [] { return DAC_OutputV(kLtc, ciAll, 0.0); }, kLtc,
       {LtcWord(3, 0, 0), LtcWord(3, 1, 0x8000), LtcWord(3, 2, 0x8000), LtcWord(3, 3, 0)}},
      {"code to output 5", [] { return DAC_OutputCounts(kKorvane8, 5, 0xBEEF); }, kKorvane8,
       {0x0041BEEF}},
      {"4-20 mA on output 5", [] { return DAC_SetRange1(kKorvane8, 5, rcCurrent4_20); },
       kKorvane8, {0x005D4154}},
      {"range 3 on output 0", [] { return DAC_SetRange1(kKorvane8, 0, 3); }, kKorvane8,
       {0x003C4153}},
      {"range of every output: one word each",
       [] { return DAC_SetRange1(kKorvane8, ciAll, rcCurrent0_24); }, kKorvane8,
       {0x003C4156, 0x003D4156, 0x003E4156, 0x003F4156, 0x005C4156, 0x005D4156, 0x005E4156,
        0x005F4156}},
      {"code to every output: one word each",
       [] { return DAC_OutputCounts(kKorvane8, ciAll, 0x0100); }, kKorvane8,
       {0x00200100, 0x00210100, 0x00220100, 0x00230100, 0x00400100, 0x00410100, 0x00420100,
        0x00430100}},
      {"range of every output of a four-output board",
       [] { return DAC_SetRange1(kKorvane4, ciAll, rcUnipolar10); }, kKorvane4,
       {0x003C4151, 0x003D4151, 0x003E4151, 0x003F4151}},
      {"volts on every output of a four-output board",
       [] { return DAC_OutputV(kKorvane4, ciAll, 5.0); }, kKorvane4,
       {0x00208000, 0x00218000, 0x00228000, 0x00238000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), kOk);
    EXPECT_EQ(TakeWords(c.iBoard), c.words);
  }
  // What the cards made of them.
  for (const uint32_t output : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(output);
    EXPECT_EQ(Out(kLtc, output).value, 0.0);
    EXPECT_EQ(Out(kKorvane4, output).value, 5.0);
  }
  EXPECT_EQ(Out(kLtc, 0).span, 0u);
  EXPECT_EQ(Out(kLtc, 1).span, 2u);
  EXPECT_EQ(Out(kLtc, 2).span, 4u);
  EXPECT_EQ(Out(kKorvane8, 5).span, 6u);
  EXPECT_EQ(Out(kKorvane8, 5).code, 0x0100u);
  EXPECT_EQ(Out(kKorvane8, 5).unit, ksim::DacUnit::Milliamperes);
  for (const uint64_t iBoard : {kLtc, kKorvane8, kKorvane4}) ExpectRecordsMatchTheCard(iBoard);
}

TEST_F(DacTest, VoltsAndMilliamperesBecomeCodesThatTheOutputDelivers) {
  struct Case {
    uint64_t iBoard;
    uint32_t range;  // kNotSet: never set (output 3, which no case sets)
    double v;
    uint32_t status;
    uint32_t counts;
  };
  const double code5 = 5.0 / 65536;  // one code on 0 to 5 V
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      // Never set: -10 to +10 V.
      {kLtc, kNotSet, 0.0, kOk, 0x8000},
      {kLtc, kNotSet, -10.0, kOk, 0},
      {kLtc, kNotSet, 10.0 - 20.0 / 65536, kOk, 0xFFFF},
      {kLtc, kNotSet, 10.0, kBadData, 0},
      {kKorvane8, kNotSet, 0.0, kOk, 0x8000},
      // Ties to even, on both sides of zero.
      {kLtc, 0, 0.5 * code5, kOk, 0},
      {kLtc, 0, 1.5 * code5, kOk, 2},
      {kLtc, 0, 2.5 * code5, kOk, 2},
      {kLtc, 0, 3.5 * code5, kOk, 4},
      {kLtc, 3, -0.5 * 20.0 / 65536, kOk, 0x8000},
      {kLtc, 3, -1.5 * 20.0 / 65536, kOk, 0x7FFE},
      // The top of every range is outside it.
      {kLtc, 0, 4.9999, kOk, 0xFFFF},
      {kLtc, 0, 5.0, kBadData, 0},
      {kLtc, 0, -0.0001, kBadData, 0},
      {kLtc, 1, 9.9999, kOk, 0xFFFF},
      {kLtc, 1, 10.0, kBadData, 0},
      {kLtc, 2, -5.0, kOk, 0},
      {kLtc, 2, 5.0, kBadData, 0},
      {kLtc, 4, -2.5, kOk, 0},
      {kLtc, 4, 0.0, kOk, 0x8000},
      {kLtc, 4, 2.5, kBadData, 0},
      {kKorvane4, 4, 4.0, kOk, 0},
      {kKorvane4, 4, 12.0, kOk, 0x8000},
      {kKorvane4, 4, 20.0, kBadData, 0},
      {kKorvane4, 4, 3.999, kBadData, 0},
      {kKorvane4, 5, 10.0, kOk, 0x8000},
      {kKorvane4, 6, 6.0, kOk, 0x4000},
      {kKorvane8, 2, 2.5, kOk, 0xC000},
      // Not a number, or beyond what 64 bits hold once scaled.
      {kLtc, 0, nan, kInternal, 0},
      {kLtc, 0, inf, kInternal, 0},
      {kLtc, 0, -inf, kInternal, 0},
      {kLtc, 0, 1e300, kInternal, 0},
      {kLtc, 0, -1e15, kInternal, 0},
      {kLtc, 0, 1e14, kBadData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "board " << c.iBoard << " range " << c.range << " V "
                                    << c.v);
    const uint32_t output = c.range == kNotSet ? 3 : 0;
    if (c.range != kNotSet) {
      ASSERT_EQ(DAC_SetRange1(c.iBoard, output, c.range), kOk);
    }
    const ksim::DacOutputState before = Out(c.iBoard, output);
    ksim::ClearTrace();
    EXPECT_EQ(DAC_OutputV(c.iBoard, output, c.v), c.status);
    const std::vector<uint32_t> words = TakeWords(c.iBoard);
    const ksim::DacOutputState after = Out(c.iBoard, output);
    if (c.status != kOk) {
      EXPECT_TRUE(words.empty());
      EXPECT_EQ(after.code, before.code);
      continue;
    }
    const uint32_t word =
        c.iBoard == kLtc ? LtcWord(3, output, c.counts) : KorvaneWord(0, output, c.counts);
    EXPECT_EQ(words, std::vector<uint32_t>{word});
    EXPECT_EQ(after.code, c.counts);
    // Within one code of what was asked for, by the card's own spans.
    const double oneCode = GetDACRangeParam(c.iBoard, after.span).Span / 65536;
    EXPECT_NEAR(after.value, c.v, oneCode);
  }
}

TEST_F(DacTest, EveryOutputConvertsWithItsOwnRangeAndTheFirstThatCannotEndsTheCall) {
  const uint32_t ranges[] = {1, 1, 1, 0, 1, 1, 1, 1};  // 0-10 V but output 3 at 0-5 V
  ASSERT_EQ(DAC_SetRangeAll(kKorvane8, 8, ranges), kOk);
  ksim::ClearTrace();
  EXPECT_EQ(DAC_OutputV(kKorvane8, ciAll, 7.5), kBadData);
  EXPECT_EQ(TakeWords(kKorvane8),
            (std::vector<uint32_t>{0x0020C000, 0x0021C000, 0x0022C000}));
  for (uint32_t output = 0; output < 8; ++output) {
    SCOPED_TRACE(output);
    if (output < 3)
      EXPECT_DOUBLE_EQ(Out(kKorvane8, output).value, 7.5);
    else
      EXPECT_EQ(Out(kKorvane8, output).code, 0x8000u) << "as it powered up";
  }

  EXPECT_EQ(DAC_OutputV(kKorvane8, ciAll, 2.5), kOk);
  const std::vector<uint32_t> words = TakeWords(kKorvane8);
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[3], 0x00238000u) << "half of 0-5 V";
  EXPECT_EQ(words[4], 0x00404000u) << "a quarter of 0-10 V";
  for (uint32_t output = 0; output < 8; ++output)
    EXPECT_DOUBLE_EQ(Out(kKorvane8, output).value, 2.5) << output;

  for (const double v : {std::nan(""), HUGE_VAL}) {
    EXPECT_EQ(DAC_OutputV(kKorvane8, ciAll, v), kInternal);
    EXPECT_TRUE(TakeWords(kKorvane8).empty());
  }
}

TEST_F(DacTest, CountsBeyondSixteenBitsAreRefusedWithNothingWritten) {
  for (const uint64_t counts : {uint64_t{0x10000}, uint64_t{0x12345}, uint64_t{0xFFFFFFFF},
                                uint64_t{0x100000000}, ~uint64_t{0}}) {
    SCOPED_TRACE(counts);
    for (const uint64_t iBoard : {kLtc, kKorvane8}) {
      EXPECT_EQ(DAC_OutputCounts(iBoard, 1, counts), kBadData);
      EXPECT_EQ(DAC_OutputCounts(iBoard, ciAll, counts), kBadData);
    }
  }
  EXPECT_TRUE(ksim::Trace().empty());
  EXPECT_EQ(DAC_OutputCounts(kLtc, 1, 0xFFFF), kOk);
  EXPECT_EQ(Out(kLtc, 1).code, 0xFFFFu);
}

TEST_F(DacTest, BadBoardsAndOutputsAreRefusedWithNothingWritten) {
  const uint32_t range = 0;
  for (const uint64_t iBoard : {uint64_t{3}, uint64_t{0x100000000}, biNone}) {
    EXPECT_EQ(DAC_SetRange1(iBoard, 0, 0), kBadIndex);
    EXPECT_EQ(DAC_SetRangeAll(iBoard, 1, &range), kBadIndex);
    EXPECT_EQ(DAC_OutputCounts(iBoard, 0, 0), kBadIndex);
    EXPECT_EQ(DAC_OutputV(iBoard, 0, 0.0), kBadIndex);
  }
  struct Case {
    uint64_t iBoard;
    uint32_t ch;
  };
  for (const Case& c :
       {Case{kLtc, 4}, Case{kKorvane4, 4}, Case{kKorvane8, 8}, Case{kLtc, 0xFFFFFFFE}}) {
    SCOPED_TRACE(c.ch);
    EXPECT_EQ(DAC_SetRange1(c.iBoard, c.ch, 0), kBadIndex);
    EXPECT_EQ(DAC_OutputCounts(c.iBoard, c.ch, 0), kBadIndex);
    EXPECT_EQ(DAC_OutputV(c.iBoard, c.ch, 0.0), kBadIndex);
  }
  EXPECT_TRUE(ksim::Trace().empty());
  EXPECT_EQ(DAC_OutputV(kKorvane8, 7, 0.0), kOk) << "the last output of eight";
}

// Two pages: values at the end of the first can be read, the second cannot.
class GuardedValues {
 public:
  GuardedValues()
      : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        base_(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                   0)) {
    if (base_ != MAP_FAILED) mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE);
  }
  ~GuardedValues() {
    if (base_ != MAP_FAILED) munmap(base_, 2 * page_);
  }
  GuardedValues(const GuardedValues&) = delete;
  GuardedValues& operator=(const GuardedValues&) = delete;
  bool Mapped() const { return base_ != MAP_FAILED; }
  // n values that end where the unreadable page begins.
  uint32_t* LastValues(size_t n) const {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + page_) - n;
  }
  const uint32_t* Unreadable() const {
    return reinterpret_cast<const uint32_t*>(static_cast<char*>(base_) + page_);
  }

 private:
  size_t page_;
  void* base_;
};

TEST_F(DacTest, SetRangeAllReadsOneValuePerOutputAndRepeatsTheLast) {
  // One value sets all eight outputs.
  const uint32_t one = rcCurrent4_20;
  EXPECT_EQ(DAC_SetRangeAll(kKorvane8, 1, &one), kOk);
  EXPECT_EQ(TakeWords(kKorvane8).size(), 8u);
  EXPECT_EQ(Dev[kKorvane8].LastDACRanges, std::vector<uint32_t>(8, 4));

  // Ten values for four outputs: only four are read.
  GuardedValues memory;
  ASSERT_TRUE(memory.Mapped());
  uint32_t* values = memory.LastValues(4);
  for (uint32_t i = 0; i < 4; ++i) values[i] = i;
  EXPECT_EQ(DAC_SetRangeAll(kLtc, 10, values), kOk);
  EXPECT_EQ(TakeWords(kLtc), (std::vector<uint32_t>{0x00600000, 0x00610001, 0x00620002,
                                                     0x00630003}));

  // A nil or unreadable list: nothing written or recorded; no values: nothing to do.
  EXPECT_EQ(DAC_SetRangeAll(kKorvane4, 4, nullptr), kBadAddress);
  EXPECT_EQ(DAC_SetRangeAll(kKorvane4, 4, memory.Unreadable()), kBadAddress);
  EXPECT_EQ(DAC_SetRangeAll(kKorvane4, 4, memory.LastValues(2)), kBadAddress)
      << "the last two values cannot be read";
  EXPECT_EQ(DAC_SetRangeAll(kKorvane4, 0, nullptr), kOk);
  EXPECT_TRUE(TakeWords(kKorvane4).empty());
  EXPECT_EQ(Dev[kKorvane4].LastDACRanges, std::vector<uint32_t>(4, kNotSet));
  for (const uint64_t iBoard : {kLtc, kKorvane8, kKorvane4}) ExpectRecordsMatchTheCard(iBoard);
}

TEST_F(DacTest, SetRangeAllLeavesUnchangedOutputsAndRefusesABadValueBeforeWriting) {
  ASSERT_EQ(DAC_SetRange1(kLtc, ciAll, 0), kOk);  // 0 to 5 V everywhere
  const uint32_t keepOne[] = {1, rcNoChange, 1, 1};
  EXPECT_EQ(DAC_SetRangeAll(kLtc, 4, keepOne), kOk);
  ksim::ClearTrace();
  EXPECT_EQ(Dev[kLtc].LastDACRanges, (std::vector<uint32_t>{1, 0, 1, 1}));
  // Output 1 still converts with the range it kept.
  EXPECT_EQ(DAC_OutputV(kLtc, 1, 2.5), kOk);
  EXPECT_EQ(Out(kLtc, 1).code, 0x8000u);
  EXPECT_DOUBLE_EQ(Out(kLtc, 1).value, 2.5);
  ksim::ClearTrace();

  // The last value given goes on, "no change" included.
  const uint32_t firstOnly[] = {2, rcNoChange};
  EXPECT_EQ(DAC_SetRangeAll(kKorvane8, 2, firstOnly), kOk);
  EXPECT_EQ(TakeWords(kKorvane8), std::vector<uint32_t>{0x003C4152});

  // An invalid third value: nothing written, nothing recorded.
  const std::vector<uint32_t> before = Dev[kKorvane8].LastDACRanges;
  const uint32_t badThirdK[] = {0, 1, rcBipolar2_5, 3};
  EXPECT_EQ(DAC_SetRangeAll(kKorvane8, 4, badThirdK), kBadRange);
  const uint32_t badThirdL[] = {0, 1, 5, 3};
  EXPECT_EQ(DAC_SetRangeAll(kLtc, 4, badThirdL), kBadRange);
  EXPECT_TRUE(ksim::Trace().empty());
  EXPECT_EQ(Dev[kKorvane8].LastDACRanges, before);
  EXPECT_EQ(Dev[kLtc].LastDACRanges, (std::vector<uint32_t>{1, 0, 1, 1}));
  for (const uint64_t iBoard : {kLtc, kKorvane8}) ExpectRecordsMatchTheCard(iBoard);
}

// A range is recorded only once the card has taken the word that sets it: afterwards each
// output's record still names the span it has, and volts come out right.
TEST_F(DacTest, AFailedWriteLeavesTheOutputsRecordAsItWas) {
  const auto failWrite = [](uint64_t iBoard, uint32_t after, uint32_t error = kDriverError) {
    ksim::FailRequest(iBoard, {IOCTL_PORT_OUT, false, error, 1, false, after});
  };
  ASSERT_EQ(DAC_SetRange1(kLtc, ciAll, 0), kOk);
  ASSERT_EQ(DAC_SetRange1(kKorvane4, ciAll, 0), kOk);
  ASSERT_EQ(DAC_SetRange1(kKorvane8, ciAll, 0), kOk);
  ksim::ClearTrace();

  // One output, and the one word for all outputs of an LTC2664.
  failWrite(kLtc, 0);
  EXPECT_EQ(DAC_SetRange1(kLtc, 2, 1), kDriverError);
  failWrite(kLtc, 0, 0);
  EXPECT_EQ(DAC_SetRange1(kLtc, ciAll, 1), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(Dev[kLtc].LastDACRanges, std::vector<uint32_t>(4, 0));
  EXPECT_EQ(DAC_OutputV(kLtc, 2, 2.0), kOk);
  EXPECT_NEAR(Out(kLtc, 2).value, 2.0, 5.0 / 65536) << "converted for 0-5 V, which it has";

  // One word per output: the others are written and recorded, the failure is reported.
  failWrite(kKorvane4, 1);
  ksim::ClearTrace();
  EXPECT_EQ(DAC_SetRange1(kKorvane4, ciAll, 1), kDriverError);
  EXPECT_EQ(TakeWords(kKorvane4).size(), 4u);
  EXPECT_EQ(Dev[kKorvane4].LastDACRanges,
            (std::vector<uint32_t>{1, 0, 1, 1}));

  // Output by output: the failed one and those after it keep their records.
  failWrite(kKorvane8, 2);
  const uint32_t currents[] = {rcCurrent0_20};
  EXPECT_EQ(DAC_SetRangeAll(kKorvane8, 1, currents), kDriverError);
  EXPECT_EQ(TakeWords(kKorvane8).size(), 3u);
  EXPECT_EQ(Dev[kKorvane8].LastDACRanges,
            (std::vector<uint32_t>{5, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(DAC_OutputV(kKorvane8, 1, 10.0), kOk);
  EXPECT_EQ(DAC_OutputV(kKorvane8, 2, 2.5), kOk);
  EXPECT_NEAR(Out(kKorvane8, 1).value, 10.0, 20.0 / 65536);
  EXPECT_NEAR(Out(kKorvane8, 2).value, 2.5, 5.0 / 65536);

  for (const uint64_t iBoard : {kLtc, kKorvane8, kKorvane4}) ExpectRecordsMatchTheCard(iBoard);
}

TEST_F(DacTest, AFailedCodeWriteIsReported) {
  // Every output of the family with one word each gets its word; the failure is reported.
  ksim::FailRequest(kKorvane4, {IOCTL_PORT_OUT, false, kDriverError, 1, false, 1});
  EXPECT_EQ(DAC_OutputCounts(kKorvane4, ciAll, 0x1000), kDriverError);
  EXPECT_EQ(TakeWords(kKorvane4).size(), 4u);
  for (const uint32_t output : {0u, 2u, 3u}) EXPECT_EQ(Out(kKorvane4, output).code, 0x1000u);
  EXPECT_EQ(Out(kKorvane4, 1).code, 0x8000u);

  // Volts stop at the failed output.
  ksim::FailRequest(kKorvane4, {IOCTL_PORT_OUT, false, kDriverError, 1, false, 1});
  EXPECT_EQ(DAC_OutputV(kKorvane4, ciAll, 5.0), kDriverError);
  EXPECT_EQ(TakeWords(kKorvane4).size(), 2u);
  EXPECT_EQ(Out(kKorvane4, 2).code, 0x1000u);
}

// The exports take no lock: threads that each drive their own output of one board do not
// disturb each other (and ThreadSanitizer sees the records shared without a race).
TEST_F(DacTest, ThreadsOnTheOutputsOfOneBoardKeepEachOutputConsistent) {
  const ScopedTraceCapacity untraced(0);  // many calls; what they send is checked elsewhere
  std::vector<std::thread> threads;
  std::vector<int> failures(Dev[kKorvane8].DACCt, 0);
  for (uint32_t output = 0; output < Dev[kKorvane8].DACCt; ++output) {
    threads.emplace_back([output, &failures] {
      for (uint32_t i = 0; i < 100; ++i) {
        if (DAC_SetRange1(kKorvane8, output, i % 2) != kOk) ++failures[output];
        if (DAC_OutputV(kKorvane8, output, 0.5 + 0.5 * output) != kOk) ++failures[output];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (uint32_t output = 0; output < Dev[kKorvane8].DACCt; ++output) {
    SCOPED_TRACE(output);
    EXPECT_EQ(failures[output], 0);
    EXPECT_EQ(Dev[kKorvane8].LastDACRanges[output], 1u);
    EXPECT_NEAR(Out(kKorvane8, output).value, 0.5 + 0.5 * output, 10.0 / 65536);
  }
  ExpectRecordsMatchTheCard(kKorvane8);
}

}  // namespace

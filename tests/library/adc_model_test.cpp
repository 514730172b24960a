// The analog-input model: range arguments, rows to volts, row parsing, the sequencer index
// check.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ADCModel.h"
#include "machine.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// Compares doubles by their bit patterns, so a NaN can be matched exactly and 0.0 and -0.0 stay
// distinct, which EXPECT_EQ on the doubles themselves cannot do.
uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

// Packs a sample row: counts in bits 0-15 as two's complement, the range code from bit 16 and the
// channel from bit 20. For example, Row(-16000, 1, 1) is 0xC180 | 0x10000 | 0x100000 = 0x0011C180.
// The code is not masked, so a code above 15 would spill into the channel bits.
uint32_t Row(int16_t counts, uint32_t code, uint32_t channel = 0) {
  return static_cast<uint16_t>(counts) | code << 16 | channel << 20;
}

}  // namespace

// Range constants become their codes, and codes 0-5 and 7 pass through unchanged. rcNoChange gives
// ERROR_HANDLE_EOF. Code 6, anything above 7 and every other constant gives
// ERROR_INVALID_PARAMETER. In each failing case the argument is left as it was.
TEST(ValidateADCRangeTest, TranslatesCodesAndConstantsAndRejectsTheRest) {
  struct Case {
    uint32_t in;
    uint32_t status;
    uint32_t out;
  };
  const Case cases[] = {
      {0, 0, 0},
      {5, 0, 5},
      {7, 0, 7},
      {rcBipolar12, 0, 0},
      {rcBipolar5, 0, 1},
      {rcBipolar2_5, 0, 2},
      {rcBipolar1_25, 0, 3},
      {rcBipolar_625, 0, 4},
      {rcBipolar_3125, 0, 5},
      {rcBipolar10, 0, 7},
      {rcNoChange, ERROR_HANDLE_EOF, rcNoChange},
      {6, ERROR_INVALID_PARAMETER, 6},
      {8, ERROR_INVALID_PARAMETER, 8},
      {rcUnipolar5, ERROR_INVALID_PARAMETER, rcUnipolar5},
      {rcUnipolar10, ERROR_INVALID_PARAMETER, rcUnipolar10},
      {rcBipolar20, ERROR_INVALID_PARAMETER, rcBipolar20},
      {rcBipolar24, ERROR_INVALID_PARAMETER, rcBipolar24},
      {rcCurrent4_20, ERROR_INVALID_PARAMETER, rcCurrent4_20},
      {0x80000000, ERROR_INVALID_PARAMETER, 0x80000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in);
    uint32_t range = c.in;
    // A sentinel last-error value shows whether ValidateADCRange sets the last error; it must
    // survive every case.
    SetLastError(4242);
    EXPECT_EQ(ValidateADCRange(range), c.status);
    EXPECT_EQ(range, c.out);
    EXPECT_EQ(GetLastError(), 4242u) << "no last-error value is set";
  }
}

TEST(VFromRowTest, ConvertsCountsAtTheRowsRange) {
  struct Case {
    uint32_t row;
    double volts;
  };
  const Case cases[] = {
      {Row(16000, 1), 5.0},
      {Row(-16000, 0), -12.0},
      {Row(-32768, 7), -20.48},
      {Row(16000, 7), 10.0},
      {Row(16000, 2), 2.5},
      {Row(16000, 3), 1.25},
      {Row(16000, 4), 0.625},
      {Row(16000, 5), 0.3125},
      {Row(1, 5), 0.3125 / 16000},
      {Row(32767, 0), 32767 * 12.0 / 16000},
      {Row(0, 0), 0.0},
      // Bits 19-30 play no part.
      {Row(8000, 1, 15) | 0x7F080000, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.row);
    EXPECT_EQ(Bits(VFromRow(c.row)), Bits(c.volts)) << VFromRow(c.row);
  }
}

// Bit 31 set, range code 6, or both (0xFFFFFFFF) give NaN. The exact bit pattern is checked, so
// any other NaN fails.
TEST(VFromRowTest, NoDataRowsAndCodeSixGiveTheLibrarysNaN) {
  for (uint32_t row :
       {Row(16000, 1) | 0x80000000u, 0x80000000u, Row(100, 6), Row(0, 6, 3), 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << std::hex << row);
    const double v = VFromRow(row);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(Bits(v), 0xFFF8000000000000ull);
  }
}

// Status is the upper half of the row: the range code is in its bits 0-2 and the channel in bits
// 4-7. The timestamp comes out as 0 here, counts is the raw low half, and volts is VFromRow of the
// row. The outputs start at 0xFFFF or 0 so that every write shows.
TEST(ParseADRowTest, SplitsARowIntoItsOutputs) {
  const uint32_t row = Row(-16000, 1, 1);
  uint16_t status = 0xFFFF, timestamp = 0xFFFF, counts = 0;
  double volts = 0;
  ParseADRow(row, &status, &timestamp, &counts, &volts);
  EXPECT_EQ(static_cast<int16_t>(counts), -16000);
  EXPECT_EQ(status & 7, 1);
  EXPECT_EQ(status >> 4 & 0xF, 1);
  EXPECT_EQ(status, row >> 16);
  EXPECT_EQ(timestamp, 0);
  EXPECT_EQ(volts, -5.0);

  // A null timestamp pointer is skipped while the other outputs are still written.
  ParseADRow(0x80000000, &status, nullptr, &counts, &volts);
  EXPECT_EQ(status, 0x8000) << "the no-data flag is status bit 15";
  EXPECT_EQ(Bits(volts), 0xFFF8000000000000ull);

  ParseADRow(row, nullptr, nullptr, nullptr, nullptr);  // writes nothing, does not crash
}

namespace {

// Two cards give two devices. Unloading the library state in TearDown keeps one test's devices
// from leaking into the next.
class SequencerIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallCards({Card(0x0C40), Card(0xC0E8)});
    RestartLibrary();
    ASSERT_EQ(Dev.size(), 2u);
  }
  void TearDown() override { UnloadLibraryState(); }
};

}  // namespace

// Boards 0 and 1 and sequencers 0 and 1 are the valid indices. The 64-bit board index 0x100000000
// must be refused, not truncated to board 0.
TEST_F(SequencerIndexTest, ChecksBoardThenSequencerAndLeavesTheResultAsLastError) {
  struct Case {
    uint64_t iBoard;
    uint32_t iSequencer;
    uint32_t status;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 0},
      {1, 2, ERROR_INVALID_INDEX},
      {0, 0xFFFFFFFF, ERROR_INVALID_INDEX},
      {2, 0, ERROR_INVALID_INDEX},
      {2, 7, ERROR_INVALID_INDEX},
      {0x100000000, 0, ERROR_INVALID_INDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iBoard << "/" << c.iSequencer);
    SetLastError(4242);
    EXPECT_EQ(ValidateBoardAndSequencerIndex(c.iBoard, c.iSequencer), c.status);
    // The status is left as the last error even on success, so the sentinel is replaced by 0.
    EXPECT_EQ(GetLastError(), c.status);
  }
}

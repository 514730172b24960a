// The single register exports: requests sent, values returned, failure values and
// last-error values.
#include <gtest/gtest.h>

#include "Core.h"
#include "PIOExports.h"
#include "machine.h"
#include "pio_widths.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// A plain register of the simulated card: no side effects.
constexpr uint32_t kScratch = 0x100;

using PioTest = OneCardTest;

}  // namespace

TEST_F(PioTest, ReadsRefuseABadBoardIndexWithTheFailureValue) {
  // Board 1 does not exist on a one-card machine, 0x100000000 is refused instead of being cut to
  // 32 bits, and biNone is refused too; reads give the failure value and set the last error, while
  // writes return the status.
  for (uint64_t iBoard : {uint64_t{1}, uint64_t{0x100000000}, biNone}) {
    for (uint8_t width : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << "board " << iBoard << " width " << int{width});
      SetLastError(0);
      EXPECT_EQ(In(width, iBoard, kScratch), FailureValue(width));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
      EXPECT_EQ(Out(width, iBoard, kScratch, 1), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    }
  }
  EXPECT_TRUE(ksim::Trace().empty()) << "nothing is sent";
}

// The routine behind the repeated reads hands the failure value on at 32 bits, already cut.
TEST_F(PioTest, SingleReadRoutineCutsTheFailureValueToItsWidth) {
  // Board 1 does not exist, so these calls fail and return 0xAA55AA55 cut to the width: 0x55 for
  // one byte, 0xAA55 for two.
  EXPECT_EQ(_InN(1, 1, kScratch), 0x55u);
  EXPECT_EQ(_InN(2, 1, kScratch), 0xAA55u);
  EXPECT_EQ(_InN(4, 1, kScratch), 0xAA55AA55u);
  // A failed request on a valid board is cut the same way.
  ksim::FailRequest(0, {IOCTL_PORT_IN, false, 1117});
  EXPECT_EQ(_InN(1, 0, kScratch), 0x55u);
  EXPECT_EQ(_InN(2, 0, kScratch), 0xAA55u);
}

TEST_F(PioTest, FailedRequestsReportTheirStatus) {
  struct Case {
    uint32_t error;     // the driver's failure; 0 = no code
    uint32_t expected;  // last error of the reads, status of the writes
  };
  // Code 1117 is passed through, and a failure with no code becomes ERROR_GEN_FAILURE.
  for (const Case& c : {Case{1117, 1117}, Case{0, ERROR_GEN_FAILURE}}) {
    SCOPED_TRACE(c.error);
    ksim::ClearFaults();
    ksim::FailRequest(0, {IOCTL_PORT_IN, false, c.error});
    ksim::FailRequest(0, {IOCTL_PORT_OUT, false, c.error});
    ksim::PokeRegister(0, kScratch, 4, 0x12345678);
    for (uint8_t width : {1, 2, 4}) {
      SCOPED_TRACE(static_cast<int>(width));
      SetLastError(0);
      EXPECT_EQ(In(width, 0, kScratch), FailureValue(width));
      EXPECT_EQ(GetLastError(), c.expected);
      EXPECT_EQ(Out(width, 0, kScratch, 1), c.expected);
    }
    // The failed writes left the register as poked.
    EXPECT_EQ(ksim::PeekRegister(0, kScratch, 4), 0x12345678u);
  }
}

// A register that holds the failure value reads back as a success with last error 0, so only
// GetLastError tells the two apart.
TEST_F(PioTest, AReadOfTheFailureValueItselfSucceedsWithLastErrorZero) {
  ksim::PokeRegister(0, kScratch, 4, 0xAA55AA55);
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_EQ(PIO_In32(0, kScratch), 0xAA55AA55u);
  EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(PioTest, ReadsSendTheirWidthAndCutTheValue) {
  struct Case {
    uint8_t size;
    uint32_t value;
  };
  ksim::PokeRegister(0, kScratch, 4, 0x12345678);
  // With 0x12345678 in the register, each width keeps its low bytes: 0x78, 0x5678, or all four.
  for (const Case& c : {Case{1, 0x78}, Case{2, 0x5678}, Case{4, 0x12345678}}) {
    SCOPED_TRACE(static_cast<int>(c.size));
    ksim::ClearTrace();
    EXPECT_EQ(In(c.size, 0, kScratch), c.value);
    const auto trace = ksim::Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, IOCTL_PORT_IN);
    EXPECT_EQ(trace[0].outputLength, 8u);
    const SentPortOp op = DecodePortOp(trace[0].input);
    EXPECT_EQ(op.Addr, kScratch);
    EXPECT_EQ(op.Flags, pofRelative);
    EXPECT_EQ(op.Size, c.size);
    EXPECT_EQ(op.Data32, 0u);
  }
}

TEST_F(PioTest, WritesSendTheirWidthAndTheZeroExtendedValue) {
  struct Case {
    uint8_t size;
    uint32_t data;
    // A narrow write replaces only the low bytes of the 32-bit register: 0xFFFFFFFF written with
    // 0xAB at width 1 becomes 0xFFFFFFAB.
    uint32_t registerAfter;  // the scratch register held 0xFFFFFFFF
  };
  for (const Case& c :
       {Case{1, 0xAB, 0xFFFFFFAB}, Case{2, 0xABCD, 0xFFFFABCD}, Case{4, 0x89ABCDEF, 0x89ABCDEF}}) {
    SCOPED_TRACE(static_cast<int>(c.size));
    ksim::PokeRegister(0, kScratch, 4, 0xFFFFFFFF);
    ksim::ClearTrace();
    EXPECT_EQ(Out(c.size, 0, kScratch, c.data), 0u);
    const auto trace = ksim::Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, IOCTL_PORT_OUT);
    EXPECT_EQ(trace[0].outputLength, 8u);
    const SentPortOp op = DecodePortOp(trace[0].input);
    EXPECT_EQ(op.Addr, kScratch);
    EXPECT_EQ(op.Flags, pofRelative);
    EXPECT_EQ(op.Size, c.size);
    EXPECT_EQ(op.Data32, c.data) << "zero-extended";
    EXPECT_EQ(ksim::PeekRegister(0, kScratch, 4), c.registerAfter);
  }
}

// Offsets 0x10100 and 0xFFFF0100 both reach the driver as 0x100, and 0x10070 as 0x70.
TEST_F(PioTest, OnlyTheLow16BitsOfTheOffsetReachTheDriver) {
  ksim::PokeRegister(0, kScratch, 4, 0x0BADF00D);
  EXPECT_EQ(PIO_In32(0, 0x10000 + kScratch), 0x0BADF00Du);
  EXPECT_EQ(PIO_Out32(0, 0xFFFF0000 + kScratch, 0x600DF00D), 0u);
  EXPECT_EQ(ksim::PeekRegister(0, kScratch, 4), 0x600DF00Du);
  EXPECT_EQ(PIO_Out8(0, 0x10070, 0x12), 0u);
  const auto trace = ksim::Trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(DecodePortOp(trace[0].input).Addr, kScratch);
  EXPECT_EQ(DecodePortOp(trace[1].input).Addr, kScratch);
  EXPECT_EQ(DecodePortOp(trace[2].input).Addr, 0x70);
}

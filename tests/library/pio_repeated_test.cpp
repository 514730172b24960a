// Repeated register access, the device handle and the BAR bases: which requests go out,
// with which buffers, and what the caller's memory holds afterwards.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "../platform/fake_backend.h"
#include "Core.h"
#include "PIOExports.h"
#include "machine.h"
#include "pio_widths.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

constexpr uint32_t kScratch = 0x100;  // a plain register of the simulated card
constexpr uint32_t kFifoData = 0x30;  // sequencer 0's FIFO: every read takes a row

// Copies `width` bytes from `p` into the low bytes of a zeroed value, so on a little-endian host
// bytes EF CD with width 2 give 0xCDEF and the upper bytes stay zero.
uint32_t Load(const uint8_t* p, uint8_t width) {
  uint32_t value = 0;
  std::memcpy(&value, p, width);  // little-endian
  return value;
}

// Same card as the default fixture but with six BAR bases set, which
// BARBaseChecksInOrderAndPresetsTheOutput expects back index by index.
class PioRepeatedTest : public OneCardTest {
 protected:
  ksim::CardDescription TheCard() const override {
    ksim::CardDescription card = Card(0x0C40);
    card.barBase = {0xF7C00000, 0, 0xE000, 0xF7D00000, 0x11, 0xFFFFFFF0};
    return card;
  }
};

}  // namespace

// A count of one goes out as one PORT_IN request, not a string request; the buffer is prefilled
// with 0xEE to show that no byte past the first element is written, and the last error is preset
// to ERROR_GEN_FAILURE to show that a success sets it to 0.
TEST_F(PioRepeatedTest, OneElementIsASingleReadIntoTheFirstElement) {
  ksim::PokeRegister(0, kScratch, 4, 0x89ABCDEF);
  for (uint8_t width : {1, 2, 4}) {
    SCOPED_TRACE(static_cast<int>(width));
    ksim::ClearTrace();
    std::array<uint8_t, 8> buffer;
    buffer.fill(0xEE);
    SetLastError(ERROR_GEN_FAILURE);
    // Offset 0x10100 is sent, and the request carries Addr 0x100: only the low 16 bits reach the
    // driver.
    EXPECT_EQ(Ins(width, 0, 0x10000 + kScratch, 1, buffer.data()), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Load(buffer.data(), width), Cut(0x89ABCDEF, width));
    EXPECT_EQ(buffer[width], 0xEE) << "only the first element is written";

    const auto trace = ksim::Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, IOCTL_PORT_IN);
    // The reply is 8 bytes whatever the width, as for the single read exports.
    EXPECT_EQ(trace[0].outputLength, 8u);
    const SentPortOp op = DecodePortOp(trace[0].input);
    EXPECT_EQ(op.Addr, kScratch);
    EXPECT_EQ(op.Flags, pofRelative);
    EXPECT_EQ(op.Size, width);
    EXPECT_EQ(op.Data32, 0u);
  }
}

// Three cases: the driver's code 1117 is passed through; a failure with no code becomes
// ERROR_GEN_FAILURE; board 1, absent from a one-card machine, is refused with ERROR_INVALID_INDEX
// and nothing is sent. In each case the element receives the failure value cut to the width, for
// example 0xAA55 for width 2.
TEST_F(PioRepeatedTest, AFailedSingleReadStoresTheFailureValueAndReturnsItsStatus) {
  struct Case {
    uint64_t iBoard;
    uint32_t error;  // the driver's failure; 0 = none given
    uint32_t expected;
    bool sent;
  };
  for (const Case& c : {Case{0, 1117, 1117, true}, Case{0, 0, ERROR_GEN_FAILURE, true},
                        Case{1, 0, ERROR_INVALID_INDEX, false}}) {
    SCOPED_TRACE(c.error);
    ksim::ClearFaults();
    // Only board 0's requests fail, so the board 1 case is refused before any request is made.
    ksim::FailRequest(0, {IOCTL_PORT_IN, false, c.error});
    for (uint8_t width : {1, 2, 4}) {
      SCOPED_TRACE(static_cast<int>(width));
      ksim::ClearTrace();
      // The buffer is zeroed so that the failure value written into it can be seen.
      std::array<uint8_t, 4> buffer{};
      SetLastError(0);
      EXPECT_EQ(Ins(width, c.iBoard, kScratch, 1, buffer.data()), c.expected);
      EXPECT_EQ(GetLastError(), c.expected) << "the read's last-error value is kept";
      EXPECT_EQ(Load(buffer.data(), width), FailureValue(width));
      EXPECT_EQ(TraceOf(IOCTL_PORT_IN).size(), c.sent ? 1u : 0u);
      // Even a failed single read never falls back to a string request.
      EXPECT_TRUE(TraceOf(IOCTL_PIO_INSTR).empty());
    }
  }
}

// Each width first resets the register to 0xFFFFFFFF; the last pass, width 4, leaves 0x5A5A5A5A,
// which the check after the loop relies on.
TEST_F(PioRepeatedTest, OneElementIsASingleWriteOfTheFirstElement) {
  // The values come from a read-only page: a write only reads the caller's buffer.
  fake::BadPages pages;
  const uint8_t* source = pages.readOnly();  // 0x5A bytes
  for (uint8_t width : {1, 2, 4}) {
    SCOPED_TRACE(static_cast<int>(width));
    ksim::PokeRegister(0, kScratch, 4, 0xFFFFFFFF);
    ksim::ClearTrace();
    EXPECT_EQ(Outs(width, 0, kScratch, 1, source), 0u);
    const auto trace = ksim::Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, IOCTL_PORT_OUT);
    const SentPortOp op = DecodePortOp(trace[0].input);
    EXPECT_EQ(op.Size, width);
    // Only `width` bytes of the caller's element are sent, zero-extended: for width 1 that is
    // 0x5A.
    EXPECT_EQ(op.Data32, Load(source, width)) << "zero-extended";
  }
  EXPECT_EQ(ksim::PeekRegister(0, kScratch, 4), 0x5A5A5A5Au);

  // A failed write with no code gives ERROR_GEN_FAILURE; board 1 is refused with
  // ERROR_INVALID_INDEX before any request is made.
  ksim::FailRequest(0, {IOCTL_PORT_OUT, false, 0});
  const uint16_t value = 7;
  EXPECT_EQ(PIO_OUTS16(0, kScratch, 1, &value), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  EXPECT_EQ(PIO_OUTS16(1, kScratch, 1, &value), static_cast<uint32_t>(ERROR_INVALID_INDEX));
}

// One element touches the caller's element itself: memory it cannot use is refused before
// anything reaches the card, whatever the board index.
TEST_F(PioRepeatedTest, OneElementInMemoryThatCannotBeUsedSendsNothing) {
  fake::BadPages pages;
  ksim::FeedRows(0, 0, {1, 2, 3});
  // Board 1 is also refused with ERROR_INVALID_ADDRESS rather than ERROR_INVALID_INDEX, so the
  // memory check comes before the board check.
  for (uint64_t iBoard : {uint64_t{0}, uint64_t{1}}) {
    for (uint8_t width : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << "board " << iBoard << " width " << int{width});
      EXPECT_EQ(Ins(width, iBoard, kFifoData, 1, nullptr),
                static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
      // A read writes the element, so a read-only page is refused; the writes are not tried on it,
      // since they only read.
      EXPECT_EQ(Ins(width, iBoard, kFifoData, 1, pages.readOnly()),
                static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
      EXPECT_EQ(Ins(width, iBoard, kFifoData, 1, pages.unmapped()),
                static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
      EXPECT_EQ(Outs(width, iBoard, kScratch, 1, nullptr),
                static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
      EXPECT_EQ(Outs(width, iBoard, kScratch, 1, pages.unmapped()),
                static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
    }
  }
  EXPECT_TRUE(ksim::Trace().empty());
  EXPECT_EQ(ksim::FifoRows(0, 0), (std::vector<uint32_t>{1, 2, 3})) << "no row was taken";
  EXPECT_EQ(pages.readOnly()[0], 0x5A);
}

// Any count but one is one string request; the count reaches the driver only as the length
// of the buffer.
TEST_F(PioRepeatedTest, OtherCountsAreOneStringRequestWithWidthTimesCountBytes) {
  struct Case {
    bool read;
    uint8_t width;
    uint32_t count;
  };
  for (const Case& c : {Case{true, 4, 0}, Case{true, 1, 0}, Case{true, 4, 3}, Case{true, 2, 3},
                        Case{true, 1, 5}, Case{false, 4, 3}, Case{false, 2, 0},
                        Case{false, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << (c.read ? "INS" : "OUTS") << int{c.width} << " x "
                                    << c.count);
    ksim::ClearTrace();
    // Element bytes are 0x10, 0x11 and so on, followed by four 0xEE guard bytes; for width 2 and
    // count 3, bytes 0x10 to 0x15 are followed by the guard.
    std::vector<uint8_t> buffer(c.width * c.count + 4, 0xEE);
    for (size_t i = 0; i < c.width * c.count; ++i) buffer[i] = static_cast<uint8_t>(0x10 + i);
    // Offset 0x20100 reaches the driver as Addr 0x100, as for single access.
    const uint32_t status = c.read ? Ins(c.width, 0, 0x20000 + kScratch, c.count, buffer.data())
                                   : Outs(c.width, 0, 0x20000 + kScratch, c.count, buffer.data());
    EXPECT_EQ(status, 0u);
    const auto trace = ksim::Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, c.read ? IOCTL_PIO_INSTR : IOCTL_PIO_OUTSTR);
    // The count shows up only here: width 4 and count 3 give 12 bytes, and a count of 0 gives a
    // zero-length request.
    EXPECT_EQ(trace[0].outputLength, c.width * c.count);
    ASSERT_EQ(trace[0].input.size(), 8u);
    const SentPortOp op = DecodePortOp(trace[0].input);
    EXPECT_EQ(op.Addr, kScratch);
    EXPECT_EQ(op.Flags, pofRelative);
    EXPECT_EQ(op.Size, c.width);
    EXPECT_EQ(op.Data32, 0u);
    if (!c.read && c.count > 0) {
      // For writes, the bytes handed to the driver are exactly the caller's elements.
      EXPECT_EQ(trace[0].output,
                std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.width * c.count))
          << "the driver took the caller's values";
    }
    EXPECT_EQ(buffer[c.width * c.count], 0xEE) << "nothing beyond the elements";
  }
  // Zero elements need no buffer at all.
  EXPECT_EQ(PIO_INS32(0, kScratch, 0, nullptr), 0u);
  EXPECT_EQ(PIO_OUTS32(0, kScratch, 0, nullptr), 0u);
}

TEST_F(PioRepeatedTest, AStringReadFillsTheElementsInOrder) {
  // Each element takes one FIFO row in order. A 16-bit element keeps the row's low half, so
  // 0x11112222 gives 0x2222, and the 32-bit reads then get the two rows left over.
  ksim::FeedRows(0, 0, {0x11112222, 0x33334444, 0x55556666, 0x77778888, 0x9999AAAA});
  std::array<uint16_t, 3> halves{};
  EXPECT_EQ(PIO_INS16(0, kFifoData, 3, halves.data()), 0u);
  EXPECT_EQ(halves, (std::array<uint16_t, 3>{0x2222, 0x4444, 0x6666}));
  std::array<uint32_t, 2> rows{};
  EXPECT_EQ(PIO_INS32(0, kFifoData, 2, rows.data()), 0u);
  EXPECT_EQ(rows, (std::array<uint32_t, 2>{0x77778888, 0x9999AAAA}));
}

// Code 1117 is passed through and a failure with no code becomes ERROR_GEN_FAILURE.
TEST_F(PioRepeatedTest, AFailedStringRequestReturnsItsStatus) {
  std::array<uint32_t, 3> values{};
  ksim::FailRequest(0, {IOCTL_PIO_INSTR, false, 1117, 1});
  EXPECT_EQ(PIO_INS32(0, kScratch, 3, values.data()), 1117u);
  ksim::FailRequest(0, {IOCTL_PIO_OUTSTR, false, 0, 1});
  EXPECT_EQ(PIO_OUTS32(0, kScratch, 3, values.data()), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  // A buffer the driver cannot use is the request's to refuse.
  fake::BadPages pages;
  // For a string read, an unusable buffer yields ERROR_NOACCESS from the request, unlike
  // ERROR_INVALID_ADDRESS for one element.
  EXPECT_EQ(PIO_INS32(0, kScratch, 3, reinterpret_cast<uint32_t*>(pages.readOnly())),
            static_cast<uint32_t>(ERROR_NOACCESS));
  ksim::ClearTrace();
  // The board is checked before anything is sent, even when the count is zero.
  EXPECT_EQ(PIO_INS32(1, kScratch, 3, values.data()), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(PIO_OUTS32(1, kScratch, 0, values.data()), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_TRUE(ksim::Trace().empty());
}

// A count whose byte length does not fit the request would reach the driver as a shorter run
// (0x40000001 reads of 4 bytes as one) and report success for elements never read.
TEST_F(PioRepeatedTest, ACountTooLargeForOneRequestIsRefused) {
  // 0x40000001 × 4 and 0x80000002 × 2 both equal 0x100000004, which cut to 32 bits is 4 bytes, so
  // both are refused with ERROR_INVALID_INDEX before any request is made.
  std::array<uint32_t, 1> values{};
  EXPECT_EQ(PIO_INS32(0, kScratch, 0x40000001, values.data()),
            static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(PIO_OUTS16(0, kScratch, 0x80000002, reinterpret_cast<uint16_t*>(values.data())),
            static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_TRUE(ksim::Trace().empty());
}

// A bogus count on a small buffer (2^29 elements of 4 bytes: 2 GB) is refused as memory that
// is not there: at once, without an allocation of its length (the data limit would make one
// fail) and without a request.
TEST_F(PioRepeatedTest, ACountPastTheCallersBufferIsRefusedWithoutAllocatingIt) {
  fake::PagesWithHole pages(2, 1);
  // 256 << 20 is 268435456 bytes, well under the 2^31 bytes that 1 << 29 elements of 4 bytes would
  // need.
  fake::DataLimit limit(256u << 20);
  auto* buffer = reinterpret_cast<uint32_t*>(pages.base());
  EXPECT_EQ(PIO_INS32(0, kScratch, 1u << 29, buffer), static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_EQ(PIO_OUTS32(0, kScratch, 1u << 29, buffer), static_cast<uint32_t>(ERROR_NOACCESS));
  EXPECT_TRUE(ksim::Trace().empty());
}

// An unusable output pointer is refused with ERROR_NOACCESS whatever the board, even biNone, and
// the read-only page keeps its 0x5A bytes.
TEST_F(PioRepeatedTest, DeviceHandleIsPresetBeforeTheBoardIsLookedAt) {
  fake::BadPages pages;
  struct Case {
    uint64_t iBoard;
    uintptr_t* hDevice;
    uint32_t expected;
  };
  for (const Case& c : {Case{0, nullptr, ERROR_NOACCESS}, Case{1, nullptr, ERROR_NOACCESS},
                        Case{biNone, reinterpret_cast<uintptr_t*>(pages.readOnly()),
                             ERROR_NOACCESS}}) {
    SCOPED_TRACE(c.iBoard);
    EXPECT_EQ(PIO_GetDeviceHandle(c.iBoard, c.hDevice), c.expected);
  }
  EXPECT_EQ(pages.readOnly()[0], 0x5A);

  uintptr_t hDevice = 0xDEADBEEF;
  // The output is set to 0 before the board is checked, so an invalid board still leaves 0 rather
  // than 0xDEADBEEF.
  EXPECT_EQ(PIO_GetDeviceHandle(1, &hDevice), static_cast<uint32_t>(ERROR_INVALID_INDEX));
  EXPECT_EQ(hDevice, 0u) << "the preset stays";
  EXPECT_EQ(PIO_GetDeviceHandle(0, &hDevice), 0u);
  EXPECT_EQ(hDevice, reinterpret_cast<uintptr_t>(Dev[0].hDevice));
  EXPECT_TRUE(ksim::Trace().empty());
}

// The checks run in this order: board, then the output pointer (ERROR_INVALID_ACCESS even for BAR
// 9), then the BAR index, valid from 0 to 5. Board 0x100000000 is refused instead of being cut to
// board 0.
TEST_F(PioRepeatedTest, BARBaseChecksInOrderAndPresetsTheOutput) {
  fake::BadPages pages;
  uint32_t base = 0xDEADBEEF;
  struct Case {
    uint64_t iBoard;
    uint32_t iBAR;
    uint32_t* pBase;
    uint32_t expected;
  };
  for (const Case& c : {Case{1, 9, nullptr, ERROR_INVALID_INDEX},
                        Case{0x100000000, 0, &base, ERROR_INVALID_INDEX},
                        Case{0, 9, nullptr, ERROR_INVALID_ACCESS},
                        Case{0, 9, reinterpret_cast<uint32_t*>(pages.readOnly()),
                             ERROR_INVALID_ACCESS},
                        Case{0, 6, &base, ERROR_INVALID_PARAMETER}}) {
    SCOPED_TRACE(testing::Message() << "board " << c.iBoard << " BAR " << c.iBAR);
    EXPECT_EQ(PIO_QueryBARBase(c.iBoard, c.iBAR, c.pBase), c.expected);
  }
  EXPECT_EQ(base, 0u) << "BAR 6 leaves the preset; a bad board wrote nothing before";
  EXPECT_TRUE(ksim::Trace().empty());

  const std::array<uint32_t, 6> bases = {0xF7C00000, 0, 0xE000, 0xF7D00000, 0x11, 0xFFFFFFF0};
  for (uint32_t iBAR = 0; iBAR < 6; ++iBAR) {
    SCOPED_TRACE(iBAR);
    ksim::ClearTrace();
    base = 0xDEADBEEF;
    EXPECT_EQ(PIO_QueryBARBase(0, iBAR, &base), 0u);
    EXPECT_EQ(base, bases[iBAR]);
    const auto trace = ksim::Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].code, IOCTL_QUERY_BAR_BASE);
    // The BAR index goes out as a 4-byte little-endian value, and the reply is 4 bytes.
    EXPECT_EQ(trace[0].input, (std::vector<uint8_t>{static_cast<uint8_t>(iBAR), 0, 0, 0}));
    EXPECT_EQ(trace[0].outputLength, 4u);
  }

  ksim::FailRequest(0, {IOCTL_QUERY_BAR_BASE, false, 0});
  base = 0xDEADBEEF;
  EXPECT_EQ(PIO_QueryBARBase(0, 2, &base), static_cast<uint32_t>(ERROR_GEN_FAILURE));
  // The output was set to 0 before the request, so a failed request leaves it at 0.
  EXPECT_EQ(base, 0u) << "a failed request leaves the preset";
}

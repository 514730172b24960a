// The register window: widths, byte order, malformed accesses, the device and BAR queries,
// the FIFO registers and the repeated accesses.
#include "cards/CardDefinition.h"
#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

class RegisterTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    file = OpenCard(0);
  }
  File file;
};

TEST_F(RegisterTest, AccessesOfEachWidthSeeTheWindowLittleEndian) {
  ASSERT_TRUE(PortOut(*file, 0x100, 4, 0x11223344).ok);
  struct Case {
    uint32_t addr;
    uint8_t size;
    uint32_t value;
  };
  // The window is little-endian: after 0x11223344 at 0x100, byte 0x100 is 0x44 and the half-word
  // at 0x102 is 0x1122.
  const Case reads[] = {{0x100, 1, 0x44}, {0x101, 1, 0x33}, {0x103, 1, 0x11},
                        {0x100, 2, 0x3344}, {0x102, 2, 0x1122}, {0x100, 4, 0x11223344}};
  for (const auto& c : reads) {
    const PortRead r = PortIn(*file, c.addr, c.size);
    EXPECT_TRUE(r.result.ok);
    EXPECT_EQ(r.value, c.value) << std::hex << c.addr << " size " << int(c.size);
  }
  // Narrow writes merge into their lanes; the value is cut to the width.
  ASSERT_TRUE(PortOut(*file, 0x101, 1, 0x1AB).ok);
  // The value is cut to 0x5566 and stored at 0x102 and 0x103, which gives 0x5566AB44 for the word
  // at 0x100.
  ASSERT_TRUE(PortOut(*file, 0x102, 2, 0xFFFF5566).ok);
  EXPECT_EQ(PeekRegister(0, 0x100, 4), 0x5566AB44u);
  EXPECT_EQ(PeekRegister(0, 0x104, 4), 0u) << "nothing spilled into the next word";
}

TEST_F(RegisterTest, AnAccessMayStraddleTwoWords) {
  // The low half 0xC3D4 fills bytes 0x202 and 0x203, the top of the word at 0x200. The high half
  // 0xA1B2 fills the bottom of the word at 0x204.
  ASSERT_TRUE(PortOut(*file, 0x202, 4, 0xA1B2C3D4).ok);
  EXPECT_EQ(PeekRegister(0, 0x200, 4), 0xC3D40000u);
  EXPECT_EQ(PeekRegister(0, 0x204, 4), 0x0000A1B2u);
  EXPECT_EQ(PortIn(*file, 0x202, 4).value, 0xA1B2C3D4u);
  // A 4-byte access ending exactly at the end of the window is allowed; one at 0xFFFE would run
  // past it.
  EXPECT_TRUE(PortOut(*file, 0xFFFC, 4, 1).ok) << "the last word of the window";
}

TEST_F(RegisterTest, ThePortReplyEchoesTheRecordWithTheValue) {
  PokeRegister(0, 0x180, 4, 0xCAFEF00D);
  Bytes out(8, 0xEE);
  // The reply is the same 8-byte record with the register's value in place of the one sent. A
  // 2-byte read at 0x180 gives 0xF00D, and the 0x12345678 sent in is dropped.
  const plat::IoResult r = Call(*file, IOCTL_PORT_IN, PortOp(0x180, 2, 0x12345678), out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 8u);
  EXPECT_EQ(out, PortOp(0x180, 2, 0xF00D));
}

TEST_F(RegisterTest, MalformedAccessesFailWithoutTouchingTheWindow) {
  PokeRegister(0, 0x100, 4, 0x01020304);
  struct Case {
    const char* name;
    Bytes in;
    uint32_t outLen;
  };
  // This record is one byte short of the 8 bytes the other cases send.
  Bytes shortIn = PortOp(0x100, 4, 0xFFFFFFFF);
  shortIn.resize(7);
  const Case cases[] = {
      {"size 0", PortOp(0x100, 0, 0xFFFFFFFF), 8},
      {"size 3", PortOp(0x100, 3, 0xFFFFFFFF), 8},
      {"size 8", PortOp(0x100, 8, 0xFFFFFFFF), 8},
      {"not window-relative", PortOp(0x100, 4, 0xFFFFFFFF, 0), 8},
      {"short input", shortIn, 8},
      {"short output", PortOp(0x100, 4, 0xFFFFFFFF), 7},
      {"beyond the window", PortOp(0xFFFE, 4, 0xFFFFFFFF), 8},
  };
  for (const auto& c : cases) {
    // Each malformed record is refused by both the read code and the write code with
    // ERROR_INVALID_PARAMETER.
    for (const uint32_t code : {IOCTL_PORT_IN, IOCTL_PORT_OUT}) {
      SCOPED_TRACE(c.name);
      const plat::IoResult r = Call(*file, code, c.in, c.outLen);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    }
  }
  // No refused write touched the window, not even the part of the out-of-window access that lies
  // inside it.
  EXPECT_EQ(PeekRegister(0, 0x100, 4), 0x01020304u);
  EXPECT_EQ(PeekRegister(0, 0xFFFC, 4), 0u);
}

TEST_F(RegisterTest, BaseClockAndIdRegistersAreReadOnly) {
  EXPECT_EQ(PortIn(*file, 0x0C, 4).value, 40000000u);
  EXPECT_EQ(PortIn(*file, 0x68, 4).value, 0xC0E8u);
  PortOut(*file, 0x0C, 4, 5);
  // A 2-byte write into the ID register is ignored as well.
  PortOut(*file, 0x68, 2, 5);
  EXPECT_EQ(PortIn(*file, 0x0C, 4).value, 40000000u);
  EXPECT_EQ(PortIn(*file, 0x68, 4).value, 0xC0E8u);
  EXPECT_EQ(PortIn(*OpenCard(1), 0x0C, 4).value, 40000000u);
}

TEST_F(RegisterTest, DeviceQueryAnswersTheCardInfo) {
  for (size_t card = 0; card < 2; ++card) {
    // The 12-byte buffer is filled with 0xEE, so a reply longer than its 8-byte record would show.
    Bytes out(12, 0xEE);
    const plat::IoResult r = Call(*OpenCard(card), IOCTL_QUERY_INFO, {}, out);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(Load32(out.data()), card == 0 ? 0xC0E8u : 0x0C40u);
    // Bytes 4 and 5 hold the 16-bit base address, low byte first.
    EXPECT_EQ(out[4] | out[5] << 8, 0xE000);
    EXPECT_EQ(out[6] | out[7] << 8, 0) << "reserved";
    EXPECT_EQ(out[8], 0xEE) << "nothing past the record";
  }
  // An output buffer of 7 bytes, one short of the record, is refused with
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(Call(*file, IOCTL_QUERY_INFO, {}, 7).error,
            static_cast<uint32_t>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(RegisterTest, BarQueryAnswersEachBarAndRefusesOthers) {
  const uint32_t bases[] = {0xF7C00000, 0xF7D00000, 0, 0xE000, 0, 0};
  for (uint32_t bar = 0; bar < 6; ++bar) {
    Bytes io = Le32(bar);
    // One buffer serves both ways: the BAR index goes in, and its base comes back in the same four
    // bytes.
    const plat::IoResult r = Call(*file, IOCTL_QUERY_BAR_BASE, io, io);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, 4u);
    EXPECT_EQ(Load32(io.data()), bases[bar]) << bar;
  }
  // Indices of 6 and above are refused, including one with only the top bit set.
  for (const uint32_t bar : {6u, 0x80000000u}) {
    EXPECT_EQ(Call(*file, IOCTL_QUERY_BAR_BASE, Le32(bar), 4).error,
              static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  }
  // A 2-byte input is refused, and so is a 2-byte output buffer.
  EXPECT_EQ(Call(*file, IOCTL_QUERY_BAR_BASE, {0, 0}, 4).error,
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Call(*file, IOCTL_QUERY_BAR_BASE, Le32(0), 2).error,
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegisterTest, DataRegistersPopTheirSequencersRows) {
  FeedRows(0, 0, {0xA0, 0xA1, 0xA2});
  FeedRows(0, 1, {0xB0, 0xB1});
  // 0x28 and 0x2C read the row counts of sequencers 0 and 1, while 0x30 and 0x34 pop their next
  // rows.
  EXPECT_EQ(PortIn(*file, 0x28, 4).value, 3u);
  EXPECT_EQ(PortIn(*file, 0x2C, 4).value, 2u);
  EXPECT_EQ(PortIn(*file, 0x30, 4).value, 0xA0u);
  EXPECT_EQ(PortIn(*file, 0x34, 4).value, 0xB0u);
  EXPECT_EQ(PortIn(*file, 0x30, 4).value, 0xA1u);
  EXPECT_EQ(PortIn(*file, 0x28, 4).value, 1u);
  EXPECT_EQ(PeekRegister(0, 0x30, 4), 0xA2u) << "peeking shows the next row and takes none";
  EXPECT_EQ(FifoRows(0, 0), std::vector<uint32_t>{0xA2});
  // Writing a data register empties its FIFO; writing the depth register changes nothing.
  PortOut(*file, 0x2C, 4, 0);
  EXPECT_EQ(FifoRows(0, 1).size(), 1u);
  PortOut(*file, 0x34, 4, 0);
  EXPECT_TRUE(FifoRows(0, 1).empty());
  EXPECT_EQ(PortIn(*file, 0x2C, 4).value, 0u);
  EXPECT_EQ(PortIn(*file, 0x34, 4).value, 0x80000000u) << "an empty FIFO gives the no-data row";
  EXPECT_EQ(FifoRows(0, 0).size(), 1u) << "the other sequencer keeps its rows";
}

TEST_F(RegisterTest, AFullFifoDropsAndCountsRows) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < 70; ++i) rows.push_back(i);
  // The test card holds 64 rows. Of the 70 fed, FeedRows takes 64 and counts the other 6 as
  // overflow, dropping the newest.
  EXPECT_EQ(FeedRows(0, 0, rows), 64u);  // the test card's capacity
  EXPECT_EQ(FifoOverflowCount(0, 0), 6u);
  EXPECT_EQ(FifoRows(0, 0).back(), 63u) << "the oldest rows stay";
  EXPECT_EQ(PortIn(*file, 0x28, 4).value, 64u);
  EXPECT_EQ(FifoOverflowCount(0, 1), 0u);
}

TEST_F(RegisterTest, StringReadRepeatsTheRegistersSideEffects) {
  FeedRows(0, 0, {1, 2, 3, 4, 5});
  Bytes out(12);
  // A 12-byte buffer with 4-byte reads means three reads of 0x30, each popping a row. Rows 1 to 3
  // are taken, and rows 4 and 5 stay.
  const plat::IoResult r = Call(*file, IOCTL_PIO_INSTR, PortOp(0x30, 4), out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 12u);
  EXPECT_EQ(Load32(out.data()), 1u);
  EXPECT_EQ(Load32(out.data() + 8), 3u);
  EXPECT_EQ(FifoRows(0, 0), (std::vector<uint32_t>{4, 5}));
  // 16-bit reads: each takes a whole row and shows its low half.
  FeedRows(0, 0, {0x00070006});
  Bytes halves(6);
  ASSERT_TRUE(Call(*file, IOCTL_PIO_INSTR, PortOp(0x30, 2), halves).ok);
  // Rows 4, 5 and 0x00070006 are popped one per read, so the last read shows 6 and the 7 is lost
  // with its row.
  EXPECT_EQ(halves, (Bytes{4, 0, 5, 0, 6, 0}));
  EXPECT_TRUE(FifoRows(0, 0).empty());
}

TEST_F(RegisterTest, StringAccessCountsComeFromTheBufferLength) {
  FeedRows(0, 0, {1, 2});
  // The buffer length must be a multiple of the access size: 6 is not a multiple of 4, and 3 is
  // not a multiple of 2.
  EXPECT_EQ(Call(*file, IOCTL_PIO_INSTR, PortOp(0x30, 4), 6).error,
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Call(*file, IOCTL_PIO_OUTSTR, PortOp(0x100, 2), 3).error,
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  const plat::IoResult none = Call(*file, IOCTL_PIO_INSTR, PortOp(0x30, 4), 0);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(FifoRows(0, 0).size(), 2u) << "neither the refused nor the empty request read";
  // Size 3 is refused whatever the length.
  EXPECT_EQ(Call(*file, IOCTL_PIO_INSTR, PortOp(0x30, 3), 6).error,
            static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(RegisterTest, StringWriteAppliesEachValueInOrder) {
  WriteFlashContents(0, 0, Bytes(16, 0x00));
  // The two erase words in one request: the erase sequence sees them in order.
  Bytes words = Le32(FlashEraseWord1 | 0xC0E8);
  const Bytes second = Le32(FlashEraseWord2);
  words.insert(words.end(), second.begin(), second.end());
  // Each 4-byte value goes to the erase register in buffer order, so the two words form the erase
  // sequence. The write returns no bytes.
  const plat::IoResult r = Call(*file, IOCTL_PIO_OUTSTR, PortOp(FlashEraseOffset, 4), words);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(FlashContents(0)[0], 0xFF);
  // The trace's last entry holds the buffer that was written.
  EXPECT_EQ(Trace().back().output, words);
  // The same words reversed do nothing.
  WriteFlashContents(0, 0, Bytes(16, 0x00));
  // Here word 2 comes first and word 1 second, so the sequence never completes and the bytes keep
  // 0x00.
  Bytes reversed(words.begin() + 4, words.end());
  reversed.insert(reversed.end(), words.begin(), words.begin() + 4);
  ASSERT_TRUE(Call(*file, IOCTL_PIO_OUTSTR, PortOp(FlashEraseOffset, 4), reversed).ok);
  EXPECT_EQ(FlashContents(0)[0], 0x00);
}

}  // namespace
}  // namespace simtest

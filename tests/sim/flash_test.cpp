// The flash behind the address, data and erase registers, and its backing file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cards/CardDefinition.h"
#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

// The flash writer's register protocol, one byte at a time.
uint8_t ReadByte(plat::DeviceFile& file, uint32_t address) {
  // Writing the address without FlashWriteStrobe only selects it. The data register then shows the
  // selected byte in its low 8 bits, which is all the cast keeps.
  EXPECT_TRUE(PortOut(file, FlashAddressOffset, 4, address).ok);
  return static_cast<uint8_t>(PortIn(file, FlashDataOffset, 4).value);
}
// The order matters: the data is latched first, and the strobed address write then programs it.
// With the steps swapped, the strobe would program whatever byte was latched before.
void ProgramByte(plat::DeviceFile& file, uint32_t address, uint8_t data) {
  EXPECT_TRUE(PortOut(file, FlashDataOffset, 4, data).ok);
  EXPECT_TRUE(PortOut(file, FlashAddressOffset, 4, address | FlashWriteStrobe).ok);
}
// Each word goes out in its own port write, so the erase register sees the words one at a time in
// vector order, as the erase sequence needs.
void SendWords(plat::DeviceFile& file, const std::vector<uint32_t>& words) {
  for (const uint32_t word : words) EXPECT_TRUE(PortOut(file, FlashEraseOffset, 4, word).ok);
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlashTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    file = OpenCard(0);
  }
  File file;
};

TEST_F(FlashTest, ACardWithoutBackingFileStartsErased) {
  // With no backing file, the whole kFlashSize image starts as 0xFF, the erased value.
  const auto flash = FlashContents(0);
  ASSERT_EQ(flash.size(), kFlashSize);
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(FlashTest, SelectingAnAddressShowsItsByteInTheDataRegister) {
  // Bytes 0x1230 to 0x1232 get 0x11, 0x22 and 0x33, and the last address of the part gets 0x99.
  // Selecting 0x1231 must therefore show 0x22 and not a neighbour.
  WriteFlashContents(0, 0x1230, {0x11, 0x22, 0x33});
  WriteFlashContents(0, 0xFFFF, {0x99});
  EXPECT_EQ(ReadByte(*file, 0x1231), 0x22);
  EXPECT_EQ(ReadByte(*file, 0xFFFF), 0x99);
  // Reading does not advance the selected address, so a second read without a new address write
  // returns the same byte.
  EXPECT_EQ(PortIn(*file, FlashDataOffset, 4).value, 0x99u) << "reading again, same byte";
  // Address bits above the 64 KB part alias onto it.
  EXPECT_EQ(ReadByte(*file, 0x011232), 0x33);
  // Only the low byte of the data register carries data.
  EXPECT_EQ(PortIn(*file, FlashDataOffset, 4).value & 0xFFFFFF00u, 0u);
}

// Programming ANDs the data into the stored byte. For example, 0xF0 AND 0x3C gives 0x30, and 0xFF
// as data leaves any byte unchanged.
TEST_F(FlashTest, ProgrammingCanOnlyClearBits) {
  struct Case {
    uint8_t old, data, result;
  };
  const Case cases[] = {{0xFF, 0x5A, 0x5A}, {0xF0, 0x3C, 0x30}, {0x00, 0xFF, 0x00}, {0x81, 0xFF, 0x81}};
  // Each case gets its own address, so no case starts from a byte that an earlier case programmed.
  uint32_t address = 0x4000;
  for (const auto& c : cases) {
    WriteFlashContents(0, address, {c.old});
    ProgramByte(*file, address, c.data);
    // The byte is checked both in the flash image and through the register protocol, so the two
    // views must agree.
    EXPECT_EQ(FlashContents(0)[address], c.result) << std::hex << int(c.old) << " & " << int(c.data);
    EXPECT_EQ(ReadByte(*file, address), c.result);
    ++address;
  }
}

TEST_F(FlashTest, WritingTheDataRegisterAloneProgramsNothing) {
  ASSERT_EQ(ReadByte(*file, 0x10), 0xFF);
  PortOut(*file, FlashDataOffset, 4, 0x00);
  PortOut(*file, FlashAddressOffset, 4, 0x10);  // select, no strobe
  // Selecting without the strobe leaves the byte erased, even though 0x00 is latched.
  EXPECT_EQ(FlashContents(0)[0x10], 0xFF);
  // No new data write comes before this strobe, so the byte latched two steps earlier is the one
  // programmed.
  PortOut(*file, FlashAddressOffset, 4, 0x10 | FlashWriteStrobe);
  EXPECT_EQ(FlashContents(0)[0x10], 0x00) << "the latched byte is programmed by the strobe";
}

// The erase needs FlashEraseWord1 with the card's device ID in its low 16 bits, followed at once
// by FlashEraseWord2. A repeated first word, or stray words before it, do no harm. Any other word
// in between, the reverse order or a wrong ID cancels the erase. FlashEraseWord2 + 1 counts as
// such a word in between.
TEST_F(FlashTest, OnlyTheRightWordSequenceErases) {
  const uint32_t first = FlashEraseWord1 | 0xC0E8;  // card 0's device ID in bits 0-15
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    bool erases;
  };
  const Case cases[] = {
      {"the two words", {first, FlashEraseWord2}, true},
      {"first word repeated", {first, first, FlashEraseWord2}, true},
      {"after a stray word", {0x12345678, first, FlashEraseWord2}, true},
      {"second word alone", {FlashEraseWord2}, false},
      {"first word alone", {first}, false},
      {"reversed", {FlashEraseWord2, first}, false},
      {"another card's ID", {FlashEraseWord1 | 0x0C40, FlashEraseWord2}, false},
      {"no ID", {FlashEraseWord1, FlashEraseWord2}, false},
      {"word between", {first, 0, FlashEraseWord2}, false},
      {"second word twice", {first, FlashEraseWord2 + 1, FlashEraseWord2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing 0 drops any unfinished sequence. Without it, "first word alone" would leave its word
    // waiting, and the next case's leading FlashEraseWord2 would complete an erase.
    PortOut(*file, FlashEraseOffset, 4, 0);  // start each case from a clean sequence
    // Filling the part with 0x00 makes an erase show up as a count of 0xFF bytes.
    WriteFlashContents(0, 0, std::vector<uint8_t>(kFlashSize, 0x00));
    SendWords(*file, c.words);
    const auto flash = FlashContents(0);
    const auto erased = std::count(flash.begin(), flash.end(), 0xFF);
    // An erase must reach every byte; a partial erase matches neither expected count.
    EXPECT_EQ(erased, c.erases ? static_cast<long>(kFlashSize) : 0L);
  }
}

TEST_F(FlashTest, TheEraseUsesTheLow16BitsOfTheDeviceId) {
  // This card's ID has bit 16 set, yet an erase word carrying only 0xC0E8 still erases. So only
  // the low 16 bits of the ID are compared.
  InstallMachine(Machine({TestCard(0x0001C0E8)}));
  File wide = OpenCard(0);
  WriteFlashContents(0, 0, {0});
  SendWords(*wide, {FlashEraseWord1 | 0xC0E8, FlashEraseWord2});
  EXPECT_EQ(FlashContents(0)[0], 0xFF);
  // After the erase the data register shows 0xFF, not the 0 the byte held before.
  EXPECT_EQ(ReadByte(*wide, 0), 0xFF) << "the data register shows the erased byte";
}

TEST_F(FlashTest, FlashPersistsInItsBackingFile) {
  TempDir dir;
  CardDescription card = TestCard();
  card.flashFile = dir.File("card0.flash");
  InstallMachine(Machine({card}));
  EXPECT_FALSE(std::filesystem::exists(card.flashFile)) << "installing creates no file";
  {
    File f = OpenCard(0);
    ProgramByte(*f, 0x0042, 0xA5);
  }
  // Programming one byte writes the whole kFlashSize image to the file.
  ASSERT_EQ(std::filesystem::file_size(card.flashFile), kFlashSize);
  EXPECT_EQ(ReadFileBytes(card.flashFile)[0x42], 0xA5) << "written through at once";

  // The new machine loads the file, so the byte programmed earlier is back and unprogrammed bytes
  // read 0xFF.
  InstallMachine(Machine({card}));  // a new machine from the same file
  File f = OpenCard(0);
  EXPECT_EQ(ReadByte(*f, 0x0042), 0xA5);
  EXPECT_EQ(ReadByte(*f, 0x0043), 0xFF);
  SendWords(*f, {FlashEraseWord1 | 0xC0E8, FlashEraseWord2});
  const auto bytes = ReadFileBytes(card.flashFile);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0xFF), static_cast<long>(kFlashSize));
  // A direct write reaches the file too, so the next machine built from that file reads byte 0x101
  // as 2.
  WriteFlashContents(0, 0x100, {1, 2});
  InstallMachine(Machine({card}));
  EXPECT_EQ(FlashContents(0)[0x101], 2);
}

TEST_F(FlashTest, AShortBackingFileReadsErasedBeyondItsEnd) {
  TempDir dir;
  // The explicit length puts exactly three bytes in the file.
  dir.Write("short.flash", std::string("\x01\x02\x03", 3));
  CardDescription card = TestCard();
  card.flashFile = dir.File("short.flash");
  InstallMachine(Machine({card}));
  auto flash = FlashContents(0);
  EXPECT_EQ(flash[2], 0x03);
  EXPECT_EQ(flash[3], 0xFF);
  // The first change writes the whole image, so the file never holds a hole.
  ProgramByte(*OpenCard(0), 0x8000, 0x7E);
  // The rewritten file holds the full image: the old bytes keep their values, the gap up to 0x8000
  // reads 0xFF, and the programmed byte sits at 0x8000.
  const auto bytes = ReadFileBytes(card.flashFile);
  ASSERT_EQ(bytes.size(), kFlashSize);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[0x7FFF], 0xFF);
  EXPECT_EQ(bytes[0x8000], 0x7E);
}

// Stuck bits stay 1 when programmed: new = old AND (data OR mask), with no error.
TEST_F(FlashTest, StuckBitsCannotBeProgrammedToZero) {
  struct Case {
    const char* name;
    uint8_t mask, old, data, result;
  };
  // Worked case "two bits": 0x5A OR 0x81 is 0xDB, and ANDed with 0xFF that stays 0xDB. Bits 0 and
  // 7 stay 1 although the data clears them.
  const Case cases[] = {
      {"one bit", 0x01, 0xFF, 0x00, 0x01},
      {"two bits", 0x81, 0xFF, 0x5A, 0xDB},
      {"the data leaves the bit 1 anyway", 0x80, 0xFF, 0xA5, 0xA5},
      {"a bit already 0 stays 0", 0x01, 0xF0, 0xFF, 0xF0},
      {"mask 0 frees the byte", 0x00, 0xFF, 0x00, 0x00},
  };
  uint32_t address = 0x2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stuck byte and its unstuck neighbour start equal and get the same data, so only the mask
    // can make them differ.
    WriteFlashContents(0, address, {c.old, c.old});
    StickFlashBits(0, address, 0xFF);
    // The 0xFF mask set just before is replaced, not combined with the new one. Otherwise the
    // "mask 0" case would leave the byte at 0xFF.
    StickFlashBits(0, address, c.mask);  // the last mask counts
    ProgramByte(*file, address, c.data);
    ProgramByte(*file, address + 1, c.data);
    EXPECT_EQ(FlashContents(0)[address], c.result);
    EXPECT_EQ(ReadByte(*file, address), c.result) << "a read shows the byte as it is";
    EXPECT_EQ(FlashContents(0)[address + 1], c.old & c.data) << "the next byte is not stuck";
    address += 2;
  }
}

TEST_F(FlashTest, StuckBitsOutliveTheEraseUntilTheFaultsAreCleared) {
  StickFlashBits(0, 0xFFFF, 0x10);
  WriteFlashContents(0, 0xFFFF, {0x00});
  EXPECT_EQ(FlashContents(0)[0xFFFF], 0x00) << "a direct write is not affected";
  SendWords(*file, {FlashEraseWord1 | 0xC0E8, FlashEraseWord2});
  EXPECT_EQ(FlashContents(0)[0xFFFF], 0xFF) << "nor is the erase";
  ProgramByte(*file, 0xFFFF, 0x00);
  // The erase left the byte at 0xFF, so programming 0x00 leaves just the stuck bit 0x10.
  EXPECT_EQ(FlashContents(0)[0xFFFF], 0x10);
  ProgramByte(*OpenCard(1), 0xFFFF, 0x00);
  EXPECT_EQ(FlashContents(1)[0xFFFF], 0x00) << "only card 0 has the fault";

  ClearFaults();
  ProgramByte(*file, 0xFFFF, 0x00);
  EXPECT_EQ(FlashContents(0)[0xFFFF], 0x00);
  StickFlashBits(0, 0x1000, 0xFF);
  // The stuck bits set at 0x1000 do not carry over into a newly installed machine.
  InstallMachine(Machine({TestCard()}));
  File fresh = OpenCard(0);
  ProgramByte(*fresh, 0x1000, 0x00);
  EXPECT_EQ(FlashContents(0)[0x1000], 0x00) << "a new machine has no stuck bits";
}

TEST_F(FlashTest, EachCardHasItsOwnFlash) {
  ProgramByte(*file, 0x20, 0x00);
  EXPECT_EQ(FlashContents(0)[0x20], 0x00);
  EXPECT_EQ(FlashContents(1)[0x20], 0xFF);
  EXPECT_EQ(ReadByte(*OpenCard(1), 0x20), 0xFF);
}

}  // namespace
}  // namespace simtest

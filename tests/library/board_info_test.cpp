// The board information exports: highest index, device ID, serial number, reset, and the
// display names read from the registry.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Core.h"
#include "CoreExports.h"
#include "machine.h"
#include "platform/device_backend.h"
#include "readonly_page.h"
#include "restart.h"

using namespace tarnok_test;

namespace {

// The names are reached through a chain: the Company value under this key names a key under
// Software, and that key's Cardlist subkey holds one string value per board; MissingKeysOfTheNames
// breaks each link in turn.
constexpr char16_t kZebrowKey[] = u"Software\\Zebrow";
constexpr char16_t kCompany[] = u"Zebrow Instruments";
// Value names under this key are device IDs as DeviceIDValueName spells them, and each value's
// data is that board's display name.
constexpr char16_t kCardList[] = u"Software\\Zebrow Instruments\\Cardlist";

// No export reports this length, so a test can tell whether the length output was written at all.
constexpr uint32_t kLenPreset = 0xEEEE;
// The fill marks every byte or character the library did not touch, so the expected buffers show
// exactly where writing stopped.
constexpr char kByteFill = '#';
constexpr char16_t kCharFill = u'#';
// Each bufLen a test passes stays within kRoom, so the fill after BufLen shows any write beyond
// it; the expected strings depend on this, because kRoom - bufLen would wrap if it did not hold.
constexpr size_t kRoom = 16;  // characters (bytes for the ANSI name) of each test buffer

// Emits each UTF-16 code unit low byte first, as registry string data is laid out, and adds no
// terminator; a surrogate pair stays two units, and so four bytes.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (const char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// Adds the two zero bytes of a UTF-16 NUL, which a stored REG_SZ value normally ends with; the
// data itself comes from Utf16Bytes.
ksim::RegistryEntry StringValue(std::u16string key, std::u16string name,
                                std::u16string_view value) {
  std::vector<uint8_t> data = Utf16Bytes(value);
  data.insert(data.end(), {0, 0});
  return {std::move(key), std::move(name), REG_SZ, std::move(data)};
}

// How the registry of the board names is laid out.
struct NameKeys {
  // When false, Start also leaves out the Company value, because that value is only written under
  // an existing key.
  bool zebrowKey = true;
  // nullopt means no Company value at all; an empty string or a name with no card list under it
  // tests a value that leads nowhere.
  std::optional<std::u16string> company = std::u16string(kCompany);
  bool cardList = true;
};

// The outcome of one BRD_GetNameW call: the status, the reported length and the whole buffer
// afterwards, fill included.
struct NameW {
  uint32_t status;
  uint32_t len;
  std::u16string buf;
};

// The same outcome for BRD_GetNameA, with a byte buffer.
struct NameA {
  uint32_t status;
  uint32_t len;
  std::string buf;
};

// BufLen is passed apart from the real buffer size, kRoom, so a test controls how much the export
// may touch and sees anything past it; the length starts at kLenPreset so an untouched length
// shows.
NameW GetNameW(uint64_t iBoard, uint32_t bufLen) {
  NameW r{0, kLenPreset, std::u16string(kRoom, kCharFill)};
  r.status = BRD_GetNameW(iBoard, bufLen, r.buf.data(), &r.len);
  return r;
}

// Works like GetNameW, with a kRoom-byte buffer filled with kByteFill.
NameA GetNameA(uint64_t iBoard, uint32_t bufLen) {
  NameA r{0, kLenPreset, std::string(kRoom, kByteFill)};
  r.status = BRD_GetNameA(iBoard, bufLen, r.buf.data(), &r.len);
  return r;
}

// Each test may call Start several times; every call reinstalls the simulated machine and reloads
// the library, and TearDown unloads it once at the end.
class BoardInfoTest : public ::testing::Test {
 protected:
  // A fresh load on a machine with these cards and the registry of the names laid out as
  // `keys` says, without any name yet.
  void Start(const std::vector<ksim::CardDescription>& cards, const NameKeys& keys = {},
             uint32_t codePage = 1252) {
    ksim::MachineDescription machine;
    machine.cards = cards;
    machine.ansiCodePage = codePage;
    // The Company value only goes into the registry when its key does, so zebrowKey = false
    // removes both.
    if (keys.zebrowKey) {
      machine.registryKeys.push_back(kZebrowKey);
      if (keys.company)
        machine.registry.push_back(StringValue(kZebrowKey, u"Company", *keys.company));
    }
    if (keys.cardList) machine.registryKeys.push_back(kCardList);
    // The machine is installed before the reload so that start-up enumerates these cards; the
    // assertion then checks that the board table Dev holds one entry per card.
    ksim::InstallMachine(machine);
    RestartLibrary();
    ASSERT_EQ(Dev.size(), cards.size());
    // Start-up traffic is cleared so that tests which expect an empty trace only see what their
    // own calls sent.
    ksim::ClearTrace();
  }
  // Unloads after every test so that no board table or registry state reaches the next test.
  void TearDown() override { UnloadLibraryState(); }
};

// 2 is past every machine used here; the two large values have low 32 bits that name existing
// boards, so their refusal shows the full 64-bit index is checked; biNone is the index reported
// with no boards.
const uint64_t kBadIndexes[] = {2, 0x100000000, 0x100000001, biNone};

}  // namespace

TEST_F(BoardInfoTest, HighestBoardIndexIsTheBoardCountLessOne) {
  struct Case {
    std::vector<ksim::CardDescription> cards;
    uint64_t highest;
  };
  // With no cards the answer is biNone, not an index; with one card it is 0 and with two it is 1.
  for (const Case& c : {Case{{}, biNone}, Case{{Card(0xC0E8)}, 0},
                        Case{{Card(0xC0E8), Card(0x0C40)}, 1}}) {
    SCOPED_TRACE(c.cards.size());
    Start(c.cards);
    EXPECT_EQ(BRD_GetHighestBoardIndex(), c.highest);
  }
}

TEST_F(BoardInfoTest, DeviceIDOfEachBoard) {
  Start({Card(0xC0E8), Card(0x0C40)});
  uint32_t id = 0;
  EXPECT_EQ(BRD_GetDeviceID(0, &id), 0u);
  EXPECT_EQ(id, 0xC0E8u);
  EXPECT_EQ(BRD_GetDeviceID(1, &id), 0u);
  EXPECT_EQ(id, 0x0C40u);

  // A bad index is refused before the output is touched, so the preset 0x1234 survives.
  for (uint64_t iBoard : kBadIndexes) {
    SCOPED_TRACE(iBoard);
    id = 0x1234;
    EXPECT_EQ(BRD_GetDeviceID(iBoard, &id), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(id, 0x1234u) << "nothing is written for a bad index";
  }

  // The read-only page gives a pointer whose target cannot be written; the export must report
  // ERROR_INVALID_ADDRESS rather than fault, whether the pointer is null or unwritable.
  ReadOnlyPage page;
  ASSERT_TRUE(page.Mapped());
  EXPECT_EQ(BRD_GetDeviceID(0, nullptr), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(BRD_GetDeviceID(0, page.As<uint32_t>()), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  // None of the calls above, refusals included, sends any request.
  EXPECT_TRUE(ksim::Trace().empty()) << "the ID comes from the board table";
}

TEST_F(BoardInfoTest, SerialNumberIsNotSupportedAndClearsItsOutput) {
  Start({Card(0xC0E8)});
  // A null output is accepted here, while an unwritable one is refused below, so only a non-null
  // pointer is written and checked.
  EXPECT_EQ(BRD_GetSerialNumber(0, nullptr), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  uint64_t sn = 0x1122334455667788;
  EXPECT_EQ(BRD_GetSerialNumber(0, &sn), static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
  // The supported-or-not answer still clears a writable output to zero.
  EXPECT_EQ(sn, 0u);

  ReadOnlyPage page;
  ASSERT_TRUE(page.Mapped());
  EXPECT_EQ(BRD_GetSerialNumber(0, page.As<uint64_t>()),
            static_cast<uint32_t>(ERROR_INVALID_ADDRESS));

  // The index is checked before the output is cleared, so the preset 0x55 stays.
  for (uint64_t iBoard : kBadIndexes) {
    SCOPED_TRACE(iBoard);
    sn = 0x55;
    EXPECT_EQ(BRD_GetSerialNumber(iBoard, &sn), static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(sn, 0x55u);
  }
}

TEST_F(BoardInfoTest, ResetWritesTheResetRegisterOfEachRegisterMap) {
  // id picks the card, map is the register map start-up is expected to give it, and size and data
  // describe the single reset write.
  struct Case {
    uint32_t id;
    TRegisterMap map;
    uint8_t size;
    uint32_t data;
  };
  // Only the 0x0C40 card (rmRuvo) is reset with the byte 0xFF; the other maps all write the 32-bit
  // word 1.
  const Case cases[] = {
      {0x0C40, rmRuvo, 1, 0xFF},
      {0x805C, rmTramel, 4, 1},
      {0xC0E8, rmZulen, 4, 1},
      {0xCE50, rmKorvane, 4, 1},
  };
  std::vector<ksim::CardDescription> cards;
  for (const Case& c : cases) cards.push_back(Card(c.id));
  Start(cards);

  // Cards were added in the order of cases, so i is both the case and the board index.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    // The map is asserted first, so a card classified differently at start-up is not reported as a
    // wrong reset write.
    ASSERT_EQ(Dev[i].RegisterMap, c.map);
    // Cleared for each board so the trace holds only this reset's traffic.
    ksim::ClearTrace();
    EXPECT_EQ(BRD_Reset(i), 0u);
    const std::vector<ksim::TraceEntry> sent = TraceOf(0);
    ASSERT_EQ(sent.size(), 1u) << "one register write and nothing else";
    EXPECT_EQ(sent[0].card, i);
    EXPECT_EQ(sent[0].code, IOCTL_PORT_OUT);
    // The write goes to ResetOffset relative to the board's base, and only its width and value
    // depend on the map.
    const SentPortOp op = DecodePortOp(sent[0].input);
    EXPECT_EQ(op.Addr, ResetOffset);
    EXPECT_EQ(op.Flags, pofRelative);
    EXPECT_EQ(op.Size, c.size);
    EXPECT_EQ(op.Data32, c.data);
  }
}

TEST_F(BoardInfoTest, ResetReportsAFailedWriteAndRefusesWhatItCannotReset) {
  Start({Card(0x0C40), Card(0xC0E8)});
  // Card 0's failure carries the code 1117 and card 1's carries 0; the reset passes the first
  // through and turns the second into ERROR_GEN_FAILURE, so a failed write never reads as success.
  ksim::FailRequest(0, {IOCTL_PORT_OUT, false, 1117, 1});
  ksim::FailRequest(1, {IOCTL_PORT_OUT, false, 0, 1});
  EXPECT_EQ(BRD_Reset(0), 1117u);
  EXPECT_EQ(BRD_Reset(1), static_cast<uint32_t>(ERROR_GEN_FAILURE));

  // The trace is cleared so the check at the end covers only the refusals.
  ksim::ClearTrace();
  for (uint64_t iBoard : kBadIndexes)
    EXPECT_EQ(BRD_Reset(iBoard), static_cast<uint32_t>(ERROR_INVALID_INDEX)) << iBoard;
  // Start-up never leaves a board without a register map; the reset still refuses one.
  Dev[1].RegisterMap = rmUnknown;
  EXPECT_EQ(BRD_Reset(1), static_cast<uint32_t>(ERROR_BAD_TOKEN_TYPE));
  // Neither a bad index nor an unknown map sends a request.
  EXPECT_TRUE(ksim::Trace().empty()) << "nothing is written";
}

TEST(DeviceIDValueNameTest, UpperCaseHexOfAtLeastFourDigits) {
  struct Case {
    uint32_t id;
    std::u16string name;
  };
  // The value name is upper-case hex padded with zeros to four digits; longer IDs keep every
  // digit, so 0x5 gives "0005" and 0x1ABCD gives "1ABCD", and 0x0C40 is looked up as "0C40".
  for (const Case& c : {Case{0xC0E8, u"C0E8"}, Case{0x0C40, u"0C40"}, Case{0x5, u"0005"},
                        Case{0, u"0000"}, Case{0x1ABCD, u"1ABCD"},
                        Case{0xFFFFFFFF, u"FFFFFFFF"}}) {
    EXPECT_TRUE(DeviceIDValueName(c.id) == c.name) << std::hex << c.id;
  }
}

// BufLen limits both what is cleared (UTF-16) and what is copied; no NUL is added, and the
// ANSI buffer keeps its bytes after the name.
TEST_F(BoardInfoTest, NameLengthsAndBufferSizes) {
  Start({Card(0xC0E8)});
  struct Case {
    std::u16string name;
    uint32_t bufLen;
  };
  const Case cases[] = {
      {u"Kestrel-10", 4},   // cut to the buffer
      {u"K16", 8},          // room to spare
      {u"K16", 3},          // exactly
      {u"K16", 0},          // the length query
      {u"Kestrel-10", 10},  // exactly, no room for a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name.size() << " characters into " << c.bufLen);
    ksim::SetRegistryString(kCardList, u"C0E8", c.name);
    // n is how much of the name is copied: for "Kestrel-10" into BufLen 4 it is 4, for "K16" into
    // 8 it is 3.
    const size_t n = std::min<size_t>(c.bufLen, c.name.size());

    const NameW w = GetNameW(0, c.bufLen);
    EXPECT_EQ(w.status, 0u);
    // The length is always the full name length, even when the copy is cut (10 for BufLen 4), so a
    // caller can learn how much room it needs.
    EXPECT_EQ(w.len, c.name.size());
    // UTF-16: the n copied units, then zeros up to BufLen, then the untouched fill; "K16" into 8
    // gives "K16", five NULs and eight '#'.
    std::u16string wantW = c.name.substr(0, n);
    wantW.append(c.bufLen - n, u'\0');
    wantW.append(kRoom - c.bufLen, kCharFill);
    EXPECT_TRUE(w.buf == wantW);

    const NameA a = GetNameA(0, c.bufLen);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.len, c.name.size());
    // ANSI: the n copied bytes and then fill, with no zeros; each char16_t is narrowed to a char,
    // which holds for these ASCII names only.
    std::string wantA(c.name.begin(), c.name.begin() + static_cast<ptrdiff_t>(n));
    wantA.append(kRoom - n, kByteFill);
    EXPECT_EQ(a.buf, wantA);
  }
}

TEST_F(BoardInfoTest, NilOutputsAreLeftOut) {
  Start({Card(0xC0E8)});
  ksim::SetRegistryString(kCardList, u"C0E8", u"Kestrel-10");
  // A null buffer still yields the length, 10 here.
  uint32_t len = kLenPreset;
  EXPECT_EQ(BRD_GetNameW(0, 8, nullptr, &len), 0u);
  EXPECT_EQ(len, 10u);
  len = kLenPreset;
  EXPECT_EQ(BRD_GetNameA(0, 8, nullptr, &len), 0u);
  EXPECT_EQ(len, 10u);

  std::u16string w(kRoom, kCharFill);
  // A null length pointer still lets the name be copied.
  EXPECT_EQ(BRD_GetNameW(0, 12, w.data(), nullptr), 0u);
  // BufLen 12 clears the two units after the ten-character name; units 12 to 15 keep their fill.
  EXPECT_TRUE(w == std::u16string(u"Kestrel-10\0\0####", kRoom));
  std::string a(kRoom, kByteFill);
  EXPECT_EQ(BRD_GetNameA(0, 12, a.data(), nullptr), 0u);
  // ANSI copies only the ten name bytes and adds nothing after them.
  EXPECT_EQ(a, "Kestrel-10######");
}

TEST_F(BoardInfoTest, MissingKeysOfTheNames) {
  struct Case {
    const char* what;
    NameKeys keys;
  };
  const Case cases[] = {
      {"no Zebrow key", {false, std::nullopt, false}},
      {"no Company value", {true, std::nullopt, true}},
      {"an empty Company value", {true, u"", true}},
      {"Company names another key", {true, u"Zebrow", true}},
      {"no card list", {true, kCompany, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({Card(0xC0E8)}, c.keys);
    // The count is taken after Start, so handles held since start-up form the baseline and only
    // those the name calls leave open would change it.
    const uint32_t handles = PlatOpenHandleCount();
    // The name itself is there; the keys that lead to it are not.
    if (c.keys.cardList) ksim::SetRegistryString(kCardList, u"C0E8", u"Kestrel-10");

    // Each broken link gives ERROR_BAD_NET_NAME and length 0.
    const NameW w = GetNameW(0, 8);
    EXPECT_EQ(w.status, static_cast<uint32_t>(ERROR_BAD_NET_NAME));
    EXPECT_EQ(w.len, 0u);
    // The UTF-16 buffer is still cleared up to BufLen, so it is cleared before the lookup; the
    // ANSI buffer below is not written at all.
    EXPECT_TRUE(w.buf == std::u16string(u"\0\0\0\0\0\0\0\0########", kRoom)) << "cleared";

    const NameA a = GetNameA(0, 8);
    EXPECT_EQ(a.status, static_cast<uint32_t>(ERROR_BAD_NET_NAME));
    EXPECT_EQ(a.len, 0u);
    EXPECT_EQ(a.buf, std::string(kRoom, kByteFill)) << "untouched";
    EXPECT_EQ(PlatOpenHandleCount(), handles) << "every registry key is closed again";
  }
}

// Card 0x0C40's value name keeps its leading zero.
TEST_F(BoardInfoTest, ValuesOfTheCardList) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;  // none: no value for the ID
    uint32_t status;
    std::u16string name;
  };
  // Ten units: "K16", a NUL, then "Hidden"; the name ends at the first NUL, so its length is 3.
  std::vector<uint8_t> withNul = Utf16Bytes(std::u16string_view(u"K16\0Hidden", 10));
  // Data built with Utf16Bytes has no terminator, and it is still read whole; an expandable string
  // comes back unexpanded; a missing value gives success with an empty name; numbers and binary
  // data fail with ERROR_INTERNAL_ERROR, even when their bytes would spell a name.
  const Case cases[] = {
      {"no value", REG_NONE, {}, 0, u""},
      {"a string", REG_SZ, Utf16Bytes(u"K16"), 0, u"K16"},
      {"an expandable string, as stored", REG_EXPAND_SZ, Utf16Bytes(u"%K16%"), 0, u"%K16%"},
      {"a string that holds a NUL", REG_SZ, withNul, 0, u"K16"},
      {"an empty string", REG_SZ, {}, 0, u""},
      {"a number", REG_DWORD, {0x16, 0, 0, 0}, ERROR_INTERNAL_ERROR, u""},
      {"binary data", REG_BINARY, Utf16Bytes(u"K16"), ERROR_INTERNAL_ERROR, u""},
  };
  for (const Case& c : cases) {
    // Each case runs on both boards, so the value name with a leading zero is covered as well.
    for (const uint64_t iBoard : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.what << ", board " << iBoard);
      // Start runs on every pass, so each pass starts from a registry without a name.
      Start({Card(0xC0E8), Card(0x0C40)});
      const uint32_t handles = PlatOpenHandleCount();
      const std::u16string valueName = iBoard == 0 ? u"C0E8" : u"0C40";
      if (c.type != REG_NONE) ksim::SetRegistryValue(kCardList, valueName, c.type, c.data);
      // Another board's name is not this one's.
      ksim::SetRegistryString(kCardList, iBoard == 0 ? u"0C40" : u"C0E8", u"Other");

      const NameW w = GetNameW(iBoard, 8);
      EXPECT_EQ(w.status, c.status);
      EXPECT_EQ(w.len, c.name.size());
      std::u16string wantW = c.name;
      // The zeros up to BufLen 8 are expected even in the failing cases, whose name is empty:
      // clearing happens whatever the value turns out to be.
      wantW.append(8 - c.name.size(), u'\0');
      wantW.append(kRoom - 8, kCharFill);
      EXPECT_TRUE(w.buf == wantW);

      const NameA a = GetNameA(iBoard, 8);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.len, c.name.size());
      // For a failure the ANSI buffer keeps all of its fill, because the name is empty.
      std::string wantA(c.name.begin(), c.name.end());
      wantA.append(kRoom - c.name.size(), kByteFill);
      EXPECT_EQ(a.buf, wantA);
      EXPECT_EQ(PlatOpenHandleCount(), handles) << "every registry key is closed again";
    }
  }
}

// The ANSI name reports the UTF-16 length and copies as many bytes of the converted name as
// the name has UTF-16 characters (at most BufLen): in a multi-byte code page the copy ends
// early, possibly inside a character, and the bytes after it keep their contents.
TEST_F(BoardInfoTest, AnsiNameCopiesAsManyBytesAsTheNameHasCharacters) {
  struct Case {
    uint32_t codePage;
    std::u16string name;
    uint32_t bufLen;
    std::string copied;  // the bytes written to the buffer
  };
  const std::u16string accented = u"Gr\u00FC\u00DFe";  // 5 characters
  const std::u16string clef = u"A\U0001D11E";          // a surrogate pair: 3 code units
  // In code page 1252 each character is one byte, so BufLen 3 copies "Gr" and the u-umlaut. In
  // UTF-8 the five characters take seven bytes, yet BufLen 16 and 7 both stop after five bytes,
  // the count of characters.
  const Case cases[] = {
      {1252, accented, 16, "Gr\xFC\xDF" "e"},
      {1252, accented, 3, "Gr\xFC"},
      {65001, accented, 0, ""},
      {65001, accented, 16, "Gr\xC3\xBC\xC3"},  // 5 of its 7 bytes: ends inside the sharp s
      {65001, accented, 7, "Gr\xC3\xBC\xC3"},
      {65001, accented, 3, "Gr\xC3"},           // the first 3 characters, cut to 3 bytes
      {65001, clef, 4, "A\xF0\x9D"},
      {65001, clef, 2, "A\xEF"},  // the pair cut in half converts as U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code page " << c.codePage << ", " << c.name.size()
                                    << " characters into " << c.bufLen);
    // The code page is part of the machine, so the library converts the ANSI name with it from
    // start-up on.
    Start({Card(0xC0E8)}, {}, c.codePage);
    ksim::SetRegistryString(kCardList, u"C0E8", c.name);

    const NameA a = GetNameA(0, c.bufLen);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.len, c.name.size()) << "the length is counted in UTF-16 code units";
    // Bytes past the copy keep their fill; no NUL is written after the name.
    EXPECT_EQ(a.buf, c.copied + std::string(kRoom - c.copied.size(), kByteFill));

    // A UTF-16 length query, with BufLen 0, reports the same number of code units as the ANSI call
    // did.
    const NameW w = GetNameW(0, 0);
    EXPECT_EQ(w.status, 0u);
    EXPECT_EQ(w.len, c.name.size());
  }
}

TEST_F(BoardInfoTest, UnwritableOutputsOfTheNames) {
  Start({Card(0xC0E8)});
  ksim::SetRegistryString(kCardList, u"C0E8", u"K16");
  ReadOnlyPage page;
  ASSERT_TRUE(page.Mapped());
  uint32_t len = kLenPreset;
  std::u16string w(kRoom, kCharFill);
  std::string a(kRoom, kByteFill);

  // An unwritable length pointer is refused with ERROR_INVALID_ADDRESS.
  EXPECT_EQ(BRD_GetNameW(0, 8, w.data(), page.As<uint32_t>()),
            static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  // An unwritable UTF-16 buffer is refused as well, but the length has already been set to 0 by
  // then.
  EXPECT_EQ(BRD_GetNameW(0, 8, page.As<char16_t>(), &len),
            static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(len, 0u) << "the length is cleared first";
  // With an unwritable length the ANSI buffer is left untouched.
  EXPECT_EQ(BRD_GetNameA(0, 8, a.data(), page.As<uint32_t>()),
            static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(a, std::string(kRoom, kByteFill));
  // The ANSI buffer is first written when the name is copied.
  len = kLenPreset;
  // An unwritable ANSI buffer fails only at the copy, with ERROR_INTERNAL_ERROR rather than
  // ERROR_INVALID_ADDRESS, and the length 3 has already been written.
  EXPECT_EQ(BRD_GetNameA(0, 8, page.As<char>(), &len), static_cast<uint32_t>(ERROR_INTERNAL_ERROR));
  EXPECT_EQ(len, 3u);
  // BufLen 0 means neither export touches its buffer, so the read-only page passes.
  EXPECT_EQ(BRD_GetNameA(0, 0, page.As<char>(), &len), 0u) << "nothing to copy";
  EXPECT_EQ(BRD_GetNameW(0, 0, page.As<char16_t>(), &len), 0u) << "nothing to clear";
}

TEST_F(BoardInfoTest, NamesOfABadIndexWriteNothing) {
  Start({Card(0xC0E8), Card(0x0C40)});
  ksim::SetRegistryString(kCardList, u"C0E8", u"K16");
  // Unlike a missing key, a bad index writes neither the length nor either buffer.
  for (uint64_t iBoard : kBadIndexes) {
    SCOPED_TRACE(iBoard);
    const NameW w = GetNameW(iBoard, 8);
    EXPECT_EQ(w.status, static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(w.len, kLenPreset);
    EXPECT_TRUE(w.buf == std::u16string(kRoom, kCharFill));
    const NameA a = GetNameA(iBoard, 8);
    EXPECT_EQ(a.status, static_cast<uint32_t>(ERROR_INVALID_INDEX));
    EXPECT_EQ(a.len, kLenPreset);
    EXPECT_EQ(a.buf, std::string(kRoom, kByteFill));
  }
}

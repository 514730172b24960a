// Machine folders: the card and registry formats, their errors, and the machine that the
// KESTRIN_MACHINE variable names.
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "sim_test_support.h"

namespace simtest {
namespace {

using namespace ksim;

// Lines may be indented or end in a # comment. Numbers are hex or decimal, a quoted value may hold
// spaces, and flash paths are taken relative to the folder, as the expected dir.File values show.
const char* kGoodMachine = R"(# two cards and a code page
codepage 1250

card id=0xC0E8 baseclock=40000000 flash=card0.flash baseaddress=0xE000 bar0=0xF7C00000 bar5=17
  card   id=3136   # decimal, every other field at its default
card id=0x4CE8 fifo=128 aflevel=0x40 flash="my card.flash"
)";

const char* kGoodRegistry = "\xEF\xBB\xBF"  // a byte-order mark is allowed
                            R"(Windows Registry Editor Version 5.00
; regedit's comment
# and ours
[HKEY_LOCAL_MACHINE\Software\Zebrow]
"Company"="Zebrow Instruments"
"Quote"="say \"hi\" C:\\"
@="default value"

[HKLM\Software\Zebrow Instruments\Cardlist]
"C0E8"="Vorn 8 élève"
"Count"=dword:0000002a
"Blob"=hex:01,ff, 7a
"Multi"=hex(7):41,00,00,00,\
  00,00
[HKEY_LOCAL_MACHINE\Software\Empty]
)";

// Writes each UTF-16 unit low byte first and adds a two-byte terminator, the REG_SZ data layout
// used here. For example, u"A" gives {0x41, 0, 0, 0}.
std::vector<uint8_t> Utf16(const std::u16string& s) {
  std::vector<uint8_t> bytes;
  for (char16_t c : s) bytes.push_back(static_cast<uint8_t>(c)), bytes.push_back(static_cast<uint8_t>(c >> 8));
  bytes.push_back(0), bytes.push_back(0);
  return bytes;
}

// The tests set the machine variable; each puts back what the process had.
class MachineFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable's earlier value is saved so that TearDown can put it back.
    const char* before = std::getenv(kMachineEnv);
    machineBefore_ = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  }
  void TearDown() override {
    if (machineBefore_)
      setenv(kMachineEnv, machineBefore_->c_str(), 1);
    else
      unsetenv(kMachineEnv);
    // Running ClearMachine after the variable is restored keeps one test's machine from staying
    // installed for the next.
    ClearMachine();
  }
  TempDir dir;

 private:
  // nullopt means the variable was unset, so TearDown unsets it rather than setting it empty.
  std::optional<std::string> machineBefore_;
};

TEST_F(MachineFolderTest, ReadsCardsAndRegistry) {
  dir.Write("machine.txt", kGoodMachine);
  dir.Write("registry.txt", kGoodRegistry);
  MachineDescription machine;
  std::string error;
  ASSERT_TRUE(LoadMachineFolder(dir.path(), machine, &error)) << error;
  EXPECT_EQ(machine.ansiCodePage, 1250u);
  ASSERT_EQ(machine.cards.size(), 3u);
  const auto& a = machine.cards[0];
  EXPECT_EQ(a.deviceId, 0xC0E8u);
  EXPECT_EQ(a.baseClock, 40000000u);
  EXPECT_EQ(a.baseAddress, 0xE000);
  EXPECT_EQ(a.barBase[0], 0xF7C00000u);
  EXPECT_EQ(a.barBase[5], 17u);
  EXPECT_EQ(a.flashFile, dir.File("card0.flash"));
  // A default-constructed description gives the values that card lines leave out.
  const CardDescription defaults;
  EXPECT_EQ(machine.cards[1].deviceId, 3136u);
  EXPECT_EQ(machine.cards[1].baseClock, defaults.baseClock);
  EXPECT_TRUE(machine.cards[1].flashFile.empty());
  EXPECT_EQ(machine.cards[2].fifoCapacity, 128u);
  EXPECT_EQ(machine.cards[2].afLevel, 0x40u);
  EXPECT_EQ(machine.cards[2].flashFile, dir.File("my card.flash"));

  // There are seven values: three from the first section and four from the second. The empty
  // section adds only a key.
  ASSERT_EQ(machine.registry.size(), 7u);
  const auto& company = machine.registry[0];
  EXPECT_EQ(company.key, u"Software\\Zebrow");
  EXPECT_EQ(company.name, u"Company");
  EXPECT_EQ(company.type, static_cast<uint32_t>(REG_SZ));
  EXPECT_EQ(company.data, Utf16(u"Zebrow Instruments"));
  EXPECT_EQ(machine.registry[1].data, Utf16(u"say \"hi\" C:\\"));
  EXPECT_EQ(machine.registry[2].name, u"");
  EXPECT_EQ(machine.registry[3].key, u"Software\\Zebrow Instruments\\Cardlist");
  EXPECT_EQ(machine.registry[3].data, Utf16(u"Vorn 8 \u00e9l\u00e8ve")) << "UTF-8 text";
  EXPECT_EQ(machine.registry[4].type, static_cast<uint32_t>(REG_DWORD));
  EXPECT_EQ(machine.registry[4].data, (std::vector<uint8_t>{42, 0, 0, 0}));
  EXPECT_EQ(machine.registry[5].type, static_cast<uint32_t>(REG_BINARY));
  EXPECT_EQ(machine.registry[5].data, (std::vector<uint8_t>{1, 0xFF, 0x7A}));
  // The number in hex(7) becomes the type as given, and the bytes of the continued line join those
  // of the first.
  EXPECT_EQ(machine.registry[6].type, 7u);
  EXPECT_EQ(machine.registry[6].data, (std::vector<uint8_t>{0x41, 0, 0, 0, 0, 0}));
  EXPECT_EQ(machine.registryKeys.back(), u"Software\\Empty");
}

TEST_F(MachineFolderTest, RegistryTextIsOptional) {
  dir.Write("machine.txt", "card id=1\n");
  MachineDescription machine;
  // A null error pointer is accepted.
  ASSERT_TRUE(LoadMachineFolder(dir.path(), machine, nullptr));
  EXPECT_EQ(machine.cards.size(), 1u);
  EXPECT_TRUE(machine.registry.empty());
}

struct BadFolder {
  const char* name;
  const char* machine;   // nullptr: no machine.txt
  const char* registry;  // nullptr: no registry.txt
  // The text is matched as a substring of the error, so it may be only the file and line prefix.
  const char* where;     // expected in the message
};

class BadFolderTest : public MachineFolderTest, public ::testing::WithParamInterface<BadFolder> {};

TEST_P(BadFolderTest, IsRefusedWithItsLine) {
  const BadFolder& c = GetParam();
  if (c.machine) dir.Write("machine.txt", c.machine);
  if (c.registry) dir.Write("registry.txt", c.registry);
  MachineDescription machine;
  // A sentinel code page: if any part of a refused folder reached `machine`, this value would
  // change.
  machine.ansiCodePage = 4242;
  std::string error;
  EXPECT_FALSE(LoadMachineFolder(dir.path(), machine, &error));
  EXPECT_NE(error.find(c.where), std::string::npos) << error;
  EXPECT_EQ(machine.ansiCodePage, 4242u) << "a refused folder leaves the description alone";
}

// Error lines count from 1 and include blank lines, as "registry.txt:3" in BadHex shows. An empty
// machine.txt is valid, so the registry cases give "" for it, and NoMachineFile writes an empty
// registry.txt so that only the machine file is missing. The ID must fit 32 bits, the base address
// 16 bits, and BAR keys run from bar0 to bar5.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, BadFolderTest,
    ::testing::Values(
        BadFolder{"NoMachineFile", nullptr, "", "machine.txt"},
        BadFolder{"UnknownLine", "card id=1\nbus 3\n", nullptr, "machine.txt:2: unknown line"},
        BadFolder{"UnknownKey", "# c\ncard id=1 colour=red\n", nullptr, "machine.txt:2: unknown key"},
        BadFolder{"MissingId", "card baseclock=5\n", nullptr, "machine.txt:1: card without id"},
        BadFolder{"BadNumber", "card id=0xZZ\n", nullptr, "machine.txt:1: bad value"},
        BadFolder{"IdTooLarge", "card id=0x100000000\n", nullptr, "machine.txt:1: bad value"},
        BadFolder{"AddressTooLarge", "card id=1 baseaddress=0x10000\n", nullptr, "machine.txt:1:"},
        BadFolder{"Bar6", "card id=1 bar6=1\n", nullptr, "machine.txt:1: unknown key"},
        BadFolder{"KeyTwice", "card id=1 id=2\n", nullptr, "machine.txt:1: 'id' given twice"},
        BadFolder{"ZeroFifo", "card id=1 fifo=0\n", nullptr, "machine.txt:1: bad value"},
        BadFolder{"NoEquals", "card id=1 flash\n", nullptr, "machine.txt:1: expected key=value"},
        BadFolder{"OpenQuote", "card id=1 flash=\"x\n", nullptr, "machine.txt:1: unterminated"},
        BadFolder{"CodePageTwice", "codepage 1252\ncodepage 1250\n", nullptr, "machine.txt:2:"},
        BadFolder{"CodePageWord", "codepage latin\n", nullptr, "machine.txt:1: codepage"},
        BadFolder{"ValueBeforeKey", "", "\"a\"=\"b\"\n", "registry.txt:1: value before"},
        BadFolder{"OtherRoot", "", "[HKEY_CURRENT_USER\\Software]\n", "registry.txt:1: keys must"},
        BadFolder{"OpenSection", "", "[HKLM\\Software\n", "registry.txt:1: section"},
        BadFolder{"BadDword", "", "[HKLM\\S]\n\"a\"=dword:123456789\n", "registry.txt:2: bad dword"},
        BadFolder{"BadHex", "", "[HKLM\\S]\n\n\"a\"=hex:1g\n", "registry.txt:3: bad hex"},
        BadFolder{"BadString", "", "[HKLM\\S]\n\"a\"=\"b\n", "registry.txt:2: bad string"},
        BadFolder{"NotUtf8", "", "[HKLM\\S]\n\"a\"=\"\xC3\x28\"\n", "registry.txt:2: string value is not UTF-8"},
        BadFolder{"NoEqualsSign", "", "[HKLM\\S]\n\"a\" \"b\"\n", "registry.txt:2: expected '='"},
        BadFolder{"UnknownFormat", "", "[HKLM\\S]\n\"a\"=qword:1\n", "registry.txt:2: unknown value"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(MachineFolderTest, TheEnvironmentNamesTheMachineOfTheFirstUse) {
  dir.Write("machine.txt", kGoodMachine);
  dir.Write("registry.txt", kGoodRegistry);
  setenv(kMachineEnv, dir.path().c_str(), 1);
  UseEnvironmentMachine();
  auto& backend = plat::SimulatedDriverBackend();
  ASSERT_EQ(backend.Interfaces().size(), 3u);
  EXPECT_EQ(backend.AnsiCodePage(), 1250u);
  // Key lookup ignores case, and every parent of a listed key exists as well, so "Software" is
  // found.
  EXPECT_TRUE(backend.RegistryKeyExists(u"SOFTWARE\\zebrow"));
  EXPECT_TRUE(backend.RegistryKeyExists(u"Software"));
  EXPECT_TRUE(backend.RegistryKeyExists(u"Software\\Empty"));
  // Cardlist exists only under the other key, not under this one.
  EXPECT_FALSE(backend.RegistryKeyExists(u"Software\\Zebrow\\Cardlist"));
  plat::RegistryValue value;
  // Value names ignore case as well.
  ASSERT_TRUE(backend.RegistryGetValue(u"software\\zebrow instruments\\cardlist", u"c0e8", value));
  EXPECT_EQ(value.type, static_cast<uint32_t>(REG_SZ));
  EXPECT_EQ(value.data, Utf16(u"Vorn 8 \u00e9l\u00e8ve"));
  EXPECT_FALSE(backend.RegistryGetValue(u"Software\\Zebrow", u"Missing", value));
  // The cards answer as described.
  File file = OpenCard(0);
  // Register 0x0C of card 0 shows the baseclock given on the first card line.
  EXPECT_EQ(PortIn(*file, 0x0C, 4).value, 40000000u);
  // Changing the variable later changes nothing until the machine is forgotten again.
  setenv(kMachineEnv, "/nonexistent", 1);
  // The folder was read once, so the changed variable is ignored and the card count stays 3.
  EXPECT_EQ(CardCount(), 3u);
}

TEST_F(MachineFolderTest, ABadDescriptionIsReportedOnceAndLeavesNoCards) {
  dir.Write("machine.txt", "card id=1\ncard id=2 speed=9\n");
  dir.Write("registry.txt", "[HKLM\\Software\\Zebrow]\n\"Company\"=\"Z\"\n");
  setenv(kMachineEnv, dir.path().c_str(), 1);
  UseEnvironmentMachine();
  // Stderr is captured only after UseEnvironmentMachine, yet the message is caught. So the folder
  // is read, and the error reported, on the first use of the backend below.
  testing::internal::CaptureStderr();
  EXPECT_EQ(plat::SimulatedDriverBackend().Interfaces().size(), 0u);
  EXPECT_FALSE(plat::SimulatedDriverBackend().RegistryKeyExists(u"Software\\Zebrow"));
  EXPECT_EQ(CardCount(), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("machine.txt:2: unknown key 'speed'"), std::string::npos) << err;
  // find equal to rfind means the prefix occurs at most once; the check above ensures it occurs at
  // all.
  EXPECT_EQ(err.find("kestrin-sim"), err.rfind("kestrin-sim")) << "reported once: " << err;
}

TEST_F(MachineFolderTest, WithoutTheVariableTheMachineIsEmpty) {
  unsetenv(kMachineEnv);
  UseEnvironmentMachine();
  auto& backend = plat::SimulatedDriverBackend();
  EXPECT_TRUE(backend.Interfaces().empty());
  EXPECT_FALSE(backend.RegistryKeyExists(u"Software"));
  // With no folder named, the code page is 1252.
  EXPECT_EQ(backend.AnsiCodePage(), 1252u);
}

TEST_F(MachineFolderTest, RegistryHelpersChangeTheInstalledMachine) {
  InstallMachine(Machine({}));
  SetRegistryString(u"Software\\Zebrow", u"Company", u"Acme");
  SetRegistryValue(u"Software\\Zebrow", u"Size", REG_DWORD, {1, 0, 0, 0});
  SetAnsiCodePage(932);
  auto& backend = plat::SimulatedDriverBackend();
  plat::RegistryValue value;
  ASSERT_TRUE(backend.RegistryGetValue(u"Software\\Zebrow", u"COMPANY", value));
  EXPECT_EQ(value.data, Utf16(u"Acme"));
  // Backslashes at either end of the key are ignored, and so is the case of value names.
  ASSERT_TRUE(backend.RegistryGetValue(u"\\Software\\Zebrow\\", u"Size", value));
  EXPECT_EQ(value.type, static_cast<uint32_t>(REG_DWORD));
  EXPECT_EQ(backend.AnsiCodePage(), 932u);
}

}  // namespace
}  // namespace simtest

// Registry keys and values over the backend's registry.
#include <cstring>

#include "fake_backend.h"

namespace {

// Casting through the signed 32-bit LONG sign-extends the value before it widens to the
// pointer-sized handle. OpensExistingKeysOnly expects this root to find none of the keys that the
// fixture seeds, which the tests reach from HKEY_LOCAL_MACHINE.
const HKEY kCurrentUser = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001)));

class RegistryTest : public fake::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The company string stored here is later joined into the path
    // "Software\\<company>\\Cardlist", which is where ReadsTheNameOfACardAsTheLibraryDoes looks up
    // the card name.
    backend.SetString(u"Software\\Zebrow", u"Company", u"Zebrow Instruments");
    backend.SetString(u"Software\\Zebrow Instruments\\Cardlist", u"C0E8", u"AI-16 card");
    backend.SetValue(u"Software\\Zebrow", u"Boards", REG_DWORD, {2, 0, 0, 0});
    // The empty value name makes this the key's default value; QueriesValuesWithTheSizeProtocol
    // reads it by passing a null name.
    backend.SetString(u"Software\\Zebrow", u"", u"default");
    // Indexing the map inserts an empty "software" entry with no values if there is none yet.
    backend.registry[u"software"];
  }

  // A failed open is only recorded as a non-fatal failure, so the caller gets a null key and the
  // test goes on.
  HKEY OpenKey(HKEY from, const char16_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(from, path, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    return key;
  }
};

// The conversion stops at the first zero char16_t, so the buffer must already contain the value's
// terminator. The queries below copy it in because stored sizes include the NUL.
std::u16string Text(const std::vector<uint8_t>& data) {
  return std::u16string(reinterpret_cast<const char16_t*>(data.data()));
}

TEST_F(RegistryTest, OpensExistingKeysOnly) {
  // The handle starts non-null so the test can see that a failed open writes null to it.
  HKEY key = reinterpret_cast<HKEY>(uintptr_t{0x1234});
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExW(kCurrentUser, u"Software\\Zebrow", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  // From an opened key the path continues below it; case does not matter to the machine.
  HKEY software = OpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE");
  // Opening relative to an opened key continues the parent's path. The backend records the path as
  // given ("SOFTWARE\\zebrow"), while matching against the key names ignores case.
  HKEY zebrow = OpenKey(software, u"zebrow");
  EXPECT_EQ(backend.keyQueries.back(), u"SOFTWARE\\zebrow");
  EXPECT_EQ(RegCloseKey(zebrow), ERROR_SUCCESS);
  // A handle closes only once, and the closed handle at 142 can no longer serve as a parent.
  EXPECT_EQ(RegCloseKey(zebrow), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(software), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(software, u"Zebrow", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
}

// The value protocol: size query, too small, exact, missing; the type is always reported.
TEST_F(RegistryTest, QueriesValuesWithTheSizeProtocol) {
  HKEY key = OpenKey(HKEY_LOCAL_MACHINE, u"Software\\Zebrow");
  // sizeof on a char16_t literal counts the terminator: 18 characters plus the NUL make 19 units,
  // which is 38 bytes.
  const DWORD textSize = sizeof(u"Zebrow Instruments");
  DWORD type = 0, size = 0;
  // A null data pointer together with a size pointer asks only for the type and the size.
  EXPECT_EQ(RegQueryValueExW(key, u"Company", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_SZ});
  EXPECT_EQ(size, textSize);

  std::vector<uint8_t> data(64, 0xCC);
  // One character short, 36 of 38 bytes, gives ERROR_MORE_DATA and sets the size to the full 38.
  // The lower-case name still matches.
  size = textSize - 2;
  EXPECT_EQ(RegQueryValueExW(key, u"company", nullptr, &type, data.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, textSize);

  size = static_cast<DWORD>(data.size());
  EXPECT_EQ(RegQueryValueExW(key, u"Company", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, textSize);
  EXPECT_EQ(Text(data), u"Zebrow Instruments");
  // Index 38 still holds the 0xCC fill, so exactly 38 bytes were written.
  EXPECT_EQ(data[textSize], 0xCC);

  uint32_t boards = 0;
  size = sizeof boards;
  EXPECT_EQ(RegQueryValueExW(key, u"Boards", nullptr, &type, reinterpret_cast<BYTE*>(&boards), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD{REG_DWORD});
  EXPECT_EQ(boards, 2u);

  size = static_cast<DWORD>(data.size());
  // A null type pointer is accepted.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, data.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(Text(data), u"default");

  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExW(key, u"Company", nullptr, &type, data.data(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key, u"Company", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, ReadsTheNameOfACardAsTheLibraryDoes) {
  HKEY zebrow = OpenKey(HKEY_LOCAL_MACHINE, u"Software\\Zebrow");
  char16_t company[64] = {};
  DWORD size = sizeof company;
  EXPECT_EQ(RegQueryValueExW(zebrow, u"Company", nullptr, nullptr, reinterpret_cast<BYTE*>(company), &size),
            ERROR_SUCCESS);
  RegCloseKey(zebrow);
  HKEY list = OpenKey(HKEY_LOCAL_MACHINE, (u"Software\\" + std::u16string(company) + u"\\Cardlist").c_str());
  char16_t name[64] = {};
  size = sizeof name;
  EXPECT_EQ(RegQueryValueExW(list, u"C0E8", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"AI-16 card");
  RegCloseKey(list);
}

TEST_F(RegistryTest, UnwritableOutputsAreReported) {
  fake::BadPages pages;
  HKEY key = OpenKey(HKEY_LOCAL_MACHINE, u"Software\\Zebrow");
  DWORD size = 64;
  // An unwritable output, whether the data buffer or the key pointer, gives ERROR_NOACCESS.
  EXPECT_EQ(RegQueryValueExW(key, u"Company", nullptr, nullptr, pages.readOnly(), &size), ERROR_NOACCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ,
                          reinterpret_cast<PHKEY>(pages.readOnly())),
            ERROR_NOACCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // predefined: nothing to close
}

}  // namespace

// SetupAPI enumeration of device interfaces, with the record-size checks of the system.
#include <cstring>

#include "fake_backend.h"

namespace {

// SetUp lists only kCards, so the kOther interface in the backend must be skipped by enumeration.
constexpr GUID kCards = {0xE77894A2, 0x697F, 0x11D0, {0x95, 0x8E, 0xAF, 0x1F, 0xDA, 0xDB, 0x2F, 0x1B}};
constexpr GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The records' sizes as the system declares them for each target.
#if defined(__i386__)
constexpr DWORD kInterfaceDataSize = 28, kDetailSize = 6;
#else
constexpr DWORD kInterfaceDataSize = 32, kDetailSize = 8;
#endif

class SetupApiTest : public fake::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Enumeration indexes count only kCards entries. Index 0 is card#0, 1 is card#1-longer, 2 is
    // card#2 and 3 is card#3. The two trailing flags set the faults that DetailFaultsOfTheMachine
    // checks: card#2's detail query fails, and card#3's size query reports 0.
    backend.interfaces = {{kCards, u"\\\\?\\card#0"},
                          {kOther, u"\\\\?\\other#0"},
                          {kCards, u"\\\\?\\card#1-longer"},
                          {kCards, u"\\\\?\\card#2", true, false},
                          {kCards, u"\\\\?\\card#3", false, true}};
    // The list is taken before any test body runs, so changes a test makes to backend.interfaces
    // come too late to alter it.
    list = SetupDiGetClassDevsW(&kCards, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // The destroy is expected to succeed, so a test must not destroy the fixture's list itself.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(list));
    PlatformTest::TearDown();
  }

  SP_DEVICE_INTERFACE_DATA Interface(DWORD index) {
    SP_DEVICE_INTERFACE_DATA data{};
    // cbSize must equal the target's exact record size; other values are refused, as
    // WrongRecordSizesAreRefused shows.
    data.cbSize = sizeof data;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(list, nullptr, &kCards, index, &data));
    return data;
  }

  // The path as start-up reads it: size query, then the detail record.
  std::u16string Path(DWORD index) {
    SP_DEVICE_INTERFACE_DATA data = Interface(index);
    DWORD required = 0;
    // The first call, with no record and a size of 0, must fail with ERROR_INSUFFICIENT_BUFFER
    // while setting the required size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    std::vector<uint8_t> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize holds the fixed record size, not the buffer length, which is passed separately.
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, nullptr, nullptr))
      return u"<failed>";
    // The path begins at byte 4, right after the DWORD cbSize. A failed detail call yields the
    // "<failed>" marker instead of a path.
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + 4));
  }

  HDEVINFO list = INVALID_HANDLE_VALUE;
};

TEST_F(SetupApiTest, RecordSizesAreTheSystems) {
  EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), kInterfaceDataSize);
  EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), kDetailSize);
}

TEST_F(SetupApiTest, ListsTheClassInEnumerationOrder) {
  EXPECT_EQ(Path(0), u"\\\\?\\card#0");
  EXPECT_EQ(Path(1), u"\\\\?\\card#1-longer");
  SP_DEVICE_INTERFACE_DATA data = Interface(2);
  EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kCards, sizeof kCards), 0);
  data = {};
  data.cbSize = sizeof data;
  // Index 4 is one past the four kCards interfaces.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &kCards, 4, &data));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
}

// The list is a snapshot: interfaces that come or go later do not change it.
TEST_F(SetupApiTest, ListIsASnapshot) {
  // Clearing the backend after SetUp leaves the already-taken list intact.
  backend.interfaces.clear();
  EXPECT_EQ(Path(1), u"\\\\?\\card#1-longer");
}

TEST_F(SetupApiTest, DetailSizeQueryAndBufferChecks) {
  SP_DEVICE_INTERFACE_DATA data = Interface(1);
  // The path has 17 characters, so sizeof gives 36 bytes with the NUL. Halving and doubling keeps
  // 36, and adding the 4-byte cbSize makes 40.
  const DWORD required = 4 + (sizeof(u"\\\\?\\card#1-longer") / 2) * 2;  // fixed part + path + NUL
  DWORD reported = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &reported, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
  EXPECT_EQ(reported, required);

  std::vector<uint8_t> buffer(required + 8, 0xCC);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  // Only the exact record size is accepted here, and it is smaller than the 40-byte buffer length.
  detail->cbSize = kDetailSize;
  reported = 0;
  // A buffer 2 bytes short is refused the same way as no buffer, and the required 40 is reported
  // again.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required - 2, &reported, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
  EXPECT_EQ(reported, required);

  EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, required, nullptr, nullptr));
  // Byte 39 is the last byte of the terminating char16_t, and byte 40 keeps its 0xCC fill.
  EXPECT_EQ(buffer[required - 1], 0);  // the NUL
  EXPECT_EQ(buffer[required], 0xCC);   // nothing beyond

  // Without a record the size must be 0.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_USER_BUFFER});
}

TEST_F(SetupApiTest, WrongRecordSizesAreRefused) {
  // The other target's sizes are wrong here too.
  for (DWORD cbSize : {DWORD{0}, DWORD{kInterfaceDataSize == 32 ? 28u : 32u},
                       DWORD{kInterfaceDataSize + 4}}) {
    // The cases are 0, the other target's size and 4 past the right one. A bad cbSize in the
    // interface record is refused by the detail query too, even when the record came from a
    // successful enumeration.
    SCOPED_TRACE(cbSize);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = cbSize;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(list, nullptr, &kCards, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_USER_BUFFER});
    SP_DEVICE_INTERFACE_DATA good = Interface(0);
    good.cbSize = cbSize;
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &good, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_USER_BUFFER});
  }
  SP_DEVICE_INTERFACE_DATA data = Interface(0);
  // The cases are 0, 4 (just the cbSize field), the other target's size and 2 past the right one.
  // A 256-byte buffer rules out a size failure, so each refusal comes from cbSize alone.
  for (DWORD cbSize : {DWORD{0}, DWORD{4}, DWORD{kDetailSize == 8 ? 6u : 8u}, DWORD{kDetailSize + 2}}) {
    SCOPED_TRACE(cbSize);
    uint8_t buffer[256] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
    detail->cbSize = cbSize;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, detail, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_USER_BUFFER});
  }
}

// The simulated machine's faults: the detail query fails, or the size query reports 0.
TEST_F(SetupApiTest, DetailFaultsOfTheMachine) {
  // Index 2's size query works, but the detail fetch fails. Index 3 overwrites the preset 99 with
  // 0.
  EXPECT_EQ(Path(2), u"<failed>");
  SP_DEVICE_INTERFACE_DATA data = Interface(3);
  DWORD required = 99;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(required, 0u);
}

TEST_F(SetupApiTest, ListsAreTheirOwnKindOfHandle) {
  // A device information list is counted apart from ordinary handles. CloseHandle refuses it, a
  // second destroy fails with ERROR_INVALID_HANDLE, a destroyed list cannot enumerate, and an
  // event is not accepted as a list.
  const uint32_t handles = PlatOpenHandleCount();
  const uint32_t lists = PlatOpenDeviceInfoListCount();
  HDEVINFO other = SetupDiGetClassDevsW(&kOther, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(PlatOpenHandleCount(), handles);
  EXPECT_EQ(PlatOpenDeviceInfoListCount(), lists + 1);
  EXPECT_FALSE(CloseHandle(other));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(other));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(other, nullptr, &kOther, 0, &data));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
  CloseHandle(event);
}

TEST_F(SetupApiTest, OnlyInterfaceClassQueriesAreSupported) {
  // Flags without DIGCF_DEVICEINTERFACE, or with DIGCF_ALLCLASSES, are refused.
  for (DWORD flags : {DWORD{DIGCF_PRESENT}, DWORD{DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE}}) {
    EXPECT_EQ(SetupDiGetClassDevsW(&kCards, nullptr, nullptr, flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  }
}

}  // namespace

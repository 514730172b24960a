// Handle values, closing once, and the open-handle count, for every kind of handle.
#include <functional>

#include "fake_backend.h"

namespace {

// Each test gets a device at path "dev" and a registry key with one string value, so every entry
// in kKinds opens something real through the fake backend.
class HandleTest : public fake::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    backend.devices[u"dev"] = std::make_shared<fake::File>();
    backend.SetString(u"Software\\Zebrow", u"Company", u"Zebrow");
  }
};

// Pairs a trace label with a function that opens one fresh handle of that kind.
struct Kind {
  const char* name;
  std::function<HANDLE()> open;
};

const Kind kKinds[] = {
    {"event", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }},
    {"mutex", [] { return CreateMutexW(nullptr, FALSE, nullptr); }},
    {"semaphore", [] { return CreateSemaphoreW(nullptr, 0, 1, nullptr); }},
    {"device",
     [] { return CreateFileW(u"dev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); }},
    {"registry key",
     [] {
       HKEY key = nullptr;
       // The status is ignored; on failure key stays nullptr, which the non-null check in the test
       // then reports.
       RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Zebrow", 0, KEY_READ, &key);
       return static_cast<HANDLE>(key);
     }},
};

TEST_F(HandleTest, EveryKindClosesExactlyOnce) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // Counting from this value keeps the check independent of handles opened by SetUp or by
    // earlier kinds.
    const uint32_t before = PlatOpenHandleCount();
    HANDLE a = kind.open();
    HANDLE b = kind.open();
    for (HANDLE h : {a, b}) {
      const auto value = reinterpret_cast<uintptr_t>(h);
      EXPECT_NE(h, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_NE(h, GetCurrentThread());
      // Handle values must be multiples of four: 0x1004 passes, 0x1006 fails.
      EXPECT_EQ(value % 4, 0u);
    }
    EXPECT_NE(a, b);
    EXPECT_EQ(PlatOpenHandleCount(), before + 2);

    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(PlatOpenHandleCount(), before + 1);
    // Clearing the error first shows that the second close itself sets ERROR_INVALID_HANDLE.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(PlatOpenHandleCount(), before);
  }
}

TEST_F(HandleTest, ValuesThatAreNoOpenHandle) {
  // Pseudo-handles close without effect, as on the system.
  EXPECT_TRUE(CloseHandle(GetCurrentThread()));
  EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
  // A null handle, a number no open here returned, and a predefined registry root must all fail as
  // invalid.
  for (HANDLE h : {HANDLE{}, reinterpret_cast<HANDLE>(uintptr_t{0x7FF0}),
                   reinterpret_cast<HANDLE>(HKEY_LOCAL_MACHINE)}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
  }
}

}  // namespace

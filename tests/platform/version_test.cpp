// GetVersionExW: record sizes and the reported release.
#include <cstring>

#include "platform/win32.h"
#include <gtest/gtest.h>

namespace {

// Each pass fills a 300-byte buffer with 0xCC, so any byte the call writes past the declared
// record shows up. The two sizes are the ones the call accepts; the larger one extends the record.
// The size field must come back unchanged, and the call must report the release checked below.
TEST(VersionTest, ReportsACurrentNtReleaseForBothRecordSizes) {
  for (DWORD size : {DWORD{276}, DWORD{284}}) {
    SCOPED_TRACE(size);
    uint8_t buffer[300];
    std::memset(buffer, 0xCC, sizeof buffer);
    auto* info = reinterpret_cast<OSVERSIONINFOW*>(buffer);
    info->dwOSVersionInfoSize = size;
    ASSERT_TRUE(GetVersionExW(info));
    EXPECT_EQ(info->dwOSVersionInfoSize, size);
    EXPECT_EQ(info->dwMajorVersion, 10u);
    EXPECT_EQ(info->dwMinorVersion, 0u);
    EXPECT_EQ(info->dwBuildNumber, 19045u);
    EXPECT_EQ(info->dwPlatformId, DWORD{VER_PLATFORM_WIN32_NT});
    EXPECT_EQ(info->szCSDVersion[0], 0);
    // Only the larger record reaches offset 282, which is why the product-type byte is checked
    // just for size 284.
    if (size == 284) {
      EXPECT_EQ(buffer[282], 1) << "product type: workstation";
    }
    EXPECT_EQ(buffer[size], 0xCC) << "nothing written past the record";
  }
}

// Any other size, one byte short or long included, fails with ERROR_INSUFFICIENT_BUFFER and leaves
// the zeroed record unfilled.
TEST(VersionTest, RefusesOtherRecordSizes) {
  for (DWORD size : {DWORD{0}, DWORD{148}, DWORD{275}, DWORD{280}, DWORD{285}}) {
    SCOPED_TRACE(size);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = size;
    EXPECT_FALSE(GetVersionExW(&info));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(info.dwMajorVersion, 0u);
  }
}

}  // namespace

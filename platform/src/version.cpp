// GetVersionExW: the platform reports a current NT release.
#include <cstring>

#include "internal.h"

namespace {

constexpr DWORD kMajor = 10;
constexpr DWORD kMinor = 0;
constexpr DWORD kBuild = 19045;
// The extended record adds service pack, suite mask and product type after the base record.
constexpr DWORD kExtendedSize = sizeof(OSVERSIONINFOW) + 8;
constexpr BYTE kWorkstation = 1;  // VER_NT_WORKSTATION
constexpr WORD kSingleUserTerminal = 0x0100;  // VER_SUITE_SINGLEUSERTS

}  // namespace

using namespace plat::detail;

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  DWORD size = 0;
  // The size is the record's first field; the record itself may be nil.
  if (!PlatSafeLoad(reinterpret_cast<const DWORD*>(lpVersionInformation), size))
    return Fail(ERROR_NOACCESS, FALSE);
  if (size != sizeof(OSVERSIONINFOW) && size != kExtendedSize)
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  uint8_t record[kExtendedSize] = {};
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = size;
  info.dwMajorVersion = kMajor;
  info.dwMinorVersion = kMinor;
  info.dwBuildNumber = kBuild;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memcpy(record, &info, sizeof info);
  // wServicePackMajor, wServicePackMinor = 0; wSuiteMask; wProductType; wReserved = 0.
  std::memcpy(record + sizeof info + 4, &kSingleUserTerminal, sizeof kSingleUserTerminal);
  record[sizeof info + 6] = kWorkstation;
  if (!PlatSafeWrite(lpVersionInformation, record, size)) return Fail(ERROR_NOACCESS, FALSE);
  return TRUE;
}

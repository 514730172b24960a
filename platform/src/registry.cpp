// The registry: read-only keys and values of HKEY_LOCAL_MACHINE, from the backend's registry.
#include <new>
#include <string>

#include "internal.h"

namespace plat::detail {
namespace {

class RegistryKey final : public Object {
 public:
  static constexpr Kind kKind = Kind::RegistryKey;
  explicit RegistryKey(std::u16string keyPath) : Object(kKind), path(std::move(keyPath)) {}
  const std::u16string path;  // below HKEY_LOCAL_MACHINE, without the root
};

// HKEY_CLASSES_ROOT .. HKEY_CURRENT_CONFIG: the sign-extended values 0x80000000..0x80000006.
bool Predefined(HKEY key) {
  const auto value = reinterpret_cast<LONG_PTR>(key);
  return value >= LONG_PTR{INT32_MIN} && value <= LONG_PTR{INT32_MIN} + 6;
}

enum class Resolved { Key, EmptyRoot, BadHandle };

// The path of `key` below HKEY_LOCAL_MACHINE. The machine keeps nothing under the other
// predefined roots.
Resolved Resolve(HKEY key, std::u16string& path) {
  if (key == HKEY_LOCAL_MACHINE) {
    path.clear();
    return Resolved::Key;
  }
  if (Predefined(key)) return Resolved::EmptyRoot;
  auto opened = Find<RegistryKey>(reinterpret_cast<HANDLE>(key));
  if (!opened) return Resolved::BadHandle;
  path = opened->path;
  return Resolved::Key;
}

LSTATUS Open(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, PHKEY phkResult) {
  constexpr DWORD kOpenLink = 0x8;  // REG_OPTION_OPEN_LINK: no links here, so no effect
  if (!phkResult || (ulOptions & ~kOpenLink) != 0) return ERROR_INVALID_PARAMETER;
  if (!PlatSafeStore(phkResult, HKEY{})) return ERROR_NOACCESS;
  std::u16string path;
  switch (Resolve(hKey, path)) {
    case Resolved::BadHandle: return ERROR_INVALID_HANDLE;
    case Resolved::EmptyRoot: return ERROR_FILE_NOT_FOUND;
    case Resolved::Key: break;
  }
  if (lpSubKey && lpSubKey[0] != 0) {
    if (!path.empty()) path += u'\\';
    path += lpSubKey;
  }
  // Opening never creates: the key must be on the machine (the root always is).
  if (!path.empty() && !plat::Backend().RegistryKeyExists(path)) return ERROR_FILE_NOT_FOUND;
  auto key = static_cast<HKEY>(InsertHandle(std::make_shared<RegistryKey>(std::move(path))));
  PlatSafeStore(phkResult, key);  // written once above already
  return ERROR_SUCCESS;
}

LSTATUS Query(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
              LPDWORD lpcbData) {
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::u16string path;
  switch (Resolve(hKey, path)) {
    case Resolved::BadHandle: return ERROR_INVALID_HANDLE;
    case Resolved::EmptyRoot: return ERROR_FILE_NOT_FOUND;
    case Resolved::Key: break;
  }
  plat::RegistryValue value;
  if (!plat::Backend().RegistryGetValue(path, lpValueName ? lpValueName : u"", value))
    return ERROR_FILE_NOT_FOUND;
  const auto size = static_cast<DWORD>(value.data.size());
  if (lpType && !PlatSafeStore(lpType, DWORD{value.type})) return ERROR_NOACCESS;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD room = 0;
  if (!PlatSafeLoad(lpcbData, room)) return ERROR_NOACCESS;
  if (!PlatSafeStore(lpcbData, size)) return ERROR_NOACCESS;
  // Without a data buffer the call asks for the size.
  if (!lpData) return ERROR_SUCCESS;
  if (room < size) return ERROR_MORE_DATA;
  if (!PlatSafeWrite(lpData, value.data.data(), size)) return ERROR_NOACCESS;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace plat::detail

using namespace plat::detail;

// The registry functions report through their result and leave the last-error value alone.
extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM,
                             PHKEY phkResult) {
  try {
    return Open(hKey, lpSubKey, ulOptions, phkResult);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved,
                                LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  try {
    return Query(hKey, lpValueName, lpReserved, lpType, lpData, lpcbData);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  if (Predefined(hKey)) return ERROR_SUCCESS;
  const Kind kind = Kind::RegistryKey;
  return RemoveHandle(reinterpret_cast<HANDLE>(hKey), &kind) ? ERROR_SUCCESS
                                                             : ERROR_INVALID_HANDLE;
}

}  // extern "C"

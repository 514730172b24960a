#include "Registry.h"

#include <algorithm>

namespace {

// Expandable strings are text too; they are read as stored, without expanding.
bool IsStringType(DWORD Type) noexcept { return Type == REG_SZ || Type == REG_EXPAND_SZ; }

}  // namespace

bool TRegistry::OpenKey(const TString16& Key) noexcept {
  CloseKey();
  HKEY Opened = nullptr;
  if (RegOpenKeyExW(RootKey_, Key.c_str(), 0, Access_, &Opened) != ERROR_SUCCESS) return false;
  CurrentKey_ = Opened;
  return true;
}

TString16 TRegistry::ReadString(const TString16& Name) const {
  if (CurrentKey_ == nullptr) throw TRegistryError("no registry key is open");
  // The size is asked first; a value that grows before it is read is asked for again.
  for (int Attempt = 0; Attempt < 4; ++Attempt) {
    DWORD Type = REG_NONE;
    DWORD Size = 0;
    LSTATUS Result = RegQueryValueExW(CurrentKey_, Name.c_str(), nullptr, &Type, nullptr, &Size);
    if (Result == ERROR_FILE_NOT_FOUND) return {};
    if (Result != ERROR_SUCCESS) throw TRegistryError("registry value cannot be read");
    if (!IsStringType(Type)) throw TRegistryError("registry value is not a string");

    // Room for the bytes, rounded up to whole characters.
    TString16 Text((Size + sizeof(WCHAR) - 1) / sizeof(WCHAR), WCHAR{});
    DWORD Got = static_cast<DWORD>(Text.size() * sizeof(WCHAR));
    Result = RegQueryValueExW(CurrentKey_, Name.c_str(), nullptr, &Type,
                              reinterpret_cast<LPBYTE>(Text.data()), &Got);
    if (Result == ERROR_MORE_DATA) continue;
    if (Result == ERROR_FILE_NOT_FOUND) return {};
    if (Result != ERROR_SUCCESS) throw TRegistryError("registry value cannot be read");
    if (!IsStringType(Type)) throw TRegistryError("registry value is not a string");

    // A stored string need not end in a NUL, and may hold one before its end.
    Text.resize(std::min<size_t>(Text.size(), Got / sizeof(WCHAR)));
    if (const size_t Nul = Text.find(WCHAR{}); Nul != TString16::npos) Text.resize(Nul);
    return Text;
  }
  throw TRegistryError("registry value keeps changing while it is read");
}

void TRegistry::CloseKey() noexcept {
  if (CurrentKey_ == nullptr) return;
  RegCloseKey(CurrentKey_);
  CurrentKey_ = nullptr;
}

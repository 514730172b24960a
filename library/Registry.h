// Registry: read-only access to registry values through the Win32 registry API.
#pragma once

#include <stdexcept>

#include "Core.h"
#include "platform/win32.h"

// A registry value that exists but cannot be read as asked.
class TRegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One key at a time below a root key, opened with the access given at construction and
// never created. The open key is closed on every path, at the latest by the destructor.
class TRegistry {
 public:
  TRegistry(HKEY RootKey, REGSAM Access) noexcept : RootKey_(RootKey), Access_(Access) {}
  ~TRegistry() { CloseKey(); }
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  // Opens Key (a path below the root key) in place of the key open before; false when it
  // does not exist or cannot be opened.
  bool OpenKey(const TString16& Key) noexcept;
  // The string value Name of the open key, up to its first NUL. A value that does not
  // exist reads as the empty text; a value of another type, or one that cannot be read,
  // raises TRegistryError.
  TString16 ReadString(const TString16& Name) const;
  void CloseKey() noexcept;

 private:
  HKEY RootKey_;
  REGSAM Access_;
  HKEY CurrentKey_ = nullptr;
};

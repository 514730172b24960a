// The machine's registry under HKEY_LOCAL_MACHINE: keys and values, compared without regard
// to case as the registry does.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrin-sim/control.h"
#include "platform/device_backend.h"

namespace ksim::detail {

class RegistryStore {
 public:
  void Clear();
  // Makes the key and every key above it exist.
  void AddKey(const std::u16string& key);
  void SetValue(const RegistryEntry& entry);
  bool KeyExists(const std::u16string& key) const;
  bool GetValue(const std::u16string& key, const std::u16string& name,
                plat::RegistryValue& value) const;

 private:
  static std::u16string Normalise(const std::u16string& key);

  std::set<std::u16string> keys_;  // folded
  std::map<std::pair<std::u16string, std::u16string>, plat::RegistryValue> values_;  // folded
};

}  // namespace ksim::detail

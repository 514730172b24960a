/*
 * Keeps the registry as a set of folded key paths and a map from folded (key, name) pairs to
 * values. Keys pass through Normalise and names through FoldCase before every store and lookup, so
 * case never matters. Setting a value first creates its key and every key above it, so KeyExists
 * agrees with GetValue.
 */
#include "registry.h"

#include "text.h"

namespace ksim::detail {

// Folded, with the separators a caller may add at either end or twice removed.
std::u16string RegistryStore::Normalise(const std::u16string& key) {
  std::u16string out;
  for (const char16_t c : FoldCase(key)) {
    if (c == u'\\' && (out.empty() || out.back() == u'\\')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

void RegistryStore::Clear() {
  keys_.clear();
  values_.clear();
}

void RegistryStore::AddKey(const std::u16string& key) {
  std::u16string k = Normalise(key);
  // Each pass inserts the key, then cuts it at its last backslash: A\B\C adds A\B\C, A\B and A,
  // and stops at A.
  while (true) {
    keys_.insert(k);
    const size_t cut = k.rfind(u'\\');
    if (cut == std::u16string::npos) break;
    k.resize(cut);
  }
}

void RegistryStore::SetValue(const RegistryEntry& entry) {
  AddKey(entry.key);
  values_[{Normalise(entry.key), FoldCase(entry.name)}] = {entry.type, entry.data};
}

bool RegistryStore::KeyExists(const std::u16string& key) const {
  const std::u16string k = Normalise(key);
  // Normalise turns an empty key or a key of only backslashes into the empty string.
  return k.empty() || keys_.count(k) != 0;  // the root always exists
}

bool RegistryStore::GetValue(const std::u16string& key, const std::u16string& name,
                             plat::RegistryValue& value) const {
  const auto it = values_.find({Normalise(key), FoldCase(name)});
  if (it == values_.end()) return false;
  value = it->second;
  return true;
}

}  // namespace ksim::detail

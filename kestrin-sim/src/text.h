// Small text helpers of the simulated driver: UTF-8/UTF-16 conversion and the case-blind
// comparison that device paths and registry names use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ksim::detail {

// nullopt when `utf8` is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);
// Folds ASCII and Latin-1 letters to upper case, as the registry and the object manager
// compare names (enough for the names a machine description holds).
std::u16string FoldCase(std::u16string_view s);
std::u16string AsciiToUtf16(std::string_view ascii);

}  // namespace ksim::detail

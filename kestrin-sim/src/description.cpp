/*
 * Reads the two text files of a machine folder into a MachineDescription: machine.txt gives cards,
 * the signal sources of each card's inputs and an ANSI code page, and registry.txt gives registry
 * keys and values in the .reg export format. Text is first cut into lines, and each line is parsed
 * on its own. The first error stops the parse, and LineError formats it as "<name>:<line>:
 * <what>". Parsed cards and values are appended to the caller's description, and a source line
 * always attaches to the card read last.
 */
#include "description.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "text.h"

namespace ksim::detail {
namespace {

// Strips blanks, tabs and carriage returns at both ends; a string of only these gives an empty
// view.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Splits on '\n' only, so a '\r' of CRLF text stays at the end of each line for Tokens or Trim to
// drop. The piece after the last '\n' is always kept: "a\n" gives {"a", ""}, and empty text gives
// one empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // UTF-8 byte-order mark
  std::vector<std::string_view> lines;
  while (true) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Compares ASCII letters without regard to case; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// Decimal, or hexadecimal with 0x.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value) {
  // A lone "0x" is too short to switch base, so it is parsed as decimal and fails at the 'x'. The
  // whole text must be consumed and the value must not exceed max, so "12z" and "0x1G" are
  // rejected.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc{} && end == text.data() + text.size() && value <= max;
}

// Holds references to the file name and the caller's error string, so it must not outlive them.
// The call returns false so that "return fail(line, what)" reports the error and ends the parse in
// one step.
class LineError {
 public:
  LineError(const std::string& name, std::string& out) : name_(name), out_(out) {}
  bool operator()(size_t line, const std::string& what) {
    out_ = name_ + ":" + std::to_string(line) + ": " + what;
    return false;
  }

 private:
  const std::string& name_;
  std::string& out_;
};

// --- machine.txt ----------------------------------------------------------------------------

// Splits on blanks; a double-quoted stretch keeps its blanks (and loses its quotes); '#'
// outside quotes starts a comment. Returns false on an unterminated quote.
bool Tokens(std::string_view line, std::vector<std::string>& tokens) {
  // inToken is set on the opening quote, so "" yields an empty token and a"b c"d yields the single
  // token "ab cd". A '#' inside quotes is kept as a plain character.
  tokens.clear();
  std::string current;
  bool inToken = false, quoted = false;
  for (const char c : line) {
    if (quoted) {
      if (c == '"') quoted = false;
      else current.push_back(c);
      continue;
    }
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inToken) tokens.push_back(std::move(current)), current.clear(), inToken = false;
      continue;
    }
    inToken = true;
    if (c == '"') quoted = true;
    else current.push_back(c);
  }
  if (quoted) return false;
  if (inToken) tokens.push_back(std::move(current));
  return true;
}

// tokens[0] is the word "card", and each later token is one key=value pair. A key may be given
// only once, and an id is required. Numbers may be decimal or 0x hex. fifo must lie between 1 and
// 2^24, baseaddress must fit 16 bits, and bar0 to bar5 pick an index in barBase. A flash name that
// does not start with '/' is joined to the folder, so "f.bin" in folder "m" becomes "m/f.bin".
bool ParseCard(const std::vector<std::string>& tokens, const std::string& folder,
               CardDescription& card, std::string& what) {
  std::set<std::string> seen;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const auto eq = token.find('=');
    if (eq == std::string::npos || eq == 0) {
      what = "expected key=value, found '" + token + "'";
      return false;
    }
    const std::string key = token.substr(0, eq);
    const std::string_view value = std::string_view(token).substr(eq + 1);
    if (!seen.insert(key).second) {
      what = "'" + key + "' given twice";
      return false;
    }
    uint64_t n = 0;
    const auto number = [&](uint64_t max) {
      if (ParseNumber(value, max, n)) return true;
      what = "bad value '" + std::string(value) + "' for " + key;
      return false;
    };
    if (key == "id") {
      if (!number(0xFFFFFFFF)) return false;
      card.deviceId = static_cast<uint32_t>(n);
    } else if (key == "baseclock") {
      if (!number(0xFFFFFFFF)) return false;
      card.baseClock = static_cast<uint32_t>(n);
    } else if (key == "baseaddress") {
      if (!number(0xFFFF)) return false;
      card.baseAddress = static_cast<uint16_t>(n);
    } else if (key.size() == 4 && key.starts_with("bar") && key[3] >= '0' && key[3] <= '5') {
      if (!number(0xFFFFFFFF)) return false;
      card.barBase[static_cast<size_t>(key[3] - '0')] = static_cast<uint32_t>(n);
    } else if (key == "fifo") {
      if (!number(1u << 24) || n == 0) {
        what = "bad value '" + std::string(value) + "' for fifo";
        return false;
      }
      card.fifoCapacity = static_cast<uint32_t>(n);
    } else if (key == "conversiontime") {
      if (!number(0xFFFFFFFF)) return false;
      card.conversionTimeNs = static_cast<uint32_t>(n);
    } else if (key == "aflevel") {
      if (!number(0xFFFFFFFF)) return false;
      card.afLevel = static_cast<uint32_t>(n);
    } else if (key == "flash") {
      if (value.empty()) {
        what = "empty flash file name";
        return false;
      }
      card.flashFile = value.front() == '/' ? std::string(value) : folder + "/" + std::string(value);
    } else {
      what = "unknown key '" + key + "'";
      return false;
    }
  }
  if (!seen.count("id")) {
    what = "card without id";
    return false;
  }
  return true;
}

// A finite decimal number (sign, fraction and exponent allowed).
bool ParseVolts(std::string_view text, double& value) {
  // from_chars does not accept a leading '+', so one '+' is removed first. Inf and NaN parse, but
  // isfinite rejects them; empty text is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() &&
         std::isfinite(value);
}

// source <sequencer>.<channel> constant volts=V
// source <sequencer>.<channel> sine amplitude=A frequency=F [offset=O] [phase=P]
// source <sequencer>.<channel> ramp low=L high=H frequency=F
bool ParseSource(const std::vector<std::string>& tokens, CardDescription& card, std::string& what) {
  // The target must be exactly sequencer digit 0 or 1, a dot, and channel digit 0 to 7, so "1.7"
  // is accepted and "2.0" or "01.3" are not. The kind decides which keys are required and which
  // are allowed. Each key may appear once, and values go through ParseVolts. A card's input may
  // receive only one source; a second line naming the same input is an error.
  if (tokens.size() < 3) {
    what = "source needs <sequencer>.<channel> and a kind";
    return false;
  }
  const std::string& where = tokens[1];
  if (where.size() != 3 || where[1] != '.' || where[0] < '0' || where[0] > '1' || where[2] < '0' ||
      where[2] > '7') {
    what = "bad input '" + where + "' (sequencer 0-1 . channel 0-7)";
    return false;
  }
  SignalSource source;
  std::vector<std::string> required, allowed;
  const std::string& kind = tokens[2];
  if (kind == "constant") {
    source.kind = SourceKind::Constant;
    required = allowed = {"volts"};
  } else if (kind == "sine") {
    source.kind = SourceKind::Sine;
    required = {"amplitude", "frequency"};
    allowed = {"amplitude", "frequency", "offset", "phase"};
  } else if (kind == "ramp") {
    source.kind = SourceKind::Ramp;
    required = allowed = {"low", "high", "frequency"};
  } else {
    what = "unknown source kind '" + kind + "'";
    return false;
  }
  std::set<std::string> seen;
  for (size_t i = 3; i < tokens.size(); ++i) {
    const auto eq = tokens[i].find('=');
    const std::string key = tokens[i].substr(0, eq);
    double value = 0;
    if (eq == std::string::npos || std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      what = "unexpected '" + tokens[i] + "' for a " + kind + " source";
      return false;
    }
    if (!seen.insert(key).second) {
      what = "'" + key + "' given twice";
      return false;
    }
    if (!ParseVolts(std::string_view(tokens[i]).substr(eq + 1), value)) {
      what = "bad value '" + tokens[i].substr(eq + 1) + "' for " + key;
      return false;
    }
    if (key == "volts") source.volts = value;
    else if (key == "amplitude") source.amplitude = value;
    else if (key == "frequency") source.frequency = value;
    else if (key == "offset") source.offset = value;
    else if (key == "phase") source.phase = value;
    else if (key == "low") source.low = value;
    else if (key == "high") source.high = value;
  }
  for (const auto& key : required) {
    if (!seen.count(key)) {
      what = "a " + kind + " source needs " + key;
      return false;
    }
  }
  auto& slot = card.sources[static_cast<size_t>(where[0] - '0')][static_cast<size_t>(where[2] - '0')];
  if (slot) {
    what = "input " + where + " given twice";
    return false;
  }
  slot = source;
  return true;
}

// --- registry.txt ---------------------------------------------------------------------------

// A quoted string at the start of `s` with the escapes \\ and \"; `s` is advanced past it.
bool QuotedString(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return false;
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    } else {
      out.push_back(s[i]);
    }
  }
  return false;
}

// Comma-separated items of one or two hex digits, each with blanks allowed around it, so "0a,
// ff,1" gives {0x0a, 0xff, 0x01}. Empty text gives no bytes and succeeds, while an empty item such
// as in "01,,02" fails.
bool HexBytes(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  s = Trim(s);
  if (s.empty()) return true;
  while (true) {
    const auto comma = s.find(',');
    const std::string_view item = Trim(s.substr(0, comma));
    uint8_t byte = 0;
    if (item.empty() || item.size() > 2) return false;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), byte, 16);
    if (ec != std::errc{} || end != item.data() + item.size()) return false;
    out.push_back(byte);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

// Little-endian UTF-16 followed by a two-byte terminator, as REG_SZ data is stored: u"A" gives 41
// 00 00 00.
std::vector<uint8_t> Utf16Bytes(const std::u16string& s) {
  std::vector<uint8_t> bytes;
  for (const char16_t c : s) bytes.push_back(static_cast<uint8_t>(c)), bytes.push_back(static_cast<uint8_t>(c >> 8));
  bytes.push_back(0), bytes.push_back(0);
  return bytes;
}

// Sets the message and returns false, so a failed check can be written as one return.
bool Bad(std::string& what, const char* message) {
  what = message;
  return false;
}

// The value's form is chosen by its prefix. A quoted string becomes REG_SZ and must have nothing
// but blanks after it. dword: takes one to eight hex digits stored little-endian, so
// dword:00000102 gives 02 01 00 00. hex: gives REG_BINARY. hex(t): takes t as a hex type number
// followed by the bytes.
bool ParseValue(std::string_view s, RegistryEntry& entry, std::string& what) {
  if (s.starts_with("\"")) {
    std::string text;
    if (!QuotedString(s, text) || !Trim(s).empty()) return Bad(what, "bad string value");
    const auto wide = Utf8ToUtf16(text);
    if (!wide) return Bad(what, "string value is not UTF-8");
    entry.type = REG_SZ;
    entry.data = Utf16Bytes(*wide);
    return true;
  }
  if (s.starts_with("dword:")) {
    const std::string_view digits = Trim(s.substr(6));
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (digits.empty() || digits.size() > 8 || ec != std::errc{} ||
        end != digits.data() + digits.size())
      return Bad(what, "bad dword value");
    entry.type = REG_DWORD;
    entry.data = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return true;
  }
  if (s.starts_with("hex:")) {
    entry.type = REG_BINARY;
    if (!HexBytes(s.substr(4), entry.data)) return Bad(what, "bad hex value");
    return true;
  }
  if (s.starts_with("hex(")) {
    const auto close = s.find("):");
    uint32_t type = 0;
    const std::string_view digits = s.substr(4, close == std::string_view::npos ? 0 : close - 4);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type, 16);
    if (close == std::string_view::npos || digits.empty() || ec != std::errc{} ||
        end != digits.data() + digits.size())
      return Bad(what, "bad hex(type) value");
    entry.type = type;
    if (!HexBytes(s.substr(close + 2), entry.data)) return Bad(what, "bad hex value");
    return true;
  }
  return Bad(what, "unknown value format");
}

}  // namespace

// Lines are numbered from 1, counting blank and comment lines, so errors point at the real line. A
// source line needs an earlier card line. codepage must be one nonzero number up to 0xFFFF and may
// appear at most once per file.
bool ParseMachineText(std::string_view text, const std::string& name, const std::string& folder,
                      MachineDescription& machine, std::string& error) {
  LineError fail(name, error);
  std::vector<std::string> tokens;
  bool codePageSeen = false;
  size_t number = 0;
  for (const std::string_view line : Lines(text)) {
    ++number;
    if (!Tokens(line, tokens)) return fail(number, "unterminated quote");
    if (tokens.empty()) continue;
    if (tokens[0] == "card") {
      CardDescription card;
      std::string what;
      if (!ParseCard(tokens, folder, card, what)) return fail(number, what);
      machine.cards.push_back(std::move(card));
    } else if (tokens[0] == "source") {
      if (machine.cards.empty()) return fail(number, "source before the first card");
      std::string what;
      if (!ParseSource(tokens, machine.cards.back(), what)) return fail(number, what);
    } else if (tokens[0] == "codepage") {
      uint64_t cp = 0;
      if (tokens.size() != 2 || !ParseNumber(tokens[1], 0xFFFF, cp) || cp == 0)
        return fail(number, "codepage needs one number");
      if (codePageSeen) return fail(number, "codepage given twice");
      codePageSeen = true;
      machine.ansiCodePage = static_cast<uint32_t>(cp);
    } else {
      return fail(number, "unknown line '" + tokens[0] + "'");
    }
  }
  return true;
}

// Comment lines starting with '#' or ';' and the two .reg header lines are skipped. A section name
// must start with HKEY_LOCAL_MACHINE or HKLM, in any case, and the path after the first backslash
// becomes the current key; "[HKLM]" gives an empty path. Each section is added to registryKeys
// even when it holds no values.
bool ParseRegistryText(std::string_view text, const std::string& name, MachineDescription& machine,
                       std::string& error) {
  LineError fail(name, error);
  const auto lines = Lines(text);
  std::optional<std::u16string> key;  // the current section
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t number = i + 1;
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4") continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail(number, "section without ']'");
      std::string_view path = line.substr(1, line.size() - 2);
      const auto cut = path.find('\\');
      const std::string_view root = path.substr(0, cut);
      if (!EqualsNoCase(root, "HKEY_LOCAL_MACHINE") && !EqualsNoCase(root, "HKLM"))
        return fail(number, "keys must lie under HKEY_LOCAL_MACHINE");
      path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
      key = Utf8ToUtf16(path);
      if (!key) return fail(number, "key name is not UTF-8");
      machine.registryKeys.push_back(*key);
      continue;
    }
    // A hex value may go on over several lines, each but the last ending in a backslash.
    std::string joined(line);
    // Joining happens only for lines that contain "=hex" and end in a backslash. Errors in a
    // joined value report the number of its first line, because number was taken before i moved.
    while (joined.find("=hex") != std::string::npos && !joined.empty() && joined.back() == '\\' &&
           i + 1 < lines.size()) {
      joined.pop_back();
      joined += Trim(lines[++i]);
    }
    std::string_view rest = joined;
    if (!key) return fail(number, "value before the first [key]");
    RegistryEntry entry;
    entry.key = *key;
    std::string valueName;
    // "@" names the key's default value, so valueName stays empty.
    if (rest.starts_with("@")) {
      rest.remove_prefix(1);
    } else if (!QuotedString(rest, valueName)) {
      return fail(number, "expected \"name\"= or @=");
    }
    const auto wideName = Utf8ToUtf16(valueName);
    if (!wideName) return fail(number, "value name is not UTF-8");
    entry.name = *wideName;
    rest = Trim(rest);
    if (!rest.starts_with("=")) return fail(number, "expected '=' after the value name");
    std::string what;
    if (!ParseValue(Trim(rest.substr(1)), entry, what)) return fail(number, what);
    machine.registry.push_back(std::move(entry));
  }
  return true;
}

}  // namespace ksim::detail

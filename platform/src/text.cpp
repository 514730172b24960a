// The ANSI code page and the conversions between it (or UTF-8) and UTF-16.
#include <cstring>
#include <new>
#include <string>

#include "internal.h"

namespace {

constexpr UINT kWestern = 1252;

// Code page 1252 at 0x80..0x9F; the five unassigned bytes map to the C1 controls of the same
// value, as the system's table does. The rest of the page equals Latin-1.
constexpr char16_t kWestern80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool Supported(UINT& codePage) {
  if (codePage == CP_ACP) codePage = plat::Backend().AnsiCodePage();
  return codePage == kWestern || codePage == CP_UTF8;
}

void DecodeWestern(const uint8_t* s, size_t n, std::u16string& out) {
  for (size_t i = 0; i < n; ++i)
    out += (s[i] >= 0x80 && s[i] < 0xA0) ? kWestern80[s[i] - 0x80] : char16_t{s[i]};
}

// Ill-formed input becomes U+FFFD, one for each maximal ill-formed part, as the system does.
void DecodeUtf8(const uint8_t* s, size_t n, std::u16string& out) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      out += char16_t{b};
      ++i;
      continue;
    }
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0Fu;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07u;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    size_t k = 1;
    for (; length != 0 && k < length && i + k < n; ++k) {
      const uint8_t c = s[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) break;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (length == 0 || k < length) {
      out += char16_t{0xFFFD};
      i += k;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
}

// Characters without a byte in the page become the default character; there is no
// "best fit" to similar-looking characters.
void EncodeWestern(const char16_t* s, size_t n, char fallback, std::string& out, bool& usedDefault) {
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    int found = -1;
    for (int j = 0; j < 32 && found < 0; ++j)
      if (kWestern80[j] == c) found = j;
    if (found >= 0) {
      out += static_cast<char>(0x80 + found);
    } else {
      out += fallback;
      usedDefault = true;
    }
  }
}

// A lone surrogate becomes U+FFFD.
void EncodeUtf8(const char16_t* s, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
}

// Hands the converted text out: its length when `room` is 0, else a copy when it fits.
template <class Char>
int Deliver(const std::basic_string<Char>& text, Char* dst, int room) {
  const auto length = static_cast<int>(text.size());
  if (room == 0) return length;
  if (length > room) return plat::detail::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  if (!PlatSafeWrite(dst, text.data(), text.size() * sizeof(Char)))
    return plat::detail::Fail(ERROR_NOACCESS, 0);
  return length;
}

}  // namespace

using namespace plat::detail;

extern "C" {

UINT WINAPI GetACP(void) { return plat::Backend().AnsiCodePage(); }

// Conversion flags are not part of this subset; code pages other than 1252 and UTF-8 are not
// either (an ANSI code page of another value makes CP_ACP conversions fail).
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) || !Supported(CodePage))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  if (dwFlags != 0) return Fail(ERROR_INVALID_FLAGS, 0);
  // -1: the text up to and with its NUL.
  const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : size_t(cbMultiByte);
  try {
    std::u16string text;
    const auto* bytes = reinterpret_cast<const uint8_t*>(lpMultiByteStr);
    if (CodePage == CP_UTF8) DecodeUtf8(bytes, n, text);
    else DecodeWestern(bytes, n, text);
    return Deliver(text, lpWideCharStr, cchWideChar);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) || !Supported(CodePage))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  if (dwFlags != 0) return Fail(ERROR_INVALID_FLAGS, 0);
  // UTF-8 has a byte sequence for every character: a default character makes no sense there.
  if (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  size_t n = 0;
  if (cchWideChar == -1) {
    while (lpWideCharStr[n] != 0) ++n;
    ++n;  // with the NUL
  } else {
    n = size_t(cchWideChar);
  }
  try {
    std::string text;
    bool usedDefault = false;
    if (CodePage == CP_UTF8) EncodeUtf8(lpWideCharStr, n, text);
    else EncodeWestern(lpWideCharStr, n, lpDefaultChar ? *lpDefaultChar : '?', text, usedDefault);
    if (lpUsedDefaultChar && !PlatSafeStore(lpUsedDefaultChar, BOOL{usedDefault}))
      return Fail(ERROR_NOACCESS, 0);
    return Deliver(text, lpMultiByteStr, cbMultiByte);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
  }
}

}  // extern "C"

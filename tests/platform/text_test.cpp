// The ANSI code page and the conversions to and from UTF-16.
#include <string>

#include "fake_backend.h"

namespace {

using TextTest = fake::PlatformTest;

// The conversion runs in two passes: a size query with a null output and 0 size, then a conversion
// into exactly that many units. An explicit length counts no NUL, so the result has none, and a
// count of 0 or less gives an empty string.
std::u16string ToWide(UINT codePage, const std::string& bytes) {
  const int n = MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::u16string out(size_t(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), out.data(), n), n);
  }
  return out;
}

// The same two passes as ToWide, with defaultChar and usedDefault handed to both calls.
std::string ToNarrow(UINT codePage, const std::u16string& text, BOOL* usedDefault = nullptr,
                     const char* defaultChar = nullptr) {
  const int n = WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0,
                                    defaultChar, usedDefault);
  std::string out(size_t(n), '\0');
  if (n > 0) {
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), out.data(), n,
                                  defaultChar, usedDefault),
              n);
  }
  return out;
}

struct Case {
  const char* name;
  UINT codePage;
  std::string bytes;
  std::u16string text;
};

TEST_F(TextTest, DecodesEachCodePage) {
  // In 1252, unassigned bytes map to the C1 code points of the same value. Invalid UTF-8 becomes
  // U+FFFD: one per byte for the overlong and the encoded-surrogate forms, but one for the whole
  // truncated sequence.
  const Case cases[] = {
      {"1252 ASCII and Latin-1", 1252, "Az\xA0\xE9\xFF", u"Az\u00A0\u00E9\u00FF"},
      {"1252 0x80..0x9F", 1252, "\x80\x8A\x93\x9F", u"\u20AC\u0160\u201C\u0178"},
      {"1252 unassigned bytes", 1252, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
      {"UTF-8 two and three bytes", CP_UTF8, "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"UTF-8 four bytes: a surrogate pair", CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"UTF-8 overlong", CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"UTF-8 truncated at the end", CP_UTF8, "a\xE2\x82", u"a\uFFFD"},
      {"UTF-8 encoded surrogate", CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"UTF-8 stray continuation", CP_UTF8, "\x80z", u"\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToWide(c.codePage, c.bytes), c.text);
  }
}

TEST_F(TextTest, EncodesEachCodePage) {
  // A lone high surrogate is encoded as EF BF BD, the UTF-8 form of U+FFFD.
  const Case cases[] = {
      {"1252 Latin-1 and 0x80..0x9F", 1252, "A\xE9\x80\x99", u"A\u00E9\u20AC\u2122"},
      {"1252 unassigned bytes back", 1252, "\x81\x9D", u"\u0081\u009D"},
      {"UTF-8 surrogate pair", CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"UTF-8 lone surrogate", CP_UTF8, "\xEF\xBF\xBDx", u"\xD800x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToNarrow(c.codePage, c.text), c.bytes);
  }
}

TEST_F(TextTest, UnmappableCharactersBecomeTheDefault) {
  BOOL used = FALSE;
  // With no default given, '?' is used and usedDefault is set. The all-mappable "plain" at 776
  // clears it again.
  EXPECT_EQ(ToNarrow(1252, u"a\u0100b", &used), "a?b");
  EXPECT_TRUE(used);
  EXPECT_EQ(ToNarrow(1252, u"a\u4E2D", &used, "*"), "a*");
  EXPECT_EQ(ToNarrow(1252, u"plain", &used), "plain");
  EXPECT_FALSE(used);
  // UTF-8 maps everything: a default character is an error there.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST_F(TextTest, LengthMinusOneCountsTheNulAndShortBuffersBadLengthsOrFlagsAreRefused) {
  // -1: up to and with the NUL.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 4);
  // The single character takes 3 UTF-8 bytes, plus the NUL makes 4.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
  char16_t wide[3] = {u'#', u'#', u'#'};
  // Three units cannot hold the 4 that "abc" needs with its NUL, so the call returns 0.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
  char narrow[4] = "###";
  EXPECT_EQ(WideCharToMultiByte(1252, 0, u"ab", 2, narrow, 2, nullptr, nullptr), 2);
  EXPECT_EQ(std::string(narrow), "ab#");  // no NUL added when the length excludes it

  // Lengths of 0 and of any negative value other than -1 are refused. A null source with a
  // non-zero length also returns 0.
  for (int bad : {0, -2}) {
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", bad, wide, 3), 0);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  }
  EXPECT_EQ(MultiByteToWideChar(1252, 0, nullptr, 3, wide, 3), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 1 /* MB_PRECOMPOSED */, "abc", 3, wide, 3), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_FLAGS});
}

// CP_ACP follows the machine's code page; others than 1252 and UTF-8 are refused.
TEST_F(TextTest, AnsiCodePageComesFromTheMachine) {
  // The default machine code page is 1252. Changing backend.codePage changes CP_ACP for the next
  // call at once, while 932 and an explicit 437 are refused.
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(ToWide(CP_ACP, "\x80"), u"\u20AC");
  backend.codePage = CP_UTF8;
  EXPECT_EQ(GetACP(), UINT{CP_UTF8});
  EXPECT_EQ(ToWide(CP_ACP, "\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(ToNarrow(CP_ACP, u"\u00E9"), "\xC3\xA9");
  backend.codePage = 932;
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
  EXPECT_EQ(MultiByteToWideChar(437, 0, "a", 1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

}  // namespace

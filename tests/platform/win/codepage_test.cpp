/*
 * Checks the ANSI code page and UTF-8 conversions, both as plain functions and through
 * MultiByteToWideChar and WideCharToMultiByte. Every byte must survive a round trip through
 * UTF-16, and characters the code page cannot hold become a default character. Broken UTF-8 and
 * lone surrogates become U+FFFD. The platform calls are also tested for size queries, the
 * terminator, short buffers and unsupported code pages.
 */
#include "platform/win/codepage.h"
#include "platform/win/error.h"

#include <gtest/gtest.h>

TEST(Cp1252, AllBytesRoundTripThroughUtf16) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::u16string wide = AnsiToUtf16(all);
  ASSERT_EQ(wide.size(), 256u);
  // Starts as true, so the call has to clear it explicitly.
  bool usedDefault = true;
  EXPECT_EQ(Utf16ToAnsi(wide, &usedDefault), all);
  EXPECT_FALSE(usedDefault);
  // The same through the platform-shaped calls, with explicit lengths (the zero byte included).
  std::u16string buf(256, u'\0');
  // An explicit length of 256 includes the zero byte, which a length of -1 would stop at.
  ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, all.data(), 256, buf.data(), 256), 256);
  EXPECT_EQ(buf, wide);
  std::string back(256, '\0');
  BOOL used = TRUE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, buf.data(), 256, back.data(), 256, nullptr, &used), 256);
  EXPECT_EQ(back, all);
  EXPECT_EQ(used, FALSE);
}

TEST(Cp1252, WindowsSpecificMappings) {
  struct Case {
    unsigned char byte;
    char16_t unit;
  } cases[] = {{0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090},
               {0x92, 0x2019}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE4, 0x00E4}, {0x7F, 0x007F}};
  for (const auto& c : cases) {
    EXPECT_EQ(Cp1252ToUnicode(c.byte), c.unit) << int(c.byte);
    EXPECT_EQ(Utf16ToAnsi(std::u16string(1, c.unit)), std::string(1, static_cast<char>(c.byte))) << int(c.byte);
  }
  // Two store IDs that differ only in such bytes stay different.
  EXPECT_NE(AnsiToUtf16("\x81\x8D"), AnsiToUtf16("\x8F\x90"));
}

TEST(Cp1252, UnmappableBecomesQuestionMark) {
  bool used = false;
  EXPECT_EQ(Utf16ToAnsi(u"a\u0100b\U0001F600c", &used), "a?b?c");  // a pair gives one '?'
  EXPECT_TRUE(used);
  char out[8];
  BOOL usedDef = FALSE;
  // A caller-supplied default character replaces the one unmappable character.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"x\u4E2D", 2, out, 8, "#", &usedDef), 2);
  EXPECT_EQ(std::string(out, 2), "x#");
  EXPECT_EQ(usedDef, TRUE);
}

TEST(Utf8, ConversionsAndInvalidInput) {
  EXPECT_EQ(Utf8ToUtf16("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"), u"gr\u00FC\u00DF \u20AC \U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"gr\u00FC\u00DF \u20AC \U0001F600"), "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80");
  // Broken sequences, overlongs and encoded surrogates each become U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("a\xC3z"), u"a\uFFFDz");
  // An overlong form yields one U+FFFD for each of its two bytes.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  // A cut sequence yields a single U+FFFD.
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  const char16_t lone[] = {u'a', 0xDC00, u'b', 0xD83D, u'\u00E9', 0xD800};
  // Each lone surrogate, whether high or low, becomes EF BF BD, and the characters around it stay
  // intact.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(lone, 6)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
  char16_t w[4];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");
  // The euro sign maps back to byte 0x80; the other character has no ANSI form and becomes "?".
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC\xE4\xB8\xAD"), "\x80?");
}

TEST(CodePageCalls, SizeQueryTerminatorAndShortBuffer) {
  // A length of -1 counts the terminator, so "abc" needs 4 units.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);  // with the terminator
  // The euro sign takes three bytes in UTF-8, plus one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
  char16_t small[2];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  // For UTF-8 a default character is rejected as an invalid parameter.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, nullptr, 0, "?", nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(932, 0, "a", 1, small, 2), 0);  // only the ANSI page and UTF-8 exist here
}

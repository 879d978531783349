
#include "platform/win/ascii.h"

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Ascii, FoldsOnlyAsciiLettersWhateverTheLocale) {
  // A Latin-1 locale would fold 0xC4/0xE4 (Ä/ä) with tolower; these must never change.
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1");
  EXPECT_EQ(AsciiToLower("INBOX \xC4\xD6 [Z]"), "inbox \xC4\xD6 [z]");
  EXPECT_EQ(AsciiToUpper("inbox \xE4\xF6 {a}`"), "INBOX \xE4\xF6 {A}`");
  EXPECT_FALSE(AsciiEqualNoCase("\xC4", "\xE4"));
  EXPECT_FALSE(AsciiEqualNoCase("\xc3\x84", "\xc3\xa4"));
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(Ascii, EqualCompareAndPrefix) {
  using namespace std::literals;
  struct Case {
    std::string_view a, b;
    int order;
  };
  const Case cases[] = {
      {"INBOX", "inbox", 0}, {"Ok", "OK", 0},   {"abc", "abd", -1}, {"abc", "ab", 1},
      {"", "", 0},           {"[", "{", -1},    {"Z", "[", 1},      // 'z' after '[' once folded
      {"a\xff", "A\x01", 1}, {"x\0y"sv, "X", 1},  // no stop at a NUL
  };
  for (const Case& c : cases) {
    auto [a, b, order] = c;
    SCOPED_TRACE(std::string(a) + " / " + std::string(b));
    int got = AsciiCompareNoCase(a, b);
    EXPECT_EQ((got > 0) - (got < 0), order);
    EXPECT_EQ(AsciiCompareNoCase(b, a) < 0, order > 0);
    EXPECT_EQ(AsciiEqualNoCase(a, b), order == 0);
  }
  EXPECT_TRUE(AsciiStartsWithNoCase("APPENDUID 1 2", "appenduid "));
  EXPECT_TRUE(AsciiStartsWithNoCase("body[TEXT]", "BODY["));
  EXPECT_TRUE(AsciiStartsWithNoCase("x", ""));
  EXPECT_FALSE(AsciiStartsWithNoCase("BOD", "BODY["));
  EXPECT_FALSE(AsciiStartsWithNoCase("BODY.PEEK[", "BODY["));
}

TEST(Ascii, AHighByteAnywhereIsFound) {
  // Blocks of 64 bytes are tested whole and the rest byte by byte: a high byte at each place of
  // texts around the block size, and at a block's edges of a long one.
  for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 200u}) {
    const std::string ascii(size, '\x7f');
    EXPECT_TRUE(IsAscii(ascii)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = ascii;
      text[at] = '\x80';
      EXPECT_FALSE(IsAscii(text)) << size << " at " << at;
    }
  }
  std::string body(1 << 20, 'a');
  for (std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, body.size() - 1}) {
    body[at] = '\xff';
    EXPECT_FALSE(IsAscii(body)) << at;
    EXPECT_TRUE(IsAscii(std::string_view(body).substr(at + 1)));
    body[at] = 'a';
  }
}

}  // namespace

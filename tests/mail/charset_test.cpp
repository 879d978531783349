// Code page and charset tables, iconv and XML-handler conversions, UTF-16 buffers.
#include "mail/MailTypes.h"
#include "mail/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

TEST(CodePageToCharset, Table) {
  struct Row {
    int codePage;
    const char* name;
    bool unknown;
  };
  const Row rows[] = {
      {1252, "windows-1252", false}, {1250, "windows-1250", false}, {1251, "windows-1251", false},
      {1253, "windows-1253", false}, {1254, "windows-1254", false}, {1255, "windows-1255", false},
      {1256, "windows-1256", false}, {1257, "windows-1257", false}, {1258, "windows-1258", false},
      {20866, "koi8-r", false},      {28591, "ISO-8859-1", false},  {28592, "ISO-8859-2", false},
      {28594, "ISO-8859-4", false},  {28596, "ISO-8859-6", false},  {28597, "ISO-8859-7", false},
      {38598, "ISO-8859-8-i", false}, {50221, "ISO-2022-jp", false}, {932, "SHIFT-JIS", false},
      {50932, "SHIFT-JIS", false},   {65001, "UTF-8", false},       {65000, "UTF-7", false},
      {20127, "US-ASCII", false},    {0, "UTF-8", true},            {28599, "UTF-8", true},
      {12345, "UTF-8", true},
  };
  for (const auto& r : rows) {
    std::string name = "unchanged";
    EXPECT_EQ(CodePageToCharset(r.codePage, name), r.unknown) << r.codePage;
    EXPECT_EQ(name, r.name) << r.codePage;
  }
}

TEST(CharsetToCodePage, Table) {
  struct Row {
    const char* charset;
    const char* name;
    int codePage;
    bool unknown;
  };
  const Row rows[] = {
      {"iso-8859-1", "iso-8859-1", 1252, false},   {"utf-8", "UTF-8", 65001, false},
      {"Windows-1252", "Windows-1252", 1252, false}, {"koi8-r", "koi8-r", 20866, false},
      {"windows-1251", "windows-1251", 1251, false}, {"ISO-8859-2", "ISO-8859-2", 28592, false},
      {"windows-1250", "windows-1250", 1250, false}, {"iso-8859-6", "iso-8859-6", 28596, false},
      {"ISO-8859-4", "ISO-8859-4", 28594, false},   {"ISO-8859-9", "ISO-8859-9", 1254, false},
      {"euc-jp", "euc-jp", 50932, false},           {"KS_C_5601-1987", "KS_C_5601-1987", 949, false},
      {"big5", "big5", 950, false},                 {"ISO-8859-16", "UTF-8", 65001, true},
      {"", "UTF-8", 65001, true},
  };
  for (const auto& r : rows) {
    std::string name;
    int cp = -1;
    EXPECT_EQ(CharsetToCodePage(r.charset, name, cp), r.unknown) << r.charset;
    EXPECT_EQ(name, r.name) << r.charset;
    EXPECT_EQ(cp, r.codePage) << r.charset;
  }
}

// Every label the table gives must name the charset whose bytes the code page holds: text
// encoded by the platform's code page converts back to the same characters through iconv.
TEST(CodePageToCharset, LabelsDecodeTheirCodePage) {
  struct Row {
    int codePage;
    const char* sample;  // bytes in that code page
    const char* utf8;
  };
  const Row rows[] = {
      {1251, "\xcf\xf0\xe8\xe2\xe5\xf2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // Привет
      {20866, "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {1252, "\x80 \x93x\x94", "\xe2\x82\xac \xe2\x80\x9cx\xe2\x80\x9d"},                     // € “x”
      {1250, "\x8a\x9a", "\xc5\xa0\xc5\xa1"},                                                   // Šš
      {28592, "\xa9\xb9", "\xc5\xa0\xc5\xa1"},
      {1256, "\xc7", "\xd8\xa7"},  // ا
      {1257, "\xe0", "\xc4\x85"},  // ą
  };
  for (const auto& r : rows) {
    std::string name, out;
    CodePageToCharset(r.codePage, name);
    EXPECT_TRUE(CharsetToUtf8(r.sample, name.c_str(), out)) << r.codePage << " " << name;
    EXPECT_EQ(out, r.utf8) << r.codePage << " " << name;
  }
}

TEST(Iconv, RoundTripsThroughCharsets) {
  const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac";  // Grüße €
  for (const char* cs : {"windows-1252", "ISO-8859-15", "UTF-16", "UTF-7", "ISO-2022-JP", "UCS-4"}) {
    std::string encoded, back;
    if (std::string(cs) == "ISO-2022-JP") {
      const std::string jp = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本
      ASSERT_TRUE(Utf8ToCharset(jp.c_str(), cs, encoded));
      EXPECT_EQ(encoded.substr(encoded.size() - 3), "\x1b(B");  // back to ASCII at the end
      ASSERT_TRUE(CharsetToUtf8(encoded, cs, back));
      EXPECT_EQ(back, jp);
      continue;
    }
    ASSERT_TRUE(Utf8ToCharset(utf8.c_str(), cs, encoded)) << cs;
    ASSERT_TRUE(CharsetToUtf8(encoded, cs, back)) << cs;
    EXPECT_EQ(back, utf8) << cs;
  }
}

// One input byte whose output needs more room than the input's length must still convert
// (the loop once made no progress for ever), and output with zero bytes is kept whole.
TEST(Iconv, ShortInputWithWideOutputConvertsWhole) {
  std::string out;
  ASSERT_TRUE(Utf8ToCharset("a", "UCS-4BE", out));
  EXPECT_EQ(out, std::string("\0\0\0a", 4));
  ASSERT_TRUE(Utf8ToCharset("ab", "UTF-16LE", out));
  EXPECT_EQ(out, std::string("a\0b\0", 4));
}

TEST(Iconv, FailuresAndEdges) {
  std::string out = "x";
  EXPECT_TRUE(CharsetToUtf8("", "ISO-8859-1", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(CharsetToUtf8("abc", "no-such-charset", out));
  EXPECT_EQ(out, "abc");
  // A character the target lacks, in a text short enough for one pass: nothing kept.
  EXPECT_FALSE(Utf8ToCharset("\xd0\x96", "ISO-8859-1", out));
  EXPECT_EQ(out, "");
}

// Converters are kept for the next conversion of the same pair: one that failed halfway
// through a stateful charset must start the next text in its initial state.
TEST(Iconv, ConverterKeptAfterAFailureStartsClean) {
  std::string out;
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(Utf8ToCharset(std::string("\xe6\x97\xa5\xe6\x9c\xac\xff"), "ISO-2022-JP", out));
    ASSERT_TRUE(Utf8ToCharset(std::string("a"), "ISO-2022-JP", out));
    EXPECT_EQ(out, "a");
    ASSERT_TRUE(Utf8ToCharset(std::string("\xe6\x97\xa5"), "ISO-2022-JP", out));
    EXPECT_EQ(out, "\x1b$BF|\x1b(B");
  }
}

TEST(SetFromCharset, KeepsConvertsOrFallsBack) {
  mail::Text t;
  t.setFromCharset("caf\xe9", "iso-8859-1", "fr");
  EXPECT_EQ(t.text(), "caf\xe9");
  EXPECT_EQ(t.charset(), "iso-8859-1");
  EXPECT_EQ(t.codePage(), 1252);
  EXPECT_EQ(t.language(), "fr");

  t.setFromCharset("abc", "x-unknown", "");
  EXPECT_EQ(t.text(), "abc");
  EXPECT_EQ(t.charset(), "x-unknown");

  t.setFromCharset("\xb6", "ISO-8859-16", "");  // ¶ in Latin-10, unknown to the table
  EXPECT_EQ(t.text(), "\xc2\xb6");
  EXPECT_EQ(t.charset(), "UTF-8");
  EXPECT_EQ(t.codePage(), 65001);

  // UTF-16 text holds zero bytes; it converts whole.
  t.setFromCharset(std::string("h\0i\0", 4), "UTF-16LE", "");
  EXPECT_EQ(t.text(), "hi");
}

// A conversion failing mid-text keeps the whole original under its own charset, with no
// code page claimed, rather than a truncated text labelled UTF-8.
TEST(SetFromCharset, FailedConversionKeepsOriginal) {
  const std::string text = std::string(5000, 'a') + "\xff\xff" + "tail";
  mail::Text t;
  t.setFromCharset(text, "BIG5-HKSCS", "");
  EXPECT_EQ(t.text(), text);
  EXPECT_EQ(t.charset(), "BIG5-HKSCS");
  EXPECT_EQ(t.codePage(), 0);
}

// The conversion starts from the text's own charset.
TEST(TextInCharset, ConvertsFromItsOwnCharsetOrKeeps) {
  struct Row {
    const char* text;
    const char* charset;
    const char* target;
    const char* expected;
  };
  const Row rows[] = {
      {"caf\xc3\xa9", "UTF-8", "ISO-8859-1", "caf\xe9"},
      {"caf\xe9", "ISO-8859-1", "utf-8", "caf\xc3\xa9"},
      {"\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r", "UTF-8", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r", "windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2"},
      {"caf\xc3\xa9", "", "ISO-8859-1", "caf\xe9"},  // no charset: UTF-8
      {"caf\xc3\xa9", "UTF-8", "no-such", "caf\xc3\xa9"},
      {"\xd0\x96", "UTF-8", "ISO-8859-1", "\xd0\x96"},
      {"caf\xe9", "x-unknown", "UTF-8", "caf\xe9"},
  };
  for (const auto& r : rows) {
    mail::Text t(r.text, r.charset);
    EXPECT_EQ(t.textInCharset(r.target), r.expected) << r.charset << " -> " << r.target;
  }
  mail::Text own("caf\xe9", "ISO-8859-1");
  EXPECT_EQ(own.textInCharset(), "caf\xe9");
}

// Characters beyond Latin-1 become "?" and the rest stays, instead of the whole text
// turning empty.
TEST(Latin1, UnmappableCharactersBecomeQuestionMarks) {
  std::string out;
  Utf8ToLatin1("caf\xc3\xa9", out);
  EXPECT_EQ(out, "caf\xe9");
  Utf8ToLatin1("\xd0\x9f\xd1\x80\xd0\xb8 caf\xc3\xa9 \xf0\x9f\x98\x80!", out);
  EXPECT_EQ(out, "??? caf\xe9 ?!");

  std::string cs = "prior";
  Malloced<char> buf(Utf8ToLatin1CString("Ordner \xe2\x82\xac", cs));
  ASSERT_TRUE(buf);
  EXPECT_STREQ(buf.get(), "Ordner ?");
  EXPECT_EQ(cs, "Ordner ?");
  Malloced<char> none(Utf8ToLatin1CString(nullptr, cs));
  EXPECT_FALSE(none);
  EXPECT_EQ(cs, "");
}

// Where a text becomes a name, the loss is reported: "Ordner €" and "Ordner ‰" both read
// "Ordner ?" in Latin-1 and would name the same folder.
TEST(Latin1, LosslessVariantReportsWhatWasReplaced) {
  struct Row {
    const char* utf8;
    bool kept;
    const char* latin1;
  };
  const Row rows[] = {
      {"caf\xc3\xa9", true, "caf\xe9"},
      {"", true, ""},
      {"\xc3\xbf\xc2\xa0", true, "\xff\xa0"},
      {"Ordner \xe2\x82\xac", false, "Ordner ?"},
      {"Ordner \xe2\x80\xb0", false, "Ordner ?"},
      {"\xf0\x9f\x98\x80x", false, "?x"},
      // A broken sequence stands for one character and takes nothing after it along.
      {"bad \xff byte", false, "bad ? byte"},
      {"cut \xe2\x82x", false, "cut ?x"},
  };
  for (const auto& r : rows) {
    std::string out = "prior";
    EXPECT_EQ(Utf8ToLatin1Lossless(r.utf8, out), r.kept) << r.utf8;
    EXPECT_EQ(out, r.latin1) << r.utf8;
  }
  std::string out = "prior";
  EXPECT_FALSE(Utf8ToLatin1Lossless(nullptr, out));
  EXPECT_EQ(out, "");
}

TEST(ConvertEncoding, BothDirectionsAndFailures) {
  Malloced<char> up(ConvertEncoding("caf\xe9", "ISO-8859-1", false));
  ASSERT_TRUE(up);
  EXPECT_STREQ(up.get(), "caf\xc3\xa9");
  Malloced<char> down(ConvertEncoding("\xc3\xa9\xe2\x82\xac", "ISO-8859-1", true));
  ASSERT_TRUE(down);
  EXPECT_STREQ(down.get(), "\xe9?");
  EXPECT_FALSE(Malloced<char>(ConvertEncoding(nullptr, "ISO-8859-1", true)));
  EXPECT_FALSE(Malloced<char>(ConvertEncoding("x", "no-such-encoding", true)));
  // A long text converts whole.
  std::string longText(100000, 'x');
  Malloced<char> big(ConvertEncoding(longText.c_str(), "ISO-8859-1", true));
  ASSERT_TRUE(big);
  EXPECT_EQ(std::string(big.get()), longText);
}

TEST(Utf16, Buffers) {
  unsigned short* units = nullptr;
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80", 4, &units), 2);
  Malloced<unsigned short> u(units);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  EXPECT_EQ(units[2], 0);

  unsigned short* bad = nullptr;
  EXPECT_EQ(Utf8ToUtf16("a\xff\xc3", 3, &bad), 3);
  Malloced<unsigned short> b(bad);
  EXPECT_EQ(bad[0], 'a');
  EXPECT_EQ(bad[1], '?');
  EXPECT_EQ(bad[2], '?');

  const unsigned short in[] = {'h', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xD800, 'x'};
  char* utf8 = nullptr;
  int n = Utf16ToUtf8(in, 7, &utf8);
  Malloced<char> o(utf8);
  EXPECT_EQ(std::string(utf8, static_cast<size_t>(n)), "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbdx");
  EXPECT_EQ(utf8[n], '\0');
}

}  // namespace

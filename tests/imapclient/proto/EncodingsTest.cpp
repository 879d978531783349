#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imapclient/ProtocolEncodings.h"

namespace {

TEST(Base64, EncodesPublishedVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
      {std::string(1, '\0'), "AA=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64EncodeText(plain), encoded) << plain;
    if (plain.empty()) continue;
    auto decoded = base64DecodeText(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, plain) << encoded;
  }
}

TEST(Base64, EncodeNeedsRoomForTextAndNul) {
  char out[5];
  EXPECT_EQ(base64Encode("abc", 3, out, 5), out);
  EXPECT_STREQ(out, "YWJj");
  EXPECT_EQ(base64Encode("abc", 3, out, 4), nullptr);
}

TEST(Base64, DecodeRejectsShortTextAndIgnoresTail) {
  unsigned char out[16];
  std::size_t n = 99;
  EXPECT_EQ(base64Decode("YWJ", 3, out, sizeof out, &n), nullptr);
  EXPECT_EQ(base64Decode("", 0, out, sizeof out, &n), nullptr);
  // Six characters: one whole group, the two after it are ignored.
  ASSERT_NE(base64Decode("YWJjZG", 6, out, sizeof out, &n), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "abc");
}

TEST(Base64, DecodeNeverWritesPastTheBuffer) {
  // Guard bytes after a buffer of exactly the needed size, and after one that is too small:
  // the last group must be checked for room like every other.
  struct Case {
    const char* text;
    std::size_t room;
    bool fits;
  };
  const Case cases[] = {{"YWJj", 3, true},      {"YWJj", 2, false},   {"YQ==", 1, true},
                        {"YWI=", 1, false},     {"YWJjZGVm", 6, true}, {"YWJjZGVm", 5, false},
                        {"YWJjZGVm", 3, false}, {"YWJjZA==", 4, true}};
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(c.room + 4, 0xAB);
    std::size_t n = 0;
    void* result = base64Decode(c.text, std::strlen(c.text), buffer.data(), c.room, &n);
    EXPECT_EQ(result != nullptr, c.fits) << c.text << " in " << c.room;
    for (std::size_t i = c.room; i < buffer.size(); ++i)
      EXPECT_EQ(buffer[i], 0xAB) << c.text << " wrote past " << c.room;
  }
}

TEST(ModifiedUtf7, EncodesAndDecodesMailboxNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"INBOX", "INBOX"},
      {"Ent\xc3\xa4rfe", "Ent&AOQ-rfe"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"&", "&-"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501 section 5.1.3
      {"\xc3\xa4\xc3\xb6\xc3\xbc", "&AOQA9gD8-"},
      {"a\tb", "a&AAk-b"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},  // beyond U+FFFF: a surrogate pair
      {"x\xc3\xa4&\xc3\xb6", "x&AOQ-&-&APY-"},
  };
  for (const auto& [utf8, mutf7] : cases) {
    EXPECT_EQ(toModifiedUtf7(utf8), mutf7) << utf8;
    EXPECT_EQ(fromModifiedUtf7(mutf7), utf8) << mutf7;
  }
}

TEST(ModifiedUtf7, InvalidUtf8BecomesQuestionMark) {
  EXPECT_EQ(toModifiedUtf7("a\xff" "b"), "a?b");
  EXPECT_EQ(toModifiedUtf7("\xc3"), "?");        // lead byte without its continuation
  EXPECT_EQ(toModifiedUtf7("\x80x"), "?x");      // stray continuation byte
}

TEST(ModifiedUtf7, MalformedNamesAreTakenByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"&AOQ", "&AOQ"},            // run without its closing "-"
      {"&AO.Q-", "&AO.Q-"},        // character outside the alphabet inside a run
      {"a&", "a&"},                // "&" at the end
      {"\xe4&x", "\xc3\xa4&x"},    // bytes 0x80-0xFF are taken as U+0080-U+00FF
      {"&AOQ-&-", "\xc3\xa4&"},
      {"&AOQ/-", "&AOQ/-"},        // "/" belongs to the standard alphabet only
  };
  for (const auto& [mutf7, utf8] : cases) EXPECT_EQ(fromModifiedUtf7(mutf7), utf8) << mutf7;
}

TEST(ModifiedUtf7, MeasuresAndTruncatesLikeItWrites) {
  const char* name = "Ent\xc3\xa4rfe";
  std::size_t need = utf8ToModifiedUtf7(name, std::strlen(name), nullptr, 0);
  EXPECT_EQ(need, 11u);
  char out[8];
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(utf8ToModifiedUtf7(name, std::strlen(name), out, 6), 6u);
  EXPECT_EQ(std::string(out, 6), "Ent&AO");
  EXPECT_EQ(out[6], 'Z');  // no terminator without room for it
  char big[32];
  EXPECT_EQ(modifiedUtf7ToUtf8("Ent&AOQ-rfe", 11, big, sizeof big), 8u);
  EXPECT_STREQ(big, name);
}

TEST(Utf16, ConvertsBothWays) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"abc", u"abc"},
      {"\xc3\xa4", u"\u00e4"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"", u""},
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(utf8ToUtf16Text(utf8), utf16) << utf8;
    EXPECT_EQ(utf8ToUtf16Length(utf8.data(), utf8.size()), utf16.size()) << utf8;
    EXPECT_EQ(utf16ToUtf8Text(utf16), utf8) << utf8;
    EXPECT_EQ(utf16ToUtf8Length(utf16.data(), utf16.size()), utf8.size()) << utf8;
  }
}

TEST(Utf16, InvalidInputGivesQuestionMarks) {
  EXPECT_EQ(utf8ToUtf16Text("a\xf8" "b"), u"a?b");
  EXPECT_EQ(utf8ToUtf16Text("\xe2\x82"), u"??");  // a cut three-byte sequence
  EXPECT_EQ(utf8ToUtf16Text("\xf4\x90\x80\x80"), u"????");  // beyond U+10FFFF
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
  EXPECT_EQ(utf16ToUtf8Text(std::u16string_view(lone, 4)), "a?b?");
}

TEST(Utf16, StopsWhenTheNextCharacterDoesNotFit) {
  WCHAR units[3] = {1, 1, 1};
  // "a" then a surrogate pair: the pair does not fit after "a" in two units.
  EXPECT_EQ(utf8ToUtf16("a\xf0\x9f\x98\x80", 5, units, 2), 1u);
  EXPECT_EQ(units[0], u'a');
  EXPECT_EQ(units[1], 0);  // terminated, since there was room
  char bytes[4] = {'x', 'x', 'x', 'x'};
  const WCHAR euro[] = {u'a', 0x20AC};
  EXPECT_EQ(utf16ToUtf8(euro, 2, bytes, 3), 1u);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], '\0');
}

TEST(DuplicateText, CopiesIntoItsOwnBlock) {
  char original[] = "folder";
  auto copy = duplicateText(original);
  original[0] = 'F';
  EXPECT_STREQ(copy.get(), "folder");
  EXPECT_EQ(duplicateText(nullptr), nullptr);
}

}  // namespace

// The codecs, the text buffer and the small text helpers of the MIME component.
#include <gtest/gtest.h>

#include "Pelmora/mime/MimeCodecs.h"
#include "Pelmora/mime/MimeEntity.h"
#include "Pelmora/mime/MimeText.h"
#include "Pelmora/mime/TextBuffer.h"
#include "platform/win/time.h"

namespace {

TEST(MimeCodecs, QuotedPrintable) {
  // With false, the space before "=" is kept but the space before CR LF becomes =20; with true,
  // every space is encoded. Escapes use lowercase hex.
  EXPECT_EQ(QuotedPrintableEncode("a = b \r\n", false), "a =3d b=20\r\n");
  EXPECT_EQ(QuotedPrintableEncode("a = b \r\n", true), "a=20=3d=20b=20\r\n");
  // Bytes above 127 are escaped, while tab and other control bytes pass through unchanged.
  EXPECT_EQ(QuotedPrintableEncode("\xE4\t\x01", false), "=e4\t\x01");
  struct Case {
    const char* in;
    const char* out;
  } const decodes[] = {
      {"x=4A=4ay=zz", "xJJy zz"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft= \t\r\nbreak", "softbreak"},
      {"lf=\nonly", "lfonly"},
      {"end=", "end"},
  };
  // Each case prints its input on failure. A soft line break is dropped together with the "=":
  // before CR LF, before trailing spaces or tabs, or before a bare LF. A lone "=" at the end is
  // dropped too.
  for (const Case& c : decodes) EXPECT_EQ(QuotedPrintableDecode(c.in), c.out) << c.in;
  EXPECT_EQ(PercentDecode("a%20b%zz"), "a b zz");
}

TEST(MimeCodecs, Base64OfEntityBodies) {
  struct Case {
    std::string body;
    std::string encoded;
  } const cases[] = {
      // A body set from a text encodes the text's bytes, not its terminating zero.
      {"abc", "YWJj\r\n\r\n"},
      {"a", "YQ==\r\n\r\n"},
      {std::string("\0\xFF", 2), "AP8=\r\n\r\n"},
      // 57 bytes fill one line of 76 characters exactly.
      {std::string(57, 'x'), [] {
         // Each 3 bytes of 'x' encode to "eHh4", so 19 groups give the full 76-character line.
         // That line gets its own CR LF, followed by the same CR LF CR LF trailer the shorter
         // cases end with.
         std::string line;
         for (int i = 0; i < 19; ++i) line += "eHh4";
         return line + "\r\n\r\n\r\n";
       }()},
      {"", "\r\n\r\n"},
  };
  // Each body is encoded and then decoded again, so the round trip must restore the exact bytes,
  // the embedded zero included, and the encoded flag must follow each step.
  for (const Case& c : cases) {
    CMimeEntity e;
    e.transferEncoding = "base64";
    e.body.SetCounted(c.body, 10240);
    e.EncodeBody();
    EXPECT_EQ(e.body.View(), c.encoded);
    EXPECT_TRUE(e.encoded);
    e.DecodeBody();
    EXPECT_EQ(e.body.View(), c.body);
    EXPECT_FALSE(e.encoded);
  }
  // A part whose transfer encoding is 7bit is left unchanged by EncodeBody.
  CMimeEntity skip;
  skip.transferEncoding = "7bit";
  skip.body.SetCounted("abc", 10);
  skip.EncodeBody();
  EXPECT_EQ(skip.body.View(), "abc");
  // The CR LF inside the encoded text is skipped when decoding.
  EXPECT_EQ(Base64DecodeText("YW\r\nJj"), "abc");
}

TEST(MimeCodecs, TextBuffer) {
  CTextBuffer b(4, 8);
  b.Append("hello");
  b.Append("");
  // The formatted text is far longer than the buffer's starting size. Used counts 5 + 4 + 3000
  // bytes, and the empty Append adds none.
  b.AppendFormat("-%d-%s", 42, std::string(3000, 'z').c_str());
  EXPECT_EQ(b.Used(), 5u + 4u + 3000u);
  EXPECT_EQ(b.View().substr(0, 9), "hello-42-");
  // Text stays zero terminated, so the string built from it has exactly Used bytes.
  EXPECT_EQ(std::string(b.Text()).size(), b.Used());
  EXPECT_FALSE(b.LengthValid());
  std::size_t before = b.Size();
  // Grow adds exactly the requested amount to Size and keeps the existing text.
  b.Grow(100);
  EXPECT_EQ(b.Size(), before + 100);
  EXPECT_EQ(b.View().substr(0, 5), "hello");
  // Detach hands over all 3009 bytes and leaves the buffer empty but still usable, as the later
  // Append shows.
  std::string text = b.Detach();
  EXPECT_EQ(text.size(), 3009u);
  EXPECT_EQ(b.Used(), 0u);
  b.Append("again");
  EXPECT_STREQ(b.Text(), "again");
}

TEST(MimeText, FileNamesAndDates) {
  std::string name = "a:b/c*d?e<f>g\\h\"i|j";
  // Only : / * ? < > and backslash become underscores; the quote and the bar are kept.
  SanitizeFileName(name);
  EXPECT_EQ(name, "a_b_c_d_e_f_g_h\"i|j");
  // SafePartFileName turns slashes into underscores, so no path component survives. A name made
  // only of two dots becomes empty, and zero or newline bytes become underscores.
  EXPECT_EQ(SafePartFileName("../../etc/passwd"), ".._.._etc_passwd");
  EXPECT_EQ(SafePartFileName(".."), "");
  EXPECT_EQ(SafePartFileName(std::string("a\0b\nc", 5)), "a_b_c");

  SYSTEMTIME st{};
  st.wYear = 2003;
  st.wMonth = 1;
  st.wDay = 5;
  st.wHour = 9;
  st.wMinute = 5;
  st.wSecond = 3;
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // A one-digit day is padded with a space, giving two spaces after the weekday comma; hours,
  // minutes and seconds are padded with zeros.
  EXPECT_EQ(FormatRfc822Date(ft), "Sun,  5 Jan 2003 09:05:03 GMT");
  st.wDay = 25;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(FormatRfc822Date(ft), "Sat, 25 Jan 2003 09:05:03 GMT");

  EXPECT_EQ(EncodeHeaderText("plain"), "plain");
  // CR LF in header text becomes two spaces, so the value cannot start a new header line.
  EXPECT_EQ(EncodeHeaderText("a\r\nBcc: x"), "a  Bcc: x");
  // Non-ASCII bytes survive an encode and decode round trip unchanged.
  EXPECT_EQ(DecodeHeaderWords(EncodeHeaderText("Gr\xFC\xDF" "e")), "Gr\xFC\xDF" "e");
}

}  // namespace

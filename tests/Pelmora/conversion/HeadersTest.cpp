// Property headers: the Base64 codec of the keywords field, the fields written from a stored
// message, the transport fields taken over, and the fields read back into a new message.
#include "MailMapiTestSupport.h"

namespace mailmapi_test {
namespace {

std::string Encode(const std::string& bytes, ULONG options) {
  // Base64EncodedSize gives the capacity to offer; Base64Encode writes the length it used back
  // into size, and the string is cut to that length at the resize below.
  std::string out(Base64EncodedSize(static_cast<ULONG>(bytes.size()), options), '\0');
  ULONG size = static_cast<ULONG>(out.size());
  // A failed encode is only recorded by EXPECT_TRUE, so the caller still gets a string, sized by
  // whatever size then holds.
  EXPECT_TRUE(Base64Encode(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<ULONG>(bytes.size()), out.data(),
                           &size, options));
  out.resize(size);
  return out;
}

// n groups of "aaa".
std::string Groups(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "YWFh";
  return out;
}

// Each case feeds the keyword's bytes, terminating zero included, so "Red" encodes four bytes, not
// three.
TEST(Base64, EncodesKeywordsWithTheirZeroByteAndBreaksLinesOfNineteenGroups) {
  struct Case {
    std::string bytes;
    ULONG options;
    std::string expected;
  } cases[] = {
      {std::string("Red\0", 4), BASE64_NO_LINES, "UmVkAA=="},
      {std::string("Blue\0", 5), BASE64_NO_LINES, "Qmx1ZQA="},
      {std::string("Red\0", 4), BASE64_NO_LINES | BASE64_NO_PADDING, "UmVkAA"},
      {"", BASE64_NO_LINES, ""},
      // 19 whole groups: the CR LF after the only full line stays.
      {std::string(57, 'a'), 0, Groups(19) + "\r\n"},
      // 20 groups and a byte: CR LF after the full line only, none after the partial one.
      {std::string(61, 'a'), 0, Groups(19) + "\r\n" + Groups(1) + "YQ=="},
  };
  // Worked line break: 57 bytes are 19 groups, or 76 characters, one full line; 61 bytes are 20
  // whole groups and one byte, so the 20th group and the padded "YQ==" go on a second line that
  // gets no CR LF.
  for (const Case& c : cases)
    EXPECT_EQ(Encode(c.bytes, c.options), c.expected) << c.bytes.size() << " bytes, options " << c.options;
  // A keyword of 100 characters: one unbroken text of 136 characters.
  std::string keyword(100, 'k');
  keyword.push_back('\0');
  std::string long64 = Encode(keyword, BASE64_NO_LINES);
  // 101 bytes round up to 34 groups of four characters, 136 in all, and BASE64_NO_LINES keeps them
  // on one line.
  EXPECT_EQ(long64.size(), 136u);
  EXPECT_EQ(long64.find('\r'), std::string::npos);
}

TEST(Base64, RefusesTooSmallBuffersAndReportsTheWholeDecodedLength) {
  char small[3];
  ULONG size = sizeof small;
  // The literal "Red" passed with length 4 needs eight characters, which a three-byte buffer
  // cannot hold.
  EXPECT_FALSE(Base64Encode(reinterpret_cast<const BYTE*>("Red"), 4, small, &size, BASE64_NO_LINES));
  // Empty, null input fails as well, rather than encoding nothing.
  EXPECT_FALSE(Base64Encode(nullptr, 0, small, &size, 0));

  const char text[] = "UmVk AA==";
  BYTE out[8] = {};
  size = 2;
  // The blank inside the text is skipped, leaving four bytes. With room for only two, decoding
  // fails and size reports the whole length needed, 4.
  EXPECT_FALSE(Base64Decode(text, 9, out, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(out[0], 0);  // the run that did not fit was not written
  size = 4;
  EXPECT_TRUE(Base64Decode(text, 9, out, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("Red\0", 4));
  size = 0;
  // A null output with size 0 fails but still reports the length, so it works as a size query.
  EXPECT_FALSE(Base64Decode(text, 9, nullptr, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_FALSE(Base64Decode(nullptr, 0, out, &size));
}

TEST(SplitSemicolonList, LeavesOutEmptyPiecesAndKeepsTheLast) {
  using List = std::vector<std::string>;
  // Pieces left empty by leading, doubled or trailing semicolons are dropped, and a last piece
  // with no semicolon after it is kept.
  EXPECT_EQ(SplitSemicolonList(""), List{});
  EXPECT_EQ(SplitSemicolonList("a"), List{"a"});
  EXPECT_EQ(SplitSemicolonList("a;b"), (List{"a", "b"}));
  EXPECT_EQ(SplitSemicolonList(";a;;b;"), (List{"a", "b"}));
}

class HeadersTest : public MailFixture {
 protected:
  void SetKeywords(const IMessagePtr& m, std::vector<const char*> values) {
    // The property is multi-valued: cValues counts the pointers, and lppszA points into the
    // vector, which stays alive until HrSetOneProp returns.
    SPropValue v{Keywords(), 0, {}};
    v.Value.MVszA.cValues = static_cast<ULONG>(values.size());
    v.Value.MVszA.lppszA = const_cast<char**>(values.data());
    // ASSERT_EQ in a void helper returns only from the helper, so the calling test goes on.
    ASSERT_EQ(HrSetOneProp(m.GetMapiProp(), &v), S_OK);
  }
  std::string Written(const IMessagePtr& m) {
    // A fresh message on each call keeps fields written by earlier calls out of the result.
    mail::Message out;
    CMailMAPI(table.get()).WriteMapiHeaders(m, out);
    return out.mimeMessage().headers().assemble();
  }
};

TEST_F(HeadersTest, WritesTheFieldsInOrderWithReplyTimeOnlyForAnsweredMessages) {
  IMessagePtr m = NewItem("IPM.Note");
  // The item is saved first so that it has the PR_ENTRYID read below.
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // FILETIME{low, high} is written as "low high", here "4000000000 7".
  FILETIME ft{4000000000u, 7};
  SetTime(m, PR_LAST_VERB_EXECUTION_TIME, ft);
  SetTime(m, PR_EXPIRY_TIME, FILETIME{1, 2});
  SetLong(m, PR_IMPORTANCE, 2);
  SetLong(m, PR_SENSITIVITY, 3);
  SetKeywords(m, {"Red", "Blue"});
  std::string entryId = Stored(m.GetMapiProp(), PR_ENTRYID);
  ASSERT_NE(entryId, "<none>");

  SetLong(m, PR_ICON_INDEX, 0x106);  // forwarded: no reply time
  // Each keyword is encoded with its zero byte, as in the Base64 cases, and the encoded keywords
  // are joined by semicolons.
  EXPECT_EQ(Written(m), "X-ARVO-ENTRYID: " + entryId +
                            "\r\nX-ARVO-KEYWORDS: UmVkAA==;Qmx1ZQA=\r\nX-ARVO-EXPIRY-TIME: 1 2\r\n"
                            "X-ARVO-IMPORTANCE: 2\r\nX-ARVO-SENSITIVITY: 3\r\n");
  SetLong(m, PR_ICON_INDEX, 0x105);
  // With icon index 0x105 the reply-time field, named with an underscore, comes right after the
  // entry ID.
  EXPECT_NE(Written(m).find("X-ARVO-ENTRYID: " + entryId + "\r\nX-ARVO_REPLYTIME: 4000000000 7\r\n"), std::string::npos);

  IMessagePtr bare = NewItem(nullptr);  // nothing set, not saved
  std::string written = Written(bare);
  EXPECT_EQ(written.find("X-ARVO-KEYWORDS"), std::string::npos);
  // rfind from position 0 checks that the text starts with the entry ID field, even for an
  // unsaved, empty item.
  EXPECT_EQ(written.rfind("X-ARVO-ENTRYID:", 0), 0u) << written;
}

TEST_F(HeadersTest, TakesOverTransportFieldsButNoPropertyHeadersOfAnOlderCopy) {
  IMessagePtr m = NewItem("IPM.Note");
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  m.SetStringProp(PR_TRANSPORT_MESSAGE_HEADERS,
                  "Received: from a by b\r\nSubject: old\r\nX-Spam-Flag: NO\r\nContent-Type: text/plain\r\n"
                  "X-ARVO-ENTRYID: 0011AABB\r\nX-ARVO_REPLYTIME: 1 2\r\nUser-Agent: other\r\n\r\n");
  std::string written = Written(m);
  // The kept transport fields stay in their original order and next to one another.
  EXPECT_NE(written.find("\r\nReceived: from a by b\r\nX-Spam-Flag: NO\r\nUser-Agent: other\r\n"), std::string::npos)
      << written;
  EXPECT_EQ(written.find("Subject"), std::string::npos);
  EXPECT_EQ(written.find("Content-Type"), std::string::npos);
  // The older copy's entry ID would make the server's search find that copy's item too.
  EXPECT_EQ(written.find("0011AABB"), std::string::npos) << written;
  // An entry ID or reply time from an older copy is dropped, not passed on.
  EXPECT_EQ(written.find("X-ARVO_REPLYTIME"), std::string::npos) << written;

  // Held wide, as a mail client files a received message: raw text outside ASCII is UTF-8.
  SetWide(m, PR_TRANSPORT_MESSAGE_HEADERS, "Received: from a by b\r\nX-Mailer: Почта 日本 é\r\n\r\n");
  written = Written(m);
  EXPECT_NE(written.find("\r\nReceived: from a by b\r\nX-Mailer: Почта 日本 é\r\n"), std::string::npos) << written;
}

TEST_F(HeadersTest, ReadsTheFieldsBackIntoANewMessage) {
  IMessagePtr m = Import(Crlf(
      "From: a@example.org\nSubject: s\nX-ARVO-KEYWORDS: YQA=;YgA=;!!!\nX-ARVO-EXPIRY-TIME: 4000000000 7\n"
      "X-Arvo-Importance: 2\nX-ARVO-SENSITIVITY: nonsense\nX-Kolab-Type: application/x-vnd.kolab.note\n\nbody\n"));
  // The two decodable keywords come back. The "!!!" piece is left out without failing the import.
  EXPECT_EQ(Stored(m.GetMapiProp(), Keywords()), "a|b|");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_EXPIRY_TIME), conversion_test::TimeText(FILETIME{4000000000u, 7}));
  // The field name matches here though its case differs from the written form.
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_IMPORTANCE), "2");
  // A value that is not a number is stored as 0.
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_SENSITIVITY), "0");
  EXPECT_EQ(m.GetNamedStringPropNoThrow(K_KOLAB_TYPE), "IPM.StickyNote");

  IMessagePtr other = Import(Crlf("From: a@example.org\nX-Kolab-Type: text/plain\nX-ARVO-KEYWORDS: ;\n\nbody\n"));
  EXPECT_EQ(other.GetNamedStringPropNoThrow(K_KOLAB_TYPE), "");
  // ";" splits into no pieces, so no keywords property is created.
  EXPECT_EQ(Stored(other.GetMapiProp(), Keywords()), "<none>");
  EXPECT_EQ(Stored(other.GetMapiProp(), PR_IMPORTANCE), "<none>");
}

}  // namespace
}  // namespace mailmapi_test

// Import of Internet messages into a real local store, checked property by property:
// bodies, envelope in several charsets, RFC 2231 file names, nested messages, Bcc, TNEF
// parts, signed mail, groupware items, and failures that must leave nothing saved.
#include "MailMapiTestSupport.h"

#include <utility>

#include "platform/mapi/tnef.h"
#include "platform/win/codepage.h"
#include "support/LargeText.h"

namespace mailmapi_test {
namespace {

using conversion_test::TimeText;
using conversion_test::Utc;

class ImportTest : public MailFixture {};

TEST_F(ImportTest, RealWorldShapedMessage) {
  IMessagePtr m = Import(Crlf(Fixture("shapes.eml")));
  IMAPIProp* p = m.GetMapiProp();
  EXPECT_EQ(Text(m, PR_SUBJECT), "Grüße aus Köln");
  EXPECT_EQ(Text(m, PR_SENDER_NAME), "Zdzisław Kowalski");
  EXPECT_EQ(Text(m, PR_SENT_REPRESENTING_NAME), "Zdzisław Kowalski");
  EXPECT_EQ(Stored(p, PR_SENDER_EMAIL_ADDRESS), "zk@example.pl");
  EXPECT_EQ(Stored(p, PR_SENT_REPRESENTING_ADDRTYPE), "SMTP");
  EXPECT_NE(Stored(p, PR_SENDER_ENTRYID), "<none>");
  EXPECT_EQ(Recipients(m),
            "1|Jörg Müller|joerg@example.org|SMTP\n"
            "1|plain@example.com|plain@example.com|SMTP\n"
            "2|Bob Smith|bob@example.com|SMTP\n");
  // multipart/alternative: the plain part in PR_BODY with its code page, the HTML beside it.
  EXPECT_EQ(Stored(p, PR_INTERNET_CPID), "1252");
  EXPECT_EQ(Text(m, PR_BODY), "Schöne Grüße,\r\nthe plain part.");
  EXPECT_NE(m.GetHtml().find("the <b>HTML</b> part."), std::string::npos);
  EXPECT_EQ(Stored(p, PR_MESSAGE_DELIVERY_TIME), TimeText(Utc(2006, 7, 6, 8)));
  EXPECT_EQ(Stored(p, PR_DELIVER_TIME), TimeText(Utc(2006, 7, 6, 8)));
  EXPECT_EQ(Stored(p, PR_CLIENT_SUBMIT_TIME), TimeText(Utc(2006, 7, 6, 8)));
  EXPECT_EQ(Stored(p, PR_IMAPSTORE_MESSAGE_FLAGS), "2");

  EXPECT_EQ(Attachments(m),
            "1|Grüße €.pdf|application/pdf|272\n"
            "1|Отчёт.txt|text/plain|11\n"
            "5|Privet.eml|message/rfc822|0\n");

  // The embedded message, imported in full, and the one inside it.
  IMessagePtr inner = Embedded(m, 2);
  ASSERT_TRUE(inner);
  EXPECT_EQ(Text(inner, PR_SUBJECT), "Привет");
  EXPECT_EQ(Text(inner, PR_SENDER_NAME), "Иван Петров");
  EXPECT_EQ(Recipients(inner), "1|Anna|anna@example.org|SMTP\n");
  EXPECT_EQ(inner.GetLongPropNoThrow(PR_MESSAGE_FLAGS) & 3, 3);  // read, unmodified
  EXPECT_EQ(Stored(inner.GetMapiProp(), PR_IMAPSTORE_MESSAGE_FLAGS), "3");
  EXPECT_EQ(Stored(inner.GetMapiProp(), PR_INTERNET_CPID), "20866");
  EXPECT_EQ(Stored(inner.GetMapiProp(), PR_MESSAGE_DELIVERY_TIME), TimeText(Utc(2006, 7, 5, 6, 30)));
  EXPECT_EQ(Attachments(inner), "5|forwarded.eml|message/rfc822|0\n1|data.csv|text/csv|8\n");
  IMessagePtr innermost = Embedded(inner, 0);
  ASSERT_TRUE(innermost);
  EXPECT_EQ(Text(innermost, PR_SUBJECT), "Innermost");
  // A UTF-8 body reads as the sender wrote it in the wide form, and in the ANSI code page in
  // the 8-bit form.
  EXPECT_EQ(Text(innermost, PR_BODY), "Tief drinnen – innermost.");
  EXPECT_EQ(innermost.GetBody(), "Tief drinnen \x96 innermost.");
}

TEST_F(ImportTest, BlindCopiesOfASentMessage) {
  IMessagePtr m = Import(Crlf(ReadFile(std::string(ARVOLIN_SOURCE_DIR) + "/tests/mail/fixtures/sent-bcc.eml")));
  EXPECT_EQ(Recipients(m),
            "1|Bob|bob@example.com|SMTP\n"
            "3|Jörg Müller|joerg@example.org|SMTP\n"
            "3|hidden@example.net|hidden@example.net|SMTP\n");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_INTERNET_CPID), "20127");  // the body's us-ascii
}

TEST_F(ImportTest, LoneHtmlBodyAndARecipientWithoutOneOffEntry) {
  book->failOneOff = S_OK;
  std::string text = Crlf(
      "From: a@example.org\nTo: x@example.org, y@example.org\nSubject: html\n"
      "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n<p>only html</p>\n");
  IMessagePtr m = Import(text);
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_BODY), "<none>");
  EXPECT_NE(m.GetHtml().find("<p>only html</p>"), std::string::npos);

  // The address book refuses every one-off entry: no recipients, the rest imported.
  book->failOneOff = MAPI_E_INVALID_PARAMETER;
  IMessagePtr none = Import(text);
  EXPECT_EQ(Recipients(none), "");
  EXPECT_EQ(Text(none, PR_SUBJECT), "html");
  EXPECT_EQ(Stored(none.GetMapiProp(), PR_SENDER_ENTRYID), "<none>");
}

// A mail with a TNEF part of the given bytes and a text file.
std::string MailWithTnef(const std::string& bytes) {
  mail::Message out;
  out.originator(mail::Address("a@example.org", "", ""));
  out.toRecipients().add(mail::Address("to@example.org", "To", ""));
  out.memoText(mail::Text("plain", "us-ascii"));
  mail::Attachment a;
  a.mediaType("application", "ms-tnef");
  a.fileName("winmail.dat");
  a.content(bytes);
  out.attachments().add(a);
  mail::Attachment other;
  other.mediaType("text", "plain");
  other.fileName("note.txt");
  other.content("note");
  out.attachments().add(other);
  mimepp::String text;
  out.serializeTo(text);
  return text;
}

TEST_F(ImportTest, TnefPartsRestoreTheirPropertiesAndABrokenOneStaysAsAFile) {
  // The stream another copy of the item carried.
  IMessagePtr source = NewItem("IPM.Note");
  SetWide(source, PR_SUBJECT, "from TNEF");
  SetLong(source, PR_SENSITIVITY, 2);
  ASSERT_EQ(source->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  mimepp::String tnef;
  ASSERT_EQ(EncodeTNEF(source, book.get(), tnef), S_OK);
  ASSERT_FALSE(tnef.empty());

  auto message = MailWithTnef;
  IMessagePtr m = Import(message(tnef));
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_SENSITIVITY), "2");
  EXPECT_EQ(Recipients(m), "1|To|to@example.org|SMTP\n");
  EXPECT_EQ(Attachments(m), "1|note.txt|text/plain|4\n");

  // A cut stream is refused; what it carried stays with the message as a file.
  IMessagePtr cut = Import(message(tnef.substr(0, tnef.size() / 2)));
  EXPECT_EQ(Stored(cut.GetMapiProp(), PR_SENSITIVITY), "<none>");
  EXPECT_EQ(Attachments(cut), "1|winmail.dat|application/octet-stream|" + std::to_string(tnef.size() / 2) +
                                  "\n1|note.txt|text/plain|4\n");
}

// A large TNEF part is read where it lies, its attachment's data left out (the file is a part of
// the mail of its own); a damaged or cut one is refused as a whole stream is.
TEST_F(ImportTest, ALargeTnefPartGivesItsPropertiesAndADamagedOneStaysAsAFile) {
  IMessagePtr source = NewItem("IPM.Note");
  SetWide(source, PR_SUBJECT, "large TNEF");
  SetLong(source, PR_SENSITIVITY, 2);
  std::string data;
  test_support::AppendLargeText(data, std::size_t{3} << 18, 88172645463325252ull);
  ComPtr<IAttach> attach;
  ASSERT_EQ(source.AddBinaryAttachment(data.data(), static_cast<ULONG>(data.size()), "big.bin", attach.Out(), nullptr),
            S_OK);
  ASSERT_EQ(attach->SaveChanges(0), S_OK);
  attach.Reset();
  ASSERT_EQ(source->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  mimepp::String encoded;
  ASSERT_EQ(EncodeTNEF(source, book.get(), encoded), S_OK);
  const std::string tnef(encoded.data(), encoded.size());
  const size_t inData = tnef.find(data.substr(data.size() / 2, 64));
  ASSERT_NE(inData, std::string::npos);

  IMessagePtr m = Import(MailWithTnef(tnef));
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_SENSITIVITY), "2");
  EXPECT_EQ(Attachments(m), "1|note.txt|text/plain|4\n");

  std::string damaged = tnef;
  damaged[inData] = static_cast<char>(damaged[inData] ^ 0x20);
  for (const std::string& broken : {damaged, tnef.substr(0, inData)}) {
    SCOPED_TRACE(broken.size() == tnef.size() ? "a byte of the data changed" : "cut in the data");
    IMessagePtr refused = Import(MailWithTnef(broken));
    EXPECT_EQ(Stored(refused.GetMapiProp(), PR_SENSITIVITY), "<none>");
    EXPECT_EQ(Attachments(refused), "1|winmail.dat|application/octet-stream|" + std::to_string(broken.size()) +
                                        "\n1|note.txt|text/plain|4\n");
  }
}

// A property's type as the store holds it and its bytes, read through its stream.
std::pair<ULONG, std::string> PropBytes(IMAPIProp* object, ULONG propId);

// A TNEF part's plain and HTML bodies are the message's where its MIME parts bring none, and
// give way to theirs otherwise. The TNEF part is large, so that it is read where it lies.
TEST_F(ImportTest, TnefBodiesStandWhereTheMimePartsBringNone) {
  std::string plain = "from the TNEF part\r\n";
  test_support::AppendLargeText(plain, std::size_t{1} << 17, 7);
  IMessagePtr source = NewItem("IPM.Note");
  SetWide(source, PR_SUBJECT, "bodies");
  SetWide(source, PR_BODY, plain);
  SPropValue html{CHANGE_PROP_TYPE(PR_BODY_HTML, PT_STRING8), 0, {}};
  html.Value.lpszA = const_cast<char*>("<p>from the TNEF part</p>");
  ASSERT_EQ(HrSetOneProp(source.GetMapiProp(), &html), S_OK);
  ASSERT_EQ(source->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  mimepp::String tnef;
  ASSERT_EQ(EncodeTNEF(source, book.get(), tnef), S_OK);
  const mimepp::String encoded = mimepp::encodeBase64(tnef);

  struct Case {
    const char* type;
    const char* body;
    std::string plain, html;
  } cases[] = {
      {"plain", "from the MIME part", "from the MIME part", "<p>from the TNEF part</p>"},
      {"html", "<p>from the MIME part</p>", plain, "<p>from the MIME part</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string text =
        Crlf(std::string("From: a@example.org\nTo: to@example.org\nSubject: bodies\nMIME-Version: 1.0\n"
                         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/") +
             c.type + "; charset=us-ascii\n\n" + c.body +
             "\n--b\nContent-Type: application/ms-tnef\nContent-Disposition: attachment; filename=winmail.dat\n"
             "Content-Transfer-Encoding: base64\n\n" +
             std::string(encoded.data(), encoded.size()) + "\n--b--\n");
    IMessagePtr m = Import(text);
    EXPECT_EQ(Text(m, PR_SUBJECT), "bodies");
    EXPECT_TRUE(Text(m, PR_BODY) == c.plain) << Text(m, PR_BODY).substr(0, 80);
    EXPECT_EQ(PropBytes(m.GetMapiProp(), PROP_ID(PR_BODY_HTML)).second, c.html);
    EXPECT_EQ(Attachments(m), "");
  }
}

std::pair<ULONG, std::string> PropBytes(IMAPIProp* object, ULONG propId) {
  LPSPropTagArray tags = nullptr;
  EXPECT_EQ(object->GetPropList(MAPI_UNICODE, &tags), S_OK);
  CMapiBuffer hold(tags);
  ULONG tag = 0;
  for (ULONG i = 0; tags && i < tags->cValues; ++i)
    if (PROP_ID(tags->aulPropTag[i]) == propId) tag = tags->aulPropTag[i];
  if (tag == 0) return {0, "<none>"};
  ComPtr<IStream> stream;
  EXPECT_EQ(object->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream.Out())), S_OK);
  std::string bytes;
  char chunk[1 << 16];
  for (ULONG n = 0; stream && SUCCEEDED(stream->Read(chunk, sizeof chunk, &n)) && n > 0;) bytes.append(chunk, n);
  return {PROP_TYPE(tag), bytes};
}

// Large bodies are decoded and converted a piece at a time on their way into the store: a
// quartet, an escape or a character that falls across two pieces must arrive whole all the
// same. Python's email package writes the mails; the shift moves where the pieces end. Each
// arrives alike from a text in memory and from a fetched one's file, which the store reads an
// undecoded narrow body from.
class LargeBodyTest : public MailFixture, public ::testing::WithParamInterface<bool> {
 protected:
  IMessagePtr Import(const std::string& text) { return GetParam() ? ImportFromFile(text) : MailFixture::Import(text); }
};

TEST_P(LargeBodyTest, LargeBodiesArriveWholeWhereverTheirPiecesEnd) {
  TempDir dir;
  std::string lines;
  for (int i = 0; lines.size() < (std::size_t{5} << 18); ++i)
    lines += "Zeile " + std::to_string(i) + ": a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 Grüße, €, 😀 und so fort\n";
  struct Case {
    const char* encoding;
    int shift;
  };
  for (const Case c : {Case{"8bit", 0}, Case{"8bit", 1}, Case{"8bit", 2}, Case{"base64", 0}, Case{"base64", 1},
                       Case{"base64", 2}, Case{"quoted-printable", 0}, Case{"quoted-printable", 1}}) {
    SCOPED_TRACE(std::string(c.encoding) + " shifted by " + std::to_string(c.shift));
    const std::string text = std::string(static_cast<std::size_t>(c.shift), 'x') + lines;
    std::ofstream(dir.file("text.txt"), std::ios::binary) << text;
    int status = -1;
    const std::string mail = RunCommand(
        "python3 -c 'import sys\nfrom email.message import EmailMessage\nfrom email import policy\n"
        "m = EmailMessage(policy=policy.SMTP)\nm[\"From\"] = \"a@example.org\"\nm[\"Subject\"] = \"large\"\n"
        "m.set_content(open(sys.argv[1], encoding=\"utf-8\").read(), charset=\"utf-8\", cte=sys.argv[2])\n"
        "sys.stdout.buffer.write(m.as_bytes())' " +
            dir.file("text.txt") + " " + c.encoding,
        &status);
    ASSERT_EQ(status, 0) << mail;
    ASSERT_GT(mail.size(), std::size_t{1} << 20) << "one piece would hold it all";
    IMessagePtr m = Import(mail);
    const auto [type, body] = PropBytes(m.GetMapiProp(), PROP_ID(PR_BODY));
    EXPECT_EQ(type, static_cast<ULONG>(PT_UNICODE));
    const std::u16string wide = Utf8ToUtf16(Crlf(text));
    EXPECT_TRUE(body == std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2))
        << body.size() << " bytes for " << wide.size() * 2;
  }

  // Plain ASCII, and bytes that are no UTF-8, stay 8-bit as they came; a text ends at its first
  // zero character, here in the second piece, narrow or wide.
  std::string ascii;
  test_support::AppendLargeText(ascii, std::size_t{3} << 19, 2463534242ull);
  std::string broken = ascii;
  broken[broken.size() / 2] = '\xFF';
  const std::size_t zeroAt = (std::size_t{1} << 20) + 4097;
  std::string asciiWithZero = ascii;
  asciiWithZero[zeroAt] = '\0';
  std::string wideWithZero = lines.substr(0, zeroAt) + '\0' + lines.substr(zeroAt);
  struct Narrow {
    std::string text, body;
  };
  for (const Narrow& c : {Narrow{ascii, ascii}, Narrow{broken, broken}, Narrow{asciiWithZero, ascii.substr(0, zeroAt)}}) {
    IMessagePtr m = Import("From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                           c.text);
    const auto [type, body] = PropBytes(m.GetMapiProp(), PROP_ID(PR_BODY));
    EXPECT_EQ(type, static_cast<ULONG>(PT_STRING8));
    EXPECT_TRUE(body == c.body) << body.size() << " bytes for " << c.body.size();
  }
  // Wide, though the first piece is ASCII and was on its way in narrow; ended by a zero before
  // the byte that makes it wide, too.
  struct Wide {
    std::string text, body;
  };
  for (const Wide& c :
       {Wide{Crlf(wideWithZero), Crlf(lines.substr(0, zeroAt))}, Wide{ascii + "\xC3\xA9", ascii + "\xC3\xA9"},
        Wide{asciiWithZero + "\xC3\xA9", ascii.substr(0, zeroAt)}}) {
    IMessagePtr m = Import(
        "From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
        c.text);
    const auto [type, body] = PropBytes(m.GetMapiProp(), PROP_ID(PR_BODY));
    EXPECT_EQ(type, static_cast<ULONG>(PT_UNICODE));
    const std::u16string wide = Utf8ToUtf16(c.body);
    EXPECT_TRUE(body == std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2))
        << body.size() << " bytes for " << wide.size() * 2;
  }
}

INSTANTIATE_TEST_SUITE_P(TextWhere, LargeBodyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InAFile" : "InMemory"; });

// A fetched message's large parts that need no decoding are read from its file by the store, not
// copied: a narrow plain or HTML body up to its first zero byte, and an 8-bit attachment. What
// needs decoding or turns wide is written as ever.
TEST_F(ImportTest, UndecodedPartsOfAFetchedMessageAreReadFromItsFile) {
  std::string ascii;
  test_support::AppendLargeText(ascii, std::size_t{3} << 19, 88172645463325252ull);
  std::string withZero = ascii;
  withZero[ascii.size() / 2] = '\0';
  const std::string head = "From: a@example.org\r\nSubject: large\r\nMIME-Version: 1.0\r\n";
  const std::string mixed = head +
                            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                            "Content-Type: text/html; charset=us-ascii\r\n\r\n" +
                            withZero +
                            "\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n"
                            "Content-Disposition: attachment; filename=large.txt\r\n\r\n" +
                            ascii + "\r\n--b--\r\n";
  int held = 0;
  IMessagePtr m = ImportFromFile(mixed, &held);
  EXPECT_EQ(held, 2) << "the HTML body and the attachment";
  EXPECT_TRUE(PropBytes(m.GetMapiProp(), PROP_ID(PR_BODY_HTML)).second == ascii.substr(0, ascii.size() / 2));
  EXPECT_TRUE(PropBytes(Attachment(m, 0).get(), PROP_ID(PR_ATTACH_DATA_BIN)).second == ascii);

  struct Case {
    const char* name;
    std::string body;
    int held;
  };
  const Case cases[] = {
      {"ASCII, 7bit", "Content-Transfer-Encoding: 7bit\r\n\r\n" + ascii, 1},
      {"not ASCII: wide", "Content-Transfer-Encoding: 8bit\r\n\r\n" + ascii + "\xC3\xA9", 0},
      {"base64: decoded", "Content-Transfer-Encoding: base64\r\n\r\n" + std::string(mimepp::encodeBase64(ascii)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IMessagePtr plain = ImportFromFile(head + "Content-Type: text/plain; charset=utf-8\r\n" + c.body, &held);
    EXPECT_EQ(held, c.held);
    EXPECT_FALSE(PropBytes(plain.GetMapiProp(), PROP_ID(PR_BODY)).second.empty());
  }
}

TEST_F(ImportTest, SignedMailKeepsItsSignedPart) {
  std::string text = Crlf(ReadFile(std::string(ARVOLIN_SOURCE_DIR) + "/tests/mail/fixtures/signed.eml"));
  IMessagePtr m = Import(text);
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_MESSAGE_CLASS), "IPM.Note.SMIME.MultipartSigned");
  std::string rows = Attachments(m);
  EXPECT_EQ(rows.rfind("1||multipart/signed|", 0), 0u) << rows;
}

// Embedded messages nested deeper than the limit stay as message text: a hostile nesting
// cannot drive the import's recursion.
TEST_F(ImportTest, NestingOfEmbeddedMessagesIsBounded) {
  std::string text = "From: level0@example.org\nSubject: level 0\n\nbottom\n";
  const int levels = CMailMAPI::kMaxEmbeddingDepth + 4;
  for (int i = 1; i <= levels; ++i) {
    text = "From: level" + std::to_string(i) + "@example.org\nSubject: level " + std::to_string(i) +
           "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
           std::to_string(i) + "\nContent-Type: text/plain\n\ntext\n--b" + std::to_string(i) +
           "\nContent-Type: message/rfc822\n\n" + text + "--b" + std::to_string(i) + "--\n";
  }
  IMessagePtr m = Import(Crlf(text));
  IMessagePtr current = m;
  for (int depth = 1; depth <= CMailMAPI::kMaxEmbeddingDepth; ++depth) {
    current = Embedded(current, 0);
    ASSERT_TRUE(current) << depth;
    EXPECT_EQ(Text(current, PR_SUBJECT), "level " + std::to_string(levels - depth));
  }
  std::string rows = Attachments(current);
  EXPECT_EQ(rows.rfind("1||message/rfc822|", 0), 0u) << rows;
  std::string kept = Stored(Attachment(current, 0).get(), PR_ATTACH_DATA_BIN);
  EXPECT_NE(kept, "<none>");
}

class GroupwareImportTest : public MailFixture {
 protected:
  std::string ItemMessage(const std::string& kind, const std::string& xml, const std::string& header = "") {
    return Crlf("From: me@example.org\nSubject: uid-1\n" + header +
                "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"k\"\n\n--k\n"
                "Content-Type: text/plain\n\nThis is a Kolab item.\n--k\n"
                "Content-Type: application/x-vnd.kolab." +
                kind + "; name=\"" + kind + ".xml\"\nContent-Disposition: attachment; filename=\"" + kind +
                ".xml\"\n\n" + xml + "\n--k\nContent-Type: image/png; name=\"photo.png\"\n"
                "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--k--\n");
  }
};

TEST_F(GroupwareImportTest, AnEventInAMailFolderIsReadFromItsDocument) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event version=\"1.0\"><uid>e1</uid>"
      "<summary>Planung \xe2\x82\xac</summary><start-date>2010-06-30T09:00:00Z</start-date>"
      "<end-date>2010-06-30T10:00:00Z</end-date></event>";
  IMessagePtr m = Import(ItemMessage("event", xml, "X-Kolab-Type: application/x-vnd.kolab.event\n"), "IPF.Note");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_MESSAGE_CLASS), "IPM.Appointment");
  EXPECT_EQ(Value(m, "Subject"), "W:Planung €");
  EXPECT_EQ(Value(m, "CalStart"), "2010-06-30T09:00:00Z");
  // The document is not kept as a file; the item's own attachment is.
  EXPECT_EQ(Attachments(m), "1|photo.png|image/png|8\n");
  // No envelope, body or dates of the carrier message.
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_SENDER_EMAIL_ADDRESS), "<none>");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_MESSAGE_DELIVERY_TIME), "<none>");
  EXPECT_EQ(Recipients(m), "");
}

TEST_F(GroupwareImportTest, AContactGetsItsDerivedFields) {
  auto contact = [](const std::string& preferred) {
    return "<?xml version=\"1.0\"?><contact version=\"1.0\"><uid>c1</uid><name><last-name>Ömer</last-name></name>"
           "<address><type>home</type><street>Ring 1</street><locality>Köln</locality>"
           "<postal-code>50667</postal-code><country>DE</country></address>" +
           preferred + "</contact>";
  };
  auto mailing = [&](const IMessagePtr& m, ULONG tag) { return Stored(m.GetMapiProp(), CHANGE_PROP_TYPE(tag, PT_UNICODE)); };

  IMessagePtr m = Import(ItemMessage("contact", contact("")), "IPF.Contact");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_MESSAGE_CLASS), "IPM.Contact");
  EXPECT_EQ(Stored(m.GetMapiProp(), Named(PSETID_Address, 0x8005, PT_UNICODE)), "W:Ömer, ");
  EXPECT_EQ(Stored(m.GetMapiProp(), Named(PSETID_Address, 0x801B, PT_UNICODE)), "W:\r\n  \r\n");
  EXPECT_EQ(Stored(m.GetMapiProp(), Named(PSETID_Address, 0x801A, PT_UNICODE)), "W:Ring 1\r\n50667 Köln \r\nDE");
  // No mailing address chosen: the mailing fields are emptied.
  EXPECT_EQ(mailing(m, PR_POSTAL_ADDRESS), "W:");
  EXPECT_EQ(mailing(m, PR_LOCALITY), "W:");

  IMessagePtr home = Import(ItemMessage("contact", contact("<preferred-address>home</preferred-address>")), "IPF.Contact");
  EXPECT_EQ(mailing(home, PR_LOCALITY), "W:Köln");
  EXPECT_EQ(mailing(home, PR_STREET_ADDRESS), "W:Ring 1");
  EXPECT_EQ(mailing(home, PR_POSTAL_ADDRESS), "W:Ring 1\r\n50667 Köln \r\nDE");
}

// A contact from the server is listed by its subject, which documents do not carry: by its
// full name, as the machine that made it lists it, else by the name of its parts. Names in
// Chinese, Japanese and Korean run family name first, without a comma or blank, in the made-up
// file-as name too.
TEST_F(GroupwareImportTest, AContactGetsItsSubjectDisplayNameAndFileAsName) {
  struct Case {
    const char* name;
    const char* subject;
    const char* displayName;
    const char* fileAs;
  } cases[] = {
      {"<name><given-name>Ann</given-name><last-name>Lee</last-name><full-name>Dr. Ann Lee</full-name></name>",
       "W:Dr. Ann Lee", "W:Dr. Ann Lee", "W:Lee, Ann"},
      {"<name><given-name>Ann</given-name><middle-names>B.</middle-names><last-name>Lee</last-name></name>",
       "W:Ann B. Lee", "W:Ann B. Lee", "W:Lee, Ann"},
      {"<name><last-name>Berg</last-name></name>", "W:Berg", "W:Berg", "W:Berg, "},
      {"<name><full-name>Łukasz Ömer</full-name></name>", "W:Łukasz Ömer", "W:Łukasz Ömer", "W:"},
      {"<name><given-name>小明</given-name><last-name>王</last-name><full-name>王小明</full-name></name>",
       "W:王小明", "W:王小明", "W:王小明"},
      {"<name><given-name>太郎</given-name><last-name>山田</last-name></name>", "W:山田太郎", "W:山田太郎",
       "W:山田太郎"},
      {"<name><given-name>민수</given-name><last-name>김</last-name></name>", "W:김민수", "W:김민수", "W:김민수"},
      {"<name><given-name>𠀋</given-name><last-name>李</last-name></name>", "W:李𠀋", "W:李𠀋", "W:李𠀋"},
      {"<organization>Lee &amp; Söhne</organization>", "<none>", "<none>", "W:"},
  };
  for (const Case& c : cases) {
    std::string xml = std::string("<contact version='1.0'><uid>c1</uid>") + c.name + "</contact>";
    IMessagePtr m = Import(ItemMessage("contact", xml), "IPF.Contact");
    EXPECT_EQ(Stored(m.GetMapiProp(), PR_SUBJECT_W), c.subject) << xml;
    EXPECT_EQ(Stored(m.GetMapiProp(), PR_DISPLAY_NAME_W), c.displayName) << xml;
    EXPECT_EQ(Stored(m.GetMapiProp(), Named(PSETID_Address, 0x8005, PT_UNICODE)), c.fileAs) << xml;
  }
}

TEST_F(GroupwareImportTest, APlainMailInAContactsFolderBringsOnlyItsAttachments) {
  IMessagePtr m = Import(Crlf("From: a@example.org\nSubject: hello\nMIME-Version: 1.0\n"
                              "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nhi\n"
                              "--b\nContent-Type: text/plain; name=\"a.txt\"\n\nfile\n--b--\n"),
                         "IPF.Contact");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_SUBJECT), "<none>");
  EXPECT_EQ(Stored(m.GetMapiProp(), PR_BODY), "<none>");
  EXPECT_EQ(Attachments(m), "1|a.txt|text/plain|4\n");
}

// A document that cannot be read fails the import and nothing reaches the folder: a stub
// saved as if it had arrived would later be uploaded over the server's copy.
TEST_F(GroupwareImportTest, ABrokenDocumentFailsTheImportAndNothingIsSaved) {
  for (const char* xml : {"<contact version='1.0'><uid>x", "<dokument version='1.0'/>", "not xml at all"}) {
    mail::Message parsed;
    std::string text = ItemMessage("contact", xml);
    parsed.parseFrom(text);
    {
      IMessagePtr m = NewItem(nullptr);
      HRESULT hr = CMailMAPI(table.get()).ImportMimeMessage(m, book.get(), parsed, "IPF.Contact", text);
      EXPECT_EQ(hr, MAPI_E_CORRUPT_DATA) << xml;
    }
    ULONG count = 99;
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    ASSERT_EQ(contents->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 0u) << xml;
  }
}

}  // namespace
}  // namespace mailmapi_test

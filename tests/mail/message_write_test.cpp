// Writing: header order and spelling, transfer encodings, attachments, raw-body mode, and
// parse(write(m)) for a table of messages.
#include "mail/Message.h"
#include "mail/charset.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include "support/TempDir.h"

namespace {

using mailtest::Lf;

// Lists the names in the first header block. It stops at the first empty line or where no CRLF
// follows, skips folded continuation lines, and takes the text before the colon, or the whole line
// when there is none. For "A: 1\r\n b\r\nB: 2\r\n\r\nx" it gives A and B.
std::vector<std::string> FieldNames(const std::string& block) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    if (eol == pos || eol == std::string::npos) break;
    std::string line = block.substr(pos, eol - pos);
    if (line[0] != ' ' && line[0] != '\t') names.push_back(line.substr(0, line.find(':')));
    pos = eol + 2;
  }
  return names;
}

// Field names of every header block: the message's and each part's.
std::vector<std::string> FieldNamesOfAllParts(const std::string& text) {
  std::vector<std::string> names;
  size_t pos = 0;
  bool inHeader = true;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::string line = text.substr(pos, eol - pos);
    if (inHeader) {
      if (line.empty()) {
        inHeader = false;
      } else if (line[0] != ' ' && line[0] != '\t') {
        names.push_back(line.substr(0, line.find(':')));
      }
    } else if (line.rfind("--", 0) == 0) {
      inHeader = true;
    }
    pos = eol + 2;
  }
  return names;
}

std::string Serialize(mail::Message& m) {
  std::string out;
  m.serializeTo(out);
  return out;
}

// Every line ends in CRLF, and header fields are 7-bit: what a strict IMAP server accepts.
void ExpectWireClean(const std::string& text) {
  // Each LF must follow a CR and each CR must precede an LF; the ASSERTs end the check at the
  // first bare byte found.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    if (text[i] == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  // With no empty line the whole text counts as the header block, since find gives npos and substr
  // then takes everything.
  std::string head = text.substr(0, text.find("\r\n\r\n"));
  for (char c : head) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "8-bit header byte";
}

// A base message with an 8-bit sender name and an 8-bit Cc name, a To name that needs quoting for
// its comma, and an 8-bit subject and body. Date and submit time use a zone of 120 minutes,
// written as +0200.
mail::Message Sample() {
  mail::Message m;
  m.originator(mail::Address("joerg@example.org", "J\xf6rg M\xfcller", "iso-8859-1"));
  m.toRecipients().add(mail::Address("a@example.com", "", ""));
  m.toRecipients().add(mail::Address("b@example.com", "Smith, Bob", "us-ascii"));
  m.ccRecipients().add(mail::Address("c@example.com", "\xd0\x96\xd0\xb5\xd0\xbd\xd1\x8f", "UTF-8"));
  m.subject(mail::Text("Gr\xfc\xdf" "e", "ISO-8859-1"));
  m.date().setValues(2006, 7, 6, 10, 0, 0, 120);
  m.submit().setValues(2006, 7, 6, 9, 59, 58, 120);
  m.memoText(mail::Text("caf\xe9\r\n", "ISO-8859-1"));
  return m;
}

TEST(Write, HeaderOrderAndSpelling) {
  mail::Message m = Sample();
  m.bccRecipients().add(mail::Address("hidden@example.com", "", ""));
  // A field set on the message's own headers before writing comes out first, ahead of every
  // generated field.
  m.mimeMessage().headers().setFieldBody("User-Agent", "ZEMTRA Arvolin  1.1.0106");
  mail::Attachment a;
  a.mediaType("image", "png");
  a.content("PNG");
  m.attachments().add(a);
  std::string out = Serialize(m);
  ExpectWireClean(out);
  // Bcc is written too, and the top-level Content-Type is the multipart one because of the image
  // attachment.
  EXPECT_EQ(FieldNames(out), (std::vector<std::string>{"User-Agent", "Mime-Version", "From", "To", "Cc", "Bcc",
                                                       "Subject", "Date", "X-ARVO_CLIENT_SUBMIT", "Message-ID",
                                                       "Content-Type"}));
  EXPECT_NE(out.find("\r\nMime-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(out.find("From: =?iso-8859-1?"), std::string::npos);
  EXPECT_NE(out.find("To: a@example.com, \"Smith, Bob\" <b@example.com>\r\n"), std::string::npos);
  EXPECT_NE(out.find("Cc: =?UTF-8?"), std::string::npos);
  EXPECT_NE(out.find("Bcc: hidden@example.com\r\n"), std::string::npos);
  EXPECT_NE(out.find("Subject: =?ISO-8859-1?"), std::string::npos);
  EXPECT_NE(out.find("Date: Thu, 06 Jul 2006 10:00:00 +0200\r\n"), std::string::npos);
  EXPECT_NE(out.find("X-ARVO_CLIENT_SUBMIT: Thu, 06 Jul 2006 09:59:58 +0200\r\n"), std::string::npos);
  // Generated multipart and main-text types are spelled with capitals, Multipart/Mixed and
  // Text/Plain.
  EXPECT_NE(out.find("Content-Type: Multipart/Mixed; boundary="), std::string::npos);
  EXPECT_NE(out.find("Content-Type: Text/Plain; charset=ISO-8859-1\r\n"), std::string::npos);
}

TEST(Write, AlternativeLabelsAndMultipartSpelling) {
  mail::Message m = Sample();
  m.memoText(mail::Text("<p>x</p>", "US-ASCII"));
  m.alternateMemoText(mail::Text("x", "US-ASCII"));
  std::string out = Serialize(m);
  EXPECT_NE(out.find("Content-Type: Multipart/Alternative; boundary="), std::string::npos);
  size_t plain = out.find("Content-Type: Text/Plain; charset=US-ASCII");
  // memoText holds the HTML here, yet the plain part is written first; the HTML part's type is
  // spelled Text/html.
  size_t html = out.find("Content-Type: Text/html; charset=US-ASCII");
  ASSERT_NE(plain, std::string::npos);
  ASSERT_NE(html, std::string::npos);
  EXPECT_LT(plain, html);

  // A default-constructed attachment has no media type set.
  m.attachments().add(mail::Attachment());
  out = Serialize(m);
  // An attachment without a media type goes out as generic bytes, not as "/".
  EXPECT_NE(out.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  size_t mixed = out.find("Content-Type: Multipart/Mixed");
  size_t alt = out.find("Content-Type: Multipart/Alternative");
  ASSERT_NE(mixed, std::string::npos);
  // With an attachment, the alternative pair nests inside the mixed part, so its type comes later
  // in the text.
  EXPECT_GT(alt, mixed);
}

TEST(Write, ChooseTransferEncodingTable) {
  struct Row {
    const char* text;
    const char* charset;
    int expected;
  };
  // 66 is base64 and 81 is quoted-printable, as the MainTextEncodings rows show; 0 is none.
  // US-ASCII gets 0 even with a byte above 0x7F, and UTF-8 gets base64 even for plain text. The
  // windows-125x rows and ISO-8859-1 to -4 and -9 get quoted-printable for an 8-bit byte, a line
  // break or a tab. ISO-8859-5 and -15 get base64 for 8-bit text. Empty text gets 0.
  const Row rows[] = {
      {"plain", "US-ASCII", 0},        {"caf\xe9", "us-ascii", 0},     {"plain", "UTF-8", 66},
      {"plain", "windows-1252", 0},    {"caf\xe9", "windows-1252", 81}, {"two\r\nlines", "Windows-1250", 81},
      {"\xcf\xf0\xe8", "windows-1251", 81}, {"plain", "windows-1258", 0},
      {"plain", "ISO-8859-1", 0},      {"two\r\nlines", "ISO-8859-1", 81},
      {"tab\there", "iso-8859-2", 81}, {"caf\xe9", "ISO-8859-3", 81},  {"caf\xe9", "ISO-8859-4", 81},
      {"caf\xe9", "ISO-8859-9", 81},   {"caf\xe9", "ISO-8859-5", 66},  {"plain", "ISO-8859-15", 0},
      {"caf\xe9", "ISO-8859-15", 66},  {"", "ISO-8859-1", 0},
  };
  mail::Message m;
  // One Message is reused and nothing else is set on it between rows.
  for (const auto& r : rows) EXPECT_EQ(m.chooseTransferEncoding(mail::Text(r.text, r.charset)), r.expected) << r.text << " " << r.charset;
}

TEST(Write, MainTextEncodings) {
  struct Row {
    const char* text;
    const char* charset;
    int forced;
    const char* cte;  // "" for none
    const char* body;
  };
  // A forced value of -1 leaves the choice to the message; any other value goes into
  // memoTextEncoding and decides for a main text without attachments. A lone LF becomes CRLF in
  // the encoded body. The single byte x encodes to two base64 characters plus two padding signs.
  const Row rows[] = {
      {"caf\xe9\n", "ISO-8859-1", -1, "quoted-printable", "caf=E9\r\n"},
      {"caf\xc3\xa9\n", "UTF-8", -1, "base64", "Y2Fmw6kK\r\n"},
      {"one line", "ISO-8859-1", -1, "", "one line"},
      {"one line", "UTF-8", 81, "quoted-printable", "one line"},
      {"x", "US-ASCII", 66, "base64", "eA==\r\n"},
  };
  for (const auto& r : rows) {
    mail::Message m;
    m.memoTextEncoding = r.forced;
    m.memoText(mail::Text(r.text, r.charset));
    std::string out = Serialize(m);
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    // A single-part message spells its type in lower case, text/plain, unlike the capitalised type
    // of a part.
    EXPECT_NE(head.find(std::string("Content-Type: text/plain; charset=") + r.charset + "\r\n"), std::string::npos)
        << head;
    if (*r.cte) {
      EXPECT_NE(head.find(std::string("Content-Transfer-Encoding: ") + r.cte + "\r\n"), std::string::npos) << r.text;
    } else {
      EXPECT_EQ(head.find("Content-Transfer-Encoding"), std::string::npos) << r.text;
    }
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), r.body) << r.text;
  }
}

// Text in a Windows code page travels like ISO-8859 text: plain ASCII unencoded, anything
// else quoted-printable, and a reader gets the characters back under the charset's label.
TEST(Write, WindowsCodePageTextIsReadBack) {
  struct Row {
    const char* text;
    const char* charset;
    const char* cte;  // "" for none
    const char* utf8;
  };
  const Row rows[] = {
      {"Just ASCII", "windows-1252", "", "Just ASCII"},
      {"Preis: 5 \x80\r\n\x84Zitat\x93\r\n", "windows-1252", "quoted-printable",
       "Preis: 5 \xe2\x82\xac\n\xe2\x80\x9eZitat\xe2\x80\x9c\n"},
      {"\xcf\xf0\xe8\xe2\xe5\xf2\r\n", "windows-1251", "quoted-printable",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n"},
  };
  // Python decodes each written body under its charset label; Lf drops the CRs so the result
  // compares with the expected UTF-8.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    mail::Message m = Sample();
    m.memoText(mail::Text(r.text, r.charset));
    std::string out = Serialize(m);
    ExpectWireClean(out);
    std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find(std::string("charset=") + r.charset + "\r\n"), std::string::npos) << head;
    if (*r.cte) {
      EXPECT_NE(head.find(std::string("Content-Transfer-Encoding: ") + r.cte + "\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(head.find("Content-Transfer-Encoding"), std::string::npos);
    }
    auto py = mailtest::PythonFieldsOfText(out);
    ASSERT_EQ(py["body"].size(), 1u);
    EXPECT_EQ(Lf(py["body"][0]), r.utf8);
  }
}

TEST(Write, ForcedEncodingIgnoredWithAttachmentsAndCallerContentTypeKept) {
  mail::Message m;
  m.memoTextEncoding = 81;
  m.memoText(mail::Text("caf\xc3\xa9", "UTF-8"));
  m.attachments().add(mail::Attachment());
  std::string out = Serialize(m);
  // The forced 81 is not used once there are attachments: the UTF-8 text part is written base64,
  // as it is without forcing.
  size_t part = out.find("Content-Type: Text/Plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64");
  EXPECT_NE(part, std::string::npos);

  mail::Message own;
  // With the caller's Content-Type present, the writer adds no text/plain type of its own.
  own.mimeMessage().headers().setFieldBody("Content-Type", "application/x-vnd.kolab.note");
  own.memoText(mail::Text("x", "UTF-8"));
  out = Serialize(own);
  // Unchanged, without a charset, and where the caller created it.
  EXPECT_EQ(out.rfind("Content-Type: application/x-vnd.kolab.note\r\nMime-Version: 1.0\r\n", 0), 0u);
  EXPECT_EQ(out.find("charset"), std::string::npos);
}

TEST(Write, AttachmentParts) {
  mail::Message m = Sample();
  mail::Attachment rfc822;
  rfc822.mediaType("message", "rfc822");
  rfc822.content("From: x@example.com\r\nSubject: s\r\n\r\nbody\r\n");
  mail::Attachment image;
  image.mediaType("image", "png");
  image.fileName("logo.png");
  image.disposition("inline");
  image.content(std::string("\x89PNG\0\x01", 6));
  mail::Attachment qp;
  qp.mediaType("text", "plain");
  qp.transferEncoding = 81;
  qp.content("na\xefve\r\n");
  m.attachments().add(rfc822);
  m.attachments().add(image);
  m.attachments().add(qp);
  std::string out = Serialize(m);
  ExpectWireClean(out);
  // A message/rfc822 attachment gets no transfer encoding and its text goes out as given; a part
  // with no disposition set is marked attachment.
  EXPECT_NE(out.find("Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\nFrom: x@example.com"),
            std::string::npos);
  // The six PNG bytes form two full base64 groups, hence eight characters and no padding; the file
  // name appears both as name and as filename.
  EXPECT_NE(out.find("Content-Type: image/png; name=logo.png\r\nContent-Transfer-Encoding: base64\r\n"
                     "Content-Disposition: inline; filename=logo.png\r\n\r\niVBORwAB\r\n"),
            std::string::npos);
  // transferEncoding 81 on the attachment makes its part quoted-printable, so the byte above 0x7F
  // is written as =EF.
  EXPECT_NE(out.find("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                     "Content-Disposition: attachment\r\n\r\nna=EFve\r\n"),
            std::string::npos);
}

// Bodies go out a piece at a time; at and around the pieces' edges (base64 lines, a CR LF
// split between two pieces, lone CRs and LFs) the text is what encoding it whole gives.
TEST(Write, BodiesWrittenInPiecesAreEncodedAsWhole) {
  // Collects each piece handed to the sink and counts the calls, so the test sees both the joined
  // text and that it came in more than one piece.
  struct Pieces : mimepp::Sink {
    std::string text;
    int writes = 0;
    void write(std::string_view bytes) override {
      text.append(bytes);
      ++writes;
    }
  };
  // kPiece bytes make exactly 4096 base64 lines of 57 input bytes each; the sizes below sit on,
  // just before and just after that mark.
  constexpr std::size_t kPiece = 57 * 4096;
  std::string bytes;
  // Gives varied byte values rather than a short repeating run, so both encoders see mixed input.
  for (std::size_t i = 0; i < 2 * kPiece + 100; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  // Sizes 0 and 1 cover the empty and tiny cases; each result must equal encoding the whole
  // content in one call.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 100}) {
    SCOPED_TRACE(size);
    const std::string_view content(bytes.data(), size);
    Pieces base64;
    mimepp::writeEncoded(base64, content, 66);
    EXPECT_EQ(base64.text, mimepp::encodeBase64(content));
    Pieces qp;
    mimepp::writeEncoded(qp, content, 81);
    EXPECT_EQ(qp.text, mimepp::encodeQuotedPrintable(content));
  }
  for (std::size_t at : {kPiece - 2, kPiece - 1, kPiece}) {
    // At kPiece - 1 a two-byte CRLF straddles the kPiece mark. Encoding 0 only converts line ends,
    // so the output must equal toCrlf of the whole text, lone CRs and LFs included.
    for (const char* end : {"\r\n", "\r", "\n", "\r\r\n"}) {
      std::string text(2 * kPiece, 'a');
      text.replace(at, std::char_traits<char>::length(end), end);
      SCOPED_TRACE(std::to_string(at) + (end[0] == '\r' ? " CR" : " LF"));
      Pieces crlf;
      mimepp::writeEncoded(crlf, text, 0);
      EXPECT_TRUE(crlf.text == mimepp::toCrlf(text));
      // More than one write shows that the 2 * kPiece bytes really went out in pieces.
      EXPECT_GT(crlf.writes, 1);
    }
  }
}

// File names beyond ASCII leave as RFC 2231 parameters, text attachments name their charset,
// and a reader gets the names back.
TEST(Write, NonAsciiAttachmentNamesAreEncoded) {
  mail::Message m = Sample();
  mail::Attachment a;
  a.mediaType("text", "plain");
  // Naming the charset on a text attachment puts it into the Content-Type ahead of the encoded
  // name parameter.
  a.charset("ISO-8859-1");
  a.fileName("Bericht f\xc3\xbcr K\xc3\xb6ln.txt");
  a.content("caf\xe9");
  m.attachments().add(a);
  mail::Attachment ansi;  // a name in the ANSI code page
  ansi.mediaType("application", "pdf");
  ansi.fileName("R\xe9sum\xe9.pdf");
  ansi.content("%PDF");
  m.attachments().add(ansi);
  std::string out = Serialize(m);
  ExpectWireClean(out);
  EXPECT_NE(out.find("Content-Type: text/plain; charset=ISO-8859-1;"), std::string::npos);
  // The starred parameter forms carry the encoded names.
  EXPECT_NE(out.find("name*="), std::string::npos);
  EXPECT_NE(out.find("filename*="), std::string::npos);

  mail::Message back;
  back.parseFrom(out);
  ASSERT_EQ(back.attachments().count(), 2);
  EXPECT_EQ(back.attachments().get(0)->fileName(), "Bericht f\xc3\xbcr K\xc3\xb6ln.txt");
  // The name given in the ANSI code page comes back as UTF-8.
  EXPECT_EQ(back.attachments().get(1)->fileName(), "R\xc3\xa9sum\xc3\xa9.pdf");

  std::string path = test_support::TempPattern("mail_write_");
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  close(fd);
  // Python reads the written file and prints the attachment names joined by '|'; print adds the
  // final newline that the expected text ends with.
  std::string names = mailtest::Capture(
      "/usr/bin/python3 -c \"import email,sys;from email import policy;"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=policy.default);"
      "print('|'.join(p.get_filename() or '' for p in m.iter_attachments()))\" " + path);
  unlink(path.c_str());
  EXPECT_EQ(names, "Bericht f\xc3\xbcr K\xc3\xb6ln.txt|R\xc3\xa9sum\xc3\xa9.pdf\n");
}

TEST(Write, RawBodyModeWritesHeadersThenRawBody) {
  mail::Message m = Sample();
  // With isRawBody set, rawBody is written after the message's own header fields, and the added
  // attachment produces no Content-Type.
  m.isRawBody = true;
  m.rawBody = "MIME-Version: 1.0\r\nContent-Type: multipart/signed; boundary=s\r\n\r\n--s\r\nsigned\r\n--s--\r\n";
  mail::Attachment ignored;
  m.attachments().add(ignored);
  std::string out = Serialize(m);
  ASSERT_GE(out.size(), m.rawBody.size());
  EXPECT_EQ(out.substr(out.size() - m.rawBody.size()), m.rawBody);
  std::string head = out.substr(0, out.size() - m.rawBody.size());
  EXPECT_EQ(head.find("Message-ID"), std::string::npos);
  EXPECT_EQ(head.find("Content-Type"), std::string::npos);
  // The submit-time field is the last one written: no Message-ID or Content-Type follows, since
  // rawBody brings its own header lines.
  EXPECT_EQ(FieldNames(head).back(), "X-ARVO_CLIENT_SUBMIT");
}

// The stored signed entity brings its own MIME-Version; the message carries it once, and a
// reader sees the signed body as the message's.
TEST(Write, RawBodyModeWritesOneMimeVersion) {
  mail::Message parsed;
  parsed.parseFrom(mailtest::ReadFile(mailtest::FixturePath("signed.eml")));
  ASSERT_EQ(parsed.attachments().count(), 1);
  struct Row {
    std::string rawBody;
    int ours;  // Mime-Version fields written before the raw body
  };
  // A MIME-Version in rawBody's own header block, in any letter case, stops the writer from adding
  // Mime-Version; one that appears only in rawBody's body does not.
  const Row rows[] = {
      {parsed.attachments().get(0)->content(), 0},
      {"mime-version: 1.0\r\nContent-Type: text/plain\r\n\r\nx\r\n", 0},
      {"Content-Type: text/plain\r\n\r\nMIME-Version: 1.0 in the body\r\n", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rawBody.substr(0, 40));
    mail::Message m = Sample();
    m.isRawBody = true;
    m.rawBody = r.rawBody;
    std::string out = Serialize(m);
    EXPECT_EQ(out.substr(out.size() - r.rawBody.size()), r.rawBody);
    // Names are taken only from the text before rawBody, so a MIME-Version inside rawBody is not
    // counted here.
    auto names = FieldNames(out.substr(0, out.size() - r.rawBody.size()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "Mime-Version"), r.ours);
    auto py = mailtest::PythonFieldsOfText(out);
    EXPECT_EQ(py["mime-version"], std::vector<std::string>{"1"});
  }
  // Written with the stored signed entity, the message reads as multipart/signed to Python.
  mail::Message m = Sample();
  m.isRawBody = true;
  m.rawBody = rows[0].rawBody;
  auto py = mailtest::PythonFieldsOfText(Serialize(m));
  EXPECT_EQ(py["type"], std::vector<std::string>{"multipart/signed"});
}

// Line breaks inside values never start a field of their own.
TEST(Write, LineBreaksInValuesCannotAddFields) {
  mail::Message m;
  m.originator(mail::Address("a@example.com", "Eve\r\nBcc: victim@example.com", ""));
  m.subject(mail::Text("Hi\r\nBcc: victim@example.com", "US-ASCII"));
  // A bare LF in a caller-set field is checked along with CR LF in a display name and in a
  // subject.
  m.mimeMessage().headers().setFieldBody("X-ARVO-TEST", "v\nBcc: victim@example.com");
  m.memoText(mail::Text("x", "US-ASCII"));
  std::string out = Serialize(m);
  ExpectWireClean(out);
  // ExpectWireClean above has already ruled out any bare CR or LF that a reader might take as a
  // line end.
  EXPECT_EQ(out.find("\r\nBcc:"), std::string::npos);
  mail::Message back;
  back.parseFrom(out);
  EXPECT_EQ(back.headers().findField("Bcc"), nullptr);
}

// The description travels in Content-Description, as an encoded word where it is not ASCII
// (a name in the ANSI code page is read as such), and comes back as UTF-8.
TEST(Write, AttachmentDescriptionsAreWrittenAndReadBack) {
  struct Row {
    const char* description;
    const char* field;  // "" for none
    const char* back;
  };
  // The third description is 8-bit text in the ANSI code page and still leaves as a UTF-8 encoded
  // word. The empty one writes no field, so three Content-Description fields are expected across
  // all parts.
  const Row rows[] = {
      {"contact", "Content-Description: contact\r\n", "contact"},
      {"\xc3\x9c" "bersicht f\xc3\xbcr K\xc3\xb6ln", "Content-Description: =?UTF-8?", "\xc3\x9c" "bersicht f\xc3\xbcr K\xc3\xb6ln"},
      {"Gr\xfc\xdf" "e", "Content-Description: =?UTF-8?", "Gr\xc3\xbc\xc3\x9f" "e"},
      {"", "", ""},
  };
  mail::Message m = Sample();
  for (const auto& r : rows) {
    mail::Attachment a;
    a.mediaType("application", "x-vnd.kolab.contact");
    a.fileName("contact.xml");
    a.description(r.description);
    a.content("<contact/>");
    m.attachments().add(a);
  }
  std::string out = Serialize(m);
  ExpectWireClean(out);
  size_t from = 0;
  for (const auto& r : rows) {
    // from moves past each match, so the fields must be found in the order the attachments were
    // added.
    if (!*r.field) continue;
    size_t at = out.find(r.field, from);
    EXPECT_NE(at, std::string::npos) << r.field;
    from = at == std::string::npos ? from : at + 1;
  }
  auto names = FieldNamesOfAllParts(out);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Description"), 3);
  mail::Message back;
  back.parseFrom(out);
  ASSERT_EQ(back.attachments().count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back.attachments().get(i)->description(), rows[i].back) << i;

  // The message reaches Python through a quoted here-document, so the shell expands nothing in it;
  // the descriptions are joined by '|', the last one empty.
  std::string descriptions = mailtest::Capture(
      "/usr/bin/python3 -c \"import email,sys;from email import policy;"
      "m=email.message_from_string(sys.stdin.read(),policy=policy.default);"
      "print('|'.join(str(p['content-description'] or '') for p in m.iter_attachments()))\" <<'EOF'\n" + out + "\nEOF");
  EXPECT_EQ(descriptions, "contact|\xc3\x9c" "bersicht f\xc3\xbcr K\xc3\xb6ln|Gr\xc3\xbc\xc3\x9f" "e|\n");
}

struct RoundTrip {
  const char* name;
  mail::Message message;
};

// Four messages: ASCII-only with unnamed and named recipients, the Sample message, and Sample with
// a KOI8-R subject and a UTF-8 body. The fourth is Sample with a binary attachment holding every
// byte value plus a quoted-printable text attachment with a UTF-8 file name.
std::vector<RoundTrip> RoundTrips() {
  std::vector<RoundTrip> rows;
  {
    mail::Message m;
    m.originator(mail::Address("plain@example.com", "Plain Sender", ""));
    m.toRecipients().add(mail::Address("to1@example.com", "", ""));
    m.toRecipients().add(mail::Address("to2@example.com", "To Two", ""));
    m.ccRecipients().add(mail::Address("cc@example.com", "", ""));
    m.subject(mail::Text("Plain subject", "US-ASCII"));
    m.memoText(mail::Text("Line one\r\nLine two\r\n", "US-ASCII"));
    rows.push_back({"ascii", m});
  }
  {
    mail::Message m = Sample();
    rows.push_back({"latin1", m});
  }
  {
    mail::Message m = Sample();
    m.subject(mail::Text("\xf0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2", "koi8-r"));
    m.memoText(mail::Text("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n", "UTF-8"));
    rows.push_back({"cyrillic", m});
  }
  {
    mail::Message m = Sample();
    mail::Attachment bin;
    bin.mediaType("application", "octet-stream");
    bin.fileName("all-bytes.bin");
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bin.content(bytes);
    m.attachments().add(bin);
    mail::Attachment text;
    text.mediaType("text", "plain");
    text.transferEncoding = 81;
    text.fileName("\xc3\xbc" "bersicht.txt");
    text.content("f\xfcr alle\r\n");
    m.attachments().add(text);
    rows.push_back({"attachments", m});
  }
  return rows;
}

// Compares address and name pair by pair in order; a differing count stops the function before the
// loop.
void ExpectSameAddresses(mail::AddressList& a, mail::AddressList& b) {
  ASSERT_EQ(a.count(), b.count());
  for (int i = 0; i < a.count(); ++i) {
    EXPECT_EQ(a.get(i).address(), b.get(i).address());
    EXPECT_EQ(a.get(i).name(), b.get(i).name());
  }
}

TEST(Write, ParseOfWriteGivesTheMessageBack) {
  for (auto& row : RoundTrips()) {
    SCOPED_TRACE(row.name);
    mail::Message& m = row.message;
    std::string out = Serialize(m);
    ExpectWireClean(out);
    mail::Message back;
    back.parseFrom(out);
    EXPECT_EQ(back.originator().address(), m.originator().address());
    EXPECT_EQ(back.originator().name(), m.originator().name());
    ExpectSameAddresses(back.toRecipients(), m.toRecipients());
    ExpectSameAddresses(back.ccRecipients(), m.ccRecipients());
    EXPECT_EQ(back.subject().text(), m.subject().text());
    EXPECT_EQ(back.subject().charset(), m.subject().charset());
    // The main text's charset label must survive as well, so the written label is what a parse
    // reports.
    EXPECT_EQ(back.memoText().text(), m.memoText().text());
    EXPECT_EQ(back.memoText().charset(), m.memoText().charset());
    // Year, day, hour, second and zone are compared for both the date and the submit time; month
    // and minute are not.
    for (auto [x, y] : {std::pair{&back.date(), &m.date()}, std::pair{&back.submit(), &m.submit()}}) {
      EXPECT_EQ(x->year(), y->year());
      EXPECT_EQ(x->day(), y->day());
      EXPECT_EQ(x->hour(), y->hour());
      EXPECT_EQ(x->second(), y->second());
      EXPECT_EQ(x->zone(), y->zone());
    }
    ASSERT_EQ(back.attachments().count(), m.attachments().count());
    for (int i = 0; i < m.attachments().count(); ++i) {
      EXPECT_EQ(back.attachments().get(i)->type(), m.attachments().get(i)->type());
      EXPECT_EQ(back.attachments().get(i)->subtype(), m.attachments().get(i)->subtype());
      EXPECT_EQ(back.attachments().get(i)->fileName(), m.attachments().get(i)->fileName());
      EXPECT_EQ(back.attachments().get(i)->content(), m.attachments().get(i)->content());
    }
  }
}

// The plain part is written first, so a reader takes it as the main text and the HTML as
// the alternative.
TEST(Write, AlternativeReadsBackPlainFirst) {
  mail::Message m = Sample();
  m.memoText(mail::Text("<p>caf\xc3\xa9</p>", "UTF-8"));
  m.alternateMemoText(mail::Text("caf\xc3\xa9", "UTF-8"));
  mail::Message back;
  back.parseFrom(Serialize(m));
  EXPECT_EQ(back.memoText().text(), "caf\xc3\xa9");
  EXPECT_EQ(back.alternateMemoText().text(), "<p>caf\xc3\xa9</p>");
  EXPECT_FALSE(back.isMemoTextHtml());
  EXPECT_TRUE(back.isAltMemoTextHtml());
}

TEST(ValueTypes, AttachmentListOwnershipAndDeepCopy) {
  mail::AttachmentList list;
  mail::Attachment a;
  a.content("one");
  // add keeps its own copy: setting a to two after the first add leaves the first entry as one.
  list.add(a);
  a.content("two");
  list.add(a);
  // Indices outside 0 to count - 1 give nullptr and remove ignores them, so the list keeps both
  // entries.
  EXPECT_EQ(list.get(2), nullptr);
  EXPECT_EQ(list.get(-1), nullptr);
  list.remove(5);
  EXPECT_EQ(list.count(), 2);

  // Copying the list copies the attachments too, so changing the copy's first one leaves the
  // original's.
  mail::AttachmentList copy(list);
  copy.get(0)->content("changed");
  EXPECT_EQ(list.get(0)->content(), "one");

  // remove takes the pointer out of the list without deleting the attachment, so the unique_ptr
  // made from get(0) owns it afterwards and still reads one.
  std::unique_ptr<mail::Attachment> taken(list.get(0));
  list.remove(0);
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(taken->content(), "one");
  EXPECT_EQ(list.get(0)->content(), "two");

  mail::AddressList addresses;
  addresses.add(mail::Address("x@example.com", "X", ""));
  mail::AddressList other;
  other = addresses;
  EXPECT_EQ(other.get(0).address(), "x@example.com");

  mail::Message m = Sample();
  // A copied Message has its own recipient lists.
  mail::Message copied(m);
  copied.toRecipients().add(mail::Address("new@example.com", "", ""));
  EXPECT_EQ(m.toRecipients().count(), 2);
  EXPECT_EQ(copied.toRecipients().count(), 3);
}

}  // namespace

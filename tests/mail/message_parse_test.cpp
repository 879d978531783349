// Parsing real-world message shapes, each checked against the expected fields and against
// Python's email package reading the same file.
#include "mail/Message.h"
#include "mail/charset.h"
#include "platform/win/time.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <pthread.h>

namespace {

using mailtest::FixturePath;
using mailtest::Lf;
using mailtest::PythonFields;
using mailtest::ReadFile;

std::string Utf8(const std::string& text, const std::string& charset) {
  if (charset.empty()) return text;
  std::string out;
  return CharsetToUtf8(text, charset.c_str(), out) ? out : text;
}

std::int64_t UnixSeconds(const mail::Date& d) {
  FILETIME ft;
  d.GetAsFileTime(&ft);
  return (FileTimeToTicks(ft) - kFileTimeUnixEpoch) / 10000000;
}

struct AttachmentExpect {
  std::string type, subtype, fileName, description;
  size_t size;
};

struct ParseCase {
  const char* file;
  std::string main;
  std::string mainCharset;
  int mainCodePage;
  std::string alternative;
  bool html, altHtml, flowed;
  std::vector<AttachmentExpect> attachments;
  bool rawBody;
  bool sameBodyAsPython;  // false where the main text is a notice or the raw encapsulation
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.file; }

class ParseFixture : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFixture, FieldsMatchExpectationAndPython) {
  const ParseCase& c = GetParam();
  std::string path = FixturePath(c.file);
  mail::Message m;
  m.parseFrom(ReadFile(path));

  EXPECT_EQ(m.memoText().text(), c.main);
  EXPECT_EQ(m.memoText().charset(), c.mainCharset);
  EXPECT_EQ(m.memoText().codePage(), c.mainCodePage);
  EXPECT_EQ(m.alternateMemoText().text(), c.alternative);
  EXPECT_EQ(m.isMemoTextHtml(), c.html);
  EXPECT_EQ(m.isAltMemoTextHtml(), c.altHtml);
  EXPECT_EQ(m.isMemoTextFlowed(), c.flowed);
  EXPECT_FALSE(m.hasAlternateMemoText());
  EXPECT_EQ(m.isRawBody, c.rawBody);
  ASSERT_EQ(m.attachments().count(), static_cast<int>(c.attachments.size()));
  for (int i = 0; i < m.attachments().count(); ++i) {
    const mail::Attachment* a = m.attachments().get(i);
    const AttachmentExpect& e = c.attachments[static_cast<size_t>(i)];
    EXPECT_EQ(a->type(), e.type) << i;
    EXPECT_EQ(a->subtype(), e.subtype) << i;
    EXPECT_EQ(a->fileName(), e.fileName) << i;
    EXPECT_EQ(a->description(), e.description) << i;
    EXPECT_EQ(a->size(), e.size) << i;
  }

  auto py = PythonFields(path);
  ASSERT_FALSE(py["from"].empty()) << "python could not read " << path;
  EXPECT_EQ(m.originator().address() + "|" + Utf8(m.originator().name(), m.originator().charset()), py["from"][0]);
  for (auto [key, list] : {std::pair{"to", &m.toRecipients()}, std::pair{"cc", &m.ccRecipients()},
                           std::pair{"bcc", &m.bccRecipients()}}) {
    std::vector<std::string> ours;
    for (int i = 0; i < list->count(); ++i)
      ours.push_back(list->get(i).address() + "|" + Utf8(list->get(i).name(), list->get(i).charset()));
    EXPECT_EQ(ours, py[key]) << key;
  }
  EXPECT_EQ(Utf8(m.subject().text(), m.subject().charset()), py["subject"].at(0));
  EXPECT_EQ(std::to_string(UnixSeconds(m.date())), py["date"].at(0));
  EXPECT_EQ(std::to_string(UnixSeconds(m.submit())), py["submit"].at(0));
  if (c.sameBodyAsPython) {
    ASSERT_EQ(py["body"].size(), 1u);
    EXPECT_EQ(Lf(Utf8(m.memoText().text(), m.memoText().charset())), Lf(py["body"][0]));
  }
}

const std::string kSignedHead =
    "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
    "micalg=pgp-sha256;\r\n boundary=\"sig\"\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseFixture,
    ::testing::Values(
        ParseCase{"plain.eml", "Hello Alice,\r\nthis is plain text.\r\n", "US-ASCII", 20127, "", false, false, false,
                  {}, false, true},
        ParseCase{"alternative.eml", "Gr\xC3\xBC\xC3\x9F" "e \naus Berlin", "utf-8", 65001,
                  "<p>Gr\xC3\xBC\xC3\x9F" "e aus Berlin</p>\n", false, true, false, {}, false, true},
        ParseCase{"mixed.eml", "Caf\xE9 menu attached.", "ISO-8859-1", 1252, "", false, false, false,
                  {{"image", "png", "logo.png", "Company logo", 264}, {"application", "pdf", "report.pdf", "", 18}},
                  false, true},
        ParseCase{"mixed-alt.eml", "Plain part", "us-ascii", 20127, "<b>HTML part</b>", false, true, false,
                  {{"text", "plain", "Bericht f\xC3\xBCr K\xC3\xB6ln.txt", "", 4}}, false, true},
        ParseCase{"signed.eml", "", "US-ASCII", 0, "", false, false, false, {{"multipart", "signed", "", "", 342}},
                  true, false},
        ParseCase{"encrypted.eml", "", "US-ASCII", 0, "", false, false, false,
                  {{"multipart", "encrypted", "", "", 292}}, true, false},
        ParseCase{"partial.eml", "[This is part 2 of a total of 3 parts]", "US-ASCII", 0, "", false, false, false, {},
                  false, false},
        ParseCase{"external.eml",
                  "[The body of this message is stored elsewhere]\n\naccess-type:URL\nURL:http://example.com/big.bin\n\n"
                  "Content-Type: application/octet-stream\r\nContent-ID: <big@example.com>\r\n",
                  "US-ASCII", 0, "", false, false, false, {}, false, false},
        ParseCase{"rfc822.eml", "From: inner@example.com\r\nSubject: inner\r\n\r\nInner body.\r\n", "US-ASCII", 0, "",
                  false, false, false, {{"message", "rfc822", "", "", 56}}, false, false},
        ParseCase{"groups.eml", "Group mail.\r\n", "US-ASCII", 20127, "", false, false, false, {}, false, true},
        // Two Cc fields; a KOI8-R body keeps its own code page.
        ParseCase{"twocc.eml", "\xf0\xd2\xc9\xd7\xc5\xd4\r\n", "koi8-r", 20866, "", false, false, false, {}, false,
                  true},
        ParseCase{"submit.eml", "Body.\r\n", "US-ASCII", 20127, "", false, false, false, {}, false, true},
        // A sent message keeps its blind copies: two Bcc fields, one of them a group.
        ParseCase{"sent-bcc.eml", "Sent.\r\n", "us-ascii", 20127, "", false, false, false, {}, false, true},
        // Forty nested multiparts: the walk does not follow them past the limit and the
        // first part becomes one attachment.
        ParseCase{"deep.eml", "", "US-ASCII", 0, "", false, false, false, {{"multipart", "mixed", "", "", 2642}},
                  false, false}),
    [](const auto& info) {
      std::string name = info.param.file;
      std::string out;
      for (char c : name.substr(0, name.find('.'))) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return out;
    });

TEST(Parse, HeaderFieldsKeptInOrderAndFoundWithoutCase) {
  mail::Message m;
  m.parseFrom(ReadFile(FixturePath("twocc.eml")));
  const mimepp::Headers& h = m.headers();
  std::vector<std::string> names;
  for (int i = 0; i < h.numFields(); ++i) names.push_back(h.fieldAt(i).fieldName());
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Cc", "Subject", "Cc", "Date", "Content-Type",
                                             "Content-Transfer-Encoding"}));
  EXPECT_EQ(h.fieldBody("cc"), "wes@example.com, Xena <xena@example.com>");
  EXPECT_EQ(h.fieldBody("CONTENT-TYPE"), "text/plain; charset=\"koi8-r\"");
}

TEST(Parse, SignedAttachmentCarriesTheSignedEntityUnchanged) {
  std::string text = ReadFile(FixturePath("signed.eml"));
  mail::Message m;
  m.parseFrom(text);
  ASSERT_EQ(m.attachments().count(), 1);
  const std::string& content = m.attachments().get(0)->content();
  ASSERT_EQ(content.rfind(kSignedHead, 0), 0u);
  // The body after the header block is the stored body, byte for byte.
  EXPECT_EQ(content.substr(kSignedHead.size()), text.substr(text.find("\r\n\r\n") + 4));
}

TEST(Parse, SignedPartInsideMixedIsKeptByteForByte) {
  std::string signedBody = "--s\r\nContent-Type: text/plain\r\n\r\nsigned\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\nSIG\r\n--s--\r\n";
  std::string text =
      "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
      "Content-Type: multipart/signed; boundary=s\r\n\r\n" + signedBody + "\r\n--o--\r\n";
  mail::Message m;
  m.parseFrom(text);
  // The walk goes to the first part, which is signed: raw-body mode with that entity.
  EXPECT_TRUE(m.isRawBody);
  ASSERT_GE(m.attachments().count(), 1);
  EXPECT_NE(m.attachments().get(0)->content().find(signedBody), std::string::npos);
}

TEST(Parse, PartialWithoutTotalAndMissingFields) {
  mail::Message m;
  m.parseFrom("Content-Type: message/partial; number=2; id=x\r\n\r\nabc\r\n");
  EXPECT_EQ(m.memoText().text(), "[This is part 2 of a total of ? parts]");
  EXPECT_EQ(m.originator().address(), "");
  EXPECT_EQ(m.originator().charset(), "US-ASCII");
  EXPECT_EQ(m.subject().text(), "");
  EXPECT_EQ(m.toRecipients().count(), 0);
}

// A name or subject folded into several base64 words whose first ones end in padding, on the
// plain road and on GMime's (folded lists, other charsets): every word counts, and the blanks
// between encoded words go. Python reads the subjects alike (its names keep those blanks).
TEST(Parse, EncodedWordsAfterPaddingAreKept) {
  struct Case {
    const char* field;
    const char* value;
    const char* name;  // UTF-8
  } cases[] = {
      {"From", "=?utf-8?b?0JDQvdC90LA=?= =?utf-8?b?INCb0Lg=?= <a@example.org>", "Анна Ли"},
      {"From", "=?utf-8?b?0JDQvdC90LA=?=\r\n =?UTF-8?b?INCb0Lg=?= <a@example.org>", "Анна Ли"},
      {"From", "=?koi8-r?b?8NI=?= =?koi8-r?b?ydfF1A==?= <a@example.org>", "Привет"},
      // A character split between two words comes whole.
      {"From", "=?utf-8?b?0A==?= =?utf-8?b?kNC90L3QsA==?= <a@example.org>", "Анна"},
      {"Subject", "=?utf-8?b?0JDQvdC90LA=?= =?utf-8?b?INCb0Lg=?= =?utf-8?q?_=E2=80=94?= x", "Анна Ли — x"},
      {"Subject", "=?koi8-r?b?8NI=?=\r\n =?koi8-r?b?ydfF1A==?=", "Привет"},
      {"Subject",
       "=?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YI=?=\r\n =?utf-8?b?0LDQuyDigJQg5pel5pysIPCfjokgzqnOvM6tzrPOsQ==?=",
       "Отчёт за квартал — 日本 🎉 Ωμέγα"},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.field) + ": " + c.value + "\r\n\r\nx\r\n";
    mail::Message m;
    m.parseFrom(text);
    if (std::string(c.field) == "From") {
      EXPECT_EQ(Utf8(m.originator().name(), m.originator().charset()), c.name) << c.value;
    } else {
      EXPECT_EQ(Utf8(m.subject().text(), m.subject().charset()), c.name) << c.value;
      EXPECT_EQ(mailtest::PythonFieldsOfText(text)["subject"].at(0), c.name) << c.value;
    }
  }
}

// A large body that is not multipart is taken from the text after the header block as it
// stands: whatever it holds that looks like fields, boundaries or blank lines ends nothing, and
// the header block ends where Python's reading ends it, on each kind of line end; a multipart is
// still read into its parts.
TEST(Parse, ALargeSinglePartBodyIsTheWholeRestOfTheText) {
  std::string fakeParts =
      "--b\r\nContent-Type: text/html\r\n\r\n<p>not a part</p>\r\n--b--\r\nSubject: not a field\r\n\r\n\r\nend\r\n";
  std::string lines;
  while (lines.size() < (size_t{1} << 20)) lines += "a line of the large body\r\n";
  fakeParts += lines;
  struct Case {
    std::string text;
    std::string body;  // the main text, line ends as Python gives them
    int attachments;
  } cases[] = {
      {"Subject: one\r\nContent-Type: text/plain; boundary=b\r\n\r\n" + fakeParts, Lf(fakeParts), 0},
      {"Subject: lf\nContent-Type: text/plain\n\nfirst\n\nSubject: no\n--b\n" + Lf(lines),
       "first\n\nSubject: no\n--b\n" + Lf(lines), 0},
      // No Content-Type: plain text by default.
      {"Subject: bare\r\n\r\n\r\nafter a blank line\r\n" + lines, "\nafter a blank line\n" + Lf(lines), 0},
      // A folded field whose continuation holds the type's parameter.
      {"Subject: folded\r\nContent-Type: multipart/mixed;\r\n boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "main\r\n--b\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n" +
           lines + "--b--\r\n",
       "main", 1},
  };
  for (Case& c : cases) {
    c.text = (c.text.find("\r\n") == std::string::npos ? "Date: Tue, 5 Mar 2024 10:00:00 +0100\n"
                                                       : "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\n") +
             c.text;
    mail::Message m;
    m.parseFrom(c.text);
    auto py = mailtest::PythonFieldsOfText(c.text);
    const std::string head = c.text.substr(0, 60);
    ASSERT_EQ(py["body"].size(), 1u) << head;
    EXPECT_TRUE(Lf(m.memoText().text()) == c.body) << head;
    EXPECT_TRUE(Lf(m.memoText().text()) == Lf(py["body"][0])) << head;
    EXPECT_EQ(m.subject().text(), py["subject"].at(0)) << head;
    EXPECT_EQ(m.attachments().count(), c.attachments) << head;
  }
}

TEST(Parse, DatesKeepTheirValueWithoutDateField) {
  mail::Message m;
  m.date().setValues(2001, 2, 3, 4, 5, 6, 60);
  m.parseFrom("From: a@example.com\r\nDate: not a date\r\n\r\nx\r\n");
  EXPECT_EQ(m.date().year(), 2001);
  EXPECT_EQ(m.submit().hour(), 4);  // submit copies the date when it has no field of its own
}

TEST(Parse, UuencodedAttachmentIsDecoded) {
  std::string text =
      "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "see file\r\n--b\r\nContent-Type: application/octet-stream; name=f.bin\r\n"
      "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 f.bin\r\n#86)C\r\n`\r\nend\r\n--b--\r\n";
  mail::Message m;
  m.parseFrom(text);
  ASSERT_EQ(m.attachments().count(), 1);
  EXPECT_EQ(m.attachments().get(0)->content(), "abc");
  EXPECT_EQ(m.attachments().get(0)->fileName(), "f.bin");
}

// A mail client's worker threads have small stacks: a message nested as deep as GMime
// allows (1024 levels) must parse and write within 512 KiB.
TEST(Parse, DeepNestingFitsASmallThreadStack) {
  struct Job {
    std::string text;
    std::string main;
    int attachments = -1;
  } job;
  job.text = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 2000; ++i) job.text += "--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  job.text += "--b\r\nContent-Type: text/plain\r\n\r\ndeep\r\n--b--\r\n";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    mail::Message m;
    m.parseFrom(j->text);
    std::string out;
    m.serializeTo(out);
    j->main = m.memoText().text();
    j->attachments = m.attachments().count();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.main, "");  // the text lies past the walk's limit
  EXPECT_EQ(job.attachments, 1);
}

}  // namespace

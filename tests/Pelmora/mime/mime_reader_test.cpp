// The reader on the mail library's message corpus, against Python's email package, and the
// header texts it decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Pelmora/mime/MimeDocument.h"
#include "mime_test_util.h"

using namespace mimetest;

namespace {

// Formats a FILETIME as "YYYY-MM-DD hh:mm:ss"; FileTimeToSystemTime applies no time zone, so the
// text shows the stored time exactly as the date parser produced it, e.g. "2006-02-07 09:11:12".
std::string Utc(const FILETIME& ft) {
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

// Each instance gets one fixture file name from CorpusFiles as its parameter.
class Corpus : public ::testing::TestWithParam<std::string> {};

// Parses with full bodies (false; the headers-only test shows that true builds no root) and
// compares line by line with the Python script's output. An empty Python list fails first, so a
// script that printed nothing is never taken as agreement with an empty tree.
TEST_P(Corpus, ReadsAsPythonDoes) {
  std::string path = mailtest::FixturePath(GetParam());
  CMimeDocument doc;
  doc.Parse(mailtest::ReadFile(path), false);
  std::vector<std::string> python = PythonTree(path);
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(OurTree(doc), python);
}

// Takes every entry of the fixture folder; directory_iterator gives no fixed order, so sorting
// keeps the instances and their names in the same order on every run.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mailtest::FixturePath("")))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Test names are the file name up to its first dot, with every non-alphanumeric character made
// '_', because gtest names take only letters, digits and underscores; "mixed-alt.eml" becomes
// "mixed_alt". Fixture files must therefore differ before their first dot and after this
// replacement.
INSTANTIATE_TEST_SUITE_P(MailFixtures, Corpus, ::testing::ValuesIn(CorpusFiles()), [](const auto& info) {
  std::string name = info.param.substr(0, info.param.find('.'));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ClassifyParts takes the plain and HTML texts from the alternative part and puts the one
// remaining part in attachments; the file name is expected decoded into single-byte text, as the
// \xFC and \xF6 bytes show.
TEST(MimeReader, SortsPartsOfMixedAlternative) {
  CMimeDocument doc;
  doc.Parse(mailtest::ReadFile(mailtest::FixturePath("mixed-alt.eml")), false);
  doc.ClassifyParts();
  ASSERT_NE(doc.PlainText(), nullptr);
  ASSERT_NE(doc.HtmlText(), nullptr);
  EXPECT_STREQ(doc.PlainText(), "Plain part");
  EXPECT_STREQ(doc.HtmlText(), "<b>HTML part</b>");
  ASSERT_EQ(doc.attachments.size(), 1u);
  EXPECT_EQ(doc.attachments[0]->filename, "Bericht f\xFCr K\xF6ln.txt");
  // Only the first ten characters are compared, so any parameters after "attachment" don't matter.
  EXPECT_EQ(doc.attachments[0]->disposition.substr(0, 10), "attachment");
}

// Tree: mixed > related > (alternative > plain, html), then the image as the related part's second
// child; the image must hang under the HTML part instead of landing among the attachments.
TEST(MimeReader, RelatedPartsGoWithTheHtmlPart) {
  const std::string text =
      "Subject: r\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: multipart/related; boundary=r; type=\"multipart/alternative\"\r\n\r\n"
      "--r\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a\r\nContent-Type: text/html\r\n\r\n<img src=cid:i>\r\n--a--\r\n"
      "--r\r\nContent-Type: image/png\r\nContent-ID: <i@x>\r\nContent-Location: http://example.org/a%20b.png\r\n"
      "Content-Transfer-Encoding: BASE64\r\n\r\niVBO\r\n--r--\r\n--m--\r\n";
  CMimeDocument doc;
  doc.Parse(text, false);
  doc.ClassifyParts();
  ASSERT_NE(doc.htmlPart, nullptr);
  ASSERT_EQ(doc.htmlPart->relatedParts.size(), 1u);
  const CMimeEntity& image = *doc.htmlPart->relatedParts[0];
  // The Content-ID loses its angle brackets, and the location is percent-decoded, so %20 becomes a
  // space.
  EXPECT_EQ(image.contentId, "i@x");
  EXPECT_EQ(image.location, "http://example.org/a b.png");
  // Four base64 characters give three bytes; the transfer-encoding name is matched without regard
  // to case.
  EXPECT_EQ(image.body.View(), std::string_view("\x89PN", 3));  // capital BASE64 is decoded too
  // The root's first child is the multipart/related entity, whose type parameter is split at the
  // slash into relatedType and relatedSubtype.
  const CMimeEntity& related = *doc.root->children[0];
  EXPECT_EQ(related.relatedType + "/" + related.relatedSubtype, "multipart/alternative");
}

TEST(MimeReader, HeaderBlocksAndBodies) {
  // A folded line keeps its white space, also when it holds a colon; a bare-LF message reads
  // as a CRLF one; the preamble is no part; a part cut off before the closing delimiter stays.
  const std::string text =
      "Subject: Mixed with\n attachments: two\nX-Folderclass: IPF.Note\n"
      "To: \"Ann\" <ann@example.org>, bob@example.org,\n  =?iso-8859-1?Q?J=F6rg?= <j@example.org>\n"
      "Content-Type: multipart/mixed;\n boundary=\"b\"\n\n"
      "preamble text\n--b\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: Quoted-Printable\n\n"
      "soft =\nbreak =C3=A4 a=3Db\n--b\nContent-Type: application/octet-stream; name=\"cut.bin\"\n\npartial";
  CMimeDocument doc;
  doc.Parse(text, false);
  EXPECT_EQ(doc.subject, "Mixed with attachments: two");
  EXPECT_EQ(doc.folderClass, "IPF.Note");
  // FindHeader is asked with the lowercase name although the header was written "X-Folderclass".
  EXPECT_EQ(doc.FindHeader("x-folderclass"), "IPF.Note");
  // A quoted display name loses its quotes, a bare address gets an empty name, and an encoded word
  // on a folded continuation is decoded into single-byte text.
  ASSERT_EQ(doc.addresses.size(), 3u);
  EXPECT_EQ(doc.addresses[0].displayName, "Ann");
  EXPECT_EQ(doc.addresses[1].address, "bob@example.org");
  EXPECT_EQ(doc.addresses[1].displayName, "");
  EXPECT_EQ(doc.addresses[2].displayName, "J\xF6rg");
  ASSERT_TRUE(doc.root);
  ASSERT_EQ(doc.root->children.size(), 2u);
  // Quoted-printable: "=" before a line end is dropped with it, =C3=A4 stays as its two UTF-8
  // bytes (bodies are not converted like headers), and =3D becomes "=".
  EXPECT_EQ(doc.root->children[0]->body.View(), "soft break \xC3\xA4 a=b");
  // The name comes from the Content-Type name parameter; the part runs to the end of the text
  // without a delimiter and is kept.
  EXPECT_EQ(doc.root->children[1]->name, "cut.bin");
  EXPECT_EQ(doc.root->children[1]->body.View(), "partial");
}

TEST(MimeReader, SinglePartBodyAndHeadersOnly) {
  const std::string text =
      "From: plain@example.org\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "SGVsbG8gV29ybGQ=\r\n";
  CMimeDocument doc;
  doc.Parse(text, false);
  EXPECT_EQ(doc.senderAddress, "plain@example.org");
  ASSERT_TRUE(doc.root);
  // A single-part message has no children; the root itself holds the decoded body.
  EXPECT_TRUE(doc.root->children.empty());
  EXPECT_EQ(doc.root->body.View(), "Hello World");
  CMimeDocument headers;
  // With true only the headers are read: no entity tree is built, but type and subtype are still
  // filled.
  headers.Parse(text, true);
  EXPECT_FALSE(headers.root);
  EXPECT_EQ(headers.type + "/" + headers.subtype, "text/plain");
}

TEST(MimeReader, Dates) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: no date, the time stays
  } const cases[] = {
      {"Tue, 7 Feb 2006 10:11:12 +0100", "2006-02-07 09:11:12"},
      {"7 Feb 2006 10:11:12 +0100", "2006-02-07 09:11:12"},
      {"Thu, 6 Jul 2006 10:00:00 -0230", "2006-07-06 12:30:00"},
      {"Sun, 5 Jan 2003 09:05:03 GMT", "2003-01-05 09:05:03"},
      {"Mon, 1 Foo 2006 10:00:00 +0000", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // The FILETIME is preset to {1, 2}, so a failed parse can be shown to leave it untouched.
    FILETIME ft{1, 2};
    bool ok = ParseRfc822Date(c.text, ft);
    // The offset is subtracted to reach UTC: 10:11:12 +0100 gives 09:11:12, and 10:00 -0230 gives
    // 12:30; the weekday is optional, GMT counts as zero, and an unknown month or empty text
    // fails.
    EXPECT_EQ(ok, c.utc != nullptr) << c.text;
    if (c.utc) EXPECT_EQ(Utc(ft), c.utc) << c.text;
    else EXPECT_TRUE(ft.dwLowDateTime == 1 && ft.dwHighDateTime == 2) << c.text;
  }
}

TEST(MimeReader, HeaderWordsInTheirCharsets) {
  struct Case {
    const char* raw;
    const char* ansi;
  } const cases[] = {
      {"=?iso-8859-1?Q?K=F6ln?=", "K\xF6ln"},
      {"=?utf-8?Q?K=C3=B6ln?=", "K\xF6ln"},
      {"=?UTF-8?B?4oKsIDU=?=", "\x80 5"},
      {"=?iso-8859-1?Q?a_b?= =?iso-8859-1?Q?c?=", "a bc"},
      {"=?koi8-r?B?8NLJ18XU?=", "??????"},
      {"plain text", "plain text"},
  };
  // Words are converted into single-byte text: an underscore in Q is a space, the white space
  // between two adjacent encoded words is dropped ("a b" + "c"), each character the code page
  // lacks becomes one '?', and text without encoded words passes through unchanged.
  for (const Case& c : cases) EXPECT_EQ(DecodeHeaderWords(c.raw), c.ansi) << c.raw;
}

TEST(MimeReader, ImapFolderNames) {
  struct Case {
    const char* name;
    const char* utf8;
  } const cases[] = {
      {"INBOX", "INBOX"},
      {"&AOQ-rger", "\xC3\xA4rger"},
      {"Entw&APw-rfe/&ZeVnLIqe-", "Entw\xC3\xBCrfe/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"Tom &- Jerry", "Tom & Jerry"},
  };
  // Folder names use IMAP's modified UTF-7: "&...-" holds base64 of UTF-16, "&-" is a literal '&',
  // '/' is kept, and the result is UTF-8.
  for (const Case& c : cases) EXPECT_EQ(DecodeImapFolderName(c.name), c.utf8) << c.name;
}

}  // namespace

// Messages written by the composer, read back by the mail library, by Python's email package
// and by the component's own reader; the files SaveParts writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Pelmora/mime/MimeDocument.h"
#include "mail/Message.h"
#include "mime_test_util.h"

using namespace mimetest;

namespace {

// Builds one expected line of the tree dumps, tab separated: the depth, the content type, the name
// passed through AnsiToUtf8 and Hex, and the body passed through LfOnly and Hex.
std::string PartLine(int depth, const std::string& ctype, const std::string& name, const std::string& bytes) {
  return "part\t" + std::to_string(depth) + "\t" + ctype + "\t" + Hex(AnsiToUtf8(name)) + "\t" + Hex(LfOnly(bytes));
}

// Holds non-ASCII bytes, an equals sign and a space just before CR LF, so quoted-printable
// encoding has something to escape on each of them.
const std::string kPlain = "Gr\xFC\xDF" "e aus K\xF6ln,\r\nmit = Zeichen und Leerzeichen am Ende \r\nEnde";
const std::string kHtml = "<p>Gr&uuml;&szlig;e =</p>";
// The length 16 is given explicitly because the header bytes hold zeros. Together with the 0xFF
// run, zero, CR and LF bytes only come back if the encoding is byte exact.
const std::string kBinary = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(200, '\xFF');

// Sender, a To and a Cc recipient, a subject that needs encoded words.
void Envelope(CMimeDocument& doc) {
  doc.senderName = "J\xF6rg M\xFCller";
  doc.senderAddress = "joerg@example.org";
  // The first field is 0 for a To recipient and 1 for a Cc recipient, matching what EnvelopeLines
  // and the mail library checks expect.
  doc.addresses.push_back({0, "Anna \"A\" Beispiel", "anna@example.org"});
  doc.addresses.push_back({0, "", "bare@example.org"});
  doc.addresses.push_back({1, "Carl", "carl@example.org"});
  doc.subject = "Gr\xFC\xDF" "e = 100%";
  // A second subject and a nameless pair are added next to the custom pair; ExpectWellFormed
  // checks that Subject still appears only once.
  doc.headerPairs.push_back({"x-custom", "kept"});
  doc.headerPairs.push_back({"subject", "not written twice"});
  doc.headerPairs.push_back({"", "no name"});
}

// Lists the envelope lines the Python dump must show, in order. The bare address has no name, so
// its last field is empty; the tests append the date line after these five.
std::vector<std::string> EnvelopeLines() {
  return {"subject\t" + Hex(AnsiToUtf8("Gr\xFC\xDF" "e = 100%")),
          "from\t" + Hex("joerg@example.org") + "\t" + Hex(AnsiToUtf8("J\xF6rg M\xFCller")),
          "to\t" + Hex("anna@example.org") + "\t" + Hex("Anna \"A\" Beispiel"),
          "to\t" + Hex("bare@example.org") + "\t",
          "cc\t" + Hex("carl@example.org") + "\t" + Hex("Carl")};
}

void ExpectEnvelopeInMailLibrary(mail::Message& m) {
  // The encoded subject must decode back to the original bytes in ISO-8859-1.
  EXPECT_EQ(m.subject().textInCharset("ISO-8859-1"), "Gr\xFC\xDF" "e = 100%");
  EXPECT_EQ(m.originator().address(), "joerg@example.org");
  ASSERT_EQ(m.toRecipients().count(), 2);
  EXPECT_EQ(m.toRecipients().get(0).name(), "Anna \"A\" Beispiel");
  EXPECT_EQ(m.toRecipients().get(1).address(), "bare@example.org");
  ASSERT_EQ(m.ccRecipients().count(), 1);
  EXPECT_EQ(m.ccRecipients().get(0).address(), "carl@example.org");
  EXPECT_EQ(m.headers().fieldBody("X-Custom"), "kept");
}

// Every line ends with CR LF, and no field is written twice.
void ExpectWellFormed(const std::string& text) {
  // Every LF must follow a CR, and i > 0 also keeps text[i - 1] in range.
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
  // Only the header block, up to the first blank line, is checked. The leading CR LF in each
  // pattern matches a field name at a line start, so the very first header line is never matched.
  std::string head = text.substr(0, text.find("\r\n\r\n"));
  for (const char* field : {"\r\nSubject:", "\r\nContent-Type:", "\r\nMime-Version:"}) {
    size_t first = head.find(field);
    EXPECT_NE(first, std::string::npos) << field;
    EXPECT_EQ(head.find(field, first + 1), std::string::npos) << field;
  }
}

// Python's view, the component's own reader, and the expected lines must all agree.
void ExpectSameTree(const std::string& label, const std::string& text, const std::vector<std::string>& expected) {
  std::vector<std::string> python = PythonTree(WriteTemp("compose-" + label + ".eml", text));
  EXPECT_EQ(python, expected) << text;
  CMimeDocument reread;
  reread.Parse(text, false);
  std::vector<std::string> ours = OurTree(reread);
  // Date lines are removed from both dumps before the comparison, so only the rest of the tree has
  // to match exactly.
  ours.erase(std::remove_if(ours.begin(), ours.end(), [](const std::string& l) { return l.rfind("date", 0) == 0; }),
             ours.end());
  python.erase(std::remove_if(python.begin(), python.end(), [](const std::string& l) { return l.rfind("date", 0) == 0; }),
               python.end());
  EXPECT_EQ(ours, python);
}

TEST(MimeCompose, Alternative) {
  CMimeDocument doc;
  Envelope(doc);
  doc.SetPlainText(kPlain);
  doc.SetHtmlText(kHtml);
  // The alternative root reuses the plain and HTML parts that SetPlainText and SetHtmlText
  // created.
  auto root = std::make_shared<CMimeAlternative>();
  root->boundary = "alt-boundary";
  root->plainPart = doc.plainPart;
  root->htmlPart = doc.htmlPart;
  doc.root = root;
  std::string text = doc.Compose();
  ExpectWellFormed(text);
  // Two boundary lines in a row would mean an empty first part.
  EXPECT_EQ(text.find("--alt-boundary\r\n--alt-boundary"), std::string::npos);  // the first part is not empty

  std::vector<std::string> expected = EnvelopeLines();
  // The date is set when the message is composed, so the expected date line is taken from Python's
  // own dump at index 5, right after the five envelope lines, once it is checked to be a date
  // line.
  std::vector<std::string> python = PythonTree(WriteTemp("compose-alt-date.eml", text));
  ASSERT_GE(python.size(), 6u);
  EXPECT_EQ(python[5].substr(0, 5), "date\t");
  expected.push_back(python[5]);
  expected.push_back(PartLine(1, "text/plain", "", kPlain));
  expected.push_back(PartLine(1, "text/html", "", kHtml));
  ExpectSameTree("alt", text, expected);

  mail::Message m;
  m.parseFrom(text);
  ExpectEnvelopeInMailLibrary(m);
  EXPECT_TRUE(m.isAltMemoTextHtml());
  EXPECT_EQ(m.memoText().textInCharset("ISO-8859-1"), kPlain);
  EXPECT_EQ(m.alternateMemoText().textInCharset("ISO-8859-1"), kHtml);
}

TEST(MimeCompose, MixedWithAttachments) {
  CMimeDocument doc;
  Envelope(doc);
  doc.SetPlainText(kPlain);
  doc.SetHtmlText(kHtml);
  auto body = std::make_shared<CMimeAlternative>();
  body->plainPart = doc.plainPart;
  body->htmlPart = doc.htmlPart;
  auto root = std::make_shared<CMimeMixed>();
  root->boundary = "mixed-boundary";
  root->children.push_back(body);  // its boundary is made when the message is written
  doc.root = root;

  auto binary = std::make_shared<CMimeEntity>();
  binary->type = "image";
  binary->subtype = "png";
  binary->name = "bild \"1\".png";
  binary->disposition = "attachment";
  binary->transferEncoding = "base64";
  binary->body.SetCounted(kBinary, 10240);
  binary->headerPairs.push_back({"x-part", "yes"});
  auto note = std::make_shared<CMimeEntity>();
  note->type = "text";
  note->subtype = "plain";
  note->charset = "ISO-8859-1";
  note->name = "notiz.txt";
  note->disposition = "attachment";
  note->transferEncoding = "quoted-printable";
  note->body.SetCounted("Notiz f\xFCr =morgen=", 10240);
  doc.AddAttachment(binary);
  doc.AddAttachment(note);
  // CollectParts places the attachments beside the alternative body under the mixed root. The
  // expected tree therefore has the text parts at depth 2 and the attachments at depth 1.
  doc.CollectParts(*root);
  std::string text = doc.Compose();
  ExpectWellFormed(text);
  // The part's own header pair is written as a line of its own.
  EXPECT_NE(text.find("\r\nx-part: yes\r\n"), std::string::npos);

  std::vector<std::string> python = PythonTree(WriteTemp("compose-mixed-date.eml", text));
  std::vector<std::string> expected = EnvelopeLines();
  ASSERT_GE(python.size(), 6u);
  expected.push_back(python[5]);
  expected.push_back(PartLine(2, "text/plain", "", kPlain));
  expected.push_back(PartLine(2, "text/html", "", kHtml));
  expected.push_back(PartLine(1, "image/png", "bild \"1\".png", kBinary));
  expected.push_back(PartLine(1, "text/plain", "notiz.txt", "Notiz f\xFCr =morgen="));
  ExpectSameTree("mixed", text, expected);

  mail::Message m;
  m.parseFrom(text);
  ExpectEnvelopeInMailLibrary(m);
  EXPECT_EQ(m.memoText().textInCharset("ISO-8859-1"), kPlain);
  ASSERT_EQ(m.attachments().count(), 2);
  EXPECT_EQ(m.attachments().get(0)->fileName(), "bild \"1\".png");
  // The binary attachment comes back byte for byte, zeros included, and its quoted name is read
  // back intact.
  EXPECT_EQ(m.attachments().get(0)->content(), kBinary);
  EXPECT_EQ(m.attachments().get(1)->content(), "Notiz f\xFCr =morgen=");
}

TEST(MimeCompose, SinglePartRootCarriesItsEncoding) {
  CMimeDocument doc;
  doc.senderAddress = "a@example.org";
  auto root = std::make_shared<CMimeEntity>();
  root->type = "text";
  root->subtype = "plain";
  root->charset = "ISO-8859-1";
  root->transferEncoding = "quoted-printable";
  root->body.SetCounted("a=b f\xFCr", 10);
  doc.root = root;
  // With a single entity as root there is no multipart. The part sits at depth 0, and its
  // quoted-printable body must decode to the original bytes.
  std::string text = doc.Compose();
  ExpectWellFormed(text);
  std::vector<std::string> python = PythonTree(WriteTemp("compose-single.eml", text));
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(python.back(), PartLine(0, "text/plain", "", "a=b f\xFCr"));
}

// A multipart attachment keeps its own boundary when the parts are collected under the root.
TEST(MimeCompose, NestedMultipartAttachment) {
  CMimeDocument doc;
  doc.senderAddress = "a@example.org";
  auto root = std::make_shared<CMimeMixed>();
  root->boundary = "outer";
  doc.root = root;
  auto inner = std::make_shared<CMimeMixed>();
  inner->subtype = "related";
  inner->boundary = "inner";
  auto leaf = std::make_shared<CMimeEntity>();
  leaf->type = "text";
  leaf->subtype = "plain";
  leaf->body.SetCounted("inside", 10);
  inner->children.push_back(leaf);
  doc.AddAttachment(inner);
  doc.CollectParts(*root);
  std::string text = doc.Compose();
  std::vector<std::string> python = PythonTree(WriteTemp("compose-nested.eml", text));
  ASSERT_FALSE(python.empty());
  // Depth 2 means outer mixed, then inner related, then the leaf, which only parses this way if
  // the inner boundary stays apart from the outer one.
  EXPECT_EQ(python.back(), PartLine(2, "text/plain", "", "inside")) << text;
}

class SaveParts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and anything left by an earlier run is removed
    // before the folder is recreated.
    base_ = std::filesystem::temp_directory_path() / ("saveparts-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    folder_ = base_ / "out";
    std::filesystem::create_directories(folder_);
  }
  // Removing the base directory also removes any file that was written outside the folder.
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Builds a bare entity with only a name, a location and a body, and no type or encoding.
  static MimeEntityPtr Part(const std::string& name, const std::string& location, const std::string& bytes) {
    auto e = std::make_shared<CMimeEntity>();
    e->name = name;
    e->location = location;
    e->body.SetCounted(bytes, 10);
    return e;
  }

  std::filesystem::path base_, folder_;
};

TEST_F(SaveParts, NamesFromTheMessageStayInsideTheFolder) {
  CMimeDocument doc;
  doc.SetPlainText("plain");
  doc.SetHtmlText("<p>html</p>");
  // This related part has no name, only a location that points outside the folder.
  doc.AddRelated(Part("", "../../escape.png", "img"));
  doc.AddAttachment(Part("/etc/passwd", "", std::string("a\0b", 3)));
  doc.AddAttachment(Part("..", "", "dots"));
  doc.AddAttachment(Part("same.txt", "", "first"));
  doc.AddAttachment(Part("same.txt", "", "second"));
  // The link points at a file beside the folder, so writing through it would create that file.
  std::filesystem::create_symlink(base_ / "outside.txt", folder_ / "link.txt");
  doc.AddAttachment(Part("link.txt", "", "through the link"));

  // The base name is made safe the same way as part names, giving the .._msg prefix of the plain
  // and HTML files below.
  EXPECT_EQ(doc.SaveParts("../msg", folder_.string()), 1);  // the symbolic link is not followed
  EXPECT_FALSE(std::filesystem::exists(base_ / "outside.txt"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(base_)) names.push_back(entry.path().filename());
  // Nothing may appear beside the folder: neither the escaped image nor the link target.
  EXPECT_EQ(names, std::vector<std::string>{"out"});
  auto read = [&](const char* name) { return mailtest::ReadFile((folder_ / name).string()); };
  EXPECT_EQ(read(".._msg.txt"), "plain");
  EXPECT_EQ(read(".._msg.html"), "<p>html</p>");
  // A related part without a name is saved under its location, made safe.
  EXPECT_EQ(read(".._.._escape.png"), "img");
  EXPECT_EQ(read("_etc_passwd"), std::string("a\0b", 3));
  // A name that becomes empty falls back to a generated name, here attach0.
  EXPECT_EQ(read("attach0"), "dots");
  EXPECT_EQ(read("same.txt"), "first");
  // A duplicate name gets a number before the extension instead of overwriting the first file.
  EXPECT_EQ(read("same (2).txt"), "second");
  struct stat st{};
  ASSERT_EQ(::stat((folder_ / "same.txt").c_str(), &st), 0);
  // Saved files can be read and written only by their owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

// The response reader over bytes held in memory: one table of server lines and what they
// must become, then malformed and oversized input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imapclient/Imap4ResponseReader.h"
#include "support/TempDir.h"

namespace {

// Test double that is both the reader's response owner and its error handler, so one object
// receives every parsed response and every reported error of a read.
struct Collector : Imap4ResponseOwner, ErrorHandler {
  // Responses in the order the reader hands them over; the trailing tagged line is among them, so
  // counts in the checks are one above the untagged lines.
  std::vector<std::unique_ptr<Imap4Response>> responses;
  // Last error code reported, zero while none. It is also returned by ownerErrorCode, so a test
  // can preset it to show the reader an earlier cause.
  std::int32_t code = 0;
  std::string message;
  // Number of setError calls, which lets a test prove that no error was reported at all.
  int errors = 0;

  void addResponse(std::unique_ptr<Imap4Response> r) override { responses.push_back(std::move(r)); }
  std::int32_t ownerErrorCode() const override { return code; }
  // Keeps the code and the message, with a null message stored as empty, and counts the call; the
  // middle argument is ignored.
  void setError(std::int32_t c, std::int32_t, const char* m) override {
    code = c;
    message = m ? m : "";
    ++errors;
  }
  // Expects exactly one response and returns it cast to T. It returns null, after recording a test
  // failure, when the count is wrong or the type differs, so callers ASSERT on the result before
  // using it.
  template <typename T>
  const T* only() const {
    EXPECT_EQ(responses.size(), 1u);
    if (responses.size() != 1) return nullptr;
    auto* r = dynamic_cast<const T*>(responses[0].get());
    EXPECT_NE(r, nullptr) << "response is " << responses[0]->name();
    return r;
  }
};

// Runs one reader over the given bytes with a fresh Collector. The reader and source live only
// inside the constructor, so only the collected responses and the return value outlive it.
struct Read {
  Collector c;
  int result;
  // A maxLiteral of zero keeps the reader's default literal bound; greeting selects readGreeting
  // instead of readResponses.
  explicit Read(const std::string& bytes, bool greeting = false, std::size_t maxLiteral = 0) {
    Imap4ResponseReader reader;
    if (maxLiteral) reader.setMaxLiteralBytes(maxLiteral);
    reader.setOwner(&c);
    reader.setErrorHandler(&c);
    Imap4MemorySource source(bytes);
    result = greeting ? reader.readGreeting(source) : reader.readResponses(source);
  }
};

// One table row: a label shown through SCOPED_TRACE, the server bytes, and a check run on what was
// collected.
struct Case {
  const char* name;
  std::string input;  // ends with a tagged OK unless the check says otherwise
  std::function<void(const Collector&)> check;
};

// Tagged OK that closes most inputs, so a successful read ends on a complete line rather than on
// the end of the stream, which the end-of-stream test shows is a dropped connection.
const std::string kEnd = "9 OK done\r\n";

// Builds a string from the whole array minus its terminator, so NUL bytes inside the literal text
// stay; constructing from a plain char pointer would stop at the first one.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Like Collector::only but tolerates further responses, such as the trailing tagged OK; it checks
// and casts only the first.
template <typename T>
const T* first(const Collector& c) {
  EXPECT_FALSE(c.responses.empty());
  if (c.responses.empty()) return nullptr;
  auto* r = dynamic_cast<const T*>(c.responses[0].get());
  EXPECT_NE(r, nullptr) << "response is " << c.responses[0]->name();
  return r;
}

// Built once on first use and kept for the life of the program.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"exists", "* 3 EXISTS\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4ExistsResponse>(c);
         ASSERT_TRUE(r);
         EXPECT_STREQ(r->name(), "EXISTS");
         EXPECT_EQ(r->number(), 3u);
       }},
      {"recent and expunge", "* 2 RECENT\r\n* 44 EXPUNGE\r\n" + kEnd,
       [](const Collector& c) {
         ASSERT_EQ(c.responses.size(), 3u);
         EXPECT_STREQ(c.responses[0]->name(), "RECENT");
         // EXPUNGE is read through the EXISTS class, so the same number() accessor applies; only
         // name() tells the two apart.
         EXPECT_EQ(static_cast<Imap4ExistsResponse&>(*c.responses[1]).number(), 44u);
         EXPECT_STREQ(c.responses[1]->name(), "EXPUNGE");
       }},
      {"tagged ok with response code", "7 OK [APPENDUID 17 4] APPEND completed\r\n",
       [](const Collector& c) {
         auto* r = c.only<Imap4OkResponse>();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->tag(), "7");
         EXPECT_EQ(r->responseCode(), "APPENDUID 17 4");
         EXPECT_EQ(r->text(), "APPEND completed");
       }},
      {"tagged no", "A1 NO [TRYCREATE] Mailbox does not exist\r\n",
       [](const Collector& c) {
         // A tagged NO arrives as the OK response class with name NO. isNamed matches the
         // lower-case "no", so the test expects the name comparison to ignore case.
         auto* r = c.only<Imap4OkResponse>();
         ASSERT_TRUE(r);
         EXPECT_STREQ(r->name(), "NO");
         EXPECT_TRUE(r->isNamed("no"));
         EXPECT_EQ(r->responseCode(), "TRYCREATE");
         EXPECT_EQ(r->text(), "Mailbox does not exist");
       }},
      {"tagged bad without text", "12 BAD\r\n",
       [](const Collector& c) {
         // A status with nothing after it leaves both the code and the text empty rather than
         // failing.
         auto* r = c.only<Imap4BadResponse>();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->text(), "");
         EXPECT_EQ(r->responseCode(), "");
       }},
      {"response code without closing bracket", "* OK [ALERT no end\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4OkResponse>(c);
         ASSERT_TRUE(r);
         // With no closing bracket, everything after "[" up to the line end becomes the response
         // code, and the text stays empty.
         EXPECT_EQ(r->responseCode(), "ALERT no end");
         EXPECT_EQ(r->text(), "");
       }},
      {"continuation", "+ PDE4OTYuNjk3@postoffice>\r\n",
       [](const Collector& c) {
         auto* r = c.only<Imap4ContinuationResponse>();
         ASSERT_TRUE(r);
         EXPECT_STREQ(r->name(), "Continuation");
         // The continuation text is kept byte for byte, with no decoding.
         EXPECT_EQ(r->text(), "PDE4OTYuNjk3@postoffice>");
       }},
      {"bare continuation", "+\r\n",
       [](const Collector& c) {
         auto* r = c.only<Imap4ContinuationResponse>();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->text(), "");
       }},
      {"preauth and bye", "* PREAUTH [CAPABILITY IMAP4rev1] hi\r\n* BYE [ALERT] going\r\n" + kEnd,
       [](const Collector& c) {
         // Two untagged lines plus the trailing tagged OK.
         ASSERT_EQ(c.responses.size(), 3u);
         auto& p = dynamic_cast<Imap4PreauthResponse&>(*c.responses[0]);
         EXPECT_EQ(p.responseCode(), "CAPABILITY IMAP4rev1");
         auto& b = dynamic_cast<Imap4ByeResponse&>(*c.responses[1]);
         EXPECT_EQ(b.responseCode(), "ALERT");
         EXPECT_EQ(b.text(), "going");
       }},
      {"capability", "* CAPABILITY IMAP4rev1  ACL ANNOTATEMORE AUTH=PLAIN\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4CapabilityResponse>(c);
         ASSERT_TRUE(r);
         // The double space between two capabilities yields no empty entry, so four remain. Index
         // 4 is past the end and reads as an empty string; has() finds the mixed-case ANNOTATEMORE
         // from lower case.
         ASSERT_EQ(r->count(), 4);
         EXPECT_STREQ(r->capability(3), "AUTH=PLAIN");
         EXPECT_STREQ(r->capability(4), "");
         EXPECT_TRUE(r->has("annotatemore"));
       }},
      {"search", "* SEARCH 2 0 7\r\n* SEARCH\r\n" + kEnd,
       [](const Collector& c) {
         ASSERT_EQ(c.responses.size(), 3u);
         auto& s = dynamic_cast<Imap4SearchResponse&>(*c.responses[0]);
         // "2 0 7" yields only two items, so the zero is dropped, and item(2) past the end reads
         // as 0. An empty SEARCH gives a count of zero instead of failing.
         ASSERT_EQ(s.count(), 2);
         EXPECT_EQ(s.item(0), 2u);
         EXPECT_EQ(s.item(1), 7u);
         EXPECT_EQ(s.item(2), 0u);
         EXPECT_EQ(dynamic_cast<Imap4SearchResponse&>(*c.responses[1]).count(), 0);
       }},
      {"flags", "* FLAGS (\\Answered \\Seen $Label1 \\*)\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FlagsResponse>(c);
         ASSERT_TRUE(r);
         // Four flags are sent but "\*" is not counted, leaving three.
         ASSERT_EQ(r->count(), 3);
         EXPECT_STREQ(r->flag(0), "\\Answered");
         EXPECT_STREQ(r->flag(2), "$Label1");
       }},
      {"status with quoted mailbox", "* STATUS \"Ent&AOQ-rfe x\" (MESSAGES 3 uidnext 9 UIDVALIDITY 4000000000 UNSEEN 1)\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4StatusResponse>(c);
         ASSERT_TRUE(r);
         // The modified UTF-7 segment of the quoted mailbox is expected as the UTF-8 bytes written
         // here.
         EXPECT_EQ(r->mailbox, "Ent\xC3\xA4rfe x");
         EXPECT_EQ(r->messages, 3u);
         // Item names match without regard to case ("uidnext"), 4000000000 fits in 32 unsigned
         // bits, and RECENT, which is never sent, stays 0.
         EXPECT_EQ(r->uidNext, 9u);
         EXPECT_EQ(r->uidValidity, 4000000000u);
         EXPECT_EQ(r->unseen, 1u);
         EXPECT_EQ(r->recent, 0u);
       }},
      {"acl", "* ACL INBOX fred lrswipcda \"a b\" lr lonely\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4AclResponse>(c);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->mailbox(), "INBOX");
         // Identifier and rights come in pairs; the odd "lonely" gets empty rights. Index 2 gives
         // "", while index 3, past the end, gives null rather than an empty string.
         ASSERT_EQ(r->count(), 3);
         EXPECT_STREQ(r->identifier(0), "fred");
         EXPECT_STREQ(r->rights(0), "lrswipcda");
         EXPECT_STREQ(r->identifier(1), "a b");
         EXPECT_STREQ(r->rights(2), "");
         EXPECT_EQ(r->rights(3), nullptr);
       }},
      {"myrights", "* MYRIGHTS INBOX.Contacts lrswipkxtecdan\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4AclResponse>(c);
         ASSERT_TRUE(r);
         // MYRIGHTS is read into the ACL class as one entry whose identifier is the literal word
         // "myrights".
         EXPECT_STREQ(r->name(), "ACL");
         EXPECT_EQ(r->mailbox(), "INBOX.Contacts");
         ASSERT_EQ(r->count(), 1);
         EXPECT_STREQ(r->identifier(0), "myrights");
         EXPECT_STREQ(r->rights(0), "lrswipkxtecdan");
       }},
      {"annotation with atom mailbox as Cyrus sends it",
       "* ANNOTATION INBOX.Contacts \"/vendor/kolab/folder-type\" (\"value.shared\" \"contact.default\" \"value.priv\" NIL)\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4AnnotationResponse>(c);
         ASSERT_TRUE(r);
         // The ANNOTATION keyword produces a response named ANNOTATE. A NIL value and a key that
         // was never sent both read as "", and findEntry compares entry names with case, so the
         // upper-case lookup fails.
         EXPECT_STREQ(r->name(), "ANNOTATE");
         EXPECT_EQ(r->mailbox(), "INBOX.Contacts");
         auto* e = r->findEntry("/vendor/kolab/folder-type");
         ASSERT_TRUE(e);
         EXPECT_STREQ(e->value("value.shared"), "contact.default");
         EXPECT_STREQ(e->value("value.priv"), "");
         EXPECT_STREQ(e->value("size.shared"), "");
         EXPECT_EQ(r->findEntry("/vendor/kolab/FOLDER-type"), nullptr);
       }},
      {"annotation with NIL first and literal mailbox",
       "* ANNOTATION {6}\r\nA \"b\"\\ \"/e\" (\"value.priv\" NIL \"value.shared\" \"x\\\"y\")\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4AnnotationResponse>(c);
         ASSERT_TRUE(r);
         // The literal {6} takes the next six bytes, A, space, quote, b, quote and backslash, as
         // the mailbox with no unquoting; parsing then goes on in the same line.
         EXPECT_EQ(r->mailbox(), "A \"b\"\\");
         auto* e = r->findEntry("/e");
         ASSERT_TRUE(e);
         // Inside the quoted value, backslash-quote becomes a plain quote.
         EXPECT_STREQ(e->value("value.shared"), "x\"y");
         EXPECT_STREQ(e->value("value.priv"), "");
       }},
      {"list with NIL delimiter and modified UTF-7",
       "* LIST (\\Noselect \\HasChildren) NIL &AOQ-\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4ListResponse>(c);
         ASSERT_TRUE(r);
         // A NIL delimiter is reported as 0, and the bare atom &AOQ- is still decoded from
         // modified UTF-7.
         EXPECT_EQ(r->delimiter(), 0);
         EXPECT_EQ(r->mailbox(), "\xC3\xA4");
         EXPECT_TRUE(r->hasNoselect());
         // Attribute lookup ignores case, since "\haschildren" matches "\HasChildren".
         EXPECT_TRUE(r->hasAttribute("\\haschildren"));
         EXPECT_FALSE(r->hasNoinferiors());
       }},
      {"lsub with quoted mailbox and literal",
       "* LSUB () \".\" \"My \\\"Box\\\"\"\r\n* LIST (\\Noinferiors) \"/\" {5}\r\na\r\nbc\r\n" + kEnd,
       [](const Collector& c) {
         ASSERT_EQ(c.responses.size(), 3u);
         auto& l = dynamic_cast<Imap4ListResponse&>(*c.responses[0]);
         EXPECT_STREQ(l.name(), "LSUB");
         EXPECT_EQ(l.delimiter(), '.');
         EXPECT_EQ(l.mailbox(), "My \"Box\"");
         auto& m = dynamic_cast<Imap4ListResponse&>(*c.responses[1]);
         // The literal {5} counts the CR LF inside it, a, CR, LF, b and c, so those line-end bytes
         // become part of the mailbox name instead of ending the line.
         EXPECT_EQ(m.mailbox(), "a\r\nbc");
         EXPECT_TRUE(m.hasNoinferiors());
       }},
      {"fetch uid and flags", "* 12 FETCH (UID 40 FLAGS (\\Seen))\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FetchResponse>(c);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->sequence(), 12u);
         EXPECT_EQ(r->uid(), 40u);
         ASSERT_TRUE(r->flags());
         ASSERT_EQ(r->flags()->count(), 1);
         EXPECT_STREQ(r->flags()->flag(0), "\\Seen");
         // Absent items read as null, and an INTERNALDATE that was never sent leaves the date
         // flagged as defaulted.
         EXPECT_EQ(r->rfc822(), nullptr);
         EXPECT_TRUE(r->internalDate().defaulted);
       }},
      {"fetch literal bodies", "* 1 FETCH (RFC822 {5}\r\nab\r\nc RFC822.SIZE 5 RFC822.HEADER \"H\" RFC822 {1}\r\nX)\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FetchResponse>(c);
         ASSERT_TRUE(r);
         ASSERT_TRUE(r->rfc822());
         // A second RFC822 item on the same line does not replace the first; RFC822.SIZE and the
         // quoted RFC822.HEADER are read between them.
         EXPECT_EQ(*r->rfc822(), "ab\r\nc");  // the first item wins
         EXPECT_EQ(r->rfc822Size(), 5u);
         ASSERT_TRUE(r->rfc822Header());
         EXPECT_EQ(*r->rfc822Header(), "H");
       }},
      {"fetch body section with origin and NUL bytes",
       bytes("* 2 FETCH (BODY[HEADER.FIELDS (FROM)]<10> {3}\r\na\0b UID 7)\r\n") + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FetchResponse>(c);
         ASSERT_TRUE(r);
         // Only the text between the brackets is kept as the section, and <10> becomes the origin
         // 10. The three-byte literal holds a NUL, which is why the input is built with bytes().
         EXPECT_EQ(r->bodySection(), "HEADER.FIELDS (FROM)");
         EXPECT_EQ(r->bodyOrigin(), 10u);
         ASSERT_TRUE(r->body());
         EXPECT_EQ(*r->body(), std::string("a\0b", 3));
         EXPECT_EQ(r->uid(), 7u);
       }},
      {"fetch body section NIL, later sections ignored",
       "* 2 FETCH (BODY[1] NIL BODY[2] \"x\")\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FetchResponse>(c);
         ASSERT_TRUE(r);
         // The first BODY[...] sets the section even when its value is NIL, leaving body null, and
         // the later BODY[2] changes neither.
         EXPECT_EQ(r->bodySection(), "1");
         EXPECT_EQ(r->body(), nullptr);
       }},
      {"fetch internaldate and envelope",
       "* 3 FETCH (INTERNALDATE \" 1-Jan-2006 10:00:00 +0100\" ENVELOPE (\"Mon, 2 Jan 2006\" "
       "\"Hi\" ((\"A B\" NIL \"a\" \"x.org\")) NIL NIL ((NIL NIL \"c\" \"y.org\")(\"D\" NIL \"d\" \"y.org\")) "
       "NIL NIL NIL \"<id@x>\"))\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FetchResponse>(c);
         ASSERT_TRUE(r);
         const auto& d = r->internalDate();
         // Unlike the missing date above, a sent date clears defaulted. The zone +0100 becomes 60
         // minutes, and the leading space of the single-digit day is accepted.
         EXPECT_FALSE(d.defaulted);
         EXPECT_TRUE(d.valid);
         EXPECT_EQ(d.year, 2006);
         EXPECT_EQ(d.day, 1);
         EXPECT_EQ(d.hour, 10);
         EXPECT_EQ(d.zone, 60);
         auto* e = r->envelope();
         ASSERT_TRUE(e);
         EXPECT_EQ(e->subject, "Hi");
         ASSERT_TRUE(e->from);
         ASSERT_EQ(e->from->size(), 1u);
         EXPECT_EQ((*e->from)[0].name, "A B");
         // NIL fields of the envelope, and the NIL route of an address, become empty optionals
         // rather than empty strings; the To list here holds two addresses.
         EXPECT_FALSE((*e->from)[0].route.has_value());
         EXPECT_FALSE(e->sender.has_value());
         ASSERT_TRUE(e->to);
         ASSERT_EQ(e->to->size(), 2u);
         EXPECT_EQ((*e->to)[1].host, "y.org");
         EXPECT_FALSE(e->inReplyTo.has_value());
         EXPECT_EQ(e->messageId, "<id@x>");
       }},
      {"fetch bodystructure multipart with message/rfc822",
       "* 4 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 12 2 NIL NIL)"
       "(\"MESSAGE\" \"RFC822\" NIL \"<i>\" NIL \"8BIT\" 300 (NIL \"S\" NIL NIL NIL NIL NIL NIL NIL NIL) "
       "(\"TEXT\" \"HTML\" NIL NIL NIL \"BASE64\" 100 3) 20 NIL (\"attachment\" (\"FILENAME\" \"m.eml\"))) "
       "\"MIXED\" (\"BOUNDARY\" \"b1\") (\"inline\" NIL)))\r\n" + kEnd,
       [](const Collector& c) {
         auto* r = first<Imap4FetchResponse>(c);
         ASSERT_TRUE(r);
         auto* b = r->bodyStructure();
         ASSERT_TRUE(b);
         // The multipart body is given type MULTIPART, with the subtype, parameters and
         // disposition taken from the fields after its parts.
         EXPECT_EQ(b->type, "MULTIPART");
         EXPECT_EQ(b->subtype, "MIXED");
         ASSERT_EQ(b->parameters.size(), 1u);
         EXPECT_EQ(b->parameters[0].second, "b1");
         EXPECT_EQ(b->disposition, "inline");
         ASSERT_EQ(b->parts.size(), 2u);
         EXPECT_EQ(b->parts[0]->lines, 2u);
         EXPECT_EQ(b->parts[0]->size, 12u);
         // The MESSAGE/RFC822 part carries its own envelope, one nested part and a line count of
         // 20 that follows the nested body.
         const auto& m = *b->parts[1];
         EXPECT_EQ(m.id, "<i>");
         ASSERT_TRUE(m.envelope);
         EXPECT_EQ(m.envelope->subject, "S");
         ASSERT_EQ(m.parts.size(), 1u);
         EXPECT_EQ(m.parts[0]->subtype, "HTML");
         EXPECT_EQ(m.lines, 20u);
         EXPECT_EQ(m.disposition, "attachment");
         ASSERT_EQ(m.dispositionParameters.size(), 1u);
         EXPECT_EQ(m.dispositionParameters[0].second, "m.eml");
       }},
      {"keywords that end their line at once",
       "* MYRIGHTS\r\n* ANNOTATION\r\n* STATUS\r\n* 5 FETCH\r\n* ACL\r\n" + kEnd,
       [](const Collector& c) {
         // Five bare keywords plus the tagged OK. Each still yields a response; a bare MYRIGHTS
         // has one entry with empty rights, and a bare ACL has none.
         ASSERT_EQ(c.responses.size(), 6u);
         auto& m = dynamic_cast<Imap4AclResponse&>(*c.responses[0]);
         EXPECT_STREQ(m.rights(0), "");
         EXPECT_EQ(dynamic_cast<Imap4FetchResponse&>(*c.responses[3]).sequence(), 5u);
         EXPECT_EQ(dynamic_cast<Imap4AclResponse&>(*c.responses[4]).count(), 0);
       }},
      {"unknown keyword ignored", "* NAMESPACE ((\"\" \".\")) NIL NIL\r\n" + kEnd,
       [](const Collector& c) {
         // NAMESPACE is skipped without a response or an error, so only the tagged OK is
         // collected.
         ASSERT_EQ(c.responses.size(), 1u);
         EXPECT_STREQ(c.responses[0]->name(), "OK");
       }},
  };
  return table;
}

TEST(Imap4ResponseReader, TableOfServerLines) {
  // Each row gets its own reader and collector, so no state passes between rows; the error message
  // is printed when a code was set.
  for (const auto& t : cases()) {
    SCOPED_TRACE(t.name);
    Read r(t.input);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.c.code, 0) << r.c.message;
    t.check(r.c);
  }
}

TEST(Imap4ResponseReader, GreetingReadsExactlyOneLine) {
  // In greeting mode exactly one line is read: an untagged OK returns 1 and the following EXISTS
  // line is left unread.
  Read untagged("* OK [CAPABILITY IMAP4rev1] ready\r\n* 1 EXISTS\r\n", true);
  EXPECT_EQ(untagged.result, 1);
  EXPECT_EQ(untagged.c.responses.size(), 1u);
  Read tagged("3 NO bye\r\n", true);
  // A tagged line as greeting returns 0, a different result from the untagged greeting.
  EXPECT_EQ(tagged.result, 0);
}

TEST(Imap4ResponseReader, InternalDateGrammar) {
  // One date string with the expected validity and fields; a rejected date must fall back to 1
  // January 1970 with zone 0.
  struct D {
    const char* text;
    bool valid;
    int year, month, day, zone;
  } dates[] = {
      {" 1-Jan-2006 10:00:00 +0100", true, 2006, 1, 1, 60},
      {"31-Feb-2006 23:59:59 -0730", true, 2006, 2, 31, -450},
      {"17-jul-1996 02:44:25 -0700", true, 1996, 7, 17, -420},
      {"1-Jan-1969 10:00:00 +0000", false, 1970, 1, 1, 0},
      {"1-Jan-2101 10:00:00 +0000", false, 1970, 1, 1, 0},
      {"1-Foo-2006 10:00:00 +0000", false, 1970, 1, 1, 0},
      {"1-Jan-2006 24:00:00 +0000", false, 1970, 1, 1, 0},
      {"1-Jan-2006 10:60:00 +0000", false, 1970, 1, 1, 0},
      {"1-Jan-2006 10:00:00 +1300", false, 1970, 1, 1, 0},
      {"1-Jan-2006 10:00:00", false, 1970, 1, 1, 0},
      {"0-Jan-2006 10:00:00 +0000", false, 1970, 1, 1, 0},
      {"", false, 1970, 1, 1, 0},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(d.text);
    Imap4InternalDate date;
    date.parse(d.text);
    // parse clears defaulted even when it rejects the text, so defaulted marks only a date that
    // was never parsed.
    EXPECT_FALSE(date.defaulted);
    EXPECT_EQ(date.valid, d.valid);
    EXPECT_EQ(date.year, d.year);
    EXPECT_EQ(date.month, d.month);
    EXPECT_EQ(date.day, d.day);
    EXPECT_EQ(date.zone, d.zone);
  }
}

TEST(Imap4ResponseReader, MalformedLinesFailWithBadResponse) {
  // Each line must fail on its own grammar; the reasons are in the comments beside them.
  const std::string bad[] = {
      "* X-FOO bar\r\n",                        // hyphen in the keyword
      " OK no tag\r\n",                         // empty tag
      "a(b OK x\r\n",                           // tag ends in a byte that is neither space nor CR
      "* 1 FETCH UID 1\r\n",                    // no "(" after FETCH
      "* 1 FETCH (UID  )\r\n",                  // no value
      "* 1 FETCH (UID 1 FLAGS (\\Seen)\r\n",    // list never closed before the line end
      "* 1 FETCH (BINARY[1] {1}\r\nx)\r\n",     // "[" after another name than BODY
      "* 1 FETCH (UID 1) junk\r\n",             // bytes after the closing ")"
      "* LIST (\\Noselect) \".\"\r\n",          // no mailbox
      "* LIST (\\Noselect) X INBOX\r\n",        // delimiter neither quoted nor NIL
      "* LIST () \".\" INBOX extra\r\n",        // bytes after the mailbox
      "* ACL \"INBOX\r\n",                      // quoted string runs into the line end
      "* 1 FETCH (RFC822 {1x}\r\n",             // literal size with a non-digit
      "* 1 FETCH (RFC822 {}\r\n",               // literal without a size
      "* 99999999999 EXISTS\r\n",               // number beyond 32 bits
      "5 FETCH (UID 1)\r\n",                    // tagged line without a status
      "* 1 FETCH (UID \x80)\r\n",               // byte outside every class
      "* LIST\r\n",                             // LIST without anything
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    // kEnd is appended so the failure comes from the bad line and not from the stream running out,
    // which would report a dropped connection instead.
    Read r(b + kEnd);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.c.code, CLIENT_ERROR_BAD_RESPONSE);
    EXPECT_EQ(r.c.message, "Bad IMAP4 response");
  }
}

TEST(Imap4ResponseReader, EndOfStreamIsConnectionDroppedUnlessACauseIsRecorded) {
  // Streams that end cut off, after one complete EXISTS line. The empty tail shows that even
  // ending cleanly between lines, before any tagged line, counts as a dropped connection.
  const std::string cut[] = {"", "* 3 EXI", "* 1 FETCH (RFC822 {10}\r\nabc", "* OK no line end",
                             "* 1 FETCH (FLAGS (\\Seen"};
  for (const auto& t : cut) {
    SCOPED_TRACE(t);
    Read r("* 1 EXISTS\r\n" + t);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.c.code, CLIENT_ERROR_CONNECTION_DROPPED);
    EXPECT_EQ(r.c.message, "Connection dropped");
    // The lines before the failure stay.
    ASSERT_FALSE(r.c.responses.empty());
    EXPECT_STREQ(r.c.responses[0]->name(), "EXISTS");
  }
  // A cause that a lower layer reported first is kept.
  Collector c;
  // Presets the owner's error code; ownerErrorCode returns it, so the reader finds a cause already
  // recorded.
  c.code = CLIENT_ERROR_TIMED_OUT;
  Imap4ResponseReader reader;
  reader.setOwner(&c);
  reader.setErrorHandler(&c);
  Imap4MemorySource source("* 1 EX");
  EXPECT_EQ(reader.readResponses(source), -1);
  EXPECT_EQ(c.code, CLIENT_ERROR_TIMED_OUT);
  // Zero calls show that setError was never made, rather than being made with the same code.
  EXPECT_EQ(c.errors, 0);
}

TEST(Imap4ResponseReader, AbsurdLiteralSizesFailWithoutAllocating) {
  // Sizes at and past the 32-bit and 64-bit limits, and one byte over the reader's own bound; all
  // of them must be rejected as bad responses before any buffer is sized.
  const std::string sizes[] = {
      "4294967295",           // would wrap a 32-bit size + 1
      "4294967296",           // beyond 32 bits
      "18446744073709551615",  // the largest 64-bit value
      "99999999999999999999999999",
      std::to_string(Imap4ResponseReader::kMaxLiteralBytes + 1),
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s);
    Read r("* 1 FETCH (RFC822 {" + s + "}\r\nabc)\r\n" + kEnd);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.c.code, CLIENT_ERROR_BAD_RESPONSE);
  }
  // The literals of one line count together.
  Read within("* 1 FETCH (RFC822 {60}\r\n" + std::string(60, 'a') + " RFC822.TEXT {40}\r\n" +
                  std::string(40, 'b') + ")\r\n" + kEnd,
              false, 100);
  // With the bound set to 100, the two literals of one line add up to 60 + 40 = 100, which is
  // allowed.
  EXPECT_EQ(within.result, 0);
  Read beyond("* 1 FETCH (RFC822 {60}\r\n" + std::string(60, 'a') + " RFC822.TEXT {41}\r\n" +
                  std::string(41, 'b') + ")\r\n" + kEnd,
              false, 100);
  // 60 + 41 = 101 passes the bound of 100, so the whole line fails even though each literal alone
  // would fit.
  EXPECT_EQ(beyond.result, -1);
  EXPECT_EQ(beyond.c.code, CLIENT_ERROR_BAD_RESPONSE);
}

TEST(Imap4ResponseReader, OversizedLinesAndDeepNestingFail) {
  // Ten bytes over the line bound already fail as a bad response.
  Read longLine("* OK " + std::string(Imap4ResponseReader::kMaxLineBytes + 10, 'x') + "\r\n" + kEnd);
  EXPECT_EQ(longLine.result, -1);
  EXPECT_EQ(longLine.c.code, CLIENT_ERROR_BAD_RESPONSE);

  // 100000 opening parentheses must fail as a bad response instead of nesting without limit. There
  // is no kEnd here, since the failure comes first.
  std::string deep = "* 1 FETCH (BODYSTRUCTURE " + std::string(100000, '(') + ")\r\n";
  Read nested(deep);
  EXPECT_EQ(nested.result, -1);
  EXPECT_EQ(nested.c.code, CLIENT_ERROR_BAD_RESPONSE);

  // Nesting up to the bound is fine, and the body-structure rule follows it.
  std::string ok = "* 1 FETCH (BODYSTRUCTURE " + std::string(60, '(') + "\"TEXT\" \"PLAIN\"" +
                   std::string(60, ')') + ")\r\n" + kEnd;
  // Sixty levels of nesting are accepted, and the innermost TEXT/PLAIN pair still parses as a body
  // structure.
  Read fine(ok);
  EXPECT_EQ(fine.result, 0);
}

TEST(Imap4ResponseReader, ManySiblingsDoNotExhaustTheStack) {
  // 200000 flags side by side in one list must parse and be counted, so a flat list stays fine
  // however long it is.
  std::string line = "* 1 FETCH (FLAGS (";
  for (int i = 0; i < 200000; ++i) line += "\\F ";
  line += "))\r\n" + kEnd;
  Read r(line);
  EXPECT_EQ(r.result, 0);
  auto* f = first<Imap4FetchResponse>(r.c);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->flags()->count(), 200000);
}

TEST(Imap4ResponseReader, TraceEscapesServerLines) {
  // Captures stdout, where tracing writes each server line.
  testing::internal::CaptureStdout();
  {
    Collector c;
    Imap4ResponseReader reader;
    reader.setOwner(&c);
    // No error handler is set here; only the trace output is checked.
    reader.setTrace(true);
    Imap4MemorySource source("* OK h\xE4\tx\r\n");
    reader.readGreeting(source);
  }
  // Trace lines start with "S: ". The byte 0xE4 is written as octal \344 and tab, CR and LF as \t,
  // \r and \n, followed by a real newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "S: * OK h\\344\\tx\\r\\n\n");
}

// A spool that keeps literals as numbered files of a folder, or fails as told.
struct FolderSpool : Imap4LiteralSpool {
  // Directory that receives the spooled files.
  std::string folder;
  // Counts keep calls and also names the next file, so names go 1, 2, 3 and so on for each call.
  int calls = 0;
  // When nonzero, keep sets errno to this value and returns an empty path without creating a file.
  int failWith = 0;
  explicit FolderSpool(std::string f) : folder(std::move(f)) {}
  // An empty return means failure. O_EXCL refuses a file that already exists, and when fill fails
  // the partly written file is unlinked, so a failed keep leaves no file behind.
  std::string keep(const std::function<bool(int fd)>& fill) override {
    ++calls;
    if (failWith) {
      errno = failWith;
      return {};
    }
    std::string path = folder + "/" + std::to_string(calls);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    bool ok = fd >= 0 && fill(fd);
    if (fd >= 0) ::close(fd);
    if (ok) return path;
    ::unlink(path.c_str());
    return {};
  }
  // Counts the entries in the folder, which lets tests check that no leftover file remains.
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }
};

// Like Read, but with the spool attached: literals from `from` bytes up go to the spool, up to
// `most` bytes.
struct SpooledRead {
  Collector c;
  int result;
  SpooledRead(FolderSpool& spool, const std::string& bytes, std::uint64_t from, std::uint64_t most,
              std::size_t maxLiteral = 0) {
    Imap4ResponseReader reader;
    if (maxLiteral) reader.setMaxLiteralBytes(maxLiteral);
    reader.setLiteralSpool(&spool, from, most);
    reader.setOwner(&c);
    reader.setErrorHandler(&c);
    Imap4MemorySource source(bytes);
    result = reader.readResponses(source);
  }
};

// Reads the whole file in binary mode, so its bytes compare exactly with the literal.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Imap4ResponseReader, MessagesFromTheSpoolSizeOnGoToItsFilesWithinItsOwnBound) {
  test_support::TempDir dir;
  FolderSpool spool(dir.path());
  // Bounds used below: literals of 100 bytes and up go to the spool, at most 4096 bytes are
  // spooled, and memory holds up to 200 bytes.
  const std::string big(1000, 'm'), small(99, 's');
  // A message beyond the memory bound but within the spool's, one below the spool size, a
  // header section and an RFC822 item, on one line and the next.
  SpooledRead r(spool,
                "* 1 FETCH (UID 7 BODY[] {1000}\r\n" + big + " BODY[HEADER] {150}\r\n" + std::string(150, 'h') +
                    ")\r\n* 2 FETCH (UID 8 BODY[] {99}\r\n" + small + ")\r\n* 3 FETCH (RFC822 {300}\r\n" +
                    std::string(300, 'r') + " UID 9)\r\n" + kEnd,
                100, 4096, 200);
  // The message is printed when the read fails.
  ASSERT_EQ(r.result, 0) << r.c.message;
  ASSERT_EQ(r.c.responses.size(), 4u);
  auto* kept = dynamic_cast<Imap4FetchResponse*>(r.c.responses[0].get());
  ASSERT_TRUE(kept && kept->messageFile());
  EXPECT_EQ(kept->uid(), 7u);
  EXPECT_EQ(kept->body(), nullptr);
  EXPECT_EQ(kept->messageFile()->size(), 1000u);
  EXPECT_EQ(FileText(kept->messageFile()->path()), big);
  auto* inMemory = dynamic_cast<Imap4FetchResponse*>(r.c.responses[1].get());
  ASSERT_TRUE(inMemory && inMemory->body());
  EXPECT_EQ(*inMemory->body(), small);
  EXPECT_EQ(inMemory->messageFile(), nullptr);
  auto* rfc822 = dynamic_cast<Imap4FetchResponse*>(r.c.responses[2].get());
  ASSERT_TRUE(rfc822 && rfc822->messageFile());
  EXPECT_EQ(rfc822->rfc822(), nullptr);
  EXPECT_EQ(FileText(rfc822->messageFile()->path()), std::string(300, 'r'));
  // The 1000-byte and 300-byte messages were spooled. The 99-byte one is below the spool's 100,
  // and the 150-byte header is within the memory bound of 200.
  EXPECT_EQ(spool.calls, 2);  // the header section stayed in memory

  // A file taken stays; one left with its response goes with it.
  const std::string taken = kept->messageFile()->take();
  const std::string left = rfc822->messageFile()->path();
  r.c.responses.clear();
  EXPECT_TRUE(std::filesystem::exists(taken));
  EXPECT_FALSE(std::filesystem::exists(left));
  std::filesystem::remove(taken);

  // The memory bound still holds for what is not a message.
  SpooledRead header(spool, "* 1 FETCH (BODY[HEADER] {1000}\r\n" + big + ")\r\n" + kEnd, 100, 4096, 200);
  EXPECT_EQ(header.result, -1);
  EXPECT_EQ(header.c.code, CLIENT_ERROR_BAD_RESPONSE);
}

// A message beyond the spool's bound is passed over, its size told, and the line and the next
// ones are read on; one larger than IMAP can announce is a bad response.
TEST(Imap4ResponseReader, AMessageBeyondTheSpoolsBoundIsPassedOverAndTheOthersStillCome) {
  test_support::TempDir dir;
  FolderSpool spool(dir.path());
  // No kEnd: the third line announces a literal the stream never completes, so the read ends as a
  // dropped connection.
  SpooledRead r(spool,
                "* 1 FETCH (UID 7 RFC822.SIZE 1001 BODY[] {1001}\r\n" + std::string(1001, 'x') +
                    " ENVELOPE (NIL \"big\" NIL NIL NIL NIL NIL NIL NIL NIL))\r\n* 2 FETCH (UID 8 RFC822 {1000}\r\n" +
                    std::string(1000, 'm') + ")\r\n* 3 FETCH (UID 9 RFC822 {4294967295}\r\n" + std::string(10, 'y') +
                    ")\r\n",
                100, 1000);
  // Only the first two lines reach the owner; the third is lost when the stream runs out.
  ASSERT_EQ(r.c.responses.size(), 2u);
  auto* over = dynamic_cast<Imap4FetchResponse*>(r.c.responses[0].get());
  ASSERT_TRUE(over);
  // 1001 is one byte past the spool bound of 1000, so the literal is skipped and only its size is
  // kept; the ENVELOPE after it is still parsed.
  EXPECT_EQ(over->passedOverSize(), 1001u);
  EXPECT_EQ(over->messageFile(), nullptr);
  EXPECT_EQ(over->body(), nullptr);
  ASSERT_TRUE(over->envelope() && over->envelope()->subject);
  EXPECT_EQ(*over->envelope()->subject, "big") << "the items behind it are read";
  auto* kept = dynamic_cast<Imap4FetchResponse*>(r.c.responses[1].get());
  ASSERT_TRUE(kept && kept->messageFile());
  EXPECT_EQ(kept->passedOverSize(), 0u);
  // Exactly 1000 bytes is within the bound of 1000, so it is spooled.
  EXPECT_EQ(FileText(kept->messageFile()->path()), std::string(1000, 'm'));
  EXPECT_EQ(spool.calls, 1) << "nothing of the large one is kept";
  // The third is passed over too, until the connection ends inside it.
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.c.code, CLIENT_ERROR_CONNECTION_DROPPED);
  // 4294967296 and thirty nines exceed 32 bits, so they fail as bad responses instead of being
  // passed over.
  for (const std::string& size : {std::string("4294967296"), std::string(30, '9')}) {
    SCOPED_TRACE(size);
    SpooledRead r(spool, "* 1 FETCH (BODY[] {" + size + "}\r\nabc)\r\n" + kEnd, 100, 1000);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.c.code, CLIENT_ERROR_BAD_RESPONSE);
  }
}

TEST(Imap4ResponseReader, ASpooledMessageCutOffOrNotKeptFailsAndLeavesNoFile) {
  test_support::TempDir dir;
  FolderSpool spool(dir.path());
  // The 1000-byte BODY[] lies between the spool's bounds of 100 and 1000, so it goes to the spool.
  const std::string line = "* 1 FETCH (UID 7 BODY[] {1000}\r\n" + std::string(1000, 'm') + ")\r\n" + kEnd;
  // The connection ends inside the literal.
  SpooledRead cut(spool, line.substr(0, 500), 100, 1000);
  EXPECT_EQ(cut.result, -1);
  EXPECT_EQ(cut.c.code, CLIENT_ERROR_CONNECTION_DROPPED);
  EXPECT_EQ(spool.files(), 0u);
  // The spool cannot keep it: the system's reason, not a bad response.
  spool.failWith = ENOSPC;
  SpooledRead full(spool, line, 100, 1000);
  EXPECT_EQ(full.result, -1);
  EXPECT_EQ(full.c.code, CLIENT_ERROR_SYSTEM);
  // The message must name the 1000-byte size and the system's text for ENOSPC.
  EXPECT_NE(full.c.message.find("1000 bytes"), std::string::npos) << full.c.message;
  EXPECT_NE(full.c.message.find(std::strerror(ENOSPC)), std::string::npos) << full.c.message;
  EXPECT_EQ(spool.files(), 0u);
}

}  // namespace

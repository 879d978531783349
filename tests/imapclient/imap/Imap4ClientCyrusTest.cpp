// The client against a real Cyrus IMAP server (private instance, see servers/cyrus).
#include <gtest/gtest.h>

#include <functional>

#include "imapclient/Imap4Client.h"
#include "imapclient/MemoryStreamBuffer.h"
#include "servers/cyrus/CyrusServer.h"

namespace {

using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;

// Plain connects to imapPort and stays unencrypted, Starttls connects to the same port and then
// upgrades it, and Tls connects to imapsPort with TLS from the first byte; open() shows how each
// is built.
enum class Transport { Plain, Starttls, Tls };
// The four ways loginsOver authenticates, tried in this order against the same user.
enum class Mechanism { Login, Plain, CramMd5, Ntlm };

// Gives the label for SCOPED_TRACE, so a failed expectation names the mechanism that was tried;
// the empty string is only reached for a value outside the four enumerators.
const char* nameOf(Mechanism m) {
  switch (m) {
    case Mechanism::Login: return "LOGIN";
    case Mechanism::Plain: return "PLAIN";
    case Mechanism::CramMd5: return "CRAM-MD5";
    case Mechanism::Ntlm: return "NTLM";
  }
  return "";
}

// Returns whatever the client method returns: 0 means the exchange ran to a tagged reply and the
// server's verdict is in taggedStatus (a wrong password still gives 0 with NO), and -1 means the
// client itself gave up. The -1 after the switch covers values outside the enumerators.
int authenticate(Imap4Client& c, Mechanism m, const std::string& user, const std::string& pw) {
  switch (m) {
    case Mechanism::Login: return c.login(user.c_str(), pw.c_str());
    case Mechanism::Plain: return c.authenticatePlain(user.c_str(), pw.c_str());
    case Mechanism::CramMd5: return c.authenticateCramMd5(user.c_str(), pw.c_str());
    case Mechanism::Ntlm: return c.authenticateNtlm(user.c_str(), pw.c_str());
  }
  return -1;
}

// Connects over the transport; false (with a failure recorded) when that did not work.
bool open(Imap4Client& c, CyrusServer& cyrus, Transport t, bool annotateMore = true) {
  // The CA file is set before any TLS step, so that connectTls or a later upgradeToTls can verify
  // the server; a client without it fails with CLIENT_ERROR_CERTIFICATE, as the certificate test
  // shows.
  c.setCaFile(cyrus.caFile());
  // The host name depends on annotateMore; the test that passes false expects a server whose
  // CAPABILITY lacks ANNOTATEMORE.
  const std::string& host = cyrus.host(annotateMore);
  if (t == Transport::Tls) {
    EXPECT_EQ(c.connectTls(host.c_str(), cyrus.imapsPort()), 0) << c.errorMessage();
  } else {
    EXPECT_EQ(c.connect(host.c_str(), cyrus.imapPort()), 0) << c.errorMessage();
  }
  // STARTTLS must get a tagged OK before upgradeToTls runs the handshake on the same socket, and
  // the same host name is passed on to it.
  if (t == Transport::Starttls) {
    EXPECT_EQ(c.starttls(), 0) << c.errorMessage();
    EXPECT_EQ(c.taggedStatus(), IMAP4_TAGGED_OK);
    EXPECT_EQ(c.upgradeToTls(host.c_str()), 0) << c.errorMessage();
  }
  // The EXPECTs record failures without stopping, so the error code left by the last step decides
  // the result; callers ASSERT on it to stop at once.
  return c.errorCode() == CLIENT_ERROR_NONE;
}

// A logged-in session of a fresh user.
struct Session {
  // The generated user and password from addUser; an empty user means the account could not be
  // made.
  CyrusAccount account;
  // Logged in by the constructor, then logged out and disconnected by the destructor on every exit
  // path, including after a failed ASSERT in a test body.
  Imap4Client client;
  // Only EXPECTs are used here, so a failed step is recorded and the test body still runs against
  // whatever state resulted.
  Session(CyrusServer& cyrus, const char* prefix, bool annotateMore = true) {
    account = cyrus.addUser(prefix);
    // startError explains why the server could not provide an account.
    EXPECT_FALSE(account.user.empty()) << cyrus.startError();
    EXPECT_TRUE(open(client, cyrus, Transport::Plain, annotateMore));
    EXPECT_EQ(client.login(account.user.c_str(), account.password.c_str()), 0);
    EXPECT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK) << client.taggedText();
  }
  ~Session() {
    client.logout();
    client.disconnect();
  }
  // Runs a command and expects the server to agree.
  void ok(int result, const char* what) {
    EXPECT_EQ(result, 0) << what << ": " << client.errorMessage();
    EXPECT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK) << what << ": " << client.taggedText();
  }
  template <typename T>
  std::vector<T*> all(const char* name) {
    std::vector<T*> out;
    for (int i = 0; i < client.numResponses(); ++i) {
      if (client.response(i)->isNamed(name)) out.push_back(dynamic_cast<T*>(client.response(i)));
    }
    return out;
  }
};

// Creates one user, then, for each mechanism on the given transport, logs in with the right
// password and selects INBOX, and tries the wrong password on a second connection.
void loginsOver(Transport transport) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  // Blanks, quotes and backslashes must survive LOGIN's quoting.
  const std::string password = "p\"ss w\\rd";
  std::string user = CyrusServer::uniqueName("login");
  // This overload takes the full name and password and returns success, unlike the prefix overload
  // used by Session.
  ASSERT_TRUE(cyrus.addUser(user, password));
  for (Mechanism m : {Mechanism::Login, Mechanism::Plain, Mechanism::CramMd5, Mechanism::Ntlm}) {
    SCOPED_TRACE(nameOf(m));
    // A fresh client per mechanism, because a successful login leaves its connection
    // authenticated.
    Imap4Client client;
    ASSERT_TRUE(open(client, cyrus, transport));
    // Over a plain connection NTLM ends at the client with -1 and kNtlmNeedsTls, so the success
    // and wrong-password checks are skipped for it.
    if (m == Mechanism::Ntlm && transport == Transport::Plain) {
      // Its answers can be cracked offline: never sent outside TLS.
      EXPECT_EQ(authenticate(client, m, user, password), -1);
      EXPECT_EQ(client.errorMessage(), kNtlmNeedsTls);
      continue;
    }
    EXPECT_EQ(authenticate(client, m, user, password), 0) << client.errorMessage();
    EXPECT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK) << client.taggedText();
    // SELECT shows that the session is really authenticated, not only that a tagged OK arrived.
    EXPECT_EQ(client.select("INBOX"), 0);
    EXPECT_EQ(client.taggedStatus(), IMAP4_TAGGED_OK);

    Imap4Client wrong;
    ASSERT_TRUE(open(wrong, cyrus, transport));
    // A refused password is an answer, not a client failure: the call returns 0, the status is NO,
    // and the untagged or tagged NO can be found under "no".
    EXPECT_EQ(authenticate(wrong, m, user, "not the password"), 0) << wrong.errorMessage();
    EXPECT_EQ(wrong.taggedStatus(), IMAP4_TAGGED_NO);
    EXPECT_NE(wrong.findResponse("no"), nullptr);
  }
}

TEST(Imap4ClientCyrus, FourLoginsOnPlainConnection) { loginsOver(Transport::Plain); }
TEST(Imap4ClientCyrus, FourLoginsAfterStarttls) { loginsOver(Transport::Starttls); }
TEST(Imap4ClientCyrus, FourLoginsOnTlsFromTheStart) { loginsOver(Transport::Tls); }

// No CA file is set, so the strict client refuses the server's certificate; with verification
// turned off, the same endpoint connects and answers a command.
TEST(Imap4ClientCyrus, UntrustedCertificateIsRefusedUnlessCheckingIsOff) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Imap4Client strict;
  EXPECT_EQ(strict.connectTls(cyrus.address().c_str(), cyrus.imapsPort()), -1);
  EXPECT_EQ(strict.errorCode(), CLIENT_ERROR_CERTIFICATE);

  Imap4Client relaxed;
  relaxed.setVerifyCertificate(false);
  EXPECT_EQ(relaxed.connectTls(cyrus.address().c_str(), cyrus.imapsPort()), 0);
  EXPECT_EQ(relaxed.capability(), 0);
  EXPECT_EQ(relaxed.taggedStatus(), IMAP4_TAGGED_OK);
}

TEST(Imap4ClientCyrus, CapabilityAndLogout) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Session s(cyrus, "cap");
  s.ok(s.client.capability(), "CAPABILITY");
  auto caps = s.all<Imap4CapabilityResponse>("CAPABILITY");
  // Exactly one untagged CAPABILITY line is expected for the command.
  ASSERT_EQ(caps.size(), 1u);
  for (const char* c : {"IMAP4rev1", "ACL", "UIDPLUS", "ANNOTATEMORE"})
    EXPECT_TRUE(caps[0]->has(c)) << c;
  s.ok(s.client.logout(), "LOGOUT");
  // After LOGOUT, the server's BYE is among the responses kept for that command.
  EXPECT_NE(s.client.findResponse("BYE"), nullptr);
}

TEST(Imap4ClientCyrus, FolderNamesWithNonAsciiAndBlanksRoundTrip) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Session s(cyrus, "folders");
  // These names need quoting, escaping or the modified UTF-7 mailbox encoding on the wire; LIST
  // must hand back exactly the same UTF-8 strings.
  const std::vector<std::string> names = {
      "INBOX.Entw\xC3\xBCrfe und Pl\xC3\xA4ne",  // Entwürfe und Pläne
      "INBOX.\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",  // 日本語
      "INBOX.A&B (old)",
      "INBOX.Star* and (more)",
  };
  for (const auto& n : names) s.ok(s.client.create(n.c_str()), n.c_str());

  // An empty reference with the pattern INBOX.* lists every folder below INBOX.
  s.ok(s.client.list("", "INBOX.*"), "LIST");
  std::vector<std::string> listed;
  for (auto* l : s.all<Imap4ListResponse>("LIST")) {
    // The names above use '.' as the hierarchy separator, so each listed entry must report it.
    EXPECT_EQ(l->delimiter(), '.');
    listed.push_back(l->mailbox());
  }
  for (const auto& n : names)
    EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;

  s.ok(s.client.subscribe(names[0].c_str()), "SUBSCRIBE");
  // A null reference goes out as an empty string; only the one subscribed folder may be listed.
  s.ok(s.client.lsub(nullptr, "*"), "LSUB");
  auto subs = s.all<Imap4ListResponse>("LSUB");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->mailbox(), names[0]);
  s.ok(s.client.unsubscribe(names[0].c_str()), "UNSUBSCRIBE");
  s.ok(s.client.lsub(nullptr, "*"), "LSUB");
  EXPECT_TRUE(s.all<Imap4ListResponse>("LSUB").empty());

  const std::string renamed = "INBOX.\xC3\x84nderung \xE2\x82\xAC";  // Änderung €
  s.ok(s.client.rename(names[1].c_str(), renamed.c_str()), "RENAME");
  // The exact new name used as the pattern must match just one entry.
  s.ok(s.client.list(nullptr, renamed.c_str()), "LIST renamed");
  auto found = s.all<Imap4ListResponse>("LIST");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->mailbox(), renamed);

  // names[3] holds '*', a wildcard for LIST but an ordinary character for SELECT.
  s.ok(s.client.select(names[3].c_str()), "SELECT");
  bool validity = false;
  // UIDVALIDITY arrives as the response code of an untagged OK; rfind with position 0 is a prefix
  // test.
  for (auto* ok : s.all<Imap4OkResponse>("OK"))
    validity |= ok->responseCode().rfind("UIDVALIDITY ", 0) == 0;
  EXPECT_TRUE(validity);
  EXPECT_NE(s.client.findResponse("EXISTS"), nullptr);

  // names[2] holds '&', which the encoding must escape; once deleted, a LIST with that exact name
  // must find nothing.
  s.ok(s.client.deleteMailbox(names[2].c_str()), "DELETE");
  s.ok(s.client.list("", names[2].c_str()), "LIST deleted");
  EXPECT_TRUE(s.all<Imap4ListResponse>("LIST").empty());

  // INBOX already exists, so the exchange completes (0) while the server answers NO.
  EXPECT_EQ(s.client.create("INBOX"), 0);
  EXPECT_EQ(s.client.taggedStatus(), IMAP4_TAGGED_NO);
}

TEST(Imap4ClientCyrus, MessagesAppendFetchStoreSearchExpunge) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Session s(cyrus, "msgs");
  // A two-part multipart message with CRLF line ends throughout, so its byte length can be
  // compared with RFC822.SIZE and the fetched RFC822 text byte for byte.
  const std::string message =
      "From: Alice Example <alice@example.org>\r\n"
      "To: bob@example.org, \"Carol C\" <carol@example.org>\r\n"
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
      "Message-ID: <m1@example.org>\r\n"
      "Date: Sat, 12 Dec 2026 10:00:00 +0100\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\nthere\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nAAECAw==\r\n--b1--\r\n";
  s.ok(s.client.create("INBOX.Work"), "CREATE");
  s.ok(s.client.appendText("INBOX.Work", "(\\Seen $Custom)", "11-Dec-2026 09:08:07 +0200",
                           message.c_str()),
       "APPEND");
  // The code reads "APPENDUID <uidvalidity> <uid>"; the text from the last blank is the uid. For
  // example, "APPENDUID 1234 17" gives " 17", and stoul skips the blank to yield 17.
  std::string appenduid = s.client.taggedResponseCode();
  ASSERT_EQ(appenduid.rfind("APPENDUID ", 0), 0u) << appenduid;
  std::uint32_t uid = static_cast<std::uint32_t>(std::stoul(appenduid.substr(appenduid.rfind(' '))));
  // Null flags and date leave both out, so the server sets its own defaults.
  s.ok(s.client.appendText("INBOX.Work", nullptr, nullptr, "Subject: second\r\n\r\nx\r\n"),
       "APPEND 2");

  s.ok(s.client.select("INBOX.Work"), "SELECT");
  auto exists = s.all<Imap4ExistsResponse>("EXISTS");
  ASSERT_EQ(exists.size(), 1u);
  EXPECT_EQ(exists[0]->number(), 2u);

  // The Subject header is an encoded word; the server decodes it for SEARCH with the UTF-8
  // charset, so only the first message matches.
  s.ok(s.client.uidSearch("UTF-8", "SUBJECT \"Gr\xC3\xBC\""), "SEARCH");
  auto search = s.all<Imap4SearchResponse>("SEARCH");
  ASSERT_EQ(search.size(), 1u);
  ASSERT_EQ(search[0]->count(), 1);
  EXPECT_EQ(search[0]->item(0), uid);

  s.ok(s.client.uidFetchUid(uid, "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
                                 "RFC822 BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
       "FETCH");
  auto fetch = s.all<Imap4FetchResponse>("FETCH");
  ASSERT_EQ(fetch.size(), 1u);
  const Imap4FetchResponse& f = *fetch[0];
  EXPECT_EQ(f.uid(), uid);
  // Sequence number 1, because it was appended first to the empty folder.
  EXPECT_EQ(f.sequence(), 1u);
  ASSERT_TRUE(f.flags());
  EXPECT_TRUE(f.flags()->has("\\Seen"));
  EXPECT_TRUE(f.flags()->has("$Custom"));
  // Cyrus gives the same instant in UTC.
  EXPECT_TRUE(f.internalDate().valid);
  // The date was given as 09:08:07 +0200, so in UTC it is 07:08 on the same day 11, with zone 0.
  EXPECT_EQ(f.internalDate().day, 11);
  EXPECT_EQ(f.internalDate().hour, 7);
  EXPECT_EQ(f.internalDate().minute, 8);
  EXPECT_EQ(f.internalDate().zone, 0);
  EXPECT_EQ(f.rfc822Size(), message.size());
  ASSERT_TRUE(f.rfc822());
  EXPECT_EQ(*f.rfc822(), message);
  ASSERT_TRUE(f.envelope());
  EXPECT_EQ(f.envelope()->messageId, "<m1@example.org>");
  ASSERT_TRUE(f.envelope()->to);
  ASSERT_EQ(f.envelope()->to->size(), 2u);
  EXPECT_EQ((*f.envelope()->to)[1].name, "Carol C");
  EXPECT_EQ((*f.envelope()->from)[0].host, "example.org");
  ASSERT_TRUE(f.bodyStructure());
  EXPECT_EQ(f.bodyStructure()->type, "MULTIPART");
  ASSERT_EQ(f.bodyStructure()->parts.size(), 2u);
  // "Hello CRLF there": the line end before the boundary belongs to the boundary.
  EXPECT_EQ(f.bodyStructure()->parts[0]->size, 12u);
  // The 12 bytes hold one line end, and the test expects one line.
  EXPECT_EQ(f.bodyStructure()->parts[0]->lines, 1u);
  // Cyrus reports the disposition in upper case, though the message wrote it in lower case.
  EXPECT_EQ(f.bodyStructure()->parts[1]->disposition, "ATTACHMENT");
  ASSERT_TRUE(f.body());
  // body() holds the BODY.PEEK[HEADER.FIELDS (SUBJECT)] item; PEEK leaves the \Seen flag
  // unchanged.
  EXPECT_NE(f.body()->find("Subject:"), std::string::npos);

  // A STORE without .SILENT makes the server answer with an untagged FETCH that carries the new
  // flags.
  s.ok(s.client.uidStoreUid(uid, "+FLAGS", "(\\Deleted)"), "STORE");
  auto stored = s.all<Imap4FetchResponse>("FETCH");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0]->flags()->has("\\Deleted"));

  // UID EXPUNGE removes only this uid, even if other messages carry \Deleted; the EXPUNGE response
  // names sequence number 1.
  s.ok(s.client.uidExpunge(std::to_string(uid).c_str()), "UID EXPUNGE");
  auto gone = s.all<Imap4ExpungeResponse>("EXPUNGE");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]->number(), 1u);
  // 4294967295 is the largest 32-bit uid, so the range covers every message; one message remains.
  s.ok(s.client.uidFetchRange(1, 4294967295u, "(UID)"), "FETCH rest");
  EXPECT_EQ(s.all<Imap4FetchResponse>("FETCH").size(), 1u);
  // A plain EXPUNGE with nothing marked \Deleted must still end in OK.
  s.ok(s.client.expunge(), "EXPUNGE");
}

TEST(Imap4ClientCyrus, AccessRights) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Session s(cyrus, "acl");
  // Only the second account's user name is used, as the ACL identifier; it never logs in.
  CyrusAccount other = cyrus.addUser("peer");
  s.ok(s.client.create("INBOX.Shared Stuff"), "CREATE");
  s.ok(s.client.setAcl("INBOX.Shared Stuff", other.user.c_str(), "lrs"), "SETACL");
  s.ok(s.client.getAcl("INBOX.Shared Stuff"), "GETACL");
  auto acl = s.all<Imap4AclResponse>("ACL");
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0]->mailbox(), "INBOX.Shared Stuff");
  bool found = false;
  // GETACL lists identifier and rights pairs, including the owner's, so the peer is searched for
  // instead of being read at a fixed index.
  for (int i = 0; i < acl[0]->count(); ++i) {
    if (other.user == acl[0]->identifier(i)) {
      found = true;
      EXPECT_STREQ(acl[0]->rights(i), "lrs");
    }
  }
  EXPECT_TRUE(found);

  s.ok(s.client.myRights("INBOX.Shared Stuff"), "MYRIGHTS");
  auto mine = s.all<Imap4AclResponse>("ACL");
  ASSERT_EQ(mine.size(), 1u);
  // The MYRIGHTS answer is parsed into the same response type under the identifier "myrights"; the
  // owner is expected to hold 'a'.
  EXPECT_STREQ(mine[0]->identifier(0), "myrights");
  EXPECT_NE(std::string(mine[0]->rights(0)).find('a'), std::string::npos);

  s.ok(s.client.deleteAcl("INBOX.Shared Stuff", other.user.c_str()), "DELETEACL");
  s.ok(s.client.getAcl("INBOX.Shared Stuff"), "GETACL after");
  auto after = s.all<Imap4AclResponse>("ACL");
  ASSERT_EQ(after.size(), 1u);
  // After DELETEACL, no remaining pair may name the peer.
  for (int i = 0; i < after[0]->count(); ++i) EXPECT_NE(other.user, after[0]->identifier(i));
}

TEST(Imap4ClientCyrus, KolabAnnotationsWithAnnotateMore) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  Session s(cyrus, "annot");
  const char* folder = "INBOX.Kontakte \xC3\xBC";
  const char* entry = "/vendor/kolab/folder-type";
  s.ok(s.client.create(folder), "CREATE");
  // Sets the Kolab folder-type entry under its value.shared attribute.
  s.ok(s.client.setAnnotation(folder, entry, "value.shared", "contact.default"), "SET");
  s.ok(s.client.getAnnotation(folder, entry, "value.shared"), "GET");
  auto got = s.all<Imap4AnnotationResponse>("ANNOTATE");
  ASSERT_EQ(got.size(), 1u);
  // Unlike LIST's mailbox(), this mailbox name stays in its encoded wire form, not UTF-8.
  EXPECT_EQ(got[0]->mailbox(), "INBOX.Kontakte &APw-");
  const Imap4AnnotationEntry* e = got[0]->findEntry(entry);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value("value.shared"), "contact.default");

  // A null value is sent as NIL, which removes the annotation.
  s.ok(s.client.setAnnotation(folder, entry, "value.shared", nullptr), "SET NIL");
  s.ok(s.client.getAnnotation(folder, entry, "value.shared"), "GET after removal");
  // After removal the server may leave the entry out or send it with an empty value; both pass.
  for (auto* r : s.all<Imap4AnnotationResponse>("ANNOTATE")) {
    if (auto* gone = r->findEntry(entry)) {
      EXPECT_STREQ(gone->value("value.shared"), "");
    }
  }
}

TEST(Imap4ClientCyrus, ServerWithoutAnnotateMoreRefusesAnnotations) {
  ARVOLIN_REQUIRE_CYRUS(cyrus);
  // false selects the server without ANNOTATEMORE.
  Session s(cyrus, "noannot", false);
  s.ok(s.client.capability(), "CAPABILITY");
  auto* caps = dynamic_cast<Imap4CapabilityResponse*>(s.client.findResponse("CAPABILITY"));
  ASSERT_NE(caps, nullptr);
  EXPECT_FALSE(caps->has("ANNOTATEMORE"));
  // The client sends the command regardless of capabilities and gets a tagged reply (0); neither
  // OK nor NONE means the server answered NO or BAD.
  EXPECT_EQ(s.client.setAnnotation("INBOX", "/vendor/kolab/folder-type", "value.shared", "mail"),
            0);
  EXPECT_NE(s.client.taggedStatus(), IMAP4_TAGGED_OK);
  EXPECT_NE(s.client.taggedStatus(), IMAP4_TAGGED_NONE);
}

}  // namespace

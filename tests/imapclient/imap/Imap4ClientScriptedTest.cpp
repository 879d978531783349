// The client against a scripted loopback peer: the bytes it sends, and how it copes with
// answers and failures that a real server does not produce on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "ScriptedImapServer.h"
#include "imapclient/Imap4Client.h"
#include "imapclient/MemoryStreamBuffer.h"
#include "imapclient/proto/ShortSource.h"
#include "servers/tls/ScriptServer.h"

namespace {

using Peer = ScriptedImapServer::Peer;

// Text up to the first blank; a line without one comes back whole. For example, "3 EXPUNGE\r\n"
// gives "3".
std::string tagOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// Greets, then answers every command line with a tagged OK until the client closes.
void okToEverything(Peer& p) {
  p.send("* OK ready\r\n");
  // An empty readLine result ends the loop; the scripts treat it as the client having closed.
  for (std::string line; !(line = p.readLine()).empty();) p.send(tagOf(line) + " OK done\r\n");
}

// A scripted peer and a client already connected to it; the default script accepts every command.
struct Connected {
  ScriptedImapServer server;
  Imap4Client client;
  explicit Connected(ScriptedImapServer::Script script = okToEverything)
      : server(std::move(script)) {
    // Bounded waits, so a script that stops answering fails the test instead of hanging it.
    client.setTimeouts(10, 10);
    EXPECT_EQ(client.connect(server.host(), server.port()), 0) << client.errorMessage();
  }
};

TEST(Imap4ClientScripted, TagsCountOnAcrossReconnects) {
  Connected c;
  EXPECT_EQ(c.client.capability(), 0);
  EXPECT_EQ(c.client.lastTag(), 1);
  EXPECT_EQ(c.client.select("INBOX"), 0);
  c.client.disconnect();
  // The same client connects again, and its tags go on from 3 instead of restarting; received()
  // holds both connections' bytes.
  EXPECT_EQ(c.client.connect(c.server.host(), c.server.port()), 0);
  EXPECT_EQ(c.client.expunge(), 0);
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(), "1 CAPABILITY\r\n2 SELECT INBOX\r\n3 EXPUNGE\r\n");
}

TEST(Imap4ClientScripted, ArgumentsAreQuotedAsTheirContentNeeds) {
  // Each row pairs a call with the exact line expected after its tag.
  struct Row {
    std::function<int(Imap4Client&)> call;
    std::string sent;
  } rows[] = {
      {[](Imap4Client& c) { return c.select("INBOX"); }, "SELECT INBOX"},
      {[](Imap4Client& c) { return c.select("My Folder"); }, "SELECT \"My Folder\""},
      {[](Imap4Client& c) { return c.select("a\"b\\c"); }, "SELECT \"a\\\"b\\\\c\""},
      {[](Imap4Client& c) { return c.select("Ent\xC3\xA4rfe"); }, "SELECT Ent&AOQ-rfe"},
      {[](Imap4Client& c) { return c.select(""); }, "SELECT \"\""},
      {[](Imap4Client& c) { return c.create("A&B"); }, "CREATE A&-B"},
      {[](Imap4Client& c) { return c.rename("Old one", "INBOX.New"); },
       "RENAME \"Old one\" INBOX.New"},
      {[](Imap4Client& c) { return c.list(nullptr, "*"); }, "LIST \"\" \"*\""},
      {[](Imap4Client& c) { return c.lsub("INBOX.", "%"); }, "LSUB INBOX. \"%\""},
      {[](Imap4Client& c) { return c.list("\"\"", "INBOX.*"); }, "LIST \"\" \"INBOX.*\""},
      {[](Imap4Client& c) { return c.list("Gel\xC3\xB6scht ", "%"); },
       "LIST \"Gel&APY-scht \" \"%\""},
      {[](Imap4Client& c) { return c.login("alice", "se cret"); }, "LOGIN alice \"se cret\""},
      {[](Imap4Client& c) { return c.login("a\"b", "x\\y"); }, "LOGIN \"a\\\"b\" \"x\\\\y\""},
      {[](Imap4Client& c) { return c.setAcl("INBOX.Contacts", "bob smith", "lrs"); },
       "SETACL INBOX.Contacts \"bob smith\" lrs"},
      {[](Imap4Client& c) { return c.deleteAcl("INBOX", "anyone"); }, "DELETEACL INBOX anyone"},
      {[](Imap4Client& c) { return c.getAcl("Sent Items"); }, "GETACL \"Sent Items\""},
      {[](Imap4Client& c) { return c.myRights("INBOX"); }, "MYRIGHTS INBOX"},
      {[](Imap4Client& c) {
         // The entry and attribute are always quoted, even when they hold no special characters.
         return c.getAnnotation("INBOX", "/vendor/kolab/folder-type", "value.shared");
       },
       "GETANNOTATION INBOX \"/vendor/kolab/folder-type\" \"value.shared\""},
      {[](Imap4Client& c) {
         // A value makes a parenthesised attribute/value pair.
         return c.setAnnotation("INBOX.Contacts", "/vendor/kolab/folder-type", "value.shared",
                                "contact.default");
       },
       "SETANNOTATION INBOX.Contacts \"/vendor/kolab/folder-type\" (\"value.shared\" "
       "\"contact.default\")"},
      {[](Imap4Client& c) {
         // A null value is written as NIL inside the pair.
         return c.setAnnotation("INBOX", "/vendor/kolab/folder-type", "value.shared", nullptr);
       },
       "SETANNOTATION INBOX \"/vendor/kolab/folder-type\" (\"value.shared\" NIL)"},
      {[](Imap4Client& c) { return c.uidFetchRange(5, 4294967295u, "(UID FLAGS)"); },
       "UID FETCH 5:4294967295 (UID FLAGS)"},
      {[](Imap4Client& c) { return c.uidStoreUid(7, "+FLAGS.SILENT", "(\\Deleted)"); },
       "UID STORE 7 +FLAGS.SILENT (\\Deleted)"},
      {[](Imap4Client& c) { return c.uidSearch("UTF-8", "SUBJECT x"); },
       "UID SEARCH CHARSET UTF-8 SUBJECT x"},
      {[](Imap4Client& c) { return c.uidSearch(nullptr, "ALL"); }, "UID SEARCH ALL"},
      {[](Imap4Client& c) { return c.uidExpunge("1:3"); }, "UID EXPUNGE 1:3"},
  };
  // The rows show the rules: plain atoms go as they are; blanks, quotes and backslashes force a
  // quoted string with backslash escapes; non-ASCII and '&' are written in the modified UTF-7
  // form; empty strings and LIST/LSUB patterns are always quoted; a reference given as "\"\"" is
  // not quoted twice. They run in order on one connection, so tags are 1, 2, 3 and so on.
  Connected c;
  std::string expected;
  int tag = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(row.call(c.client), 0) << row.sent;
    EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK) << row.sent;
    expected += std::to_string(++tag) + " " + row.sent + "\r\n";
  }
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(), expected);
}

// A password holding CR LF or 8-bit bytes goes out as a literal, and only after the "+".
TEST(Imap4ClientScripted, LiteralArgumentsWaitForTheContinuation) {
  // Atomic, because the script writes it on the server's thread and the test reads it after join.
  std::atomic<bool> sawEarlyBytes{false};
  Connected c([&](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    // The literal size is 7 bytes: 'p' + CR + LF is 3, the two-byte UTF-8 letter is 2, and "ss" is
    // 2. The user name stays an atom.
    if (line != "1 LOGIN alice {7}\r\n") return;
    // Nothing may follow before the server agrees.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms of waiting, any bytes pending mean the client sent the literal before the
    // continuation.
    sawEarlyBytes = p.hasPending();
    p.send("+ go ahead\r\n");
    line = p.readLine();
    p.send("1 OK logged in\r\n");
    p.waitClosed();
  });
  EXPECT_EQ(c.client.login("alice", "p\r\n\xC3\xA4ss"), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  // The "+" request is consumed by the client and not kept among the responses.
  EXPECT_EQ(c.client.findResponse("Continuation"), nullptr);
  c.client.disconnect();
  c.server.join();
  EXPECT_FALSE(sawEarlyBytes);
  // The literal is followed by the CRLF that ends the command line.
  EXPECT_EQ(c.server.received(), "1 LOGIN alice {7}\r\np\r\n\xC3\xA4ss\r\n");
}

// The user name holds a LF, so it becomes a 6-byte literal; the server refuses it at once, so
// neither the literal nor the password follows.
TEST(Imap4ClientScripted, RefusedLiteralIsNeverSent) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    p.send(tagOf(line) + " NO [AUTHENTICATIONFAILED] no literals for you\r\n");
    p.waitClosed();
  });
  // A tagged reply arrived, so the call returns 0 and the refusal lives in the tagged status.
  EXPECT_EQ(c.client.login("al\nice", "x"), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NO);
  // The response code is returned without its brackets.
  EXPECT_EQ(c.client.taggedResponseCode(), "AUTHENTICATIONFAILED");
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(), "1 LOGIN {6}\r\n");
}

TEST(Imap4ClientScripted, TextThatWouldInjectCommandsIsRefusedUnsent) {
  Connected c;
  // A CR LF in the sequence set would start a second command, so the client refuses the call
  // before sending anything, with CLIENT_ERROR_BAD_STATE.
  EXPECT_EQ(c.client.uidFetch("1\r\n2 DELETE INBOX", "(UID)"), -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_EQ(c.client.errorMessage(), "Bad parameter");
  EXPECT_EQ(c.client.uidStore("1", "FLAGS", "(\\Seen)\n3 LOGOUT"), -1);
  EXPECT_EQ(c.client.appendText("INBOX", "(\\Seen)\r\n", nullptr, "m"), -1);
  // A date cannot be sent as a literal, so a line end in it is refused.
  EXPECT_EQ(c.client.appendText("INBOX", nullptr, "1-Jan-2020\r\n00:00:00 +0000", "m"), -1)
      << "a date can only be a quoted string";
  // A command line is limited to 8192 bytes; a 9000-byte name is refused rather than split.
  EXPECT_EQ(c.client.select(std::string(9000, 'a').c_str()), -1) << "line over 8192 bytes";
  EXPECT_EQ(c.client.errorMessage(), "Bad parameter");
  c.client.disconnect();
  c.server.join();
  std::string got = c.server.received();
  // None of the refused commands left any trace on the wire.
  EXPECT_EQ(got.find("DELETE"), std::string::npos) << got;
  EXPECT_EQ(got.find("LOGOUT"), std::string::npos) << got;
  EXPECT_EQ(got.find("aaaaaaaa"), std::string::npos);
}

TEST(Imap4ClientScripted, AppendSendsFlagsDateAndSizeThenTheLiteralAfterContinuation) {
  const std::string message(20000, 'm');  // more than one buffer of 8192 bytes
  Connected c([&](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    p.send("+ Ready for literal data\r\n");
    // The literal plus the CRLF that ends the command.
    p.readBytes(message.size() + 2);
    p.send(tagOf(line) + " OK [APPENDUID 1234 17] Completed\r\n");
    p.waitClosed();
  });
  // The stream's length gives the {20000} size announced before the data is sent.
  MemoryStreamBuffer source(message.data(), static_cast<std::int64_t>(message.size()));
  EXPECT_EQ(c.client.append("Ent\xC3\xA4rfe und mehr", "(\\Seen \\Draft)",
                            "12-Dec-2026 10:00:00 +0100", &source),
            0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  EXPECT_EQ(c.client.taggedResponseCode(), "APPENDUID 1234 17");
  EXPECT_EQ(c.client.findResponse("Continuation"), nullptr);
  c.client.disconnect();
  c.server.join();
  // The mailbox is quoted because it holds blanks, the flag list goes as it is, and the date is
  // always quoted.
  EXPECT_EQ(c.server.received(),
            "1 APPEND \"Ent&AOQ-rfe und mehr\" (\\Seen \\Draft) \"12-Dec-2026 10:00:00 +0100\" "
            "{20000}\r\n" +
                message + "\r\n");
}

// A server that takes literals without waiting gets the message right behind the line; a later
// list without LITERAL+ (the login's, say) brings the wait for "+" back.
TEST(Imap4ClientScripted, AppendSendsTheLiteralAtOnceWhileTheServerOffersLiteralPlus) {
  // LITERAL+ in the greeting lets the first APPEND send {4+} and the data at once; the script
  // reads "body" + CRLF without sending "+". LOGIN's tagged OK brings a capability list without
  // LITERAL+, which replaces the old one, so the third command waits for "+".
  Connected c([&](Peer& p) {
    p.send("* OK [CAPABILITY IMAP4rev1 LITERAL+ UIDPLUS] ready\r\n");
    std::string line = p.readLine();
    p.readBytes(6);
    p.send(tagOf(line) + " OK [APPENDUID 9 3] Completed\r\n");
    line = p.readLine();
    p.send(tagOf(line) + " OK [CAPABILITY IMAP4rev1 UIDPLUS] logged in\r\n");
    line = p.readLine();
    p.send("+ go ahead\r\n");
    p.readBytes(6);
    p.send(tagOf(line) + " OK [APPENDUID 9 4] Completed\r\n");
    p.waitClosed();
  });
  // "()" is an empty flag list.
  EXPECT_EQ(c.client.appendText("INBOX", "()", nullptr, "body"), 0);
  EXPECT_EQ(c.client.taggedResponseCode(), "APPENDUID 9 3");
  EXPECT_EQ(c.client.login("u", "p"), 0);
  EXPECT_EQ(c.client.appendText("INBOX", "()", nullptr, "more"), 0);
  EXPECT_EQ(c.client.taggedResponseCode(), "APPENDUID 9 4");
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(), "1 APPEND INBOX () {4+}\r\nbody\r\n2 LOGIN u p\r\n3 APPEND INBOX () {4}\r\nmore\r\n");
}

// The quoted modified UTF-7 form of a name is several times its UTF-8 length.
TEST(Imap4ClientScripted, AppendArgumentHoldsLongEncodedMailboxWhole) {
  // 300 times 4 UTF-8 bytes is 1200 bytes, while the quoted encoded form is 300 times 6
  // characters, 1800 in all, plus the quotes; it must go out whole on the APPEND line.
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xE2\x82\xAC ";  // euro sign and a blank
  Connected c;
  // The peer answers the APPEND line with a tagged OK instead of "+", so the call fails and the
  // single-byte literal is never sent.
  EXPECT_EQ(c.client.appendText(name.c_str(), "()", nullptr, "x"), -1)
      << "the scripted peer never sends a continuation";
  c.client.disconnect();
  c.server.join();
  std::string got = c.server.received();
  std::string encoded = "&IKw- ";
  std::string expectedName;
  for (int i = 0; i < 300; ++i) expectedName += encoded;
  EXPECT_EQ(got, "1 APPEND \"" + expectedName + "\" () {1}\r\n");
}

TEST(Imap4ClientScripted, AppendRefusedWithoutContinuationReturnsFailureWithTheAnswer) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    p.send(tagOf(line) + " NO [TRYCREATE] Mailbox does not exist\r\n");
    p.waitClosed();
  });
  EXPECT_EQ(c.client.appendText("Nowhere", nullptr, nullptr, "body"), -1);
  // No client error is set: the failure is the server's answer, kept in the tagged status and
  // text.
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_NONE);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NO);
  EXPECT_EQ(c.client.taggedText(), "Mailbox does not exist");
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(), "1 APPEND Nowhere {4}\r\n");
}

TEST(Imap4ClientScripted, AppendFailsWhenTheConnectionDropsMidLiteral) {
  // Far more than the 1000 bytes the peer reads before closing, so the client keeps writing into a
  // closed connection.
  const std::string message(300000, 'x');
  Connected c([&](Peer& p) {
    p.send("* OK ready\r\n");
    p.readLine();
    p.send("+ go\r\n");
    p.readBytes(1000);
    p.close();
  });
  // Writes into a closed connection raise SIGPIPE unless it is ignored.
  signal(SIGPIPE, SIG_IGN);
  MemoryStreamBuffer source(message.data(), static_cast<std::int64_t>(message.size()));
  // The client must report a failure, not a completed APPEND.
  EXPECT_EQ(c.client.append("INBOX", nullptr, nullptr, &source), -1);
  EXPECT_NE(c.client.errorCode(), CLIENT_ERROR_NONE);
  EXPECT_NE(c.client.taggedStatus(), IMAP4_TAGGED_OK);
}

TEST(Imap4ClientScripted, AppendFailsWhenTheFinalAnswerNeverComes) {
  Connected c([&](Peer& p) {
    p.send("* OK ready\r\n");
    p.readLine();
    p.send("+ go\r\n");
    // "hello" plus its CRLF; the peer then closes without a tagged reply.
    p.readBytes(7);
    p.close();
  });
  EXPECT_EQ(c.client.appendText("INBOX", nullptr, nullptr, "hello"), -1);
  // The connection ended before any tagged reply, so the status stays NONE.
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_CONNECTION_DROPPED);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NONE);
}

TEST(Imap4ClientScripted, AppendFromAShortSourceEndsInsteadOfWaiting) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    p.readLine();
    p.send("+ go\r\n");
    p.waitClosed();
  });
  ShortSource source;
  // With this source the client stops with "Bad length parameter" rather than blocking or sending
  // a short literal.
  EXPECT_EQ(c.client.append("INBOX", nullptr, nullptr, &source), -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_EQ(c.client.errorMessage(), "Bad length parameter");
  // The connection is unusable and says so instead of sending into the literal: a caller that
  // asks is told to connect again, not that its command was refused.
  EXPECT_FALSE(c.client.isConnected());
  EXPECT_EQ(c.client.capability(), -1);
}

// After a time-out the rest of the answer may still come: the connection carries no further
// command, and says so.
TEST(Imap4ClientScripted, TimedOutAnswerLeavesTheConnectionUnusableAndSaysSo) {
  ScriptedImapServer server([](Peer& p) {
    p.send("* OK ready\r\n");
    p.readLine();
    p.waitClosed();  // never answers
  });
  Imap4Client client;
  // Short timeouts, so the unanswered SELECT times out quickly.
  client.setTimeouts(1, 5);
  ASSERT_EQ(client.connect(server.host(), server.port()), 0) << client.errorMessage();
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(client.select("INBOX"), -1);
  EXPECT_EQ(client.errorCode(), CLIENT_ERROR_TIMED_OUT);
  // After the timeout the client marks itself disconnected; the next command fails at the client
  // with "Not connected" and is never sent.
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.capability(), -1);
  EXPECT_EQ(client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_EQ(client.errorMessage(), "Not connected");
}

TEST(Imap4ClientScripted, ByeThenCloseLeavesTheByeAndConnectionDropped) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    p.readLine();
    p.send("* BYE [ALERT] Server shutting down\r\n");
    p.close();
  });
  EXPECT_EQ(c.client.select("INBOX"), -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_CONNECTION_DROPPED);
  // Although the command failed, the BYE line was parsed and kept; the lookup by "bye" finds it.
  auto* bye = dynamic_cast<Imap4ByeResponse*>(c.client.findResponse("bye"));
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(bye->responseCode(), "ALERT");
  EXPECT_EQ(bye->text(), "Server shutting down");
}

TEST(Imap4ClientScripted, AlertAndUntaggedAnswersStayInTheList) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    p.send("* OK [ALERT] Quota nearly full\r\n* 3 EXISTS\r\n* OK [UIDVALIDITY 42] Ok\r\n" +
           tagOf(line) + " OK [READ-WRITE] Completed\r\n");
    p.waitClosed();
  });
  EXPECT_EQ(c.client.select("INBOX"), 0);
  // Three untagged lines plus the tagged reply; the greeting from connect is no longer in the
  // list.
  ASSERT_EQ(c.client.numResponses(), 4);
  auto* alert = dynamic_cast<Imap4OkResponse*>(c.client.response(0));
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->responseCode(), "ALERT");
  EXPECT_FALSE(alert->isTagged());
  EXPECT_EQ(static_cast<Imap4ExistsResponse*>(c.client.response(1))->number(), 3u);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  EXPECT_EQ(c.client.taggedResponseCode(), "READ-WRITE");
  // An index past the end yields nullptr.
  EXPECT_EQ(c.client.response(4), nullptr);
}

TEST(Imap4ClientScripted, TaggedStatusTellsHowEachCommandEnded) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string answers[] = {" OK fine\r\n", " NO [NONEXISTENT] nope\r\n", " BAD what\r\n"};
    for (const auto& a : answers) p.send(tagOf(p.readLine()) + a);
    p.readLine();
    // This tag does not match the command's, so the client records no tagged status for D.
    p.send("77 OK not yours\r\n");  // a reply with another command's tag
    p.waitClosed();
  });
  EXPECT_EQ(c.client.create("A"), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  EXPECT_EQ(c.client.create("B"), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NO);
  EXPECT_EQ(c.client.taggedText(), "nope");
  EXPECT_EQ(c.client.create("C"), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_BAD);
  // The call still returns 0, with the status left at NONE.
  EXPECT_EQ(c.client.create("D"), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NONE);
}

TEST(Imap4ClientScripted, AuthenticatePlainRefusedIsAnAnswerNotAFailure) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    p.send(tagOf(line) + " NO [AUTHENTICATIONFAILED] not here\r\n");
    p.waitClosed();
  });
  EXPECT_EQ(c.client.authenticatePlain("alice", "secret"), 0);
  EXPECT_NE(c.client.findResponse("no"), nullptr);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NO);
}

// Answers STARTTLS and runs the server side of the handshake with certificates for 127.0.0.1.
bool acceptStarttls(Peer& p, const arvolin::testing::TestCertificates& certs) {
  // Reads the STARTTLS line, agrees, then runs the server side of the handshake; false makes the
  // calling script return early.
  std::string line = p.readLine();
  p.send(tagOf(line) + " OK begin TLS\r\n");
  return p.startTls(certs.certFile("server"), certs.keyFile());
}

// The client's half of acceptStarttls.
void upgrade(Imap4Client& client, const arvolin::testing::TestCertificates& certs) {
  ASSERT_EQ(client.starttls(), 0);
  client.setCaFile(certs.caFile());
  ASSERT_EQ(client.upgradeToTls("127.0.0.1"), 0) << client.errorMessage();
}

TEST(Imap4ClientScripted, NtlmWithAnUnusableChallengeCancelsTheExchange) {
  arvolin::testing::TestCertificates certs;
  std::string error;
  // Creates a CA and a server certificate for 127.0.0.1.
  ASSERT_TRUE(certs.make("127.0.0.1", &error)) << error;
  Connected c([&](Peer& p) {
    p.send("* OK ready\r\n");
    if (!acceptStarttls(p, certs)) return;
    std::string line = p.readLine();
    // An empty continuation asks for the first message; the next continuation carries data the
    // client cannot use, so it is expected to cancel with a "*" line, which the peer answers with
    // BAD.
    p.send("+\r\n");
    p.readLine();                 // type 1
    p.send("+ AAAAAAAA\r\n");      // not a type 2 message
    if (p.readLine() == "*\r\n") p.send(tagOf(line) + " BAD exchange cancelled\r\n");
    p.waitClosed();
  });
  upgrade(c.client, certs);
  EXPECT_EQ(c.client.authenticateNtlm("alice", "secret"), -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_RESPONSE);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_BAD);
}

// NTLM version 1 answers can be cracked offline: outside TLS none of the exchange goes out.
TEST(Imap4ClientScripted, NtlmIsRefusedOnAPlainConnection) {
  // On a plain connection, NTLM is refused before any byte is sent, and the connection stays
  // usable for the next command.
  Connected c;
  EXPECT_EQ(c.client.authenticateNtlm("alice", "secret"), -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_EQ(c.client.errorMessage(), kNtlmNeedsTls);
  EXPECT_TRUE(c.client.isConnected());
  EXPECT_EQ(c.client.capability(), 0);
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(), "1 CAPABILITY\r\n");
}

TEST(Imap4ClientScripted, NotConnectedAndFailedConnect) {
  Imap4Client client;
  EXPECT_EQ(client.select("INBOX"), -1);
  EXPECT_EQ(client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_EQ(client.errorMessage(), "Not connected");
  EXPECT_EQ(client.starttls(), -1);

  // The peer is destroyed at the end of this block, so its port no longer accepts connections and
  // connect must fail with CONNECTION_REFUSED.
  int port;
  {
    ScriptedImapServer gone(okToEverything);
    port = gone.port();
  }
  EXPECT_EQ(client.connect("127.0.0.1", port), -1);
  EXPECT_EQ(client.errorCode(), CLIENT_ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(client.capability(), -1);
  EXPECT_NE(client.errorCode(), CLIENT_ERROR_NONE);
  EXPECT_FALSE(client.isConnected());
}

TEST(Imap4ClientScripted, GreetingIsKeptAndAMalformedOneFailsTheConnect) {
  {
    Connected c([](Peer& p) {
      p.send("* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n");
      p.waitClosed();
    });
    // After a PREAUTH greeting, connect keeps it as the only response.
    ASSERT_EQ(c.client.numResponses(), 1);
    EXPECT_STREQ(c.client.response(0)->name(), "PREAUTH");
  }
  ScriptedImapServer server([](Peer& p) {
    // The greeting is malformed; connect still returns 0, but the next command fails with
    // BAD_RESPONSE.
    p.send("* OK (\r\n* X-BAD greeting\r\n");
    p.waitClosed();
  });
  Imap4Client client;
  EXPECT_EQ(client.connect(server.host(), server.port()), 0);
  EXPECT_EQ(client.capability(), -1);
  EXPECT_EQ(client.errorCode(), CLIENT_ERROR_BAD_RESPONSE);
}

// Another thread may end the connection while an operation waits for the server; the wait
// ends as cancelled and nothing is used after it was freed (checked under ASan).
TEST(Imap4ClientScripted, DisconnectFromAnotherThreadCancelsTheWaitingOperation) {
  // Set on the server's thread once the SELECT line has arrived; the test waits for it, then 50 ms
  // more, so the worker is blocked waiting for a reply.
  std::atomic<bool> commandArrived{false};
  Connected c([&](Peer& p) {
    p.send("* OK ready\r\n");
    p.readLine();
    commandArrived = true;
    p.waitClosed(20000);  // never answers
  });
  int result = 0;
  auto started = std::chrono::steady_clock::now();
  std::thread worker([&] { result = c.client.select("INBOX"); });
  while (!commandArrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.client.disconnect();
  worker.join();
  // Far below both the peer's 20-second wait and the client's own timeouts, so disconnect, not a
  // timeout, ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_CANCELLED);
  EXPECT_FALSE(c.client.isConnected());
  EXPECT_EQ(c.client.select("INBOX"), -1);
  EXPECT_EQ(c.client.errorMessage(), "Not connected");
}

// A peer that accepts STARTTLS and then speaks no TLS: the handshake fails, and the
// credentials of the next command must not go out in the clear.
TEST(Imap4ClientScripted, NothingIsSentInTheClearAfterAFailedStarttls) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string line = p.readLine();
    p.send(tagOf(line) + " OK Begin TLS negotiation now\r\n");
    // Five bytes from the start of the client's TLS hello; the reply is not TLS, so the handshake
    // fails.
    p.readBytes(5);  // the start of the client's hello
    p.send("this is not TLS\r\n");
    p.waitClosed();
  });
  EXPECT_EQ(c.client.starttls(), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  EXPECT_EQ(c.client.upgradeToTls("127.0.0.1"), -1);
  EXPECT_TRUE(isTlsError(c.client.errorCode())) << c.client.errorMessage();
  // After the failed upgrade the connection refuses further commands, so neither LOGIN nor the
  // password reaches the peer.
  EXPECT_EQ(c.client.login("alice", "secret"), -1);
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received().find("secret"), std::string::npos);
  EXPECT_EQ(c.server.received().find("LOGIN"), std::string::npos);
}

TEST(Imap4ClientScripted, TraceEscapesAndMasksSecrets) {
  Connected c;
  c.client.setTrace(true);
  // The trace goes to stdout: client lines prefixed "C: ", server lines "S: " with CR LF written
  // out as text, and the LOGIN password replaced by ***.
  testing::internal::CaptureStdout();
  c.client.login("alice", "top secret");
  c.client.select("Tab\tName");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("C: 1 LOGIN alice ***\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("top secret"), std::string::npos) << out;
  EXPECT_NE(out.find("S: 1 OK done\\r\\n\n"), std::string::npos) << out;
  // The tab is escaped by the mailbox encoding itself, so the traced command shows the encoded
  // name.
  EXPECT_NE(out.find("C: 2 SELECT Tab&AAk-Name\n"), std::string::npos) << out;
}

// Pipelined commands: all go out before any answer is read, and each answer lands with its own
// command, a refusal in the middle included.
TEST(Imap4ClientScripted, PipelinedAnswersAreReadInTheOrderTheCommandsWentOut) {
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    std::string tags[3];
    // The peer reads all three command lines before answering, so this only passes if the client
    // sent them all without waiting.
    for (std::string& t : tags) t = tagOf(p.readLine());
    p.send("* SEARCH 4 9\r\n" + tags[0] + " OK done\r\n");
    p.send(tags[1] + " NO [CANNOT] no such thing\r\n");
    p.send("* 4 FETCH (UID 4 FLAGS (\\Seen))\r\n" + tags[2] + " OK done\r\n");
    for (std::string line; !(line = p.readLine()).empty();) p.send(tagOf(line) + " OK done\r\n");
  });
  ASSERT_EQ(c.client.sendUidSearch("UTF-8", "UID 1:10"), 0);
  ASSERT_EQ(c.client.sendUidSearch(nullptr, "BOGUS"), 0);
  ASSERT_EQ(c.client.sendUidFetch("4", "(FLAGS)"), 0);
  // The send calls only write; inFlight counts commands whose tagged reply is still owed.
  EXPECT_EQ(c.client.inFlight(), 3);

  // Each collect reads the oldest owed answer and replaces the response list with that command's
  // responses alone.
  ASSERT_EQ(c.client.collect(), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  auto* search = dynamic_cast<Imap4SearchResponse*>(c.client.findResponse("SEARCH"));
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->count(), 2);
  ASSERT_EQ(c.client.collect(), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_NO);
  // Only the tagged NO belongs to the second command.
  EXPECT_EQ(c.client.numResponses(), 1);
  ASSERT_EQ(c.client.collect(), 0);
  EXPECT_NE(c.client.findResponse("FETCH"), nullptr);
  EXPECT_EQ(c.client.inFlight(), 0);
  // With nothing in flight, collect fails with CLIENT_ERROR_BAD_STATE but keeps the connection.
  EXPECT_EQ(c.client.collect(), -1);  // nothing left to read
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_TRUE(c.client.isConnected());
  c.client.disconnect();
  c.server.join();
  EXPECT_EQ(c.server.received(),
            "1 UID SEARCH CHARSET UTF-8 UID 1:10\r\n2 UID SEARCH BOGUS\r\n3 UID FETCH 4 (FLAGS)\r\n");
}

TEST(Imap4ClientScripted, AnOrdinaryCallFirstReadsTheAnswersStillOwed) {
  Connected c;
  ASSERT_EQ(c.client.sendUidFetch("1:2", "(FLAGS)"), 0);
  ASSERT_EQ(c.client.sendUidFetch("3:4", "(FLAGS)"), 0);
  // An ordinary command first reads the two owed answers, then its own; only its own responses
  // remain.
  ASSERT_EQ(c.client.capability(), 0);
  EXPECT_EQ(c.client.inFlight(), 0);
  EXPECT_EQ(c.client.taggedStatus(), IMAP4_TAGGED_OK);
  EXPECT_EQ(c.client.numResponses(), 1);  // its own tagged reply only
  // The two pipelined commands took tags 1 and 2, so CAPABILITY got 3.
  EXPECT_EQ(c.client.lastTag(), 3);
}

// A reply to a later command than the oldest in flight, or a continuation request: the
// answers can no longer be matched to their commands.
TEST(Imap4ClientScripted, AnAnswerOutOfTurnClosesThePipelinedConnection) {
  // "2 OK" arrives while tag 1 is still the oldest in flight, and "+" cannot belong to a pipelined
  // command, since those carry no literal. Either answer ends the connection and clears inFlight.
  for (const char* wrong : {"2 OK done\r\n", "+ go on\r\n"}) {
    Connected c([wrong](Peer& p) {
      p.send("* OK ready\r\n");
      p.readLine();
      p.readLine();
      p.send(wrong);
      p.waitClosed();
    });
    ASSERT_EQ(c.client.sendUidSearch(nullptr, "ALL"), 0);
    ASSERT_EQ(c.client.sendUidSearch(nullptr, "ALL"), 0);
    EXPECT_EQ(c.client.collect(), -1) << wrong;
    EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_RESPONSE) << wrong;
    EXPECT_FALSE(c.client.isConnected()) << wrong;
    EXPECT_EQ(c.client.inFlight(), 0) << wrong;
  }
}

TEST(Imap4ClientScripted, APipelinedCommandCarriesNoLiteral) {
  Connected c;
  // A CR LF in the criteria would need a literal, so the command is refused before sending.
  EXPECT_EQ(c.client.sendUidSearch("UTF-8", "SUBJECT \"a\r\nb\""), -1);
  EXPECT_EQ(c.client.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_EQ(c.client.sendUidSearch("caf\xC3\xA9", "ALL"), -1);  // the charset would need a literal
  EXPECT_EQ(c.client.inFlight(), 0);
  EXPECT_TRUE(c.client.isConnected());
}

// Which mailbox is selected: a SELECT that succeeded, until another one, a failed one, a DELETE,
// a RENAME, a LOGOUT or a new connection.
TEST(Imap4ClientScripted, SelectionLastsUntilSomethingEndsIt) {
  // Every command gets OK, except a SELECT of "Nope", which gets NO.
  Connected c([](Peer& p) {
    p.send("* OK ready\r\n");
    for (std::string line; !(line = p.readLine()).empty();) {
      bool refuse = line.find("SELECT Nope") != std::string::npos;
      p.send(tagOf(line) + (refuse ? " NO Mailbox does not exist\r\n" : " OK done\r\n"));
    }
  });
  Imap4Client& client = c.client;
  // selection gives 0 for a mailbox that is not selected, and otherwise a nonzero value that is
  // new for each successful SELECT, even of the same mailbox.
  EXPECT_EQ(client.selection("INBOX"), 0u);
  ASSERT_EQ(client.select("INBOX"), 0);
  std::uint64_t first = client.selection("INBOX");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(client.selection("INBOX.Sent"), 0u);
  // A command that is not listed as ending the selection keeps the same value.
  ASSERT_EQ(client.uidStoreUid(1, "+FLAGS.SILENT", "(\\Seen)"), 0);
  EXPECT_EQ(client.selection("INBOX"), first);
  ASSERT_EQ(client.select("INBOX"), 0);
  EXPECT_NE(client.selection("INBOX"), first);  // a new selection, with fresh counters

  struct Row {
    const char* what;
    std::function<void(Imap4Client&)> end;
  } rows[] = {
      {"failed SELECT", [](Imap4Client& cl) { cl.select("Nope"); }},
      {"DELETE", [](Imap4Client& cl) { cl.deleteMailbox("INBOX.Other"); }},
      {"RENAME", [](Imap4Client& cl) { cl.rename("INBOX.A", "INBOX.B"); }},
      {"LOGOUT", [](Imap4Client& cl) { cl.logout(); }},
  };
  // A row can leave the client disconnected, so the next one reconnects before selecting INBOX
  // again.
  for (const Row& row : rows) {
    if (!client.isConnected()) {
      ASSERT_EQ(client.connect(c.server.host(), c.server.port()), 0);
    }
    ASSERT_EQ(client.select("INBOX"), 0);
    row.end(client);
    EXPECT_EQ(client.selection("INBOX"), 0u) << row.what;
  }
  ASSERT_EQ(client.connect(c.server.host(), c.server.port()), 0);
  ASSERT_EQ(client.select("INBOX"), 0);
  // Disconnecting drops the selection, and a fresh connection starts with none.
  client.disconnect();
  ASSERT_EQ(client.connect(c.server.host(), c.server.port()), 0);
  EXPECT_EQ(client.selection("INBOX"), 0u) << "new connection";
}

}  // namespace

/*
 * Tests SmtpClient against two kinds of peer. SmtpTestServer is a full server whose recorded
 * events and stored messages show what arrived. ScriptedSmtpServer answers each line with fixed
 * text, for malformed or extreme replies. The fixture's helpers keep the session order: connect
 * and greet, STARTTLS and upgrade followed by a fresh EHLO, then MAIL, RCPT, DATA and the message
 * in pieces, asserting each reply code. Cases cover authentication, certificate checks, dot
 * stuffing and line ends on piece borders, refused input, reply parsing, reply size bounds and
 * trace output.
 */
#include "imapclient/SmtpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ScriptedSmtpServer.h"
#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"
#include "imapclient/TlsDefaults.h"
#include "servers/smtp/SmtpTestServer.h"

namespace {

using arvolin::testing::RecordedEvent;
using arvolin::testing::SmtpServerOptions;
using arvolin::testing::SmtpTestServer;

// The message goes out as the sender does it: full 1024-byte pieces, the first flagged first,
// then the rest (possibly empty) flagged last.
int SendInPieces(SmtpClient& client, const std::string& message) {
  // For 2500 bytes, full is 2: bytes 0 to 1023 go with kDataFirst, 1024 to 2047 with no flag, then
  // 452 bytes with kDataLast. For 100 bytes, one call carries both flags. For exactly 2048 bytes,
  // the last call has length 0.
  const int piece = 1024;
  const int length = static_cast<int>(message.size());
  const int full = length / piece;
  for (int i = 0; i < full; ++i)
    if (client.sendData(message.data() + i * piece, piece, i == 0 ? SmtpClient::kDataFirst : 0) != 0)
      return -1;
  int flags = SmtpClient::kDataLast | (full == 0 ? SmtpClient::kDataFirst : 0);
  return client.sendData(message.data() + full * piece, length % piece, flags);
}

// What the server must have received: CR LF line ends, CR dropped, the last line ended.
std::string AsDelivered(const std::string& message) {
  // Each LF becomes CR LF and every CR is dropped, so "a\r\nb" gives "a\r\nb\r\n", "x\ry" gives
  // "xy\r\n" and an empty message gives "\r\n".
  std::string out;
  for (char c : message) {
    if (c == '\r') continue;
    if (c == '\n')
      out += "\r\n";
    else
      out += c;
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string Hex(const std::string& bytes) {
  // Two lowercase hex digits per byte, high nibble first, so the byte 0xAB gives "ab"; this
  // matches the hex form the server records.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<RecordedEvent> EventsNamed(const SmtpTestServer& server, const std::string& name) {
  std::vector<RecordedEvent> found;
  for (auto& e : server.events())
    if (e.name == name) found.push_back(e);
  return found;
}

class SmtpClientTest : public ::testing::Test {
 protected:
  // A failed ASSERT inside a helper returns only from that helper, so the calling test goes on
  // after it.
  void Start(const SmtpServerOptions& options) {
    std::string error;
    ASSERT_TRUE(server_.start(options, &error)) << error;
  }
  void ConnectAndGreet() {
    ASSERT_EQ(client_.connect(server_.host().c_str(), server_.port()), 0) << client_.errorMessage();
    EXPECT_EQ(client_.replyCode(), 220);
    ASSERT_EQ(client_.ehlo("client.test"), 0) << client_.errorMessage();
    ASSERT_EQ(client_.replyCode(), 250);
  }
  // The test CA is trusted before the handshake, and EHLO is sent again afterwards because the
  // offered extensions differ once the session is protected.
  void UpgradeToTls() {
    ASSERT_TRUE(client_.hasExtension("STARTTLS"));
    ASSERT_EQ(client_.starttls(), 0);
    ASSERT_EQ(client_.replyCode(), 220);
    client_.setCaFile(server_.caFile());
    ASSERT_EQ(client_.upgradeToTls(server_.host().c_str()), 0) << client_.errorMessage();
    ASSERT_EQ(client_.ehlo("client.test"), 0);
    ASSERT_EQ(client_.replyCode(), 250);
  }
  void Deliver(const std::string& from, const std::vector<std::string>& to,
               const std::string& message) {
    ASSERT_EQ(client_.mailFrom(from), 0);
    ASSERT_EQ(client_.replyCode(), 250);
    for (const auto& r : to) {
      ASSERT_EQ(client_.rcptTo(r), 0);
      ASSERT_EQ(client_.replyCode(), 250) << r;
    }
    // DATA must get 354 before any piece goes out; the piece flagged last is the one whose call
    // reads the final 250.
    ASSERT_EQ(client_.data(), 0);
    ASSERT_EQ(client_.replyCode(), 354);
    ASSERT_EQ(SendInPieces(client_, message), 0) << client_.errorMessage();
    ASSERT_EQ(client_.replyCode(), 250) << client_.replyText();
  }

  SmtpTestServer server_;
  SmtpClient client_;
};

TEST_F(SmtpClientTest, PlainSessionDeliversToSeveralRecipients) {
  Start({});
  ConnectAndGreet();
  // The message already ends with CR LF, so the stored message must equal it byte for byte.
  const std::string message = "From: a@x.test\r\nSubject: hello\r\n\r\nBody line\r\n";
  Deliver("a@x.test", {"b@x.test", "c@x.test", "d@x.test"}, message);
  EXPECT_EQ(client_.quit(), 0);
  EXPECT_EQ(client_.replyCode(), 221);
  client_.disconnect();

  auto data = EventsNamed(server_, "data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].get("mail_from"), "a@x.test");
  EXPECT_EQ(data[0].list("rcpt_tos"), (std::vector<std::string>{"b@x.test", "c@x.test", "d@x.test"}));
  EXPECT_EQ(data[0].get("tls"), "0");
  EXPECT_EQ(server_.message(1), message);
  auto ehlo = EventsNamed(server_, "ehlo");
  ASSERT_EQ(ehlo.size(), 1u);
  EXPECT_EQ(ehlo[0].get("name"), "client.test");
}

TEST_F(SmtpClientTest, StartTlsThenEachAuthMechanism) {
  struct Mechanism {
    const char* name;
    // A pointer to a member function, so one loop runs every mechanism through the same steps via
    // (client_.*m.auth).
    int (SmtpClient::*auth)(const char*, const char*);
  } mechanisms[] = {{"PLAIN", &SmtpClient::authPlain},
                    {"LOGIN", &SmtpClient::authLogin},
                    {"CRAM-MD5", &SmtpClient::authCramMd5}};
  SmtpServerOptions options;
  options.starttls = true;
  options.authRequireTls = true;
  options.users = {"fred:se cret pass"};
  Start(options);
  for (const auto& m : mechanisms) {
    SCOPED_TRACE(m.name);
    // client_ reconnects on each pass after the previous QUIT, and all passes share one server, so
    // its events pile up across the three mechanisms.
    ConnectAndGreet();
    EXPECT_FALSE(client_.hasExtension("AUTH"));  // only offered once protected
    UpgradeToTls();
    EXPECT_TRUE(client_.hasExtension("AUTH"));
    EXPECT_FALSE(client_.hasExtension("STARTTLS"));

    // A wrong password is the server's verdict, not a client failure.
    ASSERT_EQ((client_.*m.auth)("fred", "wrong"), 0);
    EXPECT_EQ(client_.replyCode(), 535);
    EXPECT_STREQ(client_.enhancedStatus(), "5.7.8");

    ASSERT_EQ((client_.*m.auth)("fred", "se cret pass"), 0) << client_.errorMessage();
    EXPECT_EQ(client_.replyCode(), 235) << client_.replyText();
    Deliver("fred@x.test", {"b@x.test"}, "Subject: over TLS\r\n\r\nhi\r\n");
    client_.quit();
  }
  auto auth = EventsNamed(server_, "auth");
  // Each mechanism records a failed then a successful attempt: for i from 0 to 5, i / 2 picks the
  // mechanism and an odd i is the success.
  ASSERT_EQ(auth.size(), 6u);
  for (size_t i = 0; i < auth.size(); ++i) {
    EXPECT_EQ(auth[i].get("mechanism"), mechanisms[i / 2].name);
    EXPECT_EQ(auth[i].get("login"), "fred");
    EXPECT_EQ(auth[i].get("success"), i % 2 ? "1" : "0");
    EXPECT_EQ(auth[i].get("tls"), "1");
  }
  auto data = EventsNamed(server_, "data");
  ASSERT_EQ(data.size(), 3u);
  for (const auto& d : data) {
    EXPECT_EQ(d.get("tls"), "1");
    EXPECT_EQ(d.get("login"), "fred");
  }
}

TEST_F(SmtpClientTest, AuthWithoutTlsWhereTheServerAllowsIt) {
  SmtpServerOptions options;
  options.users = {"fred:pw"};
  Start(options);
  ConnectAndGreet();
  EXPECT_TRUE(client_.hasExtension("auth"));
  ASSERT_EQ(client_.authLogin("fred", "pw"), 0);
  EXPECT_EQ(client_.replyCode(), 235);
}

// NTLM version 1 answers can be cracked offline: they go out only inside TLS.
TEST_F(SmtpClientTest, NtlmOnlyInsideTls) {
  SmtpServerOptions options;
  options.starttls = true;
  options.ntlm = true;
  Start(options);
  ConnectAndGreet();
  ASSERT_TRUE(client_.hasExtension("AUTH"));
  // Before TLS the client refuses on its own with a bad-state error, so the server records no auth
  // event at all.
  EXPECT_EQ(client_.authNtlm("fred", "Secret1"), -1);
  EXPECT_EQ(client_.errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_TRUE(EventsNamed(server_, "auth").empty()) << "nothing of the exchange went out in the clear";

  UpgradeToTls();
  // The login holds the UTF-8 bytes of a non-ASCII letter, so the server must record the same
  // bytes.
  ASSERT_EQ(client_.authNtlm("fr\xC3\xA9" "d", "Secret1"), 0) << client_.errorMessage();
  EXPECT_EQ(client_.replyCode(), 235);
  client_.quit();
  auto auth = EventsNamed(server_, "auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].get("tls"), "1");
  EXPECT_EQ(auth[0].get("login"), "fr\xC3\xA9" "d");
  SaslNtlm reference("fr\xC3\xA9" "d", "Secret1");
  // negotiate() yields base64 text; decoding it and turning it to hex gives the form the server
  // recorded.
  EXPECT_EQ(auth[0].get("negotiate"), Hex(*base64DecodeText(reference.negotiate())));
  // The NT response answers the server's challenge (bytes 1 to 8).
  const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string type3 = auth[0].get("authenticate");
  ASSERT_GE(type3.size(), 2u * 112);
  std::vector<uint8_t> nt = reference.ntResponse(challenge);
  // Each byte takes two hex digits, so 2 * 88 is byte 88 of the recorded message and 48 digits are
  // 24 bytes, compared with the response computed from the same credentials and challenge.
  EXPECT_EQ(type3.substr(2 * 88, 48), Hex(std::string(nt.begin(), nt.end())));
}

TEST_F(SmtpClientTest, MalformedNtlmChallengeCancelsTheExchange) {
  SmtpServerOptions options;
  options.starttls = true;
  options.ntlm = true;
  options.ntlmChallenge = "000000000000";  // not a type 2 message
  Start(options);
  ConnectAndGreet();
  UpgradeToTls();
  EXPECT_EQ(client_.authNtlm("fred", "Secret1"), -1);
  EXPECT_EQ(client_.errorCode(), CLIENT_ERROR_BAD_RESPONSE);
  EXPECT_EQ(client_.replyCode(), 501);  // the server saw the "*" that cancels the exchange
  // The connection is in step: the next command gets its own answer (and by then the server
  // has recorded the cancelled exchange).
  ASSERT_EQ(client_.mailFrom("a@x.test"), 0);
  EXPECT_EQ(client_.replyCode(), 250);
  auto auth = EventsNamed(server_, "auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].get("success"), "0");
}

TEST_F(SmtpClientTest, RefusedStartTlsClosesTheConnection) {
  SmtpServerOptions options;
  options.users = {"fred:pw"};
  Start(options);  // no STARTTLS on offer
  ConnectAndGreet();
  EXPECT_FALSE(client_.hasExtension("STARTTLS"));
  // starttls returns 0 because the exchange itself worked; the refusal shows only in the reply
  // code.
  ASSERT_EQ(client_.starttls(), 0);
  EXPECT_NE(client_.replyCode() / 100, 2);
  // Upgrading without an accepted STARTTLS fails with a TLS error and drops the connection.
  EXPECT_EQ(client_.upgradeToTls(server_.host().c_str()), -1);
  EXPECT_TRUE(isTlsError(client_.errorCode()));
  EXPECT_FALSE(client_.isConnected());

  // Nothing more goes out in the clear, the password least of all.
  EXPECT_EQ(client_.authPlain("fred", "pw"), -1);
  EXPECT_EQ(client_.errorCode(), CLIENT_ERROR_BAD_STATE);
  // The refusal comes from the client's own state check, before anything is sent.
  EXPECT_STREQ(client_.errorMessage(), "Not connected");
  EXPECT_TRUE(EventsNamed(server_, "auth").empty());
}

TEST_F(SmtpClientTest, CertificateCheckIsPerConnection) {
  SmtpServerOptions options;
  options.starttls = true;
  Start(options);
  TlsDefaults* provider = TlsDefaults::instance();

  // Default verification, no trust in the test CA: the handshake fails with a certificate
  // error, even when the process default is switched off between connect and handshake.
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "1");
  ASSERT_EQ(client_.connect(server_.host().c_str(), server_.port()), 0);
  ASSERT_EQ(client_.ehlo("client.test"), 0);
  // Switching the default off after connect must not change this connection: the handshake still
  // fails, because the test CA is not trusted yet.
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "0");
  ASSERT_EQ(client_.starttls(), 0);
  EXPECT_EQ(client_.upgradeToTls(server_.host().c_str()), -1);
  EXPECT_EQ(client_.errorCode(), CLIENT_ERROR_CERTIFICATE) << client_.errorMessage();
  EXPECT_FALSE(client_.isConnected());
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "1");

  // This client alone relaxes the check.
  SmtpClient relaxed;
  // The per-client setting alone lets the handshake through without trusting the test CA; the
  // process default stays on.
  relaxed.setVerifyCertificate(false);
  ASSERT_EQ(relaxed.connect(server_.host().c_str(), server_.port()), 0);
  ASSERT_EQ(relaxed.ehlo("client.test"), 0);
  ASSERT_EQ(relaxed.starttls(), 0);
  EXPECT_EQ(relaxed.upgradeToTls(server_.host().c_str()), 0) << relaxed.errorMessage();
  EXPECT_EQ(relaxed.ehlo("client.test"), 0);
  EXPECT_EQ(relaxed.replyCode(), 250);

  // And the wrong name fails even with the test CA trusted.
  ASSERT_EQ(client_.connect(server_.host().c_str(), server_.port()), 0);
  ASSERT_EQ(client_.ehlo("client.test"), 0);
  ASSERT_EQ(client_.starttls(), 0);
  // The CA file is set after STARTTLS but before the handshake, which is early enough for it to be
  // used.
  client_.setCaFile(server_.caFile());
  // The certificate is checked against the name given here, not against the address that was
  // dialled.
  EXPECT_EQ(client_.upgradeToTls("wrong-name.test"), -1);
  EXPECT_EQ(client_.errorCode(), CLIENT_ERROR_CERTIFICATE) << client_.errorMessage();
}

TEST_F(SmtpClientTest, ServerRefusingEhloIsUsedThroughHelo) {
  SmtpServerOptions options;
  options.refuseEhlo = true;
  options.sizeLimit = 100000;
  Start(options);
  ASSERT_EQ(client_.connect(server_.host().c_str(), server_.port()), 0);
  ASSERT_EQ(client_.ehlo("client.test"), 0);
  EXPECT_EQ(client_.replyCode() / 100, 5);
  // HELO returns no extension list, so SIZE stays unknown even though the server has a limit.
  ASSERT_EQ(client_.helo("client.test"), 0);
  EXPECT_EQ(client_.replyCode(), 250);
  EXPECT_FALSE(client_.hasExtension("SIZE"));
  Deliver("a@x.test", {"b@x.test"}, "Subject: helo\r\n\r\nx\r\n");
  auto helo = EventsNamed(server_, "helo");
  ASSERT_EQ(helo.size(), 1u);
  EXPECT_EQ(helo[0].get("name"), "client.test");
  // The MAIL event carries no parameters: Deliver passes none.
  EXPECT_TRUE(EventsNamed(server_, "mail")[0].list("options").empty());
}

TEST_F(SmtpClientTest, SizeParameter) {
  SmtpServerOptions options;
  options.sizeLimit = 100000;
  Start(options);
  ConnectAndGreet();
  EXPECT_TRUE(client_.hasExtension("size"));
  // Extension names match case-insensitively and only as whole keywords, so a prefix does not
  // count.
  EXPECT_FALSE(client_.hasExtension("SIZ"));
  const std::string message = "Subject: sized\r\n\r\nbody\r\n";
  ASSERT_EQ(client_.mailFrom("a@x.test", "SIZE=" + std::to_string(message.size())), 0);
  EXPECT_EQ(client_.replyCode(), 250);
  auto mail = EventsNamed(server_, "mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].list("options"), std::vector<std::string>{"SIZE=" + std::to_string(message.size())});

  // Over the announced limit the server refuses; the client reports its verdict.
  SmtpClient second;
  // A second connection to the same server, while client_ stays connected.
  ASSERT_EQ(second.connect(server_.host().c_str(), server_.port()), 0);
  ASSERT_EQ(second.ehlo("client.test"), 0);
  ASSERT_EQ(second.mailFrom("a@x.test", "SIZE=200000"), 0);
  // The client sends the declared size as given and reports the server's 552 as a normal reply,
  // returning 0.
  EXPECT_EQ(second.replyCode(), 552);
}

TEST_F(SmtpClientTest, DotStuffingAndLineEndsAcrossPieces) {
  // Dots and line ends placed on the 1024-byte borders, bare LF and CR, a lone dot line, a
  // message that starts with a dot and one without a final line end.
  auto fillTo = [](std::string& m, size_t position) {
    // Appends lines of up to 80 bytes (79 x and LF) and shortens the last one so the size lands
    // exactly on position; a gap of 1 adds a bare LF.
    while (m.size() < position) {
      size_t n = std::min<size_t>(position - m.size(), 80);
      m += std::string(n - 1, 'x') + "\n";
    }
  };
  std::string borders;
  fillTo(borders, 1024);
  // The dot sits at byte 1024, the first byte of the second piece, right after an LF that closes
  // the first piece.
  borders += ".first byte of the second piece\n";
  fillTo(borders, 2047);
  // The CR lands at byte 2047 and the LF at byte 2048, so this line end is split across the second
  // border, and the dots start the line after it.
  borders += "\r\n..two dots right after the second border\r\n.\r\nlast line";
  // 2048 bytes with an LF at every index 99, 199 and so on, plus an LF at 1023 and a dot at 1024.
  // The size is two full pieces, so the piece flagged last is empty, and byte 2047 is not a line
  // end.
  std::string exact(2048, 'y');
  for (size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
  exact[1023] = '\n';
  exact[1024] = '.';
  const std::string messages[] = {
      ".starts with a dot\r\n.\r\n..\r\nend\r\n",
      "bare\nline\nfeeds\n.dot\n",
      "carriage\rreturn alone\r\n",
      borders,
      exact,
      std::string(100, 'z'),
  };
  // Every message goes through one session; server_.message(n) counts the stored messages from 1
  // in arrival order.
  Start({});
  ConnectAndGreet();
  int n = 0;
  for (const auto& message : messages) {
    Deliver("a@x.test", {"b@x.test"}, message);
    ++n;
    EXPECT_EQ(server_.message(n), AsDelivered(message)) << "message " << n;
  }
}

TEST_F(SmtpClientTest, RejectedRecipientAndRejectedMessage) {
  SmtpServerOptions options;
  options.rejectRecipients = {"nobody@x.test"};
  options.rejectData = true;
  Start(options);
  ConnectAndGreet();
  ASSERT_EQ(client_.mailFrom("a@x.test"), 0);
  ASSERT_EQ(client_.rcptTo("nobody@x.test"), 0);
  EXPECT_EQ(client_.replyCode(), 550);
  EXPECT_STREQ(client_.enhancedStatus(), "5.1.1");
  ASSERT_EQ(client_.rcptTo("b@x.test"), 0);
  EXPECT_EQ(client_.replyCode(), 250);
  ASSERT_EQ(client_.data(), 0);
  ASSERT_EQ(SendInPieces(client_, "Subject: no\r\n\r\nx\r\n"), 0);
  EXPECT_EQ(client_.replyCode(), 554);
  EXPECT_STREQ(client_.enhancedStatus(), "5.6.0");
  EXPECT_EQ(server_.messageCount(), 0);
}

TEST_F(SmtpClientTest, LineBreaksInAddressesAreRefused) {
  Start({});
  ConnectAndGreet();
  const std::string bad[] = {
      "a@x.test>\r\nRCPT TO:<evil@x.test",
      "a@x.test\n",
      "a@x.test\r",
      std::string("a@x.test\0>\r\nRSET", 17),
  };
  for (const auto& address : bad) {
    EXPECT_EQ(client_.mailFrom(address), -1);
    EXPECT_EQ(client_.errorCode(), CLIENT_ERROR_BAD_STATE);
    EXPECT_STREQ(client_.errorMessage(), "Bad parameter");
    EXPECT_EQ(client_.rcptTo(address), -1);
    // The bad string is also refused as the parameter argument of mailFrom, not only as the
    // address.
    EXPECT_EQ(client_.mailFrom("a@x.test", address), -1);
  }
  // A bracket would end the path and smuggle parameters into the command.
  for (const char* address : {"a@x.test> NOTIFY=NEVER", "<a@x.test"}) {
    EXPECT_EQ(client_.mailFrom(address), -1) << address;
    EXPECT_EQ(client_.rcptTo(address), -1) << address;
  }
  // The connection is still in step: a clean envelope goes through.
  Deliver("a@x.test", {"b@x.test"}, "Subject: ok\r\n\r\nx\r\n");
  EXPECT_EQ(EventsNamed(server_, "mail").size(), 1u);
  auto rcpt = EventsNamed(server_, "rcpt");
  ASSERT_EQ(rcpt.size(), 1u);
  EXPECT_EQ(rcpt[0].get("address"), "b@x.test");
}

// --- Replies a real server will not give --------------------------------------------------

TEST(SmtpClientScripted, RepliesAndEnhancedStatusCodes) {
  struct Case {
    const char* reply;
    int code;
    const char* text;
    const char* enhanced;
  } cases[] = {
      {"550 5.1.1 <x>: no such user\r\n", 550, "5.1.1 <x>: no such user", "5.1.1"},
      {"250 OK\r\n", 250, "OK", ""},
      {"250 2.1000.0 odd\r\n", 250, "2.1000.0 odd", ""},
      {"250 2.1.5 Recipient ok\r\n", 250, "2.1.5 Recipient ok", "2.1.5"},
      {"451 4.3.0 later\r\n", 451, "4.3.0 later", "4.3.0"},
      {"354 2.0.0 go on\r\n", 354, "2.0.0 go on", ""},
      {"250 3.1.0 wrong class\r\n", 250, "3.1.0 wrong class", ""},
      {"550-5.7.1 first\r\n550-5.7.1 second\r\n550 5.7.1 third\r\n", 550, "5.7.1 first", "5.7.1"},
      {"250\r\n", 250, "", ""},
      // The tail of an overlong line is dropped, so the next reply is read in step.
      {nullptr, 250, nullptr, ""},
      {"251 after the long one\r\n", 251, "after the long one", ""},
  };
  const std::string longLine = "250 " + std::string(9000, 'x') + "\r\n";
  size_t next = 0;
  ScriptedSmtpServer server("220 scripted\r\n", [&](const std::string&) -> std::string {
    // Each command gets the next case, so the cases must stay in the same order as the loop below,
    // which sends one RCPT per case.
    const auto& c = cases[next++];
    return c.reply ? c.reply : longLine;
  });
  SmtpClient client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
  // No EHLO is sent: each rcptTo goes straight out and reads one scripted reply.
  for (const auto& c : cases) {
    ASSERT_EQ(client.rcptTo("a@x.test"), 0) << (c.reply ? c.reply : "long line");
    EXPECT_EQ(client.replyCode(), c.code) << (c.reply ? c.reply : "long line");
    if (c.text) {
      EXPECT_STREQ(client.replyText(), c.text);
    }
    EXPECT_STREQ(client.enhancedStatus(), c.enhanced) << (c.reply ? c.reply : "long line");
  }
}

TEST(SmtpClientScripted, MultiLineEhloKeywords) {
  ScriptedSmtpServer server("220-scripted\r\n220 welcome\r\n", [](const std::string&) -> std::string {
    return "250-host\r\n250-PIPELINING\r\n250-AUTH LOGIN PLAIN\r\n250 SIZE 1000\r\n";
  });
  SmtpClient client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
  EXPECT_EQ(client.replyCode(), 220);
  // A null name makes the client send "EHLO anonymous", as the last check shows.
  ASSERT_EQ(client.ehlo(nullptr), 0);
  EXPECT_EQ(client.ehloKeywords(),
            (std::vector<std::string>{"PIPELINING", "AUTH LOGIN PLAIN", "SIZE 1000"}));
  EXPECT_TRUE(client.hasExtension("size"));
  EXPECT_TRUE(client.hasExtension("auth"));
  EXPECT_TRUE(client.hasExtension("pipelining"));
  EXPECT_FALSE(client.hasExtension("AUT"));
  // Only the first word of a keyword is an extension name, so LOGIN, a parameter of AUTH, does not
  // match.
  EXPECT_FALSE(client.hasExtension("LOGIN"));
  // The client disconnects before finish(), which waits for the connection to end; only after that
  // is received() complete.
  client.disconnect();
  server.finish();
  EXPECT_EQ(server.received().at(0), "EHLO anonymous");
}

// A peer that never ends its reply must neither pin the client nor grow its memory: the
// reply is refused as malformed once it passes the client's bounds, and the connection goes.
TEST(SmtpClientScripted, RepliesBeyondTheBoundsAreRefused) {
  struct Case {
    const char* what;
    std::string reply;
  };
  std::string endless;
  // 100000 continuation lines and a final one, far more lines than kMaxReplyLines.
  for (int i = 0; i < 100000; ++i) endless += "250-X-KEYWORD-" + std::to_string(i) + "\r\n";
  endless += "250 end\r\n";
  const Case cases[] = {
      {"endless continuation lines", endless},
      {"one endless line", "250 " + std::string(4 << 20, 'x') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSmtpServer server("220 scripted\r\n", [&](const std::string&) -> std::string { return c.reply; });
    SmtpClient client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
    EXPECT_EQ(client.ehlo("client.test"), -1);
    EXPECT_EQ(client.errorCode(), CLIENT_ERROR_BAD_RESPONSE);
    EXPECT_FALSE(client.isConnected());
    // Keywords kept from the refused reply stay within the line bound.
    EXPECT_LE(client.ehloKeywords().size(), static_cast<std::size_t>(SmtpClient::kMaxReplyLines));
    client.disconnect();
  }
}

TEST(SmtpClientScripted, DroppedConnectionAndBadState) {
  ScriptedSmtpServer server("220 scripted\r\n", [](const std::string&) -> std::string {
    return ScriptedSmtpServer::kClose;
  });
  SmtpClient client;
  char byte = 'x';
  // Before connect, every call fails with "Not connected" and nothing is sent.
  EXPECT_EQ(client.sendData(&byte, 1, SmtpClient::kDataFirst), -1);
  EXPECT_STREQ(client.errorMessage(), "Not connected");
  EXPECT_EQ(client.ehlo("client.test"), -1);
  EXPECT_STREQ(client.errorMessage(), "Not connected");

  ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
  // A negative length is refused before anything goes out, and the connection stays open for the
  // next step.
  EXPECT_EQ(client.sendData(&byte, -1, SmtpClient::kDataFirst), -1);
  EXPECT_STREQ(client.errorMessage(), "Bad length parameter");
  EXPECT_EQ(client.ehlo("client.test"), -1);
  // The script answers EHLO by closing, so the client reports a dropped connection rather than a
  // bad reply.
  EXPECT_EQ(client.errorCode(), CLIENT_ERROR_CONNECTION_DROPPED);
}

TEST(SmtpClientScripted, TraceHidesCredentials) {
  ScriptedSmtpServer server("220 scripted\r\n",
                            [](const std::string&) -> std::string { return "235 ok\r\n"; });
  SmtpClient client;
  client.setTrace(true);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(client.connect("127.0.0.1", server.port()), 0);
  client.authPlain("fred", "topsecret");
  std::string out = ::testing::internal::GetCapturedStdout();
  // The trace writes server lines with an "S: " prefix and CR LF spelled out as the four
  // characters \r\n.
  EXPECT_NE(out.find("S: 220 scripted\\r\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("C: ***"), std::string::npos) << out;
  // The encoded credentials of the PLAIN answer must not appear anywhere; the client line that
  // would carry them is shown as ***.
  EXPECT_EQ(out.find(SaslPlain("fred", "topsecret").answer()), std::string::npos) << out;
}

}  // namespace

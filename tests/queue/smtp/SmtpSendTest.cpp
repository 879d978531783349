// QueueWorker::SendSmtp against aiosmtpd: the dialogue by the logon flags, the mapping of
// failures to QueueSmtpError, and what the server receives.
#include "imapclient/TlsDefaults.h"
#include "queue/worker/QueueWorker.h"
#include "servers/smtp/SmtpTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using arvolin::testing::RecordedEvent;
using arvolin::testing::SmtpServerOptions;
using arvolin::testing::SmtpTestServer;

namespace {

// The login method is shifted left by 16 bits and ORed with the security value and, when validate
// is set, with DX_SECURITY_VALIDATE_CERT.
constexpr int Flags(int security, bool validate, int method) {
  return security | (validate ? DX_SECURITY_VALIDATE_CERT : 0) | (method << 16);
}

class SmtpSendTest : public ::testing::Test {
 protected:
  // The registry variable is set before the worker is constructed, which is why worker_ is made
  // here and not as a plain member.
  void SetUp() override {
    ::setenv("ARVOLIN_REGISTRY", (registry_.path() + "/registry").c_str(), 1);
    worker_ = std::make_unique<QueueWorker>();
  }
  // Clears any CA file set by Start so that trust does not carry into the next test.
  void TearDown() override { TlsDefaults::instance()->setDefaultCaFile(""); }

  // With trustServer false no CA file is set, so a certificate check against this server fails.
  void Start(const SmtpServerOptions& options, bool trustServer = true) {
    std::string error;
    ASSERT_TRUE(server_.start(options, &error)) << error;
    // The failure texts expect the worker to reach the server on port 25, so a server that ends up
    // on another port makes the test skip.
    if (server_.port() != 25) GTEST_SKIP() << "port 25 needs root";
    TlsDefaults::instance()->setDefaultCaFile(trustServer ? server_.caFile() : "");
  }
  QueueSmtpError Send(int flags, const char* from, const char* to, const std::string& message,
                      std::string* text = nullptr, const char* user = "mailer", const char* password = "pw") {
    // Each call reconfigures the worker, so every Send uses its own flags and login, with
    // mailer/pw by default.
    worker_->SetServer(server_.host().c_str(), user, password, flags, 1);
    std::string errorText;
    QueueSmtpError result = worker_->SendSmtp(from, to, message.c_str(), errorText);
    if (text != nullptr) *text = errorText;
    return result;
  }
  // Keeps the server's events with this name, in the order they were recorded.
  std::vector<RecordedEvent> Events(const std::string& name) {
    std::vector<RecordedEvent> some;
    for (auto& e : server_.events())
      if (e.name == name) some.push_back(e);
    return some;
  }

  arvolin::testing::TempFolder registry_{"arvolin-smtp-reg"};
  SmtpTestServer server_;
  std::unique_ptr<QueueWorker> worker_;
};

// Already uses CR LF line ends, so it reaches the server unchanged and its length is the size
// announced.
const std::string kMessage = "From: a@example.org\r\nTo: b@example.org\r\nSubject: Hi\r\n\r\nHello\r\n";

}  // namespace

TEST_F(SmtpSendTest, PlainSendToSeveralRecipients) {
  Start({});
  // The last recipient has no trailing CR LF, and DX_AUTH_NONE sends no AUTH even though the
  // default login is passed.
  EXPECT_EQ(Send(Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE), "a@example.org",
                 "b@example.org\r\nc@example.org\r\nd@example.org", kMessage),
            E_SMTP_NO_ERROR);
  auto rcpt = Events("rcpt");
  ASSERT_EQ(rcpt.size(), 3u);
  EXPECT_EQ(rcpt[0].get("address"), "b@example.org");
  EXPECT_EQ(rcpt[1].get("address"), "c@example.org");
  EXPECT_EQ(rcpt[2].get("address"), "d@example.org") << "text after the last CR LF is a recipient too";
  EXPECT_EQ(Events("mail")[0].get("address"), "a@example.org");
  EXPECT_TRUE(Events("auth").empty());
  ASSERT_EQ(server_.messageCount(), 1);
  EXPECT_EQ(server_.message(1), kMessage);
}

TEST_F(SmtpSendTest, SizeParameterOnlyWhenEhloAnnouncesIt) {
  SmtpServerOptions options;
  options.sizeLimit = 1000000;
  Start(options);
  ASSERT_EQ(Send(Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  // The SIZE parameter carries the byte length of kMessage as given.
  EXPECT_EQ(Events("mail")[0].list("options"), std::vector<std::string>{"SIZE=" + std::to_string(kMessage.size())});
}

TEST_F(SmtpSendTest, HeloWhenEhloIsRefusedAndThenNoExtensions) {
  SmtpServerOptions options;
  options.sizeLimit = 1000000;
  // EHLO is refused, so the worker falls back to HELO and uses no SIZE, although the server has a
  // size limit.
  options.refuseEhlo = true;
  Start(options);
  ASSERT_EQ(Send(Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  EXPECT_EQ(Events("helo").size(), 1u);
  EXPECT_TRUE(Events("mail")[0].list("options").empty());
  EXPECT_EQ(server_.messageCount(), 1);
}

TEST_F(SmtpSendTest, LoginMethods) {
  SmtpServerOptions options;
  options.users = {"mailer:pw"};
  Start(options);
  struct Case {
    int method;
    const char* mechanism;
  } cases[] = {{DX_AUTH_LOGON, "LOGIN"}, {DX_AUTH_PLAIN, "PLAIN"}, {DX_AUTH_CRAMMD5, "CRAM-MD5"}};
  // Each mechanism is tried with the right password and then with a wrong one, so the auth events
  // alternate success and failure.
  for (const Case& c : cases) {
    EXPECT_EQ(Send(Flags(DX_SECURITY_NONE, false, c.method), "a@example.org", "b@example.org\r\n", kMessage),
              E_SMTP_NO_ERROR)
        << c.mechanism;
    std::string text;
    EXPECT_EQ(Send(Flags(DX_SECURITY_NONE, false, c.method), "a@example.org", "b@example.org\r\n", kMessage, &text,
                   "mailer", "wrong"),
              E_SMTP_SERVER_AUTH_FAILED)
        << c.mechanism;
    EXPECT_FALSE(text.empty());
  }
  auto auth = Events("auth");
  ASSERT_EQ(auth.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // i / 2 maps each pair of events to its case, and odd i marks the wrong-password attempt.
    EXPECT_EQ(auth[i].get("mechanism"), cases[i / 2].mechanism);
    EXPECT_EQ(auth[i].get("success"), i % 2 ? "0" : "1");
  }
  // Only the three sends with the right password deliver.
  EXPECT_EQ(server_.messageCount(), 3);
}

// NTLM version 1 answers can be cracked offline: the login goes out only inside TLS, and
// without TLS the send fails as a refused login, with nothing of it sent.
TEST_F(SmtpSendTest, NtlmLoginOnlyInsideTls) {
  SmtpServerOptions options;
  options.starttls = true;
  options.ntlm = true;
  Start(options);
  std::string text;
  // Without TLS the NTLM login fails before any AUTH goes out, and nothing is sent.
  EXPECT_EQ(Send(Flags(DX_SECURITY_NONE, false, DX_AUTH_NTLM), "a@example.org", "b@example.org\r\n", kMessage, &text),
            E_SMTP_SERVER_AUTH_FAILED);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(Events("auth").empty());
  EXPECT_EQ(server_.messageCount(), 0);

  EXPECT_EQ(Send(Flags(DX_SECURITY_USE_TLS, true, DX_AUTH_NTLM), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  auto auth = Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].get("mechanism"), "NTLM");
  EXPECT_EQ(auth[0].get("tls"), "1");
  EXPECT_EQ(auth[0].get("login"), "mailer");
  EXPECT_EQ(server_.messageCount(), 1);
}

TEST_F(SmtpSendTest, StartTlsBeforeTheLogin) {
  SmtpServerOptions options;
  options.starttls = true;
  options.authRequireTls = true;
  options.users = {"mailer:pw"};
  Start(options);
  EXPECT_EQ(Send(Flags(DX_SECURITY_USE_TLS, true, DX_AUTH_PLAIN), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  ASSERT_EQ(Events("auth").size(), 1u);
  EXPECT_EQ(Events("auth")[0].get("tls"), "1");
  EXPECT_EQ(Events("mail")[0].get("tls"), "1");
  // After STARTTLS the worker must greet again, so the server records two EHLOs.
  EXPECT_EQ(Events("ehlo").size(), 2u) << "EHLO again on the protected connection";
}

TEST_F(SmtpSendTest, TlsWhenPossibleFallsBackOnlyWithoutStartTls) {
  SmtpServerOptions options;
  options.users = {"mailer:pw"};
  Start(options);
  // No STARTTLS offered: "when possible" goes on in plain text.
  EXPECT_EQ(Send(Flags(DX_SECURITY_TLS_POSSIBLE, false, DX_AUTH_LOGON), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  ASSERT_EQ(Events("auth").size(), 1u);
  EXPECT_EQ(Events("auth")[0].get("tls"), "0");
  // Required but not offered: no send.
  EXPECT_EQ(Send(Flags(DX_SECURITY_USE_TLS, false, DX_AUTH_LOGON), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_TLS_FAILED);
  // The refused send logged no new login and delivered nothing, so the counts stay at the first
  // send's.
  EXPECT_EQ(Events("auth").size(), 1u);
  EXPECT_EQ(server_.messageCount(), 1);
}

TEST_F(SmtpSendTest, SslMeansTlsRequiredOnTheSmtpPort) {
  SmtpServerOptions options;
  options.users = {"mailer:pw"};
  Start(options);
  // No STARTTLS offered: nothing, least of all the password, goes out in plain text.
  EXPECT_EQ(Send(Flags(DX_SECURITY_SSL, false, DX_AUTH_LOGON), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_TLS_FAILED);
  // SSL on port 25 requires STARTTLS; with none offered, neither AUTH nor the message is sent.
  EXPECT_TRUE(Events("auth").empty());
  EXPECT_EQ(server_.messageCount(), 0);
}

TEST_F(SmtpSendTest, SslUsesStartTlsWhenOffered) {
  SmtpServerOptions options;
  options.starttls = true;
  options.authRequireTls = true;
  options.users = {"mailer:pw"};
  Start(options);
  EXPECT_EQ(Send(Flags(DX_SECURITY_SSL, true, DX_AUTH_PLAIN), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  ASSERT_EQ(Events("auth").size(), 1u);
  EXPECT_EQ(Events("auth")[0].get("tls"), "1");
}

TEST_F(SmtpSendTest, FailedHandshakeNeverFallsBackAndTheCheckIsPerConnection) {
  SmtpServerOptions options;
  options.starttls = true;
  options.users = {"mailer:pw"};
  // The server's CA is not trusted, so a checked handshake must fail.
  Start(options, /*trustServer=*/false);
  // Recorded to show that the per-connection check bit leaves the process-wide default unchanged.
  bool processDefault = TlsDefaults::instance()->verifyCertificate();
  // Offered, but the certificate is not trusted: the password never goes out in the clear.
  std::string text;
  // TLS_POSSIBLE does not fall back to plain text after a failed handshake; the send stops before
  // AUTH and MAIL.
  EXPECT_EQ(Send(Flags(DX_SECURITY_TLS_POSSIBLE, true, DX_AUTH_LOGON), "a@example.org", "b@example.org\r\n", kMessage,
                 &text),
            E_SMTP_TLS_FAILED);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(Events("auth").empty());
  EXPECT_TRUE(Events("mail").empty());
  // Without the check bit the same server is used over TLS; the process default is untouched.
  EXPECT_EQ(Send(Flags(DX_SECURITY_TLS_POSSIBLE, false, DX_AUTH_LOGON), "a@example.org", "b@example.org\r\n", kMessage),
            E_SMTP_NO_ERROR);
  // The unchecked handshake succeeds, so the login runs inside TLS.
  ASSERT_EQ(Events("auth").size(), 1u);
  EXPECT_EQ(Events("auth")[0].get("tls"), "1");
  EXPECT_EQ(TlsDefaults::instance()->verifyCertificate(), processDefault);
}

TEST_F(SmtpSendTest, RefusalsMapToTheirErrors) {
  SmtpServerOptions options;
  options.rejectRecipients = {"bad@example.org"};
  Start(options);
  int plain = Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE);
  std::string text;
  // One refused recipient fails the whole send: no message is stored.
  EXPECT_EQ(Send(plain, "a@example.org", "good@example.org\r\nbad@example.org\r\n", kMessage, &text), E_SMTP_RCPT_FAILED);
  // Which of them, in the server's words.
  EXPECT_EQ(text, "the SMTP server " + server_.host() + ":25 refused the recipient bad@example.org: 550 5.1.1 "
                  "<bad@example.org>: Recipient address rejected");
  EXPECT_EQ(server_.messageCount(), 0);
  // Two CR LF in a row add an empty recipient, which is sent as it stands.
  Send(plain, "a@example.org", "good@example.org\r\n\r\n", kMessage);
  auto rcpt = Events("rcpt");
  ASSERT_FALSE(rcpt.empty());
  // The empty recipient shows up as "<>" in the server's record.
  EXPECT_EQ(rcpt.back().get("address"), "<>");

  // A second server, one that refuses DATA, and the worker is pointed at its host.
  SmtpTestServer rejecting;
  SmtpServerOptions rejectData;
  rejectData.rejectData = true;
  rejectData.instance = 1;
  std::string error;
  ASSERT_TRUE(rejecting.start(rejectData, &error)) << error;
  worker_->SetServer(rejecting.host().c_str(), "", "", plain, 1);
  EXPECT_EQ(worker_->SendSmtp("a@example.org", "b@example.org\r\n", kMessage.c_str(), text), E_SMTP_MESSAGE_FAILED);
  EXPECT_EQ(text, "the SMTP server " + rejecting.host() + ":25 refused the message: 554 5.6.0 Message content rejected");
}

TEST_F(SmtpSendTest, CallerTextIsCheckedBeforeAnythingIsSent) {
  Start({});
  int plain = Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE);
  struct Case {
    const char* from;
    const char* to;
    QueueSmtpError expected;
  } cases[] = {
      {"", "b@example.org\r\n", E_SMTP_FROM_FAILED},
      {"nobody", "b@example.org\r\n", E_SMTP_FROM_FAILED},
      {"a@example.org\r\nRSET", "b@example.org\r\n", E_SMTP_FROM_FAILED},
      {"a@example.org\nRCPT TO:<evil@example.org>", "b@example.org\r\n", E_SMTP_FROM_FAILED},
      {"a@example.org", "", E_SMTP_RCPT_FAILED},
      {"a@example.org", "nobody\r\n", E_SMTP_RCPT_FAILED},
      {"a@example.org", "b@example.org\nRCPT TO:<evil@example.org>\r\n", E_SMTP_RCPT_FAILED},
      {"a@example.org", "b@example.org\rDATA\r\n", E_SMTP_RCPT_FAILED},
  };
  // Every malformed sender or recipient list, including those with CR or LF inside, must be
  // refused before connecting.
  for (const Case& c : cases) EXPECT_EQ(Send(plain, c.from, c.to, kMessage), c.expected) << c.from << " / " << c.to;
  // No events means no connection was made for any case.
  EXPECT_TRUE(server_.events().empty()) << "no connection was made";
}

TEST_F(SmtpSendTest, LineEndsAndDotsAcrossPieces) {
  Start({});
  int plain = Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE);
  // A line starting with a dot exactly where the second 1024-byte piece begins, bare LF and
  // bare CR line ends, and an end in a bare LF.
  std::string head = "Subject: dots\r\n\r\n";
  std::string filler, fillerCrlf;
  // Adds 80-byte lines (79 'x' and LF) while another fits below 1024. With the 17-byte head,
  // filler stops at 960 bytes.
  while (head.size() + filler.size() + 80 < 1024) {
    filler += std::string(79, 'x') + "\n";
    fillerCrlf += std::string(79, 'x') + "\r\n";
  }
  // The pad line of pad 'x' plus LF brings head and filler to exactly 1024. Here pad = 1024 - 17 -
  // 960 - 1 = 46, so 17 + 1007 = 1024.
  std::size_t pad = 1024 - head.size() - filler.size() - 1;
  filler += std::string(pad, 'x') + "\n";
  fillerCrlf += std::string(pad, 'x') + "\r\n";
  // The expected text keeps the dots as given, because the server undoes the dot-stuffing done on
  // the wire; only bare LF ends become CR LF.
  std::string message = head + filler + ".starts piece two\n" + "..two dots\r\n.\r\nend\n";
  std::string expected = head + fillerCrlf + ".starts piece two\r\n" + "..two dots\r\n.\r\nend\r\n";
  ASSERT_EQ(message[1024], '.');
  std::string text;
  EXPECT_EQ(Send(plain, "a@example.org", "b@example.org\r\n", message, &text), E_SMTP_NO_ERROR) << text;
  // Exactly two full pieces, and a short message in one piece.
  std::string exact = head;
  while (exact.size() + 100 < 2048) exact += std::string(98, 'y') + "\r\n";
  // Pads the last line so that the message is exactly 2048 bytes, two full pieces.
  exact += std::string(2048 - exact.size() - 2, 'y') + "\r\n";
  ASSERT_EQ(exact.size(), 2048u);
  EXPECT_EQ(Send(plain, "a@example.org", "b@example.org\r\n", exact), E_SMTP_NO_ERROR);
  // A body without a final line end is stored with CR LF appended, as message 3 shows.
  EXPECT_EQ(Send(plain, "a@example.org", "b@example.org\r\n", "Subject: s\r\n\r\nno line end"), E_SMTP_NO_ERROR);
  EXPECT_EQ(Send(plain, "a@example.org", "b@example.org\r\n", "Subject: s\r\n\r\nbare\rcr\r"), E_SMTP_NO_ERROR);
  ASSERT_EQ(server_.messageCount(), 4);
  EXPECT_EQ(server_.message(1), expected);
  EXPECT_EQ(server_.message(2), exact);
  EXPECT_EQ(server_.message(3), "Subject: s\r\n\r\nno line end\r\n");
  // No bare CR reaches the server either.
  std::string bare = server_.message(4);
  // Every CR must be followed by LF, so a bare CR cannot survive.
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (bare[i] != '\r') continue;
    EXPECT_TRUE(i + 1 < bare.size() && bare[i + 1] == '\n') << i;
  }
}

TEST_F(SmtpSendTest, NoServer) {
  std::string text;
  // Nothing listens on this process's address before a server starts.
  const std::string address = arvolin::testing::loopbackAddressForProcess(3);
  // Nothing listens at this address, so the connection attempt is refused, and that is reported as
  // E_SMTP_SERVER_FAILED with the system's words.
  worker_->SetServer(address.c_str(), "", "", Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE), 1);
  EXPECT_EQ(worker_->SendSmtp("a@example.org", "b@example.org\r\n", kMessage.c_str(), text), E_SMTP_SERVER_FAILED);
  EXPECT_EQ(text, "cannot connect to the SMTP server " + address + ":25: Connection refused");
}

// The worker stops (its program ends) while a send waits for the server's answer to the text:
// the wait is cut at once, the outcome unknown, and a send that comes later goes nowhere. Should
// the cut not come, the server answers after a minute and the send reports the mail as taken.
TEST_F(SmtpSendTest, StopCutsASendWaitingForTheAnswerToItsText) {
  // holdData names a file; the server holds its answer to the text until this file exists.
  const std::string release = registry_.path() + "/release";
  SmtpServerOptions options;
  options.holdData = release;
  Start(options);
  const int plain = Flags(DX_SECURITY_NONE, false, DX_AUTH_NONE);
  worker_->SetServer(server_.host().c_str(), "", "", plain, 1);
  QueueSmtpError cut = E_SMTP_NO_ERROR;
  // The send runs on its own thread, since it blocks while the server holds the answer.
  std::thread send([&] {
    std::string text;
    cut = worker_->SendSmtp("a@example.org", "b@example.org", kMessage.c_str(), text);
  });
  bool held = false;
  // Waits up to 60 s for the server's "held" event, which shows that the text was received and the
  // answer is being held.
  for (int i = 0; i < 600 && !held; ++i) {
    held = !Events("held").empty();
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // If the release file still does not exist after 60 s, the watchdog writes it, so a wait that
  // Stop fails to cut still ends.
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !std::filesystem::exists(release); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(release) << "go\n";
  });
  // Called from the test thread while the send is blocked waiting for the answer.
  worker_->Stop();
  send.join();
  // Releasing the server here also ends the watchdog's wait early.
  std::ofstream(release) << "go\n";
  watchdog.join();
  // Checked only after both threads are joined, so a failure leaves no thread running.
  ASSERT_TRUE(held);
  EXPECT_EQ(cut, E_SMTP_OUTCOME_UNKNOWN);

  // The server goes on with the message it had in full.
  for (int i = 0; i < 300 && server_.messageCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_.messageCount(), 1);
  std::string text;
  // After Stop, any send must fail, and the server records no further MAIL.
  EXPECT_NE(Send(plain, "a@example.org", "b@example.org", kMessage, &text, "", ""), E_SMTP_NO_ERROR) << text;
  EXPECT_EQ(Events("mail").size(), 1u) << "nothing sent after the stop";
}

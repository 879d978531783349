/*
 * Runs TlsSocketImpl and BufferedSocket against TLS servers that ScriptServer starts from a Python
 * script, one server per mode, certificate kind and certificate folder, kept in a map for the
 * whole suite and looked up again through port(). SetUpTestSuite makes the localhost certificates
 * once, and SetUp turns the process-wide verification default back on before each test.
 * connected() hands back a socket that is connected in plain; the tests then call startTls and
 * check the state, error code and message that result. The cases cover certificate checks,
 * rereading the trusted file, verification fixed per connection, handshake failures, wrong states,
 * large records and cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "LoopbackServer.h"
#include "servers/tls/ScriptServer.h"
#include "imapclient/BufferedSocket.h"
#include "imapclient/TlsDefaults.h"
#include "imapclient/TlsSocketImpl.h"

namespace {

using arvolin::testing::ScriptServer;
using prototest::RecordingHandler;
using arvolin::testing::TestCertificates;

// Certificates for "localhost" from the shared test CA, and one loopback TLS server per
// behaviour, started when a test first needs it.
class Tls : public testing::Test {
 protected:
  // Shared by every test of the suite, made for the name localhost that most tests pass to
  // startTls.
  static void SetUpTestSuite() {
    certificates_ = std::make_unique<TestCertificates>();
    std::string error;
    ASSERT_TRUE(certificates_->make("localhost", &error)) << error;
  }
  // The servers go first, before the certificate files they were started with.
  static void TearDownTestSuite() {
    servers_.clear();
    certificates_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(certificates_ != nullptr);
    // VerificationIsFixedPerConnection and ProviderOptionParsing change the process-wide default,
    // and ProviderOptionParsing leaves it off, so each test starts from verification on.
    TlsDefaults::instance()->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "1");
  }

  // Port of the server that runs `mode` with the certificate `kind` (see make_certs.sh).
  static int port(const std::string& mode, const std::string& kind = "server",
                  TestCertificates* certificates = nullptr) {
    if (certificates == nullptr) certificates = certificates_.get();
    // The key joins mode, kind and folder, so a second certificate set with the same mode and kind
    // gets a server of its own.
    std::string key = mode + "/" + kind + "/" + certificates->folder();
    auto found = servers_.find(key);
    if (found != servers_.end()) return found->second->port();
    auto server = std::make_unique<ScriptServer>();
    std::string error;
    bool started = server->start({"/usr/bin/python3", ARVOLIN_SOURCE_DIR "/tests/servers/tls/tls_server.py",
                                  "--address", "127.0.0.1", "--mode", mode, "--cert",
                                  certificates->certFile(kind), "--key", certificates->keyFile()},
                                 &error);
    // A failed start is only a non-fatal failure; the server is cached all the same, and later
    // calls get the same port.
    EXPECT_TRUE(started) << error;
    int result = server->port();
    servers_[key] = std::move(server);
    return result;
  }

  // A TLS socket connected in plain to a server.
  std::unique_ptr<TlsSocketImpl> connected(int serverPort, bool verify = true,
                                              bool withCa = true) {
    auto socket = std::make_unique<TlsSocketImpl>();
    // verify and withCa let a test turn verification off or leave the test CA untrusted.
    socket->setVerifyCertificate(verify);
    if (withCa) socket->setCaFile(certificates_->caFile());
    // Twenty seconds keeps a stalled handshake or read from holding a test up for long.
    socket->setTimeouts(20);
    EXPECT_EQ(socket->initialize(), 0);
    EXPECT_EQ(socket->connect("127.0.0.1", serverPort), 0);
    return socket;
  }

  static std::string readLine(SocketImpl& socket) {
    std::string line;
    char c;
    // One byte at a time until a line feed or a short read; the CR LF stays in the returned line.
    while (line.empty() || line.back() != '\n') {
      if (socket.read(&c, 1) != 1) break;
      line.push_back(c);
    }
    return line;
  }

  static std::unique_ptr<TestCertificates> certificates_;
  static std::map<std::string, std::unique_ptr<ScriptServer>> servers_;
};

std::unique_ptr<TestCertificates> Tls::certificates_;
std::map<std::string, std::unique_ptr<ScriptServer>> Tls::servers_;

TEST_F(Tls, TrustedCertificatePassesWithTls12OrLater) {
  // By host name, and by address against a certificate made for the address.
  TestCertificates forAddress;
  std::string error;
  ASSERT_TRUE(forAddress.make("127.0.0.1", &error)) << error;
  // One server per certificate set, each trusted through its own CA file below.
  const std::pair<const char*, int> cases[] = {{"localhost", port("tls")},
                                               {"127.0.0.1", port("tls", "server", &forAddress)}};
  for (const auto& [name, serverPort] : cases) {
    auto socket = std::make_unique<TlsSocketImpl>();
    socket->setCaFile(std::string(name) == "localhost" ? certificates_->caFile()
                                                       : forAddress.caFile());
    ASSERT_EQ(socket->initialize(), 0);
    ASSERT_EQ(socket->connect("127.0.0.1", serverPort), 0);
    ASSERT_EQ(socket->startTls(name), 0) << name << ": " << socket->errorMessage();
    EXPECT_EQ(socket->state(), SOCKET_STATE_TLS);
    std::string version = socket->tlsVersion();
    // Either version passes, as the test checks only that nothing older than TLS 1.2 is used.
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
    EXPECT_EQ(readLine(*socket), "* OK tls\r\n");
    ASSERT_EQ(socket->write("hello\r\n", 7), 7);
    EXPECT_EQ(readLine(*socket), "echo: hello\r\n");
    EXPECT_EQ(socket->close(), 0);
    EXPECT_EQ(socket->state(), SOCKET_STATE_CLOSED);
  }
}

TEST_F(Tls, BadCertificatesFailWithCode12UnlessVerificationIsOff) {
  struct Case {
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"expired", "*Certificate has expired"},
      {"selfsigned", "*Self-signed certificate or untrusted authority"},
      {"wronghost", "*Server name does not match certificate"},
      // No chain to a trusted root can be built: a failure, never a skipped check.
      {"untrusted", "*Self-signed certificate or untrusted authority"},
  };
  for (const Case& c : cases) {
    RecordingHandler handler;
    auto strict = connected(port("tls", c.kind));
    strict->setErrorHandler(&handler);
    EXPECT_EQ(strict->startTls("localhost"), -1) << c.kind;
    EXPECT_EQ(strict->errorCode(), CLIENT_ERROR_CERTIFICATE) << c.kind;
    EXPECT_STREQ(strict->errorMessage(), c.message);
    EXPECT_EQ(strict->systemError(), 0);
    EXPECT_EQ(strict->state(), SOCKET_STATE_FAILED);
    EXPECT_EQ(handler.code, CLIENT_ERROR_CERTIFICATE);
    // Nothing goes on after the failure, in particular nothing in plain text.
    char buffer[4];
    // After the refused certificate, read and write both return 0, so a command such as LOGIN
    // never reaches the server.
    EXPECT_EQ(strict->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(strict->write("a LOGIN u p\r\n", 13), 0);
    EXPECT_STREQ(strict->errorMessage(), "Socket is in error state");

    // The same server with verification off completes the handshake, and its greeting shows the
    // session works.
    auto relaxed = connected(port("tls", c.kind), false);
    ASSERT_EQ(relaxed->startTls("localhost"), 0) << c.kind << ": " << relaxed->errorMessage();
    EXPECT_EQ(readLine(*relaxed), "* OK tls\r\n");
  }
}

TEST_F(Tls, TestCaIsTrustedOnlyWhenNamed) {
  // Verification stays on but no CA file is named, so the test CA is not among the trusted roots.
  auto socket = connected(port("tls"), true, false);
  EXPECT_EQ(socket->startTls("localhost"), -1);
  EXPECT_EQ(socket->errorCode(), CLIENT_ERROR_CERTIFICATE);
}

TEST_F(Tls, TheTrustedFileIsReadAgainWhenItChanges) {
  // The anchors are read once for many connections: a file changed in place (within the tick
  // of the clock the file's times move in, or after it) is what the next connection trusts.
  TestCertificates other;
  std::string error;
  ASSERT_TRUE(other.make("localhost", &error)) << error;
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // right is the CA behind the tls server's certificate; wrong comes from a second, unrelated set.
  const std::string right = bytes(certificates_->caFile()), wrong = bytes(other.caFile());
  ASSERT_FALSE(right.empty());
  ASSERT_NE(right, wrong);
  // The trusted file lives in other's folder and is rewritten in place at every step.
  const std::string trusted = other.folder() + "/trusted.pem";
  auto handshake = [&] {
    auto socket = std::make_unique<TlsSocketImpl>();
    socket->setCaFile(trusted);
    EXPECT_EQ(socket->initialize(), 0);
    EXPECT_EQ(socket->connect("127.0.0.1", port("tls")), 0);
    // 0 on success, otherwise the error code, so each step compares one int.
    return socket->startTls("localhost") == 0 ? 0 : socket->errorCode();
  };
  // wrong, right, wrong, right, right: the first two rewrites follow each other without a pause,
  // possibly within one tick of the file times, the rest after 50 ms, and the last rewrite repeats
  // the same content.
  const std::pair<const std::string*, std::chrono::milliseconds> steps[] = {{&wrong, std::chrono::milliseconds(0)},
                                                                            {&right, std::chrono::milliseconds(0)},
                                                                            {&wrong, std::chrono::milliseconds(50)},
                                                                            {&right, std::chrono::milliseconds(50)},
                                                                            {&right, std::chrono::milliseconds(50)}};
  int step = 0;
  for (const auto& [content, settle] : steps) {
    // Truncating and rewriting keeps the same path, so only the content and the file times change.
    std::ofstream(trusted, std::ios::binary | std::ios::trunc) << *content;
    std::this_thread::sleep_for(settle);
    // Twice: the second connection takes the anchors the first one read.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(handshake(), content == &right ? 0 : CLIENT_ERROR_CERTIFICATE)
          << "step " << step << ", connection " << i;
    ++step;
  }
  std::filesystem::remove(trusted);
  EXPECT_NE(handshake(), 0) << "a trusted file that is gone trusts nothing";
}

TEST_F(Tls, VerificationIsFixedPerConnection) {
  // One user of the process switching the default off must not reach a connection that
  // another user already made with verification on.
  TlsDefaults* provider = TlsDefaults::instance();
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "1");
  auto strict = std::make_unique<TlsSocketImpl>();
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "0");
  auto relaxed = std::make_unique<TlsSocketImpl>();
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "1");
  EXPECT_TRUE(strict->verifyCertificate());
  EXPECT_FALSE(relaxed->verifyCertificate());
  for (auto* socket : {strict.get(), relaxed.get()}) {
    ASSERT_EQ(socket->initialize(), 0);
    ASSERT_EQ(socket->connect("127.0.0.1", port("tls", "selfsigned")), 0);
  }
  // Changing the default after both are connected changes neither: strict still fails on the
  // self-signed server and relaxed still passes.
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "0");
  EXPECT_EQ(strict->startTls("localhost"), -1);
  EXPECT_EQ(strict->errorCode(), CLIENT_ERROR_CERTIFICATE);
  provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, "1");
  EXPECT_EQ(relaxed->startTls("localhost"), 0) << relaxed->errorMessage();
}

TEST_F(Tls, ProviderOptionParsing) {
  TlsDefaults* provider = TlsDefaults::instance();
  struct Case {
    const char* text;
    bool verify;
  };
  // Per the table, a positive number turns verification on, while zero, a negative number,
  // non-numeric text and null turn it off.
  const Case cases[] = {{"1", true}, {"0", false}, {"7", true}, {"-1", false},
                        {"abc", false}, {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(provider->setOption(TLS_OPTION_VERIFY_CERTIFICATE, c.text), 0);
    EXPECT_EQ(provider->verifyCertificate(), c.verify) << (c.text ? c.text : "(null)");
  }
  // Option 102 is refused with -1, and the verification flag stays off as the null case left it.
  EXPECT_EQ(provider->setOption(102, "1"), -1);
  EXPECT_FALSE(provider->verifyCertificate());  // the other option changed nothing
}

TEST_F(Tls, ServersThatCannotSpeakModernTlsFailTheHandshake) {
  struct Case {
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      // TLS 1.0 and 1.1 are not offered.
      {"tls10", "SSL not supported on this machine - upgrade your system software"},
      {"plain", "Invalid token, probably not an SSL server"},
      {"close", "Unexpected TCP input disconnect"},
  };
  // All three end in CLIENT_ERROR_TLS_HANDSHAKE and a failed socket; only the message tells them
  // apart.
  for (const Case& c : cases) {
    auto socket = connected(port(c.kind));
    EXPECT_EQ(socket->startTls("localhost"), -1) << c.kind;
    EXPECT_EQ(socket->errorCode(), CLIENT_ERROR_TLS_HANDSHAKE) << c.kind << ": "
                                                              << socket->errorMessage();
    EXPECT_STREQ(socket->errorMessage(), c.message);
    EXPECT_EQ(socket->state(), SOCKET_STATE_FAILED);
  }
}

TEST_F(Tls, WrongStates) {
  auto socket = connected(port("tls"));
  ASSERT_EQ(socket->startTls("localhost"), 0);
  // A second startTls is refused with a bad-state error, yet the session stays usable, as the
  // greeting read below shows.
  EXPECT_EQ(socket->startTls("localhost"), -1);
  EXPECT_EQ(socket->errorCode(), CLIENT_ERROR_BAD_STATE);
  EXPECT_STREQ(socket->errorMessage(), "TLS connection already established");
  EXPECT_EQ(socket->state(), SOCKET_STATE_TLS);  // the established session goes on
  EXPECT_EQ(readLine(*socket), "* OK tls\r\n");

  // A fresh TLS socket says it can start TLS but refuses startTls and connect until initialized.
  TlsSocketImpl fresh;
  EXPECT_TRUE(fresh.canStartTls());
  EXPECT_EQ(fresh.startTls("localhost"), -1);
  EXPECT_STREQ(fresh.errorMessage(), "Socket is not initialized");
  EXPECT_EQ(fresh.connect("127.0.0.1", 1), -1);
  EXPECT_STREQ(fresh.errorMessage(), "Socket is not initialized");
  ASSERT_EQ(fresh.initialize(), 0);
  EXPECT_EQ(fresh.initialize(), -1);
  EXPECT_STREQ(fresh.errorMessage(), "Socket is already initialized");
  char buffer[4];
  // Initialized but not connected: read returns 0 with a not-connected message.
  EXPECT_EQ(fresh.read(buffer, 4), 0);
  EXPECT_STREQ(fresh.errorMessage(), "Socket is not connected");
}

TEST_F(Tls, OneByteReadsAndLargeRecords) {
  auto socket = connected(port("tls"));
  ASSERT_EQ(socket->startTls("localhost"), 0);
  EXPECT_EQ(readLine(*socket), "* OK tls\r\n");
  // A line much longer than one record goes out in several records and comes back the same.
  std::string line(70000, 'y');
  line += "\r\n";
  ASSERT_EQ(socket->write(line.data(), static_cast<int>(line.size())),
            static_cast<int>(line.size()));
  std::string echoed;
  char c;
  while (echoed.size() < line.size() + 6 && socket->read(&c, 1) == 1) echoed.push_back(c);
  EXPECT_EQ(echoed, "echo: " + line);
}

TEST_F(Tls, StartTlsUpgradesAPlainConnection) {
  BufferedSocket stream;
  stream.setCaFile(certificates_->caFile());
  stream.setReadTimeout(20);
  ASSERT_EQ(stream.initialize(), 0);
  // The starttls server greets in plain text and switches to TLS only after its "a OK" reply.
  ASSERT_EQ(stream.connect("127.0.0.1", port("starttls")), 0);
  char line[256];
  ASSERT_GT(stream.readLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "* OK plain\r\n");
  ASSERT_EQ(stream.write("a STARTTLS\r\n", 12), 12);
  ASSERT_GT(stream.readLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "a OK begin TLS\r\n");
  // BufferedSocket upgrades the same connection that carried the plain exchange above.
  ASSERT_EQ(stream.startTls("localhost"), 0) << stream.socket().errorMessage();
  ASSERT_EQ(stream.write("BIG 5000\r\n", 10), 10);
  int count = 0;
  while (stream.readByte() == 'x') ++count;
  EXPECT_EQ(count, 5000);
}

TEST_F(Tls, ErrorsBelowTlsReachTheClientsHandler) {
  BufferedSocket stream;
  RecordingHandler client;
  stream.setErrorHandler(&client);
  stream.setCaFile(certificates_->caFile());
  // A one-second limit makes the time-out after the greeting come quickly.
  stream.setReadTimeout(1);
  ASSERT_EQ(stream.initialize(), 0);
  ASSERT_EQ(stream.connect("127.0.0.1", port("tls")), 0);
  ASSERT_EQ(stream.startTls("localhost"), 0);
  char line[64];
  ASSERT_GT(stream.readLine(line, sizeof line), 0);
  // Nothing more comes: the plain socket's time-out travels up through the TLS socket.
  EXPECT_EQ(stream.readByte(), -1);
  // The handler set on BufferedSocket gets both the code and the message of the time-out.
  EXPECT_EQ(client.code, CLIENT_ERROR_TIMED_OUT);
  EXPECT_EQ(client.message, "Network operation timed out");
  EXPECT_EQ(stream.socket().errorCode(), CLIENT_ERROR_TIMED_OUT);
}

TEST_F(Tls, CancelEndsAWaitingTlsRead) {
  auto socket = connected(port("tls"));
  // 60 s is far longer than the canceller's 200 ms, so only cancel can end this read within the
  // test.
  socket->setReadTimeout(60);
  ASSERT_EQ(socket->startTls("localhost"), 0);
  EXPECT_EQ(readLine(*socket), "* OK tls\r\n");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket->cancel();
  });
  char buffer[8];
  EXPECT_EQ(socket->read(buffer, sizeof buffer), 0);
  canceller.join();
  EXPECT_EQ(socket->errorCode(), CLIENT_ERROR_CANCELLED);
}

}  // namespace

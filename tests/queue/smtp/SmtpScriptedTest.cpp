// Sending against a scripted SMTP peer on port 25 of this process's address, for what
// aiosmtpd does not offer (NTLM) or will not do (refuse DATA itself).
#include "LoopbackServer.h"
#include "imapclient/ProtocolEncodings.h"
#include "queue/worker/QueueWorker.h"
#include "servers/tls/ScriptServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One connection on address:25; the script answers each received line (without CR LF).
class ScriptedPeer {
 public:
  using Answer = std::function<std::string(const std::string& line)>;
  ScriptedPeer(const std::string& address, Answer answer) : answer_(std::move(answer)) {
    listener_ = prototest::listenOn(address, 25);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  bool listening() const { return listener_.get() >= 0; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    prototest::sendText(fd, "220 scripted\r\n");
    for (;;) {
      std::string line = prototest::receiveLine(fd);
      if (line.empty()) break;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      std::string reply = answer_(line);
      if (!reply.empty()) prototest::sendText(fd, reply);
      if (line == "QUIT") break;
    }
    ::close(fd);
  }

  Answer answer_;
  prototest::Fd listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string Type2Challenge() {
  std::string m("NTLMSSP\0", 8);
  auto put16 = [&m](unsigned v) {
    m.push_back(char(v & 0xFF));
    m.push_back(char((v >> 8) & 0xFF));
  };
  auto put32 = [&](unsigned v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put32(2);
  put16(6);
  put16(6);
  put32(48);
  put32(0x00028205);
  m.append("\1\2\3\4\5\6\7\x08", 8);
  m.append(16, '\0');
  m.append("D\0O\0M\0", 6);
  return base64EncodeText(m);
}

class SmtpScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "port 25 needs root";
    ::setenv("ARVOLIN_REGISTRY", (registry_.path() + "/registry").c_str(), 1);
  }
  arvolin::testing::TempFolder registry_{"arvolin-smtp-reg"};
  std::string address_ = arvolin::testing::loopbackAddressForProcess(2);
};

}  // namespace

TEST_F(SmtpScriptedTest, NtlmLogin) {
  bool challenged = false;
  ScriptedPeer peer(address_, [&](const std::string& line) -> std::string {
    if (line.rfind("EHLO", 0) == 0) return "250-scripted\r\n250 AUTH NTLM\r\n";
    if (line.rfind("AUTH NTLM ", 0) == 0) {
      challenged = true;
      return "334 " + Type2Challenge() + "\r\n";
    }
    if (challenged) {
      challenged = false;
      return "235 2.7.0 ok\r\n";
    }
    if (line == "DATA") return "354 go ahead\r\n";
    if (line == ".") return "250 queued\r\n";
    if (line == "QUIT") return "221 bye\r\n";
    if (line.rfind("MAIL", 0) == 0 || line.rfind("RCPT", 0) == 0) return "250 ok\r\n";
    return "";
  });
  ASSERT_TRUE(peer.listening());
  QueueWorker worker;
  worker.SetServer(address_.c_str(), "fred", "Secret1", DX_SECURITY_NONE | (DX_AUTH_NTLM << 16), 1);
  std::string text;
  EXPECT_EQ(worker.SendSmtp("a@example.org", "b@example.org\r\n", "Subject: x\r\n\r\nbody\r\n", text), E_SMTP_NO_ERROR)
      << text;
  auto lines = peer.received();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("AUTH NTLM ", 0), 0u);
  auto type3 = base64DecodeText(lines[2]);
  ASSERT_TRUE(type3);
  EXPECT_EQ(type3->compare(0, 9, std::string("NTLMSSP\0\3", 9)), 0);
}

TEST_F(SmtpScriptedTest, RefusedDataSendsNoMessageText) {
  ScriptedPeer peer(address_, [](const std::string& line) -> std::string {
    if (line.rfind("EHLO", 0) == 0) return "250 scripted\r\n";
    if (line == "DATA") return "554 5.3.0 no data today\r\n";
    if (line == "QUIT") return "221 bye\r\n";
    return "250 ok\r\n";
  });
  ASSERT_TRUE(peer.listening());
  QueueWorker worker;
  worker.SetServer(address_.c_str(), "", "", DX_SECURITY_NONE, 1);
  std::string text;
  EXPECT_EQ(worker.SendSmtp("a@example.org", "b@example.org\r\n", "RSET\r\nMAIL FROM:<x@y>\r\n", text),
            E_SMTP_MESSAGE_FAILED);
  for (const auto& line : peer.received()) {
    EXPECT_NE(line, "RSET") << "message text read as a command";
    EXPECT_EQ(line.find("x@y"), std::string::npos);
  }
}

// Sending against a scripted SMTP peer on port 25 of this process's address, for what
// aiosmtpd will not do (refuse DATA itself).
#include "LoopbackServer.h"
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

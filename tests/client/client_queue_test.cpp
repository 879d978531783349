// wait-idle against the real queue program on a private bus: the client finds the store's
// running queue by the store ID in the local store's entry ID and follows its commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientWorld.h"
#include "Terminal.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "queue/app/PrivateBus.h"
#include "queue/contract/DravixLib.h"
#include "queue/proxy/QueueProxy.h"

namespace client_test {
namespace {

class ClientQueueTest : public ClientWorld {};

// A server on a free loopback port that greets so slowly that it never finishes: a blank every
// 5 s on each connection, so that it is never silent for long (the queue program tells 10 s) and
// a command queued for it waits for ever, while a wait that watches the bytes moved sees a second
// go by without any. Closing it ends the connections, so that nothing stays waiting on it.
class SlowServer {
 public:
  SlowServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0;
    if (ok_) address_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~SlowServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (int c : connections_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;
  bool ok() const { return ok_; }
  // "host:port", as an account names its server.
  const std::string& address() const { return address_; }

 private:
  void Serve() {
    while (!stop_.load()) {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) connections_.push_back(c);
      for (int c : connections_) (void)::send(c, "*", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 100 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int fd_;
  bool ok_ = false;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::vector<int> connections_;  // the serving thread's until it has ended
  std::thread thread_;
};

TEST_F(ClientQueueTest, WaitIdleReturnsOnceTheStoresQueueIsDrainedAndSaysWhatIsLeftOtherwise) {
  arvolin::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  Result registered = RunProgram(ARVOLIN_BINARY_DIR "/src/queue/dravix", {"-RegServer"});
  ASSERT_EQ(registered.status, 0) << registered.all();
  EXPECT_NE(registered.out.find("dravix registered: the session bus starts "), std::string::npos) << registered.out;
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  std::string store = File("store.pst");
  ASSERT_EQ(Script(MailProfileLines(store)).status, 0);

  // The store's queue as a provider's logon makes it; the server takes the connection and never
  // finishes its greeting, so a queued command stays queued and only the time given ends a wait
  // (a server that cannot be reached at all ends it at once, one silent for 10 s then: the
  // failures and silent-server road tests).
  auto slow = std::make_unique<SlowServer>();
  ASSERT_TRUE(slow->ok()) << std::strerror(errno);
  ComPtr<IQueueApp> app;
  ASSERT_EQ(ConnectQueueAppAt(bus.address(), IID_IQueueApp, app.OutVoid()), S_OK);
  Bstr server = Bstr::FromAnsi(slow->address()), user = Bstr::FromAnsi("ann"), password = Bstr::FromAnsi("pw");
  Bstr storeId = Bstr::FromAnsi(store), file = Bstr::FromAnsi(bus.folder() + "/store.dat");
  ComPtr<IIMAPQueue> queue;
  ASSERT_EQ(app->Logon(server, user, password, 0, storeId, file, server, 0, user, password, nullptr, queue.Out()), S_OK);

  Result idle = Run({"logon", "Mail", ";", "wait-idle", "20"});
  EXPECT_EQ(idle.status, 0) << idle.all();
  EXPECT_NE(idle.out.find("idle"), std::string::npos) << idle.out;

  ASSERT_EQ(queue->CreateFolder("Projects", ""), S_OK);
  Result busy = Run({"logon", "Mail", ";", "wait-idle", "2"});
  EXPECT_EQ(busy.status, 1) << busy.all();
  EXPECT_NE(busy.err.find("the store's queue was not idle after 2 s (1 command waiting"), std::string::npos) << busy.err;
  EXPECT_NE(busy.err.find("queue: 1 command waiting"), std::string::npos) << busy.err;
  // Giving up, it says what the queue waits on.
  EXPECT_NE(busy.err.find("): the queue program "), std::string::npos) << busy.err;

  // On a terminal the state is one line that keeps changing in place; --quiet shows none.
  {
    Terminal t(ClientProgram(), {"logon", "Mail", ";", "wait-idle", "2"}, env_);
    EXPECT_EQ(t.End(), 1) << t.screen();
    size_t updates = 0;
    for (size_t at = 0; (at = t.screen().find(" s)\x1b[K\rqueue: 1 command waiting", at)) != std::string::npos; ++at) ++updates;
    EXPECT_GE(updates, 3u) << t.screen();
    EXPECT_EQ(t.screen().find("waiting\r\n"), std::string::npos) << "no line of its own\n" << t.screen();
  }
  {
    Terminal t(ClientProgram(), {"logon", "Mail", ";", "wait-idle", "1", "--quiet"}, env_);
    EXPECT_EQ(t.End(), 1) << t.screen();
    EXPECT_EQ(t.screen().find("queue: 1"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("the store's queue was not idle after 1 s"), std::string::npos) << t.screen();
  }
  // A synchronisation that makes no progress gives up and says on what.
  Result stalled = Run({"logon", "Mail", ";", "sync", "--folders", "Inbox", "--stall", "1"});
  EXPECT_EQ(stalled.status, 1) << stalled.all();
  EXPECT_NE(stalled.err.find("synchronising \"Inbox\": nothing changed for 1 s (1 command waiting"), std::string::npos)
      << stalled.err;
  EXPECT_NE(stalled.err.find("; the queue program "), std::string::npos) << stalled.err;
  EXPECT_NE(stalled.err.find("Inbox: 0 items, 0 arrived, queue: 1 command"), std::string::npos) << stalled.err;

  // A store the queue program does not serve.
  ASSERT_EQ(Run({"profile", "create", "Other"}).status, 0);
  ASSERT_EQ(Run({"-p", "Other", "service", "add", "MSARV", "0x6700001E=" + File("other.pst")}).status, 0);
  Result none = Run({"logon", "Other", ";", "wait-idle", "2"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("the queue program has no running queue for the store " + File("other.pst")), std::string::npos)
      << none.err;
  slow.reset();  // the worker's wait for a greeting ends with it
  app->Shutdown();
}

}  // namespace
}  // namespace client_test

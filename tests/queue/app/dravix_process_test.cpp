// The program as its clients meet it: started by the bus on the first CoCreateInstance, one
// QueueApp for every client process, ended by its use count, restarted after SIGKILL with
// its queues intact, and its connection tests against Cyrus.
#include "LoopbackServer.h"
#include "PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/tls/ScriptServer.h"

#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "queue/proxy/QueueBus.h"
#include "queue/proxy/QueueProxy.h"
#include "settings/Settings.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <fcntl.h>

namespace fs = std::filesystem;
using arvolin::testing::CyrusServer;
using arvolin::testing::RunDravix;
using arvolin::testing::PrivateBus;

namespace {

const std::string kDravix = ARVOLIN_BINARY_DIR "/src/queue/dravix";

bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
  return arvolin::testing::WaitUntil(pred, std::chrono::milliseconds(ms));
}

class DravixProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus->ok()) << bus->error();
    ASSERT_EQ(0, RunDravix({"-RegServer"}));
    ASSERT_TRUE(fs::exists(bus->serviceDir() + "/com.zemtra.Dravix.service"));
    watcher = sdbus::createSessionBusConnectionWithAddress(bus->address());
    dbus = sdbus::createProxy(*watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  }
  void TearDown() override {
    if (!dbus) return;  // skipped before the bus was up
    if (pid_t pid = ProgramPid()) kill(pid, SIGKILL);
    dbus.reset();
    watcher.reset();
    bus.reset();
  }
  // The process that owns the program's name, 0 when none.
  pid_t ProgramPid() {
    bool has = false;
    dbus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string(queuebus::kBusName)).storeResultsTo(has);
    if (!has) return 0;
    std::uint32_t pid = 0;
    try {
      dbus->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(std::string(queuebus::kBusName)).storeResultsTo(pid);
    } catch (const sdbus::Error&) {
      return 0;
    }
    return static_cast<pid_t>(pid);
  }
  bool ProgramEnded(pid_t pid) {
    return WaitFor([&] { return ProgramPid() == 0 && (pid <= 0 || kill(pid, 0) != 0 || IsZombie(pid)); });
  }
  static bool IsZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    stat >> a >> b >> state;
    return state == "Z";
  }
  ComPtr<IQueueApp> Create() {
    ComPtr<IQueueApp> app;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()));
    EXPECT_EQ(S_OK, OleRun(app.get()));
    return app;
  }
  HRESULT Logon(IQueueApp* app, const std::u16string& id, const std::string& server, const std::string& user,
                const std::string& password, int flags, ComPtr<IIMAPQueue>* q) {
    Bstr s = Bstr::FromAnsi(server), u = Bstr::FromAnsi(user), p = Bstr::FromAnsi(password), sid(id);
    Bstr file = Bstr::FromAnsi(bus->folder() + "/store-" + std::to_string(id.size()) + ".dat");
    return app->Logon(s, u, p, flags, sid, file, s, 0, u, p, nullptr, q->Out());
  }
  // Runs body in a child process with a bus connection of its own, as another client
  // program would; the child's exit status.
  int InChild(const std::function<int(sdbus::IProxy&)>& body, bool crash = false) {
    pid_t pid = fork();
    if (pid == 0) {
      int rc = 1;
      try {
        auto conn = sdbus::createSessionBusConnectionWithAddress(bus->address());
        auto proxy = sdbus::createProxy(*conn, queuebus::kBusName, queuebus::kQueueAppPath);
        rc = body(*proxy);
      } catch (...) {
        rc = 2;
      }
      if (crash) kill(getpid(), SIGKILL);
      _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 100 + WTERMSIG(status) : -1);
  }
  static std::int32_t Call(sdbus::IProxy& p, const char* method) {
    std::int32_t hr = -1;
    p.callMethod(method).onInterface(queuebus::kQueueAppInterface).storeResultsTo(hr);
    return hr;
  }

  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<sdbus::IConnection> watcher;
  std::unique_ptr<sdbus::IProxy> dbus;
};

TEST_F(DravixProcessTest, FirstCreationStartsTheProgramAndEveryClientSharesIt) {
  EXPECT_EQ(0, ProgramPid());
  ComPtr<IQueueApp> app = Create();
  ASSERT_TRUE(app);
  pid_t pid = ProgramPid();
  ASSERT_GT(pid, 0);

  ComPtr<IIMAPQueue> q1, q2, none;
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &q1));
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "other", "x", "y", 0x10001, &q2));
  ASSERT_TRUE(q1 && q2);
  EXPECT_EQ(S_OK, q1->CreateFolder("INBOX.A", "FE"));
  int n = -1;
  EXPECT_EQ(S_OK, q2->GetOutgoingQueueSize(&n));  // the same queue
  EXPECT_EQ(1, n);
  Bstr unknown(u"C:\\never.pst");
  EXPECT_EQ(S_FALSE, app->LogonRunning(unknown, none.Out()));
  EXPECT_FALSE(none);

  // Another client process reaches the same program and the same queue.
  int rc = InChild([](sdbus::IProxy& p) {
    std::int32_t hr = -1;
    sdbus::ObjectPath path;
    p.callMethod("LogonRunning").onInterface(queuebus::kQueueAppInterface).withArguments(std::string("C:\\one.pst")).storeResultsTo(hr, path);
    return hr == S_OK && path.rfind(queuebus::kImapQueuePathPrefix, 0) == 0 ? 0 : 3;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(pid, ProgramPid());
  ComPtr<IQueueApp> second = Create();
  EXPECT_EQ(pid, ProgramPid());
}

// What the program answers on its command line: its exit code and output. A program that has
// not ended after 10 s serves on the bus (status -1: it was killed).
struct Answered {
  int status = -1;
  std::string out, err;
};

Answered RunDravixAnswering(const std::string& folder, const std::vector<std::string>& args) {
  const std::string out = folder + "/dravix.out", err = folder + "/dravix.err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(kDravix.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kDravix.c_str(), argv.data());
    _exit(127);
  }
  Answered answered;
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    answered.status = WEXITSTATUS(status);
  }
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  answered.out = read(out);
  answered.err = read(err);
  return answered;
}

// A person asking the program what it is or how it is used, or mistyping an option, gets the
// answer and the program ends: no server is left on the bus. -RegServer registers as before, and
// the bus starts the program with what its activation file passes.
TEST_F(DravixProcessTest, OptionsAreAnsweredAndEndTheProgram) {
  const std::string usage = "usage: dravix [-RegServer | -UnregServer | --version | --help]\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, 0, std::string("dravix ") + kProductVersion + "\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--bogus"}, 2, "", "dravix: unknown option --bogus\n" + usage},
      {{"-Embedding", "--verbose"}, 2, "", "dravix: unknown option --verbose\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Answered a = RunDravixAnswering(bus->folder(), c.args);
    EXPECT_EQ(c.status, a.status) << a.out << a.err;
    EXPECT_EQ(c.out, a.out.substr(0, c.out.size()));
    EXPECT_EQ(c.err, a.err.substr(0, c.err.size()));
    if (c.out.empty()) EXPECT_EQ("", a.out);
    if (c.err.empty()) EXPECT_EQ("", a.err);
    EXPECT_EQ(0, ProgramPid()) << "no server took the bus name";
  }

  Answered registered = RunDravixAnswering(bus->folder(), {"-RegServer"});
  EXPECT_EQ(0, registered.status) << registered.err;
  EXPECT_NE(std::string::npos, registered.out.find("dravix registered: the session bus starts " + kDravix)) << registered.out;
  std::ifstream service(bus->serviceDir() + "/com.zemtra.Dravix.service");
  std::string text((std::istreambuf_iterator<char>(service)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("\" -Embedding\n")) << text;
  ComPtr<IQueueApp> app = Create();
  EXPECT_GT(ProgramPid(), 0) << "started by the bus with its activation file's switch, it serves";
}

TEST_F(DravixProcessTest, UseCountEndsTheProgramAndCrashedClientsCannotHoldOrEndIt) {
  ComPtr<IQueueApp> app = Create();
  ASSERT_EQ(S_OK, app->Ref());
  pid_t pid = ProgramPid();
  ComPtr<IIMAPQueue> q;
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &q));

  // A client that releases more than it took does not end the program for this one.
  EXPECT_EQ(0, InChild([](sdbus::IProxy& p) { return Call(p, "Rel") == S_OK && Call(p, "Rel") == S_OK ? 0 : 3; }));
  // A client that crashes while holding a Ref does not keep it for ever.
  EXPECT_EQ(100 + SIGKILL, InChild([](sdbus::IProxy& p) { return Call(p, "Ref") == S_OK ? 0 : 3; }, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pid, ProgramPid());

  EXPECT_EQ(S_OK, app->Ref());
  EXPECT_EQ(S_OK, app->Rel());  // 2 -> 1
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pid, ProgramPid());
  EXPECT_EQ(S_OK, app->Rel());  // 1 -> 0: every queue shut down, the program ends
  EXPECT_TRUE(ProgramEnded(pid));
  // The queue's object went with it.
  int n = 0;
  EXPECT_EQ(kQueueServerUnavailable, q->GetOutgoingQueueSize(&n));
}

// Shutdown closes every store file: the queues handed out before are withdrawn, not left
// pointing at closed stores, and a store can log on again.
TEST_F(DravixProcessTest, QueuesAfterShutdownAreWithdrawn) {
  ComPtr<IQueueApp> app = Create();
  pid_t pid = ProgramPid();
  ComPtr<IIMAPQueue> q, again;
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &q));
  ASSERT_EQ(S_OK, app->Shutdown());
  EXPECT_EQ(RPC_E_DISCONNECTED, q->CreateFolder("INBOX.X", "FE"));
  Bstr id(u"C:\\one.pst");
  EXPECT_EQ(S_FALSE, app->LogonRunning(id, again.Out()));
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &again));
  EXPECT_EQ(S_OK, again->CreateFolder("INBOX.X", "FE"));
  EXPECT_EQ(pid, ProgramPid());
}

TEST_F(DravixProcessTest, ACrashedLastClientReleasesItsUse) {
  ComPtr<IQueueApp> app = Create();
  pid_t pid = ProgramPid();
  ComPtr<IIMAPQueue> q;
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &q));
  EXPECT_EQ(100 + SIGKILL, InChild([](sdbus::IProxy& p) { return Call(p, "Ref") == S_OK ? 0 : 3; }, true));
  EXPECT_TRUE(ProgramEnded(pid));
}

TEST_F(DravixProcessTest, StartedByTheBusItEndsWhenItsOnlyClientLeavesBeforeAnyLogon) {
  EXPECT_EQ(0, InChild([](sdbus::IProxy& p) { return Call(p, "Hide") == S_OK ? 0 : 3; }));
  pid_t pid = 0;
  WaitFor([&] { return (pid = ProgramPid()) != 0; }, 200);
  EXPECT_TRUE(ProgramEnded(pid));

  // After a logon, clients leaving do not end it.
  std::string storeFile = bus->folder() + "/s.dat";
  EXPECT_EQ(0, InChild([&storeFile](sdbus::IProxy& p) {
    std::int32_t hr = -1, status = 0;
    sdbus::ObjectPath path;
    p.callMethod("Logon").onInterface(queuebus::kQueueAppInterface)
        .withArguments(std::string("127.0.0.1"), std::string("u"), std::string("p"), std::int32_t{0x10001},
                       std::string("S"), storeFile, std::string(""),
                       std::int32_t{0}, std::string(""), std::string(""))
        .storeResultsTo(hr, status, path);
    return hr == S_OK ? 0 : 3;
  }));
  pid = ProgramPid();
  EXPECT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pid, ProgramPid());
}

TEST_F(DravixProcessTest, CreationWhileAnEndingInstanceStillHoldsTheNameReachesANewOne) {
  // An instance on its way out: it holds the name until its process is gone and answers
  // nothing more.
  auto ending = sdbus::createSessionBusConnectionWithAddress(bus->address());
  ending->requestName(queuebus::kBusName);
  while (ending->processPendingRequest()) {
  }
  const int endingFd = ending->getEventLoopPollData().fd;

  HRESULT created = E_FAIL;
  ComPtr<IQueueApp> app;
  std::thread client([&] {
    created = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid());
  });
  // The client's ping has reached the ending instance, unread; then the instance is gone.
  bool pinged = WaitFor([&] {
    char bytes[4096];
    ssize_t n = recv(endingFd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string_view(bytes, static_cast<size_t>(n)).find("Ping") != std::string_view::npos;
  });
  ending.reset();
  client.join();
  ASSERT_TRUE(pinged);
  ASSERT_EQ(S_OK, created) << "the bus started a new instance for the client";
  EXPECT_GT(ProgramPid(), 0);
  EXPECT_EQ(S_OK, app->Hide());
}

// The ending instance answers the ping and is gone before the next call: that call, which it
// never ran, reaches a new instance rather than failing as if the program could not be reached.
TEST_F(DravixProcessTest, ACallAnInstanceEndsWithoutAnsweringReachesANewOne) {
  auto ending = sdbus::createSessionBusConnectionWithAddress(bus->address());
  ending->requestName(queuebus::kBusName);
  while (ending->processPendingRequest()) {
  }
  const int endingFd = ending->getEventLoopPollData().fd;
  auto waiting = [&](std::string_view what) {
    char bytes[4096];
    ssize_t n = recv(endingFd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 && std::string_view(bytes, static_cast<size_t>(n)).find(what) != std::string_view::npos;
  };

  HRESULT created = E_FAIL, hidden = E_FAIL;
  std::thread client([&] {
    ComPtr<IQueueApp> app;
    created = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid());
    if (SUCCEEDED(created)) hidden = app->Hide();
  });
  bool pinged = WaitFor([&] { return waiting("Ping"); });
  // The ping is answered, and nothing after it: a Hide read here would be answered as a call
  // to an object this connection does not have.
  while (pinged && waiting("Ping")) ending->processPendingRequest();
  bool called = WaitFor([&] { return waiting("Hide"); });
  ending.reset();
  client.join();
  ASSERT_TRUE(pinged);
  ASSERT_TRUE(called);
  EXPECT_EQ(S_OK, created);
  EXPECT_EQ(S_OK, hidden) << "the call went to a new instance";
}

// An instance on its way out: it holds the program's name, answers the ping and Logon (with a
// queue object of its own), and takes the next call without ever answering it.
class EndingInstance {
 public:
  explicit EndingInstance(const std::string& address)
      : connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->requestName(queuebus::kBusName);
    app_ = sdbus::createObject(*connection_, queuebus::kQueueAppPath);
    app_->registerMethod("Logon")
        .onInterface(queuebus::kQueueAppInterface)
        .implementedAs([](const std::string&, const std::string&, const std::string&, std::int32_t, const std::string&,
                          const std::string&, const std::string&, std::int32_t, const std::string&,
                          const std::string&) {
          return std::make_tuple(std::int32_t{S_OK}, std::int32_t{0},
                                 sdbus::ObjectPath(std::string(queuebus::kImapQueuePathPrefix) + "1"));
        });
    app_->finishRegistration();
    while (connection_->processPendingRequest()) {
    }
  }
  // Serves the ping and Logon until a call of the interface waits, unread; then ends.
  bool EndWithCallOf(const char* iface) {
    const int fd = connection_->getEventLoopPollData().fd;
    bool waiting = WaitFor([&] {
      char bytes[8192];
      ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && std::string_view(bytes, static_cast<size_t>(n)).find(iface) != std::string_view::npos &&
          std::string_view(bytes, static_cast<size_t>(n)).find("Logon") == std::string_view::npos)
        return true;
      if (n > 0) connection_->processPendingRequest();
      return false;
    });
    app_.reset();
    connection_.reset();
    return waiting;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> app_;
};

// Every call that changes something, taken by an instance that ends without answering: its
// caller hears that the outcome is unknown, and the call goes to no other instance (none is
// started for it). A read of the queue answers that the program is gone, as before.
TEST_F(DravixProcessTest, ACallThatChangesSomethingAndIsLeftUnansweredGoesNowhereElse) {
  using QueueCall = std::function<HRESULT(IIMAPQueue*)>;
  char* text = nullptr;
  QueueSmtpError smtp = E_SMTP_NO_ERROR;
  QueueOutCommand command = DX_OUT_NOTHING;
  int uid = 0, count = 0;
  QueueOutEntry* entries = nullptr;
  char *id = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *value = nullptr;
  const std::pair<const char*, QueueCall> changes[] = {
      {"SendSmtp",
       [&](IIMAPQueue* q) { return q->SendSmtp("a@example.org", "b@example.org\r\n", "Hi", &text, &smtp); }},
      {"Append", [](IIMAPQueue* q) { return q->Append("INBOX", "E1", "Hi", 2, "", "F1", 0, ""); }},
      {"Pop", [&](IIMAPQueue* q) { return q->Pop(0, &command, &id, &folder, &uid, &misc, &body, &value); }},
      {"CreateFolder", [](IIMAPQueue* q) { return q->CreateFolder("INBOX.A", "F1"); }},
      {"DeleteFolder", [](IIMAPQueue* q) { return q->DeleteFolder("INBOX.A", "F1"); }},
      {"RenameFolder", [](IIMAPQueue* q) { return q->RenameFolder("INBOX.A", "INBOX.B", "F1"); }},
      {"ExpungeFolder", [](IIMAPQueue* q) { return q->ExpungeFolder("INBOX", "F1"); }},
      {"SetFlag", [](IIMAPQueue* q) { return q->SetFlag(7, "INBOX", "E1", "\\Seen", VARIANT_TRUE, "F1"); }},
      {"DeleteUids", [](IIMAPQueue* q) { return q->DeleteUids("INBOX", "7", "E1", "F1"); }},
      {"Subscribe", [](IIMAPQueue* q) { return q->Subscribe("INBOX.A"); }},
      {"Unsubscribe", [](IIMAPQueue* q) { return q->Unsubscribe("INBOX.A"); }},
      {"SubscribeDirect", [](IIMAPQueue* q) { return q->SubscribeDirect("INBOX.A"); }},
      {"UnsubscribeDirect", [](IIMAPQueue* q) { return q->UnsubscribeDirect("INBOX.A"); }},
      {"SetACL", [](IIMAPQueue* q) { return q->SetACL("INBOX.A", "bob", "lr", VARIANT_FALSE, "F1"); }},
      {"SetACLDirect", [](IIMAPQueue* q) { return q->SetACLDirect("INBOX.A", "bob", "lr", VARIANT_FALSE); }},
      {"SetFolderProp", [](IIMAPQueue* q) { return q->SetFolderProp("INBOX.A", DX_FP_FOLDERTYPE, "mail"); }},
      {"SetCredentials", [](IIMAPQueue* q) { return q->SetCredentials("imap.example.org", "u", "p", 0, 0); }},
  };
  const std::pair<const char*, QueueCall> reads[] = {
      {"GetOutgoingQueueSize", [&](IIMAPQueue* q) { return q->GetOutgoingQueueSize(&count); }},
      {"PeekEntries", [&](IIMAPQueue* q) { return q->PeekEntries(0, 0, 10, 1u << 20, &count, &entries); }},
  };
  auto endedUnder = [&](const QueueCall& call) {
    EndingInstance ending(bus->address());
    HRESULT hr = E_FAIL;
    std::thread client([&] {
      ComPtr<IQueueApp> app;
      ComPtr<IIMAPQueue> queue;
      if (FAILED(hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()))) return;
      if (FAILED(hr = Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &queue))) return;
      hr = call(queue.get());
    });
    const bool taken = ending.EndWithCallOf(queuebus::kImapQueueInterface);
    client.join();
    EXPECT_TRUE(taken);
    return hr;
  };
  for (const auto& [method, call] : changes) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(QueueCallRepeatable(method));
    EXPECT_EQ(kQueueOutcomeUnknown, endedUnder(call));
    EXPECT_EQ(0, ProgramPid());
  }
  for (const auto& [method, call] : reads) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(QueueCallRepeatable(method));
    EXPECT_EQ(kQueueServerUnavailable, endedUnder(call));
  }
  // Calls by UID below a folder, and any call this build does not know, go once too.
  for (const char* method : {"SetFlagUnder", "DeleteUidsUnder", "SomeNewCall"})
    EXPECT_FALSE(QueueCallRepeatable(method));

  // The program's own calls that count its users or end it go to its name, yet not twice.
  const std::pair<const char*, std::function<HRESULT(IQueueApp*)>> appChanges[] = {
      {"Ref", [](IQueueApp* a) { return a->Ref(); }},
      {"Rel", [](IQueueApp* a) { return a->Rel(); }},
      {"Shutdown", [](IQueueApp* a) { return a->Shutdown(); }},
  };
  for (const auto& [method, change] : appChanges) {
    SCOPED_TRACE(method);
    const auto& call = change;  // the client thread's lambda reads it, and may not capture a binding
    EndingInstance ending(bus->address());
    HRESULT hr = E_FAIL;
    std::thread client([&] {
      ComPtr<IQueueApp> app;
      if (SUCCEEDED(hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid())))
        hr = call(app.get());
    });
    EXPECT_TRUE(ending.EndWithCallOf(queuebus::kQueueAppInterface));
    client.join();
    EXPECT_EQ(kQueueOutcomeUnknown, hr);
    EXPECT_EQ(0, ProgramPid()) << "no instance was started to run it again";
  }
}

// A client that only creates QueueApp and lets it go cannot be seen leaving; the program,
// started for it, ends after its idle period all the same.
class DravixIdleTest : public DravixProcessTest {
 protected:
  void SetUp() override {
    setenv("ARVOLIN_DRAVIX_IDLE_MS", "300", 1);
    DravixProcessTest::SetUp();
  }
  void TearDown() override {
    DravixProcessTest::TearDown();
    unsetenv("ARVOLIN_DRAVIX_IDLE_MS");
  }
};

TEST_F(DravixIdleTest, CreatedAndReleasedWithoutACallEnds) {
  pid_t pid = 0;
  {
    ComPtr<IQueueApp> app = Create();
    pid = ProgramPid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(ProgramEnded(pid));
  // With a store logged on, the period passes without ending it.
  ComPtr<IQueueApp> app = Create();
  ComPtr<IIMAPQueue> q;
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\one.pst", "127.0.0.1", "u", "p", 0x10001, &q));
  pid = ProgramPid();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(pid, ProgramPid());
}

// An IMAP server that takes connections and never says a word.
class SilentServer {
 public:
  SilentServer() : address_(arvolin::testing::loopbackAddressForProcess(1)) {
    listener_ = prototest::listenOn(address_, 143);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        held_.emplace_back(fd);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    HangUp();
  }
  // Closes every connection taken so far: whoever waits on one is answered at last.
  void HangUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }
  const std::string& address() const { return address_; }
  bool listening() const { return listener_.get() >= 0; }
  int accepted() const { return accepted_; }

 private:
  std::string address_;
  prototest::Fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<prototest::Fd> held_;
  std::thread thread_;
};

// Network work runs off the program's bus thread: while a server keeps one client's call
// waiting, every other client is answered.
TEST_F(DravixProcessTest, ASilentServerHoldsUpNoOtherCaller) {
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  ComPtr<IQueueApp> app = Create();
  ComPtr<IIMAPQueue> quiet, other;
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\quiet.pst", silent.address(), "u", "p", 0x10001, &quiet));
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\other-store.pst", "127.0.0.1", "u", "p", 0x10001, &other));

  // Other client processes: one asks for the quiet store's folder list, one tests credentials
  // against the same server. Whatever happens, the server hangs up before they are waited for.
  std::future<int> folderList, credentials;
  struct HangUpAtEnd {
    SilentServer& server;
    ~HangUpAtEnd() { server.HangUp(); }
  } hangUp{silent};
  folderList = std::async(std::launch::async, [&] {
    return InChild([](sdbus::IProxy& p) {
      std::int32_t hr = -1;
      sdbus::ObjectPath path;
      p.callMethod("LogonRunning").onInterface(queuebus::kQueueAppInterface)
          .withArguments(std::string("C:\\quiet.pst")).storeResultsTo(hr, path);
      auto queue = sdbus::createProxy(p.getConnection(), queuebus::kBusName, path);
      std::vector<std::uint8_t> status;
      queue->callMethod("GetFolderStatusHierarchicalDirect").onInterface(queuebus::kImapQueueInterface)
          .withTimeout(queuebus::kCallTimeoutUsec).withArguments(true).storeResultsTo(hr, status);
      return 0;
    });
  });
  ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 1; }, 20000));
  credentials = std::async(std::launch::async, [&] {
    return InChild([&silent](sdbus::IProxy& p) {
      std::int32_t hr = -1, result = -1;
      std::string text;
      p.callMethod("Test").onInterface(queuebus::kQueueAppInterface).withTimeout(queuebus::kCallTimeoutUsec)
          .withArguments(std::int32_t{DX_TEST_IMAP_CRED}, silent.address(), std::string("u"), std::string("p"),
                         std::int32_t{0x10001})
          .storeResultsTo(hr, result, text);
      return 0;
    });
  });
  ASSERT_TRUE(WaitFor([&] { return silent.accepted() >= 2; }, 20000));

  // Meanwhile this client is answered: a test, a queue of another store, an attach.
  auto answered = std::async(std::launch::async, [&] {
    Bstr id(u"C:\\other-store.pst"), none;
    QueueImapError result = E_IMAP_TIMEOUT;
    int n = -1;
    ComPtr<IIMAPQueue> again;
    return app->Test(DX_TEST_ONLINE, id, none, none, 0, &result, none.Out()) == S_OK &&
           result == E_IMAP_NO_ERROR && other->GetOutgoingQueueSize(&n) == S_OK && n == 0 &&
           app->LogonRunning(id, again.Out()) == S_OK;
  });
  bool inTime = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  bool stillWaiting = folderList.wait_for(std::chrono::seconds(0)) == std::future_status::timeout &&
                      credentials.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  silent.HangUp();
  EXPECT_TRUE(inTime) << "the other calls waited for the silent server";
  EXPECT_TRUE(answered.get());
  EXPECT_TRUE(stillWaiting) << "the silent server's callers were answered before it spoke";
  EXPECT_EQ(0, folderList.get());
  EXPECT_EQ(0, credentials.get());
  // Both were answered once the server hung up; the program goes on serving.
  int n = -1;
  EXPECT_EQ(S_OK, quiet->GetOutgoingQueueSize(&n));
}

// ---- against Cyrus ----

class DravixCyrusTest : public DravixProcessTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus = &CyrusServer::shared();
    ASSERT_TRUE(cyrus->running()) << cyrus->startError();
    account = cyrus->addUser("dravix");
    // The program (started by the bus) trusts the server's certificate authority.
    setenv("SSL_CERT_FILE", cyrus->caFile().c_str(), 1);
    DravixProcessTest::SetUp();
  }
  CyrusServer* cyrus = nullptr;
  arvolin::testing::CyrusAccount account;
};

TEST_F(DravixCyrusTest, ConnectionTestsThroughTheBus) {
  ComPtr<IQueueApp> app = Create();
  ASSERT_TRUE(app);
  struct Case {
    const char* what;
    std::string password;
    int flags;
    QueueImapError expected;
  };
  const Case cases[] = {
      {"plain, LOGIN", account.password, MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON), E_IMAP_NO_ERROR},
      {"plain, bad password", "wrong", MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON), E_IMAP_LOGON_FAILED},
      {"STARTTLS, checked", account.password, MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_PLAIN),
       E_IMAP_NO_ERROR},
      {"TLS from the start, checked", account.password, MakeLogonFlags(DX_SECURITY_SSL, true, DX_AUTH_CRAMMD5),
       E_IMAP_NO_ERROR},
  };
  for (const Case& c : cases) {
    Bstr server = Bstr::FromAnsi(cyrus->address()), user = Bstr::FromAnsi(account.user),
         pw = Bstr::FromAnsi(c.password), text;
    QueueImapError result = E_IMAP_TIMEOUT;
    EXPECT_EQ(S_OK, app->Test(DX_TEST_IMAP_CRED, server, user, pw, c.flags, &result, text.Out())) << c.what;
    EXPECT_EQ(c.expected, result) << c.what << ": " << text.Ansi();
    if (c.expected == E_IMAP_NO_ERROR) {
      EXPECT_EQ(".", text.Ansi()) << c.what;
    }
  }
}

// Passwords go to the server as UTF-8, as the caller's wide text says them: by every login
// method, for the connection test and for the store's own worker.
TEST_F(DravixCyrusTest, NonAsciiPasswordsLogInThroughTheBus) {
  ComPtr<IQueueApp> app = Create();
  ASSERT_TRUE(app);
  struct Case {
    std::u16string password;
    std::string utf8;
  };
  const Case cases[] = {{u"p\u00e4ss", "p\xC3\xA4ss"},
                        {u"\u043f\u0430\u0440\u043e\u043b\u044c",
                         "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"}};
  int store = 0;
  for (const Case& c : cases) {
    std::string name = CyrusServer::uniqueName("intl");
    ASSERT_TRUE(cyrus->addUser(name, c.utf8)) << cyrus->startError();
    Bstr server = Bstr::FromAnsi(cyrus->address()), user = Bstr::FromAnsi(name), pw(c.password);
    for (DXAuthFlags method : {DX_AUTH_LOGON, DX_AUTH_PLAIN, DX_AUTH_CRAMMD5}) {
      Bstr text;
      QueueImapError result = E_IMAP_TIMEOUT;
      EXPECT_EQ(S_OK, app->Test(DX_TEST_IMAP_CRED, server, user, pw, MakeLogonFlags(DX_SECURITY_NONE, false, method),
                                &result, text.Out()));
      EXPECT_EQ(E_IMAP_NO_ERROR, result) << name << " method " << method << ": " << text.Ansi();
    }

    ComPtr<IIMAPQueue> q;
    Bstr id(u"C:\\intl" + std::u16string(1, static_cast<char16_t>(u'0' + store++)) + u".pst");
    Bstr file = Bstr::FromAnsi(bus->folder() + "/intl-" + name + ".dat");
    ASSERT_EQ(S_OK, app->Logon(server, user, pw, MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_PLAIN), id, file,
                               server, 0, user, pw, nullptr, q.Out()));
    std::string body = "From: a@example.org\r\nSubject: intl\r\n\r\nhello\r\n";
    ASSERT_EQ(S_OK, q->Append("INBOX", "E1", body.data(), static_cast<unsigned>(body.size()), "", "FE1", 0, nullptr));
    QueueOutCommand cmd = DX_OUT_NOTHING;
    ASSERT_TRUE(WaitFor(
        [&] {
          char *entry = nullptr, *folder = nullptr, *misc = nullptr, *msg = nullptr, *val = nullptr;
          int uid = 0;
          q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &msg, &val);
          for (char* p : {entry, folder, misc, msg, val}) CoTaskMemFree(p);
          return cmd != DX_OUT_NOTHING;
        },
        20000));
    EXPECT_EQ(DX_OUT_UID, cmd) << name << ": the worker's login failed";
  }
}

TEST_F(DravixCyrusTest, StoreTestsAndDirectOperationsThroughTheBus) {
  ComPtr<IQueueApp> app = Create();
  ComPtr<IIMAPQueue> q;
  int flags = MakeLogonFlags(DX_SECURITY_USE_TLS, true, DX_AUTH_PLAIN);
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\direct.pst", cyrus->address(), account.user, account.password, flags, &q));
  Bstr id(u"C:\\direct.pst"), unknown(u"C:\\none.pst"), none;
  struct Case {
    DXConnTest kind;
    BSTR store;
    QueueImapError expected;
  };
  const Case cases[] = {
      {DX_TEST_ONLINE, id, E_IMAP_NO_ERROR},         // not yet tried
      {DX_TEST_TRY_ONLINE, id, E_IMAP_NO_ERROR},     // a trial connection succeeds
      {DX_TEST_ONLINE, unknown, E_IMAP_OFFLINE},
      {DX_TEST_TRY_ONLINE, unknown, E_IMAP_OFFLINE},
  };
  for (const Case& c : cases) {
    QueueImapError result = E_IMAP_TIMEOUT;
    EXPECT_EQ(S_OK, app->Test(c.kind, c.store, none, none, 0, &result, none.Out()));
    EXPECT_EQ(c.expected, result) << c.kind;
  }

  char* status = nullptr;
  ASSERT_EQ(S_OK, q->GetFolderStatusDirect(&status));
  ASSERT_NE(nullptr, status);
  EXPECT_NE(nullptr, std::strstr(status, "<name>INBOX</name>")) << status;
  CoTaskMemFree(status);
  char* acls = nullptr;
  ASSERT_EQ(S_OK, q->GetACLDirect("INBOX", &acls));
  ASSERT_NE(nullptr, acls);
  EXPECT_NE(nullptr, std::strstr(acls, account.user.c_str())) << acls;
  CoTaskMemFree(acls);
}

TEST_F(DravixCyrusTest, QueuedCommandsSurviveAKilledProgramAndAreCarriedOut) {
  ComPtr<IQueueApp> app = Create();
  pid_t first = ProgramPid();
  ASSERT_TRUE(cyrus->halt());
  ComPtr<IIMAPQueue> q;
  int flags = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\kept.pst", cyrus->address(), account.user, account.password, flags, &q));
  std::string body = "From: a@example.org\r\nSubject: kept\r\n\r\nhello\r\n";
  EXPECT_EQ(S_OK, q->CreateFolder("INBOX.Kept", "FE1"));
  EXPECT_EQ(S_OK, q->Append("INBOX.Kept", "E1", body.data(), static_cast<unsigned>(body.size()), "\\Seen", "FE1", 0,
                            nullptr));
  EXPECT_EQ(S_OK, q->Append("INBOX.Kept", "E2", body.data(), static_cast<unsigned>(body.size()), "", "FE1", 0,
                            nullptr));
  int n = 0;
  ASSERT_EQ(S_OK, q->GetOutgoingQueueSize(&n));
  EXPECT_EQ(3, n);

  kill(first, SIGKILL);
  ASSERT_TRUE(ProgramEnded(first));
  ASSERT_TRUE(cyrus->resume());
  // The old queue object belonged to the killed instance.
  EXPECT_EQ(kQueueServerUnavailable, q->GetOutgoingQueueSize(&n));

  // The next call starts the program again (once the server answers again, so that the
  // worker's first try succeeds); the store's queue is still there.
  ASSERT_TRUE(WaitFor(
      [&] {
        Bstr server = Bstr::FromAnsi(cyrus->address()), user = Bstr::FromAnsi(account.user),
             pw = Bstr::FromAnsi(account.password), text;
        QueueImapError result = E_IMAP_TIMEOUT;
        return app->Test(DX_TEST_IMAP_CRED, server, user, pw, flags, &result, text.Out()) == S_OK &&
               result == E_IMAP_NO_ERROR;
      },
      20000));
  ASSERT_EQ(S_OK, Logon(app.get(), u"C:\\kept.pst", cyrus->address(), account.user, account.password, flags, &q));
  EXPECT_NE(first, ProgramPid());
  std::vector<std::pair<std::string, int>> uids;
  for (int i = 0; i < 2; ++i) {
    QueueOutCommand cmd = DX_OUT_NOTHING;
    char *entry = nullptr, *folder = nullptr, *misc = nullptr, *msg = nullptr, *val = nullptr;
    int uid = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          q->Pop(0, &cmd, &entry, &folder, &uid, &misc, &msg, &val);
          // The first instance may have tried the halted server before it was killed: its
          // login failure comes first and changes nothing queued.
          if (cmd == DX_OUT_GENERAL_ERROR && misc != nullptr && std::atoi(misc) == DX_IN_LOGIN) {
            for (char* text : {entry, folder, misc, msg, val}) CoTaskMemFree(text);
            entry = folder = misc = msg = val = nullptr;
            return false;
          }
          if (cmd != DX_OUT_NOTHING && cmd != DX_OUT_UID) {
            int left = -1;
            q->GetOutgoingQueueSize(&left);
            ADD_FAILURE() << "code " << cmd << " misc " << (misc ? misc : "") << " val " << (val ? val : "")
                          << " left " << left;
          }
          return cmd == DX_OUT_UID;
        },
        30000))
        << "last code " << cmd << ", waiting " << (q->GetOutgoingQueueSize(&n), n);
    EXPECT_STREQ("INBOX.Kept", folder);
    uids.emplace_back(entry, uid);
    for (char* text : {entry, folder, misc, msg, val}) CoTaskMemFree(text);  // val: the UID's validity
  }
  ASSERT_EQ(2u, uids.size());
  EXPECT_EQ("E1", uids[0].first);
  EXPECT_EQ("E2", uids[1].first);
  EXPECT_GT(uids[0].second, 0);
  EXPECT_EQ(uids[0].second + 1, uids[1].second);
  EXPECT_EQ(S_OK, q->GetOutgoingQueueSize(&n));
  EXPECT_EQ(0, n);
}

// ---- Large bodies and output entries in batches, against Cyrus ----

// An output entry as the caller of PeekEntries gets it.
struct Entry {
  unsigned int handle = 0;
  QueueOutCommand command = DX_OUT_NOTHING;
  std::string entryId, folder, misc, body, val;
  int uid = 0;
  std::string Key() const { return std::to_string(command) + "/" + entryId + "/" + std::to_string(uid); }
};

struct Batch {
  HRESULT hr = E_FAIL;
  std::vector<Entry> entries;
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const Entry& e : entries) keys.push_back(e.Key());
    return keys;
  }
  unsigned int Last() const { return entries.empty() ? 0 : entries.back().handle; }
};

Batch PeekEntries(IIMAPQueue* q, unsigned int handled, int maxCount, unsigned int maxBytes) {
  Batch b;
  int count = 0;
  QueueOutEntry* entries = nullptr;
  b.hr = q->PeekEntries(0, handled, maxCount, maxBytes, &count, &entries);
  for (int i = 0; i < count; ++i) {
    const QueueOutEntry& from = entries[i];
    auto text = [](const char* t) { return t ? std::string(t) : std::string(); };
    b.entries.push_back({from.Handle, from.Command, text(from.EntryID), text(from.FolderName), text(from.misc),
                         from.msgBody ? std::string(from.msgBody, from.msgBodySize) : std::string(), text(from.pVal),
                         from.UID});
  }
  FreeQueueOutEntries(entries, count);
  return b;
}

// A message of about the given size: distinct lines, so that a byte out of place shows.
std::string LargeMessage(std::size_t size, unsigned seed) {
  std::string m = "From: a@example.org\r\nSubject: body " + std::to_string(seed) + "\r\n\r\n";
  m.reserve(size + 80);
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (m.size() < size) {
    for (int i = 0; i < 76; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      m += kChars[x & 63];
    }
    m += "\r\n";
  }
  return m;
}

class DravixBodiesTest : public DravixCyrusTest {
 protected:
  HRESULT LogonStore(IQueueApp* app, ComPtr<IIMAPQueue>* q) {
    return Logon(app, u"C:\\bodies.pst", cyrus->address(), account.user, account.password,
                 MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON), q);
  }
  // Reads (and acknowledges) output entries until one has the code; the entries read.
  std::vector<Entry> ReadUntil(IIMAPQueue* q, QueueOutCommand code, int seconds = 120) {
    std::vector<Entry> read;
    unsigned int handled = 0;
    WaitFor(
        [&] {
          Batch b = PeekEntries(q, handled, 4, 1u << 20);
          EXPECT_EQ(S_OK, b.hr);
          handled = b.Last();
          for (Entry& e : b.entries) read.push_back(std::move(e));
          return !read.empty() && read.back().command == code;
        },
        seconds * 1000);
    EXPECT_EQ(S_OK, q->PeekEntries(0, handled, 0, 0, nullptr, nullptr));
    return read;
  }
};

// The bus runs with the daemon's default limits (32 MiB a message): 100 MB goes up with Append
// and comes back down from the server, through Pop and through PeekEntries, byte for byte.
TEST_F(DravixBodiesTest, AHundredMegabyteMessageGoesUpAndComesDownWhole) {
  ComPtr<IQueueApp> app = Create();
  ComPtr<IIMAPQueue> q;
  ASSERT_EQ(S_OK, LogonStore(app.get(), &q));
  const std::string message = LargeMessage(100u << 20, 1);
  ASSERT_EQ(S_OK, q->Append("INBOX", "BIG", message.data(), static_cast<unsigned>(message.size()), "\\Seen", "FE",
                            0, nullptr));
  std::vector<Entry> up = ReadUntil(q.get(), DX_OUT_UID);
  ASSERT_FALSE(up.empty());
  ASSERT_EQ(DX_OUT_UID, up.back().command) << up.back().val;
  EXPECT_EQ("BIG", up.back().entryId);
  const int uid = up.back().uid;

  // Down through Pop (the entry leaves at once) ...
  ASSERT_EQ(S_OK, q->SyncInFolder("INBOX", uid, -1, VARIANT_TRUE, "FE"));
  std::string popped;
  QueueOutCommand cmd = DX_OUT_NOTHING;
  ASSERT_TRUE(WaitFor(
      [&] {
        char *entry = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
        int u = 0;
        EXPECT_EQ(S_OK, q->Pop(0, &cmd, &entry, &folder, &u, &misc, &body, &val));
        if ((cmd == DX_OUT_MESSAGE || cmd == DX_OUT_MESSAGE_BY_FILE) && u == uid && body) popped = body;
        for (char* t : {entry, folder, misc, body, val}) CoTaskMemFree(t);
        return cmd == DX_OUT_FLAGS;
      },
      120000));
  EXPECT_TRUE(popped == message) << "popped " << popped.size() << " bytes of " << message.size();
  popped.clear();

  // ... and through PeekEntries, kept until acknowledged.
  ASSERT_EQ(S_OK, q->SyncInFolder("INBOX", uid, -1, VARIANT_TRUE, "FE"));
  std::vector<Entry> down = ReadUntil(q.get(), DX_OUT_FLAGS);
  auto it = std::find_if(down.begin(), down.end(), [&](const Entry& e) { return e.uid == uid && !e.body.empty(); });
  ASSERT_NE(it, down.end());
  EXPECT_EQ(DX_OUT_MESSAGE_BY_FILE, it->command);
  EXPECT_TRUE(it->body == message) << "peeked " << it->body.size() << " bytes of " << message.size();
  int left = -1;
  EXPECT_EQ(S_OK, q->GetOutgoingQueueSize(&left));
  EXPECT_EQ(0, left);
}

// PeekEntries through the bus: the entries in order and within the bounds; what was not
// acknowledged comes again after the program was killed and after the caller died; what was
// acknowledged never does.
TEST_F(DravixBodiesTest, BatchesKeepOrderAndBoundsAndLoseNothingToKills) {
  ComPtr<IQueueApp> app = Create();
  ComPtr<IIMAPQueue> q;
  ASSERT_EQ(S_OK, LogonStore(app.get(), &q));
  // Twelve messages, three of them larger than a message body may be inside a bus message.
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < 12; ++i) {
    bodies.push_back(LargeMessage(i % 4 == 1 ? (2u << 20) : 3000, 100 + i));
    const std::string id = "M" + std::to_string(i);
    ASSERT_EQ(S_OK, q->Append("INBOX", id.c_str(), bodies[i].data(), static_cast<unsigned>(bodies[i].size()), "",
                              "FE", 0, nullptr));
  }
  // Synchronised once the appends are done (a queued one would start after them).
  ASSERT_TRUE(WaitFor([&] { return PeekEntries(q.get(), 0, 1000, ~0u).entries.size() == 12; }, 60000));
  ASSERT_EQ(S_OK, q->SyncInFolder("INBOX", 0, -1, VARIANT_TRUE, "FE"));
  // Everything there: twelve UIDs, the folder's UIDVALIDITY, twelve messages, the flags.
  Batch all;
  ASSERT_TRUE(WaitFor(
      [&] {
        all = PeekEntries(q.get(), 0, 1000, ~0u);
        return all.hr == S_OK && !all.entries.empty() && all.entries.back().command == DX_OUT_FLAGS;
      },
      60000));
  ASSERT_EQ(26u, all.entries.size());
  for (unsigned i = 0; i < 12; ++i) {
    EXPECT_EQ(DX_OUT_UID, all.entries[i].command);
    EXPECT_EQ("M" + std::to_string(i), all.entries[i].entryId);
    const Entry& m = all.entries[13 + i];
    EXPECT_TRUE(m.command == DX_OUT_MESSAGE || m.command == DX_OUT_MESSAGE_BY_FILE) << m.command;
    EXPECT_EQ(all.entries[i].uid, m.uid);
    EXPECT_TRUE(m.body == bodies[i]) << "message " << i << ": " << m.body.size() << " bytes";
  }
  const std::vector<std::string> expected = all.Keys();
  std::vector<std::string> handled;  // acknowledged, in order

  constexpr unsigned kBound = 3u << 20;
  auto checkBounds = [&](const Batch& b) {
    EXPECT_LE(b.entries.size(), 5u);
    std::size_t bytes = 0;
    for (const Entry& e : b.entries) bytes += e.body.size();
    if (b.entries.size() > 1) {
      EXPECT_LE(bytes, kBound);
    }
  };
  // The first two of an answer acknowledged: the rest comes again, first.
  Batch b1 = PeekEntries(q.get(), 0, 5, kBound);
  ASSERT_EQ(S_OK, b1.hr);
  ASSERT_EQ(5u, b1.entries.size());
  checkBounds(b1);
  Batch b2 = PeekEntries(q.get(), b1.entries[1].handle, 5, kBound);
  handled.insert(handled.end(), {b1.entries[0].Key(), b1.entries[1].Key()});
  ASSERT_EQ(S_OK, b2.hr);
  EXPECT_EQ(b1.entries[2].Key(), b2.entries.front().Key());
  checkBounds(b2);

  // The program is killed with b2 unacknowledged: its next instance hands b2 out again, and a
  // handle of the killed one acknowledges nothing.
  pid_t first = ProgramPid();
  kill(first, SIGKILL);
  ASSERT_TRUE(ProgramEnded(first));
  EXPECT_TRUE(FAILED(PeekEntries(q.get(), b2.Last(), 5, kBound).hr)) << "a call to a killed program succeeded";
  ASSERT_EQ(S_OK, LogonStore(app.get(), &q));
  Batch b3 = PeekEntries(q.get(), b2.Last(), 5, kBound);
  ASSERT_EQ(S_OK, b3.hr);
  EXPECT_EQ(b2.Keys(), b3.Keys());

  // A caller that acknowledges one entry and dies with the next answer unacknowledged.
  std::string address = bus->address();
  pid_t child = fork();
  if (child == 0) {
    int rc = 1;
    {
      ComPtr<IQueueApp> other;
      ComPtr<IIMAPQueue> oq;
      Bstr id(u"C:\\bodies.pst");
      if (SUCCEEDED(ConnectQueueAppAt(address, IID_IQueueApp, other.OutVoid())) &&
          other->LogonRunning(id, oq.Out()) == S_OK) {
        Batch mine = PeekEntries(oq.get(), 0, 2, kBound);
        Batch next = PeekEntries(oq.get(), mine.entries.front().handle, 2, kBound);
        rc = mine.hr == S_OK && next.hr == S_OK && next.entries.size() == 2 ? 0 : 2;
      }
    }
    if (rc == 0) kill(getpid(), SIGKILL);
    _exit(rc);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the other caller failed: " << WEXITSTATUS(status);
  handled.push_back(b3.entries.front().Key());  // acknowledged by the caller that died

  // The rest, in answers of every size, each acknowledged whole.
  unsigned int last = 0;
  for (int round = 0; round < 100; ++round) {
    Batch b = PeekEntries(q.get(), last, 1 + round % 5, kBound);
    ASSERT_EQ(S_OK, b.hr);
    checkBounds(b);
    if (b.entries.empty()) break;
    for (const Entry& e : b.entries) handled.push_back(e.Key());
    last = b.Last();
  }
  EXPECT_EQ(expected, handled);
}

}  // namespace

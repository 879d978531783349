// Logged-on stores against the real queue program on a private bus and the Cyrus fixture: the
// program counts a store until its logoff or until its process dies, a store reaches the
// server again after the program was killed under it, and one store's long synchronous call
// never holds up another store's queue.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "LogonTestSupport.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/support/StoreWorld.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "queue/proxy/QueueProxy.h"
#include "servers/cyrus/CyrusServer.h"

extern char** environ;

using namespace store_test;

namespace {

// A mail client in a process of its own (logon_probe.cpp).
class ProbeProcess {
 public:
  explicit ProbeProcess(const std::string& profile) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = LOGON_PROBE;
    char* argv[] = {program.data(), const_cast<char*>(profile.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~ProbeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(toChild_);
    close(fromChild_);
  }
  // The child's first line.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(fromChild_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Say(const std::string& line) { EXPECT_EQ(static_cast<ssize_t>(line.size()), write(toChild_, line.data(), line.size())); }
  // The exit status, or 100 + the signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  void Kill() { kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

// An IMAP server that takes connections and never says a word, until it is closed.
class SilentServer {
 public:
  explicit SilentServer(const std::string& address) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(143);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(listener_, 8) == 0;
    if (ok_)
      acceptor_ = std::thread([this] {
        for (;;) {
          int c = accept(listener_, nullptr, nullptr);
          if (c < 0) return;
          std::lock_guard<std::mutex> hold(lock_);
          accepted_.push_back(c);
        }
      });
  }
  ~SilentServer() { Close(); }
  bool ok() const { return ok_; }
  size_t Accepted() {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_.size();
  }
  // Ends every connection: the waiting clients read the end of the stream.
  void Close() {
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      close(listener_);
      listener_ = -1;
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> hold(lock_);
    for (int c : accepted_) close(c);
    accepted_.clear();
  }

 private:
  int listener_ = -1;
  bool ok_ = false;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> accepted_;
};

class LogonCyrusTest : public StoreWorld {
 protected:
  QueueSeam Seam() const override { return QueueSeam::Dravix; }

 public:
  // Whether the running queue program has the store logged on, asked from a connection of the
  // test's own.
  bool ProgramKnowsStore(const std::string& storeId) {
    ComPtr<IQueueApp> app;
    if (FAILED(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()))) return false;
    ComPtr<IIMAPQueue> queue;
    Bstr id = Bstr::FromAnsi(storeId);
    return app->LogonRunning(id, queue.Out()) == S_OK && queue;
  }

  // The server's folder list as the queue program reads it for the store.
  static std::string FolderList(CClientLogon* logon) {
    std::string list;
    logon->WithQueue([&](IIMAPQueue* queue) {
      char* text = nullptr;
      HRESULT hr = queue->GetFolderStatusDirect(&text);
      if (text) list = text;
      CoTaskMemFree(text);
      return hr;
    });
    return list;
  }
};

TEST_F(LogonCyrusTest, TheQueueProgramCountsAStoreUntilItsLogoffOrUntilItsProcessDies) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the client is killed" : "the client logs off");
    std::string profile = killed ? "Killed" : "Orderly";
    ConfigureStore(profile, [&] {
      Account a = DefaultAccount();
      auto user = cyrus->addUser("probe");
      a.user = user.user;
      a.password = user.password;
      return a;
    }());
    ProbeProcess client(profile);
    ASSERT_EQ("ready", client.ReadLine());
    pid_t program = DravixPid();
    ASSERT_NE(0, program) << "the logon started the queue program";
    EXPECT_TRUE(ProgramKnowsStore(Path("stores/" + profile + ".pst")));
    if (killed) {
      client.Kill();
      EXPECT_EQ(100 + SIGKILL, client.Wait());
    } else {
      client.Say("logoff\n");
      EXPECT_EQ(0, client.Wait());
    }
    // The program ends when its use count goes back to 0: the store's count was given back.
    EXPECT_TRUE(WaitForDravixEnd(program));
  }
}

TEST_F(LogonCyrusTest, ThroughTheRuntimeTheStoreListsItsFoldersAndPassesOnTheLocalStoresNotifications) {
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  std::string own = Section("Work")[PR_STORE_RECORD_KEY];
  ComPtr<RecordingSink> sink = MakeComObject<RecordingSink>();
  ULONG connection = 0;
  ASSERT_EQ(S_OK, logon.store->Advise(0, nullptr, fnevObjectCreated, sink.get(), &connection));

  // A folder the local store gets by another road than the provider's.
  ComPtr<IMsgStore> inner = InnerOf(logon.store.get());
  std::string innerSubtree = Binary(inner.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> innerParent;
  ULONG type = 0;
  ASSERT_EQ(S_OK, inner->OpenEntry(Cb(innerSubtree), Eid(innerSubtree), &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                   reinterpret_cast<LPUNKNOWN*>(innerParent.Out())));
  ComPtr<IMAPIFolder> made;
  ASSERT_EQ(S_OK, innerParent->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Archive 2024"), nullptr, nullptr, 0,
                                            made.Out()));
  std::string madeId = Binary(made.get(), PR_ENTRYID);
  ASSERT_TRUE(WaitFor([&] { return !sink->seen().empty(); }));
  RecordingSink::Seen created = sink->seen().back();
  EXPECT_EQ(static_cast<ULONG>(fnevObjectCreated), created.type);
  EXPECT_EQ(own, created.entryId.substr(4, 16)) << "the client sees the provider's entry ID";
  EXPECT_EQ(madeId.substr(20), created.entryId.substr(20));

  // The tree below the IPM subtree, as the client lists it through the provider.
  std::string subtree = Binary(logon.store.get(), PR_IPM_SUBTREE_ENTRYID);
  EXPECT_EQ(own, subtree.substr(4, 16));
  ComPtr<IMAPIFolder> top;
  ASSERT_EQ(S_OK, logon.store->OpenEntry(Cb(subtree), Eid(subtree), nullptr, MAPI_BEST_ACCESS, &type,
                                         reinterpret_cast<LPUNKNOWN*>(top.Out())));
  ComPtr<IMAPITable> hierarchy;
  ASSERT_EQ(S_OK, top->GetHierarchyTable(0, hierarchy.Out()));
  SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(hierarchy.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
  CMapiRowSet held(rows);
  std::map<std::string, std::string> listed;
  for (ULONG i = 0; i < rows->cRows; ++i)
    listed[rows->aRow[i].lpProps[0].Value.lpszA] = std::string(
        reinterpret_cast<const char*>(rows->aRow[i].lpProps[1].Value.bin.lpb), rows->aRow[i].lpProps[1].Value.bin.cb);
  ASSERT_EQ(1u, listed.count("Archive 2024"));
  EXPECT_EQ(created.entryId, listed["Archive 2024"]);
  EXPECT_TRUE(ProgramKnowsStore(storePath)) << "the store is logged on at the queue program";
  EXPECT_EQ(S_OK, logon.store->Unadvise(connection));
}

TEST_F(LogonCyrusTest, AfterTheQueueProgramWasKilledTheNextCommandStillReachesTheServer) {
  InProcessLogon logon = LogonInProcess("Work");
  ASSERT_EQ(S_OK, logon.hr);
  CClientLogon* l = logon.Logon();
  ASSERT_EQ(S_OK, l->WithQueue([](IIMAPQueue* q) { return q->CreateFolder("INBOX.Before", ""); }));
  EXPECT_TRUE(WaitFor([&] { return FolderList(l).find("INBOX.Before") != std::string::npos; }));

  ASSERT_TRUE(KillDravix());
  ASSERT_EQ(S_OK, l->WithQueue([](IIMAPQueue* q) { return q->CreateFolder("INBOX.After", ""); }))
      << "the store logged on again at a new program and the command went there";
  EXPECT_TRUE(WaitFor([&] { return FolderList(l).find("INBOX.After") != std::string::npos; }));
  pid_t program = DravixPid();
  ASSERT_NE(0, program);

  // Other threads let go of the objects of the program that went away and reach the new one.
  std::string list;
  std::thread([&] { list = FolderList(l); }).join();
  EXPECT_NE(std::string::npos, list.find("INBOX.After"));

  // The new program counted the store, and the logoff gave the count back.
  logon.Logoff();
  EXPECT_TRUE(WaitForDravixEnd(program));
}

// The synchronisation's own folder commands go to the new program as well, from a thread whose
// connection was to the one that went away.
TEST_F(LogonCyrusTest, AFolderMadeAfterTheQueueProgramWasKilledReachesTheServer) {
  InProcessLogon logon = LogonInProcess("Work");
  ASSERT_EQ(S_OK, logon.hr);
  CClientLogon* l = logon.Logon();
  ASSERT_NE(std::string::npos, FolderList(l).find("INBOX"));
  ASSERT_TRUE(KillDravix());

  std::string subtree = Binary(logon.store.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> top;
  ULONG type = 0;
  ASSERT_EQ(S_OK, logon.store->OpenEntry(Cb(subtree), Eid(subtree), nullptr, MAPI_BEST_ACCESS, &type,
                                         reinterpret_cast<LPUNKNOWN*>(top.Out())));
  ComPtr<IMAPIFolder> made;
  ASSERT_EQ(S_OK, top->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Made after"), nullptr, nullptr, 0, made.Out()));
  EXPECT_TRUE(WaitFor([&] { return FolderList(l).find("Made after") != std::string::npos; })) << FolderList(l);
  logon.Logoff();
}

TEST_F(LogonCyrusTest, OneStoresLongDirectCallNeverHoldsUpAnotherStoresQueue) {
  // A loopback address of this process's own, apart from those the Cyrus fixture uses.
  auto servers = arvolin::testing::CyrusServer::addressesForProcess();
  std::string silentAddress = "127.250" + servers.first.substr(servers.first.find('.', 4));
  SilentServer silent(silentAddress);
  ASSERT_TRUE(silent.ok());
  Account slowAccount = DefaultAccount();
  slowAccount.server = silentAddress;
  slowAccount.imapFlags = 0x10001;  // plain: the server never even greets
  ConfigureStore("Slow", slowAccount);
  // The spooler's logon queues nothing and lists no folders: the queue program has no reason
  // of its own to reach the silent server, so the only connection it gets is the direct call's.
  InProcessLogon slow = LogonInProcess("Slow", true);
  InProcessLogon fast = LogonInProcess("Fast");
  ASSERT_EQ(S_OK, slow.hr);
  ASSERT_EQ(S_OK, fast.hr);

  const size_t before = silent.Accepted();
  std::atomic<bool> slowDone{false};
  std::thread waiting([&] {
    char* status = nullptr;
    slow.Logon()->WithQueue([&](IIMAPQueue* q) { return q->GetFolderStatusDirect(&status); });
    CoTaskMemFree(status);
    slowDone = true;
  });
  const bool callWaits = WaitFor([&] { return silent.Accepted() > before; });
  EXPECT_TRUE(callWaits) << "the direct call reached the server";
  if (callWaits) {
    // A token of the test's own: the fast store's polling thread drains token 0.
    constexpr int kTestToken = 0x7E57;
    for (int i = 0; i < 5; ++i) {
      QueueOutCommand command = DX_OUT_UID;
      char *entry = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *value = nullptr;
      int uid = 0;
      EXPECT_EQ(S_OK, fast.Logon()->WithQueue([&](IIMAPQueue* q) {
        return q->Pop(kTestToken, &command, &entry, &folder, &uid, &misc, &body, &value);
      }));
      EXPECT_EQ(DX_OUT_NOTHING, command);
      for (char* text : {entry, folder, misc, body, value}) CoTaskMemFree(text);
    }
    EXPECT_FALSE(slowDone.load()) << "the other store's pops went while the direct call waited";
  }
  silent.Close();
  waiting.join();
  EXPECT_TRUE(slowDone.load());
  slow.Logoff();
  fast.Logoff();
}

}  // namespace

// arvolin-client with the system's own provider (libpelmora.so, entered into MAPISVC.INF by
// its own merge), the queue program on a private bus and the Cyrus fixture: a service added
// with property values is configured silently and gets its store file, a wrong password adds
// nothing, a profile deleted takes its services along, the configuration dialog is filled in
// by a person at a terminal, and what the programs make for the person is theirs alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "ProviderWorld.h"
#include "Terminal.h"
#include "platform/win/library.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"

namespace fs = std::filesystem;

namespace client_test {
namespace {

using arvolin::testing::CyrusServer;

class ClientProviderTest : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (cyrus_ && bus_ && !HasFatalFailure() && !IsSkipped()) account_ = cyrus_->addUser("client");
  }

  // The local store files the provider made for its accounts.
  std::vector<std::string> StoreFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(File("appdata"), ec))
      if (e.path().extension() == ".pst") out.push_back(e.path().string());
    return out;
  }

  arvolin::testing::CyrusAccount account_;
};

TEST_F(ClientProviderTest, AServiceAddedWithValuesIsConfiguredWithItsStoreFileAndGoesWithItsProfile) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  std::vector<std::string> account = {"-p", "Work", "service", "add", "MSARV", "PR_DISPLAY_NAME=Work mail",
                                      "0x6701001E=" + cyrus_->address(), "0x6604001E=" + account_.user,
                                      "0x6602001E=@stdin"};
  Result wrong = Run(account, "not-the-password\n");
  EXPECT_EQ(wrong.status, 1) << wrong.all();
  EXPECT_NE(wrong.err.find("MAPI_E_LOGON_FAILED"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("the service was not added"), std::string::npos) << wrong.err;
  EXPECT_EQ(Run({"-p", "Work", "service", "list"}).out, "");

  Result added = Run(account, account_.password + "\n");
  ASSERT_EQ(added.status, 0) << added.all();
  EXPECT_NE(Run({"-p", "Work", "service", "list"}).out.find("MSARV  \"ZEMTRA - Work mail\""), std::string::npos);
  ASSERT_EQ(StoreFiles().size(), 1u) << "the account's local store file";
  EXPECT_EQ(ReadTree(File("registry")).find(account_.password), std::string::npos);
  EXPECT_EQ(added.all().find(account_.password), std::string::npos);

  Result deleted = Run({"profile", "delete", "Work"});
  ASSERT_EQ(deleted.status, 0) << deleted.all();
  EXPECT_EQ(Run({"profile", "list"}).out, "(no profiles)\n");
  EXPECT_EQ(ReadTree(File("registry")).find("ZEMTRA - Work mail"), std::string::npos) << "no section is left";
  // The mail the local store holds is the person's: it stays, as the provider's delete leaves it.
  EXPECT_EQ(StoreFiles().size(), 1u);
}

TEST_F(ClientProviderTest, APersonFillsInTheAccountDialogAtATerminal) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  // The provider shows the dialog for a new service once the server and the user are known.
  Terminal t(ClientProgram(),
             {"-p", "Work", "service", "add", "MSARV", "--ui", "0x6701001E=" + cyrus_->address(),
              "0x6604001E=" + account_.user},
             env_);
  ASSERT_TRUE(t.WaitFor("password  ********")) << t.screen();
  ASSERT_TRUE(t.WaitFor("> ")) << t.screen();
  for (const std::string& step : std::vector<std::string>{"set displayname Work mail", "select imap-security None", "uncheck imap-validate"}) {
    t.Type(step);
    ASSERT_TRUE(t.WaitFor("> ")) << step << "\n" << t.screen();
  }
  t.Type("set password");
  ASSERT_TRUE(t.WaitFor("password (not shown): ")) << t.screen();
  t.Type(account_.password);
  ASSERT_TRUE(t.WaitFor("> ")) << t.screen();
  t.Type("press ok");
  ASSERT_TRUE(t.WaitFor("service MSARV added to profile \"Work\"", 60000)) << t.screen();
  EXPECT_EQ(t.End(), 0) << t.screen();
  EXPECT_EQ(t.screen().find(account_.password), std::string::npos) << t.screen();
  EXPECT_EQ(ReadTree(File("registry")).find(account_.password), std::string::npos);
  EXPECT_EQ(StoreFiles().size(), 1u) << t.screen();
}

// The programs run under umask 000: dravix, started by the bus, inherits it from the bus daemon.
class ClientProviderUmaskTest : public ClientProviderTest {
 protected:
  void SetUp() override {
    umask_ = ::umask(0);
    ClientProviderTest::SetUp();
  }
  void TearDown() override {
    ClientProviderTest::TearDown();
    ::umask(umask_);
  }
  mode_t umask_ = 022;
};

TEST_F(ClientProviderUmaskTest, EveryFolderAndFileTheProgramsMakeIsTheUsersAlone) {
  std::ofstream(File("mail.eml"), std::ios::binary) << "From: ann@example.org\r\nSubject: Private\r\n\r\nHello\r\n";
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  Result added = Run({"-p", "Work", "service", "add", "MSARV", "0x6701001E=" + cyrus_->address(),
                      "0x6604001E=" + account_.user, "0x6602001E=@stdin"},
                     account_.password + "\n");
  ASSERT_EQ(added.status, 0) << added.all();
  // Looked at while the client is logged on: the store's -wal and -shm files and the queue
  // program's store go when the store is closed.
  Started client = Start(ClientProgram(), {"logon", "Work", "--client-version", "16.0.0.1", ";", "put", "Inbox",
                                           File("mail.eml"), ";", "wait-idle", "60", ";", "wait", "60"});
  ASSERT_TRUE(WaitForOutput(client, "idle", 60000)) << Read(client.base + ".err");

  // What the programs keep: the registry hives, the key, the data folders with the local store
  // and its companions, the queue program's store and bodies, the client's folder, and dravix's
  // own registry and its bus activation file.
  std::vector<std::string> roots = {File("registry"), File("key"), File("appdata"),
                                    bus_->folder() + "/services/com.zemtra.Dravix.service"};
  for (const auto& more : {File("local"), bus_->folder() + "/registry", bus_->folder() + "/appdata"})
    if (fs::exists(more)) roots.push_back(more);
  std::vector<std::string> seen;
  auto check = [&](const fs::path& p) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (S_ISDIR(st.st_mode))
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    else
      EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    seen.push_back(p.string());
  };
  for (const auto& root : roots) {
    check(root);
    if (fs::is_directory(root))
      for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  }
  auto made = [&](const std::string& ending) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& p) {
      return p.size() >= ending.size() && p.compare(p.size() - ending.size(), ending.size(), ending) == 0;
    });
  };
  for (const char* ending : {".pst", ".pst-wal", ".pst-shm", ".dat", "ZEMTRA/ZEMTRA", "/arvolin/client",
                             "HKEY_CURRENT_USER.reg", "secret.key", ".service"})
    EXPECT_TRUE(made(ending)) << "nothing ending in " << ending << " was made; the check would miss it";
  ::kill(client.pid, SIGINT);
  Finish(client);
}

}  // namespace
}  // namespace client_test

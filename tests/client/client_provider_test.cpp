// arvolin-client with the system's own provider (libpelmora.so, entered into MAPISVC.INF by
// its own merge), the queue program on a private bus and the Cyrus fixture: a service added
// with property values is configured silently and gets its store file, a wrong password adds
// nothing, a profile deleted takes its services along, and the configuration dialog is filled
// in by a person at a terminal.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace client_test

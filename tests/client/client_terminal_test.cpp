// arvolin-client in a terminal: a person types commands at its prompt and fills in the
// dialog a service shows, through a pseudo-terminal, as in an interactive session.
#include <string>

#include "ClientWorld.h"
#include "Terminal.h"

namespace client_test {
namespace {

class ClientTerminalTest : public ClientWorld {};

// A person adds the service with its dialog: the password is typed where it is not echoed,
// and appears neither on the screen nor under the registry folder; the service then logs on.
TEST_F(ClientTerminalTest, APersonConfiguresAServiceInItsDialogWithoutThePasswordShowing) {
  const std::string secret = "Tr0ub4dor&3-horse";
  Terminal t(ClientProgram(), {}, env_);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.WaitFor("arvolin> ")) << t.screen();
  t.Type("profile create Mail");
  ASSERT_TRUE(t.WaitFor("profile \"Mail\" created")) << t.screen();
  ASSERT_TRUE(t.WaitFor("arvolin> ")) << t.screen();
  t.Type("service add MSARV --ui");
  ASSERT_TRUE(t.WaitFor("[Pass-through Store]")) << t.screen();
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("set path " + File("store.pst"));
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("set password");
  ASSERT_TRUE(t.WaitFor("password (not shown): ")) << t.screen();
  t.Type(secret);
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("press ok");
  ASSERT_TRUE(t.WaitFor("service MSARV added to profile \"Mail\"")) << t.screen();
  ASSERT_TRUE(t.WaitFor("arvolin> ")) << t.screen();
  t.Type("quit");
  EXPECT_EQ(t.End(), 0) << t.screen();
  EXPECT_EQ(t.screen().find(secret), std::string::npos) << t.screen();
  EXPECT_NE(t.screen().find("password  ********"), std::string::npos) << t.screen();
  EXPECT_EQ(ReadTree(File("registry")).find(secret), std::string::npos);

  Result r = Run({"logon", "Mail", ";", "folders"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("Inbox  [IPF.Note]"), std::string::npos) << r.out;
}

// Cancelling the dialog adds nothing.
TEST_F(ClientTerminalTest, ACancelledDialogLeavesNoService) {
  ASSERT_EQ(Run({"profile", "create", "Mail"}).status, 0);
  Terminal t(ClientProgram(), {"-p", "Mail", "service", "add", "MSARV", "--ui"}, env_);
  ASSERT_TRUE(t.WaitFor("Pass-through Store> ")) << t.screen();
  t.Type("press cancel");
  EXPECT_EQ(t.End(), 1) << t.screen();
  EXPECT_NE(t.screen().find("the configuration was cancelled; the service was not added"), std::string::npos)
      << t.screen();
  EXPECT_EQ(Run({"-p", "Mail", "service", "list"}).out,
            "(no services: \"service add MSARV ...\" adds an account, \"help service\" says how)\n");
}

}  // namespace
}  // namespace client_test

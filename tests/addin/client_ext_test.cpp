// The mail client with the add-in registered as a client extension: the menu command it lists,
// running it and another number, and a folder of a store that is not the system's, which gets
// no page.
#include <gtest/gtest.h>

#include "client/ClientWorld.h"
#include "platform/outlook/extension_host.h"

using namespace client_test;

namespace {

class ClientExtensionTest : public ClientWorld {};

TEST_F(ClientExtensionTest, TheClientListsAndRunsTheExtensionsCommandAndAsksForFolderPages) {
  // Into the client's registry only: the world's folder is set for the client's process.
  ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
  bool registered = RegisterExtension({"Corvalis", "libcorvalis.so", "ExchEntryPoint"});
  ::unsetenv("ARVOLIN_REGISTRY");
  ASSERT_TRUE(registered);
  std::vector<std::string> lines = MailProfileLines(File("store.pst"));
  for (const char* line : {"logon Mail", "ext menu", "mkdir Work", "ext page Work", "ext command 24577"})
    lines.push_back(line);
  Result r = Script(lines);
  EXPECT_EQ(0, r.status) << r.all();
  EXPECT_NE(std::string::npos, r.out.find("24577  Synchronize folders.  (Synchronizes the folders)")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("no extension page for \"Work\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("command 24577 done")) << r.out;
  EXPECT_EQ(std::string::npos, r.all().find("extension Corvalis")) << "the extension loaded";

  Result other = Script({"logon Mail", "ext command 1"});
  EXPECT_NE(0, other.status);
  EXPECT_NE(std::string::npos, other.err.find("no extension has the command 1")) << other.all();
}

}  // namespace

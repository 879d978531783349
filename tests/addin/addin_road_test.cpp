// The add-in on the system's own store, as a person uses it: arvolin-client with the provider
// and the add-in registered as its extension, dravix on a private bus and Cyrus; what the
// folder page and the subscription dialog did is read back by another IMAP client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "client/RoadWorld.h"
#include "platform/outlook/extension_host.h"

namespace client_test {
namespace {

// The add-in's menu command that opens the subscription dialog.
constexpr const char* kSubscribeCommand = "ext command 24577";

class AddinRoadTest : public RoadWorld {
 protected:
  void SetUp() override {
    RoadWorld::SetUp();
    if (IsSkipped()) return;
    ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
    bool registered = RegisterExtension({"Corvalis", "libcorvalis.so", "ExchEntryPoint"});
    ::unsetenv("ARVOLIN_REGISTRY");
    ASSERT_TRUE(registered);
    alice_ = cyrus_->addUser("alice");
    AddAccount("Desk", alice_);
    Result first = Session("Desk", {});
    ASSERT_EQ(first.status, 0) << first.all();
  }

  // A session whose script must run to its end: a dialog step the client could not take
  // fails it.
  Result Done(const Lines& commands) {
    Result r = Session("Desk", commands);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_FALSE(Has(r.out, "cancelled")) << r.out;
    return r;
  }

  CyrusAccount alice_;
};

// The page shows the folder's state and rights; a share granted on it is on the server.
TEST_F(AddinRoadTest, TheFolderPageShowsTheFolderAndASharePutOnItReachesTheServer) {
  CyrusAccount bob = cyrus_->addUser("bob");
  Result r = Done({"ext page Calendar", "press edit-shares", "press add", bob.user /* the new entry's label */,
                   "select users " + bob.user, "press read", "press ok", "press ok"});
  EXPECT_TRUE(Has(r.out, "properties of \"Calendar\": OK")) << r.out;
  EXPECT_TRUE(Has(r.out, "INBOX.Calendar")) << "the page names the server's folder\n" << r.out;
  EXPECT_TRUE(Has(r.out, "This folder is synchronized with the IMAP server")) << r.out;
  EXPECT_TRUE(Has(r.out, alice_.user + " (Full Access)")) << r.out;

  std::string acl = Peer(alice_, {"getacl", "INBOX.Calendar"});
  Lines entries = SplitLines(acl);
  EXPECT_NE(std::find(entries.begin(), entries.end(), bob.user + " lrs"), entries.end()) << acl;
}

// A folder switched to offline on the page gets nothing more from the server; a folder left
// as it was gets what another client put there.
TEST_F(AddinRoadTest, AFolderSwitchedOfflineOnThePageGetsNoMoreUpdates) {
  Done({"ext page Drafts", "select mode \"Offline Mode\"", "press ok"});
  struct Case {
    const char* folder;
    bool arrives;
  } const cases[] = {{"Inbox", true}, {"Drafts", false}};
  for (const Case& c : cases)
    Peer(alice_, {"append", std::string("INBOX.") + c.folder,
                  WriteMail(File(std::string(c.folder) + ".eml"), std::string("Late news for ") + c.folder,
                            "alice@example.org")});
  // Opening a folder asks for its updates; the second look after the queue is done.
  Lines looks;
  for (const Case& c : cases) looks.push_back(std::string("ls \"") + c.folder + "\"");
  Done(looks);
  Result later = Done(looks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    bool arrived = false;
    for (const auto& [subject, fields] : Items("Desk", c.folder, {"Subject"}))
      arrived = arrived || Has(subject, std::string("Late news for ") + c.folder);
    EXPECT_EQ(arrived, c.arrives) << later.out;
  }
}

// The subscription dialog unsubscribes a folder: it leaves the server's list and, at once and
// at later logons, the local tree; subscribed again, it comes back to both. Folders named in
// any script are listed and subscribed under their own names, and the folder page names the
// server's folder as it is.
TEST_F(AddinRoadTest, TheLocalTreeFollowsTheSubscriptionDialog) {
  struct Folder {
    const char* server;
    const char* item;  // in the dialog's tree
    const char* local;
  } const folders[] = {
      {"INBOX.Team", "INBOX/Team", "Team"},
      {"INBOX.Документы.日本 🎉", "INBOX/Документы/日本 🎉", "Документы/日本 🎉"},
  };
  for (const char* name : {"INBOX.Team", "INBOX.Документы", "INBOX.Документы.日本 🎉"}) Peer(alice_, {"create", name});
  std::map<std::string, std::string> first = Folders("Desk");
  for (const Folder& f : folders) ASSERT_TRUE(first.count(f.local)) << f.local << "\n" << last_.out;

  struct Step {
    const char* tick;
    bool subscribed;
  } const steps[] = {{"uncheck", false}, {"check", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tick);
    Lines script = {kSubscribeCommand};
    for (const Folder& f : folders) script.push_back(std::string(step.tick) + " folders \"" + f.item + "\"");
    for (const char* more : {"press ok", "wait-idle 120", "folders"}) script.push_back(more);
    Result r = Done(script);
    EXPECT_TRUE(Has(r.out, "\"Документы\"") && Has(r.out, "\"日本 🎉\"")) << "the dialog lists the names\n" << r.out;
    std::map<std::string, std::string> local = LocalTree(r.out.substr(r.out.rfind("> folders")));
    std::map<std::string, std::string> server = ServerFolders(alice_);
    std::map<std::string, std::string> later = Folders("Desk");
    for (const Folder& f : folders) {
      SCOPED_TRACE(f.server);
      EXPECT_EQ(local.count(f.local), step.subscribed ? 1u : 0u) << r.out;
      EXPECT_EQ(Has(server[f.server], "subscribed"), step.subscribed);
      EXPECT_EQ(later.count(f.local), step.subscribed ? 1u : 0u) << "at the next logon\n" << last_.out;
    }
  }

  Result page = Done({"ext page \"Документы/日本 🎉\"", "press ok"});
  EXPECT_TRUE(Has(page.out, "\"INBOX.Документы.日本 🎉\"")) << "the page names the server's folder\n" << page.out;
}

}  // namespace
}  // namespace client_test

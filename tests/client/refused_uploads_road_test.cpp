// Uploads the server does not take, on the whole road: a folder over its quota (the admin's
// SETQUOTA), and a folder another program deleted for good. What waits here is told at every
// synchronisation while it waits, goes up by itself once the server takes it, and the server,
// this machine and a second one agree then, each mail once. arvolin-client with the system's
// provider, dravix on a private bus and Cyrus, the server changed and read back by another IMAP
// client (road_peer.py, Python's imaplib).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "RoadWorld.h"

namespace client_test {
namespace {

using ServerTree = std::map<std::string, SubjectSet>;

class RefusedUploadsRoadTest : public RoadWorld {
 protected:
  // The subjects and \Seen flags of a server folder's mails: "SUBJECT" or "SUBJECT (read)".
  SubjectSet Marked(const CyrusAccount& account, const std::string& folder) {
    SubjectSet out;
    for (const std::string& line : SplitLines(Peer(account, {"flags", folder}))) {
      const size_t a = line.find(" | "), b = line.rfind(" | ");
      out.insert(line.substr(a + 3, b - a - 3) + (Has(line.substr(b), "\\Seen") ? " (read)" : ""));
    }
    return out;
  }
};

// Inbox/Full over its quota: two mails moved into it and one put there are refused. Each sync
// while it is over tells them and fails; the server and a second machine keep the moved mails
// where they were, and this machine says why it shows them elsewhere. The quota raised, the next
// sync takes all three up, once, with the mark made here meanwhile, and takes the moved mails out
// of their old folder; the server, this machine and the second one agree.
TEST_F(RefusedUploadsRoadTest, AMoveAndAPutIntoAFolderOverQuotaAreToldAtEverySyncAndGoUpOnceTheServerTakesThem) {
  CyrusAccount alice = cyrus_->addUser("alice");
  ServerFolder(alice, "INBOX.Inbox.Src", {"q0", "q1", "stays"});
  ServerFolder(alice, "INBOX.Inbox.Full", {"f0"});
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);
  std::string error;
  // No room at all: a mail of a few hundred bytes would still fit under a limit of 1 KB.
  ASSERT_TRUE(cyrus_->setQuota(alice, "INBOX.Inbox.Full", 0, &error)) << error;

  const std::string put = WriteMail(File("put-full.eml"), "put-full", "bob@example.org");
  const Result refused =
      Session("Desk", {"move Inbox/Src q0 Inbox/Full", "move Inbox/Src q1 Inbox/Full", "put Inbox/Full " + put});
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_TRUE(Has(refused.err, "Over quota")) << refused.all();
  const ServerTree before = {{"INBOX.Inbox.Src", {"q0", "q1", "stays"}}, {"INBOX.Inbox.Full", {"f0"}}};
  EXPECT_EQ(Everything(alice), before);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("sync " + std::to_string(round + 1) + " while over the quota");
    Lines script = {"logon Desk"};
    if (round == 1) script.push_back("mark-read Inbox/Full q0");
    for (const char* line : {"ls Inbox/Full", "sync"}) script.push_back(line);
    const Result desk = Script(script, "", 300);
    EXPECT_EQ(desk.status, 1) << desk.all();
    EXPECT_EQ(Listed(desk, "Inbox/Full"), (SubjectSet{"f0", "put-full", "q0", "q1"})) << desk.out;
    for (const char* told : {"\"put-full\"", "\"q0\"", "\"q1\"", "Inbox/Full", "Over quota", "Inbox/Src"})
      EXPECT_TRUE(Has(desk.err, told)) << told << "\n" << desk.all();
    EXPECT_EQ(Everything(alice), before);
  }
  const Result laptop = Script({"logon Laptop --sync", "ls Inbox/Src", "ls Inbox/Full"});
  EXPECT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_EQ(Listed(laptop, "Inbox/Src"), before.at("INBOX.Inbox.Src")) << laptop.out;
  EXPECT_EQ(Listed(laptop, "Inbox/Full"), before.at("INBOX.Inbox.Full")) << laptop.out;

  ASSERT_TRUE(cyrus_->setQuota(alice, "INBOX.Inbox.Full", -1, &error)) << error;
  const ServerTree after = {{"INBOX.Inbox.Src", {"stays"}}, {"INBOX.Inbox.Full", {"f0", "put-full", "q0", "q1"}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the sync after the quota was raised" : "the next one");
    const Result desk = Script({"logon Desk --sync", "wait-idle 120", "ls Inbox/Src", "ls Inbox/Full"}, "", 300);
    EXPECT_EQ(desk.status, 0) << desk.all();
    EXPECT_FALSE(Has(desk.all(), "Over quota")) << desk.all();
    EXPECT_EQ(Everything(alice), after);
    EXPECT_EQ(Listed(desk, "Inbox/Src"), after.at("INBOX.Inbox.Src")) << desk.out;
    EXPECT_EQ(Listed(desk, "Inbox/Full"), after.at("INBOX.Inbox.Full")) << desk.out;
    const Result laptop = Script({"logon Laptop --sync", "ls Inbox/Src", "ls Inbox/Full"});
    EXPECT_EQ(laptop.status, 0) << laptop.all();
    EXPECT_EQ(Listed(laptop, "Inbox/Src"), after.at("INBOX.Inbox.Src")) << laptop.out;
    EXPECT_EQ(Listed(laptop, "Inbox/Full"), after.at("INBOX.Inbox.Full")) << laptop.out;
  }
  EXPECT_EQ(Marked(alice, "INBOX.Inbox.Full"), (SubjectSet{"f0", "put-full", "q0 (read)", "q1"}));
}

// A folder another program deleted and never makes again: a mail moved into it here stays in its
// old folder on the server and on a second machine, and every later sync says so, naming both
// folders, while nothing fails.
TEST_F(RefusedUploadsRoadTest, AMailMovedIntoAFolderDeletedForGoodIsToldAtEverySyncWithWhereTheServerHasIt) {
  CyrusAccount alice = cyrus_->addUser("alice");
  ServerFolder(alice, "INBOX.Inbox.Src", {"mv", "stays"});
  ServerFolder(alice, "INBOX.Inbox.Gone", {"g0"});
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);
  Peer(alice, {"delete", "INBOX.Inbox.Gone"});

  const Result moved = Run({"logon", "Desk", ";", "move", "Inbox/Src", "mv", "Inbox/Gone", ";", "wait-idle", "60"});
  EXPECT_TRUE(Has(moved.all(), "IMAP folder Inbox/Gone has been moved or deleted")) << moved.all();
  const ServerTree server = {{"INBOX.Inbox.Src", {"mv", "stays"}}};
  EXPECT_EQ(Everything(alice), server);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("sync " + std::to_string(round + 1));
    const Result desk = Script({"logon Desk", "sync", "ls Inbox/Src", "ls Inbox/Gone"}, "", 300);
    EXPECT_EQ(desk.status, 0) << desk.all();
    EXPECT_EQ(Listed(desk, "Inbox/Gone"), (SubjectSet{"g0", "mv"})) << desk.out;
    EXPECT_EQ(Listed(desk, "Inbox/Src"), SubjectSet{"stays"}) << desk.out;
    const size_t notice = desk.out.find("\nnotice: ");
    ASSERT_NE(notice, std::string::npos) << desk.out;
    const std::string line = desk.out.substr(notice, desk.out.find('\n', notice + 1) - notice);
    for (const char* part : {"\"mv\"", "Inbox/Gone", "Inbox/Src"}) EXPECT_TRUE(Has(line, part)) << part << line;
    EXPECT_EQ(Everything(alice), server);
  }
  const Result laptop = Script({"logon Laptop --sync", "ls Inbox/Src"});
  EXPECT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_EQ(Listed(laptop, "Inbox/Src"), server.at("INBOX.Inbox.Src")) << laptop.out;
}

}  // namespace
}  // namespace client_test

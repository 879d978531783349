// Folders that another program of the person's changes under this one, and folder names the
// server refuses, on the whole road: arvolin-client with the system's provider, dravix on a
// private bus and Cyrus, the server changed and read back by another IMAP client (road_peer.py,
// Python's imaplib), a second profile as a second machine. Nothing is taken off the server
// before its copy is there, and nothing is shown twice.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "RoadWorld.h"

namespace client_test {
namespace {

class FoldersRoadTest : public RoadWorld {};

// Another program deletes a folder; before anything here knows, the person moves mails into
// it. The server refuses their copies, and the mails stay where the server had them: on the
// other machine there, here in the folder the person chose, which stays a local copy. One of
// them deleted there goes from the server, one moved on from there goes into its next folder.
// Once the other program makes the folder again, with a mail of its own, the mail left in it
// goes up into it and leaves its old folder: on the server once, and on both machines as the
// server has it.
TEST_F(FoldersRoadTest, AMailMovedIntoAFolderAnotherProgramDeletedStaysOnTheServerAndGoesThereOnceItIsBack) {
  CyrusAccount alice = cyrus_->addUser("alice");
  ServerFolder(alice, "INBOX.Inbox.Src", {"mv", "gone", "onward", "stays"});
  ServerFolder(alice, "INBOX.Inbox.Late", {"late before"});
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);

  Peer(alice, {"delete", "INBOX.Inbox.Late"});
  Result moved = Run({"logon", "Desk", ";", "move", "Inbox/Src", "mv", "Inbox/Late", ";", "wait-idle", "60"}, "esc\n");
  EXPECT_TRUE(Has(moved.all(), "IMAP folder Inbox/Late has been moved or deleted")) << moved.all();
  // Into the folder known to be gone from the server by now.
  moved = Session("Desk", {"move Inbox/Src gone Inbox/Late", "move Inbox/Src onward Inbox/Late"});
  EXPECT_EQ(moved.status, 0) << moved.all();
  EXPECT_EQ(Everything(alice), (std::map<std::string, SubjectSet>{{"INBOX.Inbox.Src", {"gone", "mv", "onward", "stays"}}}))
      << "mail left the server before its copy was there";
  Result desk = Script({"logon Desk --sync", "ls Inbox/Src", "ls Inbox/Late"});
  ASSERT_EQ(desk.status, 0) << desk.all();
  EXPECT_EQ(Listed(desk, "Inbox/Src"), SubjectSet{"stays"}) << desk.out;
  EXPECT_EQ(Listed(desk, "Inbox/Late"), (SubjectSet{"gone", "late before", "mv", "onward"})) << desk.out;

  desk = Session("Desk", {"rm Inbox/Late gone", "move Inbox/Late onward Inbox"});
  EXPECT_EQ(desk.status, 0) << desk.all();
  EXPECT_EQ(Everything(alice), (std::map<std::string, SubjectSet>{{"INBOX.Inbox.Src", {"mv", "stays"}},
                                                                   {"INBOX.Inbox", {"onward"}}}));
  Result laptop = Script({"logon Laptop --sync", "ls Inbox/Src"});
  ASSERT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_EQ(Listed(laptop, "Inbox/Src"), (SubjectSet{"mv", "stays"})) << laptop.out;

  ServerFolder(alice, "INBOX.Inbox.Late", {"late after"});
  const std::map<std::string, SubjectSet> back = {{"INBOX.Inbox.Src", {"stays"}},
                                                 {"INBOX.Inbox.Late", {"late after", "mv"}},
                                                 {"INBOX.Inbox", {"onward"}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the folder is back" : "the next logon");
    desk = Script({"logon Desk --sync", "wait-idle 120", "ls Inbox/Src", "ls Inbox/Late"});
    EXPECT_EQ(desk.status, 0) << desk.all();
    EXPECT_EQ(Everything(alice), back);
    EXPECT_EQ(Listed(desk, "Inbox/Src"), back.at("INBOX.Inbox.Src")) << desk.out;
    EXPECT_EQ(Listed(desk, "Inbox/Late"), back.at("INBOX.Inbox.Late")) << desk.out;
    laptop = Script({"logon Laptop --sync", "ls Inbox/Src", "ls Inbox/Late"});
    EXPECT_EQ(laptop.status, 0) << laptop.all();
    EXPECT_EQ(Listed(laptop, "Inbox/Src"), back.at("INBOX.Inbox.Src")) << laptop.out;
    EXPECT_EQ(Listed(laptop, "Inbox/Late"), back.at("INBOX.Inbox.Late")) << laptop.out;
  }
}

// Cyrus takes no "%" in a folder name. A rename to one is told in words of renaming, and the
// folder keeps its old name, here as on the server: one folder, whose mail shows once, what is
// put into it here reaches the server and what arrives there shows here; no later session
// hears of the refusal again.
TEST_F(FoldersRoadTest, ARenameTheServerRefusesLeavesOneFolderUnderItsOldNameMirrored) {
  CyrusAccount alice = cyrus_->addUser("alice");
  ServerFolder(alice, "INBOX.Inbox.Keep", {"k1", "k2"});
  AddAccount("Desk", alice);
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);

  Result renamed = Run({"logon", "Desk", ";", "rename", "Inbox/Keep", "Ke%ep"});
  EXPECT_EQ(renamed.status, 1) << renamed.all();
  EXPECT_TRUE(Has(renamed.err, "Error while renaming IMAP folder Inbox/Keep to Inbox/Ke%ep: Invalid mailbox name")) << renamed.all();
  EXPECT_FALSE(Has(renamed.all(), "creating")) << renamed.all();
  EXPECT_FALSE(Has(renamed.all(), "local copy")) << renamed.all();

  Peer(alice, {"append", "INBOX.Inbox.Keep", WriteMail(File("k3.eml"), "k3", "alice@example.org")});
  Result later = Script({"logon Desk --sync", "put Inbox/Keep " + WriteMail(File("k4.eml"), "k4", "bob@example.org"),
                         "wait-idle 120", "folders", "ls Inbox/Keep"});
  EXPECT_EQ(later.status, 0) << later.all();
  EXPECT_FALSE(Has(later.out, "notice:")) << later.out;
  std::set<std::string> keeps;
  for (const auto& [path, cls] : LocalTree(later.out.substr(later.out.rfind("> folders"))))
    if (path.rfind("Inbox/Ke", 0) == 0) keeps.insert(path);
  EXPECT_EQ(keeps, std::set<std::string>{"Inbox/Keep"}) << later.out;
  const SubjectSet all = {"k1", "k2", "k3", "k4"};
  EXPECT_EQ(Listed(later, "Inbox/Keep"), all) << later.out;
  EXPECT_EQ(Subjects(OnServer(alice, "INBOX.Inbox.Keep")), all);
  for (const auto& [name, kind] : ServerFolders(alice)) EXPECT_FALSE(Has(name, "%")) << name;

  // The server's answer comes after the command stopped waiting (the server was down): the next
  // session says it once, as a notice, and the folder is one, under its old name.
  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  renamed = Run({"logon", "Desk", ";", "rename", "Inbox/Keep", "Ke%ep"});
  const bool resumed = cyrus_->resume(&error);
  EXPECT_EQ(renamed.status, 0) << renamed.all();
  EXPECT_TRUE(Has(renamed.out, "the server has not answered yet")) << renamed.out;
  ASSERT_TRUE(resumed) << error;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session == 0 ? "the session after" : "the next one");
    later = Script({"logon Desk --sync", "wait-idle 120", "folders", "ls Inbox/Keep"}, "", 300);
    EXPECT_EQ(later.status, 0) << later.all();
    EXPECT_EQ(Has(later.out, "notice: Error while renaming IMAP folder Inbox/Keep to Inbox/Ke%ep: Invalid mailbox name"),
              session == 0)
        << later.out;
    keeps.clear();
    for (const auto& [path, cls] : LocalTree(later.out.substr(later.out.rfind("> folders"))))
      if (path.rfind("Inbox/Ke", 0) == 0) keeps.insert(path);
    EXPECT_EQ(keeps, std::set<std::string>{"Inbox/Keep"}) << later.out;
    EXPECT_EQ(Listed(later, "Inbox/Keep"), all) << later.out;
  }
}

}  // namespace
}  // namespace client_test

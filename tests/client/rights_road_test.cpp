// Another user's folders shared with rights that allow less than everything: what the rights do
// not allow is refused by the command, in words, before anything changes here or on the
// server; a refusal the server gives later (rights taken away while the person works) leaves
// the folder in the synchronisation and shows what the server holds. The whole road:
// arvolin-client with the system's provider, dravix on a private bus, Cyrus; the server read
// back by Python's imaplib as the owner.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "RoadWorld.h"

namespace client_test {
namespace {

class RightsRoadTest : public RoadWorld {
 protected:
  void SetUp() override {
    RoadWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bob_ = cyrus_->addUser("bob");
    alice_ = cyrus_->addUser("alice");
    calendar_ = "Shared Folders/" + bob_.user + "/Calendar (" + bob_.user + ")";
    contacts_ = "Shared Folders/" + bob_.user + "/Contacts (" + bob_.user + ")";
    calendarNamed_ = "the folder \"Calendar (" + bob_.user + ")\"";
    contactsNamed_ = "the folder \"Contacts (" + bob_.user + ")\"";
    AddAccount("Bob", bob_);
    AddAccount("Alice", alice_);
    const Result made = Session("Bob", {NewMeeting("Bobs Meeting 1"),
                                        "new contact Contacts GivenName=Carl Surname=Cole \"DisplayName=Carl Cole\""});
    ASSERT_EQ(made.status, 0) << made.all();
    ASSERT_EQ(Session("Alice", {}).status, 0);
  }

  static std::string NewMeeting(const std::string& subject, const std::string& folder = "Calendar") {
    return "new appointment \"" + folder + "\" \"Subject=" + subject +
           "\" CalStart=2031-03-04T09:00Z CalEnd=2031-03-04T10:00Z";
  }

  // bob's calendar and contacts shared with alice with these rights, in her tree and
  // synchronised; how many folders her "sync" synchronises.
  int Share(const std::string& rights) {
    for (const char* folder : {"INBOX.Calendar", "INBOX.Contacts"}) Peer(bob_, {"setacl", folder, alice_.user, rights});
    const std::map<std::string, std::string> tree = Folders("Alice");
    EXPECT_TRUE(tree.count(calendar_) && tree.count(contacts_)) << last_.out;
    const Result synced = Session("Alice", {"sync"});
    EXPECT_EQ(synced.status, 0) << synced.all();
    EXPECT_EQ(Local(calendar_), std::set<std::string>{"\"Bobs Meeting 1\""});
    return Synchronised(synced);
  }

  // One command of alice's, refused up front in these words: the script ends there, and
  // nothing went to the server to be refused there.
  void ExpectRefused(const std::string& command, const std::string& refusal) {
    SCOPED_TRACE(command);
    const Result r = Session("Alice", {command, "wait 1"});
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(Has(r.err, refusal)) << r.all();
    EXPECT_FALSE(Has(r.out, "[ZEMTRA Arvolin]")) << r.all();
  }

  // How many folders a "sync" synchronised, from its closing line; -1 without one.
  static int Synchronised(const Result& r) {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("synchronised (\\d+) folders"))) return -1;
    return std::stoi(m[1]);
  }

  // The titles of a local folder of alice's (a contact's is its name).
  std::set<std::string> Local(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& [title, values] : Items("Alice", folder, {"Subject"})) out.insert(title);
    return out;
  }

  // What the server holds in a folder, read by the owner with imaplib: the title of each
  // item's document, "TITLE (deleted)" for one marked deleted.
  std::multiset<std::string> Server(const CyrusAccount& owner, const std::string& folder) {
    std::multiset<std::string> out;
    for (const std::string& line : SplitLines(Peer(owner, {"titles", folder}))) {
      const size_t from = line.find(" | ") + 3, to = line.rfind(" | ");
      out.insert(line.substr(from, to - from) + (Has(line.substr(to), "\\Deleted") ? " (deleted)" : ""));
    }
    return out;
  }

  // A session of alice's that logs on with the rights she has, is given these rights on bob's
  // calendar while it waits, and then has the server select another folder before the
  // commands run (a selection keeps the rights it was made with).
  Result AfterRightsChange(const std::string& rights, const Lines& commands) {
    Lines lines = {"logon Alice", "ls " + Quote(calendar_), "wait-idle 120", "wait 15", "ls Inbox", "wait-idle 120"};
    lines.insert(lines.end(), commands.begin(), commands.end());
    const std::string path = File("rights-" + rights + ".txt");
    std::ofstream script(path);
    for (const std::string& line : lines) script << line << "\n";
    script.close();
    Started session = Start(ClientProgram(), {"-f", path});
    EXPECT_TRUE(WaitForOutput(session, "> wait 15", 120000))
        << Read(session.base + ".out") << Read(session.base + ".err");
    Peer(bob_, {"setacl", "INBOX.Calendar", alice_.user, rights});
    return Finish(session, 300);
  }
  static std::string Quote(const std::string& text) { return "\"" + text + "\""; }

  CyrusAccount bob_, alice_;
  // bob's folders as alice's tree shows them, and as they are named to her.
  std::string calendar_, contacts_, calendarNamed_, contactsNamed_;
};

// Read only ("lrs"): deleting bob's meeting, moving his contact out, changing or adding an item,
// moving, copying or filing a mail into his folder are each refused by the command, in words
// naming the folder and what its rights lack, and nothing changes anywhere; both folders stay
// in the synchronisation, and bob's next meeting arrives.
TEST_F(RightsRoadTest, AReadOnlySharedFolderRefusesDeletionsAndMovesUpFrontAndStaysInTheSync) {
  const int folders = Share("lrs");
  ASSERT_GT(folders, 0);
  ASSERT_EQ(Session("Alice", {NewMeeting("Alices Own")}).status, 0);
  const std::string mail = WriteMail(File("note.eml"), "A note for Bob", "bob@example.org");
  const std::string& calendar = calendarNamed_;
  const std::string& contacts = contactsNamed_;
  const std::string noNew = "Your rights on " + calendar + " do not allow new items in it.";
  const struct {
    std::string command, refusal;
  } refused[] = {
      {"rm " + Quote(calendar_) + " \"Bobs Meeting 1\"",
       "rm: removing the item failed: Your rights on " + calendar + " do not allow deleting its items."},
      {"move " + Quote(contacts_) + " \"Carl Cole\" Contacts",
       "move: moving the item failed: Your rights on " + contacts + " do not allow moving its items out of it."},
      {"set " + Quote(calendar_) + " \"Bobs Meeting 1\" \"Location=Room 5\"",
       "set: writing the item's fields failed: Your rights on " + calendar + " do not allow changing its items."},
      {NewMeeting("Alices Meeting", calendar_), "new: creating an item in " + Quote(calendar_) + " failed: " + noNew},
      {"move Calendar \"Alices Own\" " + Quote(calendar_), "move: moving the item failed: " + noNew},
      {"copy Calendar \"Alices Own\" " + Quote(calendar_), "copy: copying the item failed: " + noNew},
      {"put " + Quote(calendar_) + " " + mail, "put: creating a message in " + Quote(calendar_) + " failed: " + noNew},
  };
  for (const auto& c : refused) ExpectRefused(c.command, c.refusal);

  ASSERT_EQ(Session("Bob", {NewMeeting("Bobs Meeting 2")}).status, 0);
  const Result after = Session("Alice", {"sync"});
  ASSERT_EQ(after.status, 0) << after.all();
  EXPECT_EQ(Synchronised(after), folders) << after.out;
  EXPECT_EQ(Local(calendar_), (std::set<std::string>{"\"Bobs Meeting 1\"", "\"Bobs Meeting 2\""}));
  EXPECT_EQ(Local(contacts_), std::set<std::string>{"\"Carl Cole\""});
  EXPECT_TRUE(Local("Contacts").empty());
  EXPECT_EQ(Local("Calendar"), std::set<std::string>{"\"Alices Own\""});
  EXPECT_EQ(Server(bob_, "INBOX.Calendar"), (std::multiset<std::string>{"Bobs Meeting 1", "Bobs Meeting 2"}));
  EXPECT_EQ(Server(bob_, "INBOX.Contacts").size(), 1u);
  EXPECT_TRUE(Server(alice_, "INBOX.Contacts").empty());
}

// Rights to mark messages deleted without expunging them ("lrswit"). Known at the logon, a
// deletion and a change (whose old copy would have to go) are refused up front, a new item is
// not. Taken away while alice works (she logged on with every right), her change is made: the
// new copy goes up and the old one stays marked deleted, for the owner to expunge; on every
// machine the meeting shows once, changed, and the folder stays in the synchronisation.
TEST_F(RightsRoadTest, RightsToMarkDeletedButNotExpungeKeepTheFolderInTheSync) {
  const int folders = Share("lrswit");
  ASSERT_GT(folders, 0);
  const std::string& calendar = calendarNamed_;
  const struct {
    std::string command, refusal;
  } refused[] = {
      {"rm " + Quote(calendar_) + " \"Bobs Meeting 1\"", "Your rights on " + calendar + " do not allow deleting its items."},
      {"set " + Quote(calendar_) + " \"Bobs Meeting 1\" \"Location=Room 5\"",
       "Your rights on " + calendar + " do not allow changing its items."},
  };
  for (const auto& c : refused) ExpectRefused(c.command, c.refusal);
  const Result added = Session("Alice", {NewMeeting("Alices Meeting", calendar_)});
  ASSERT_EQ(added.status, 0) << added.all();
  EXPECT_EQ(Server(bob_, "INBOX.Calendar"), (std::multiset<std::string>{"Alices Meeting", "Bobs Meeting 1"}));

  // Every right at her next logon; "lrswit" while she waits.
  Peer(bob_, {"setacl", "INBOX.Calendar", alice_.user, "lrswipkxtecda"});
  const Result changed = AfterRightsChange(
      "lrswit", {"set " + Quote(calendar_) + " \"Bobs Meeting 1\" \"Subject=Bobs Meeting 1, moved\"", "wait-idle 120",
                 "sync"});
  EXPECT_EQ(changed.status, 0) << changed.all();
  EXPECT_EQ(Synchronised(changed), folders) << changed.out;
  EXPECT_EQ(Server(bob_, "INBOX.Calendar"), (std::multiset<std::string>{"Alices Meeting", "Bobs Meeting 1 (deleted)",
                                                                         "Bobs Meeting 1, moved"}));

  ASSERT_EQ(Session("Bob", {NewMeeting("Bobs Meeting 2"), "ls Calendar"}).status, 0);
  const Result after = Session("Alice", {"sync"});
  ASSERT_EQ(after.status, 0) << after.all();
  EXPECT_EQ(Synchronised(after), folders) << after.out;
  const std::set<std::string> shown = {"\"Alices Meeting\"", "\"Bobs Meeting 1, moved\"", "\"Bobs Meeting 2\""};
  EXPECT_EQ(Local(calendar_), shown);
  ASSERT_EQ(Session("Bob", {"sync"}).status, 0);
  std::set<std::string> bobs;
  for (const auto& [title, values] : Items("Bob", "Calendar", {"Subject"})) bobs.insert(title);
  EXPECT_EQ(bobs, shown) << "the copy marked deleted is no meeting of the owner's either";
}

// Read only ("lrs") from the moment alice waits, after a logon with every right: her deletion
// goes to the server, which refuses it. She is told in words, without a question; at her next
// sync the meeting is back, the calendar still in the synchronisation, her next deletion there
// is refused up front, and bob's next meeting arrives.
TEST_F(RightsRoadTest, ADeletionTheServerRefusesComesBackAndTheFolderStaysInTheSync) {
  const int folders = Share("lrswipkxtecda");
  ASSERT_GT(folders, 0);
  const std::string rm = "rm " + Quote(calendar_) + " \"Bobs Meeting 1\"";
  // Which command the refusal then stands for (and ends the script at) depends on when the
  // answer comes; the notice is told all the same.
  const Result r = AfterRightsChange("lrs", {rm, "wait-idle 120"});
  EXPECT_TRUE(Has(r.out, "[ZEMTRA Arvolin] The server refused to delete items in the folder " + calendar_ +
                             ": Permission denied. Your rights on it do not allow deleting; the items come back at "
                             "the folder's next synchronisation.\n  (a notice: nothing to answer)\n"))
      << r.all();
  EXPECT_FALSE(Has(r.all(), "local copy only")) << r.all();
  EXPECT_EQ(Server(bob_, "INBOX.Calendar"), std::multiset<std::string>{"Bobs Meeting 1"});

  const Result again = Session("Alice", {"sync", rm});
  EXPECT_EQ(again.status, 1) << again.all();
  EXPECT_EQ(Synchronised(again), folders) << again.out;
  EXPECT_TRUE(
      Has(again.err, "rm: removing the item failed: Your rights on " + calendarNamed_ + " do not allow deleting its items."))
      << again.all();
  EXPECT_EQ(Local(calendar_), std::set<std::string>{"\"Bobs Meeting 1\""});

  ASSERT_EQ(Session("Bob", {NewMeeting("Bobs Meeting 2")}).status, 0);
  const Result after = Session("Alice", {"sync"});
  ASSERT_EQ(after.status, 0) << after.all();
  EXPECT_EQ(Synchronised(after), folders) << after.out;
  EXPECT_EQ(Local(calendar_), (std::set<std::string>{"\"Bobs Meeting 1\"", "\"Bobs Meeting 2\""}));
}

// Read only ("lrs") from the moment alice waits, after a logon with every right: her change of
// bob's meeting (its room) goes to the server, which refuses it. She is told, in words, where her
// version is kept; from her next sync on, the calendar shows the meeting as the server has it,
// here as on bob's machine, and her version waits in Sync Issues/Server Failures, once.
TEST_F(RightsRoadTest, AChangeTheServerRefusesShowsTheServersVersionAndKeepsTheRefusedOneInSyncIssues) {
  ASSERT_EQ(Session("Bob", {"set Calendar \"Bobs Meeting 1\" \"Location=Room 7\""}).status, 0);
  const int folders = Share("lrswipkxtecda");
  ASSERT_GT(folders, 0);
  const std::string kept = "Sync Issues/Server Failures";
  const Result r = AfterRightsChange(
      "lrs", {"set " + Quote(calendar_) + " \"Bobs Meeting 1\" \"Location=Room 9\"", "wait-idle 120"});
  // Told in words either way; the wait fails only where the refusal still stands as it ends, and
  // the server's version may have come back by then.
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.all();
  EXPECT_TRUE(Has(r.out, "[ZEMTRA Arvolin] The server refused your change of \"Bobs Meeting 1\" in the folder " +
                             calendar_ + ": Permission denied. Your rights on it do not allow the change: the folder "
                                         "shows the item as the server has it, and your version is kept in the folder " +
                             kept + ".\n  (a notice: nothing to answer)\n"))
      << r.all();
  EXPECT_FALSE(Has(r.all(), "local copy only")) << r.all();

  using Values = std::map<std::string, std::map<std::string, std::string>>;
  const Values servers = {{"\"Bobs Meeting 1\"", {{"Subject", "\"Bobs Meeting 1\""}, {"Location", "\"Room 7\""}}}};
  const Values hers = {{"\"Bobs Meeting 1\"", {{"Subject", "\"Bobs Meeting 1\""}, {"Location", "\"Room 9\""}}}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "her next sync" : "the one after");
    const Result synced = Session("Alice", {"sync"});
    EXPECT_EQ(synced.status, 0) << synced.all();
    EXPECT_EQ(Synchronised(synced), folders) << synced.out;
    EXPECT_EQ(Items("Alice", calendar_, {"Subject", "Location"}), servers);
    EXPECT_EQ(Items("Alice", kept, {"Subject", "Location"}), hers);
  }
  EXPECT_EQ(SplitLines(Peer(bob_, {"elements", "INBOX.Calendar", "location"})),
            std::vector<std::string>{"Bobs Meeting 1 Room 7"});
  ASSERT_EQ(Session("Bob", {"sync"}).status, 0);
  EXPECT_EQ(Items("Bob", "Calendar", {"Subject", "Location"}), servers);
}

}  // namespace
}  // namespace client_test

// What the server holds is never deleted or merged on a header anyone can write, and a change
// made by UID never reaches whatever message holds that UID now: the whole road, arvolin-client
// with the system's provider, dravix on a private bus and Cyrus, the server changed and read
// back by another IMAP client (road_peer.py, Python's imaplib) as a person's other mail program
// or correspondents would.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "RoadWorld.h"

namespace client_test {
namespace {

class TrustRoadTest : public RoadWorld {
 protected:
  // The entry ID by which the client names an item (show --all's PR_ENTRYID).
  std::string EntryIdOf(const std::string& profile, const std::string& folder, const std::string& subject) {
    Result r = Session(profile, {"show " + folder + " \"" + subject + "\" --all"}, false);
    std::smatch m;
    if (r.status != 0 || !std::regex_search(r.out, m, std::regex("PR_ENTRYID = ([0-9A-F]+)"))) {
      ADD_FAILURE() << "no entry ID of " << subject << "\n" << r.all();
      return {};
    }
    return m[1];
  }
};

// A correspondent learns nothing of the store's entry IDs from its mail (sent mail carries none),
// but one that names a draft's anyway, in a mail that lands beside it, is a mail like any other:
// shown on both machines, the draft untouched, and the draft stays when the mail is deleted
// elsewhere as spam. The same for a mail that names a draft deleted here before its UID came.
TEST_F(TrustRoadTest, AMailNamingADraftIsShownAndItsDeletionElsewhereLeavesTheDraft) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  Lines puts;
  for (const char* v : {"v1", "v2", "v3"})
    puts.push_back("put Inbox " + WriteMail(File(std::string(v) + ".eml"), std::string("Draft ") + v, "bob@example.org"));
  ASSERT_EQ(Session("Desk", puts).status, 0);
  const std::string v2 = UidOf(alice, "INBOX.Inbox", "Draft v2");
  const std::string named = Peer(alice, {"header", "INBOX.Inbox", v2, "X-ARVO-ENTRYID"});
  ASSERT_NE(SplitLines(named).front(), "-");
  std::ofstream(File("offer.eml"), std::ios::binary)
      << "From: Mallory <mallory@example.net>\r\nTo: alice@example.org\r\nSubject: Offer\r\nX-ARVO-ENTRYID: "
      << SplitLines(named).front() << "\r\n\r\nBuy now.\r\n";
  Peer(alice, {"append", "INBOX.Inbox", File("offer.eml")});

  const std::multiset<std::string> all = {"Draft v1", "Draft v2", "Draft v3", "Offer"};
  Result desk = Script({"logon Desk --sync", "ls Inbox", "wait-idle 120"});
  ASSERT_EQ(desk.status, 0) << desk.all();
  EXPECT_EQ(Listed(desk, "Inbox"), all) << desk.out;
  EXPECT_EQ(Subjects(OnServer(alice, "INBOX.Inbox")), all);
  EXPECT_EQ(UidOf(alice, "INBOX.Inbox", "Draft v2"), v2) << "the draft's copy was replaced";
  Result laptop = Script({"logon Laptop --sync", "ls Inbox"});
  ASSERT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_EQ(Listed(laptop, "Inbox"), all) << laptop.out;

  // Deleted elsewhere as spam: it goes, and nothing with it.
  Peer(alice, {"expunge", "INBOX.Inbox", UidOf(alice, "INBOX.Inbox", "Offer")});
  const std::multiset<std::string> drafts = {"Draft v1", "Draft v2", "Draft v3"};
  desk = Script({"logon Desk --sync", "ls Inbox", "wait-idle 120"});
  ASSERT_EQ(desk.status, 0) << desk.all();
  EXPECT_EQ(Listed(desk, "Inbox"), drafts) << desk.out;
  EXPECT_EQ(Subjects(OnServer(alice, "INBOX.Inbox")), drafts);
  laptop = Script({"logon Laptop --sync", "ls Inbox"});
  EXPECT_EQ(Listed(laptop, "Inbox"), drafts) << laptop.out;
}

// Another mail program's copy of a message within its folder, and its edited version that kept
// every header, are messages of their own: they stay on the server and show here, and the
// person's message keeps its text and its server copy; an edit of it here replaces that copy
// only.
TEST_F(TrustRoadTest, AnotherProgramsCopyAndEditOfAMessageAreShownAsMessagesOfTheirOwn) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {"put Drafts " + WriteMail(File("plan.eml"), "Plan", "bob@example.org")}).status, 0);
  const std::string ownId = EntryIdOf("Desk", "Drafts", "Plan");
  ASSERT_FALSE(ownId.empty());
  const std::string own = UidOf(alice, "INBOX.Drafts", "Plan");
  ASSERT_FALSE(SplitLines(Peer(alice, {"copy", "INBOX.Drafts", own})).empty());
  const Lines second = SplitLines(Peer(alice, {"copy", "INBOX.Drafts", own}));
  ASSERT_FALSE(second.empty());
  Peer(alice, {"edit", "INBOX.Drafts", second.front(), "Plan, edited elsewhere"});
  const std::multiset<std::string> all = {"Plan", "Plan", "Plan, edited elsewhere"};
  ASSERT_EQ(Subjects(OnServer(alice, "INBOX.Drafts")), all);

  Result synced = Script({"logon Desk --sync", "ls Drafts", "wait-idle 120"});
  ASSERT_EQ(synced.status, 0) << synced.all();
  EXPECT_EQ(Listed(synced, "Drafts"), all) << synced.out;
  EXPECT_EQ(Subjects(OnServer(alice, "INBOX.Drafts")), all) << "another program's copy was deleted";
  EXPECT_EQ(UidOf(alice, "INBOX.Drafts", "Plan"), own) << "the person's copy was replaced";

  // The person's own message changed here: its own copy is replaced, the others stay.
  Result changed = Session("Desk", {"set Drafts id:" + ownId + " \"PR_SUBJECT_W=Plan, seen here\""});
  ASSERT_EQ(changed.status, 0) << changed.all();
  const std::multiset<std::string> after = {"Plan", "Plan, edited elsewhere", "Plan, seen here"};
  EXPECT_EQ(Subjects(OnServer(alice, "INBOX.Drafts")), after);
  Result listed = Script({"logon Desk --sync", "ls Drafts"});
  EXPECT_EQ(Listed(listed, "Drafts"), after) << listed.out;
}

// Folders synchronised here are deleted and made again by another program while this one's
// programs are not running, each with a new mail under the UIDs the old ones had. A deletion, a
// read mark and a move made here before any synchronisation (by entry ID, so that no folder is
// opened) leave the new mails alone, in a folder made here and in one the server had: they stay
// where they are and unread. What the person did holds here: the deleted mail stays deleted,
// the read one read, the moved one goes up into its new folder as a new message.
TEST_F(TrustRoadTest, ChangesByUidLeaveFoldersMadeAnewOnTheServerAlone) {
  CyrusAccount alice = cyrus_->addUser("alice");
  Peer(alice, {"create", "INBOX.Archive"});
  Peer(alice, {"subscribe", "INBOX.Archive"});
  AddAccount("Desk", alice);
  const Lines folders = {"Projects", "Archive"};
  Lines made = {"mkdir Projects"};
  for (const std::string& folder : folders)
    for (const char* what : {"deleted", "read", "moved"})
      made.push_back("put " + folder + " " +
                     WriteMail(File(folder + what + ".eml"), folder + " " + what, "bob@example.org"));
  Result first = Script({"logon Desk --sync"});
  ASSERT_EQ(first.status, 0) << first.all();
  Result filled = Session("Desk", made);
  ASSERT_EQ(filled.status, 0) << filled.all();
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);
  std::map<std::string, std::string> ids;
  for (const std::string& folder : folders)
    for (const char* what : {"deleted", "read", "moved"}) {
      ids[folder + " " + what] = EntryIdOf("Desk", folder, folder + " " + what);
      ASSERT_FALSE(ids[folder + " " + what].empty());
    }

  // Another program makes both folders anew, their new mails under the UIDs 1 to 3.
  for (const std::string& folder : folders) {
    const std::string server = "INBOX." + folder;
    Peer(alice, {"delete", server});
    Peer(alice, {"create", server});
    Peer(alice, {"subscribe", server});
    for (int n = 1; n <= 3; ++n) {
      const std::string mail = WriteMail(File(folder + std::to_string(n) + ".new.eml"), "New " + std::to_string(n),
                                         "alice@example.org");
      ASSERT_EQ(SplitLines(Peer(alice, {"append", server, mail})), Lines{std::to_string(n)});
    }
  }

  Lines changes;
  for (const std::string& folder : folders) {
    changes.push_back("rm " + folder + " id:" + ids[folder + " deleted"]);
    changes.push_back("mark-read " + folder + " id:" + ids[folder + " read"]);
    changes.push_back("move " + folder + " id:" + ids[folder + " moved"] + " Inbox");
  }
  Result changed = Session("Desk", changes);
  ASSERT_EQ(changed.status, 0) << changed.all();

  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string flags = Peer(alice, {"flags", "INBOX." + folder});
    EXPECT_EQ(SplitLines(flags), (Lines{"1 | New 1 | ", "2 | New 2 | ", "3 | New 3 | "})) << flags;
  }
  // Moved: a new message in its new folder.
  const std::multiset<std::string> inbox = Subjects(OnServer(alice, "INBOX.Inbox"));
  EXPECT_EQ(inbox, (std::multiset<std::string>{"Archive moved", "Projects moved"}));

  // Here, until the next synchronisation brings the folders as the server has them now.
  Result here = Script({"logon Desk", "show Projects id:" + ids["Projects read"], "ls Inbox"});
  ASSERT_EQ(here.status, 0) << here.all();
  EXPECT_TRUE(Has(here.out, "Read: yes")) << here.out;
  EXPECT_EQ(Listed(here, "Inbox"), inbox) << here.out;
  Result gone = Script({"logon Desk", "show Projects id:" + ids["Projects deleted"]});
  EXPECT_NE(gone.status, 0) << "the deleted mail came back\n" << gone.out;
}

}  // namespace
}  // namespace client_test

// The whole road, as people use it: arvolin-client with the system's provider, the queue
// program dravix started by a private bus, Cyrus (with and without the legacy annotation
// commands), aiosmtpd for sending; what the server holds is read by another IMAP client
// (road_peer.py, Python's imaplib and email package), never by the system itself.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <string>

#include <signal.h>

#include "RoadWorld.h"
#include "platform/win/ascii.h"
#include "mail/test_util.h"
#include "servers/smtp/SmtpTestServer.h"
#include "servers/tls/ScriptServer.h"
#include "support/LargeText.h"

namespace client_test {
namespace {

class RoadTest : public RoadWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    annotations_ = GetParam();
    RoadWorld::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Servers, RoadTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Annotations") : std::string("WithoutAnnotations");
                         });

// A new account's first logon: the default folders go to the server with their kinds, the
// local tree is the server's; later logons bring folders another client made or deleted.
TEST_P(RoadTest, AFirstLogonPutsTheTreeOnTheServerAndLaterOnesFollowIt) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  Setting("Delete Missing Folders", 1);

  std::map<std::string, std::string> local = Folders("Desk");
  std::map<std::string, std::string> server = ServerFolders(alice);
  const std::pair<const char*, std::string> defaults[] = {
      {"INBOX.Inbox", Kind("mail.default", "IPF.Note")},
      {"INBOX.Calendar", Kind("event.default", "IPF.Appointment")},
      {"INBOX.Contacts", Kind("contact.default", "IPF.Contact")},
      {"INBOX.Tasks", Kind("task.default", "IPF.Task")},
      {"INBOX.Notes", Kind("note.default", "IPF.StickyNote")},
  };
  for (const auto& [name, kind] : defaults) EXPECT_EQ(server[name], kind + " subscribed") << name << "\n" << last_.all();
  // Every synchronised local folder is on the server below INBOX, and nothing else is there.
  std::set<std::string> mirrored, onServer;
  for (const auto& [path, cls] : local)
    if (!kLocalOnly.count(path)) mirrored.insert(path);
  for (const auto& [name, kind] : server)
    if (name.rfind("INBOX.", 0) == 0) onServer.insert(name.substr(6));
  EXPECT_EQ(mirrored, onServer);
  EXPECT_EQ(local["Calendar"], "IPF.Appointment");

  // Another program of the user adds a contacts folder and a folder inside it.
  Peer(alice, {"create", "INBOX.Team", "IPF.Contact"});
  Peer(alice, {"create", "INBOX.Team.Old"});
  local = Folders("Desk");
  ASSERT_TRUE(local.count("Team")) << "a new server folder is subscribed and made at the next logon";
  EXPECT_TRUE(local.count("Team/Old"));
  if (Annotations()) {
    EXPECT_EQ(local["Team"], "IPF.Contact");
  }
  EXPECT_TRUE(Has(ServerFolders(alice)["INBOX.Team"], "subscribed"));

  Peer(alice, {"delete", "INBOX.Team.Old"});
  Peer(alice, {"delete", "INBOX.Team"});
  local = Folders("Desk");
  EXPECT_FALSE(local.count("Team")) << "a folder deleted on the server goes at the next logon";
  EXPECT_FALSE(local.count("Team/Old"));
  EXPECT_TRUE(local.count("Calendar"));
}

// bob shares his calendar with alice; alice finds it among the other users' folders under
// bob's name (the owner's label needs the folder's kind, which a quick list reads from the
// annotations alone).
TEST_P(RoadTest, ACalendarSharedByBobIsInAlicesTreeUnderHisName) {
  CyrusAccount bob = cyrus_->addUser("bob"), alice = cyrus_->addUser("alice");
  const std::string calendar = ShareCalendar(bob, alice);
  if (Annotations()) {
    EXPECT_EQ(calendar, "Shared Folders/" + bob.user + "/Calendar (" + bob.user + ")");
  }
  // Alice's logon subscribed the folder new to her list; its server name carries no label.
  EXPECT_TRUE(Has(ServerFolders(alice)["user." + bob.user + ".Calendar"], "subscribed"));
}

// What alice puts into bob's shared calendar is bob's.
TEST_P(RoadTest, AnAppointmentAlicePutsIntoBobsSharedCalendarReachesHim) {
  CyrusAccount bob = cyrus_->addUser("bob"), alice = cyrus_->addUser("alice");
  const std::string calendar = ShareCalendar(bob, alice);
  Result made = Session("Alice", {"new appointment \"" + calendar +
                                  "\" Subject=\"Planning with Alice\" Location=\"Room 4\" "
                                  "CalStart=2031-03-04T09:00Z CalEnd=2031-03-04T10:00Z"});
  ASSERT_EQ(made.status, 0) << made.all();
  std::string onServer = Peer(bob, {"messages", "INBOX.Calendar"});
  EXPECT_TRUE(Has(onServer, "application/x-vnd.kolab.event")) << onServer;
  EXPECT_EQ(SplitLines(onServer).size(), 1u) << onServer;
}

// One account on two machines: what the first makes arrives in the second with every field,
// and a change made in the second comes back to the first.
TEST_P(RoadTest, ItemsMadeOnOneMachineArriveOnTheOtherWithEveryFieldAndChangesComeBack) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  const std::string mail = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  Result made = Session(
      "Desk",
      {"new contact Contacts GivenName=Ann Surname=Lee \"DisplayName=Ann Lee\" Email1Address=ann@example.org "
       "CompanyName=\"Lee & Söhne\" Birthday=1990-05-17 \"Categories=Friends, Work\"",
       "new appointment Calendar \"Subject=Review €\" \"Location=Room 4\" CalStart=2031-03-04T09:00Z "
       "CalEnd=2031-03-04T10:30Z BusyStatus=2 ReminderSet=1 ReminderDelta=15",
       "new task Tasks \"Subject=File the report\" TaskDueDate=2031-09-30T12:00Z Importance=2 PercentComplete=0.5",
       "new note Notes \"Subject=Call Carl\" \"Body=Call Carl about the Q3 report\" NoteColor=3",
       "put Inbox " + mail});
  ASSERT_EQ(made.status, 0) << made.all();

  // The second machine: opening each folder asks for it; then everything is there.
  const Lines folders = {"Contacts", "Calendar", "Tasks", "Notes", "Inbox"};
  Lines looks;
  for (const std::string& f : folders) looks.push_back("ls " + f);
  ASSERT_EQ(Session("Laptop", looks).status, 0);
  ASSERT_EQ(Session("Laptop", looks).status, 0);

  const std::pair<std::string, std::vector<std::string>> checks[] = {
      {"Contacts", {"DisplayName", "GivenName", "Surname", "CompanyName", "Categories"}},
      {"Calendar", {"Subject", "Location", "CalStart", "CalEnd", "BusyStatus", "ReminderSet", "ReminderDelta"}},
      {"Tasks", {"Subject", "TaskDueDate", "Importance", "PercentComplete"}},
      {"Notes", {"Subject", "Body", "NoteColor"}},
      {"Inbox", {"Subject", "Body"}},
  };
  for (const auto& [folder, names] : checks) {
    SCOPED_TRACE(folder);
    auto desk = Items("Desk", folder, names), laptop = Items("Laptop", folder, names);
    ASSERT_EQ(desk.size(), 1u);
    EXPECT_EQ(laptop, desk);
  }

  // A change on the second machine comes back to the first, as a change of the one contact.
  ASSERT_EQ(Session("Laptop", {"set Contacts 1 Surname=Berg \"DisplayName=Ann Berg\""}).status, 0);
  ASSERT_EQ(Session("Desk", {"ls Contacts"}).status, 0);
  ASSERT_EQ(Session("Desk", {"ls Contacts"}).status, 0);
  auto contacts = Items("Desk", "Contacts", {"Surname", "GivenName"});
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts.begin()->second["Surname"], Items("Laptop", "Contacts", {"Surname"}).begin()->second["Surname"]);
  EXPECT_TRUE(Has(contacts.begin()->second["Surname"], "Berg"));
  // Both machines list it by its new name.
  for (const char* profile : {"Desk", "Laptop"})
    EXPECT_TRUE(Items(profile, "Contacts", {"Subject"}).count("\"Ann Berg\"")) << profile;
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Contacts"})).size(), 1u) << "one copy on the server";
}

// A message to two recipients goes out once to each through the SMTP server, as plain
// Internet mail that tells nobody the store's entry IDs, and is kept in Sent Items here and on
// the server, whose copy names its message.
TEST_P(RoadTest, ASubmittedMessageReachesEachRecipientOnceAndIsKeptInSentItems) {
  arvolin::testing::SmtpTestServer smtp;
  std::string error;
  ASSERT_TRUE(smtp.start({}, &error)) << error;
  CyrusAccount alice = AddSendingAccount(smtp.host());
  const std::string mail =
      WriteMail(File("draft.eml"), "Lunch on Friday", "Bob <bob@example.org>, Carl <carl@example.org>");
  Result sent = Session("Desk", {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\"", "ls \"Sent Items\""});
  ASSERT_EQ(sent.status, 0) << sent.all();
  // One transaction naming each recipient once: a recipient named twice would get it twice.
  ASSERT_EQ(smtp.messageCount(), 1);
  std::vector<std::string> recipients;
  for (const auto& e : smtp.events())
    if (e.name == "rcpt") recipients.push_back(e.get("address"));
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"bob@example.org", "carl@example.org"}));
  std::string text = smtp.message(1);
  EXPECT_TRUE(Has(text, "Subject: Lunch on Friday")) << text;
  EXPECT_FALSE(Has(text, "winmail.dat")) << text;
  EXPECT_FALSE(Has(text, "application/ms-tnef")) << text;
  EXPECT_FALSE(Has(AsciiToLower(text), "x-arvo-entryid")) << text;
  EXPECT_TRUE(Has(sent.out, "sent \"Lunch on Friday\"")) << "the spooler names what it sent\n" << sent.out;
  std::string onServer = Peer(alice, {"messages", "INBOX.Sent Items"});
  EXPECT_EQ(SplitLines(onServer).size(), 1u) << onServer;
  EXPECT_TRUE(Has(onServer, "Lunch on Friday")) << onServer;
  const std::string named = Peer(alice, {"header", "INBOX.Sent Items", onServer.substr(0, onServer.find(' ')), "X-ARVO-ENTRYID"});
  EXPECT_NE(SplitLines(named), Lines{"-"}) << "the server copy names its message";
}

// With the server down the person goes on working; once it is back everything arrives, once.
TEST_P(RoadTest, ChangesMadeWhileTheServerIsDownArriveOnceWhenItIsBack) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);

  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  Result offline = Session("Desk",
                           {"new contact Contacts GivenName=Ann Surname=Lee \"DisplayName=Ann Lee\"",
                            "new task Tasks \"Subject=File the report\"",
                            "put Inbox " + WriteMail(File("a.eml"), "Written offline", "bob@example.org"),
                            "wait 2"},
                           false);
  EXPECT_EQ(offline.status, 0) << offline.all();
  bool resumed = cyrus_->resume(&error);
  ASSERT_TRUE(resumed) << error;

  ASSERT_EQ(Session("Desk", {}).status, 0);
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Contacts"})).size(), 1u);
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Tasks"})).size(), 1u);
  std::string inbox = Peer(alice, {"messages", "INBOX.Inbox"});
  EXPECT_EQ(SplitLines(inbox).size(), 1u) << inbox;
  EXPECT_TRUE(Has(inbox, "Written offline")) << inbox;
  // Nothing is sent twice by a later logon either.
  ASSERT_EQ(Session("Desk", {}).status, 0);
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Contacts"})).size(), 1u);
}

// A client of version 9 leaves sending to a spooler in a process of its own, which the
// provider tells of each submission through a notification between the two processes. What is
// submitted while no spooler runs waits in the Outbox until one starts; a spooler that runs
// sends each later submission as it comes. Each goes out once and ends in Sent Items; a message
// put into the Outbox without being submitted stays there.
class SpoolerProcessTest : public RoadWorld {
 protected:
  Result Version9(const Lines& commands) {
    Lines script = {"logon Desk --client-version 9.0.0.8212"};
    script.insert(script.end(), commands.begin(), commands.end());
    return Script(script);
  }
};

TEST_F(SpoolerProcessTest, AVersion9ClientsMailIsSentOnceByTheSpoolerProcess) {
  arvolin::testing::SmtpTestServer smtp;
  std::string error;
  ASSERT_TRUE(smtp.start({}, &error)) << error;
  CyrusAccount alice = AddSendingAccount(smtp.host());

  Result queued = Version9({"put Drafts " + WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>"),
                            "submit Drafts \"Lunch on Friday\"",
                            "put Outbox " + WriteMail(File("unsent.eml"), "Not yet", "Dora <dora@example.org>"),
                            "wait-idle 120", "ls Outbox"});
  ASSERT_EQ(queued.status, 0) << queued.all();
  EXPECT_TRUE(Has(queued.out, "waits in the Outbox for the spooler process")) << queued.out;
  EXPECT_TRUE(Has(queued.out.substr(queued.out.rfind("> ls Outbox")), "Lunch on Friday")) << queued.out;
  EXPECT_EQ(smtp.messageCount(), 0) << "the client's own process sends nothing";

  Started spooler = Start(ClientProgram(), {"-p", "Desk", "spooler", "300"});
  EXPECT_TRUE(WaitForOutput(spooler, "sent \"Lunch on Friday\"", 60000)) << Read(spooler.base + ".out") << Read(spooler.base + ".err");
  Result second = Run({"-p", "Desk", "spooler", "1"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(Has(second.err, "a spooler runs already for the profile \"Desk\"")) << "it would send again\n" << second.all();
  // Submitted while the spooler runs: it learns of it from the client's process alone.
  Result later = Version9({"put Drafts " + WriteMail(File("minutes.eml"), "Minutes", "Carl <carl@example.org>"),
                           "submit Drafts Minutes", "wait-idle 120"});
  EXPECT_EQ(later.status, 0) << later.all();
  EXPECT_TRUE(WaitForOutput(spooler, "sent \"Minutes\"", 60000)) << Read(spooler.base + ".out") << Read(spooler.base + ".err");
  ::kill(spooler.pid, SIGINT);
  Result served = Finish(spooler);
  EXPECT_EQ(served.status, 0) << served.all();
  EXPECT_TRUE(Has(served.out, "spooler stopped: 2 sent")) << served.out;

  // A spooler started again finds nothing left to send.
  Result again = Run({"-p", "Desk", "spooler", "1"});
  EXPECT_EQ(again.status, 0) << again.all();
  EXPECT_TRUE(Has(again.out, "spooler stopped: 0 sent")) << again.out;

  ASSERT_EQ(smtp.messageCount(), 2);
  std::set<std::string> mails;
  for (int n = 1; n <= 2; ++n) {
    auto fields = mailtest::PythonFieldsOfText(smtp.message(n));
    ASSERT_EQ(fields["subject"].size(), 1u) << smtp.message(n);
    ASSERT_EQ(fields["to"].size(), 1u) << smtp.message(n);
    mails.insert(fields["subject"][0] + " -> " + fields["to"][0]);
  }
  EXPECT_EQ(mails, (std::set<std::string>{"Lunch on Friday -> bob@example.org|Bob", "Minutes -> carl@example.org|Carl"}));

  Result after = Version9({"wait-idle 120", "ls Outbox", "ls \"Sent Items\""});
  ASSERT_EQ(after.status, 0) << after.all();
  size_t outbox = after.out.rfind("> ls Outbox"), sent = after.out.rfind("> ls \"Sent Items\"");
  ASSERT_NE(outbox, std::string::npos);
  ASSERT_NE(sent, std::string::npos);
  std::string inOutbox = after.out.substr(outbox, sent - outbox);
  EXPECT_TRUE(Has(inOutbox, "Not yet")) << after.out;
  for (const char* subject : {"Lunch on Friday", "Minutes"}) EXPECT_FALSE(Has(inOutbox, subject)) << after.out;
  for (const char* subject : {"Lunch on Friday", "Minutes"}) EXPECT_TRUE(Has(after.out.substr(sent), subject)) << after.out;
  std::string onServer = Peer(alice, {"messages", "INBOX.Sent Items"});
  EXPECT_EQ(SplitLines(onServer).size(), 2u) << onServer;
}

// One account on a second machine, as a new user meets it: the first logon brings the folder
// tree, and sync brings what every synchronised folder holds on the server, counted as it
// arrives; the items read back by their field names, a recurrence in words.
class SyncRoadTest : public RoadWorld {};

TEST_F(SyncRoadTest, SyncBringsEveryFolderToASecondMachineAndItsItemsReadByName) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  Result made = Session("Desk", {"new contact Contacts GivenName=Ann Surname=Lee \"DisplayName=Ann Lee\"",
                                 "new appointment Calendar Subject=Standup CalStart=2026-12-07T08:00Z "
                                 "CalEnd=2026-12-07T08:15Z \"Recurrence=FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10;EXDATE=2026-12-23\"",
                                 "new task Tasks Subject=Report CommonStart=2026-12-25T09:00Z CommonEnd=2026-12-25T10:00Z "
                                 "\"Recurrence=FREQ=MONTHLY;BYDAY=-1FR;COUNT=3\""});
  ASSERT_EQ(made.status, 0) << made.all();
  // The server's copies carry the series, read by another client.
  EXPECT_TRUE(Has(Peer(alice, {"recurrence", "INBOX.Calendar"}),
                  "Standup: cycle=weekly interval=1 days=monday,wednesday range=number:10 exclusions=2026-12-23"));
  EXPECT_TRUE(Has(Peer(alice, {"recurrence", "INBOX.Tasks"}),
                  "Report: cycle=monthly interval=1 days=friday range=number:3"));
  Peer(alice, {"fill", "INBOX.Inbox", "150"});

  Result r = Script({"logon Laptop --sync", "folders", "show Calendar 1", "show Tasks 1", "show Contacts 1",
                     "show Inbox 1 --all"});
  ASSERT_EQ(r.status, 0) << r.all();
  std::map<std::string, std::string> counts;
  for (const std::string& line : SplitLines(r.out.substr(r.out.find("> folders"))))
    if (size_t at = line.find("]  "); at != std::string::npos && line.find(" item") != std::string::npos)
      counts[line.substr(0, line.find("  ["))] = line.substr(at + 3, line.find(" item") - at - 3);
  EXPECT_EQ(counts["Inbox"], "150") << r.out;
  EXPECT_EQ(counts["Calendar"], "1") << r.out;
  EXPECT_EQ(counts["Contacts"], "1") << r.out;
  EXPECT_EQ(counts["Tasks"], "1") << r.out;
  // Each folder counted against what the server holds.
  EXPECT_TRUE(Has(r.err, "Inbox: 150 of 150 items, 150 of 150 arrived in ")) << r.err;
  EXPECT_TRUE(Has(r.err, "Calendar: 1 of 1 items, 1 of 1 arrived in ")) << r.err;
  EXPECT_TRUE(Has(r.out, "items arrived in ")) << r.out;
  for (const char* line : {"Recurrence: weekly on Mon, Wed, 10 times, except 2026-12-23", "CalStart: 2026-12-07T09:00:00+01:00",
                           "Recurrence: monthly on the last Fri, 3 times", "DisplayName: Ann Lee", "Surname: Lee"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  // Every property once, and none that the item does not have.
  std::string all = r.out.substr(r.out.find("> show Inbox 1 --all"));
  EXPECT_EQ(all.find("PR_MESSAGE_FLAGS = "), all.rfind("PR_MESSAGE_FLAGS = ")) << all;
  EXPECT_NE(all.find("PR_SUBJECT_W = \"Mail "), std::string::npos) << all;
  EXPECT_EQ(all.find("(error"), std::string::npos) << all;
}

// Mail delivered to the server's INBOX (appended there by another program, as a delivery agent
// leaves it) is not the store's Inbox, which is INBOX.Inbox on the server: it shows, in a
// folder of its own, only once "Show INBOX" is set and an existing profile logs on again; mail
// delivered later arrives in the same folder.
TEST_F(SyncRoadTest, MailDeliveredToTheServersInboxShowsOnlyWithShowInboxSet) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Peer(alice, {"append", "INBOX", WriteMail(File("first.eml"), "Delivered first", "alice@example.org")});
  auto look = [&](const Lines& before) {
    Lines script = before;
    for (const char* line : {"logon Desk --sync", "folders", "ls Inbox", "ls \"INBOX (server)\""})
      script.push_back(line);
    Result r = Script(script);
    last_ = r;
    return r;
  };

  Result without = look({});
  EXPECT_EQ(without.status, 1) << "there is no folder of the server's INBOX\n" << without.all();
  std::map<std::string, std::string> tree = LocalTree(without.out.substr(without.out.find("> folders")));
  EXPECT_FALSE(tree.count("INBOX (server)")) << without.out;
  EXPECT_FALSE(Has(without.out, "Delivered first")) << without.out;

  Result with = look({"setting \"Show INBOX\" 1"});
  ASSERT_EQ(with.status, 0) << with.all();
  EXPECT_TRUE(Has(with.out, "Show INBOX = 1")) << with.out;
  std::string folders = with.out.substr(with.out.find("> folders"), with.out.find("> ls Inbox") - with.out.find("> folders"));
  EXPECT_TRUE(Has(folders, "\nINBOX (server)  1 item, 1 unread")) << folders;
  EXPECT_TRUE(Has(folders, "\nInbox  [IPF.Note]  0 items")) << "the store's Inbox stays its own\n" << folders;
  EXPECT_TRUE(Has(with.out.substr(with.out.find("> ls \"INBOX (server)\"")), "Delivered first")) << with.out;

  Peer(alice, {"append", "INBOX", WriteMail(File("second.eml"), "Delivered second", "alice@example.org")});
  Result later = look({});
  ASSERT_EQ(later.status, 0) << later.all();
  std::string listed = later.out.substr(later.out.find("> ls \"INBOX (server)\""));
  EXPECT_TRUE(Has(listed, "Delivered first") && Has(listed, "Delivered second")) << later.out;
  EXPECT_EQ(later.out.find("INBOX (server)  "), later.out.rfind("INBOX (server)  ")) << "one folder\n" << later.out;
  std::string server = Peer(alice, {"messages", "INBOX"});
  EXPECT_TRUE(Has(server, "Delivered first") && Has(server, "Delivered second")) << "the server keeps its mail\n" << server;
}

// The subjects of what "ls" listed in an output, by the number shown; the first listing only.
std::map<std::string, std::string> Numbered(const std::string& out) {
  std::map<std::string, std::string> numbered;
  for (const std::string& line : SplitLines(out)) {
    const size_t blank = line.find("  "), open = line.find('"'), close = line.find('"', open + 1);
    if (blank == std::string::npos || close == std::string::npos || line.find_first_not_of("0123456789") != blank)
      continue;
    if (!numbered.emplace(line.substr(0, blank), line.substr(open + 1, close - open - 1)).second) break;
  }
  return numbered;
}

// People copy numbers from a listing into a line of commands, as from a mail program's index:
// each number names the mail that the listing showed under it, though the moves and deletions
// before it shift the others in the folder; one gone since is refused by its name.
TEST_F(SyncRoadTest, NumbersFromOneListingNameTheMailsItShowedForTheRestOfTheCommands) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {"mkdir Projects"}).status, 0);
  Peer(alice, {"fill", "INBOX.Inbox", "10"});
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);

  Result r = Run({"logon", "Desk", ";", "ls", "Inbox", ";", "move", "Inbox", "4", "Projects", ";", "move", "Inbox", "5",
                  "Projects", ";", "move", "Inbox", "6", "Projects", ";", "rm", "Inbox", "10", ";", "wait-idle", "120",
                  ";", "show", "Inbox", "5"});
  EXPECT_EQ(r.status, 1) << r.all();
  std::map<std::string, std::string> listed = Numbered(r.out);
  ASSERT_EQ(listed.size(), 10u) << r.out;
  std::set<std::string> all;
  for (const auto& [number, subject] : listed) all.insert(subject);
  ASSERT_EQ(all.size(), 10u) << r.out;
  const std::set<std::string> moved = {listed["4"], listed["5"], listed["6"]};
  for (const std::string& subject : moved) EXPECT_TRUE(Has(r.out, "moved \"" + subject + "\" to \"Projects\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "removed \"" + listed["10"] + "\" from \"Inbox\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nidle")) << r.all();
  EXPECT_TRUE(Has(r.err, "error: show: \"" + listed["5"] +
                             "\", item 5 of the listing of \"Inbox\", is no longer in that folder: it was moved or "
                             "removed since ls listed it"))
      << r.err;

  // On the server, as another IMAP client reads it, and here.
  std::set<std::string> kept = all;
  for (const std::string& subject : moved) kept.erase(subject);
  kept.erase(listed["10"]);
  auto subjects = [](const std::string& messages) {
    std::set<std::string> out;
    for (const std::string& line : SplitLines(messages)) {
      const size_t a = line.find(" | "), b = line.find(" | ", a + 3);
      out.insert(line.substr(a + 3, b - a - 3));
    }
    return out;
  };
  EXPECT_EQ(subjects(Peer(alice, {"messages", "INBOX.Projects"})), moved);
  EXPECT_EQ(subjects(Peer(alice, {"messages", "INBOX.Inbox"})), kept);
  for (const auto& [folder, expected] : {std::pair{"Inbox", kept}, std::pair{"Projects", moved}}) {
    Result here = Run({"logon", "Desk", ";", "ls", folder});
    ASSERT_EQ(here.status, 0) << here.all();
    std::set<std::string> shown;
    for (const auto& [number, subject] : Numbered(here.out)) shown.insert(subject);
    EXPECT_EQ(shown, expected) << here.out;
  }
}

// People list a folder in one command line and act on its numbers in the next, as with a mail
// program's index: the numbers of the last ls name the same mails in every later command line
// of the store, until the folder is listed again; a mail gone since is refused by its subject,
// and nothing else is touched.
TEST_F(SyncRoadTest, NumbersOfTheLastListingNameTheSameMailsInLaterCommandLines) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {"mkdir Projects"}).status, 0);
  Peer(alice, {"fill", "INBOX.Inbox", "10"});
  ASSERT_EQ(Script({"logon Desk --sync"}).status, 0);

  Result first = Run({"logon", "Desk", ";", "ls", "Inbox"});
  ASSERT_EQ(first.status, 0) << first.all();
  std::map<std::string, std::string> listed = Numbered(first.out);
  ASSERT_EQ(listed.size(), 10u) << first.out;
  Result acted = Run({"logon", "Desk", ";", "move", "Inbox", "4", "Projects", ";", "move", "Inbox", "5", "Projects", ";",
                      "move", "Inbox", "6", "Projects", ";", "rm", "Inbox", "10", ";", "wait-idle", "120"});
  ASSERT_EQ(acted.status, 0) << acted.all();
  const std::set<std::string> moved = {listed["4"], listed["5"], listed["6"]};
  for (const std::string& subject : moved)
    EXPECT_TRUE(Has(acted.out, "moved \"" + subject + "\" to \"Projects\"")) << acted.out;
  EXPECT_TRUE(Has(acted.out, "removed \"" + listed["10"] + "\" from \"Inbox\"")) << acted.out;

  // A third command line: a mail moved since is refused by its subject, one still there is the
  // one listed under its number.
  Result gone = Run({"logon", "Desk", ";", "show", "Inbox", "7", ";", "rm", "Inbox", "5"});
  EXPECT_EQ(gone.status, 1) << gone.all();
  EXPECT_TRUE(Has(gone.out, "Subject: " + listed["7"] + "\n")) << gone.out;
  EXPECT_TRUE(Has(gone.err, "error: rm: \"" + listed["5"] +
                                "\", item 5 of the listing of \"Inbox\", is no longer in that folder: it was moved "
                                "or removed since ls listed it"))
      << gone.err;

  std::set<std::string> kept;
  for (const auto& [number, subject] : listed)
    if (!moved.count(subject) && subject != listed["10"]) kept.insert(subject);
  auto subjects = [&](const std::string& folder) {
    std::set<std::string> out;
    for (const auto& [subject, uid] : OnServer(alice, folder)) out.insert(subject);
    return out;
  };
  EXPECT_EQ(subjects("INBOX.Projects"), moved);
  EXPECT_EQ(subjects("INBOX.Inbox"), kept);

  // Listed again, the folder is numbered anew for the lines after.
  Result again = Run({"logon", "Desk", ";", "ls", "Inbox"});
  ASSERT_EQ(again.status, 0) << again.all();
  std::map<std::string, std::string> relisted = Numbered(again.out);
  ASSERT_EQ(relisted.size(), 6u) << again.out;
  Result shown = Run({"logon", "Desk", ";", "show", "Inbox", "5"});
  ASSERT_EQ(shown.status, 0) << shown.all();
  EXPECT_TRUE(Has(shown.out, "Subject: " + relisted["5"] + "\n")) << shown.out;
}

// A message that cannot be sent stays in the Outbox, and the person is told which, why in the
// SMTP server's words (the recipient it refused among others), and what to do, never in the
// codes of the programs' interfaces.
TEST_F(SyncRoadTest, AMessageThatCannotBeSentIsNamedWithTheServersWordsAndStaysInTheOutbox) {
  struct Case {
    const char* what;
    arvolin::testing::SmtpServerOptions options;
    bool stopped;  // the server gone before the send
    std::vector<std::string> told;  // after "the SMTP server ADDRESS:25 " or "... to the SMTP server ADDRESS:25"
  };
  std::vector<Case> cases(3);
  cases[0] = {"message refused", {}, false,
              {" refused the message: 554 5.6.0 Message content rejected; it stays in the Outbox: correct what the "
               "server refused and submit it again, or delete it"}};
  cases[0].options.rejectData = true;
  cases[1] = {"one recipient of two refused", {}, false,
              {" refused the recipient bob@example.org: 550 5.1.1 <bob@example.org>: Recipient address rejected; it "
               "stays in the Outbox"}};
  cases[1].options.rejectRecipients = {"bob@example.org"};
  cases[2] = {"no server", {}, true,
              {": Connection refused; check the account's smtp-server setting, or whether that server runs; it stays "
               "in the Outbox and goes again at the next spool"}};
  CyrusAccount alice = cyrus_->addUser("alice");
  const std::string mail =
      WriteMail(File("draft.eml"), "Lunch on Friday", "Carol <carol@example.org>, Bob <bob@example.org>");
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    arvolin::testing::SmtpTestServer smtp;
    std::string error;
    c.options.instance = n;
    ASSERT_TRUE(smtp.start(c.options, &error)) << error;
    std::string profile = "Desk" + std::to_string(n++);
    AddAccount(profile, alice, {"smtp-server=" + smtp.host(), "smtp-security=None", "email=alice@example.org"});
    if (c.stopped) smtp.stop();
    Result sent = Session(profile, {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\""}, false);
    EXPECT_EQ(sent.status, 1) << sent.all();
    const std::string server = (c.stopped ? "cannot connect to the SMTP server " : "the SMTP server ") + smtp.host() + ":25";
    EXPECT_TRUE(Has(sent.err, "sending \"Lunch on Friday\" failed: " + server)) << sent.err;
    for (const std::string& words : c.told) EXPECT_TRUE(Has(sent.err, server + words)) << words << "\n" << sent.err;
    EXPECT_FALSE(Has(sent.err, "carol@")) << "the recipient the server took is not named\n" << sent.err;
    EXPECT_FALSE(Has(sent.all(), "MAPI_E_")) << sent.all();
    if (n == 1) {
      Result outbox = Session(profile, {"ls Outbox"}, false);
      EXPECT_TRUE(Has(outbox.out, "\"Lunch on Friday\"  (submitted)")) << outbox.out;
    }
  }
}

// A server's port follows its name: mail goes out on a submission port in the clear, with
// STARTTLS ("TLS", port 587) and with TLS from the start ("SSL", port 465). A port that cannot
// be is refused when the account is added, and a name that does not resolve is told as such.
TEST_F(SyncRoadTest, MailIsSentOnThePortTheServersNameGivesWithTheSecurityTheAccountAsks) {
  CyrusAccount alice = cyrus_->addUser("alice");
  struct Case {
    const char* what;
    int port;
    bool starttls, implicitTls;
    std::vector<std::string> settings;
  } const cases[] = {
      {"plain", 2525, false, false, {"smtp-security=None"}},
      {"STARTTLS", 2587, true, false, {"smtp-security=TLS", "smtp-auth=Password", "smtp-validate=no"}},
      {"TLS from the start", 2465, false, true, {"smtp-security=SSL", "smtp-auth=Password", "smtp-validate=no"}},
  };
  const std::string mail = WriteMail(File("draft.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arvolin::testing::SmtpServerOptions options;
    options.instance = n;
    options.port = c.port;
    options.starttls = c.starttls;
    options.implicitTls = c.implicitTls;
    options.users = {alice.user + ":" + alice.password};
    arvolin::testing::SmtpTestServer smtp;
    std::string error;
    ASSERT_TRUE(smtp.start(options, &error)) << error;
    ASSERT_NE(smtp.port(), 25);
    std::string profile = "Desk" + std::to_string(n++);
    std::vector<std::string> settings = {"smtp-server=" + smtp.host() + ":" + std::to_string(smtp.port()),
                                         "email=alice@example.org"};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    AddAccount(profile, alice, settings);
    Result sent = Session(profile, {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\""}, false);
    ASSERT_EQ(sent.status, 0) << sent.all();
    ASSERT_EQ(smtp.messageCount(), 1);
    bool tls = false, loggedIn = false;
    for (const auto& e : smtp.events()) {
      if (e.name == "data") tls = e.get("tls") == "1";
      if (e.name == "auth") loggedIn = e.get("success") == "1";
    }
    EXPECT_EQ(tls, c.starttls || c.implicitTls);
    EXPECT_EQ(loggedIn, c.settings.size() > 1);
  }

  Result unresolved = [&] {
    AddAccount("Nowhere", alice, {"smtp-server=nohost.invalid:2525", "smtp-security=None", "email=alice@example.org"});
    return Session("Nowhere", {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\""}, false);
  }();
  EXPECT_EQ(unresolved.status, 1) << unresolved.all();
  EXPECT_TRUE(Has(unresolved.err, "sending \"Lunch on Friday\" failed: cannot connect to the SMTP server "
                                  "nohost.invalid:2525: cannot resolve nohost.invalid"))
      << unresolved.err;
  EXPECT_TRUE(Has(unresolved.err, "; check the account's smtp-server setting")) << unresolved.err;
  EXPECT_FALSE(Has(unresolved.err, "Host unreachable")) << unresolved.err;

  ASSERT_EQ(Run({"profile", "create", "Refused"}).status, 0);
  const std::pair<std::string, std::string> refused[] = {
      {Host(), "smtp.example.org:0"}, {Host(), "smtp.example.org:65536"}, {Host(), "smtp.example.org:smtp"},
      {Host() + ":0", ""}};
  for (const auto& [imap, smtp] : refused) {
    SCOPED_TRACE(imap + " " + smtp);
    Result added = Run({"-p", "Refused", "service", "add", "MSARV", "server=" + imap, "smtp-server=" + smtp,
                        "0x6604001E=" + alice.user, "0x6602001E=@stdin"},
                       alice.password + "\n");
    EXPECT_EQ(added.status, 1) << added.all();
    EXPECT_TRUE(Has(added.err, "is not a number from 1 to 65535; the service was not added")) << added.err;
  }
  EXPECT_EQ(Run({"-p", "Refused", "service", "list"}).out,
            "(no services: \"service add MSARV ...\" adds an account, \"help service\" says how)\n");
}

// A wrong SMTP security setting is refused when the account is added or configured, in words,
// not found by the first send a minute later: TLS asked on a port that expects it from the
// start (which never greets), STARTTLS asked of a server that offers none.
TEST_F(SyncRoadTest, AWrongSmtpSecuritySettingIsRefusedWhenTheAccountIsSetUpInWords) {
  CyrusAccount alice = cyrus_->addUser("alice");
  arvolin::testing::SmtpServerOptions implicitTls, plain;
  implicitTls.port = 2465;
  implicitTls.implicitTls = true;
  plain.port = 2525;
  plain.instance = 1;
  arvolin::testing::SmtpTestServer sslServer, plainServer;
  std::string error;
  ASSERT_TRUE(sslServer.start(implicitTls, &error)) << error;
  ASSERT_TRUE(plainServer.start(plain, &error)) << error;
  const std::string ssl = sslServer.host() + ":" + std::to_string(sslServer.port());
  const std::string clear = plainServer.host() + ":" + std::to_string(plainServer.port());

  ASSERT_EQ(Run({"profile", "create", "Desk"}).status, 0);
  auto add = [&](const std::vector<std::string>& smtp) {
    std::vector<std::string> args = {"-p",
                                     "Desk",
                                     "service",
                                     "add",
                                     "MSARV",
                                     "server=" + Host(),
                                     "0x6604001E=" + alice.user,
                                     "0x6602001E=@stdin",
                                     "email=alice@example.org"};
    args.insert(args.end(), smtp.begin(), smtp.end());
    return Run(args, alice.password + "\n");
  };
  Result silent = add({"smtp-server=" + ssl, "smtp-security=TLS"});
  EXPECT_EQ(silent.status, 1) << silent.all();
  EXPECT_TRUE(Has(silent.err, "Outgoing mail server: \"" + ssl + "\": no greeting from " + ssl +
                                  " within 15 s \u2014 this port speaks TLS from the start: set smtp-security SSL"))
      << silent.err;
  EXPECT_TRUE(Has(Run({"-p", "Desk", "service", "list"}).out, "(no services: ")) << "nothing is kept";

  Result added = add({"smtp-server=" + ssl, "smtp-security=SSL", "smtp-validate=no"});
  ASSERT_EQ(added.status, 0) << added.all();
  Result noStartTls = Run({"-p", "Desk", "service", "configure", "MSARV", "smtp-server=" + clear, "smtp-security=TLS"});
  EXPECT_EQ(noStartTls.status, 1) << noStartTls.all();
  EXPECT_TRUE(Has(noStartTls.err, "Outgoing mail server: \"" + clear +
                                      "\": the server offers no STARTTLS, and smtp-security TLS requires it; set "
                                      "smtp-security None to send without encryption, or SSL for port 465"))
      << noStartTls.err;
  EXPECT_TRUE(Has(Run({"-p", "Desk", "service", "list"}).out, ssl)) << "the setting stays as it was";
  Result configured =
      Run({"-p", "Desk", "service", "configure", "MSARV", "smtp-server=" + clear, "smtp-security=None"});
  EXPECT_EQ(configured.status, 0) << configured.all();
}

// The IMAP server on a port that is not its own (Cyrus behind a relay): the login is tested
// there when the account is added, and the folders come from there; a server name that does
// not resolve is refused in words.
TEST_F(SyncRoadTest, TheImapServerIsReachedOnThePortItsNameGives) {
  CyrusAccount alice = cyrus_->addUser("alice");
  arvolin::testing::ScriptServer relay;
  std::string error;
  const std::string address = arvolin::testing::loopbackAddressForProcess(1);
  ASSERT_TRUE(relay.startOnPort({"/usr/bin/python3", SourceFile("tests/client/port_relay.py"), "--host", address,
                                 "--to", Host() + ":143"},
                                1143, &error))
      << error;
  // The certificate names the server's own address, not the relay's.
  AddAccount("Desk", alice, {"server=" + address + ":" + std::to_string(relay.port()), "imap-validate=no"});
  std::map<std::string, std::string> folders = Folders("Desk");
  EXPECT_TRUE(folders.count("Calendar") && folders.count("Contacts")) << last_.out;
  EXPECT_TRUE(ServerFolders(alice).count("INBOX.Calendar"));

  ASSERT_EQ(Run({"profile", "create", "Nowhere"}).status, 0);
  Result added = Run({"-p", "Nowhere", "service", "add", "MSARV", "server=nohost.invalid:993", "--security", "SSL",
                      "0x6604001E=" + alice.user, "0x6602001E=@stdin"},
                     alice.password + "\n");
  EXPECT_EQ(added.status, 1) << added.all();
  EXPECT_TRUE(Has(added.err, "error: service: cannot resolve nohost.invalid")) << added.err;
  EXPECT_FALSE(Has(added.all(), "Host unreachable")) << added.all();
}

// Changes made right before the client ends, by a person's one-shot command line: the queue
// program carries them out after the client has gone. With the server down the client says
// what waits, and the next logon delivers it.
class ClientEndRoadTest : public RoadWorld {
 protected:
  // Polls the server until check holds, for a minute at most.
  bool ServerShows(const std::function<bool()>& check) {
    for (int i = 0; i < 120; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }
};

TEST_F(ClientEndRoadTest, ChangesMadeRightBeforeTheClientEndsReachTheServer) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Result r = Run({"logon", "Desk", ";", "new", "note", "Notes", "Subject=n5", ";", "mkdir", "Folder5", ";", "new",
                  "task", "Tasks", "Subject=t5"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_FALSE(Has(r.all(), "wait for the server")) << r.all();
  // Groupware items carry their fields in their Kolab document: one of each is there.
  EXPECT_TRUE(ServerShows([&] {
    return ServerFolders(alice).count("INBOX.Folder5") &&
           SplitLines(Peer(alice, {"messages", "INBOX.Tasks"})).size() == 1 &&
           SplitLines(Peer(alice, {"messages", "INBOX.Notes"})).size() == 1;
  })) << "with no client left";
}

TEST_F(ClientEndRoadTest, WhatCannotReachTheServerBeforeTheClientEndsIsNamedAndGoesLater) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  Result r = Run({"logon", "Desk", ";", "new", "task", "Tasks", "Subject=t6"});
  const bool resumed = cyrus_->resume(&error);
  ASSERT_TRUE(resumed) << error;
  EXPECT_EQ(r.status, 0) << r.all();
  // One promise only: what the session said of its wait ends with the session.
  EXPECT_TRUE(Has(r.out, "1 change waits for the server, which cannot be reached now; it stays on this computer: the "
                         "queue program stops trying as the client ends, and it goes to the server at the next logon"))
      << r.all();
  ASSERT_EQ(Session("Desk", {}).status, 0);
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Tasks"})).size(), 1u);
}

// Groupware items that cannot be read on this machine (a document the converter refuses, an
// installation without its Kolab map files) still show, kept as they came from the server.
class UnreadableItemRoadTest : public RoadWorld {};

TEST_F(UnreadableItemRoadTest, ItemsThatCannotBeReadShowAsTheyCame) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  ASSERT_EQ(Session("Desk", {"new contact Contacts GivenName=Ann Surname=Lee \"DisplayName=Ann Lee\""}).status, 0);
  const std::string broken = File("broken.eml");
  std::ofstream(broken, std::ios::binary)
      << "From: bob@example.org\r\nSubject: broken\r\nX-Kolab-Type: application/x-vnd.kolab.contact\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"k\"\r\n\r\n--k\r\nContent-Type: text/plain"
         "\r\n\r\nKolab item.\r\n--k\r\nContent-Type: application/x-vnd.kolab.contact; name=\"kolab.xml\"\r\n\r\n"
         "<contact version='1.0'><uid>x\r\n--k--\r\n";
  Peer(alice, {"append", "INBOX.Contacts", broken});

  // The laptop's installation has lost its map files.
  const std::filesystem::path data = File("data-without-maps");
  std::filesystem::copy(SourceFile("data"), data, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().rfind("map_xml_", 0) == 0) std::filesystem::remove(e.path());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const std::string path = data.string();
  RegSetValueExA(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>(path.size() + 1));
  RegCloseKey(key);

  Result r = Session("Laptop", {"ls Contacts", "wait-idle 60", "show Contacts broken"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "attachment 0: \"message.eml\" message/rfc822")) << r.out;
  EXPECT_TRUE(Has(r.out, "could not be read completely")) << r.out;
  StoreFile file(StoreFileOf("Laptop"));
  EXPECT_EQ(file.Messages(file.Folder("Contacts").get()).size(), 2u) << "both items show";
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Contacts"})).size(), 2u) << "and the server keeps both";
}


// A mail of 100 MB (a long text and an attachment) put here reaches the server whole, as
// Python's email package reads it, and a second machine fetches the server's copy (the text
// again inside winmail.dat makes it larger than the mail) down whole: through the real bus
// daemon at its default limits.
class LargeMailRoadTest : public RoadWorld {};

// Under AddressSanitizer every byte costs several times over while the rest of the suite runs
// beside it: the mail is of 12 MB there (clang names the sanitizer only through __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define ROAD_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROAD_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(ROAD_TEST_UNDER_ASAN)
constexpr std::size_t kLargeMailBytes = std::size_t{12} << 20;
#else
constexpr std::size_t kLargeMailBytes = std::size_t{100} << 20;
#endif

std::string LargeBinary(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed >> 32);
  }
  return out;
}

std::string Base64Lines(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() / 57 * 78 + 80);
  for (std::size_t i = 0; i < bytes.size(); i += 57) {
    const std::size_t end = std::min(bytes.size(), i + 57);
    for (std::size_t j = i; j < end; j += 3) {
      const auto b = [&](std::size_t k) { return k < end ? static_cast<unsigned char>(bytes[k]) : 0u; };
      const unsigned v = b(j) << 16 | b(j + 1) << 8 | b(j + 2);
      out += kAlphabet[v >> 18 & 63];
      out += kAlphabet[v >> 12 & 63];
      out += j + 1 < end ? kAlphabet[v >> 6 & 63] : '=';
      out += j + 2 < end ? kAlphabet[v & 63] : '=';
    }
    out += "\r\n";
  }
  return out;
}

// The digest lines of road_peer.py without their UID.
std::multiset<std::string> PartDigests(const std::string& lines) {
  std::multiset<std::string> out;
  for (const std::string& line : SplitLines(lines)) out.insert(line.substr(line.find(' ') + 1));
  return out;
}

TEST_F(LargeMailRoadTest, AMailOf100MBGoesUpWholeAndASecondMachineFetchesItDownWhole) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  // Seven tenths text, the rest an attachment in base64.
  std::string text;
  test_support::AppendLargeText(text, kLargeMailBytes / 10 * 7, 88172645463325252ull);
  const std::string attachment = LargeBinary(kLargeMailBytes / 10 * 3 / 4 * 3, 2463534242ull);
  const std::string path = File("large.eml");
  {
    std::ofstream mail(path, std::ios::binary);
    mail << "From: Ann Lee <ann@example.org>\r\nTo: alice@example.org\r\nSubject: Large\r\n"
            "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
         << text << "\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
         << "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         << Base64Lines(attachment) << "--b1--\r\n";
  }
  Result put = Script({"logon Desk", "put Inbox " + path, "wait-idle 600"}, "", 600);
  ASSERT_EQ(put.status, 0) << put.all();

  // The server holds the mail as it was put: every part of it, and nothing more.
  std::multiset<std::string> sent = PartDigests(Peer(alice, {"file-digests", path}));
  std::multiset<std::string> stored = PartDigests(Peer(alice, {"digests", "INBOX.Inbox"}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(stored, sent);

  Result fetched = Script({"logon Laptop", "sync --folders Inbox --stall 120", "show Inbox 1", "show Inbox 1 --full",
                           "save Inbox 1 data.bin " + File("saved.bin")},
                          "", 600);
  ASSERT_EQ(fetched.status, 0) << fetched.all().substr(0, 4000);
  EXPECT_TRUE(Has(fetched.out, "Subject: Large\n")) << fetched.out.substr(0, 4000);
  EXPECT_TRUE(Has(fetched.out, "attachment 0: \"data.bin\" application/octet-stream, " +
                                   std::to_string(attachment.size()) + " bytes\n"))
      << fetched.out.substr(0, 4000);
  // The text as the show prints it: as lines, the last line end left off; at first its start and
  // the way to all of it, then whole.
  std::string body;
  body.reserve(text.size());
  for (std::size_t i = 0; i + 2 < text.size(); ++i)
    if (!(text[i] == '\r' && text[i + 1] == '\n')) body += text[i];
  const std::size_t at = fetched.out.find("Body: ");
  ASSERT_NE(at, std::string::npos);
  const std::string hint = "\n(shown: the first 1048576 of " + std::to_string(text.size()) +
                           " characters of the text; show Inbox 1 --full prints it whole)\n";
  const std::size_t cut = fetched.out.find(hint, at);
  ASSERT_NE(cut, std::string::npos) << fetched.out.substr(0, 4000);
  EXPECT_TRUE(body.compare(0, cut - at - 6, fetched.out, at + 6, cut - at - 6) == 0) << "the text's start differs";
  const std::size_t whole = fetched.out.find("Body: ", cut);
  ASSERT_NE(whole, std::string::npos);
  const std::size_t end = fetched.out.find("\n> save Inbox 1 data.bin ", whole);
  ASSERT_NE(end, std::string::npos) << fetched.out.substr(fetched.out.size() - std::min<size_t>(fetched.out.size(), 2000));
  EXPECT_TRUE(fetched.out.compare(whole + 6, end + 1 - (whole + 6), body + "\n") == 0) << "the text differs";
  // Saved by the person, the attachment is the sender's bytes.
  EXPECT_TRUE(Read(File("saved.bin")) == attachment) << Read(File("saved.bin")).size() << " bytes of " << attachment.size();

  // The attachment's bytes in the second machine's store.
  StoreFile store(StoreFileOf("Laptop"));
  ComPtr<IMAPIFolder> inbox = store.Folder("Inbox");
  ASSERT_TRUE(inbox);
  std::vector<ComPtr<IMessage>> messages = store.Messages(inbox.get());
  ASSERT_EQ(messages.size(), 1u);
  ComPtr<IAttach> attach;
  ASSERT_EQ(messages[0]->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
  ComPtr<IStream> data;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(data.Out())),
            S_OK);
  std::string bytes;
  char chunk[1 << 16];
  for (ULONG n = 0; SUCCEEDED(data->Read(chunk, sizeof chunk, &n)) && n > 0;) bytes.append(chunk, n);
  EXPECT_TRUE(bytes == attachment) << bytes.size() << " bytes of " << attachment.size();
}

}  // namespace
}  // namespace client_test

// The whole road, as people use it: arvolin-client with the system's provider, the queue
// program dravix started by a private bus, Cyrus (with and without the legacy annotation
// commands), aiosmtpd for sending; what the server holds is read by another IMAP client
// (road_peer.py, Python's imaplib and email package), never by the system itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "ProviderWorld.h"
#include "StoreFile.h"
#include "client/ItemFields.h"
#include "client/PropText.h"
#include "platform/win/error.h"
#include "platform/win/library.h"
#include "platform/win/registry.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/smtp/SmtpTestServer.h"

namespace client_test {
namespace {

using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using Lines = std::vector<std::string>;

Lines SplitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The folder paths that the client's "folders" shows, "Parent/Child", with the class in
// brackets when the folder has one.
std::map<std::string, std::string> LocalTree(const std::string& foldersOutput) {
  std::map<std::string, std::string> out;
  std::vector<std::string> stack;
  for (const std::string& line : SplitLines(foldersOutput)) {
    size_t items = line.rfind(" items, ");
    if (items == std::string::npos || line.rfind("> ", 0) == 0) continue;
    size_t indent = line.find_first_not_of(' ');
    std::string rest = line.substr(indent, line.rfind("  ", items) - indent);
    std::string cls;
    if (size_t open = rest.find("  ["); open != std::string::npos) {
      cls = rest.substr(open + 3, rest.size() - open - 4);
      rest.resize(open);
    }
    stack.resize(indent / 2);
    stack.push_back(rest);
    std::string path;
    for (const std::string& p : stack) path += (path.empty() ? "" : "/") + p;
    out[path] = cls;
  }
  return out;
}

// Folders of a new store that stay on this machine.
const std::set<std::string> kLocalOnly = {"Outbox",        "Deleted Items",           "Junk E-mail",
                                          "Sync Issues",   "Sync Issues/Conflicts",   "Sync Issues/Local Failures",
                                          "Sync Issues/Server Failures"};

// A mail as another program writes it.
std::string WriteMail(const std::string& path, const std::string& subject, const std::string& to) {
  std::ofstream(path, std::ios::binary) << "From: Ann Lee <ann@example.org>\r\nTo: " << to << "\r\nSubject: " << subject
                                        << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee you at noon.\r\n";
  return path;
}

class RoadTest : public ProviderWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    env_["TZ"] = "Europe/Berlin";
  }

  // The server as the account's profile names it: with or without the annotation commands.
  const std::string& Host() const { return cyrus_->host(GetParam()); }
  bool Annotations() const { return GetParam(); }

  // A machine-wide setting of the system (HKLM), as an administrator sets it.
  void Setting(const char* name, DWORD value) {
    ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    ::unsetenv("ARVOLIN_REGISTRY");
  }

  // A profile with the account, as a person adds it (the password on standard input).
  void AddAccount(const std::string& profile, const CyrusAccount& account, const std::vector<std::string>& more = {}) {
    ASSERT_EQ(Run({"profile", "create", profile}).status, 0);
    std::vector<std::string> args = {"-p", profile, "service", "add", "MSARV", "PR_DISPLAY_NAME=" + profile,
                                     "0x6701001E=" + Host(), "0x6604001E=" + account.user, "0x6602001E=@stdin"};
    args.insert(args.end(), more.begin(), more.end());
    Result added = Run(args, account.password + "\n");
    ASSERT_EQ(added.status, 0) << added.all();
  }

  // The client on a profile: logon, the commands, then until the queue program is done.
  Result Session(const std::string& profile, const Lines& commands, bool waitIdle = true) {
    Lines script = {"logon " + profile};
    script.insert(script.end(), commands.begin(), commands.end());
    if (waitIdle) script.push_back("wait-idle 120");
    return Script(script);
  }
  // The client's "folders" after a logon (and after the queue program is done).
  std::map<std::string, std::string> Folders(const std::string& profile) {
    Result r = Session(profile, {"wait-idle 120", "folders"}, false);
    last_ = r;
    EXPECT_EQ(r.status, 0) << r.all();
    return LocalTree(r.out.substr(r.out.rfind("> folders")));
  }

  std::string Peer(const CyrusAccount& account, const Lines& args) {
    Lines all = {SourceFile("tests/client/road_peer.py"), Host(), account.user};
    all.insert(all.end(), args.begin(), args.end());
    env_["IMAP_PASSWORD"] = account.password;
    Result r = RunProgram("/usr/bin/python3", all);
    env_.erase("IMAP_PASSWORD");
    EXPECT_EQ(r.status, 0) << r.all();
    return r.out;
  }
  // The server's folders: name -> "KIND[ subscribed]".
  std::map<std::string, std::string> ServerFolders(const CyrusAccount& account) {
    std::map<std::string, std::string> out;
    for (const std::string& line : SplitLines(Peer(account, {"folders"}))) {
      size_t tab = line.find('\t');
      out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }
  // A folder kind as this server keeps it: the annotation's kind, or the configuration
  // message's class.
  std::string Kind(const char* annotation, const char* folderClass) const {
    return Annotations() ? annotation : folderClass;
  }

  // The local store file of a profile (named after it by the provider).
  std::string StoreFileOf(const std::string& profile) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(File("appdata"), ec))
      if (e.path().extension() == ".pst" && e.path().filename().string().rfind(profile + "_", 0) == 0)
        return e.path().string();
    ADD_FAILURE() << "no store file of " << profile;
    return {};
  }
  // The values of the named fields (fields.ini) of each item of a folder, by the first field's
  // value (a contact has no subject of its own on the server).
  std::map<std::string, std::map<std::string, std::string>> Items(const std::string& profile, const std::string& folder,
                                                                  const std::vector<std::string>& names) {
    client::ItemFields table = client::ItemFields::Load(SourceFile("data/fields.ini"));
    StoreFile file(StoreFileOf(profile));
    std::map<std::string, std::map<std::string, std::string>> out;
    ComPtr<IMAPIFolder> f = file.Folder(folder);
    if (!f) return out;
    for (ComPtr<IMessage>& m : file.Messages(f.get())) {
      std::map<std::string, std::string> values;
      for (const std::string& name : names) {
        const client::ItemField* field = table.Find(name);
        if (!field) ADD_FAILURE() << name;
        LPSPropValue v = nullptr;
        if (!field || FAILED(HrGetOneProp(m.get(), table.Resolve(m.get(), *field), &v))) continue;
        values[name] = client::FormatPropValue(*v, 256);
        MAPIFreeBuffer(v);
      }
      out[values[names.front()]] = values;
    }
    return out;
  }

  // bob's calendar shared with alice, each with a profile that has logged on once; the path of
  // the calendar in alice's tree after her next logon.
  std::string ShareCalendar(const CyrusAccount& bob, const CyrusAccount& alice) {
    AddAccount("Bob", bob);
    AddAccount("Alice", alice);
    EXPECT_EQ(Session("Bob", {}).status, 0);
    EXPECT_EQ(Session("Alice", {}).status, 0);
    Peer(bob, {"setacl", "INBOX.Calendar", alice.user, "lrswipkxtecda"});
    std::map<std::string, std::string> local = Folders("Alice");
    const std::string owner = "Shared Folders/" + bob.user;
    EXPECT_TRUE(local.count(owner)) << "the server's \"user\" folder shows as Shared Folders\n" << last_.out;
    for (const auto& [path, cls] : local)
      if (path.rfind(owner + "/Calendar", 0) == 0) {
        if (Annotations()) {
          EXPECT_EQ(cls, "IPF.Appointment");
        }
        return path;
      }
    ADD_FAILURE() << "bob's calendar is not in alice's tree\n" << last_.out;
    return {};
  }

  Result last_;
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
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Contacts"})).size(), 1u) << "one copy on the server";
}

// A message to two recipients goes out once to each through the SMTP server, as plain
// Internet mail, and is kept in Sent Items here and on the server.
TEST_P(RoadTest, ASubmittedMessageReachesEachRecipientOnceAndIsKeptInSentItems) {
  arvolin::testing::SmtpTestServer smtp;
  std::string error;
  ASSERT_TRUE(smtp.start({}, &error)) << error;
  CyrusAccount alice = cyrus_->addUser("alice");
  // The test server offers neither TLS nor a login: the account sends in the clear.
  AddAccount("Desk", alice,
             {"0x6706001E=" + smtp.host(), "0x67070003=1", "0x6611001E=alice@example.org", "0x6610001E=Alice"});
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
  EXPECT_TRUE(Has(sent.out, "Lunch on Friday")) << sent.out;
  std::string onServer = Peer(alice, {"messages", "INBOX.Sent Items"});
  EXPECT_EQ(SplitLines(onServer).size(), 1u) << onServer;
  EXPECT_TRUE(Has(onServer, "Lunch on Friday")) << onServer;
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

}  // namespace
}  // namespace client_test

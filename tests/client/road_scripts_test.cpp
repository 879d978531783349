// Text in every script on the whole road: mail put, sent and received, a meeting request, and
// each groupware kind, with Cyrillic, Greek, CJK and emoji beside text of the ANSI code page.
// What leaves the system is read by Python's imaplib and email package (road_peer.py), also
// what aiosmtpd received; what a profile holds is read from its store file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "RoadWorld.h"
#include "servers/smtp/SmtpTestServer.h"

namespace client_test {
namespace {

// A text as the peer's JSON lines write it.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n' || c == '\r') {
      out += c == '\n' ? "\\n" : "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}
std::string JsonField(const std::string& name, const std::string& text) { return "\"" + name + "\": " + Json(text); }

// A field's value as the store file shows it (RoadWorld::Items).
std::string Shown(const std::string& text) { return "\"" + text + "\""; }

const std::string kSubject = "Отчёт за квартал — 日本 🎉 Ωμέγα";
// The same subject as another program folds it: two encoded words, the first one padded.
const std::string kFoldedSubject =
    "=?utf-8?b?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YI=?=\r\n =?utf-8?b?0LDQuyDigJQg5pel5pysIPCfjokgzqnOvM6tzrPOsQ==?=";
const std::string kBody = "Привет! Καλημέρα, 日本語 🎉 — Straße 10 €\r\n";

// A mail in UTF-8 as another program writes it.
std::string WriteUtf8Mail(const std::string& path) {
  std::ofstream(path, std::ios::binary)
      << "From: =?utf-8?b?0JDQvdC90LAg0JvQuA==?= <anna@example.org>\r\n"
         "To: =?utf-8?b?5bGx55Sw?= <yamada@example.org>, Bob <bob@example.org>\r\n"
         "Subject: "
      << kFoldedSubject
      << "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      << kBody;
  return path;
}

// HTML beside the plain text, and a file whose name is in two scripts.
const std::string kFileName = "Отчёт 日本.txt";
std::string WriteRichMail(const std::string& path) {
  std::ofstream(path, std::ios::binary)
      << "From: Anna <anna@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: =?utf-8?b?zqnOvM6tzrPOsSDml6XmnKw=?=\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
         "--b2\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         "Привет из HTML 🎉\r\n"
         "--b2\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         "<p>Привет из <b>HTML</b> 🎉</p>\r\n"
         "--b2--\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment;\r\n"
         " filename*=utf-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%20%E6%97%A5%E6%9C%AC.txt\r\n\r\ndata\r\n"
         "--b1--\r\n";
  return path;
}

class RoadScriptsTest : public RoadWorld {
 protected:
  // The account on two machines, the first sending through aiosmtpd.
  void SetUp() override {
    RoadWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(smtp_.start({}, &error)) << error;
    alice_ = cyrus_->addUser("alice");
    AddAccount("Desk", alice_,
               {"0x6706001E=" + smtp_.host(), "0x67070003=1", "0x6611001E=alice@example.org", "0x6610001E=Alice"});
    AddAccount("Laptop", alice_);
  }
  // What aiosmtpd received as its n-th message, read by the email package.
  std::string Received(int n) {
    std::string path = File("received-" + std::to_string(n) + ".eml");
    std::ofstream(path, std::ios::binary) << smtp_.message(n);
    return Peer(alice_, {"file-texts", path});
  }
  // Opens the folders on the second machine until what the server has is there.
  void Fetch(const std::string& profile, const Lines& folders) {
    Lines looks;
    for (const std::string& f : folders) looks.push_back("ls " + f);
    ASSERT_EQ(Session(profile, looks).status, 0);
    ASSERT_EQ(Session(profile, looks).status, 0);
  }

  arvolin::testing::SmtpTestServer smtp_;
  CyrusAccount alice_;
};

// A mail written in UTF-8 by another program, filed here, sent, and read on a second machine.
TEST_F(RoadScriptsTest, AMailInEveryScriptReachesTheServerTheRecipientsAndASecondMachineWhole) {
  const std::string mail = WriteUtf8Mail(File("report.eml"));
  const std::string rich = WriteRichMail(File("rich.eml"));
  Result made = Session("Desk", {"put Inbox " + mail, "put Inbox " + rich, "put Drafts " + mail, "submit Drafts 1",
                                 "put Drafts " + rich, "submit Drafts 1"});
  ASSERT_EQ(made.status, 0) << made.all();

  std::string html = "{\"type\": \"text/html\", \"file\": \"\", \"text\": " + Json("<p>Привет из <b>HTML</b> 🎉</p>");
  std::string file = JsonField("file", kFileName) + ", \"text\": \"data\"";
  for (const std::string& where : {std::string("server"), std::string("recipients")}) {
    SCOPED_TRACE(where);
    std::string seen = where == "server" ? Peer(alice_, {"texts", "INBOX.Inbox"}) : Received(1) + Received(2);
    EXPECT_TRUE(Has(seen, JsonField("subject", kSubject))) << seen;
    EXPECT_TRUE(Has(seen, JsonField("from", "Анна Ли <anna@example.org>"))) << seen;
    EXPECT_TRUE(Has(seen, JsonField("to", "山田 <yamada@example.org>, Bob <bob@example.org>"))) << seen;
    EXPECT_TRUE(Has(seen, "{\"type\": \"text/plain\", \"file\": \"\", \"text\": " + Json(kBody) + "}")) << seen;
    EXPECT_TRUE(Has(seen, JsonField("subject", "Ωμέγα 日本"))) << seen;
    EXPECT_TRUE(Has(seen, Json("Привет из HTML 🎉"))) << seen;
    if (where == "recipients") {
      EXPECT_TRUE(Has(seen, html)) << seen;  // rich content stays in TNEF on the server
    }
    EXPECT_TRUE(Has(seen, file)) << seen;
  }

  // Each draft was taken out as it went, before its server copy's UID came back: each went once
  // and neither is left on the server.
  EXPECT_EQ(smtp_.messageCount(), 2);
  const std::string drafts = Peer(alice_, {"messages", "INBOX.Drafts"});
  EXPECT_FALSE(Has(drafts, "|")) << drafts;

  Fetch("Laptop", {"Inbox"});
  auto laptop = Items("Laptop", "Inbox", {"Subject", "Body"});
  ASSERT_EQ(laptop.size(), 2u);
  EXPECT_EQ(laptop[Shown(kSubject)]["Body"], Shown(kBody));
  EXPECT_EQ(laptop[Shown("Ωμέγα 日本")]["Body"], Shown("Привет из HTML 🎉"));
}

// Mail another program put on the server in UTF-8, KOI8-R and ISO-8859-1: here it reads as the
// sender wrote it, and a copy made here goes back to the server whole.
TEST_F(RoadScriptsTest, MailArrivingInAnyCharsetReadsAsWrittenAndGoesBackWhole) {
  struct Arriving {
    const char* subject;
    const char* charset;
    std::string bytes;
    std::string text;
  } arriving[] = {
      {"utf8", "utf-8", kBody, kBody},
      {"koi8", "koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4\r\n", "Привет\r\n"},
      {"latin1", "iso-8859-1", "Gr\xfc\xdf" "e aus K\xf6ln\r\n", "Grüße aus Köln\r\n"},
  };
  ASSERT_EQ(Session("Desk", {}).status, 0);  // the first logon makes the server's folders
  for (const Arriving& a : arriving) {
    std::string path = File(std::string(a.subject) + ".eml");
    std::ofstream(path, std::ios::binary) << "From: Anna <anna@example.org>\r\nTo: alice@example.org\r\nSubject: "
                                          << a.subject << "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset="
                                          << a.charset << "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                                          << a.bytes;
    Peer(alice_, {"append", "INBOX.Inbox", path});
  }
  Fetch("Desk", {"Inbox"});
  auto desk = Items("Desk", "Inbox", {"Subject", "Body"});
  ASSERT_EQ(desk.size(), 3u);
  for (const Arriving& a : arriving) EXPECT_EQ(desk[Shown(a.subject)]["Body"], Shown(a.text)) << a.subject;

  Result copied = Session("Desk", {"mkdir Keep", "copy Inbox 1 Keep", "copy Inbox 2 Keep", "copy Inbox 3 Keep"});
  ASSERT_EQ(copied.status, 0) << copied.all();
  std::string kept = Peer(alice_, {"texts", "INBOX.Keep"});
  for (const Arriving& a : arriving)
    EXPECT_TRUE(Has(kept, "{\"type\": \"text/plain\", \"file\": \"\", \"text\": " + Json(a.text) + "}")) << kept;
}

// One mail addressed to three contacts, named in three scripts (one name a Latin-1 text that
// a narrow string holds, beside names only wide text holds; one with a comma, one with
// quotes): each recipient keeps their name as the recipients read it.
TEST_F(RoadScriptsTest, AMailToSeveralContactsNamesEachInTheirOwnScript) {
  const struct {
    const char* name;
    const char* address;
    const char* field;
  } people[] = {
      {"Петров, Борис", "one@example.org", "To"},
      {"二番目 😀", "two@example.org", "Cc"},
      {"Jörg \"J\" Müller", "three@example.org", "To"},
  };
  std::ofstream(File("draft.eml"), std::ios::binary)
      << "From: Alice <alice@example.org>\r\nSubject: Three\r\nContent-Type: text/plain\r\n\r\nSee you.\r\n";
  Lines commands;
  for (const auto& p : people)
    commands.push_back(std::string("new contact Contacts 'DisplayName=") + p.name + "' 'Email1DisplayName=" + p.name +
                       "' Email1Address=" + p.address);
  commands.push_back("put Drafts " + File("draft.eml"));
  for (const auto& p : people)
    commands.push_back(std::string("address Drafts Three Contacts '") + p.name + "' 1" +
                       (std::string(p.field) == "Cc" ? " --cc" : ""));
  commands.push_back("submit Drafts Three");
  Result sent = Session("Desk", commands);
  ASSERT_EQ(sent.status, 0) << sent.all();
  ASSERT_EQ(smtp_.messageCount(), 1);

  const std::string path = File("three.eml");
  std::ofstream(path, std::ios::binary) << smtp_.message(1);
  std::multiset<std::string> expected;
  for (const auto& p : people) expected.insert(std::string(p.field) + " | " + p.name + " | " + p.address);
  const Lines read = SplitLines(Peer(alice_, {"file-people", path}));
  EXPECT_EQ(std::multiset<std::string>(read.begin(), read.end()), expected) << smtp_.message(1);
}

// A meeting request made from a mail goes out as iCalendar with its subject and text whole.
TEST_F(RoadScriptsTest, AMeetingRequestSendsItsSummaryAndDescriptionWhole) {
  Result sent = Session("Desk", {"put Drafts " + WriteUtf8Mail(File("meeting.eml")),
                                 "set Drafts 1 PR_MESSAGE_CLASS=IPM.Schedule.Meeting.Request "
                                 "CalStart=2031-03-04T09:00Z CalEnd=2031-03-04T10:00Z \"Location=Zürich, Ωmega 会議室\"",
                                 "submit Drafts 1"});
  ASSERT_EQ(sent.status, 0) << sent.all();
  ASSERT_EQ(smtp_.messageCount(), 1);
  std::string seen = Received(1);
  EXPECT_TRUE(Has(seen, JsonField("summary", kSubject))) << seen;
  EXPECT_TRUE(Has(seen, JsonField("description", "Привет! Καλημέρα, 日本語 🎉 — Straße 10 €\n"))) << seen;
  EXPECT_TRUE(Has(seen, JsonField("location", "Zürich, Ωmega 会議室"))) << seen;
}

// Each groupware kind with fields in every script, made and changed here: the server's Kolab
// documents and the second machine hold every character.
TEST_F(RoadScriptsTest, GroupwareItemsInEveryScriptReachTheServerAndASecondMachineWhole) {
  Result made = Session(
      "Desk",
      {"new contact Contacts GivenName=Zoë Surname=Łukasiewicz \"DisplayName=Zoë Łukasiewicz\" "
       "\"CompanyName=株式会社 山田 🎉\"",
       "new contact Contacts GivenName=太郎 Surname=山田 \"DisplayName=山田 太郎\"",
       "new note Notes \"Subject=Σημείωση 🎉\" \"Body=Καλημέρα κόσμε — 日本語\"",
       "new appointment Calendar \"Subject=会議 Встреча 🎉\" \"Location=Zürich, Ωmega\" CalStart=2031-03-04T09:00Z "
       "CalEnd=2031-03-04T10:00Z \"Body=Повестка: 日本\"",
       "new task Tasks \"Subject=Задача 🎯\" \"Body=Δοκιμή\"",
       "new journal Journal \"Subject=日誌 Журнал\" \"Body=🎉 Straße, Ωμέγα\"",
       "set Notes 1 \"Body=Ελληνικά, 中文 and €\""});
  ASSERT_EQ(made.status, 0) << made.all();

  // Here: a contact without a subject is filed under its whole name.
  auto contacts = Items("Desk", "Contacts", {"DisplayName", "Subject"});
  EXPECT_EQ(contacts[Shown("Zoë Łukasiewicz")]["Subject"], Shown("Zoë Łukasiewicz"));
  EXPECT_EQ(contacts[Shown("山田 太郎")]["Subject"], Shown("山田 太郎"));

  const std::pair<const char*, std::vector<std::string>> onServer[] = {
      {"INBOX.Contacts", {"Zoë", "Łukasiewicz", "株式会社 山田 🎉", "太郎", "山田 太郎"}},
      {"INBOX.Notes", {"Σημείωση 🎉", "Ελληνικά, 中文 and €"}},
      {"INBOX.Calendar", {"会議 Встреча 🎉", "Zürich, Ωmega", "Повестка: 日本"}},
      {"INBOX.Tasks", {"Задача 🎯", "Δοκιμή"}},
      {"INBOX.Journal", {"日誌 Журнал", "🎉 Straße, Ωμέγα"}},
  };
  for (const auto& [folder, texts] : onServer) {
    std::string documents = Peer(alice_, {"texts", folder});
    for (const std::string& text : texts) EXPECT_TRUE(Has(documents, text)) << folder << ": " << text << "\n" << documents;
  }

  Fetch("Laptop", {"Contacts", "Notes", "Calendar", "Tasks", "Journal"});
  const std::pair<std::string, std::vector<std::string>> fields[] = {
      {"Contacts", {"DisplayName", "GivenName", "Surname", "CompanyName"}},
      {"Notes", {"Subject", "Body"}},
      {"Calendar", {"Subject", "Location", "Body"}},
      {"Tasks", {"Subject", "Body"}},
      {"Journal", {"Subject", "Body"}},
  };
  for (const auto& [folder, names] : fields) {
    SCOPED_TRACE(folder);
    auto desk = Items("Desk", folder, names), laptop = Items("Laptop", folder, names);
    EXPECT_FALSE(laptop.empty());
    EXPECT_EQ(laptop, desk);
  }
  auto notes = Items("Laptop", "Notes", {"Subject", "Body"});
  EXPECT_EQ(notes[Shown("Σημείωση 🎉")]["Body"], Shown("Ελληνικά, 中文 and €"));
  auto people = Items("Laptop", "Contacts", {"DisplayName", "CompanyName"});
  EXPECT_EQ(people[Shown("Zoë Łukasiewicz")]["CompanyName"], Shown("株式会社 山田 🎉"));
}

// A contact made here without a name of its own is named as every other machine names it from
// the server's copy: its full name from its parts, Chinese, Japanese and Korean names family name
// first without a blank. Both machines list it and find it by that name; a name made of its parts
// follows a part changed here, one of its own stays.
TEST_F(RoadScriptsTest, AContactMadeWithoutANameIsNamedAlikeOnBothMachinesInEveryScript) {
  const struct {
    const char* fields;
    const char* name;
  } contacts[] = {
      {"GivenName=Carl Surname=Cole", "Carl Cole"},
      {"Surname=王 GivenName=小明", "王小明"},
      {"Surname=山田 GivenName=太郎", "山田太郎"},
      {"Surname=김 GivenName=민준", "김민준"},
      {"GivenName=Zoë MiddleName=Anna Surname=Łukasiewicz", "Zoë Anna Łukasiewicz"},
      {"GivenName=Ольга Surname=Иванова", "Ольга Иванова"},
      {"GivenName=Robert Surname=Berg \"DisplayName=Bob Berg\"", "Bob Berg"},
  };
  Lines made;
  for (const auto& c : contacts) made.push_back(std::string("new contact Contacts ") + c.fields);
  made.push_back("set Contacts \"Carl Cole\" Surname=Coleman");
  made.push_back("set Contacts \"Bob Berg\" Surname=Bergman");
  Result desk = Session("Desk", made);
  ASSERT_EQ(desk.status, 0) << desk.all();
  for (const auto& c : contacts)
    EXPECT_TRUE(Has(desk.out, std::string("new contact \"") + c.name + "\" in \"Contacts\"")) << c.name << "\n"
                                                                                              << desk.out;

  Fetch("Laptop", {"Contacts"});
  const std::map<std::string, std::string> names = {{"Carl Coleman", "Coleman"},
                                                    {"王小明", "王"},
                                                    {"山田太郎", "山田"},
                                                    {"김민준", "김"},
                                                    {"Zoë Anna Łukasiewicz", "Łukasiewicz"},
                                                    {"Ольга Иванова", "Иванова"},
                                                    {"Bob Berg", "Bergman"}};
  for (const char* profile : {"Desk", "Laptop"}) {
    SCOPED_TRACE(profile);
    auto listed = Items(profile, "Contacts", {"Subject", "DisplayName", "Surname"});
    EXPECT_EQ(listed.size(), names.size());
    for (const auto& [name, surname] : names) {
      EXPECT_EQ(listed[Shown(name)]["DisplayName"], Shown(name)) << name;
      EXPECT_EQ(listed[Shown(name)]["Surname"], Shown(surname)) << name;
    }
    Lines shows;
    for (const auto& [name, surname] : names) shows.push_back("show Contacts \"" + name + "\"");
    Result shown = Session(profile, shows);
    ASSERT_EQ(shown.status, 0) << shown.all();
    for (const auto& [name, surname] : names) EXPECT_TRUE(Has(shown.out, "DisplayName: " + name + "\n")) << name;
  }
}

// Folders named in every script, made here and by another program: the server holds each under
// its own name (as imaplib lists it, modified UTF-7 decoded), both machines show each, and no two
// names become one; renames and moves carry the names along, and mail filed in such a folder
// reaches the server and the second machine.
TEST_F(RoadScriptsTest, FolderNamesInEveryScriptTravelBothWaysAndNeverCollide) {
  const std::string mail = WriteUtf8Mail(File("report.eml"));
  Result made = Session("Desk", {"mkdir Проекты", "mkdir 日本", "mkdir Контакт", "mkdir \"Ωμέγα 🎉\"",
                                 "mkdir \"Проекты/Отчёт 2024\"", "mkdir Entwürfe", "put Проекты " + mail});
  ASSERT_EQ(made.status, 0) << made.all();
  Peer(alice_, {"create", "INBOX.Документы"});
  Peer(alice_, {"create", "INBOX.Документы.Σημειώσεις 🎉"});
  Result changed = Session("Desk", {"rename 日本 日本語", "move Контакт Проекты"});
  ASSERT_EQ(changed.status, 0) << changed.all();

  std::map<std::string, std::string> server = ServerFolders(alice_);
  std::string listed;
  for (const auto& [name, kind] : server) listed += name + "\t" + kind + "\n";
  for (const char* name : {"INBOX.Проекты", "INBOX.Проекты.Отчёт 2024", "INBOX.Проекты.Контакт", "INBOX.日本語",
                           "INBOX.Ωμέγα 🎉", "INBOX.Entwürfe", "INBOX.Документы", "INBOX.Документы.Σημειώσεις 🎉"})
    EXPECT_TRUE(Has(server[name], "subscribed")) << name << "\n" << listed;
  for (const char* gone : {"INBOX.日本", "INBOX.Контакт"}) EXPECT_FALSE(server.count(gone)) << gone << "\n" << listed;
  EXPECT_FALSE(Has(listed, "?")) << listed;
  std::string filed = Peer(alice_, {"texts", "INBOX.Проекты"});
  EXPECT_TRUE(Has(filed, JsonField("subject", kSubject))) << filed;

  const char* paths[] = {"Проекты", "Проекты/Отчёт 2024", "Проекты/Контакт", "日本語", "Ωμέγα 🎉", "Entwürfe",
                         "Документы", "Документы/Σημειώσεις 🎉"};
  for (const char* profile : {"Desk", "Laptop"}) {
    SCOPED_TRACE(profile);
    std::map<std::string, std::string> local = Folders(profile);
    for (const char* path : paths) EXPECT_TRUE(local.count(path)) << path << "\n" << last_.out;
    for (const char* gone : {"日本", "Контакт"}) EXPECT_FALSE(local.count(gone)) << gone << "\n" << last_.out;
  }
  Fetch("Laptop", {"Проекты"});
  auto laptop = Items("Laptop", "Проекты", {"Subject", "Body"});
  EXPECT_EQ(laptop[Shown(kSubject)]["Body"], Shown(kBody));
}

}  // namespace
}  // namespace client_test

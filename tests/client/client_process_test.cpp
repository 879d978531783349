// arvolin-client used as a person would, as a process of its own, over the pass-through test
// provider; what it stored is read back from the store file with the local store itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "ClientWorld.h"
#include "StoreFile.h"
#include "client/ClientSupport.h"
#include "mail/mimepp.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/pst/pst_test_util.h"
#include "platform/win/codepage.h"
#include "platform/win/window.h"
#include "platform/outlook/extension_host.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "settings/Settings.h"

namespace client_test {
namespace {

using pst_test::getBinary;
using pst_test::getString;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ToHex(const std::string& bytes) { return client::ToHex(bytes); }
std::string ToLowerHex(const std::string& bytes) {
  std::string hex = client::ToHex(bytes);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

std::string Utf8Of(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, CHANGE_PROP_TYPE(tag, PT_UNICODE), &v))) return {};
  std::string out = Utf16ToUtf8(v->Value.lpszW);
  MAPIFreeBuffer(v);
  return out;
}

class ClientProcessTest : public ClientWorld {};

// A profile, the pass-through service, a folder, a message filed from a real .eml file and a
// contact made from fields, listed, shown and moved while the client watches the store.
TEST_F(ClientProcessTest, APersonFilesMailAndAContactAndWatchesTheStoreChange) {
  std::string store = File("store.pst");
  std::vector<std::string> script = MailProfileLines(store);
  script.insert(script.end(), {
      "logon Mail",
      "watch",
      "mkdir Work",
      "put Inbox " + SourceFile("tests/client/data/report.eml"),
      "new contact Contacts GivenName=Ann Surname=Lee \"DisplayName=Ann Lee\" Email1Address=ann@example.org "
      "Birthday=1990-05-17 Categories=\"Friends, Work\"",
      "folders",
      "ls Inbox",
      "show Inbox 1",
      "move Inbox \"Quartalsbericht € Q3\" Work",
      "watch wait 4",
      "ls Work",
      "ls Contacts",
  });
  Result r = Script(script);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "\nWork  0 items, 0 unread\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Inbox  [IPF.Note]  1 item, 1 unread")) << r.out;
  EXPECT_TRUE(Has(r.out, "1  unread  IPM.Note  \"Quartalsbericht € Q3\"  from Jörg Meier")) << r.out;
  EXPECT_TRUE(Has(r.out, "recipient to: Ann Lee <ann@example.org>")) << r.out;
  EXPECT_TRUE(Has(r.out, "recipient cc: Carl <carl@example.org>")) << r.out;
  EXPECT_TRUE(Has(r.out, "attachment 0: \"bericht.pdf\" application/pdf")) << r.out;
  EXPECT_TRUE(Has(r.out, "notification: folder \"Work\" created in \"Top of Personal Folders\"")) << r.out;
  // A move between folders is a copy and a deletion by interface calls, and notified so.
  EXPECT_TRUE(Has(r.out, "notification: message \"Quartalsbericht € Q3\" created in \"Work\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "notification: message deleted in \"Inbox\"")) << r.out;
  EXPECT_TRUE(Has(r.out, "IPM.Contact  \"Ann Lee\"")) << r.out;
  // Creating the profile set the user's mail up: attachments leave with their media type.
  EXPECT_TRUE(Has(Read(File("registry/HKEY_CLASSES_ROOT.reg")),
                  "[HKEY_CLASSES_ROOT\\.pdf]\n\"Content Type\"=\"application/pdf\""));

  // What the client stored, read from the store file by the local store itself.
  StoreFile file(store);
  ASSERT_TRUE(file.get());
  ASSERT_TRUE(file.Folder("Work"));
  EXPECT_TRUE(file.Messages(file.Folder("Inbox").get()).empty());
  auto moved = file.Messages(file.Folder("Work").get());
  ASSERT_EQ(moved.size(), 1u);
  IMessage* msg = moved[0].get();
  EXPECT_EQ(Utf8Of(msg, PR_SUBJECT), "Quartalsbericht € Q3");
  EXPECT_EQ(Utf8Of(msg, PR_SENDER_NAME), "Jörg Meier");
  EXPECT_EQ(Utf8Of(msg, PR_BODY), "Hallo Ann, anbei der Bericht über das dritte Quartal.");
  EXPECT_EQ(getBinary(msg, PR_HTML), "<p>Hallo Ann, anbei der Bericht.</p>");
  ComPtr<IAttach> attach;
  ASSERT_EQ(msg->OpenAttach(0, nullptr, 0, attach.Out()), S_OK);
  std::string pdf = getBinary(attach.get(), PR_ATTACH_DATA_BIN);
  EXPECT_EQ(pdf.substr(0, 8), "%PDF-1.4");
  EXPECT_EQ(pdf.size(), 52u);
  auto contacts = file.Messages(file.Folder("Contacts").get());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(getString(contacts[0].get(), PR_MESSAGE_CLASS), "IPM.Contact");
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_GIVEN_NAME), "Ann");
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_SURNAME), "Lee");
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_SUBJECT), "Ann Lee");
}

// A message to three recipients in the Drafts (no recipients in the last case).
std::string WriteDraft(const std::string& folder, bool withRecipients) {
  std::string path = folder + (withRecipients ? "/draft.eml" : "/lonely.eml");
  std::ofstream(path, std::ios::binary)
      << "From: Ann Lee <ann@example.org>\r\n"
      << (withRecipients ? "To: bob@example.org, Carl <carl@example.org>\r\nCc: dora@example.org\r\n" : "")
      << "Subject: " << (withRecipients ? "Lunch on Friday" : "Note to self") << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAt noon?\r\n";
  return path;
}

ULONG Count(StoreFile& file, const std::string& folder) { return static_cast<ULONG>(file.Messages(file.Folder(folder).get()).size()); }

// submit hands the message to the provider's sending through ISmtpSubmit and finishes it, so
// that it lands in Sent Items; a send that fails leaves it queued for the next spooler pass,
// and a message without recipients is refused with the draft left where it was.
TEST_F(ClientProcessTest, SubmitSendsThroughTheProviderAndFinishesInSentItems) {
  std::string store = File("store.pst");
  std::vector<std::string> setup = MailProfileLines(store);
  setup.insert(setup.end(), {"logon Mail", "put Drafts " + WriteDraft(dir_, true), "put Drafts " + WriteDraft(dir_, false)});
  ASSERT_EQ(Script(setup).status, 0);

  Result r = Script({"logon Mail", "submit Drafts \"Lunch on Friday\"", "ls \"Sent Items\""});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "submitted \"Lunch on Friday\"\nsent \"Lunch on Friday\"")) << r.out;
  EXPECT_EQ(Read(File("sent.txt")), "Lunch on Friday to bob@example.org,carl@example.org,dora@example.org\n");
  {
    StoreFile file(store);
    EXPECT_EQ(Count(file, "Sent Items"), 1u);
    EXPECT_EQ(Count(file, "Outbox"), 0u);
    EXPECT_EQ(Count(file, "Drafts"), 1u) << "the other draft stays";
  }

  r = Script({"logon Mail", "submit Drafts 1", "ls Drafts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "error: submit: \"Note to self\" has no recipients")) << r.err;
  EXPECT_FALSE(Has(r.out, "> ls Drafts")) << "a script stops at its first failure";
  {
    StoreFile file(store);
    EXPECT_EQ(Count(file, "Drafts"), 1u) << "nothing half done: the draft stays";
    EXPECT_EQ(Count(file, "Outbox"), 0u);
  }
}

TEST_F(ClientProcessTest, AFailedSendStaysQueuedUntilTheNextSpoolerPass) {
  std::string store = File("store.pst");
  std::vector<std::string> setup = MailProfileLines(store);
  setup.insert(setup.end(), {"logon Mail", "put Drafts " + WriteDraft(dir_, true)});
  ASSERT_EQ(Script(setup).status, 0);

  env_["ARVOLIN_PASSTHRU_SEND_FAILS"] = "1";
  Result r = Run({"logon", "Mail", ";", "submit", "Drafts", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "sending \"Lunch on Friday\" failed: MAPI_E_NETWORK_ERROR")) << r.err;
  EXPECT_TRUE(Has(r.err, "stays in the Outbox")) << r.err;
  {
    StoreFile file(store);
    auto queued = file.Messages(file.Folder("Outbox").get());
    ASSERT_EQ(queued.size(), 1u);
    LPSPropValue flags = nullptr;
    ASSERT_EQ(HrGetOneProp(queued[0].get(), PR_MESSAGE_FLAGS, &flags), S_OK);
    EXPECT_TRUE(flags->Value.l & MSGFLAG_SUBMIT);
    MAPIFreeBuffer(flags);
    EXPECT_EQ(Count(file, "Sent Items"), 0u);
  }
  EXPECT_TRUE(Read(File("sent.txt")).empty());

  env_.erase("ARVOLIN_PASSTHRU_SEND_FAILS");
  r = Run({"logon", "Mail", ";", "spool", ";", "spool"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "sent \"Lunch on Friday\"")) << r.out;
  // Once it went, the Outbox holds nothing submitted, and nothing is waited for.
  EXPECT_TRUE(Has(r.out, "nothing to send: no mail in the Outbox is submitted")) << r.out;
  StoreFile file(store);
  EXPECT_EQ(Count(file, "Outbox"), 0u);
  EXPECT_EQ(Count(file, "Sent Items"), 1u);
}

// A secret reaches the service from standard input, a file descriptor or the environment,
// and is found neither in the client's output nor anywhere under the registry folder; typed
// on the command line it is refused before anything is made.
TEST_F(ClientProcessTest, SecretsComeFromStdinAFileDescriptorOrTheEnvironmentAndAreNeverShown) {
  const std::string secret = "s3cr3t-Passw0rd";
  ASSERT_EQ(Run({"profile", "create", "Mail"}).status, 0);
  std::string store = "0x6700001E=" + File("store.pst");

  Result refused = Run({"-p", "Mail", "service", "add", "MSARV", store, "0x6602001E=" + secret});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.err, "0x6602001E is a secret: give it as 0x6602001E=@stdin")) << refused.err;
  EXPECT_TRUE(Has(Run({"-p", "Mail", "service", "list"}).out, "(no services: ")) << "nothing was added";

  struct Case {
    const char* source;
    std::string input;
  } cases[] = {{"@stdin", secret + "\n"}, {"@fd:3", ""}, {"@env:MAIL_SECRET", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    env_["MAIL_SECRET"] = secret;
    std::string fd = secret + "\n";
    Result r = Run({"-p", "Mail", "service", "add", "MSARV", store, std::string("0x6602001E=") + c.source}, c.input,
                   std::string(c.source) == "@fd:3" ? &fd : nullptr);
    env_.erase("MAIL_SECRET");
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_FALSE(Has(r.all(), secret));
    // The provider got it: the profile's own reader opens the sealed value.
    Result probe = RunProgram(ARVOLIN_BINARY_DIR "/tests/platform/mapiruntime/profile_probe", {"read", "Mail"});
    EXPECT_TRUE(Has(probe.out, "password=" + secret)) << probe.all();
    std::string registry = ReadTree(File("registry"));
    std::u16string wide = Utf8ToUtf16(secret);
    EXPECT_FALSE(Has(registry, secret));
    EXPECT_FALSE(Has(registry, std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)));
    EXPECT_FALSE(Has(registry, ToHex(secret)));
    EXPECT_FALSE(Has(registry, ToLowerHex(secret)));
    // The service's settings are shown, the secret only as there.
    Result listed = Run({"-p", "Mail", "service", "list"});
    EXPECT_TRUE(Has(listed.out, "\n  password = (set)\n  store file = " + File("store.pst") + "\n")) << listed.out;
    EXPECT_FALSE(Has(listed.all(), secret));
    ASSERT_EQ(Run({"-p", "Mail", "service", "remove", "MSARV"}).status, 0);
  }
}

// Every failure ends the client with a non-zero code and a message that says what failed in
// words: 2 for a command line written wrong, 1 for one that could not be done.
TEST_F(ClientProcessTest, EveryFailureExitsNonZeroWithAClearMessage) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  const std::string longName(10000, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"frobnicate"}, 2, "error: frobnicate: unknown command \"frobnicate\" (\"help\" lists the commands)"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"logon"}, 2, "usage: logon PROFILE"},
      {{"logon", "Mail", "--snyc"}, 2, "error: logon: unknown option \"--snyc\"; usage: logon PROFILE"},
      {{"logon", "Mail", "Work"}, 2, "error: logon: one word too many: \"Work\"; usage: logon PROFILE"},
      {{"logon", "Nobody"}, 1, "error: logon: there is no profile \"Nobody\" (\"profile list\" shows them)"},
      {{"profile", "create", longName}, 1, "a profile name has 1 to 64 characters, not 10000"},
      {{"logon", longName}, 1, "a profile name has 1 to 64 characters, not 10000"},
      {{"ls", "Inbox"}, 1, "error: ls: not logged on: use \"logon PROFILE\" first"},
      {{"profile", "create", "Mail"}, 1, "a profile \"Mail\" exists already"},
      {{"-p", "Mail", "service", "add", "NOSUCH"}, 1, "there is no service \"NOSUCH\" in MAPISVC.INF"},
      {{"-p", "Mail", "service", "add", "MSARV", "PR_NOPE=1"}, 2, "\"PR_NOPE\" is neither a setting of the account"},
      {{"-p", "Mail", "service", "add", "MSARV", "--security", "sometimes"}, 1,
       "imap-security: \"sometimes\" is not one of None, SSL, TLS or \"TLS when possible\""},
      {{"-p", "Mail", "service", "add", "MSARV", "password=hunter2"}, 1, "password is a secret: give it as password=@stdin"},
      {{"-p", "Mail", "service", "add", "MSARV", "0x6700001E=/nonexistent/dir/x.pst"}, 1,
       "configuring the service \"MSARV\" failed"},
      {{"logon", "Mail", ";", "ls", "Nowhere/Deeper"}, 1, "there is no folder \"Nowhere\""},
      {{"logon", "Mail", ";", "show", "Inbox", "7"}, 1, "the folder \"Inbox\" has no item 7 (it has 0)"},
      {{"logon", "Mail", ";", "put", "Inbox", "/nonexistent.eml"}, 1, "cannot read /nonexistent.eml"},
      {{"logon", "Mail", ";", "new", "contact", "Contacts", "ShoeSize=44"}, 1, "\"ShoeSize\" is no field of fields.ini"},
      {{"logon", "Mail", ";", "new", "task", "Tasks", "TaskDueDate=soon"}, 1, "TaskDueDate: not a time"},
      {{"logon", "Mail", ";", "new", "memo", "Notes"}, 2, "\"memo\" is not contact, appointment"},
      {{"logon", "Mail", ";", "new", "note", "Notes", "Recurrence=FREQ=DAILY"}, 1, "only appointments and tasks recur"},
      {{"logon", "Mail", ";", "new", "appointment", "Calendar", "Recurrence=FREQ=WEEKLY"}, 1,
       "a recurrence starts at the item's start: give CalStart with it"},
      {{"logon", "Mail", ";", "new", "appointment", "Calendar", "CalStart=2031-03-04T09:00Z", "Recurrence=FREQ=HOURLY"}, 1,
       "Recurrence: FREQ=HOURLY is not DAILY, WEEKLY, MONTHLY or YEARLY"},
      {{"logon", "Mail", ";", "address", "Inbox", "1", "Contacts", "1", "4"}, 2,
       "a contact's e-mail addresses are 1, 2 and 3, not \"4\""},
      {{"logon", "Mail", ";", "new", "contact", "Contacts", "GivenName=Ann", ";", "address", "Inbox", "1", "Contacts",
        "Ann"},
       1, "\"Ann\" has no e-mail address 1"},
      {{"logon", "Mail", ";", "mkdir", "Inbox"}, 1, "a folder \"Inbox\" exists already"},
      {{"logon", "Mail", ";", "mkdir", "/"}, 2, "error: mkdir: a folder name is needed: mkdir FOLDER"},
      {{"logon", "Mail", ";", "mkdir", "A", ";", "mkdir", "A/B", ";", "rmdir", "A"}, 1,
       "the folder \"A\" is not empty (0 items, 1 folder): use rmdir -r"},
      {{"logon", "Mail", ";", "move", "A", "A/B"}, 1, "a folder cannot go into itself"},
      {{"logon", "Mail", ";", "watch", "wait", "1", "1"}, 1, "not watching"},
      {{"logon", "Mail", ";", "wait-idle", "1"}, 1, "reaching the queue program failed"},
      // A spooler process beside a client that sends itself would send twice; one inside a
      // client's process would be handed that process's logon.
      {{"-p", "Mail", "spooler", "1"}, 1, "a client of version 16 sends from its own process"},
      {{"logon", "Mail", ";", "spooler"}, 1, "the spooler runs in a process of its own: log off first"},
      {{"--client-version", "9.0.0.8212", "logon", "Mail", ";", "spool"}, 1, "sends through the spooler process"},
      {{"help", "everything"}, 2, "there is no help on \"everything\" (a command, fields or words: \"help\" lists them)"},
      {{"setting", "Show Inbox Please", "1"}, 2, "\"Show Inbox Please\" is no setting (Annotations Only, "},
      {{"setting", "Show INBOX", "yes"}, 2, "Show INBOX: not a number from 0 to 4294967295: \"yes\""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a.substr(0, 80) + " ";
    SCOPED_TRACE(shown);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    if (c.args.back() == longName) {
      EXPECT_LT(r.err.size(), 400u) << "a message, not the name it failed on";
    }
  }
  // A script stops at its first failure.
  Result r = Script({"frobnicate", "profile create Other"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(Has(Run({"profile", "list"}).out, "Other"));
}

// A command asked for its help answers with its usage, as "help COMMAND" does, and does nothing
// else: no profile is needed and none is made.
TEST_F(ClientProcessTest, ACommandAskedForItsHelpPrintsItsUsage) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> said;
  } cases[] = {
      {{"logon", "--help"}, {"  logon PROFILE [--client-version A.B.C.D] [--ui] [--sync [--quiet]] | logoff\n"}},
      {{"show", "--help"}, {"  folders | ls FOLDER | show FOLDER [ITEM] [--all | --full]\n", "\n  contact: "}},
      {{"service", "--help"}, {"  service add SERVICE [--ui]", "  imap-validate (--validate)"}},
      {{"service", "add", "MSARV", "--help"}, {"  service add SERVICE [--ui]"}},
      {{"help", "profile"}, {"  profile create NAME | delete NAME [--remove-store] | list | use NAME\n"}},
      {{"profile", "create", "Other", "--help"}, {"  profile create NAME | delete NAME [--remove-store]"}},
      {{"mkdir", "-h"}, {"  mkdir FOLDER [--class IPF.Contact] |"}},
      {{"help", "logoff"}, {"  logon PROFILE [--client-version"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out.rfind("usage:\n", 0), 0u) << r.out;
    for (const std::string& part : c.said) EXPECT_TRUE(Has(r.out, part)) << part << "\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(Run({"profile", "list"}).out, "(no profiles)\n");
  // The client's own usage, asked for, goes where the answer to a question goes.
  Result top = Run({"--help"});
  EXPECT_EQ(top.status, 0) << top.all();
  EXPECT_EQ(top.out.rfind("usage: arvolin-client [-p PROFILE]", 0), 0u) << top.all();
  EXPECT_TRUE(Has(top.out, "COMMAND --help shows a command's usage")) << top.out;
  EXPECT_EQ(top.err, "");
}

// The words a new user meets first: what a command did, counted in the right number, and the
// ways to ask the client what it is and what it takes.
TEST_F(ClientProcessTest, TheClientSaysWhatItDidInPlainWords) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {{"--version"}, 0, {std::string("arvolin-client ") + kProductVersion + "\n"}},
      {{"help", "fields"}, 0, {"\n  contact: ", " GivenName ", "\n  appointment: ", " CalStart", "\n  every kind: "}},
      {{"logon", "Mail", "--sync", "--quiet"}, 0, {"no folder of the store is synchronised with a server"}},
      {{"logon", "Mail", "--quiet"}, 2, {"--quiet is the quiet of --sync"}},
      {{"logon", "Mail", ";", "mkdir", "One", ";", "mkdir", "One/Two", ";", "rmdir", "One"},
       1,
       {"the folder \"One\" is not empty (0 items, 1 folder): use rmdir -r"}},
      {{"service", "list"},
       0,
       {"  displayname = Mail\n", "  password = (not set)\n", "  store file = " + File("store.pst")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Result r = c.args[0][0] == '-' || c.args[0] == "help" ? Run(c.args) : Run([&] {
      std::vector<std::string> words = {"-p", "Mail"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      return words;
    }());
    EXPECT_EQ(r.status, c.status) << r.all();
    for (const std::string& part : c.said) EXPECT_TRUE(Has(r.all(), part)) << part << "\n" << r.all();
  }

  // A deleted profile's store file, and the queue program's file of the store where there is one,
  // are kept unless asked, and either way the client says where and how large they are.
  const std::string size = std::to_string((std::filesystem::file_size(File("store.pst")) + 512) >> 10) + " KiB";
  Result kept = Run({"profile", "delete", "Mail"});
  ASSERT_EQ(kept.status, 0) << kept.all();
  EXPECT_TRUE(
      Has(kept.out, "its store file " + File("store.pst") + " (" + size + ") is kept; --remove-store removes it"))
      << kept.out;
  EXPECT_TRUE(std::filesystem::exists(File("store.pst")));
  // The queue program's file of the store, as it stays when changes still wait in it (64 MiB at
  // least), in the application-data folder, and its record of uploads beside it.
  const std::string queue = File("appdata/ZEMTRA/store.pst.dat");
  std::filesystem::create_directories(File("appdata/ZEMTRA"));
  std::ofstream(queue, std::ios::binary) << "queue";
  std::filesystem::resize_file(queue, 64u << 20);
  std::ofstream(queue + ".uploads", std::ios::binary) << "uploads";
  const std::string both = "its store file " + File("store.pst") + " (" + size + ") and its queue file " + queue + " (64.0 MiB)";
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  Result keptBoth = Run({"profile", "delete", "Mail"});
  ASSERT_EQ(keptBoth.status, 0) << keptBoth.all();
  EXPECT_TRUE(Has(keptBoth.out, both + " are kept; --remove-store removes them with the profile")) << keptBoth.out;
  EXPECT_TRUE(std::filesystem::exists(queue));
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  Result removed = Run({"profile", "delete", "Mail", "--remove-store"});
  ASSERT_EQ(removed.status, 0) << removed.all();
  EXPECT_TRUE(Has(removed.out, both + " removed")) << removed.out;
  for (const std::string& gone : {File("store.pst"), queue, queue + ".uploads"})
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
}

// The store's default folders keep their names and places: the client refuses to rename, move
// or remove them, and says so; their contents and other folders change as asked.
TEST_F(ClientProcessTest, TheStoresDefaultFoldersAreNotRenamedMovedOrRemoved) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  ASSERT_EQ(Run({"logon", "Mail", ";", "mkdir", "Archive"}).status, 0);
  for (const char* folder : {"Inbox", "Calendar", "Contacts", "Sent Items", "Deleted Items", "Drafts", "Outbox",
                             "Tasks", "Notes", "Journal", "Junk E-mail", "Sync Issues", "Sync Issues/Conflicts"}) {
    SCOPED_TRACE(folder);
    for (std::vector<std::string> command : {std::vector<std::string>{"rename", folder, "Renamed"},
                                             std::vector<std::string>{"move", folder, "Archive"},
                                             std::vector<std::string>{"rmdir", folder, "-r"}}) {
      std::vector<std::string> args{"logon", "Mail", ";"};
      args.insert(args.end(), command.begin(), command.end());
      Result r = Run(args);
      EXPECT_EQ(r.status, 1) << r.all();
      EXPECT_TRUE(Has(r.err, "\"" + std::string(folder) + "\" is one of the store's default folders")) << r.err;
    }
  }
  StoreFile file(File("store.pst"));
  for (const char* folder : {"Inbox", "Calendar", "Sync Issues", "Junk E-mail"})
    EXPECT_TRUE(file.Folder(folder)) << folder << " is where it was";
  EXPECT_FALSE(file.Folder("Renamed"));
  // Copies of a default folder and changes of other folders are the person's to make.
  Result r = Run({"logon", "Mail", ";", "copy", "Calendar", "Archive", ";", "rename", "Archive", "Old"});
  EXPECT_EQ(r.status, 0) << r.all();
}

// The client owns the trace window and prints what a provider sends to it; Ctrl-C ends it.
TEST_F(ClientProcessTest, TracePrintsWhatArrivesAtTheTraceWindow) {
  Started client = Start(ClientProgram(), {"trace", "60"});
  ASSERT_TRUE(WaitForOutput(client, "tracing for 60 s")) << Read(client.base + ".err");
  ::setenv("XDG_RUNTIME_DIR", env_["XDG_RUNTIME_DIR"].c_str(), 1);
  HWND window = FindWindowA(nullptr, "ServerTrace");
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(window);
  std::string text = "IMAP: 0003 SELECT \"INBOX\" (Grüße)";
  std::string ansi = Utf8ToAnsi(text);
  COPYDATASTRUCT data{0, static_cast<DWORD>(ansi.size() + 1), ansi.data()};
  DWORD_PTR answer = 0;
  EXPECT_NE(SendMessageTimeoutA(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &answer), 0);
  ASSERT_TRUE(WaitForOutput(client, "trace: " + text));
  ::kill(client.pid, SIGINT);
  Result r = Finish(client);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "trace stopped")) << r.out;
}

// Items and folders change as a person asks: fields set, read state, copies, a folder renamed
// and removed with what it holds, an item removed.
TEST_F(ClientProcessTest, ItemsAndFoldersChangeAsAPersonAsks) {
  std::string store = File("store.pst");
  std::vector<std::string> script = MailProfileLines(store);
  script.insert(script.end(), {
      "logon Mail",
      "put Inbox " + SourceFile("tests/client/data/report.eml"),
      "new task Tasks Subject=\"File the report\" TaskDueDate=2024-09-30T12:00Z Importance=2",
      "set Tasks \"File the report\" Subject=\"File the Q3 report\" PercentComplete=0.5",
      "mark-read Inbox 1",
      "mkdir Archive/2024 --class IPF.Note",
      "mkdir Archive",
      "mkdir Archive/2024 --class IPF.Note",
      "copy Inbox 1 Archive/2024",
      "rename Archive Old",
      "mkdir Keep",
      "copy Old Keep",
      "rmdir -r Old",
      "rm Inbox 1",
      "folders",
  });
  Result r = Script(script);
  EXPECT_EQ(r.status, 1) << "the first mkdir of Archive/2024 fails: Archive is not there yet";
  EXPECT_TRUE(Has(r.err, "there is no folder \"Archive\"")) << r.err;
  // The rest, without the failing line.
  script.erase(std::find(script.begin(), script.end(), "mkdir Archive/2024 --class IPF.Note"));
  std::error_code ec;
  std::filesystem::remove(store, ec);
  ASSERT_EQ(Run({"profile", "delete", "Mail"}).status, 0);
  r = Script(script);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "\nKeep  0 items, 0 unread\n  Old  0 items, 0 unread\n    2024  [IPF.Note]  1 item, 0 unread\n"))
      << r.out;
  EXPECT_FALSE(Has(r.out, "\nOld ")) << "removed with its folder and item";
  EXPECT_TRUE(Has(r.out, "Inbox  [IPF.Note]  0 items, 0 unread")) << r.out;

  StoreFile file(store);
  auto tasks = file.Messages(file.Folder("Tasks").get());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(getString(tasks[0].get(), PR_MESSAGE_CLASS), "IPM.Task");
  EXPECT_EQ(Utf8Of(tasks[0].get(), PR_SUBJECT), "File the Q3 report");
  LPSPropValue importance = nullptr;
  ASSERT_EQ(HrGetOneProp(tasks[0].get(), PR_IMPORTANCE, &importance), S_OK);
  EXPECT_EQ(importance->Value.l, 2);
  MAPIFreeBuffer(importance);
  EXPECT_FALSE(file.Folder("Old"));
}

// A path names the folder that has it now: the client keeps what it found, but a folder
// renamed, moved away or removed, and a new one by the old name, are found as they are.
TEST_F(ClientProcessTest, AFolderPathNamesTheFolderThatHasItNow) {
  std::vector<std::string> script = MailProfileLines(File("store.pst"));
  const std::string mail = SourceFile("tests/client/data/report.eml");
  script.insert(script.end(), {
      "logon Mail",
      "mkdir Archive",
      "mkdir Archive/2024",
      "mkdir Keep",
      "put Archive/2024 " + mail,
      "rename Archive Old",
      "mkdir Archive",
      "mkdir Archive/2024",
      "put Archive/2024 " + mail,
      "put Archive/2024 " + mail,
      "move Old/2024 Keep",
      "mkdir Old/2024",
      "put Old/2024 " + mail,
      "put Old/2024 " + mail,
      "put Old/2024 " + mail,
      "put Keep/2024 " + mail,
      "rmdir Keep/2024 -r",
      "mkdir Keep/2024",
      "put Keep/2024 " + mail,
      "folders",
  });
  Result r = Script(script);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "\nArchive  0 items, 0 unread\n  2024  2 items, 2 unread\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nKeep  0 items, 0 unread\n  2024  1 item, 1 unread\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "\nOld  0 items, 0 unread\n  2024  3 items, 3 unread\n")) << r.out;
}

// The client registers the version a provider reads, chosen with --client-version or, the
// first time, its own.
TEST_F(ClientProcessTest, TheClientVersionIsRegisteredWhereTheProviderReadsIt) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  Result first = Run({"logon", "Mail"});
  ASSERT_EQ(first.status, 0) << first.all();
  EXPECT_TRUE(Has(first.out, "(client version 16)")) << first.out;
  Result nine = Run({"logon", "Mail", "--client-version", "9.0.0.8212"});
  ASSERT_EQ(nine.status, 0) << nine.all();
  EXPECT_TRUE(Has(nine.out, "(client version 9)")) << nine.out;
  EXPECT_TRUE(Has(Read(File("appdata/arvolin/client/OUTLLIB.DLL.version")), "9.0.0.8212"));
  EXPECT_TRUE(Has(Run({"logon", "Mail"}).out, "(client version 9)")) << "kept until changed";
  Result bad = Run({"--client-version", "9.0", "logon", "Mail"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Has(bad.err, "not a client version A.B.C.D: \"9.0\"")) << bad.err;
}

// Listing a large folder shows how far it got.
TEST_F(ClientProcessTest, ListingAFolderOfThousandsShowsACount) {
  std::string store = File("store.pst");
  ASSERT_EQ(Script(MailProfileLines(store)).status, 0);
  {
    StoreFile file(store);
    ComPtr<IMAPIFolder> inbox = file.Folder("Inbox");
    ASSERT_TRUE(inbox);
    for (int i = 0; i < 2100; ++i) {
      ComPtr<IMessage> msg;
      ASSERT_EQ(inbox->CreateMessage(nullptr, 0, msg.Out()), S_OK);
      std::string subject = "message " + std::to_string(i + 1);
      SPropValue v{};
      v.ulPropTag = PR_SUBJECT;
      v.Value.lpszA = subject.data();
      ASSERT_EQ(HrSetOneProp(msg.get(), &v), S_OK);
      ASSERT_EQ(msg->SaveChanges(0), S_OK);
    }
  }
  Result r = Run({"logon", "Mail", ";", "ls", "Inbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\n2100  ")) << "every item is listed";
  EXPECT_TRUE(Has(r.err, "read 500 of 2100 items\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "read 2100 of 2100 items\n")) << r.err;
}

// A dialog that a command shows takes its answers from the lines after the command in the
// same script; a script that ends while the dialog is open cancels it and fails.
TEST_F(ClientProcessTest, DialogsTakeTheirAnswersFromTheSameScript) {
  Result r = Script({"profile create Mail", "service add MSARV --ui", "set path " + File("store.pst"), "press ok",
                     "logon Mail", "ls Inbox"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "[Pass-through Store]")) << r.out;
  EXPECT_TRUE(Has(r.out, "> press ok\nservice MSARV added")) << r.out;
  EXPECT_TRUE(Has(r.out, "(no items)")) << r.out;

  r = Script({"profile create Other", "service add MSARV --ui", "set path " + File("other.pst")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, "the script ended while \"Pass-through Store\" was open")) << r.out;
  EXPECT_TRUE(Has(r.err, "the configuration was cancelled; the service was not added")) << r.err;
}

// Names and texts from servers and senders reach the terminal with their control characters
// escaped, whichever command prints them: a subject that would clear the screen and overwrite
// a line shows as text.
TEST_F(ClientProcessTest, ServersAndSendersControlCharactersArePrintedEscaped) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  std::ofstream(File("evil.eml"), std::ios::binary)
      << "From: =?utf-8?q?Mallory=1B=5D0=3Bowned=07?= <mallory@example.org>\r\n"
      << "To: bob@example.org\r\n"
      << "Subject: =?utf-8?q?=1B[2J=1B[31mred=0Dfake?=\r\n"
      << "Content-Type: text/plain; charset=utf-8\r\n\r\nHello\x1b[8m hidden\r\n";
  const std::string subject = "\\x1b[2J\\x1b[31mred\\rfake";
  Result r = Script({"logon Mail", "watch", "mkdir \"Bad\x1b[5mFolder\"", "put Inbox " + File("evil.eml"),
                     "ls Inbox", "show Inbox 1", "folders", "submit Inbox 1", "watch wait 3",
                     "ls \"No\x1b[1mSuch\""});
  EXPECT_EQ(r.status, 1) << r.all();
  for (char c : {'\x1b', '\r', '\x07'}) EXPECT_EQ(r.all().find(c), std::string::npos) << int(c) << "\n" << r.all();
  for (const std::string& line : std::vector<std::string>{"1  unread  IPM.Note  \"" + subject + "\"  from Mallory\\x1b]0;owned\\x07",
                                  "Subject: " + subject, "Body: Hello\\x1b[8m hidden", "Bad\\x1b[5mFolder  0 items",
                                  "sent \"" + subject + "\"", "notification: message \"" + subject + "\" created",
                                  "notification: folder \"Bad\\x1b[5mFolder\" created"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  EXPECT_TRUE(Has(r.err, "error: ls: there is no folder \"No\\x1b[1mSuch\"")) << r.err;
}

// A mail is read as a person reads it: its text as lines, its attachment written to a file
// of its own byte for byte, which is not replaced unless asked.
TEST_F(ClientProcessTest, AMailIsReadAsLinesAndItsAttachmentSavedToAFile) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  const std::string bytes("\x00\x01\x02\xff\xfe\r\n\x1bPK tail \x80\x00", 18);
  std::ofstream(File("mail.eml"), std::ios::binary)
      << "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Figures\r\nMIME-Version: 1.0\r\n"
      << "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      << "Dear Bob,\r\n\tthe figures.\r\nAnn\x1b[2J\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      << "Content-Disposition: attachment; filename=\"figures.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      << "AAEC//4NChtQSyB0YWlsIIAA\r\n--b--\r\n";
  Result r = Script({"logon Mail", "put Inbox " + File("mail.eml"), "show Inbox 1", "save Inbox 1 0 " + File("a.bin"),
                     "save Inbox Figures figures.bin " + File("b.bin"),
                     "new contact Contacts \"DisplayName=Ann Lee\" SearchKey=q7", "show Contacts 1"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "\nBody: Dear Bob,\n\tthe figures.\nAnn\\x1b[2J\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "saved attachment 0 of \"Figures\" to " + File("a.bin") + " (18 bytes)")) << r.out;
  // A binary value is hexadecimal, whatever its bytes happen to spell.
  EXPECT_TRUE(Has(r.out, "SearchKey: 7137\n")) << r.out;
  for (const char* name : {"a.bin", "b.bin"}) {
    EXPECT_TRUE(Read(File(name)) == bytes) << name;
    EXPECT_EQ(std::filesystem::status(File(name)).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::ofstream(File("kept.txt")) << "mine";
  const struct {
    std::vector<std::string> words;
    int status;
    std::string error;
  } cases[] = {
      {{"save", "Inbox", "1", "0", File("kept.txt")}, 1, "the file " + File("kept.txt") + " exists: give --force to replace it"},
      {{"save", "Inbox", "1", "3", File("c.bin")}, 1, "\"Figures\" has no attachment \"3\" (1 attachment; show lists them)"},
      {{"save", "Inbox", "1", "other.pdf", File("c.bin")}, 1, "has no attachment \"other.pdf\""},
      {{"save", "Inbox", "1", "0", dir_}, 1, dir_ + " is a folder: name the file to write"},
      {{"save", "Inbox", "1", "0"}, 2, "usage: save FOLDER ITEM ATTACHMENT FILE [--force]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"logon", "Mail", ";"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Result failed = Run(words);
    EXPECT_EQ(failed.status, c.status) << c.words[3] << "\n" << failed.all();
    EXPECT_TRUE(Has(failed.err, c.error)) << failed.err;
  }
  EXPECT_EQ(Read(File("kept.txt")), "mine");
  EXPECT_FALSE(std::filesystem::exists(File("c.bin")));
  ASSERT_EQ(Run({"logon", "Mail", ";", "save", "Inbox", "1", "figures.bin", File("kept.txt"), "--force"}).status, 0);
  EXPECT_TRUE(Read(File("kept.txt")) == bytes);

  // A large file is decoded from the mail file a piece at a time: whole across the pieces' seams.
  std::string large;
  for (std::uint32_t x = 2463534242u; large.size() < (std::size_t{3} << 19) + 7;) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    large += static_cast<char>(x & 0xFF);
  }
  std::ofstream(File("large.eml"), std::ios::binary)
      << "Subject: Large\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      << "Content-Type: text/plain\r\n\r\nattached\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      << "Content-Disposition: attachment; filename=\"large.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      << mimepp::encodeBase64(large) << "\r\n--b--\r\n";
  Result put = Run({"logon", "Mail", ";", "put", "Inbox", File("large.eml"), ";", "save", "Inbox", "Large", "large.bin",
                    File("large.bin")});
  ASSERT_EQ(put.status, 0) << put.all();
  EXPECT_TRUE(Read(File("large.bin")) == large) << Read(File("large.bin")).size() << " bytes, not " << large.size();
}

// A long text is read a piece at a time: show prints its start and says how to have all of it,
// which --full prints; kept 8-bit or wide (a character of two UTF-16 units across the seam of
// two pieces), each character comes out as written. An attachment's size is its file's bytes.
TEST_F(ClientProcessTest, ALongTextIsShownInPartWithTheWayToAllOfIt) {
  ASSERT_EQ(Script(MailProfileLines(File("store.pst"))).status, 0);
  std::string file(307200, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 31 % 251);
  struct Case {
    const char* subject;
    const char* charset;
    std::string line;  // repeated past what show prints: the text kept 8-bit, or wide
  } cases[] = {
      {"Narrow", "us-ascii", "The quick brown fox jumps over the lazy dog.\r\n"},
      // 15 UTF-16 units a line: the 524,288th unit, where the store's first piece of 1 MiB ends,
      // is the first half of the pair.
      {"Wide", "utf-8", "Привет \xF0\x9F\x8E\x89 мир\r\n"},
  };
  // As lines: CR LF a line end, the text's last line ends left off.
  auto linesOf = [](const std::string& utf8) {
    std::string lines;
    for (char ch : utf8)
      if (ch != '\r') lines += ch;
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    return lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    std::string text;
    while (text.size() < (std::size_t{5} << 20) / 2) text += c.line;
    const std::string path = File(std::string(c.subject) + ".eml");
    std::ofstream(path, std::ios::binary)
        << "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " << c.subject
        << "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        << "Content-Type: text/plain; charset=" << c.charset << "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        << text << "\r\n--b\r\nContent-Type: application/octet-stream\r\n"
        << "Content-Disposition: attachment; filename=\"file.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        << mimepp::encodeBase64(file) << "\r\n--b--\r\n";
    Result put = Run({"logon", "Mail", ";", "put", "Inbox", path});
    ASSERT_EQ(put.status, 0) << put.all();
    const std::u16string units = Utf8ToUtf16(text);

    Result shown = Run({"logon", "Mail", ";", "show", "Inbox", c.subject});
    ASSERT_EQ(shown.status, 0) << shown.all().substr(0, 2000);
    EXPECT_TRUE(Has(shown.out, "attachment 0: \"file.bin\" application/octet-stream, 307200 bytes\n"))
        << shown.out.substr(0, 2000);
    const std::size_t at = shown.out.find("Body: ");
    ASSERT_NE(at, std::string::npos) << shown.out.substr(0, 2000);
    const std::string hint = "\n(shown: the first 1048576 of " + std::to_string(units.size()) +
                             " characters of the text; show Inbox " + c.subject + " --full prints it whole)\n";
    const std::size_t end = shown.out.find(hint, at);
    ASSERT_NE(end, std::string::npos) << shown.out.substr(shown.out.size() -
                                                          std::min<std::size_t>(2000, shown.out.size()));
    EXPECT_TRUE(shown.out.compare(at + 6, end - at - 6, linesOf(Utf16ToUtf8(units.substr(0, 1 << 20)))) == 0)
        << "the text's start differs";

    Result full = Run({"logon", "Mail", ";", "show", "Inbox", c.subject, "--full"});
    ASSERT_EQ(full.status, 0) << full.all().substr(0, 2000);
    const std::size_t from = full.out.find("Body: ");
    ASSERT_NE(from, std::string::npos);
    EXPECT_TRUE(full.out.compare(from + 6, std::string::npos, linesOf(text) + "\n") == 0) << "the whole text differs";

    // Every property: the text's only by its size, as kept.
    Result all = Run({"logon", "Mail", ";", "show", "Inbox", c.subject, "--all"});
    ASSERT_EQ(all.status, 0) << all.all().substr(0, 2000);
    const bool wide = std::string(c.charset) == "utf-8";
    EXPECT_TRUE(Has(all.out, std::string("\nPR_BODY") + (wide ? "_W" : "") + " = (" +
                                 std::to_string(wide ? 2 * units.size() : text.size()) + " bytes, not shown)\n"))
        << all.out.substr(0, 3000);
    EXPECT_LT(all.out.size(), std::size_t{64} << 10);

    ASSERT_EQ(Run({"logon", "Mail", ";", "save", "Inbox", c.subject, "file.bin", File("file.bin"), "--force"}).status,
              0);
    EXPECT_TRUE(Read(File("file.bin")) == file);
  }
  // A text of just as many characters as show prints is shown whole, without a word of more.
  std::string exact;
  while (exact.size() < (std::size_t{1} << 20)) exact += "All of it is here.\r\n";
  exact.resize(std::size_t{1} << 20);
  std::ofstream(File("exact.eml"), std::ios::binary)
      << "From: Ann <ann@example.org>\r\nSubject: Exact\r\nMIME-Version: 1.0\r\n"
      << "Content-Type: text/plain; charset=us-ascii\r\n\r\n"
      << exact;
  Result whole = Run({"logon", "Mail", ";", "put", "Inbox", File("exact.eml"), ";", "show", "Inbox", "Exact"});
  ASSERT_EQ(whole.status, 0) << whole.all().substr(0, 2000);
  const std::size_t at = whole.out.find("Body: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(whole.out.compare(at + 6, std::string::npos, linesOf(exact) + "\n") == 0)
      << whole.out.substr(whole.out.size() - std::min<std::size_t>(300, whole.out.size()));

  Result both = Run({"logon", "Mail", ";", "show", "Inbox", "Wide", "--full", "--all"});
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(Has(both.err, "show takes --all or --full, not both")) << both.err;
}

// Texts are printed from their wide form, every character as written; a text kept only in the
// 8-bit form is read in the ANSI code page.
TEST_F(ClientProcessTest, TextsArePrintedInEveryLanguage) {
  std::string store = File("store.pst");
  std::vector<std::string> script = MailProfileLines(store);
  script.insert(script.end(), {"logon Mail", "new contact Contacts \"DisplayName=中文 Zoë\" GivenName=中文 Surname=Zoë",
                               "new note Notes \"PR_SUBJECT=Café crème\"", "mkdir Grüße", "ls Contacts",
                               "show Contacts 1", "ls Notes", "folders"});
  Result r = Script(script);
  ASSERT_EQ(r.status, 0) << r.all();
  for (const char* line : {"new contact \"中文 Zoë\" in \"Contacts\"", "IPM.Contact  \"中文 Zoë\"",
                           "DisplayName: 中文 Zoë", "GivenName: 中文", "IPM.StickyNote  \"Café crème\"", "\nGrüße  0 items"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  StoreFile file(store);
  auto contacts = file.Messages(file.Folder("Contacts").get());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(Utf8Of(contacts[0].get(), PR_SUBJECT), "中文 Zoë") << "the subject is made from the wide name";
}

// A script line means what the same words mean on the command line: a backslash that escapes
// no quote stays.
TEST_F(ClientProcessTest, AScriptLineIsSplitAsTheCommandLine) {
  std::string store = File("store.pst");
  std::vector<std::string> script = MailProfileLines(store);
  script.insert(script.end(), {"logon Mail", R"(new note Notes Subject=Script "Body=C:\temp\new \"quoted\" \\server")"});
  ASSERT_EQ(Script(script).status, 0);
  Result line = Run({"logon", "Mail", ";", "new", "note", "Notes", "Subject=Line",
                     R"(Body=C:\temp\new "quoted" \server)"});
  ASSERT_EQ(line.status, 0) << line.all();
  StoreFile file(store);
  std::map<std::string, std::string> bodies;
  for (ComPtr<IMessage>& m : file.Messages(file.Folder("Notes").get())) bodies[Utf8Of(m.get(), PR_SUBJECT)] = Utf8Of(m.get(), PR_BODY);
  EXPECT_EQ(bodies["Script"], R"(C:\temp\new "quoted" \server)");
  EXPECT_EQ(bodies["Script"], bodies["Line"]);
}

// Every value under the machine's key that a program reads is a setting by its name, shown
// with its default while it is not set.
TEST_F(ClientProcessTest, EverySettingAProgramReadsIsShownAndSetByName) {
  Result r = Script({"setting", "setting \"message size limit mb\" 100", "setting \"Profile Path\" /srv/stores",
                     "setting \"Profile Path\""});
  ASSERT_EQ(r.status, 0) << r.all();
  for (const char* line : {"\nMessage Size Limit MB = 4096 (the default)  ", "\nMail File Limit MB = 2048 (the default)  ",
                           "\nShow INBOX = 0  ", "\nProfile Path = (not set)  ", "\nMessage Size Limit MB = 100\n",
                           "\nProfile Path = /srv/stores\n> setting \"Profile Path\"\nProfile Path = /srv/stores\n"})
    EXPECT_TRUE(Has("\n" + r.out, line)) << line << "\n" << r.out;
  Result install = Run({"setting", "InstallPath", "/tmp"});
  EXPECT_EQ(install.status, 1) << install.all();
  EXPECT_TRUE(Has(install.err, "InstallPath is set by setup --data FOLDER")) << install.err;
}

// A mail file is read no further than a limit (a setting): a device that never ends and a file
// too large are refused with the reason, and nothing is filed.
TEST_F(ClientProcessTest, AMailFileLargerThanTheLimitIsRefused) {
  std::string store = File("store.pst");
  ASSERT_EQ(Script(MailProfileLines(store)).status, 0);
  Result set = Run({"setting", "mail file limit mb", "1"});
  ASSERT_EQ(set.status, 0) << set.all();
  EXPECT_EQ(set.out, "Mail File Limit MB = 1\n");
  std::ofstream(File("large.eml"), std::ios::binary) << "Subject: large\r\n\r\n" << std::string(3 << 20, 'x');
  struct {
    std::string file, why;
  } cases[] = {{"/dev/zero", "\"/dev/zero\" is larger than 1 MB, more than a mail may be (1 MB"},
               {File("large.eml"), "is 3 MB, more than a mail may be (1 MB; the setting \"Mail File Limit MB\""}};
  for (const auto& c : cases) {
    Result r = Run({"logon", "Mail", ";", "put", "Inbox", c.file}, "", nullptr, 30);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(Has(r.err, c.why)) << r.err;
  }
  StoreFile file(store);
  EXPECT_TRUE(file.Messages(file.Folder("Inbox").get()).empty());
}

// Quoted-printable as a sender writes it: '=' escaped, lines longer than 76 broken softly.
std::string QuotedPrintable(const std::string& text) {
  std::string out;
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += c;
      column = 0;
      continue;
    }
    const std::string piece = c == '=' ? "=3D" : std::string(1, c);
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

// A large plain body is taken from the mail file a piece at a time: decoded across the pieces'
// seams as the whole would be, and stored as it reads, whatever its transfer encoding; a body
// that is not ASCII takes the way of the whole text.
TEST_F(ClientProcessTest, ALargePlainBodyIsStoredAsItDecodesInEveryTransferEncoding) {
  std::string store = File("store.pst");
  ASSERT_EQ(Script(MailProfileLines(store)).status, 0);
  // Long lines with '=' in them, so that escapes and soft breaks fall on the 1 MiB seams.
  std::string ascii;
  for (int line = 0; ascii.size() < (std::size_t{5} << 19); ++line)
    ascii += "line " + std::to_string(line) + " a=b " + std::string(90 + line % 37, static_cast<char>('a' + line % 26)) + "\r\n";
  const std::string umlauts = std::string(3 << 19, 'u') + "\xC3\xBC\r\n";
  // ASCII is stored 8-bit, its bytes exactly what the stream reads; other text wide.
  struct {
    const char* subject;
    std::string headers, body, expected;
    bool narrow;
  } cases[] = {
      {"seven bit", "Content-Type: text/plain; charset=us-ascii\r\n", ascii, ascii, true},
      {"quoted printable", "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       QuotedPrintable(ascii), ascii, true},
      {"base64", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
       mimepp::encodeBase64(ascii), ascii, true},
      {"not ascii", "Content-Type: text/plain; charset=utf-8\r\n", umlauts, umlauts, false},
  };
  std::vector<std::string> script = {"logon Mail"};
  for (const auto& c : cases) {
    const std::string path = File(std::string(c.subject) + ".eml");
    std::ofstream(path, std::ios::binary) << "Subject: " << c.subject << "\r\nMIME-Version: 1.0\r\n"
                                          << c.headers << "\r\n" << c.body;
    script.push_back("put Inbox \"" + path + "\"");
  }
  Result r = Script(script);
  ASSERT_EQ(r.status, 0) << r.all();
  StoreFile file(store);
  std::map<std::string, std::pair<std::string, std::string>> bodies;  // as read, as streamed 8-bit
  for (ComPtr<IMessage>& m : file.Messages(file.Folder("Inbox").get()))
    bodies[Utf8Of(m.get(), PR_SUBJECT)] = {Utf8Of(m.get(), PR_BODY),
                                           pst_test::readByStream(m.get(), PROP_TAG(PT_STRING8, PROP_ID(PR_BODY)))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const auto& [read, streamed] = bodies[c.subject];
    EXPECT_TRUE(read == c.expected) << read.size() << " bytes, not " << c.expected.size();
    if (c.narrow) {
      EXPECT_TRUE(streamed == c.expected) << streamed.size() << " bytes, not " << c.expected.size();
    }
  }
}

// The most memory the process has held so far (VmHWM), in bytes; 0 once it is gone.
unsigned long long PeakMemory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  return 0;
}

// Feeds the pipe while the client reads it: the mail's bytes, then, when endless, the same
// line again until the client stops reading. Returns the client's largest memory seen beyond
// what it held when it opened the pipe.
unsigned long long FeedPipe(const std::string& fifo, int pid, const std::string& mail, bool endless) {
  int fd = -1;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       fd < 0 && std::chrono::steady_clock::now() < until;) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) {
    ADD_FAILURE() << "the client never opened the pipe";
    return 0;
  }
  ::fcntl(fd, F_SETFL, 0);
  const unsigned long long opened = PeakMemory(pid);
  unsigned long long peak = opened;
  const std::string more(1 << 20, 'x');
  for (bool first = true; first || endless; first = false) {
    const std::string& block = first ? mail : more;
    for (size_t done = 0; done < block.size();) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, 30000) != 1) {
        ADD_FAILURE() << "the client stopped reading without ending";
        endless = false;
        break;
      }
      const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n < 0) {
        endless = false;  // the client closed the pipe
        break;
      }
      done += static_cast<size_t>(n);
      peak = std::max(peak, PeakMemory(pid));
    }
  }
  ::close(fd);
  return peak - opened;
}

// A pipe is read into a file of the client's, never onto its own heap: one that ends is filed,
// one that goes on is refused once it passes the limit, saying how much was read.
TEST_F(ClientProcessTest, APipeThatNeverEndsIsRefusedWithinBoundedMemory) {
  std::string store = File("store.pst");
  ASSERT_EQ(Script(MailProfileLines(store)).status, 0);
  constexpr unsigned long long kLimitMb = 64;
  ASSERT_EQ(Run({"setting", "Mail File Limit MB", std::to_string(kLimitMb)}).status, 0);
  const std::string fifo = File("pipe.eml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string mail = "Subject: piped\r\nFrom: Ann <ann@example.org>\r\n\r\nthrough a pipe\r\n";

  Started ends = Start(ClientProgram(), {"logon", "Mail", ";", "put", "Inbox", fifo});
  FeedPipe(fifo, ends.pid, mail, false);
  Result filed = Finish(ends);
  ASSERT_EQ(filed.status, 0) << filed.all();
  EXPECT_TRUE(Has(filed.out, "put \"piped\" into \"Inbox\"")) << filed.out;

  Started endless = Start(ClientProgram(), {"logon", "Mail", ";", "put", "Inbox", fifo});
  const unsigned long long grew = FeedPipe(fifo, endless.pid, mail, true);
  Result refused = Finish(endless);
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_TRUE(Has(refused.err, "is larger than 64 MB, more than a mail may be (64 MB; the setting \"Mail File Limit MB\"")) << refused.err;
  EXPECT_TRUE(Has(refused.err, "after " + std::to_string((kLimitMb << 20) + 1) + " bytes read")) << refused.err;
  EXPECT_LT(grew, (kLimitMb << 20) / 4) << "the client held what it read";

  StoreFile file(store);
  auto inbox = file.Messages(file.Folder("Inbox").get());
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(Utf8Of(inbox[0].get(), PR_BODY), "through a pipe\r\n");
}

// A Ctrl-C during a command that does not wait (here a put reading a pipe) ends a script after
// that command: the next command's wait does not run, whenever the signal came.
TEST_F(ClientProcessTest, ACtrlCDuringACommandThatDoesNotWaitEndsTheScriptAfterIt) {
  std::string store = File("store.pst");
  ASSERT_EQ(Script(MailProfileLines(store)).status, 0);
  const std::string fifo = File("pipe.eml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string mail = "Subject: piped\r\nFrom: Ann <ann@example.org>\r\n\r\nthrough a pipe\r\n";

  Started client = Start(ClientProgram(), {"logon", "Mail", ";", "put", "Inbox", fifo, ";", "wait", "300"});
  const int fd = ::open(fifo.c_str(), O_WRONLY);  // once put has opened it
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
  ::kill(client.pid, SIGINT);  // put goes on until the pipe ends
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd);
  Result ended = Finish(client);
  EXPECT_EQ(ended.status, 1) << ended.all();
  EXPECT_TRUE(Has(ended.out, "put \"piped\" into \"Inbox\"")) << ended.out;
  EXPECT_TRUE(Has(ended.err, "interrupted after put; the commands after it are not run")) << ended.err;
}

// setup does what an installation does for the client: the provider's service into MAPISVC.INF
// by the provider's own merge, the add-in into the registry, the data folder as InstallPath.
TEST_F(ClientProcessTest, SetupEntersTheProviderAndRegistersTheAddIn) {
  std::filesystem::remove_all(File("system"));
  ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "InstallPath");
    RegCloseKey(key);
  }
  ::unsetenv("ARVOLIN_REGISTRY");
  Result unknown = Run({"setup"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(Has(unknown.err, "give it with --data FOLDER")) << unknown.err;

  for (int round = 0; round < 2; ++round) {
    Result r = Run({"setup", "--data", SourceFile("data")});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(Has(r.out, "service MSARV entered into " + File("system/MAPISVC.INF"))) << r.out;
    EXPECT_TRUE(Has(r.out, "add-in Corvalis registered")) << r.out;
  }
  std::string inf = Read(File("system/MAPISVC.INF"));
  EXPECT_TRUE(Has(inf, "PR_SERVICE_DLL_NAME=pelmora.DLL")) << inf;
  EXPECT_EQ(inf.find("[MSARV]"), inf.rfind("[MSARV]")) << "entered once\n" << inf;
  ::setenv("ARVOLIN_REGISTRY", env_["ARVOLIN_REGISTRY"].c_str(), 1);
  std::vector<ExtensionEntry> extensions = ReadExtensionRegistry();
  std::string installPath = GetInstallPath();
  ::unsetenv("ARVOLIN_REGISTRY");
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(extensions[0].name, "Corvalis");
  EXPECT_EQ(installPath, SourceFile("data"));
  // What the new installation gives a person: the account's service.
  Result added = Run({"profile", "create", "Work", ";", "service", "add", "MSARV"});
  EXPECT_EQ(added.status, 0) << added.all();
}

}  // namespace
}  // namespace client_test

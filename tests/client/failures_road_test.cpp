// Failures on the whole road that used to pass unsaid: a disk that fills up while a folder
// arrives, a disk without room for the queue file at logon, a store that cannot be written,
// folder names the server refuses, a server that is down. Each is told in words (the provider's message, the waiting command's
// error), a waiting command fails while it stands, and nothing is lost or doubled once its
// cause has gone. arvolin-client with the system's provider, dravix on a private bus, Cyrus;
// the full disk is a tmpfs of its own (root). The commands come from the command line, so that
// the messages the polling thread shows read their answers from standard input, never a
// command that follows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <memory>
#include <set>
#include <string>

#include "RoadWorld.h"
#include "client/CommandWords.h"
#include "servers/smtp/SmtpTestServer.h"
#include "servers/tls/ScriptServer.h"
#include "support/TmpfsMount.h"

namespace client_test {
namespace {

const std::string kCutShort = "sending \"Contract signature needed\" was cut short at ";
const std::string kCutShortWhy = "; the server may or may not have taken it; submit it again to send it";

class FailuresRoadTest : public RoadWorld {
 protected:
  void TearDown() override {
    disk_.reset();
    RoadWorld::TearDown();
  }

  // The programs' files (local stores, queue files) on a disk of this size of their own; false
  // where no tmpfs can be mounted (not root).
  bool SmallDisk(std::uint64_t bytes) {
    disk_ = std::make_unique<TmpfsMount>(File("appdata"), bytes);
    return disk_->mounted();
  }
  std::uint64_t FreeBytes(const std::string& folder) {
    struct statvfs disk {};
    EXPECT_EQ(::statvfs(folder.c_str(), &disk), 0);
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  }
  // A file in folder that takes all but free bytes of its disk (the small disk by default).
  void Fill(std::uint64_t free, const std::string& folder) {
    int fd = ::open((folder + "/ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(FreeBytes(folder) - free)), 0);
    ::close(fd);
  }
  void Fill(std::uint64_t free) { Fill(free, File("appdata")); }
  void Unfill(const std::string& folder) { ASSERT_EQ(::unlink((folder + "/ballast").c_str()), 0); }
  void Unfill() { Unfill(File("appdata")); }
  // The folder of the one store file under root.
  std::string StoreFolderUnder(const std::string& root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.path().extension() == ".pst") return e.path().parent_path().string();
    ADD_FAILURE() << "no store file under " << root;
    return {};
  }

  // The local folder's messages by subject, and how many there are.
  std::pair<std::set<std::string>, size_t> LocalMessages(const std::string& profile, const std::string& folder) {
    StoreFile file(StoreFileOf(profile));
    std::set<std::string> subjects;
    ComPtr<IMAPIFolder> f = file.Folder(folder);
    if (!f) return {};
    auto messages = file.Messages(f.get());
    for (ComPtr<IMessage>& m : messages) {
      LPSPropValue v = nullptr;
      if (SUCCEEDED(HrGetOneProp(m.get(), PR_SUBJECT_A, &v))) subjects.insert(v->Value.lpszA);
      MAPIFreeBuffer(v);
    }
    return {subjects, messages.size()};
  }

  // A scripted SMTP server (late_smtp.py) that answers as answers say (and recipients as rcpt
  // says, "ADDRESS=REPLY"), and an account "Desk" that sends through it; what it recorded is
  // read by Recorded.
  void LateSmtp(const std::vector<std::string>& answers, double quitDelay = 0,
                const std::vector<std::string>& rcpt = {}) {
    const std::string host = arvolin::testing::loopbackAddressForProcess(3);
    std::vector<std::string> argv = {"/usr/bin/python3", SourceFile("tests/client/late_smtp.py"),
                                     "--host",           host,
                                     "--record",         File("smtp.log"),
                                     "--quit-delay",     std::to_string(quitDelay)};
    for (const std::string& answer : answers) argv.insert(argv.end(), {"--data", answer});
    for (const std::string& reply : rcpt) argv.insert(argv.end(), {"--rcpt", reply});
    std::string error;
    ASSERT_TRUE(lateSmtp_.startOnPort(argv, 25, &error)) << error;
    AddSendingAccount(LateSmtpServer());
  }
  std::string LateSmtpServer() const {
    return arvolin::testing::loopbackAddressForProcess(3) + ":" + std::to_string(lateSmtp_.port());
  }
  // How many of the server's recorded lines start with what.
  size_t Recorded(const std::string& what) {
    size_t n = 0;
    for (const std::string& line : SplitLines(Read(File("smtp.log")))) n += line.rfind(what, 0) == 0;
    return n;
  }
  bool WaitForRecord(const std::string& what, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Recorded(what) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // aiosmtpd stalling, whole, once the text of a mail has come, until Release; the account
  // "Desk" sends through it. The client started with "submit" of a mail, until the server has
  // its text.
  void SubmitToStalledSmtp(Started& client) {
    arvolin::testing::SmtpServerOptions options;
    options.holdData = File("release");
    std::string error;
    ASSERT_TRUE(stalledSmtp_.start(options, &error)) << error;
    AddSendingAccount(stalledSmtp_.host() + ":" + std::to_string(stalledSmtp_.port()));
    const std::string mail = WriteMail(File("contract.eml"), "Contract signature needed", "Bob <bob@example.org>");
    client = Start(ClientProgram(), {"logon", "Desk", ";", "put", "Drafts", mail, ";", "submit", "Drafts",
                                     "Contract signature needed"});
    bool held = false;
    for (int i = 0; i < 60 * 20 && !held; ++i) {
      for (const auto& e : stalledSmtp_.events()) held = held || e.name == "held";
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held) << Read(client.base + ".err");
  }
  // The server goes on; true once it has taken the mail it held.
  bool Release() {
    std::ofstream(File("release")) << "go\n";
    for (int i = 0; i < 30 * 20; ++i) {
      if (stalledSmtp_.messageCount() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Until the file of a started program holds text.
  bool WaitForText(const std::string& file, const std::string& text, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (Has(Read(file), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // What a mail cut short leaves here: the message in the Outbox, not in Sent Items.
  void ExpectKeptInTheOutbox(const std::string& subject) {
    EXPECT_EQ(LocalMessages("Desk", "Outbox").first, std::set<std::string>{subject});
    EXPECT_EQ(LocalMessages("Desk", "Sent Items").second, 0u);
  }

  std::unique_ptr<TmpfsMount> disk_;
  arvolin::testing::ScriptServer lateSmtp_;
  arvolin::testing::SmtpTestServer stalledSmtp_;
};

TEST_F(FailuresRoadTest, ADiskThatFillsUpDuringASynchronisationIsToldAndTheRestArrivesOnceThereIsRoom) {
  if (!SmallDisk(100u << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Peer(alice, {"fill", "INBOX.Inbox", "150", "10000"});
  // Room for the queue file and the messages while they wait in it, not for them in the store.
  Fill((64u << 20) + (512u << 10));

  Result waited = Run({"logon", "Desk", ";", "ls", "Inbox", ";", "wait-idle", "120"});
  EXPECT_EQ(waited.status, 1) << waited.all();
  // The messages, or the folder's state before them, whichever the disk had no room for first.
  const std::string told = "the folder Inbox could not be ";
  const std::string why = " on this computer: the disk is full, MAPI_E_NOT_ENOUGH_DISK";
  EXPECT_TRUE(Has(waited.out, "\n[ZEMTRA Arvolin] ")) << waited.out;
  EXPECT_TRUE(Has(waited.out, why)) << waited.out;
  EXPECT_TRUE(Has(waited.err, "error: wait-idle: ")) << waited.err;
  EXPECT_TRUE(Has(waited.err, told) && Has(waited.err, why)) << waited.err;
  EXPECT_FALSE(Has(waited.out, "\nidle")) << waited.out;

  // A little room, not enough: the store opens, and the synchronisation says why it fails.
  Unfill();
  Fill(256u << 10);
  Result synced = Run({"logon", "Desk", ";", "sync", "--folders", "Inbox"});
  EXPECT_EQ(synced.status, 1) << synced.all();
  EXPECT_TRUE(Has(synced.err, "error: sync: ")) << synced.err;
  EXPECT_TRUE(Has(synced.err, told) && Has(synced.err, why)) << synced.err;

  // Room again: the folder's next synchronisation brings the rest, each message once.
  Unfill();
  Result resumed = Run({"logon", "Desk", ";", "sync", "--folders", "Inbox", ";", "wait-idle", "120"});
  ASSERT_EQ(resumed.status, 0) << resumed.all();
  EXPECT_TRUE(Has(resumed.err, "Inbox: 150 of 150 items")) << resumed.err;
  auto [subjects, count] = LocalMessages("Desk", "Inbox");
  EXPECT_EQ(count, 150u);
  EXPECT_EQ(subjects.size(), 150u);
}

TEST_F(FailuresRoadTest, ADiskWithoutRoomForTheQueueFileIsNamedInWordsAndNoChangePassesForDone) {
  if (!SmallDisk(48u << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  const std::string told = "The disk has too little room for the queue file: it needs 64 MiB at " + File("appdata/ZEMTRA/");
  Result waited = Run({"logon", "Desk", ";", "wait-idle", "30"});
  EXPECT_EQ(waited.status, 1) << waited.all();
  EXPECT_TRUE(Has(waited.out, "[ZEMTRA Arvolin] " + told)) << waited.out;
  EXPECT_TRUE(Has(waited.err, "error: wait-idle: ") && Has(waited.err, told)) << waited.err;
  EXPECT_TRUE(Has(waited.err, " MiB are free there.")) << waited.err;
  EXPECT_FALSE(Has(waited.all(), "Unknown error")) << waited.all();
  EXPECT_EQ(waited.out.find("[ZEMTRA Arvolin]"), waited.out.rfind("[ZEMTRA Arvolin]")) << "told once\n" << waited.out;

  // A change saved here that cannot go on to the server is no success.
  Result put = Run({"logon", "Desk", ";", "put", "Inbox", WriteMail(File("a.eml"), "Kept here", "bob@example.org")});
  EXPECT_EQ(put.status, 1) << put.all();
  // Beside the full disk, when the logon's failure is still standing.
  EXPECT_TRUE(Has(put.err, "error: put: ") &&
              Has(put.err, "Changes in this store do not reach the server: the store is not connected to the queue "
                           "program"))
      << put.err;
}

// A mail filed on a disk with too little room for it is refused in words naming the store's
// disk, the room there and the room the mail needs, and nothing is filed; with room made, the
// same command files it once.
TEST_F(FailuresRoadTest, AMailFiledOnAFullDiskIsRefusedWithTheRoomThereAndTheRoomItNeeds) {
  if (!SmallDisk(100u << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Run({"logon", "Desk", ";", "wait-idle", "60"}).status, 0);
  const std::string mail = File("big.eml");  // beside the small disk, not on it
  {
    std::ofstream out(mail, std::ios::binary);
    out << "From: Ann Lee <ann@example.org>\r\nTo: alice@example.org\r\nSubject: Big\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    for (int i = 0; i < 40000; ++i) out << "Line " << i << " of the quarterly figures, in full detail.\r\n";
  }
  const std::uint64_t size = std::filesystem::file_size(mail);
  const std::string folder = StoreFolderUnder(File("appdata"));
  Fill(128u << 10);

  Result put = Run({"logon", "Desk", ";", "put", "Inbox", mail});
  EXPECT_EQ(put.status, 1) << put.all();
  EXPECT_TRUE(Has(put.err, "put: filing the mail in \"Inbox\" failed: the disk of the store's folder " + folder +
                               " has too little room: "))
      << put.err;
  EXPECT_TRUE(Has(put.err, " free there, and this needs at least " + client::SizeText(size) + ".")) << put.err;
  EXPECT_FALSE(Has(put.err, "0x8")) << put.err;

  Unfill();
  Result again = Run({"logon", "Desk", ";", "put", "Inbox", mail});
  EXPECT_EQ(again.status, 0) << again.all();
  const auto [subjects, count] = LocalMessages("Desk", "Inbox");
  EXPECT_EQ(subjects, std::set<std::string>{"Big"});
  EXPECT_EQ(count, 1u);
}

// Cyrus separates the levels of its folders with "." and takes no "/" or control character in
// a name.
// The disk fills while the SMTP server takes a message, so that neither its answer nor the
// sent message's finish can be noted here: once the process that heard the answer has ended, no
// one here knows it. The message is never sent again by itself; it waits in the Outbox, told.
TEST_F(FailuresRoadTest, AMessageWhoseAnswerCouldNotBeNotedIsNotSentAgainByItself) {
  if (!SmallDisk(100u << 20)) GTEST_SKIP() << "mounting a tmpfs needs root";
  arvolin::testing::SmtpTestServer smtp;
  arvolin::testing::SmtpServerOptions options;
  options.fillOnData = File("appdata/ballast");
  std::string error;
  ASSERT_TRUE(smtp.start(options, &error)) << error;
  AddSendingAccount(smtp.host());
  const std::string mail = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  Result sent = Session("Desk", {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\""}, false);
  EXPECT_EQ(sent.status, 1) << sent.all();
  EXPECT_TRUE(Has(sent.err, "finishing the sent message \"Lunch on Friday\"")) << sent.err;
  ASSERT_EQ(smtp.messageCount(), 1);

  Unfill();
  Result spooled = Session("Desk", {"spool"}, false);
  EXPECT_EQ(spooled.status, 1) << spooled.all();
  EXPECT_TRUE(Has(spooled.err, "error: spool: sending \"Lunch on Friday\" was cut short at ") &&
              Has(spooled.err, kCutShortWhy))
      << spooled.err;
  EXPECT_EQ(smtp.messageCount(), 1) << "the server took it once";
  EXPECT_EQ(LocalMessages("Desk", "Outbox").first, std::set<std::string>{"Lunch on Friday"});
  EXPECT_EQ(LocalMessages("Desk", "Sent Items").second, 0u);
}

// The client ends while the server weighs the text; the server refuses it, late, and nobody
// hears. The message is neither sent again by itself nor told as sent: it waits in the Outbox,
// told in words, until the person submits it again.
TEST_F(FailuresRoadTest, ASendCutShortByTheClientsEndIsToldAndGoesAgainOnlyWhenSubmittedAgain) {
  LateSmtp({"554 5.6.0 Message content rejected@6", "250 2.0.0 ok@0"});
  const std::string mail = WriteMail(File("contract.eml"), "Contract signature needed", "Bob <bob@example.org>");
  Started client = Start(ClientProgram(), {"logon", "Desk", ";", "put", "Drafts", mail, ";", "submit", "Drafts",
                                           "Contract signature needed"});
  ASSERT_TRUE(WaitForRecord("end 1", 60));
  ::kill(client.pid, SIGKILL);
  Finish(client);
  ASSERT_TRUE(WaitForRecord("answered 1 554", 30)) << "the server refused it";

  Result spooled = Session("Desk", {"spool"}, false);
  EXPECT_EQ(spooled.status, 1) << spooled.all();
  EXPECT_TRUE(Has(spooled.out, kCutShort)) << "the logon tells it\n" << spooled.out;
  EXPECT_TRUE(Has(spooled.err, "error: spool: " + kCutShort) && Has(spooled.err, kCutShortWhy)) << spooled.err;
  EXPECT_FALSE(Has(spooled.out, "sent \"Contract signature needed\"")) << spooled.out;
  Result listed = Session("Desk", {"ls Outbox"});
  EXPECT_EQ(listed.status, 1) << listed.all();
  const std::string outbox = listed.out.substr(listed.out.find("> ls Outbox"));
  EXPECT_TRUE(Has(outbox, "\"Contract signature needed\"  (submitted)") && Has(outbox, kCutShort)) << listed.out;
  EXPECT_TRUE(Has(listed.err, "error: wait-idle: " + kCutShort)) << listed.err;
  EXPECT_EQ(Recorded("end "), 1u) << "never sent again by itself";
  EXPECT_EQ(LocalMessages("Desk", "Outbox").first, std::set<std::string>{"Contract signature needed"});
  EXPECT_EQ(LocalMessages("Desk", "Sent Items").second, 0u);

  // Another mail submitted meanwhile goes, and its submit succeeds: the standing notice is said
  // beside it, and fails only what sends that mail.
  const std::string lunch = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  Result other = Session("Desk", {"put Drafts " + lunch, "submit Drafts \"Lunch on Friday\""}, false);
  EXPECT_EQ(other.status, 0) << other.all();
  EXPECT_TRUE(Has(other.out, "sent \"Lunch on Friday\"")) << other.out;
  EXPECT_TRUE(Has(other.out, "notice: " + kCutShort)) << other.out;
  EXPECT_EQ(Recorded("answered 2 250"), 1u);

  Result again = Session("Desk", {"submit Outbox \"Contract signature needed\""});
  EXPECT_EQ(again.status, 0) << again.all();
  EXPECT_TRUE(Has(again.out, "sent \"Contract signature needed\"")) << again.out;
  EXPECT_EQ(Recorded("end "), 3u);
  EXPECT_EQ(Recorded("answered 3 250"), 1u);
  EXPECT_EQ(LocalMessages("Desk", "Outbox").second, 0u);
  EXPECT_EQ(LocalMessages("Desk", "Sent Items").first,
            (std::set<std::string>{"Contract signature needed", "Lunch on Friday"}));
}

// The server keeps its answer to the text for a while: within seconds the person hears that it
// has not answered yet and what follows, once, and the send goes on to its end.
TEST_F(FailuresRoadTest, AnSmtpServerSilentAfterTheTextIsToldWithinSecondsWhileTheSendGoesOn) {
  LateSmtp({"250 2.0.0 ok@14"});
  const std::string mail = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  Result sent = Session("Desk", {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\""}, false);
  ASSERT_EQ(sent.status, 0) << sent.all();
  const std::string told = "the SMTP server " + LateSmtpServer() + " has not answered for ";
  const size_t at = sent.out.find(told);
  ASSERT_NE(at, std::string::npos) << sent.out;
  EXPECT_TRUE(Has(sent.out, " s after the text of \"Lunch on Friday\" went; the send goes on: it waits up to 5 "
                            "minutes for the answer and then says whether the mail was sent; should none come, the "
                            "mail stays in the Outbox, told as cut short"))
      << sent.out;
  EXPECT_LT(at, sent.out.find("sent \"Lunch on Friday\"")) << "told while the send went on\n" << sent.out;
  EXPECT_EQ(at, sent.out.rfind(told)) << "told once\n" << sent.out;
  EXPECT_EQ(Recorded("end "), 1u);
  EXPECT_EQ(LocalMessages("Desk", "Sent Items").first, std::set<std::string>{"Lunch on Friday"});
}

// A server that refuses for now (451 to a recipient, then 421 to the text) leaves the mail in
// the Outbox, told in its words with when it goes again; and the next spool does send it.
TEST_F(FailuresRoadTest, ARefusalForNowSaysTheMailGoesAgainAtTheNextSpoolAndItDoes) {
  LateSmtp({"421 4.3.2 Service shutting down@0", "250 2.0.0 ok@0"}, 0, {"bob@example.org=451 4.3.0 Try again later"});
  const std::string mail = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  const std::string failed = "sending \"Lunch on Friday\" failed: the SMTP server " + LateSmtpServer() + " refused ";
  const std::string again = "; it stays in the Outbox and goes again at the next spool\n";
  Result first = Session("Desk", {"put Drafts " + mail, "submit Drafts \"Lunch on Friday\""}, false);
  EXPECT_EQ(first.status, 1) << first.all();
  EXPECT_TRUE(Has(first.err, "error: submit: " + failed + "the recipient bob@example.org: 451 4.3.0 Try again later" +
                                 again))
      << first.err;
  Result second = Session("Desk", {"spool"}, false);
  EXPECT_EQ(second.status, 1) << second.all();
  EXPECT_TRUE(Has(second.err, "error: spool: " + failed + "the message: 421 4.3.2 Service shutting down" + again))
      << second.err;
  EXPECT_FALSE(Has(first.all() + second.all(), "MAPI_E_")) << first.all() << second.all();
  Result third = Session("Desk", {"spool"}, false);
  EXPECT_EQ(third.status, 0) << third.all();
  EXPECT_TRUE(Has(third.out, "sent \"Lunch on Friday\"")) << third.out;
  EXPECT_EQ(Recorded("end "), 2u);
  EXPECT_EQ(LocalMessages("Desk", "Outbox").second, 0u);
  EXPECT_EQ(LocalMessages("Desk", "Sent Items").first, std::set<std::string>{"Lunch on Friday"});
}

// The server takes the message and keeps its answer to QUIT; the queue program ends meanwhile,
// without answering the client. The send is not handed to the queue program the bus starts
// next: one transaction, and the message waits in the Outbox, told as cut short.
TEST_F(FailuresRoadTest, ASendWhoseQueueProgramEndsUnansweredGoesToTheServerOnce) {
  LateSmtp({"250 2.0.0 ok@0"}, 15);
  const std::string mail = WriteMail(File("contract.eml"), "Contract signature needed", "Bob <bob@example.org>");
  Started client = Start(ClientProgram(), {"logon", "Desk", ";", "put", "Drafts", mail, ";", "submit", "Drafts",
                                           "Contract signature needed"});
  ASSERT_TRUE(WaitForRecord("answered 1 250", 60));
  const pid_t program = bus_->ownerPid();
  ASSERT_GT(program, 0);
  ::kill(program, SIGKILL);
  Result submitted = Finish(client, 120);
  EXPECT_EQ(submitted.status, 1) << submitted.all();
  EXPECT_TRUE(Has(submitted.err, kCutShort) && Has(submitted.err, kCutShortWhy)) << submitted.err;

  Result spooled = Session("Desk", {"spool"}, false);
  EXPECT_EQ(spooled.status, 1) << spooled.all();
  EXPECT_TRUE(Has(spooled.err, "error: spool: " + kCutShort)) << spooled.err;
  EXPECT_EQ(Recorded("end "), 1u) << "sent once";
  EXPECT_EQ(LocalMessages("Desk", "Outbox").first, std::set<std::string>{"Contract signature needed"});
  EXPECT_EQ(LocalMessages("Desk", "Sent Items").second, 0u);
}

// Ctrl-C while the SMTP server has the text and keeps its answer: the command ends at once,
// the mail told as cut short and kept in the Outbox; the server, going on later, has it once,
// and the next spool does not send it again. The server goes on within the time a new send
// would wait for its greeting, so that a send made again would reach it.
TEST_F(FailuresRoadTest, CtrlCDuringAStalledSendEndsTheCommandAtOnceAndTheMailGoesOnce) {
  Started client;
  ASSERT_NO_FATAL_FAILURE(SubmitToStalledSmtp(client));
  ASSERT_EQ(::kill(client.pid, SIGINT), 0);
  EXPECT_TRUE(WaitForText(client.base + ".err", "error: submit: ", 10))
      << "the command ends at once\n" << Read(client.base + ".err");
  ASSERT_TRUE(Release());
  Result submitted = Finish(client, 60);
  EXPECT_EQ(submitted.status, 1) << submitted.all();
  EXPECT_TRUE(Has(submitted.err, "error: submit: " + kCutShort) && Has(submitted.err, kCutShortWhy))
      << submitted.err;
  EXPECT_FALSE(Has(submitted.out, "sent \"Contract signature needed\"")) << submitted.out;

  Result spooled = Session("Desk", {"spool"}, false);
  EXPECT_EQ(spooled.status, 1) << spooled.all();
  EXPECT_TRUE(Has(spooled.err, "error: spool: " + kCutShort)) << spooled.err;
  EXPECT_EQ(stalledSmtp_.messageCount(), 1) << "sent once";
  ExpectKeptInTheOutbox("Contract signature needed");
}

// The client killed while the SMTP server keeps its answer to the text: the queue program
// ends with it, its send cut, so the next logon, with the server still stalled, is not held;
// the mail that the server has once it goes on is not sent again.
TEST_F(FailuresRoadTest, AClientKilledDuringAStalledSendHoldsNoLaterLogon) {
  Started client;
  ASSERT_NO_FATAL_FAILURE(SubmitToStalledSmtp(client));
  ::kill(client.pid, SIGKILL);
  Finish(client);

  const auto start = std::chrono::steady_clock::now();
  Result next = Run({"logon", "Desk", ";", "ls", "Inbox"}, "", nullptr, 150);
  // A send waits up to five minutes for its answer; the logon waits for none of it.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 60.0) << next.all();
  EXPECT_EQ(next.status, 0) << next.all();
  EXPECT_TRUE(Has(next.out, kCutShort)) << "the logon tells it\n" << next.out;

  ASSERT_TRUE(Release());
  Result spooled = Session("Desk", {"spool"}, false);
  EXPECT_EQ(spooled.status, 1) << spooled.all();
  EXPECT_EQ(stalledSmtp_.messageCount(), 1) << "sent once";
  ExpectKeptInTheOutbox("Contract signature needed");
}

// Cyrus separates the levels of its folders with "." and takes no "%", "/" or control character
// in a name. The command that made the folder tells the server's refusal in its words
// and asks for another name, naming the characters refused; what it says stands as a notice that
// stops no later script.
TEST_F(FailuresRoadTest, FolderNamesTheServerRefusesAreToldByTheCommandThatMadeThem) {
  ASSERT_EQ(Run({"setup", "--data", SourceFile("data")}).status, 0);  // the add-in and its folder page
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);

  // Refused before it goes out: the person gives no other name.
  Result dotted = Run({"logon", "Desk", ";", "mkdir", "v1.2"}, "esc\n");
  EXPECT_EQ(dotted.status, 1) << dotted.all();
  EXPECT_TRUE(Has(dotted.out, "folder \"v1.2\" created on this computer only\n")) << dotted.out;
  EXPECT_FALSE(Has(dotted.out, "[Offline]")) << dotted.out;
  EXPECT_TRUE(Has(dotted.err, "error: mkdir: Error while creating IMAP folder: v1.2; The name holds \".\", which "
                              "separates the levels of the server's folders. Folder will remain as local copy only."))
      << dotted.err;

  // Given another name in the prompt, which says that the dot is what this program refused, not
  // the server: the client tells the folder by the name it got.
  Result renamed = Run({"logon", "Desk", ";", "mkdir", "Q3.2026", ";", "wait-idle", "60"}, "set name Q3 2026\npress ok\n");
  EXPECT_EQ(renamed.status, 0) << renamed.all();
  EXPECT_TRUE(Has(renamed.out, "The folder name holds \".\", which separates the levels of the IMAP server's "
                               "folders. Please enter a new foldername without it.")) << renamed.out;
  EXPECT_FALSE(Has(renamed.out, "The IMAP server rejected")) << renamed.out;
  EXPECT_TRUE(Has(renamed.out, "folder \"Q3 2026\" created (asked for as \"Q3.2026\")")) << renamed.out;

  // Refused by the server: mkdir says so in its words, once the prompt it opens goes unanswered;
  // the prompt names the characters of the name that servers refuse.
  const struct {
    std::string typed, path, shown, avoid;  // path: as the client prints what was typed
  } refused[] = {{"Stars*%", "Stars*%", "Stars*%", "*, %, "},
                 {"Tab\tbed", "Tab\tbed", "Tab\tbed", "\\t, "},
                 {"a\\/b", "a\\/b", "a/b", ""},
                 {"c\x01" "d", "c\\x01d", "c\\x01d", "\\x01, "}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.shown);
    Result made = Run({"logon", "Desk", ";", "mkdir", r.typed}, "esc\n");
    EXPECT_EQ(made.status, 1) << made.all();
    EXPECT_TRUE(Has(made.out, "The IMAP server rejected the supplied foldername")) << made.out;
    EXPECT_TRUE(Has(made.out, "avoiding special characters like  " + r.avoid + "., /,")) << made.out;
    EXPECT_TRUE(Has(made.out, "folder \"" + r.path + "\" created on this computer only\n")) << made.out;
    EXPECT_TRUE(Has(made.err, "error: mkdir: Error while creating IMAP folder: " + r.shown + "; Invalid mailbox name"))
        << made.err;
    EXPECT_TRUE(Has(made.err, "Folder will remain as local copy only.")) << made.err;
  }
  // A later script, whose lines are commands: nothing of those refusals takes them, or fails it,
  // and each is told once, however many waits it has.
  Result later = Script({"logon Desk", "new task Tasks \"Subject=File the report\"", "wait-idle 120", "ls Tasks",
                         "sync --quiet", "wait-idle 60"});
  EXPECT_EQ(later.status, 0) << later.all();
  const std::string notice = "notice: Error while creating IMAP folder: Stars*%; Invalid mailbox name";
  EXPECT_TRUE(Has(later.out, notice)) << later.out;
  EXPECT_EQ(later.out.find(notice), later.out.rfind(notice)) << later.out;
  EXPECT_TRUE(Has(later.out, "File the report")) << later.out;
  EXPECT_FALSE(Has(later.out, "[ZEMTRA Arvolin]")) << later.out;

  // Another name given at the prompt: the folder takes it and goes to the server under it.
  Result given = Run({"logon", "Desk", ";", "mkdir", "Sun%"}, "set name Sun\npress ok\n");
  EXPECT_EQ(given.status, 0) << given.all();
  EXPECT_TRUE(Has(given.out, "avoiding special characters like  %, ., /,")) << given.out;
  EXPECT_TRUE(Has(given.out, "folder \"Sun\" created (asked for as \"Sun%\")\n")) << given.out;

  // The folder page says what each refused one is; the server has none of them.
  Result pages = Run({"logon", "Desk", ";", "ext", "page", "v1.2", ";", "ext", "page", "Stars*%", ";", "ext", "page",
                      "c\x01" "d", ";", "ext", "page", "Calendar"},
                     "esc\nesc\nesc\nesc\n");
  ASSERT_EQ(pages.status, 0) << pages.all();
  size_t offline = 0;
  for (size_t at = 0; (at = pages.out.find("\"Folder is in offline mode", at)) != std::string::npos; ++at) ++offline;
  EXPECT_EQ(offline, 3u) << pages.out;
  EXPECT_TRUE(Has(pages.out, "\"This folder is synchronized with the IMAP server\"")) << "Calendar is\n" << pages.out;
  const std::map<std::string, std::string> server = ServerFolders(alice);
  EXPECT_EQ(server.count("INBOX.Sun"), 1u);
  for (const auto& [name, kind] : server) {
    EXPECT_FALSE(Has(name, "v1")) << name;
    EXPECT_FALSE(Has(name, "Q3.2026")) << name;
    EXPECT_FALSE(Has(name, "Stars")) << name;
    EXPECT_FALSE(Has(name, "/")) << name;
    EXPECT_FALSE(Has(name, "\x01")) << name;
  }
}

// The server's answer comes after mkdir has stopped waiting for it (the server was down): mkdir
// says so, and a later script hears the refusal as a notice, with nothing to answer.
TEST_F(FailuresRoadTest, AFolderRefusalThatComesLateIsANoticeThatStopsNoLaterScript) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  Result made = Run({"logon", "Desk", ";", "mkdir", "Late%"});
  const bool resumed = cyrus_->resume(&error);
  EXPECT_EQ(made.status, 0) << made.all();
  EXPECT_TRUE(Has(made.out, "folder \"Late%\" created; the server has not answered yet")) << made.out;
  ASSERT_TRUE(resumed) << error;
  // Lines after the logon that a prompt or a box would take for its answers.
  Result later = Script({"logon Desk", "wait-idle 120", "new task Tasks \"Subject=File the report\"", "wait-idle 120",
                         "ls Tasks"},
                        "", 300);
  EXPECT_EQ(later.status, 0) << later.all();
  EXPECT_TRUE(Has(later.out, "notice: Error while creating IMAP folder: Late%; Invalid mailbox name")) << later.out;
  EXPECT_TRUE(Has(later.out, "File the report")) << later.out;
  EXPECT_FALSE(Has(later.out, "[ZEMTRA Arvolin]")) << later.out;
  for (const auto& [name, kind] : ServerFolders(alice)) EXPECT_FALSE(Has(name, "Late")) << name;
}

// One mail over "Message Size Limit MB" beside small ones: the small ones arrive, the large one
// stays on the server and is named once in words, the next synchronisation succeeds with the
// notice standing, and a raised limit brings it.
TEST_F(FailuresRoadTest, AMailOverTheSizeLimitStaysOnTheServerToldOnceAndARaisedLimitBringsIt) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  std::string large =
      "From: Ann Lee <ann@example.org>\r\nTo: alice@example.org\r\nSubject: Quarterly report\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (large.size() < (3u << 19)) large += "Figures of the quarter, line after line.\r\n";
  std::ofstream(File("large.eml"), std::ios::binary) << large;
  Peer(alice, {"fill", "INBOX.Inbox", "1"});
  Peer(alice, {"append", "INBOX.Inbox", File("large.eml")});
  Peer(alice, {"fill", "INBOX.Inbox", "2"});
  // As a person sets it; the queue program that the test's bus starts reads a registry of its own.
  auto limit = [&](DWORD megabytes) {
    ASSERT_EQ(Run({"setting", "Message Size Limit MB", std::to_string(megabytes)}).status, 0);
    const std::string own = env_["ARVOLIN_REGISTRY"];
    env_["ARVOLIN_REGISTRY"] = bus_->folder() + "/registry";
    Setting("Message Size Limit MB", megabytes);
    env_["ARVOLIN_REGISTRY"] = own;
  };
  limit(1);
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(large.size()) / (1 << 20));
  const std::string told = "The message \"Quarterly report\" from Ann Lee <ann@example.org> (" + std::string(size) +
                           ") in the folder Inbox stays on the server: it is larger than the 1 MB that the setting "
                           "\"Message Size Limit MB\" allows. Set the setting to 2 or more to receive it at the next "
                           "synchronisation.";

  Result first = Run({"logon", "Desk", "--sync"});
  ASSERT_EQ(first.status, 0) << first.all();
  EXPECT_TRUE(Has(first.out, "[ZEMTRA Arvolin] " + told)) << first.out;
  EXPECT_TRUE(Has(first.out, "\nnotice: " + told + "\n")) << first.out;
  EXPECT_TRUE(Has(first.err, "Inbox: 3 of 4 items")) << first.err;
  EXPECT_EQ(LocalMessages("Desk", "Inbox"), (std::pair<std::set<std::string>, size_t>{{"Mail 1", "Mail 2"}, 3}));

  // Told once: the next synchronisations succeed, the notice standing, told once a logon.
  for (int i = 0; i < 2; ++i) {
    Result again = Run({"logon", "Desk", "--sync", ";", "wait-idle", "60"});
    ASSERT_EQ(again.status, 0) << again.all();
    EXPECT_FALSE(Has(again.out, "[ZEMTRA Arvolin]")) << again.out;
    EXPECT_TRUE(Has(again.out, "\nnotice: " + told + "\nidle\n")) << again.out;
    EXPECT_EQ(again.out.find("notice: "), again.out.rfind("notice: ")) << again.out;
  }
  EXPECT_EQ(LocalMessages("Desk", "Inbox").second, 3u);

  limit(2);
  Result raised = Run({"logon", "Desk", "--sync"});
  ASSERT_EQ(raised.status, 0) << raised.all();
  EXPECT_FALSE(Has(raised.out, "notice: ")) << raised.out;
  EXPECT_TRUE(Has(raised.err, "Inbox: 4 of 4 items")) << raised.err;
  EXPECT_EQ(LocalMessages("Desk", "Inbox"),
            (std::pair<std::set<std::string>, size_t>{{"Mail 1", "Mail 2", "Quarterly report"}, 4}));
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Inbox"})).size(), 4u) << "nothing left the server";
}

// A full disk under the store's files, wherever it is full: the queue program's folder (the
// messages it fetches), the folder of the store file (the messages saved there), or that folder
// to the last byte (the store cannot even be opened). Each is named as a full disk, with the
// folder and what to do; the server's refusals' words ("Error accessing IMAP folder") are no
// part of it. Once there is room, the next run without a terminal (a script from cron) brings
// the mail by itself, and so does the one after it.
TEST_F(FailuresRoadTest, AFullDiskIsNamedWithItsFolderAndTheNextRunWithRoomBringsTheMail) {
  struct Case {
    const char* what;
    bool storeDisk;      // the small disk holds the store file; else the queue program's files
    std::uint64_t free;  // what is left on it
    bool opens;          // the store opens, and the synchronisation fails
  };
  const Case cases[] = {
      {"the queue program's folder", false, (64u << 20) + (300u << 10), true},
      {"the store's folder", true, 1u << 20, true},
      {"the store's folder to the last byte", true, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stores = File("stores" + std::to_string(n));
    std::unique_ptr<TmpfsMount> storeDisk;
    if (c.storeDisk) {
      storeDisk = std::make_unique<TmpfsMount>(stores, 100u << 20);
      if (!storeDisk->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    } else if (!SmallDisk(100u << 20)) {
      GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    // New store files go to the folder the setting names.
    ASSERT_EQ(Run({"setting", "Profile Path", stores}).status, 0);
    CyrusAccount account = cyrus_->addUser("small" + std::to_string(n));
    const std::string profile = "Small" + std::to_string(n++);
    AddAccount(profile, account);
    ASSERT_EQ(Session(profile, {}).status, 0);
    Peer(account, {"fill", "INBOX.Inbox", "20", "100000"});
    const std::string full = c.storeDisk ? stores : File("appdata");
    Fill(c.free, full);
    const std::string storeFolder = StoreFolderUnder(stores);

    Result failed = Run({"logon", profile, "--sync"});
    EXPECT_EQ(failed.status, 1) << failed.all();
    const std::string said = failed.err;
    if (!c.opens) {
      EXPECT_TRUE(Has(said, "error: logon: the store \"" + profile + "\" cannot be opened: the disk of its folder " +
                                storeFolder + " is full (0 bytes free there): make room there and log on again"))
          << said;
    } else {
      EXPECT_TRUE(Has(said, "Messages of the folder Inbox could not be saved on this computer: the disk is full"))
          << said;
      // Where, and what to do.
      EXPECT_TRUE(Has(said, "Make room on the disk of " + (c.storeDisk ? storeFolder : File("appdata/ZEMTRA"))))
          << said;
    }
    for (const char* wrong : {"Error accessing IMAP folder", "Offline", "CORRUPT", "cannot reach the server"})
      EXPECT_FALSE(Has(failed.all(), wrong)) << wrong << "\n" << failed.all();

    Unfill(full);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run) + " with room");
      Result again = Run({"logon", profile, "--sync"});
      EXPECT_EQ(again.status, 0) << again.all();
      EXPECT_FALSE(Has(again.out, "[ZEMTRA Arvolin]")) << again.out;
      EXPECT_TRUE(Has(again.err, "Inbox: 20 of 20 items")) << again.err;
    }
    disk_.reset();
  }
}

// A store whose folder cannot be written (here: its file system is mounted read-only) is named
// so, with the folder, and never called damaged; written again, it opens as before.
TEST_F(FailuresRoadTest, AStoreThatCannotBeWrittenIsNamedSoAndNotCalledDamaged) {
  TmpfsMount disk(File("stores"), 16u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_EQ(Run({"setting", "Profile Path", File("stores")}).status, 0);
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Small", alice);
  ASSERT_EQ(Session("Small", {"put Inbox " + WriteMail(File("a.eml"), "Kept here", "bob@example.org")}).status, 0);
  const std::string storeFolder = StoreFolderUnder(File("stores"));

  ASSERT_EQ(::mount("tmpfs", File("stores").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0) << errno;
  Result refused = Run({"logon", "Small", ";", "ls", "Inbox"});
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_TRUE(Has(refused.err, "error: logon: the store \"Small\" cannot be opened: it cannot be written: its folder " +
                                   storeFolder + " is on a read-only file system"))
      << refused.err;
  EXPECT_FALSE(Has(refused.all(), "CORRUPT")) << refused.all();

  ASSERT_EQ(::mount("tmpfs", File("stores").c_str(), "tmpfs", MS_REMOUNT, nullptr), 0) << errno;
  Result opened = Run({"logon", "Small", ";", "ls", "Inbox"});
  EXPECT_EQ(opened.status, 0) << opened.all();
  EXPECT_TRUE(Has(opened.out, "\"Kept here\"")) << opened.out;
}

// The stall and the wait given are far beyond the test's own time-out: an end within it comes
// from the queue program's report, not from the time given.
TEST_F(FailuresRoadTest, AServerThatIsDownEndsSyncAndWaitAtOnceInWordsAndOnlyChangesAreSaidToWait) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  std::string error;
  ASSERT_TRUE(cyrus_->halt(&error)) << error;
  Result synced = Run({"logon", "Desk", ";", "sync", "--stall", "3600"});
  Result waited =
      Run({"logon", "Desk", ";", "new", "task", "Tasks", "Subject=File the report", ";", "wait-idle", "3600"});
  bool resumed = cyrus_->resume(&error);
  const std::string why = " and tries again every minute: cannot connect to " + Host() + ":143: Connection refused\n";
  for (const auto& [name, r] : {std::pair<std::string, const Result&>{"sync", synced}, {"wait-idle", waited}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(Has(r.err, "error: " + name + ": the store's queue cannot go on (")) << r.err;
    EXPECT_TRUE(Has(r.err, "): the queue program cannot reach the server since ")) << r.err;
    EXPECT_TRUE(Has(r.err, why)) << r.err;
  }
  // The folders asked for are no changes of the person's; the task is.
  EXPECT_FALSE(Has(synced.out, " for the server, which cannot be reached now")) << synced.out;
  EXPECT_TRUE(Has(waited.out, "\n1 change waits for the server, which cannot be reached now")) << waited.out;
  ASSERT_TRUE(resumed) << error;
  ASSERT_EQ(Session("Desk", {}).status, 0);
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Tasks"})).size(), 1u);
}

// Two folders another program deleted on the server. Whichever commands met them (mail put,
// marked read and listed on the machine that made them; only listed on a second machine, at
// its next logon), each folder is told once, by its path here without the mark of its
// offline state; the boxes that tell it in the background ask nothing, so the script's lines
// stay the script's.
TEST_F(FailuresRoadTest, FoldersGoneFromTheServerAreToldOnceEachByTheirPathsAndAskNothing) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);
  const std::string mail = WriteMail(File("report.eml"), "Report", "alice@example.org");
  const Result made = Session("Desk", {"mkdir Inbox/Ren", "mkdir Inbox/Old", "put Inbox/Ren " + mail,
                                       "put Inbox/Old " + mail});
  ASSERT_EQ(made.status, 0) << made.all();
  ASSERT_EQ(Session("Laptop", {"ls Inbox/Ren", "ls Inbox/Old"}).status, 0);
  Peer(alice, {"delete", "INBOX.Inbox.Ren"});
  Peer(alice, {"delete", "INBOX.Inbox.Old"});

  const struct {
    const char* profile;
    Lines commands;
  } cases[] = {
      {"Desk", {"put Inbox/Ren " + mail, "mark-read Inbox/Ren *", "ls Inbox/Ren", "put Inbox/Old " + mail,
                "mark-read Inbox/Old *", "ls Inbox/Old"}},
      {"Laptop", {"ls Inbox/Ren", "ls Inbox/Old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    // The answers have come well before the end of the wait; the lines after it are commands.
    Lines rest = c.commands;
    for (const char* line : {"wait 10", "sync", "ls Inbox"}) rest.push_back(line);
    // A refusal comes with whichever command of the session is running when the server's answer
    // arrives: an upload into a gone folder may go before the logon's look at the folders. A change
    // during which it came fails, and the script stops there; the person goes on in a new session
    // with the commands not yet run, until the last one ran. What is told is read over them all.
    Result all;
    std::string sessionsTold;
    bool stoppedAtAChange = false;
    for (size_t sessions = 0; !rest.empty(); ++sessions) {
      ASSERT_LT(sessions, c.commands.size() + 1) << all.all();
      Lines script = {std::string("logon ") + c.profile};
      script.insert(script.end(), rest.begin(), rest.end());
      const Result r = Script(script, "", 300);
      all.out += r.out;
      all.err += r.err;
      all.status = r.status;
      sessionsTold += "--- a session, its output:\n" + r.out + "--- its errors:\n" + r.err;
      size_t ran = 0;
      for (size_t at = r.out.find("> "); at != std::string::npos; at = r.out.find("\n> ", at + 1)) ++ran;
      ASSERT_GE(ran, 2u) << r.all();  // the logon and a command
      if (ran - 1 >= rest.size() || rest[ran - 2] == "sync") break;
      EXPECT_EQ(r.status, 1) << r.all();
      const std::string stopped = rest[ran - 2];
      stoppedAtAChange = true;
      EXPECT_TRUE(Has(r.err, "error: " + stopped.substr(0, stopped.find(' ')) + ": IMAP folder Inbox/")) << r.all();
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(ran - 1));
    }
    EXPECT_FALSE(Has(all.all(), "has no button")) << all.all();
    EXPECT_FALSE(Has(all.all(), "[Offline]")) << all.all();
    // Told no later than the sync, which fails while the refusals stand: both at once when no
    // change was cut short by one of them.
    if (!stoppedAtAChange) {
      EXPECT_EQ(all.status, 1) << all.all();
      EXPECT_TRUE(Has(all.err, "error: sync: 2 failures: (1) IMAP folder Inbox/")) << all.err;
    }
    for (const char* folder : {"Ren", "Old"}) {
      const std::string words = "IMAP folder Inbox/" + std::string(folder) + " has been moved or deleted.";
      const std::string box =
          "[ZEMTRA Arvolin] " + words + "\nFolder will remain as local copy only.\n  (a notice: nothing to answer)\n";
      const size_t first = all.out.find(box);
      EXPECT_NE(first, std::string::npos) << all.out;
      // Once, however many changes waited for the folder and whichever session heard of it.
      if (first != std::string::npos) EXPECT_EQ(all.out.find(box, first + 1), std::string::npos) << all.out;
      // A command fails naming it; where a command failed for the other folder first, a later
      // session's sync names it still, as a folder kept on this computer only.
      if (!stoppedAtAChange)
        EXPECT_TRUE(Has(all.err, words + " Folder will remain as local copy only.")) << sessionsTold;
      else
        EXPECT_TRUE(Has(all.err, words + " Folder will remain as local copy only.") ||
                    Has(all.out, "notice: The server no longer has the folder Inbox/" + std::string(folder) +
                                     ", which stays on this computer only."))
            << sessionsTold;
    }
  }
}

// A message the server leaves out of its answers (its file unreadable) in a folder below the
// Inbox: the notice names the folder by its path here, and its box asks nothing.
TEST_F(FailuresRoadTest, AMessageLeftOnTheServerIsNamedWithItsFoldersPathAndItsBoxAsksNothing) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {"mkdir Inbox/Reports"}).status, 0);
  std::vector<std::string> uids;
  for (const char* subject : {"first", "unreadable", "third"})
    uids.push_back(SplitLines(Peer(alice, {"append", "INBOX.Inbox.Reports",
                                          WriteMail(File(std::string(subject) + ".eml"), subject, "alice@example.org")}))
                       .at(0));
  const std::filesystem::path file =
      cyrus_->messageFile(alice, "INBOX.Inbox.Reports", static_cast<std::uint32_t>(std::stoul(uids[1])));
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  const std::filesystem::perms readable = std::filesystem::status(file).permissions();
  std::filesystem::permissions(file, std::filesystem::perms::none);
  const Result r = Script({"logon Desk", "sync", "ls Inbox"}, "", 300);
  std::filesystem::permissions(file, readable);
  EXPECT_EQ(r.status, 0) << r.all();
  const std::string named = "The message \"unreadable\" from Ann Lee <ann@example.org> (";
  const std::string where = " KB) in the folder Inbox/Reports stays on the server: the server did not deliver it";
  const size_t box = r.out.find("[ZEMTRA Arvolin] " + named);
  ASSERT_NE(box, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(where, box), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(a notice: nothing to answer)", box), std::string::npos) << r.out;
  const size_t notice = r.out.find("\nnotice: " + named);
  ASSERT_NE(notice, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(where, notice), std::string::npos) << r.out;
  EXPECT_TRUE(Has(r.out, "> ls Inbox\n(no items)\n")) << "the script went on\n" << r.out;
  EXPECT_EQ(LocalMessages("Desk", "Inbox/Reports").second, 2u);
}

}  // namespace
}  // namespace client_test

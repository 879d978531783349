// A server that is alive but far away: Cyrus behind a relay that moves 20 KiB a second each way
// (a slow line). A mail that takes longer to come or to go than any wait for a silent server
// arrives or goes up with exit 0 and no word of a server that does not answer, and its bytes
// cross the line once, also when the folder is looked at again while its mail comes.
// arvolin-client with the system's provider, dravix on a private bus, Cyrus; the server read
// back with Python's imaplib.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "RoadWorld.h"
#include "servers/tls/ScriptServer.h"

namespace client_test {
namespace {

constexpr int kRate = 20 * 1024;

class SlowLinkRoadTest : public RoadWorld {
 protected:
  void SetUp() override {
    RoadWorld::SetUp();
    alice_ = cyrus_->addUser("alice");
    std::string error;
    const std::string address = arvolin::testing::loopbackAddressForProcess(1);
    ASSERT_TRUE(relay_.startOnPort({"/usr/bin/python3", SourceFile("tests/client/port_relay.py"), "--host", address,
                                    "--to", Host() + ":143", "--rate", std::to_string(kRate), "--count", File("moved")},
                                   1143, &error))
        << error;
    // The certificate names the server's own address, not the relay's.
    AddAccount("Desk", alice_, {"server=" + address + ":" + std::to_string(relay_.port()), "imap-validate=no"});
    const Result first = Session("Desk", {});
    ASSERT_EQ(first.status, 0) << first.all();
  }

  // The bytes the relay has passed so far: "up" (to the server) or "down".
  long Moved(const std::string& direction) {
    std::istringstream in(Read(File("moved")));
    std::string word;
    long n = 0;
    while (in >> word >> n)
      if (word == direction) return n;
    return 0;
  }

  // What a wait that took a slow server for a dead one says.
  static void ExpectNoDeadServer(const Result& r) {
    EXPECT_EQ(r.status, 0) << r.all();
    for (const char* words : {"nothing changed", "does not answer", "may be unreachable", "cannot go on", "interrupted"})
      EXPECT_FALSE(Has(r.all(), words)) << words << "\n" << r.all();
  }

  CyrusAccount alice_;
  arvolin::testing::ScriptServer relay_;
};

// A mail that takes about 13 s to come, with the synchronisation's own watch set to 5 s: the
// bytes that keep coming are the change it waits for. A second client lists the folder while
// the mail comes; the mail comes once.
TEST_F(SlowLinkRoadTest, AMailThatComesSlowlyArrivesOnceWhileTheFolderIsListedAgain) {
  Peer(alice_, {"fill", "INBOX.Inbox", "1", "320000"});
  const long size = static_cast<long>(Peer(alice_, {"body", "INBOX.Inbox", "1"}).size());
  ASSERT_GT(size, 250000);
  const long before = Moved("down");
  Started sync = Start(ClientProgram(), {"logon", "Desk", ";", "sync", "--stall", "5"});
  bool coming = false;
  for (int i = 0; i < 600 && !coming; ++i) {
    coming = Moved("down") - before > size / 4;
    if (!coming) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(coming) << Moved("down") - before;
  const Result listed = Run({"logon", "Desk", ";", "ls", "Inbox"});
  EXPECT_EQ(listed.status, 0) << listed.all();
  const Result synced = Finish(sync, 120);
  ExpectNoDeadServer(synced);
  EXPECT_TRUE(Has(synced.out, ": 1 items arrived")) << synced.out;

  const Result after = Session("Desk", {"ls Inbox"});
  EXPECT_EQ(after.status, 0) << after.all();
  EXPECT_EQ(Listed(after, "Inbox"), std::multiset<std::string>{"Mail 1"});
  const long down = Moved("down") - before;
  EXPECT_GT(down, size);
  EXPECT_LT(down, size + size / 2) << "the mail came more than once";
}

// A mail put here that takes about 15 s to go up, longer than a server may stay silent: the
// session waits for it, told nothing of a server that does not answer, and the server has it
// once.
TEST_F(SlowLinkRoadTest, AMailThatGoesUpSlowlyReachesTheServerOnce) {
  const std::string path = File("big.eml");
  {
    std::ofstream mail(path, std::ios::binary);
    mail << "From: Ann Lee <ann@example.org>\r\nTo: alice@example.org\r\nSubject: Big one\r\n"
         << "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    for (int i = 0; i < 11000; ++i) mail << "Line " << i << " of a long mail.\r\n";
  }
  const long size = static_cast<long>(Read(path).size());
  ASSERT_GT(size, 250000);
  const long before = Moved("up");
  const Result put = Session("Desk", {"put Inbox " + path});
  ExpectNoDeadServer(put);
  EXPECT_EQ(Subjects(OnServer(alice_, "INBOX.Inbox")), std::multiset<std::string>{"Big one"});
  const long up = Moved("up") - before;
  EXPECT_GT(up, size);
  EXPECT_LT(up, size + size / 2) << "the mail went up more than once";
}

// A server that answers each command only after 8 to 12 seconds, with folders enough that the
// logon's look at them takes minutes: a mail put in a session goes up in that session, before
// that look, and the session ends in words of success. A wait tells once that it goes on while an
// answer is late; it ends only at a silence twice the queue program's limit, which no answer here
// reaches.
class FarServerRoadTest : public RoadWorld {
 protected:
  void SetUp() override {
    RoadWorld::SetUp();
    alice_ = cyrus_->addUser("alice");
    for (const char* name : {"A", "B", "C", "D", "E", "F"}) ServerFolder(alice_, std::string("INBOX.Inbox.") + name, {});
    std::string error;
    const std::string address = arvolin::testing::loopbackAddressForProcess(1);
    ASSERT_TRUE(relay_.startOnPort({"/usr/bin/python3", SourceFile("tests/client/port_relay.py"), "--host", address,
                                    "--to", Host() + ":143", "--delay", "8:12", "--delay-file", File("far"),
                                    "--commands", File("commands")},
                                   1143, &error))
        << error;
    // In the clear, so that the relay reads each command and holds it whole.
    AddAccount("Far", alice_, {"server=" + address + ":" + std::to_string(relay_.port()), "imap-security=None"});
    // The store made while the server still answers at once.
    const Result first = Session("Far", {});
    ASSERT_EQ(first.status, 0) << first.all();
  }

  CyrusAccount alice_;
  arvolin::testing::ScriptServer relay_;
};

TEST_F(FarServerRoadTest, AMailPutInASessionGoesUpBeforeTheLogonsLookAtTheFolders) {
  const std::string mail = WriteMail(File("far.eml"), "From afar", "alice@example.org");
  { std::ofstream(File("far")) << "on\n"; }
  const Result put = Script({"logon Far", "put Inbox " + mail, "wait-idle 900"}, "", 1200);
  EXPECT_EQ(put.status, 0) << put.all();
  for (const char* words : {"nothing changed", "does not answer", "may be unreachable", "cannot go on"})
    EXPECT_FALSE(Has(put.all(), words)) << words << "\n" << put.all();
  EXPECT_EQ(Subjects(OnServer(alice_, "INBOX.Inbox")), std::multiset<std::string>{"From afar"});

  // The commands as the server got them: the upload before any question about the folders.
  const Lines commands = SplitLines(Read(File("commands")));
  auto first = [&](const std::string& verb) {
    return std::find_if(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(verb, 0) == 0; });
  };
  const auto append = first("APPEND");
  ASSERT_NE(append, commands.end()) << Read(File("commands"));
  for (const char* verb : {"LSUB", "MYRIGHTS", "GETACL", "GETANNOTATION"})
    EXPECT_TRUE(first(verb) == commands.end() || append < first(verb)) << verb << "\n" << Read(File("commands"));
}

}  // namespace
}  // namespace client_test

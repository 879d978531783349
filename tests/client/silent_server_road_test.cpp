// A server that takes connections and answers nothing (Cyrus with its processes stopped, or
// behind a relay that stops passing on what the client sends once the server has greeted): the
// local store works at once, a waiting command is told within seconds which server does not
// answer and that the work waits here, Ctrl-C ends a wait at once, nothing is asked of the
// server twice, nothing is taken for a refused password, and all the work reaches the server
// once it answers again. arvolin-client with the system's provider, dravix on a private bus,
// Cyrus; the server read back with Python's imaplib.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "RoadWorld.h"
#include "servers/tls/ScriptServer.h"

namespace client_test {
namespace {

using Clock = std::chrono::steady_clock;

// What the waiting commands may take to tell a silent server: a wait ends at twice the queue
// program's silence limit (about 20 s, a slow answer having had room to come), with room for a
// loaded machine.
constexpr double kToldWithin = 40;
// What "at once" may take on a loaded machine: far less than any wait for a server.
constexpr double kAtOnce = 8;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The server's processes stopped for the scope, and going on again at its end whatever happens.
class Frozen {
 public:
  explicit Frozen(arvolin::testing::CyrusServer& cyrus) : cyrus_(cyrus) { frozen_ = cyrus_.stall(&error_); }
  ~Frozen() { Thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool Thaw() {
    if (frozen_) frozen_ = !cyrus_.unstall(&error_);
    return !frozen_;
  }
  bool frozen() const { return frozen_; }
  const std::string& error() const { return error_; }

 private:
  arvolin::testing::CyrusServer& cyrus_;
  bool frozen_ = false;
  std::string error_;
};

// The number of commands an error says are waiting: "(3 commands waiting"; -1 without one.
int CommandsWaiting(const std::string& text) {
  std::smatch m;
  static const std::regex waiting("\\((\\d+) commands? waiting");
  return std::regex_search(text, m, waiting) ? std::stoi(m[1]) : -1;
}

class SilentServerRoadTest : public RoadWorld {
 protected:
  // What a failed wait must say of a server at address that does not answer.
  void ExpectToldSilent(const Result& r, const std::string& address, double seconds) {
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_LT(seconds, kToldWithin) << r.all();
    EXPECT_TRUE(Has(r.err, "the IMAP server " + address + " does not answer")) << r.err;
    EXPECT_TRUE(Has(r.err, "the work waits on this computer and goes to the server once it answers")) << r.err;
    EXPECT_FALSE(Has(r.all(), "refused the login")) << r.all();
    EXPECT_FALSE(Has(r.all(), "Please enter the password")) << r.all();
    EXPECT_FALSE(Has(r.out, "[ZEMTRA Arvolin]")) << "no box\n" << r.out;
    // Before it ends, the wait said once that it went on waiting.
    const std::string goesOn = "note: the IMAP server " + address + " has not answered for ";
    const size_t note = r.err.find(goesOn);
    EXPECT_NE(note, std::string::npos) << r.err;
    if (note != std::string::npos) EXPECT_EQ(r.err.find(goesOn, note + 1), std::string::npos) << r.err;
  }
  Result Timed(const std::vector<std::string>& args, double* seconds) {
    const auto start = Clock::now();
    Result r = Run(args, "", nullptr, 90);
    *seconds = SecondsSince(start);
    return r;
  }
};

TEST_F(SilentServerRoadTest, LocalWorkGoesOnAtOnceAndWaitsAreToldWithinSecondsAndEndedByCtrlC) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  AddAccount("Laptop", alice);  // a second machine that has never logged on
  const std::string mail = WriteMail(File("lunch.eml"), "Lunch on Friday", "Bob <bob@example.org>");
  ASSERT_EQ(Session("Desk", {"put Inbox " + mail}).status, 0);
  const std::string server = Host() + ":143";

  Frozen frozen(*cyrus_);
  ASSERT_TRUE(frozen.frozen()) << frozen.error();
  double seconds = 0;
  Result local = Timed({"logon", "Desk", ";", "ls", "Inbox", ";", "new", "task", "Tasks", "Subject=File the report",
                        ";", "ls", "Tasks"},
                       &seconds);
  EXPECT_EQ(local.status, 0) << local.all();
  EXPECT_LT(seconds, kAtOnce) << "the local store answers at once\n" << local.all();
  EXPECT_TRUE(Has(local.out, "Lunch on Friday")) << local.out;
  EXPECT_TRUE(Has(local.out, "File the report")) << local.out;

  // Each waiting command ends, failing, within seconds and says why; the synchronisations asked
  // for again are not queued again.
  int waiting = -1;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"logon", "Desk", ";", "sync", "--folders", "Inbox,Tasks", "--stall", "3600"},
        {"logon", "Desk", ";", "sync", "--folders", "Inbox,Tasks", "--stall", "3600"},
        {"logon", "Desk", "--sync"},
        {"logon", "Desk", ";", "wait-idle", "3600"},
        {"logon", "Laptop", "--sync"}}) {
    SCOPED_TRACE(args[1] + " " + args.back());
    Result r = Timed(args, &seconds);
    ExpectToldSilent(r, server, seconds);
    if (args[1] == "Laptop") continue;
    const int now = CommandsWaiting(r.err);
    EXPECT_GT(now, 0) << r.err;
    if (waiting >= 0) EXPECT_EQ(now, waiting) << "nothing asked for twice\n" << r.err;
    waiting = now;
  }

  // Ctrl-C ends the wait at once, the work staying queued.
  Started started = Start(ClientProgram(), {"logon", "Desk", ";", "sync", "--stall", "3600"});
  bool waits = false;
  for (int i = 0; i < kAtOnce * 50 && !waits; ++i) {
    waits = Has(Read(started.base + ".err"), "waiting for the server's folder list");
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waits) << Read(started.base + ".err");
  const auto interrupted = Clock::now();
  ASSERT_EQ(::kill(started.pid, SIGINT), 0);
  bool ended = false;
  for (int i = 0; i < kAtOnce * 50 && !ended; ++i) {
    ended = Has(Read(started.base + ".err"), "error: sync: interrupted");
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(SecondsSince(interrupted), 3.0) << "the command ends at once\n" << Read(started.base + ".err");
  Result stopped = Finish(started, 60);
  // The program itself may first see a trial connection of the queue program's end (5 s).
  EXPECT_LT(SecondsSince(interrupted), 10.0) << stopped.all();
  EXPECT_EQ(stopped.status, 1) << stopped.all();
  EXPECT_TRUE(Has(stopped.err, "error: sync: interrupted")) << stopped.err;

  ASSERT_TRUE(frozen.Thaw()) << frozen.error();
  // Once the server answers, everything waiting goes, once; the second machine gets the folder
  // tree before its synchronisation and the task with it.
  Result answered = Session("Desk", {});
  ASSERT_EQ(answered.status, 0) << answered.all();
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Tasks"})).size(), 1u);
  Result laptop = Run({"logon", "Laptop", "--sync", ";", "ls", "Tasks", ";", "ls", "Inbox"}, "", nullptr, 120);
  EXPECT_EQ(laptop.status, 0) << laptop.all();
  EXPECT_TRUE(Has(laptop.out, "File the report")) << laptop.out;
  EXPECT_TRUE(Has(laptop.out, "Lunch on Friday")) << laptop.out;
}

// The server greets and then answers nothing (a relay in front of Cyrus passes nothing on): the
// login that waits in vain is told as a server that does not answer, never as a refused password,
// and the next logon asks for no password.
TEST_F(SilentServerRoadTest, AServerThatStopsAnsweringAtTheLoginIsNoRefusedPassword) {
  CyrusAccount alice = cyrus_->addUser("alice");
  arvolin::testing::ScriptServer relay;
  std::string error;
  const std::string address = arvolin::testing::loopbackAddressForProcess(1);
  const std::string stall = File("stall"), record = File("relay.log");
  ASSERT_TRUE(relay.startOnPort({"/usr/bin/python3", SourceFile("tests/client/port_relay.py"), "--host", address,
                                 "--to", Host() + ":143", "--stall-file", stall, "--record", record},
                                1143, &error))
      << error;
  const std::string server = address + ":" + std::to_string(relay.port());
  // The certificate names the server's own address, not the relay's.
  AddAccount("Desk", alice, {"server=" + server, "imap-validate=no"});
  ASSERT_EQ(Session("Desk", {}).status, 0);

  std::ofstream(stall) << "stall\n";
  double seconds = 0;
  Result hung = Timed({"logon", "Desk", ";", "new", "task", "Tasks", "Subject=File the report", ";", "wait-idle",
                       "3600"},
                      &seconds);
  ExpectToldSilent(hung, server, seconds);
  // A second session keeps the queue program running while it gives the login up (its report
  // read by that session) and tries again; the next logon comes as that session ends, and the
  // queue program with it, its new login still waiting.
  Started holder = Start(ClientProgram(), {"logon", "Desk", ";", "wait", "3600"});
  bool retried = false;
  for (int i = 0; i < 240 && !retried; ++i) {
    const std::string r = Read(record);
    const size_t ended = r.find("ended\n");
    retried = ended != std::string::npos && r.find("stalled\n", ended) != std::string::npos;
    if (!retried) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(retried) << Read(record);
  ASSERT_EQ(::kill(holder.pid, SIGINT), 0);
  Result next = Timed({"logon", "Desk", ";", "wait-idle", "3600"}, &seconds);
  ExpectToldSilent(next, server, seconds);
  Result held = Finish(holder, 90);
  EXPECT_TRUE(Has(held.err, "error: wait: interrupted")) << held.all();
  EXPECT_FALSE(Has(held.all(), "refused the login")) << held.all();
  EXPECT_FALSE(Has(held.all(), "Please enter the password")) << held.all();

  ASSERT_EQ(::unlink(stall.c_str()), 0);
  // What the relay held goes on to the server, and the login waiting for it is answered.
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  bool settled = false;
  for (int i = 0; i < 200 && !settled; ++i) {
    const std::string r = Read(record);
    settled = count(r, "stalled\n") == count(r, "released\n") + count(r, "ended\n");
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(settled) << Read(record);
  Result answered = Session("Desk", {});
  ASSERT_EQ(answered.status, 0) << answered.all();
  EXPECT_EQ(SplitLines(Peer(alice, {"messages", "INBOX.Tasks"})).size(), 1u);
}

}  // namespace
}  // namespace client_test

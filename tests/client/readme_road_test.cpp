// The README's road for a new user, run as it stands there: its command blocks are taken from
// README.md itself, with the test servers started, trusted and named as its section on a local
// test server says (Cyrus and aiosmtpd with STARTTLS and a login, on a loopback address of this
// process's own), and each machine is a world of its own (registry, data folders, key, system
// folder and session bus, started without SSL_CERT_FILE) in which nothing was set up before the
// walkthrough's own steps: the second machine is made as the README makes one on one computer. Mail
// delivered to the account before the first logon shows on both machines; the first machine shares
// its calendar with the test server's colleague, whose own machine finds it. What reaches the
// SMTP server and the IMAP server is read back by Python's email package and imaplib
// (road_peer.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ClientWorld.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/tls/ScriptServer.h"

namespace fs = std::filesystem;

namespace client_test {
namespace {

using arvolin::testing::CyrusServer;
using arvolin::testing::PrivateBus;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The indented code blocks of the README's section with this heading, in order, each with its
// indentation taken off; prose between them ends a block.
std::vector<std::string> SectionBlocks(const std::string& readme, const std::string& heading) {
  std::vector<std::string> blocks;
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return blocks;
  size_t end = readme.find("\n## ", at + 1);
  std::istringstream lines(readme.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  std::string line, block;
  while (std::getline(lines, line)) {
    if (line.rfind("    ", 0) == 0) {
      block += line.substr(4) + "\n";
    } else if (!line.empty() && !block.empty()) {
      blocks.push_back(block);
      block.clear();
    }
  }
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

// text with every "from" replaced by "to".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class ReadmeRoadTest : public ClientWorld {
 protected:
  // A machine: its own folders and session bus, nothing set up.
  struct Machine {
    std::unique_ptr<PrivateBus> bus;
    std::map<std::string, std::string> env;
    std::string folder;
  };

  void SetUp() override {
    std::string why;
    if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
    ClientWorld::SetUp();
    // Whatever the test's own environment trusts, the machines' buses learn only what the road
    // tells them.
    ::unsetenv("SSL_CERT_FILE");
    for (const char* name : {"desk", "untrusting", "team"}) machines_.push_back(MakeMachine(name));
    // The project's folder as the walkthrough expects it: the build, the data files, the tests'
    // servers.
    fs::create_directories(File("project"));
    fs::create_directory_symlink(ARVOLIN_BINARY_DIR, File("project/build"));
    fs::create_directory_symlink(SourceFile("data"), File("project/data"));
    fs::create_directory_symlink(SourceFile("tests"), File("project/tests"));
  }
  void TearDown() override {
    if (smtp_.pid > 0) {
      ::kill(-smtp_.pid, SIGTERM);  // the shell and the server it started
      ::waitpid(smtp_.pid, nullptr, 0);
    }
    // Stopped as the README stops it; by hand where the test ended before.
    if (!stop_.empty()) {
      Result stopped = RunProgram("/bin/bash", {"-c", InProject(stop_)});
      EXPECT_EQ(stopped.status, 0) << stopped.all();
      EXPECT_FALSE(fs::exists(cyrusDir_)) << "the server's folder goes with it";
    } else if (!cyrusDir_.empty()) {
      RunProgram("/bin/bash", {SourceFile("tests/servers/cyrus/cyrus-server.sh"), "stop", cyrusDir_});
    }
    machines_.clear();
    if (!dir_.empty()) ClientWorld::TearDown();
  }

  Machine MakeMachine(const std::string& name) {
    Machine m;
    m.bus = std::make_unique<PrivateBus>();
    EXPECT_TRUE(m.bus->ok()) << m.bus->error();
    m.folder = File(name);
    for (const char* sub : {"registry", "appdata", "local", "system", "run"}) fs::create_directories(m.folder + "/" + sub);
    fs::permissions(m.folder + "/run", fs::perms::owner_all);
    m.env = {{"ARVOLIN_REGISTRY", m.folder + "/registry"},     {"ARVOLIN_SYSTEM_DIR", m.folder + "/system"},
             {"ARVOLIN_KEYFILE", m.folder + "/key/secret.key"}, {"ARVOLIN_APPDATA", m.folder + "/appdata"},
             {"ARVOLIN_LOCAL_APPDATA", m.folder + "/local"},    {"XDG_RUNTIME_DIR", m.folder + "/run"},
             {"ARVOLIN_DBUS_SERVICES", m.bus->serviceDir()},    {"DBUS_SESSION_BUS_ADDRESS", m.bus->address()},
             {"ARVOLIN_LANGID", "0x0409"}};
    return m;
  }

  std::string InProject(const std::string& steps) { return "set -e\ncd '" + File("project") + "'\n" + steps; }

  // The walkthrough's commands on a machine, in bash that stops at the first failure; the
  // password (the account's unless given) on standard input.
  Result Walk(Machine& m, const std::string& steps, const std::string& password = "") {
    env_ = m.env;
    return RunProgram("/bin/bash", {"-c", InProject(steps)}, (password.empty() ? password_ : password) + "\n", nullptr,
                      300);
  }

  std::string Peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {SourceFile("tests/client/road_peer.py"), address_, "demo"};
    all.insert(all.end(), args.begin(), args.end());
    env_ = {{"IMAP_PASSWORD", password_}};
    Result r = RunProgram("/usr/bin/python3", all);
    EXPECT_EQ(r.status, 0) << r.all();
    return r.out;
  }

  // The mails the SMTP server took, in the order it took them.
  std::vector<std::string> SentMail() {
    std::vector<std::string> mails;
    for (int n = 1; fs::exists(File("road/sent-mail/msg-" + std::to_string(n) + ".eml")); ++n)
      mails.push_back(Read(File("road/sent-mail/msg-" + std::to_string(n) + ".eml")));
    return mails;
  }

  // Of this process's own: the Cyrus server takes it and the next one.
  const std::string address_ = arvolin::testing::loopbackAddressForProcess(2);
  std::string password_, cyrusDir_, stop_;
  Started smtp_;
  std::vector<Machine> machines_;
};

TEST_F(ReadmeRoadTest, TheNewUsersRoadRunsAsWrittenOnTheLocalTestServers) {
  const std::string readme = Read(SourceFile("README.md"));
  std::vector<std::string> blocks = SectionBlocks(readme, "## A new user's road");
  ASSERT_EQ(blocks.size(), 3u) << "the account's names, the first machine and the second machine";
  std::vector<std::string> local = SectionBlocks(readme, "## The road on a local test server");
  ASSERT_EQ(local.size(), 6u) << "the IMAP server, the SMTP server, the trust, the account's names, a delivery, the stop";
  // The road's files go to a folder of their own, outside the project's.
  for (std::string& block : local) block = ReplaceAll(ReplaceAll(block, "127.0.0.2", address_), "/tmp/arvolin-road", File("road"));
  std::vector<std::string> second = SectionBlocks(readme, "## A second machine on one computer");
  ASSERT_EQ(second.size(), 1u) << "the second machine's shell";
  std::vector<std::string> sharing = SectionBlocks(readme, "## Sharing a folder with a colleague");
  ASSERT_EQ(sharing.size(), 2u) << "the share on the first machine, the colleague's machine";

  // The servers, started as the README starts them.
  Result started = RunProgram("/bin/bash", {"-c", InProject(local[0])}, "", nullptr, 120);
  ASSERT_EQ(started.status, 0) << started.all();
  std::map<std::string, std::string> cyrus;
  std::istringstream printed(Read(File("road/cyrus.txt")));
  for (std::string line; std::getline(printed, line);)
    if (size_t eq = line.find('='); eq != std::string::npos) cyrus[line.substr(0, eq)] = line.substr(eq + 1);
  cyrusDir_ = cyrus["dir"];
  stop_ = local[5];
  password_ = cyrus["password"];
  ASSERT_EQ(cyrus["address"], address_) << started.all();
  ASSERT_FALSE(password_.empty()) << started.all();
  env_ = {};
  smtp_ = Start("/usr/bin/setsid", {"/bin/bash", "-c", InProject(local[1])});
  ASSERT_TRUE(WaitForOutput(smtp_, "READY 25", 30000)) << Read(smtp_.base + ".out") << Read(smtp_.base + ".err");

  // The account's names as the section gives them, after the road's own.
  const std::string account = blocks[0] + local[3];
  ASSERT_TRUE(Has(local[3], "server=" + address_ + " smtp=" + address_ + " user=demo ")) << local[3];

  // Mail delivered as a mail server hands it over, before the first logon.
  Result delivered = RunProgram("/bin/bash", {"-c", InProject(local[4])});
  ASSERT_EQ(delivered.status, 0) << delivered.all();
  EXPECT_TRUE(Has(delivered.out, "delivered the mail")) << "the server says what it did\n" << delivered.all();

  // Without the trust the road's first machine stops at the account, saying why and what to do.
  Result untrusted = Walk(machines_[1], account + blocks[1]);
  EXPECT_NE(untrusted.status, 0) << untrusted.all();
  EXPECT_TRUE(Has(untrusted.err, "the certificate of " + address_ + ":143 is not trusted")) << untrusted.all();
  EXPECT_TRUE(Has(untrusted.err, "SSL_CERT_FILE")) << untrusted.all();

  Result desk = Walk(machines_[0], local[2] + account + blocks[1]);
  ASSERT_EQ(desk.status, 0) << desk.all();
  for (const char* said : {"add-in Corvalis registered", "service MSARV added to profile \"Work\"",
                           "set 1 value of \"Bob Berg\"", "(1 recipient, 0 attachments)", "sent \"Lunch on Friday\"",
                           "Synchronize folders.", "\"Welcome aboard\""})
    EXPECT_TRUE(Has(desk.out, said)) << said << "\n" << desk.out;
  EXPECT_TRUE(Has(desk.out, "synchronised ")) << desk.out;

  // The mail reached its recipient through the SMTP server, with a login over TLS.
  std::vector<std::string> sent = SentMail();
  ASSERT_EQ(sent.size(), 1u);
  std::ofstream(File("sent.eml"), std::ios::binary) << sent[0];
  std::string texts = Peer({"file-texts", File("sent.eml")});
  EXPECT_TRUE(Has(texts, "\"subject\": \"Lunch on Friday\"")) << texts;
  EXPECT_TRUE(Has(texts, "\"to\": \"Bob Berg <bob@example.org>\"")) << texts;
  EXPECT_TRUE(Has(texts, "Ann Lee <demo@example.org>")) << texts;
  const std::string events = Read(File("road/sent-mail/events.log"));
  EXPECT_TRUE(Has(events, "\tlogin=demo\tsuccess=1\ttls=1\n")) << events;
  // The mail gives the version the client gives.
  Result version = Walk(machines_[0], account + "arvolin-client --version\n");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(version.out, said, std::regex("arvolin-client (\\S+)\n"))) << version.all();
  const std::string number = said[1];
  EXPECT_TRUE(Has(sent[0], "User-Agent: ZEMTRA Arvolin  " + number + "\r\n")) << sent[0].substr(0, 500);
  // Every kind reached the server, each as its Kolab document (or the mail itself).
  const std::pair<const char*, const char*> onServer[] = {
      {"INBOX.Contacts", "Bob Berg"}, {"INBOX.Calendar", "Standup"}, {"INBOX.Tasks", "Send the report"},
      {"INBOX.Notes", "Bring the slides"}, {"INBOX.Journal", "Call with Bob"}, {"INBOX.Sent Items", "Lunch on Friday"}};
  for (const auto& [folder, text] : onServer) {
    std::string held = Peer({"texts", folder});
    EXPECT_TRUE(Has(held, text)) << folder << ": " << text << "\n" << held;
  }
  EXPECT_TRUE(Has(Peer({"texts", "INBOX.Contacts"}), "Example")) << "the contact as changed";

  // The second machine is the README's world of its own on this computer: its shell, started with
  // nothing of this system's settings in the environment, runs the road's steps as they are typed
  // into it (the password on the line after the one that reads it), then deletes the profile.
  const std::string laptopHome = File("laptop-home");
  const std::string shell = ReplaceAll(second[0], "$HOME/arvolin-laptop", laptopHome);
  const std::string typed = "set -e\n" + blocks[0] + password_ + "\n" + local[3] + local[2] + blocks[2] +
                            "echo '== deleting'\narvolin-client profile delete Laptop\n";
  env_ = {{"ARVOLIN_LANGID", "0x0409"}};
  Result laptop = RunProgram("/bin/bash",
                             {"-c", "for v in $(compgen -e); do case $v in ARVOLIN_LANGID) ;; ARVOLIN_*|DBUS_*) unset $v ;; "
                                    "esac; done\n" + InProject(shell)},
                             typed, nullptr, 300);
  ASSERT_EQ(laptop.status, 0) << laptop.all();
  const size_t cut = laptop.out.find("== deleting\n");
  ASSERT_NE(cut, std::string::npos) << laptop.all();
  Result deleted = laptop;
  deleted.out = laptop.out.substr(cut);
  laptop.out.resize(cut);
  // The contact is listed under the name it was made with, not one made up here.
  EXPECT_FALSE(Has(laptop.out, "Berg, Bob")) << laptop.out;
  for (const char* shown : {"\"Welcome aboard\"", "DisplayName: Bob Berg", "CompanyName: Example", "Recurrence: weekly on Mon, Wed, 10 times",
                            "Body: Bring the slides", "Subject: Lunch on Friday", "Contacts: 1 of 1 items"})
    EXPECT_TRUE(Has(laptop.all(), shown)) << shown << "\n" << laptop.all();

  // A profile deleted keeps its store file, and the client says where it lies and how large it
  // is; the store's queue file too where the queue program left it.
  std::smatch store;
  ASSERT_TRUE(std::regex_search(deleted.out, store,
                                std::regex("its store file (/\\S+\\.pst) \\((\\d+) KiB\\)( and its queue file (/\\S+) "
                                           "\\(([0-9.]+) MiB\\) are| is) kept; --remove-store removes (them|it) with "
                                           "the profile")))
      << deleted.out;
  EXPECT_EQ(std::stoull(store[2]), (fs::file_size(store[1].str()) + 512) >> 10);
  EXPECT_EQ(store[1].str().rfind(laptopHome + "/.local/", 0), 0u) << "in the second machine's own home";
  const std::string queue =
      laptopHome + "/.local/share/ZEMTRA/" + fs::path(store[1].str()).filename().string() + ".dat";
  if (store[4].matched) EXPECT_EQ(store[4].str(), queue);
  // The queue program removes the file of a queue it leaves empty when it ends, which may be
  // before or after the deletion; one that is still there was there then.
  if (fs::exists(queue)) EXPECT_TRUE(store[4].matched) << "a queue file that is there is named\n" << deleted.out;

  // The first machine shares its calendar as the README does; the colleague's machine finds it
  // and its page says what the colleague may do.
  Result shared = Walk(machines_[0], local[2] + account + sharing[0]);
  ASSERT_EQ(shared.status, 0) << shared.all();
  const std::string acl = "\n" + Peer({"getacl", "INBOX.Calendar"});
  EXPECT_TRUE(Has(acl, "\nbob lrs\n")) << acl << shared.all();
  const std::string colleague = blocks[0] + "server=" + address_ + " smtp=" + address_ + " user=bob email=bob@example.org\n";
  Result team = Walk(machines_[2], local[2] + colleague + ReplaceAll(sharing[1], "sharer=ann", "sharer=demo"),
                     cyrus["colleague_password"]);
  ASSERT_EQ(team.status, 0) << team.all();
  for (const char* said : {"Calendar (demo)  [IPF.Appointment]", "my-rights    label    \"Read-only\"",
                           "Only the folder's owner and those with the right to administer it may see whom it is "
                           "shared with."})
    EXPECT_TRUE(Has(team.out, said)) << said << "\n" << team.out;
  EXPECT_FALSE(Has(team.out, "could not be read")) << team.out;

  // The password was read once and kept nowhere in clear.
  for (const Result& r : {desk, laptop, deleted}) EXPECT_FALSE(Has(r.all(), password_));
  for (const Machine& m : machines_) EXPECT_FALSE(Has(ReadTree(m.folder + "/registry"), password_));
  EXPECT_TRUE(fs::exists(laptopHome + "/.config/arvolin/registry/HKEY_CURRENT_USER.reg"))
      << "the second machine's profiles are in its own registry";
  EXPECT_FALSE(Has(ReadTree(laptopHome + "/.config/arvolin/registry"), password_));
}

}  // namespace
}  // namespace client_test

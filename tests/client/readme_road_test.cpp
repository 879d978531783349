// The README's road for a new user, run as it stands there: its command blocks are taken from
// README.md itself, the account's names in its first line put to a private Cyrus account and an
// SMTP server (aiosmtpd with STARTTLS and a login), and each machine is a world of its own
// (registry, data folders, key, system folder and session bus) in which nothing was set up
// before the walkthrough's own steps. What reaches the SMTP server and the IMAP server is read
// back by Python's email package and imaplib (road_peer.py).
#include <gtest/gtest.h>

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
#include "servers/smtp/SmtpTestServer.h"

namespace fs = std::filesystem;

namespace client_test {
namespace {

using arvolin::testing::CyrusAccount;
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
    cyrus_ = &CyrusServer::shared();
    ASSERT_TRUE(cyrus_->running()) << cyrus_->startError();
    ClientWorld::SetUp();
    account_ = cyrus_->addUser("ann");
    arvolin::testing::SmtpServerOptions options;
    options.starttls = true;
    options.users = {account_.user + ":" + account_.password};
    ASSERT_TRUE(smtp_.start(options, &why)) << why;
    if (smtp_.port() != 25) GTEST_SKIP() << "the account's SMTP server must listen on port 25";
    // The queue program, which the buses start, trusts both servers' certificate authorities.
    std::ofstream(File("trusted.pem"), std::ios::binary) << Read(cyrus_->caFile()) << Read(smtp_.caFile());
    ::setenv("SSL_CERT_FILE", File("trusted.pem").c_str(), 1);
    for (const char* name : {"desk", "laptop"}) machines_.push_back(MakeMachine(name));
    // The project's folder as the walkthrough expects it: the build and the data files.
    fs::create_directories(File("project"));
    fs::create_directory_symlink(ARVOLIN_BINARY_DIR, File("project/build"));
    fs::create_directory_symlink(SourceFile("data"), File("project/data"));
  }
  void TearDown() override {
    machines_.clear();
    ::unsetenv("SSL_CERT_FILE");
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

  // The walkthrough's commands on a machine: the account's block, then the machine's, in bash
  // that stops at the first failure; the password on standard input.
  Result Walk(Machine& m, const std::string& account, const std::string& steps) {
    std::string script = "set -e\ncd '" + File("project") + "'\n" + account + steps;
    env_ = m.env;
    return RunProgram("/bin/bash", {"-c", script}, account_.password + "\n", nullptr, 300);
  }

  std::string Peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {SourceFile("tests/client/road_peer.py"), cyrus_->address(), account_.user};
    all.insert(all.end(), args.begin(), args.end());
    env_ = {{"IMAP_PASSWORD", account_.password}};
    Result r = RunProgram("/usr/bin/python3", all);
    EXPECT_EQ(r.status, 0) << r.all();
    return r.out;
  }

  CyrusServer* cyrus_ = nullptr;
  CyrusAccount account_;
  arvolin::testing::SmtpTestServer smtp_;
  std::vector<Machine> machines_;
};

TEST_F(ReadmeRoadTest, TheNewUsersRoadRunsAsWritten) {
  std::vector<std::string> blocks = SectionBlocks(Read(SourceFile("README.md")), "## A new user's road");
  ASSERT_EQ(blocks.size(), 3u) << "the account's names, the first machine and the second machine";

  // The account's names as the person fills them in: the test's servers and account.
  std::string account = blocks[0];
  const std::pair<const char*, std::string> names[] = {
      {"server", cyrus_->address()}, {"smtp", smtp_.host()}, {"user", account_.user}, {"email", "ann@example.org"}};
  for (const auto& [name, value] : names) {
    std::regex setting(std::string("(^|\\s)") + name + "=\\S+");
    ASSERT_TRUE(std::regex_search(account, setting)) << name << " is not set in\n" << account;
    account = std::regex_replace(account, setting, std::string("$1") + name + "=" + value);
  }

  Result desk = Walk(machines_[0], account, blocks[1]);
  ASSERT_EQ(desk.status, 0) << desk.all();
  for (const char* said : {"add-in Corvalis registered", "service MSARV added to profile \"Work\"",
                           "sent \"Lunch on Friday\"", "Synchronize folders."})
    EXPECT_TRUE(Has(desk.out, said)) << said << "\n" << desk.out;
  EXPECT_TRUE(Has(desk.out, "synchronised ")) << desk.out;

  // The mail reached its recipient through the SMTP server, with a login over TLS.
  ASSERT_EQ(smtp_.messageCount(), 1);
  std::ofstream(File("sent.eml"), std::ios::binary) << smtp_.message(1);
  std::string sent = Peer({"file-texts", File("sent.eml")});
  EXPECT_TRUE(Has(sent, "\"subject\": \"Lunch on Friday\"")) << sent;
  EXPECT_TRUE(Has(sent, "\"to\": \"Bob Berg <bob@example.org>\"")) << sent;
  EXPECT_TRUE(Has(sent, "Ann Lee <ann@example.org>")) << sent;
  // The mail gives the version the client gives.
  Result version = Walk(machines_[0], account, "arvolin-client --version\n");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(version.out, said, std::regex("arvolin-client (\\S+)\n"))) << version.all();
  const std::string number = said[1];
  EXPECT_TRUE(Has(smtp_.message(1), "User-Agent: ZEMTRA Arvolin  " + number + "\r\n"))
      << smtp_.message(1).substr(0, 500);
  // Every kind reached the server, each as its Kolab document (or the mail itself).
  const std::pair<const char*, const char*> onServer[] = {
      {"INBOX.Contacts", "Bob Berg"}, {"INBOX.Calendar", "Standup"}, {"INBOX.Tasks", "Send the report"},
      {"INBOX.Notes", "Bring the slides"}, {"INBOX.Journal", "Call with Bob"}, {"INBOX.Sent Items", "Lunch on Friday"}};
  for (const auto& [folder, text] : onServer) {
    std::string held = Peer({"texts", folder});
    EXPECT_TRUE(Has(held, text)) << folder << ": " << text << "\n" << held;
  }
  EXPECT_TRUE(Has(Peer({"texts", "INBOX.Contacts"}), "Example")) << "the contact as changed";

  Result laptop = Walk(machines_[1], account, blocks[2]);
  ASSERT_EQ(laptop.status, 0) << laptop.all();
  // The contact is listed under the name it was made with, not one made up here.
  EXPECT_FALSE(Has(laptop.out, "Berg, Bob")) << laptop.out;
  for (const char* shown : {"DisplayName: Bob Berg", "CompanyName: Example", "Recurrence: weekly on Mon, Wed, 10 times",
                            "Body: Bring the slides", "Subject: Lunch on Friday", "Contacts: 1 of 1 items"})
    EXPECT_TRUE(Has(laptop.all(), shown)) << shown << "\n" << laptop.all();

  // A profile deleted keeps its store file, and the client says where it lies and how large it is.
  Result deleted = Walk(machines_[1], account, "arvolin-client profile delete Laptop\n");
  ASSERT_EQ(deleted.status, 0) << deleted.all();
  std::smatch store;
  ASSERT_TRUE(std::regex_search(deleted.out, store,
                                std::regex("its store file (/\\S+\\.pst) \\((\\d+) KiB\\) is kept; "
                                           "--remove-store removes it with the profile")))
      << deleted.out;
  EXPECT_EQ(std::stoull(store[2]), (fs::file_size(store[1].str()) + 512) >> 10);

  // The password was read once and kept nowhere in clear.
  for (const Result& r : {desk, laptop, deleted}) EXPECT_FALSE(Has(r.all(), account_.password));
  for (const Machine& m : machines_) EXPECT_FALSE(Has(ReadTree(m.folder + "/registry"), account_.password));
}

}  // namespace
}  // namespace client_test

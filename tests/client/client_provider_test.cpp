// arvolin-client with the system's own provider (libpelmora.so, entered into MAPISVC.INF by
// its own merge), the queue program on a private bus and the Cyrus fixture: a service added
// with property values is configured silently and gets its store file, a wrong password adds
// nothing, a profile deleted takes its services along, the configuration dialog is filled in
// by a person at a terminal, and what the programs make for the person is theirs alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "ProviderWorld.h"
#include "Terminal.h"
#include "platform/win/library.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/tls/ScriptServer.h"
#include "support/Wait.h"

namespace fs = std::filesystem;

namespace client_test {
namespace {

using arvolin::testing::CyrusServer;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ClientProviderTest : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (cyrus_ && bus_ && !HasFatalFailure() && !IsSkipped()) account_ = cyrus_->addUser("client");
  }

  // The local store files the provider made for its accounts.
  std::vector<std::string> StoreFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(File("appdata"), ec))
      if (e.path().extension() == ".pst") out.push_back(e.path().string());
    return out;
  }

  arvolin::testing::CyrusAccount account_;
};

TEST_F(ClientProviderTest, AServiceAddedWithValuesIsConfiguredWithItsStoreFileAndGoesWithItsProfile) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  std::vector<std::string> account = {"-p", "Work", "service", "add", "MSARV", "PR_DISPLAY_NAME=Work mail",
                                      "0x6701001E=" + cyrus_->address(), "0x6604001E=" + account_.user,
                                      "0x6602001E=@stdin"};
  // A wrong password is refused in the server's words, as the settings dialog shows them.
  Result wrong = Run(account, "not-the-password\n");
  EXPECT_EQ(wrong.status, 1) << wrong.all();
  EXPECT_TRUE(Has(wrong.err, "error: service: Login failed: authentication failure; the service was not added"))
      << wrong.err;
  EXPECT_EQ(Run({"-p", "Work", "service", "list"}).out,
            "(no services: \"service add MSARV ...\" adds an account, \"help service\" says how)\n");

  Result added = Run(account, account_.password + "\n");
  ASSERT_EQ(added.status, 0) << added.all();
  EXPECT_NE(Run({"-p", "Work", "service", "list"}).out.find("MSARV  \"ZEMTRA - Work mail\""), std::string::npos);
  ASSERT_EQ(StoreFiles().size(), 1u) << "the account's local store file";
  EXPECT_EQ(ReadTree(File("registry")).find(account_.password), std::string::npos);
  EXPECT_EQ(added.all().find(account_.password), std::string::npos);

  Result deleted = Run({"profile", "delete", "Work"});
  ASSERT_EQ(deleted.status, 0) << deleted.all();
  EXPECT_EQ(Run({"profile", "list"}).out, "(no profiles)\n");
  EXPECT_EQ(ReadTree(File("registry")).find("ZEMTRA - Work mail"), std::string::npos) << "no section is left";
  // The mail the local store holds is the person's: it stays, as the provider's delete leaves it.
  EXPECT_EQ(StoreFiles().size(), 1u);
}

// The account's settings go by the names of the settings dialog; the dialog itself, opened on
// the configured service, shows them. A changed password is tested before it is kept.
TEST_F(ClientProviderTest, SettingsByNameReachTheAccountAndAChangedLoginIsTestedFirst) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  Result added = Run({"-p", "Work", "service", "add", "MSARV", "--server", cyrus_->address(), "--user", account_.user,
                      "password=@stdin", "--security", "none", "imap-auth=Plain", "displayname=Work mail",
                      "smtp-server=" + cyrus_->address(), "--smtp-security", "TLS when possible", "smtp-auth=CRAM-MD5",
                      "smtp-validate=no", "sendername=Ann Lee", "email=ann@example.org"},
                     account_.password + "\n");
  ASSERT_EQ(added.status, 0) << added.all();

  Result wrong = Run({"-p", "Work", "service", "configure", "MSARV", "password=@stdin"}, "not-the-password\n");
  EXPECT_EQ(wrong.status, 1) << wrong.all();
  EXPECT_TRUE(Has(wrong.err, "Login failed: authentication failure; nothing was changed")) << wrong.err;
  Result renamed = Run({"-p", "Work", "service", "configure", "MSARV", "--sendername", "Ann Berg"});
  EXPECT_EQ(renamed.status, 0) << renamed.all();

  // --ui opens the dialog on what the profile holds; the script cancels it, which is no success.
  Result shown = Script({"profile use Work", "service configure MSARV --ui", "press cancel"});
  EXPECT_EQ(shown.status, 1) << shown.all();
  EXPECT_TRUE(Has(shown.err, "the configuration was cancelled; nothing was changed")) << shown.err;
  for (const std::string& line : std::vector<std::string>{"displayname    edit      \"Work mail\"", "sendername     edit      \"Ann Berg\"",
        "email          edit      \"ann@example.org\"", "server         edit      \"" + cyrus_->address() + "\"",
        "imap-security  combo     \"None\"", "imap-auth      combo     \"Plain\"",
        "imap-validate  check     [x]", "smtp-security  combo     \"TLS when possible\"",
        "smtp-auth      combo     \"Password (CRAM MD5)\"", "smtp-validate  check     [ ]"})
    EXPECT_TRUE(Has(shown.out, line)) << line << "\n" << shown.out;
  // The right password, kept all along, still logs on.
  Result logon = Run({"logon", "Work", ";", "wait-idle", "60"});
  EXPECT_EQ(logon.status, 0) << logon.all();
}

// A service whose server cannot be reached is refused in words that name the server and its port
// and say what to do: a connection refused, and a certificate whose authority the queue program
// does not know. Each way out the words give then adds the service.
TEST_F(ClientProviderTest, AServerOutOfReachAtServiceAddIsNamedWithTheWayOut) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  auto add = [&](const std::vector<std::string>& settings) {
    std::vector<std::string> args = {"-p", "Work", "service", "add", "MSARV", "--user", account_.user, "password=@stdin"};
    args.insert(args.end(), settings.begin(), settings.end());
    return Run(args, account_.password + "\n");
  };
  const std::string nowhere = arvolin::testing::loopbackAddressForProcess(2);  // nothing listens there
  const struct {
    std::vector<std::string> settings;
    std::string told;
  } refused[] = {
      {{"--server", nowhere},
       "error: service: cannot connect to " + nowhere + ":143: Connection refused (check the server's name and port, "
       "server=NAME:PORT, and that it is running); the service was not added"},
      {{"--server", nowhere, "--security", "SSL"}, "error: service: cannot connect to " + nowhere + ":993: Connection refused ("},
      {{"--server", nowhere + ":1143"}, "error: service: cannot connect to " + nowhere + ":1143: Connection refused ("},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.settings.back());
    Result r = add(c.settings);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(Has(r.err, c.told)) << r.err;
  }
  EXPECT_EQ(Run({"-p", "Work", "service", "list"}).out,
            "(no services: \"service add MSARV ...\" adds an account, \"help service\" says how)\n");

  // A queue program started by a bus that was given no SSL_CERT_FILE.
  ::unsetenv("SSL_CERT_FILE");
  arvolin::testing::PrivateBus untrusting;
  ASSERT_TRUE(untrusting.ok()) << untrusting.error();
  env_["DBUS_SESSION_BUS_ADDRESS"] = untrusting.address();
  env_["ARVOLIN_DBUS_SERVICES"] = untrusting.serviceDir();
  ASSERT_EQ(RunProgram(ARVOLIN_BINARY_DIR "/src/queue/dravix", {"-RegServer"}).status, 0);
  Result untrusted = add({"--server", cyrus_->address()});
  EXPECT_EQ(untrusted.status, 1) << untrusted.all();
  EXPECT_TRUE(Has(untrusted.err,
                  "error: service: the certificate of " + cyrus_->address() +
                      ":143 is not trusted (self-signed certificate or untrusted authority): name the file of its "
                      "certificate authority (PEM) in SSL_CERT_FILE where the queue program dravix starts "
                      "(dbus-update-activation-environment SSL_CERT_FILE hands it to the session bus, which starts "
                      "dravix), or set imap-validate no to connect without checking the certificate; the service was "
                      "not added"))
      << untrusted.err;
  EXPECT_FALSE(Has(untrusted.err, "*")) << untrusted.err;

  Result unchecked = add({"--server", cyrus_->address(), "imap-validate=no"});
  EXPECT_EQ(unchecked.status, 0) << unchecked.all();
  ASSERT_EQ(Run({"-p", "Work", "service", "remove", "MSARV"}).status, 0);
  // The program that the bus started without the file ends with its last client; the next one
  // gets the bus's environment as it is then.
  ASSERT_TRUE(arvolin::testing::WaitUntil([&] { return untrusting.ownerPid() == 0; }, std::chrono::seconds(60)));
  env_["SSL_CERT_FILE"] = cyrus_->caFile();
  Result handed = RunProgram("/usr/bin/dbus-update-activation-environment", {"SSL_CERT_FILE"});
  ASSERT_EQ(handed.status, 0) << handed.all();
  Result trusted = add({"--server", cyrus_->address()});
  EXPECT_EQ(trusted.status, 0) << trusted.all();
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
}

// --ui opens the settings dialog for a new service even before its server and user are known.
// Without a session bus, or on a bus where the queue program is not registered, the account
// cannot be added nor the store logged on to: each says why and what to do, and fails.
TEST_F(ClientProviderTest, AQueueProgramThatCannotBeReachedIsToldInWordsAndFailsTheCommand) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  const std::vector<std::string> account = {"service", "add", "MSARV", "0x6701001E=" + cyrus_->address(),
                                            "0x6604001E=" + account_.user, "0x6602001E=@stdin"};
  std::vector<std::string> addToWork = {"-p", "Work"};
  addToWork.insert(addToWork.end(), account.begin(), account.end());
  ASSERT_EQ(Run(addToWork, account_.password + "\n").status, 0);
  ASSERT_EQ(Run({"profile", "create", "Other"}).status, 0);
  std::vector<std::string> addToOther = {"-p", "Other"};
  addToOther.insert(addToOther.end(), account.begin(), account.end());

  arvolin::testing::PrivateBus empty;  // dravix was never registered for it
  ASSERT_TRUE(empty.ok()) << empty.error();
  const struct {
    const char* what;
    std::string bus;
    const char* told;
  } cases[] = {
      {"no session bus", "", "There is no session bus to reach it on: DBUS_SESSION_BUS_ADDRESS is not set"},
      {"a bus that names no running bus", "unix:path=" + File("no-bus"), "DBUS_SESSION_BUS_ADDRESS is not set or names no running bus"},
      {"a bus without the queue program", empty.address(),
       "The queue program dravix is not registered for the session bus: run \"dravix -RegServer\" once."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_["DBUS_SESSION_BUS_ADDRESS"] = c.bus;
    Result logon = Run({"logon", "Work", ";", "folders"});
    EXPECT_EQ(logon.status, 1) << logon.all();
    EXPECT_TRUE(Has(logon.err, "error: logon: logging on to the profile \"Work\" failed: ") && Has(logon.err, c.told))
        << logon.err;
    EXPECT_FALSE(Has(logon.out, "> folders")) << "the script stops at the failed logon\n" << logon.out;
    Result added = Run(addToOther, account_.password + "\n");
    EXPECT_EQ(added.status, 1) << added.all();
    EXPECT_TRUE(Has(added.err, c.told) && Has(added.err, "the service was not added")) << added.err;
    EXPECT_FALSE(Has(added.all(), "Unknown error")) << added.all();
  }
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  Result back = Run({"logon", "Work"});
  EXPECT_EQ(back.status, 0) << back.all();
}

TEST_F(ClientProviderTest, ANewServiceWithUiShowsTheSettingsDialog) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  Result r = Script({"profile use Work", "service add MSARV --ui", "set server " + cyrus_->address(),
                     "set user " + account_.user, "set password " + account_.password, "select imap-security None",
                     "uncheck imap-validate", "press ok", "service list"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(Has(r.out, "[IMAP Arvolin]")) << r.out;
  EXPECT_TRUE(Has(r.out, "service MSARV added to profile \"Work\"")) << r.out;
  EXPECT_EQ(StoreFiles().size(), 1u) << r.out;
}

TEST_F(ClientProviderTest, APersonFillsInTheAccountDialogAtATerminal) {
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  // What is given fills the dialog; the rest is typed there.
  Terminal t(ClientProgram(),
             {"-p", "Work", "service", "add", "MSARV", "--ui", "0x6701001E=" + cyrus_->address(),
              "0x6604001E=" + account_.user},
             env_);
  ASSERT_TRUE(t.WaitFor("password  ********")) << t.screen();
  ASSERT_TRUE(t.WaitFor("> ")) << t.screen();
  for (const std::string& step : std::vector<std::string>{"set displayname Work mail", "select imap-security None", "uncheck imap-validate"}) {
    t.Type(step);
    ASSERT_TRUE(t.WaitFor("> ")) << step << "\n" << t.screen();
  }
  t.Type("set password");
  ASSERT_TRUE(t.WaitFor("password (not shown): ")) << t.screen();
  t.Type(account_.password);
  ASSERT_TRUE(t.WaitFor("> ")) << t.screen();
  t.Type("press ok");
  ASSERT_TRUE(t.WaitFor("service MSARV added to profile \"Work\"", 60000)) << t.screen();
  EXPECT_EQ(t.End(), 0) << t.screen();
  EXPECT_EQ(t.screen().find(account_.password), std::string::npos) << t.screen();
  EXPECT_EQ(ReadTree(File("registry")).find(account_.password), std::string::npos);
  EXPECT_EQ(StoreFiles().size(), 1u) << t.screen();
}

// After setup the add-in is there at every logon; a page it shows with no answers in the script
// ends the script with a failure instead of running the rest.
TEST_F(ClientProviderTest, TheAddInSetUpShowsItsPageAndAPageWithoutAnswersStopsTheScript) {
  Result setup = Run({"setup", "--data", SourceFile("data")});
  ASSERT_EQ(setup.status, 0) << setup.all();
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  ASSERT_EQ(Run({"-p", "Work", "service", "add", "MSARV", "server=" + cyrus_->address(), "user=" + account_.user,
                 "password=@stdin"},
                account_.password + "\n")
                .status,
            0);
  Result menu = Run({"logon", "Work", ";", "ext", "menu"});
  ASSERT_EQ(menu.status, 0) << menu.all();
  EXPECT_TRUE(Has(menu.out, "Synchronize folders.")) << menu.out;

  Result page = Run({"logon", "Work", ";", "ext", "page", "Inbox", ";", "mkdir", "After"});
  EXPECT_EQ(page.status, 1) << page.all();
  EXPECT_TRUE(Has(page.all(), "the rest of the script is not run")) << page.all();
  EXPECT_FALSE(Has(page.out, "folder \"After\" created")) << page.out;
}

// The programs run under umask 000: dravix, started by the bus, inherits it from the bus daemon.
class ClientProviderUmaskTest : public ClientProviderTest {
 protected:
  void SetUp() override {
    umask_ = ::umask(0);
    ClientProviderTest::SetUp();
  }
  void TearDown() override {
    ClientProviderTest::TearDown();
    ::umask(umask_);
  }
  mode_t umask_ = 022;
};

TEST_F(ClientProviderUmaskTest, EveryFolderAndFileTheProgramsMakeIsTheUsersAlone) {
  std::ofstream(File("mail.eml"), std::ios::binary) << "From: ann@example.org\r\nSubject: Private\r\n\r\nHello\r\n";
  ASSERT_EQ(Run({"profile", "create", "Work"}).status, 0);
  Result added = Run({"-p", "Work", "service", "add", "MSARV", "0x6701001E=" + cyrus_->address(),
                      "0x6604001E=" + account_.user, "0x6602001E=@stdin"},
                     account_.password + "\n");
  ASSERT_EQ(added.status, 0) << added.all();
  // Looked at while the client is logged on: the store's -wal and -shm files and the queue
  // program's store go when the store is closed.
  Started client = Start(ClientProgram(), {"logon", "Work", "--client-version", "16.0.0.1", ";", "put", "Inbox",
                                           File("mail.eml"), ";", "wait-idle", "60", ";", "wait", "60"});
  ASSERT_TRUE(WaitForOutput(client, "idle", 60000)) << Read(client.base + ".err");

  // What the programs keep: the registry hives, the key, the data folders with the local store
  // and its companions, the queue program's store and bodies, the client's folder, and dravix's
  // own registry and its bus activation file.
  std::vector<std::string> roots = {File("registry"), File("key"), File("appdata"),
                                    bus_->folder() + "/services/com.zemtra.Dravix.service"};
  for (const auto& more : {File("local"), bus_->folder() + "/registry", bus_->folder() + "/appdata"})
    if (fs::exists(more)) roots.push_back(more);
  std::vector<std::string> seen;
  auto check = [&](const fs::path& p) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (S_ISDIR(st.st_mode))
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    else
      EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    seen.push_back(p.string());
  };
  for (const auto& root : roots) {
    check(root);
    if (fs::is_directory(root))
      for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  }
  auto made = [&](const std::string& ending) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& p) {
      return p.size() >= ending.size() && p.compare(p.size() - ending.size(), ending.size(), ending) == 0;
    });
  };
  for (const char* ending : {".pst", ".pst-wal", ".pst-shm", ".dat", "ZEMTRA/ZEMTRA", "/arvolin/client",
                             "HKEY_CURRENT_USER.reg", "secret.key", ".service"})
    EXPECT_TRUE(made(ending)) << "nothing ending in " << ending << " was made; the check would miss it";
  ::kill(client.pid, SIGINT);
  Finish(client);
}

}  // namespace
}  // namespace client_test

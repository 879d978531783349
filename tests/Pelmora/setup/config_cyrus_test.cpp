// The configuration against the real peers: the queue program dravix on a private bus, the
// Cyrus fixture and an SMTP server. The settings dialog tests the login as a person sets it
// up (plain, STARTTLS, TLS from the start, a wrong password) and learns the delimiter; an
// accepted new account gets its local store file at a path made of safe names; a service
// configured silently through ServiceEntry gets its store identity; and a new password given
// to ServiceEntry reaches the running store's worker, for IMAP at once and for SMTP in turn.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/support/ServiceWorld.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "platform/pst/pst.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "queue/proxy/QueueBus.h"
#include "queue/proxy/QueueProxy.h"
#include "servers/cyrus/CyrusServer.h"
#include "servers/smtp/SmtpTestServer.h"
#include "support/Wait.h"

using namespace config_test;
using arvolin::testing::CyrusServer;
using arvolin::testing::RunDravix;

namespace {

// Waits up to 30 seconds by default.
bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  return arvolin::testing::WaitUntil(done, std::chrono::milliseconds(ms));
}

class CyrusConfigTest : public ServiceWorld {
 protected:
  // The order matters: skip without the Cyrus fixture, add a user, set the certificate file before
  // anything can start dravix, then set up the profile world and register dravix.
  void SetUp() override {
    std::string why;
    if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus = &CyrusServer::shared();
    ASSERT_TRUE(cyrus->running()) << cyrus->startError();
    account = cyrus->addUser("config");
    // dravix, started by the bus, trusts the server's certificate authority (unless a test
    // wants to see it refused).
    if (TrustsServer())
      ::setenv("SSL_CERT_FILE", cyrus->caFile().c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    ServiceWorld::SetUp();
    ASSERT_EQ(0, RunDravix({"-RegServer"}));
  }
  void TearDown() override {
    // A skipped SetUp leaves no bus, so there is nothing to stop.
    if (!bus) return;
    // The queue program is killed outright before the world is torn down, so no dravix from this
    // test keeps owning the bus name.
    if (pid_t pid = DravixPid()) kill(pid, SIGKILL);
    ServiceWorld::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }

  virtual bool TrustsServer() const { return true; }

  // The process that owns the queue program's bus name, 0 when none.
  pid_t DravixPid() { return bus->ownerPid(); }

  ComPtr<IQueueApp> QueueApp() {
    ComPtr<IQueueApp> app;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid()));
    return app;
  }
  // The result starts as E_IMAP_TIMEOUT, so a Test call that fails leaves it reading as not
  // online.
  QueueImapError StoreState(IQueueApp* app, const std::string& storeId) {
    Bstr id = Bstr::FromAnsi(storeId), none;
    QueueImapError result = E_IMAP_TIMEOUT;
    EXPECT_EQ(S_OK, app->Test(DX_TEST_ONLINE, id, none, none, 0, &result, none.Out()));
    return result;
  }

 public:
  CyrusServer* cyrus = nullptr;
  arvolin::testing::CyrusAccount account;
};

TEST_F(CyrusConfigTest, TheDialogTestsTheLoginAsThePersonSetsItUp) {
  // Each row pairs the dialog choices with the flag word expected afterwards, for example "TLS"
  // with validation and "Plain" giving 0x21002.
  struct Case {
    const char* what;
    const char* security;
    bool validate;
    const char* login;
    bool rightPassword;
    int flags;
  } cases[] = {
      {"plain", "None", false, "Password", true, 0x10001},
      {"STARTTLS with the certificate checked", "TLS", true, "Plain", true, 0x21002},
      {"TLS from the start on 993", "SSL", true, "Password (CRAM MD5)", true, 0x41004},
      {"a wrong password", "None", false, "Password", false, 0x10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host->Clear();
    CDlgConnect dialog;
    dialog.SetDefaults();
    dialog.settings.SetUser(account.user);
    dialog.settings.SetImapServer(cyrus->address());
    dialog.settings.SetPassword("before");
    dialog.settings.SetProfileName("Work");
    // The host is scripted before DoModal: the security, validation and login choices, the
    // password, then OK.
    host->Select("imap-security", {c.security})
        .Check("imap-validate", c.validate)
        .Select("imap-auth", {c.login})
        .SetText("password", c.rightPassword ? account.password : "wrong")
        .Press("ok");
    // For the wrong password the error box is answered with OK and the dialog is then cancelled.
    if (!c.rightPassword) host->AnswerBox(IDOK).Press("cancel");
    int result = dialog.DoModal();
    if (c.rightPassword) {
      EXPECT_EQ(IDOK, result);
      EXPECT_TRUE(host->Boxes().empty()) << (host->Boxes().empty() ? "" : host->Boxes()[0].text);
      // The delimiter is only known after a successful login test against the server.
      EXPECT_EQ('.', dialog.settings.Delimiter()) << "learned from the server";
      EXPECT_EQ(account.password, dialog.settings.Password());
      EXPECT_EQ(c.flags, dialog.settings.ImapFlags());
    } else {
      EXPECT_EQ(IDCANCEL, result) << "a refused login keeps the dialog open";
      ASSERT_EQ(1u, host->Boxes().size());
      EXPECT_FALSE(host->Boxes()[0].text.empty());
      EXPECT_EQ("before", dialog.settings.Password()) << "the settings keep their old values";
      // After the refused login the delimiter is still unset.
      EXPECT_EQ(0, dialog.settings.Delimiter());
    }
  }
}

TEST_F(CyrusConfigTest, ANewAccountGetsItsLocalStoreFileAtAPathOfSafeNames) {
  CDlgConnect dialog;
  dialog.SetDefaults();
  // The profile name has a parent reference and a colon; cleaned it becomes "___Team_Mail_2024",
  // followed by "_" and the rest of the name.
  dialog.settings.SetProfileName("../Team/Mail:2024");
  host->SetText("user", account.user)
      .SetText("password", account.password)
      .SetText("server", cyrus->address())
      .Select("imap-security", {"None"})
      .Check("imap-validate", false)
      .Press("ok");
  ASSERT_EQ(IDOK, dialog.DoModal());
  ASSERT_TRUE(host->Boxes().empty()) << host->Boxes()[0].text;
  const CAccountSettings& s = dialog.settings;
  std::filesystem::path file = s.PstPath();
  EXPECT_EQ(std::filesystem::path(Path("appdata/ZEMTRA")), file.parent_path());
  std::string name = file.filename().string();
  EXPECT_EQ(0u, name.rfind("___Team_Mail_2024_", 0)) << name;
  EXPECT_NE(std::string::npos, name.find("_" + account.user + "@" + cyrus->address() + ".pst")) << name;
  EXPECT_EQ(account.user + "@" + cyrus->address(), s.PstDisplayName());
  // The identity keeps the raw profile name, only the file name is cleaned.
  EXPECT_EQ(cyrus->address() + ";../Team/Mail:2024;" + s.PstPath(), s.Identity());
  ComPtr<IMsgStore> store;
  EXPECT_EQ(S_OK, pst::OpenLocalStore(s.PstPath(), 0, store.Out())) << "the runtime made a local store file";
  ComPtr<IMsgServiceAdmin> hidden;
  EXPECT_TRUE(FAILED(ProfAdmin()->AdminServices(const_cast<char*>(kHiddenProfileName), nullptr, 0, 0, hidden.Out())))
      << "the hidden profile made for it is gone again";
}

TEST_F(CyrusConfigTest, AServiceGivenAnAccountIsConfiguredSilentlyWithItsStoreIdentity) {
  MakeProfile("Silent");
  ASSERT_EQ(S_OK, CreateService("Silent"));
  // No flags given: the secure defaults, STARTTLS with the certificate checked.
  ASSERT_EQ(S_OK, Configure("Silent", 0,
                            {TextProp(PR_IMAPSTORE_IMAP_SERVER, cyrus->address().c_str()),
                             TextProp(PR_IMAPSTORE_USER, account.user.c_str()),
                             TextProp(PR_IMAPSTORE_PASSWORD, account.password.c_str()),
                             TextProp(PR_DISPLAY_NAME, "Silent mail")}));
  EXPECT_TRUE(host->Dialogs().empty());
  SectionValues s = Section("Silent");
  EXPECT_EQ("TRUE", s[PR_IMAPSTORE_INITIALIZED]);
  // The section stores numbers as decimal text: 0x11002 as "69634" and '.' as its character code.
  EXPECT_EQ(std::to_string(0x11002), s[PR_IMAPSTORE_IMAP_FLAGS]);
  EXPECT_EQ(std::to_string('.'), s[PR_IMAPSTORE_DELIMITER]);
  EXPECT_EQ("Silent", s[PR_IMAPSTORE_ACCOUNT_NAME]);
  EXPECT_EQ(kProviderDisplay, s[PR_PROVIDER_DISPLAY]);

  // One record key in all three places.
  std::string key = s[PR_STORE_RECORD_KEY];
  // One 16-byte record key, the same in PR_RECORD_KEY, and placed in the entry id between four
  // zero bytes and the bytes 01 01 followed by six zeros.
  ASSERT_EQ(16u, key.size());
  EXPECT_EQ(key, s[PR_RECORD_KEY]);
  std::string inner = std::string(4, '\0') + key + "\x01\x01" + std::string(6, '\0');
  EXPECT_NE(std::string::npos, s[PR_STORE_ENTRYID].find(inner));
  EXPECT_EQ(s[PR_STORE_ENTRYID], s[PR_ENTRYID]);

  std::string identity = s[PR_IMAPSTORE_IDENTITY];
  EXPECT_EQ(cyrus->address() + ";Silent;" + s[PR_IMAPSTORE_PST_PATH], identity);
  EXPECT_TRUE(std::filesystem::exists(s[PR_IMAPSTORE_PST_PATH]));
  // The service's own section shows the given display name behind the product prefix.
  EXPECT_EQ("ZEMTRA - Silent mail", ServiceSection("Silent")[PR_DISPLAY_NAME]);
  EXPECT_EQ(std::string::npos, RegistryBytes().find(account.password)) << "sealed in the profile";

  // A wrong password is refused in the server's words, for a new service (which then waits
  // for its first logon) as for the configured one (which keeps what it had).
  MakeProfile("Refused");
  ASSERT_EQ(S_OK, CreateService("Refused"));
  // The same wrong password is tried on a new service and on the configured one; both must give
  // the server's refusal text.
  auto [fresh, freshWhy] = ConfigureExplained("Refused", 0,
                                              {TextProp(PR_IMAPSTORE_IMAP_SERVER, cyrus->address().c_str()),
                                               TextProp(PR_IMAPSTORE_USER, account.user.c_str()),
                                               TextProp(PR_IMAPSTORE_PASSWORD, "wrong")});
  EXPECT_EQ(MAPI_E_LOGON_FAILED, fresh);
  EXPECT_EQ("Login failed: authentication failure", freshWhy);
  // The new service is not marked initialized, so it still waits for its first logon.
  EXPECT_EQ(0u, Section("Refused").count(PR_IMAPSTORE_INITIALIZED));
  auto [configured, configuredWhy] = ConfigureExplained("Silent", 0, {TextProp(PR_IMAPSTORE_PASSWORD, "wrong")});
  EXPECT_EQ(MAPI_E_LOGON_FAILED, configured);
  EXPECT_EQ("Login failed: authentication failure", configuredWhy);
  // The configured service's whole section is exactly what it was before the refused change.
  EXPECT_EQ(s, Section("Silent"));
  EXPECT_TRUE(host->Boxes().empty());
}

TEST_F(CyrusConfigTest, ANewPasswordReachesTheRunningStoresWorkerForImapAndSmtp) {
  // A password beyond ASCII: the settings hold it in the ANSI code page, the servers in UTF-8.
  std::string utf8Password = "p\xC3\xA4ss-" + CyrusServer::uniqueName("w");
  ASSERT_TRUE(cyrus->addUser(account.user, utf8Password, false));
  // The settings hold the password in the ANSI code page, while the servers get the UTF-8 form.
  account.password = Utf8ToAnsi(utf8Password);
  arvolin::testing::SmtpTestServer smtp;
  arvolin::testing::SmtpServerOptions options;
  options.users = {account.user + ":" + utf8Password};
  std::string error;
  ASSERT_TRUE(smtp.start(options, &error)) << error;
  // The stored SMTP server is a host without a port, so the test needs the server on port 25.
  if (smtp.port() != 25) GTEST_SKIP() << "the SMTP server needs port 25";

  struct Case {
    const char* what;
    std::function<HRESULT(CyrusConfigTest&, const std::string&)> configure;
  } cases[] = {
      {"properties without a dialog",
       [](CyrusConfigTest& t, const std::string& p) {
         return t.Configure(p, 0, {TextProp(PR_IMAPSTORE_PASSWORD, t.account.password.c_str())});
       }},
      {"the dialog",
       [](CyrusConfigTest& t, const std::string& p) {
         t.host->ExpectDialog(CDlgConnect::IDD).SetText("password", t.account.password).Press("ok");
         return t.Configure(p, SERVICE_UI_ALWAYS);
       }},
  };
  ComPtr<IQueueApp> app = QueueApp();
  ASSERT_TRUE(app);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // n is raised at 922 before the queue file name is built, so storage at 939 and the read at
    // 971 use the same number, for example queue-1.dat for the first case.
    std::string profile = "Running" + std::to_string(n);
    // A ';' in the store path: the identity's third field is all of the rest.
    std::string storeId = Path("store;" + std::to_string(n) + ".pst");
    std::string folder = "INBOX." + CyrusServer::uniqueName("after");
    ++n;
    MakeConfiguredService(profile, storeId);
    const int plainLogin = MakeLogonFlags(DX_SECURITY_NONE, false, DX_AUTH_LOGON);
    // Replaces the configured service's servers, user and both flag words with the real peers and
    // a plain login, so that ServiceEntry later configures against them.
    ASSERT_EQ(S_OK, ProviderSection(profile)->SetProps(
                        5,
                        std::vector<SPropValue>{TextProp(PR_IMAPSTORE_IMAP_SERVER, cyrus->address().c_str()),
                                                TextProp(PR_IMAPSTORE_USER, account.user.c_str()),
                                                TextProp(PR_IMAPSTORE_SMTP_SERVER, smtp.host().c_str()),
                                                LongProp(PR_IMAPSTORE_IMAP_FLAGS, plainLogin),
                                                LongProp(PR_IMAPSTORE_SMTP_FLAGS, plainLogin)}
                            .data(),
                        nullptr));

    // The store runs with a stale password: the worker cannot log in, nor can SMTP.
    ComPtr<IIMAPQueue> queue;
    Bstr server = Bstr::FromAnsi(cyrus->address()), user = Bstr::FromAnsi(account.user),
         stale = Bstr::FromAnsi("stale"), id = Bstr::FromAnsi(storeId),
         storage = Bstr::FromAnsi(Path("queue-" + std::to_string(n) + ".dat")), smtpHost = Bstr::FromAnsi(smtp.host());
    int status = 0;
    // The store is logged on with the stale password for both IMAP and SMTP.
    ASSERT_EQ(S_OK, app->Logon(server, user, stale, plainLogin, id, storage, smtpHost, plainLogin, user, stale, &status,
                               queue.Out()));
    ASSERT_TRUE(queue);
    // The folder is asked for while the login fails; it can only reach the server once the worker
    // gets the new password.
    ASSERT_EQ(S_OK, queue->CreateFolder(folder.c_str(), "FE1"));
    // Waits until the worker has tried and failed with the stale login.
    ASSERT_TRUE(WaitFor([&] { return StoreState(app.get(), storeId) != E_IMAP_NO_ERROR; })) << "the stale login fails";
    char* smtpText = nullptr;
    QueueSmtpError sent = E_SMTP_NO_ERROR;
    const char* message = "From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\nx\r\n";
    ASSERT_EQ(S_OK, queue->SendSmtp("a@example.org", "b@example.org", message, &smtpText, &sent));
    CoTaskMemFree(smtpText);
    EXPECT_EQ(E_SMTP_SERVER_AUTH_FAILED, sent);

    ASSERT_EQ(S_OK, c.configure(*this, profile));

    // The worker logs in with the new password at once and carries out what waited.
    EXPECT_TRUE(WaitFor([&] { return StoreState(app.get(), storeId) == E_IMAP_NO_ERROR; }));
    int waiting = -1;
    // Once logged in, the worker empties the outgoing queue, which includes the folder created
    // earlier.
    EXPECT_TRUE(WaitFor([&] { return queue->GetOutgoingQueueSize(&waiting) == S_OK && waiting == 0; }));
    char* status2 = nullptr;
    ASSERT_EQ(S_OK, queue->GetFolderStatusDirect(&status2));
    EXPECT_NE(nullptr, std::strstr(status2, ("<name>" + folder + "</name>").c_str()));
    CoTaskMemFree(status2);
    // The SMTP side follows once the worker reached the queued change.
    EXPECT_TRUE(WaitFor([&] {
      char* text = nullptr;
      QueueSmtpError result = E_SMTP_UNKNOWN_ERROR;
      queue->SendSmtp("a@example.org", "b@example.org", message, &text, &result);
      CoTaskMemFree(text);
      return result == E_SMTP_NO_ERROR;
    }));
    // The queue file must not hold the password in its UTF-8 form.
    EXPECT_EQ(std::string::npos, ReadBytes(Path("queue-" + std::to_string(n) + ".dat")).find(utf8Password))
        << "the queue file keeps the password sealed";
  }
  // Neither the UTF-8 nor the ANSI form of the password may appear in the raw stored profile data.
  EXPECT_EQ(std::string::npos, RegistryBytes().find(utf8Password));
  EXPECT_EQ(std::string::npos, RegistryBytes().find(account.password));
}

// dravix does not know the server's certificate authority here.
class UntrustedServerTest : public CyrusConfigTest {
 protected:
  bool TrustsServer() const override { return false; }
};

TEST_F(UntrustedServerTest, IgnoringCertificateErrorsRelaxesTheTestButNotTheStoredFlags) {
  // The dialog's accept path runs without a person: interactive off, and modified set so that the
  // login is tested.
  auto silentAcceptance = [&] {
    CDlgConnect dialog;
    dialog.SetDefaults();
    dialog.settings.SetUser(account.user);
    dialog.settings.SetPassword(account.password);
    dialog.settings.SetImapServer(cyrus->address());
    dialog.settings.SetProfileName("Work");
    dialog.interactive = false;
    dialog.modified = true;
    bool accepted = dialog.AcceptSettings();
    // Whether or not the test passes, the stored flag word keeps certificate validation, both in
    // the settings and in the built properties.
    EXPECT_EQ(0x11002, dialog.settings.ImapFlags()) << "the stored word keeps its validation";
    ULONG count = 0;
    LPSPropValue props = nullptr;
    EXPECT_EQ(S_OK, dialog.BuildProps(&count, &props));
    // CMapiBuffer frees the property buffer BuildProps returned when the lambda ends.
    CMapiBuffer owned(props);
    for (ULONG i = 0; i < count; ++i) {
      if (props[i].ulPropTag == PR_IMAPSTORE_IMAP_FLAGS) {
        EXPECT_EQ(0x11002, props[i].Value.l);
      }
    }
    return accepted;
  };
  // Without the registry value, the certificate from the unknown authority fails the login test.
  EXPECT_FALSE(silentAcceptance()) << "an unknown certificate authority is refused";

  RegKey settings;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMTRA\\Arvolin", 0, nullptr, 0, KEY_WRITE,
                                           nullptr, settings.Out(), nullptr));
  DWORD one = 1;
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(settings.get(), "Ignore Cert Errors", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4));
  // With the ignore value set, the same acceptance passes, while the checks inside the lambda
  // still see the validating flags.
  EXPECT_TRUE(silentAcceptance());
}

}  // namespace

/*
 * Builds each test's world around a logged-on store of the provider. SetUp readies the queue side,
 * which is either the in-process RecordingQueue or the real dravix registered on the private bus
 * and backed by the shared Cyrus fixture. ConfigureStore and EnsureConfigured write a profile
 * whose provider section already holds every setting, so that Logon reaches the store through
 * MAPILogonEx and OpenMsgStore without a dialog. LogonInProcess, with LogonWith, plays the
 * runtime's part against the test's own copy of the provider. TearDown undoes this in order:
 * stores end, then their files go, then the queue program, then the bus.
 */
#include "Pelmora/support/StoreWorld.h"

#include <sdbus-c++/sdbus-c++.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/provider/ClientProvider.h"
#include "Pelmora/provider/PelmoraExports.h"
#include "Pelmora/provider/ServiceEntry.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapiruntime/providers.h"
#include "platform/mapiruntime/session.h"
#include "platform/pst/pst.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"
#include "queue/proxy/QueueBus.h"
#include "servers/cyrus/CyrusServer.h"
#include "settings/Settings.h"
#include "support/Wait.h"

namespace store_test {

using arvolin::testing::RunDravix;

bool WaitFor(const std::function<bool()>& done, int ms) {
  return arvolin::testing::WaitUntil(done, std::chrono::milliseconds(ms));
}

void LoggedOnStore::Logoff() {
  store.Reset();
  if (session) session->Logoff(0, 0, 0);
  session.Reset();
}

void StoreWorld::SetUp() {
  // Under the Dravix seam, a missing Cyrus skips the test. SSL_CERT_FILE is set before
  // ServiceWorld::SetUp, because that call is what starts the bus that reads it.
  if (Seam() == QueueSeam::Dravix) {
    std::string why;
    if (!arvolin::testing::CyrusServer::available(&why)) GTEST_SKIP() << why;
    cyrus = &arvolin::testing::CyrusServer::shared();
    ASSERT_TRUE(cyrus->running()) << cyrus->startError();
    // The bus, and dravix that it starts, trust the server's certificate authority.
    ::setenv("SSL_CERT_FILE", cyrus->caFile().c_str(), 1);
  }
  ServiceWorld::SetUp();
  // An ASSERT failing inside ServiceWorld::SetUp ends only that call, so the failure has to be
  // checked here before going on.
  if (HasFatalFailure()) return;
  WriteClientVersion(Version());
  // The Recording seam registers its class in-process; otherwise dravix registers itself on the
  // bus through its -RegServer run.
  if (Seam() == QueueSeam::Recording) {
    queue = RecordingQueue::Register();
  } else {
    ASSERT_EQ(0, RunDravix({"-RegServer"}));
  }
}

void StoreWorld::TearDown() {
  // A store may end a moment after its logoff, on its polling thread; its files go after it.
  WaitForStoreEnd();
  // Files still held by a late store make remove_all fail, so it is retried up to 200 times at 50
  // ms, about ten seconds in all.
  for (int tries = 0; tries < 200 && !dir_.empty(); ++tries) {
    std::error_code error;
    std::filesystem::remove_all(Path("stores"), error);
    std::filesystem::remove_all(Path("appdata"), error);
    if (!error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (queue) queue->Unregister();
  // DravixPid reads the bus, so the kill must come before ServiceWorld::TearDown resets it.
  if (bus && Seam() == QueueSeam::Dravix)
    if (pid_t pid = DravixPid()) kill(pid, SIGKILL);
  if (bus) ServiceWorld::TearDown();
  // Unregister takes the class out of the table first; dropping the pointer afterwards lets any
  // objects still holding the queue end it last.
  queue.reset();
  ::unsetenv("SSL_CERT_FILE");
}

void StoreWorld::WriteClientVersion(const ClientVersion& v) {
  std::string folder = Path("client");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(WriteClientVersionFile(folder, v.major, v.minor, v.build, v.revision));
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientAppPathsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr));
  // The REG_SZ size counts the terminating NUL, so it is folder.size() + 1.
  RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>(folder.size() + 1));
  RegCloseKey(key);
}

void StoreWorld::SetSetting(const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

Account StoreWorld::DefaultAccount() const {
  Account a;
  // Without Cyrus the Account defaults stand. With Cyrus, IMAP and SMTP both point at the fixture,
  // and EnsureConfigured replaces the user and password.
  if (cyrus) {
    a.server = cyrus->address();
    a.smtpServer = cyrus->address();
  }
  return a;
}

std::string StoreWorld::ConfigureStore(const std::string& profile, const Account& a) {
  // Marking the profile here stops EnsureConfigured from configuring it a second time over a later
  // LogonStore.
  configured_.insert(profile);
  MakeProfile(profile);
  EXPECT_EQ(S_OK, CreateService(profile));
  std::filesystem::create_directories(Path("stores"));
  std::string path = Path("stores/" + profile + ".pst");
  {
    // The store file is created and then released at the end of this scope, so it is closed before
    // any logon opens it.
    ComPtr<IMsgStore> file;
    EXPECT_EQ(S_OK, pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, file.Out())) << path;
  }
  std::string identity = a.server + ";" + profile + ";" + path;
  MAPIUID key;
  // Each byte is 0x40 + i + the profile name's length. "Work" (4) gives 0x44 through 0x53, so
  // profiles with names of different lengths get different keys.
  for (size_t i = 0; i < sizeof key.ab; ++i) key.ab[i] = static_cast<BYTE>(0x40 + i + profile.size());
  std::string recordKey(reinterpret_cast<const char*>(key.ab), sizeof key.ab);
  std::string mdb(reinterpret_cast<const char*>(kProviderMdbUid.ab), sizeof kProviderMdbUid.ab);
  ULONG cb = 0;
  LPENTRYID wrapped = nullptr;
  // The wrapped ID serves as both PR_ENTRYID and PR_STORE_ENTRYID, and recordKey as both record
  // keys. The SPropValues point into these locals, which outlive the SetProps below.
  EXPECT_EQ(S_OK, HrWrapStoreEntryID(nullptr, key, &cb, &wrapped));
  CMapiBuffer wrappedHeld(wrapped);
  std::string entryId(reinterpret_cast<const char*>(wrapped), cb);
  std::string display = a.user + "@" + a.server;
  std::vector<SPropValue> values = {
      config_test::TextProp(PR_IMAPSTORE_IDENTITY, identity.c_str()),
      config_test::TextProp(PR_DISPLAY_NAME, a.displayName.c_str()),
      config_test::TextProp(PR_COMMENT, kProductName),
      config_test::BinProp(PR_STORE_RECORD_KEY, recordKey),
      config_test::TextProp(PR_IMAPSTORE_PASSWORD, a.password.c_str()),
      config_test::BoolProp(PR_IMAPSTORE_CONFIGURED, true),
      config_test::TextProp(PR_IMAPSTORE_USER, a.user.c_str()),
      config_test::TextProp(PR_PROVIDER_DISPLAY, kProviderDisplay),
      config_test::TextProp(PR_IMAPSTORE_IMAP_SERVER, a.server.c_str()),
      config_test::TextProp(PR_IMAPSTORE_ACCOUNT_NAME, profile.c_str()),
      config_test::TextProp(PR_IMAPSTORE_PST_PATH, path.c_str()),
      config_test::TextProp(PR_IMAPSTORE_PST_DISPLAY_NAME, display.c_str()),
      config_test::LongProp(PR_IMAPSTORE_IMAP_FLAGS, a.imapFlags),
      config_test::TextProp(PR_IMAPSTORE_SENDER_NAME, a.senderName.c_str()),
      config_test::TextProp(PR_IMAPSTORE_SENDER_EMAIL, a.senderEmail.c_str()),
      config_test::TextProp(PR_IMAPSTORE_SMTP_SERVER, a.smtpServer.c_str()),
      config_test::LongProp(PR_IMAPSTORE_SMTP_FLAGS, a.smtpFlags),
      config_test::LongProp(PR_IMAPSTORE_DELIMITER, a.delimiter),
      config_test::BoolProp(PR_IMAPSTORE_INITIALIZED, true),
      config_test::BinProp(PR_MDB_PROVIDER, mdb),
      config_test::BinProp(PR_ENTRYID, entryId),
      config_test::BinProp(PR_STORE_ENTRYID, entryId),
      config_test::BinProp(PR_RECORD_KEY, recordKey),
  };
  auto section = ProviderSection(profile);
  EXPECT_TRUE(section);
  if (section) {
    EXPECT_EQ(S_OK, section->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr));
  }
  return path;
}

void StoreWorld::EnsureConfigured(const std::string& profile) {
  // insert fails for any profile already seen, including those made by ConfigureStore or
  // AddUnconfiguredService, which are then left as they are.
  if (!configured_.insert(profile).second) return;
  account = DefaultAccount();
  if (cyrus) {
    // Every newly configured profile gets a Cyrus user of its own.
    auto user = cyrus->addUser("store");
    account.user = user.user;
    account.password = user.password;
  }
  storePath = ConfigureStore(profile, account);
}

void StoreWorld::AddUnconfiguredService(const std::string& profile) {
  configured_.insert(profile);
  MakeProfile(profile);
  EXPECT_EQ(S_OK, CreateService(profile));
}

LoggedOnStore StoreWorld::LogonStore(const std::string& profile) {
  EnsureConfigured(profile);
  return Logon(profile);
}

LoggedOnStore StoreWorld::Logon(const std::string& profile, ULONG storeFlags) {
  LoggedOnStore out;
  out.hr = MAPILogonEx(0, const_cast<char*>(profile.c_str()), nullptr, MAPI_NEW_SESSION, out.session.Out());
  // Each step stores its HRESULT in out.hr and returns on failure, so the caller sees the first
  // step that failed.
  if (FAILED(out.hr)) return out;
  ComPtr<IMAPITable> stores;
  out.hr = out.session->GetMsgStoresTable(0, stores.Out());
  if (FAILED(out.hr)) return out;
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_SERVICE_UID}};
  out.hr = HrQueryAllRows(stores.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows);
  CMapiRowSet owned(rows);
  if (FAILED(out.hr)) return out;
  // The store of the profile's service, configured or not.
  MAPIUID service = ServiceUid(profile);
  for (ULONG i = 0; rows && i < rows->cRows; ++i) {
    const SPropValue* v = rows->aRow[i].lpProps;
    // A row whose service UID is missing carries another tag or size and is skipped. When several
    // rows match, the last one wins.
    if (v[1].ulPropTag == PR_SERVICE_UID && v[1].Value.bin.cb == sizeof(MAPIUID) &&
        std::memcmp(v[1].Value.bin.lpb, service.ab, sizeof(MAPIUID)) == 0)
      out.entryId.assign(reinterpret_cast<const char*>(v[0].Value.bin.lpb), v[0].Value.bin.cb);
  }
  // No store of this service in the table gives MAPI_E_NOT_FOUND.
  if (out.entryId.empty()) {
    out.hr = MAPI_E_NOT_FOUND;
    return out;
  }
  out.hr = out.session->OpenMsgStore(0, static_cast<ULONG>(out.entryId.size()),
                                     reinterpret_cast<LPENTRYID>(out.entryId.data()), nullptr, storeFlags,
                                     out.store.Out());
  return out;
}

namespace {

// What the runtime does when it logs a store of a provider on, with a support object bound to
// the provider's section.
InProcessLogon LogonWith(ComPtr<IMSProvider> provider, std::shared_ptr<mapirt::SessionCore> session,
                         const MAPIUID& section, const MAPIUID& service, const std::string& profile, bool spooler) {
  InProcessLogon out;
  out.provider = provider;
  out.session = session;
  out.section = section;
  out.service = service;
  out.binding = std::make_shared<mapirt::StoreLogon>();
  // If the library cannot be had, the logon returns before any support object exists.
  if (FAILED(out.hr = mapirt::ProviderLibrary::Get(kProviderDllName, &out.binding->library))) return out;
  out.binding->section = mapirt::ToUid(section);
  out.binding->service = mapirt::ToUid(service);
  out.binding->spooler = spooler;
  out.support = mapirt::MakeLogonSupport(session, out.binding->section, out.binding->service, kProviderDllName);
  // The support object is bound to binding, and binding receives the logon and store only after
  // the provider answers.
  mapirt::BindSupport(out.support.get(), out.binding);
  LPMAPIERROR error = nullptr;
  LPMSLOGON msLogon = nullptr;
  LPMDB store = nullptr;
  ULONG cbSecurity = 0;
  LPBYTE security = nullptr;
  if (spooler) {
    out.hr = provider->SpoolerLogon(out.support.get(), 0, const_cast<char*>(profile.c_str()), 0, nullptr, 0, nullptr, 0,
                                    nullptr, &error, &msLogon, &store);
  } else {
    out.hr = provider->Logon(out.support.get(), 0, const_cast<char*>(profile.c_str()), 0, nullptr, 0, nullptr,
                             &cbSecurity, &security, &error, &msLogon, &store);
  }
  MAPIFreeBuffer(error);
  MAPIFreeBuffer(security);
  // Attach takes over the references the provider handed out without adding one.
  out.msLogon = ComPtr<IMSLogon>::Attach(msLogon);
  out.store = ComPtr<IMsgStore>::Attach(store);
  out.binding->logon = out.msLogon;
  out.binding->store = out.store;
  return out;
}

}  // namespace

// These casts presume the objects came from this library's own MSProviderInit, as LogonInProcess
// arranges. Store is null while there is no logon.
CClientProvider* InProcessLogon::Provider() const { return static_cast<CClientProvider*>(provider.get()); }
CClientLogon* InProcessLogon::Logon() const { return static_cast<CClientLogon*>(msLogon.get()); }
CClientMsgStore* InProcessLogon::Store() const { return Logon() ? Logon()->Store() : nullptr; }

InProcessLogon InProcessLogon::Again(bool spooler) const {
  // The profile name comes from the shared session, so a second logon binds to the same section
  // and service.
  return LogonWith(provider, session, section, service, session->Profile(), spooler);
}

void InProcessLogon::Logoff() {
  ULONG flags = LOGOFF_ORDERLY;
  // StoreLogoff comes first, as from the client, and the releases follow in LetGo.
  if (store) store->StoreLogoff(&flags);
  LetGo();
}

void InProcessLogon::LetGo() {
  // The binding's references are cleared before IMSLogon::Logoff, so the binding does not keep the
  // logon alive past the release below.
  if (binding) {
    binding->logon.Reset();
    binding->store.Reset();
  }
  ULONG flags = LOGOFF_ORDERLY;
  if (msLogon) msLogon->Logoff(&flags);
  msLogon.Reset();
  store.Reset();
  support.Reset();
  binding.reset();
}

InProcessLogon StoreWorld::LogonInProcess(const std::string& profile, bool spooler) {
  EnsureConfigured(profile);
  MAPIUID service = ServiceUid(profile);
  MAPIUID section{};
  {
    ComPtr<IProviderAdmin> providers;
    EXPECT_EQ(S_OK, Services(profile)->AdminProviders(&service, 0, providers.Out()));
    ComPtr<IMAPITable> table;
    EXPECT_EQ(S_OK, providers->GetProviderTable(0, table.Out()));
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, cols) = {1, {PR_PROVIDER_UID}};
    EXPECT_EQ(S_OK, HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows));
    CMapiRowSet owned(rows);
    // With no provider row, section stays all zero.
    if (rows && rows->cRows) std::memcpy(section.ab, rows->aRow[0].lpProps[0].Value.bin.lpb, sizeof section.ab);
  }
  LPMSPROVIDER raw = nullptr;
  ULONG version = 0;
  InProcessLogon out;
  // The provider comes straight from this test's copy of MSProviderInit, not from the library the
  // runtime loads.
  out.hr = pelmora::MSProviderInit(nullptr, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0,
                                   CURRENT_SPI_VERSION, &version, &raw);
  if (FAILED(out.hr)) return out;
  auto session = std::make_shared<mapirt::SessionCore>(profile, MAPI_NEW_SESSION);
  return LogonWith(ComPtr<IMSProvider>::Attach(raw), session, section, service, profile, spooler);
}

bool StoreWorld::WaitForStoreEnd() {
  // Under the Dravix seam queue is null, so the result is false at once. Otherwise it waits up to
  // the default 20000 ms.
  return queue && WaitFor([&] { return queue->CountingObjectsEnded(); });
}

pid_t StoreWorld::DravixPid() { return bus ? bus->ownerPid() : 0; }

bool StoreWorld::WaitForDravixEnd(pid_t pid, int ms) {
  // The bus lets go of the name when the process is gone.
  return WaitFor([&] { return DravixPid() != pid; }, ms);
}

bool StoreWorld::KillDravix() {
  pid_t pid = DravixPid();
  // With no owner of the name there is nothing to kill, and false is returned.
  if (!pid) return false;
  ::kill(pid, SIGKILL);
  return WaitForDravixEnd(pid);
}

}  // namespace store_test

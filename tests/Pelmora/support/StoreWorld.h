// A logged-on store of the provider for tests, as the mail client gets it: a profile with the
// provider's message service configured from property values (no dialog), its local store
// file, the mail client's version file, and a logon through the MAPI runtime (MAPILogonEx,
// OpenMsgStore), which loads libpelmora.so as it does for the mail client.
//
// The queue program the store talks to is one of two:
//   - QueueSeam::Recording: a queue program inside the test process (RecordingQueue.h) that
//     keeps every call, so that a test checks exactly what a change queued;
//   - QueueSeam::Dravix: the real dravix on the test's private bus, against an account of the
//     Cyrus fixture (tests labelled cyrus).
//
//   class MyTest : public store_test::StoreWorld {};
//   TEST_F(MyTest, Something) {
//     auto logon = LogonStore("Work");        // configures the profile first
//     ASSERT_EQ(S_OK, logon.hr);
//     ... logon.store ...                     // the store as MAPI hands it out
//     EXPECT_EQ(1, queue->Count("Ref"));
//   }
//
// A derived fixture picks the seam and the client version by overriding Seam() and
// ClientVersion().
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "Pelmora/support/ServiceWorld.h"
#include "Pelmora/support/RecordingQueue.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapix.h"

namespace arvolin::testing {
class CyrusServer;
}
namespace mapirt {
class SessionCore;
struct StoreLogon;
}
class CClientProvider;
class CClientLogon;
class CClientMsgStore;

namespace store_test {

enum class QueueSeam { Recording, Dravix };

// The account a service is configured with.
struct Account {
  std::string server = "imap.example.org";
  std::string user = "alice";
  std::string password = "not-a-real-secret";
  int imapFlags = 0x11002;
  std::string smtpServer = "smtp.example.org";
  int smtpFlags = 0x1002;
  char delimiter = '.';
  std::string displayName = "Work mail";
  std::string senderName = "Alice";
  std::string senderEmail = "alice@example.org";
};

// A store as the client holds it after the logon; the session keeps it logged on.
struct LoggedOnStore {
  HRESULT hr = E_FAIL;
  ComPtr<IMAPISession> session;
  ComPtr<IMsgStore> store;
  std::string entryId;  // the store's entry ID as MAPI knows it
  // Logs the session off and lets go of the store. The store may end a moment later, on its
  // polling thread; StoreWorld::WaitForStoreEnd waits for that.
  void Logoff();
};

// The provider of the test's own copy of the provider library, logged on in the test process
// with a support object of the runtime bound to the profile's provider section: for tests
// that reach into the provider's objects. MAPI's part (the logoff order, the releases) is
// played by Logoff.
struct InProcessLogon {
  HRESULT hr = E_FAIL;
  ComPtr<IMSProvider> provider;
  ComPtr<IMAPISupport> support;
  std::shared_ptr<mapirt::SessionCore> session;
  std::shared_ptr<mapirt::StoreLogon> binding;
  MAPIUID section{}, service{};
  ComPtr<IMSLogon> msLogon;
  ComPtr<IMsgStore> store;  // the proxy MAPI gets
  CClientProvider* Provider() const;
  CClientLogon* Logon() const;
  CClientMsgStore* Store() const;
  // Another logon through the same provider object (a second logon of the store); also after
  // this one's Logoff.
  InProcessLogon Again(bool spooler = false) const;
  void Logoff();
  // Lets go of everything as Logoff does, but without logging the store off: as a holder
  // would that never did, so that the store's last release may meet its polling thread's pass.
  void LetGo();
};

struct ClientVersion {
  WORD major = 16, minor = 0, build = 4266, revision = 1001;
};

class StoreWorld : public config_test::ServiceWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  virtual QueueSeam Seam() const { return QueueSeam::Recording; }
  virtual ClientVersion Version() const { return {}; }

 public:
  // Makes the profile with the service configured for account; the local store file lies in
  // the test's folder under "stores/". Returns the store file's path.
  std::string ConfigureStore(const std::string& profile, const Account& account);
  // A profile with the service added but not configured: its first logon configures it.
  void AddUnconfiguredService(const std::string& profile);
  // ConfigureStore (with DefaultAccount()) unless the profile exists, then the logon.
  LoggedOnStore LogonStore(const std::string& profile);
  // The logon of a profile configured earlier.
  LoggedOnStore Logon(const std::string& profile, ULONG storeFlags = MDB_WRITE);
  // The same logon with the test's own copy of the provider (see InProcessLogon).
  InProcessLogon LogonInProcess(const std::string& profile, bool spooler = false);
  // The Cyrus account with the Dravix seam, else Account().
  Account DefaultAccount() const;
  // Writes the mail client's version file and its App Paths entry.
  void WriteClientVersion(const ClientVersion& version);
  // A machine-wide setting under SOFTWARE\ZEMTRA\Arvolin (REG_DWORD).
  void SetSetting(const char* name, DWORD value);

  // With the Recording seam: waits until every logon that counted its store at the queue
  // program has ended, so that the next logon of a profile makes a store of its own.
  bool WaitForStoreEnd();

  // The Dravix seam.
  pid_t DravixPid();
  // Ends the queue program as a crash would and waits until its bus name is free.
  bool KillDravix();
  bool WaitForDravixEnd(pid_t pid, int ms = 20000);

  std::shared_ptr<RecordingQueue> queue;  // the Recording seam
  arvolin::testing::CyrusServer* cyrus = nullptr;
  Account account;  // what LogonStore configured
  std::string storePath;

 private:
  // ConfigureStore with DefaultAccount() (and a new Cyrus user) the first time a profile is used.
  void EnsureConfigured(const std::string& profile);
  std::set<std::string> configured_;
};

// Waits until done() holds, up to ms.
bool WaitFor(const std::function<bool()>& done, int ms = 20000);

}  // namespace store_test

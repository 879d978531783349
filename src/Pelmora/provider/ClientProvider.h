// The store provider's IMSProvider: one per load of the provider, whose Logon and
// SpoolerLogon log each store of the message service on. A logon reads the service's profile
// section; an unconfigured service imports an account of another client of the same profile,
// may ask for the password and shows the configuration dialog; the local store file must
// still exist (the user may point to a moved one); a store already logged on in the process
// is shared; otherwise a new logon object opens the store and MAPI gets the store's proxy.
//
// Locks: a whole logon runs under the DLL-wide lock, then the provider lock; the provider lock
// also guards the reference count and the list of logged-on stores. No proxy or store lock is
// held while the provider lock is taken.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Pelmora/setup/ImportAccount.h"
#include "Pelmora/store/LogonProvider.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapispi.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"

class CClientMsgStore;

// The fixed value of the spooler's security data (nothing reads it).
constexpr ULONG kSpoolSecurityValue = 0x5A454D54;

class CClientProvider final : public LogonProvider {
 public:
  // Count 1; reads the client version; below major version 10 creates the hidden profile.
  CClientProvider();
  CClientProvider(const CClientProvider&) = delete;
  CClientProvider& operator=(const CClientProvider&) = delete;

  // IUnknown: IID_IMSProvider and IID_IUnknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  // At 0: the hidden profile deleted, the private heap destroyed, the object freed.
  ULONG Release() override;

  // IMSProvider
  HRESULT Shutdown(ULONG* lpulFlags) override;
  HRESULT Logon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG cbEntryID,
                LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface, ULONG* lpcbSpoolSecurity,
                LPBYTE* lppbSpoolSecurity, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon, LPMDB* lppMDB) override;
  HRESULT SpoolerLogon(LPMAPISUP lpMAPISup, ULONG_PTR ulUIParam, LPTSTR lpszProfileName, ULONG cbEntryID,
                       LPENTRYID lpEntryID, ULONG ulFlags, LPCIID lpInterface, ULONG cbSpoolSecurity,
                       LPBYTE lpbSpoolSecurity, LPMAPIERROR* lppMAPIError, LPMSLOGON* lppMSLogon,
                       LPMDB* lppMDB) override;
  HRESULT CompareStoreIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                          ULONG ulFlags, ULONG* lpulResult) override;

  // Both roads of Logon and SpoolerLogon. A logon never succeeds without both a logon object
  // and a store for MAPI.
  HRESULT DoLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID, LPENTRYID entryID,
                  ULONG flags, LPCIID iface, ULONG* cbSpoolSecurity, LPBYTE* spoolSecurity, LPMAPIERROR* mapiError,
                  LPMSLOGON* msLogon, LPMDB* mdb, bool spooler);

  // The list of logged-on stores (no references held); each under the provider lock.
  void AddStore(CClientMsgStore* store);
  void RemoveStore(CClientMsgStore* store) override;
  // The logged-on store with this identity (compared without case) with a new reference, but
  // only while it is alive; null otherwise.
  ComPtr<CClientMsgStore> FindStoreByName(const std::string& identity);

  // The path to use for the local store file: path itself when the file exists, else the one
  // the user picks in the missing-store dialog; nothing when the user cancels.
  std::optional<std::string> CheckPstFile(const std::string& path);
  // Fills the account list from the other clients' accounts of the profile.
  void ImportAccount(const std::string& profileName, ULONG clientMajor);
  void ClearAccounts();
  const std::vector<ImportedAccount>& Accounts() const { return accounts_; }

  // The client version as read at the start of the last logon.
  ULONG ClientMajor() const override { return clientMajor_; }
  ULONG ClientLowVersion() const override { return clientLow_; }
  const MAPIUID& ServiceUid() const { return serviceUid_; }
  void SetServiceUid(const MAPIUID& uid) { serviceUid_ = uid; }
  CriticalSection& ProviderLock() { return lock_; }

 private:
  ~CClientProvider();

  MAPIUID serviceUid_{};
  bool defaultStore_ = false;
  LONG refs_ = 1;  // under lock_
  std::vector<CClientMsgStore*> stores_;
  CriticalSection lock_;
  bool configurationCancelled_ = false;  // set by a cancelled dialog; never cleared
  std::vector<ImportedAccount> accounts_;
  ULONG clientMajor_ = 0;
  ULONG clientLow_ = 0;  // least significant version half, build number in the high 16 bits
};

// Whether the service of serviceUid is the profile's default store.
bool IsDefaultStoreService(const std::string& profileName, const MAPIUID& serviceUid);
// Reads the provider's profile section (the read set, in its order); MAPI_E_UNCONFIGURED when
// values are missing. Marks a complete section initialised and copies PR_SERVICE_UID into the
// provider. The caller frees *props with the module's freeBuffer.
HRESULT GetProfileProps(CClientProvider* provider, IMAPISupport* support, LPSPropValue* props, ULONG_PTR uiParam);

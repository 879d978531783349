/*
 * Implements the provider object. Logon and SpoolerLogon both enter DoLogon, which reads the
 * profile section through GetProfileProps and runs Configure when that read reports
 * MAPI_E_UNCONFIGURED. It then checks that the store file named in the identity still exists, and
 * either shares a store already in stores_ or builds a new CClientLogon. GetProfileProps also
 * copies the service UID into the provider, and DoLogon then passes that UID to
 * IsDefaultStoreService. The reference count, the store list and each logon are guarded by lock_,
 * which DoLogon takes after the DLL-wide lock.
 */
#include "Pelmora/provider/ClientProvider.h"

#include <cstring>
#include <strings.h>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/provider/ServiceEntry.h"
#include "Pelmora/setup/AccountSettings.h"
#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/setup/DlgPstMissing.h"
#include "Pelmora/setup/ImportAccount.h"
#include "Pelmora/setup/MAPIProfileHelper.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"
#include "platform/win/ascii.h"
#include "platform/win/sysinfo.h"
#include "settings/Settings.h"

namespace {

// The profile section's read set as a tag array.
LPSPropTagArray ReadSetTags() {
  // Built once, on first use. The tags follow kProfileReadSet's order, so a ProfileReadIndex is
  // also the position of that value in GetProps' result.
  static SizedSPropTagArray(kProfileReadCount, tags) = [] {
    decltype(tags) t{};
    t.cValues = kProfileReadCount;
    for (ULONG i = 0; i < kProfileReadCount; ++i) t.aulPropTag[i] = kProfileReadSet[i];
    return t;
  }();
  // SizedSPropTagArray shares the SPropTagArray layout (the count, then the tags), so the cast
  // only widens the declared length.
  return reinterpret_cast<LPSPropTagArray>(&tags);
}

// Takes a copy so the tag can be replaced without touching the caller's value.
HRESULT SetOne(IMAPIProp* target, ULONG tag, const SPropValue& value) {
  SPropValue copy = value;
  copy.ulPropTag = tag;
  return HrSetOneProp(target, &copy);
}

HRESULT SetText(IMAPIProp* target, ULONG tag, const std::string& text) {
  SPropValue v{};
  // Points into text rather than copying it, so text must outlive the HrSetOneProp call.
  v.Value.lpszA = const_cast<char*>(text.c_str());
  return SetOne(target, tag, v);
}

HRESULT SetBool(IMAPIProp* target, ULONG tag, bool b) {
  SPropValue v{};
  v.Value.b = b ? TRUE : FALSE;
  return SetOne(target, tag, v);
}

HRESULT SetBinary(IMAPIProp* target, ULONG tag, ULONG cb, const BYTE* bytes) {
  SPropValue v{};
  v.Value.bin.cb = cb;
  v.Value.bin.lpb = const_cast<BYTE*>(bytes);
  return SetOne(target, tag, v);
}

// GetProps puts a PT_ERROR value in place of a tag that the section does not hold.
bool IsError(const SPropValue& v) { return PROP_TYPE(v.ulPropTag) == PT_ERROR; }

std::string TextAt(const SPropValue* values, ProfileReadIndex i) {
  const SPropValue& v = values[i];
  // A missing or null string reads as empty. For example, an unset user gives "".
  if (PROP_TYPE(v.ulPropTag) != PT_STRING8 || !v.Value.lpszA) return {};
  return v.Value.lpszA;
}

// The profile's values in the provider's own allocator family.
class ProfileValues {
 public:
  ProfileValues() = default;
  ~ProfileValues() { Free(); }
  ProfileValues(const ProfileValues&) = delete;
  ProfileValues& operator=(const ProfileValues&) = delete;
  // Frees any earlier buffer first, so a second GetProfileProps into the same object does not leak
  // the first read.
  LPSPropValue* Out() {
    Free();
    return &values_;
  }
  const SPropValue* get() const { return values_; }
  // Indexes the read set in its fixed order. It is meaningful only after a read has filled the
  // buffer.
  const SPropValue& operator[](ProfileReadIndex i) const { return values_[i]; }

 private:
  void Free() {
    if (values_) g_mapiAllocators.freeBuffer(values_);
    values_ = nullptr;
  }
  LPSPropValue values_ = nullptr;
};

// The ways a logon reads the section again after it changed it.
HRESULT ReadProfile(CClientProvider* provider, IMAPISupport* support, ProfileValues& values) {
  // values.Out() frees what an earlier attempt left, so each attempt starts from null.
  HRESULT hr = GetProfileProps(provider, support, values.Out(), 0);
  // Failures other than an unconfigured service are tried once more.
  if (FAILED(hr) && hr != MAPI_E_UNCONFIGURED) hr = GetProfileProps(provider, support, values.Out(), 0);
  return hr;
}

// The configuration of a service that has not been configured: the settings come from what
// the section holds, an account of another client, or the defaults; then through the dialog
// (or silently) into the section, with a new store file and identity.
HRESULT Configure(CClientProvider* provider, IMAPISupport* support, const std::string& profileName,
                  const SPropValue* values, bool& cancelled) {
  ComPtr<IProfSect> section;
  ComPtr<IProfAdmin> profiles;
  ComPtr<IMsgServiceAdmin> services;
  // Any failure to reach the section or the profile's services turns into MAPI_E_UNCONFIGURED, so
  // DoLogon fails the logon.
  if (FAILED(support->OpenProfileSection(nullptr, MAPI_MODIFY, section.Out())) ||
      FAILED(MAPIAdminProfiles(0, profiles.Out())) ||
      FAILED(profiles->AdminServices(const_cast<char*>(profileName.c_str()), nullptr, 0, MAPI_DIALOG,
                                     services.Out())))
    return MAPI_E_UNCONFIGURED;

  // Checks whether the record key is the only missing value. That means the settings were written
  // but no store was made, and the section's own values are reused silently.
  bool keyMissing = IsError(values[kReadStoreRecordKey]);
  bool othersMissing = false;
  for (ULONG i = 0; i < kProfileReadCount; ++i)
    if (i != kReadStoreRecordKey && IsError(values[i])) othersMissing = true;
  bool onlyKeyMissing = keyMissing && !othersMissing;

  CDlgConnect dialog;
  dialog.createDataFile = true;
  if (onlyKeyMissing) {
    dialog.SetFromProps(kProfileReadCount, values);
  } else {
    // A failed import empties the account list, so the defaults are used rather than a partial
    // list.
    try {
      provider->ImportAccount(profileName, provider->ClientMajor());
    } catch (...) {
      provider->ClearAccounts();
    }
    bool filled = false;
    if (!provider->Accounts().empty()) {
      try {
        // Only the first imported account is used.
        filled = SUCCEEDED(dialog.SetFromAccount(provider->Accounts().front()));
      } catch (...) {
        filled = false;
      }
    }
    if (filled) {
      // The password prompt appears only for complete imported settings. Cancel or an empty entry
      // keeps the imported password.
      if (dialog.IsComplete()) {
        CPasswordDialog prompt;
        prompt.userName = dialog.settings.User();
        prompt.serverName = dialog.settings.ImapServer();
        if (prompt.DoModal() == IDOK && !prompt.password.empty()) dialog.settings.SetPassword(prompt.password);
      }
    } else {
      dialog.SetDefaults();
    }
  }
  // The MAPI profile name becomes both the account name and the profile name, whatever source
  // filled in the rest.
  dialog.settings.SetAccountName(profileName);
  dialog.settings.SetProfileName(profileName);

  // Runs without a window when the registry flag asks for it, or when only the record key was
  // missing. modified is set so AcceptSettings treats the settings as new.
  if (ReadRegistryFlag(settings::kHideConfiguration) || onlyKeyMissing) {
    dialog.interactive = false;
    dialog.modified = true;
    // Nobody to ask: settings that are not accepted leave the service for the next logon.
    if (!dialog.AcceptSettings()) return MAPI_E_LOGON_FAILED;
  } else if (dialog.DoModal() != IDOK) {
    TraceToServerWindow("DoLogonDlg Canceled");
    // This is the provider's configurationCancelled_, passed by reference. Once it is set, each
    // later logon whose read is not S_OK fails without showing the dialog again.
    cancelled = true;
    return MAPI_E_LOGON_FAILED;
  }

  {
    ULONG count = 0;
    LPSPropValue props = nullptr;
    HRESULT hr = dialog.BuildProps(&count, &props);
    if (FAILED(hr)) return hr;
    // The buffer from BuildProps is freed when this block ends. The result of WriteProfileProps is
    // not checked.
    CMapiBuffer owned(props);
    WriteProfileProps(section.get(), count, props);
  }

  MAPIUID recordKey{};
  // Makes a fresh record key and writes the store's entry IDs, identity and names into the
  // section.
  HRESULT hr = InitializeStoreFile(dialog.settings, &recordKey, support, section.get());
  if (FAILED(hr)) {
    TraceToServerWindow("InitializeStoreFile failed");
    return hr;
  }
  // Writing the record key is what lets DoLogon's next read find the whole read set.
  SetBinary(section.get(), PR_STORE_RECORD_KEY, sizeof recordKey.ab, recordKey.ab);
  {
    CMapiBuffer uid;
    // Renames the service's own section only when a full-size service UID is present. Any failure
    // here is ignored.
    if (SUCCEEDED(HrGetOneProp(section.get(), PR_SERVICE_UID, uid.OutProp())) &&
        uid->Value.bin.cb == sizeof(MAPIUID)) {
      MAPIUID serviceUid;
      std::memcpy(serviceUid.ab, uid->Value.bin.lpb, sizeof serviceUid.ab);
      ComPtr<IProfSect> serviceSection;
      if (SUCCEEDED(services->OpenProfileSection(&serviceUid, nullptr, MAPI_MODIFY, serviceSection.Out())))
        SetText(serviceSection.get(), PR_DISPLAY_NAME, "ZEMTRA - " + dialog.settings.DisplayName());
    }
  }
  // Read back as part of the section by DoLogon's next read.
  SetBool(section.get(), PR_IMAPSTORE_INITIALIZED, true);
  return S_OK;
}

// A moved store file: the identity's store path and PR_IMAPSTORE_PST_PATH follow the file the
// person picked.
HRESULT RecordMovedStoreFile(IMAPISupport* support, const StoreIdentity& identity, const std::string& newPath) {
  // Rebuilds the identity from the old server and profile plus the new path. If it cannot be
  // joined, the logon is treated as unconfigured.
  std::optional<std::string> joined = JoinStoreIdentity(identity.server, identity.profile, newPath);
  if (!joined) return MAPI_E_UNCONFIGURED;
  ComPtr<IProfSect> section;
  HRESULT hr = support->OpenProfileSection(nullptr, MAPI_MODIFY, section.Out());
  if (FAILED(hr)) return hr;
  hr = SetText(section.get(), PR_IMAPSTORE_IDENTITY, *joined);
  // The path is written only after the identity was stored, so the two do not disagree.
  if (SUCCEEDED(hr)) hr = SetText(section.get(), PR_IMAPSTORE_PST_PATH, newPath);
  return hr;
}

}  // namespace

// ---- Object ---------------------------------------------------------------------------------

CClientProvider::CClientProvider() {
  DWORD low = 0;
  // The client version decides whether the hidden profile is needed.
  clientMajor_ = GetOutlookVersion(&low);
  clientLow_ = low;
  if (clientMajor_ < 10) {
    try {
      CMAPIProfileHelper hidden;
      hidden.CreateProfile(kHiddenProfileName);
    } catch (...) {
      // The version-9 logon creates it again when it needs it.
      TraceCaught("CClientProvider: making the hidden profile");
    }
  }
}

CClientProvider::~CClientProvider() {
  // The private heap is destroyed first; the hidden profile is then deleted, and any exception
  // from that is only traced.
  ProviderApp().DestroyPrivateHeap();
  try {
    DeleteMapiProfile(kHiddenProfileName);
  } catch (...) {
    TraceCaught("~CClientProvider: deleting the hidden profile");
  }
}

HRESULT CClientProvider::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  // Both IIDs hand out the same IMSProvider pointer, with a reference taken for the caller.
  if (riid == IID_IMSProvider || riid == IID_IUnknown) {
    *ppv = static_cast<IMSProvider*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClientProvider::AddRef() {
  CriticalSectionLock hold(lock_);
  return static_cast<ULONG>(++refs_);
}

ULONG CClientProvider::Release() {
  LONG left;
  {
    CriticalSectionLock hold(lock_);
    // The count is changed under the lock, but the delete happens after the lock is left, because
    // lock_ is destroyed along with the object.
    left = --refs_;
  }
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

// Nothing to release here; the flags are not touched.
HRESULT CClientProvider::Shutdown(ULONG*) { return S_OK; }

HRESULT CClientProvider::Logon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID,
                               LPENTRYID entryID, ULONG flags, LPCIID iface, ULONG* cbSpoolSecurity,
                               LPBYTE* spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb) {
  return DoLogon(support, uiParam, profileName, cbEntryID, entryID, flags, iface, cbSpoolSecurity, spoolSecurity,
                 mapiError, msLogon, mdb, false);
}

HRESULT CClientProvider::SpoolerLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID,
                                      LPENTRYID entryID, ULONG flags, LPCIID iface, ULONG cbSpoolSecurity,
                                      LPBYTE spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon,
                                      LPMDB* mdb) {
  // SpoolerLogon gets its security data by value, so it passes the addresses of its own
  // parameters. DoLogon writes them only when spooler is false, so these locals are never written.
  return DoLogon(support, uiParam, profileName, cbEntryID, entryID, flags, iface, &cbSpoolSecurity, &spoolSecurity,
                 mapiError, msLogon, mdb, true);
}

HRESULT CClientProvider::CompareStoreIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                         ULONG* result) {
  // Entry IDs compare byte for byte. A null ID or a size mismatch (for example 24 bytes against
  // 28) counts as different and gives MAPI_E_UNKNOWN_ENTRYID.
  bool same = id1 && id2 && cb1 == cb2 && std::memcmp(id1, id2, cb1) == 0;
  if (result) *result = same ? TRUE : FALSE;
  return same ? S_OK : MAPI_E_UNKNOWN_ENTRYID;
}

// ---- Store list ------------------------------------------------------------------------------

void CClientProvider::AddStore(CClientMsgStore* store) {
  CriticalSectionLock hold(lock_);
  // Adding a store that is already listed changes nothing.
  if (std::find(stores_.begin(), stores_.end(), store) == stores_.end()) stores_.push_back(store);
}

void CClientProvider::RemoveStore(CClientMsgStore* store) {
  CriticalSectionLock hold(lock_);
  // Removes every entry of the pointer; no reference is released.
  std::erase(stores_, store);
}

ComPtr<CClientMsgStore> CClientProvider::FindStoreByName(const std::string& identity) {
  CriticalSectionLock hold(lock_);
  for (CClientMsgStore* store : stores_) {
    // The identity comparison is ASCII and ignores case.
    if (!AsciiEqualNoCase(store->Identity(), identity)) continue;
    // A store whose final release has begun stays in the list until it unlists itself; it is
    // never handed out again, not even while its polling thread holds references on it.
    if (store->TryAddRef()) return ComPtr<CClientMsgStore>::Attach(store);
  }
  // No match, or only stores that are already being released.
  return nullptr;
}

std::optional<std::string> CClientProvider::CheckPstFile(const std::string& path) {
  // When the path's attributes can be read, the original path is kept.
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
  DlgPstMissing dialog;
  dialog.oldPath = path;
  // Cancel or an empty choice means no path, and DoLogon fails the logon.
  if (dialog.DoModal() != IDOK || dialog.newPath.empty()) return std::nullopt;
  return dialog.newPath;
}

void CClientProvider::ImportAccount(const std::string& profileName, ULONG clientMajor) {
  // Replaces the whole list. Exceptions reach the caller; Configure catches them.
  accounts_ = ImportAccounts(profileName, clientMajor);
}

// ---- The logon -------------------------------------------------------------------------------

HRESULT CClientProvider::DoLogon(LPMAPISUP support, ULONG_PTR /*uiParam*/, LPTSTR profileName, ULONG /*cbEntryID*/,
                                 LPENTRYID /*entryID*/, ULONG /*flags*/, LPCIID /*iface*/, ULONG* cbSpoolSecurity,
                                 LPBYTE* spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb,
                                 bool spooler) {
  // Outputs are cleared first, so every failure leaves them null. The zeroed MAPIERROR is handed
  // to the caller even when the logon fails.
  if (msLogon) *msLogon = nullptr;
  if (mdb) *mdb = nullptr;
  if (mapiError) {
    *mapiError = nullptr;
    void* error = nullptr;
    if (SUCCEEDED(g_mapiAllocators.allocateBuffer(sizeof(MAPIERROR), &error))) {
      std::memset(error, 0, sizeof(MAPIERROR));
      *mapiError = static_cast<LPMAPIERROR>(error);
    }
  }
  // Checked only after the error block was allocated, so an invalid call may still return that
  // block.
  if (!support || !msLogon || !mdb) return MAPI_E_INVALID_PARAMETER;
  std::string profile = profileName ? profileName : "";

  // DLL lock, then provider lock, both held until return. Configure's dialogs therefore run under
  // both locks.
  CriticalSectionLock dllLock(DllLock());
  CriticalSectionLock providerLock(lock_);
  DWORD low = 0;
  // Read again on each logon, so ClientMajor reflects the latest logon.
  clientMajor_ = GetOutlookVersion(&low);
  clientLow_ = low;

  ProfileValues values;
  HRESULT hr = ReadProfile(this, support, values);
  bool newConfiguration = false;
  // For example, a first read giving MAPI_E_UNCONFIGURED leads to Configure and then a second
  // read. A still-incomplete section fails at that second read, because GetProfileProps reports
  // missing values as an error.
  if (hr != S_OK) {
    if (configurationCancelled_) return MAPI_E_LOGON_FAILED;
    newConfiguration = true;
    if (hr == MAPI_E_UNCONFIGURED) {
      hr = Configure(this, support, profile, values.get(), configurationCancelled_);
      if (FAILED(hr)) return hr;
    }
    hr = ReadProfile(this, support, values);
    if (FAILED(hr)) return hr;
  }
  // From here on every value the logon reads is there.
  if (hr != S_OK) return MAPI_E_UNCONFIGURED;

  // An empty identity is possible and simply finds no shared store.
  std::string identity = TextAt(values.get(), kReadIdentity);
  if (ComPtr<CClientMsgStore> shared = FindStoreByName(identity)) {
    // A store already logged on in the process: the same store behind its proxy, and the
    // logon object that serves it, so that MAPI never holds a store without its logon.
    CClientLogon* logon = shared->OwningLogon();
    // A store without its logon is not shared.
    if (!logon) return MAPI_E_LOGON_FAILED;
    logon->AddRef();
    *msLogon = logon;
    *mdb = shared->CurrentProxy();
    shared.Detach();  // the reference goes with the proxy
    return S_OK;
  }

  // An identity that cannot be split into its parts means the service is unconfigured.
  std::optional<StoreIdentity> parts = SplitStoreIdentity(identity);
  if (!parts) return MAPI_E_UNCONFIGURED;
  std::optional<std::string> path = CheckPstFile(parts->storePath);
  if (!path) return MAPI_E_LOGON_FAILED;
  // The file was moved. The profile is updated, reread, and the identity is refreshed from the new
  // read.
  if (*path != parts->storePath) {
    hr = RecordMovedStoreFile(support, *parts, *path);
    if (FAILED(hr)) return hr;
    hr = ReadProfile(this, support, values);
    if (hr != S_OK) return FAILED(hr) ? hr : MAPI_E_UNCONFIGURED;
    identity = TextAt(values.get(), kReadIdentity);
  }

  ComPtr<IMAPISupport> heldSupport(support);
  // Uses the serviceUid_ that GetProfileProps copied in during the read.
  defaultStore_ = IsDefaultStoreService(profile, serviceUid_);

  const SBinary& key = values[kReadStoreRecordKey].Value.bin;
  // The record key must be exactly one MAPIUID long; anything else is MAPI_E_CORRUPT_DATA.
  if (key.cb != sizeof(MAPIUID) || !key.lpb) return MAPI_E_CORRUPT_DATA;
  MAPIUID recordKey;
  std::memcpy(recordKey.ab, key.lpb, sizeof recordKey.ab);
  ULONG cbOwnEid = 0;
  LPENTRYID ownEid = nullptr;
  // The wrapped entry ID is freed by ownEidHeld when DoLogon returns.
  hr = HrWrapStoreEntryID(support, recordKey, &cbOwnEid, &ownEid);
  if (FAILED(hr)) return hr;
  CMapiBuffer ownEidHeld(ownEid);

  ComPtr<CClientLogon> logon = ComPtr<CClientLogon>::Attach(new CClientLogon());
  logon->SetProvider(this);
  hr = logon->Logon(support, cbOwnEid, ownEid, recordKey, TextAt(values.get(), kReadAccountName),
                    TextAt(values.get(), kReadUser), TextAt(values.get(), kReadPassword), identity,
                    TextAt(values.get(), kReadPstDisplayName), spooler, false, newConfiguration, defaultStore_,
                    values.get());
  // The logon routine's reference on the store it made.
  ComPtr<CClientMsgStore> store = ComPtr<CClientMsgStore>::Attach(logon->Store());
  // The store's reference is attached before this check, so a failed logon still releases it.
  if (FAILED(hr)) return hr;
  if (!store) return MAPI_E_CALL_FAILED;
  store->SetSpooler(spooler);
  // Registers the record key as this provider's UID with MAPI.
  hr = support->SetProviderUID(&recordKey, 0);
  if (FAILED(hr)) return hr;
  // Only a client logon gets spooler security data and commits the profile.
  if (!spooler) {
    if (cbSpoolSecurity && spoolSecurity) {
      void* block = nullptr;
      // If the allocation fails, the security outputs are left unset and the logon goes on.
      if (SUCCEEDED(g_mapiAllocators.allocateBuffer(sizeof(ULONG), &block))) {
        std::memcpy(block, &kSpoolSecurityValue, sizeof(ULONG));
        *cbSpoolSecurity = sizeof(ULONG);
        *spoolSecurity = static_cast<LPBYTE>(block);
      }
    }
    // Makes the profile changes of this logon permanent.
    hr = support->ModifyProfile(0);
    if (FAILED(hr)) return hr;
  }

  // No proxy means the store's reference is released here and the logon fails.
  CMsgStoreProxy* proxy = store->CurrentProxy();
  if (!proxy) return MAPI_E_NOT_ENOUGH_MEMORY;
  // Listed without a reference, so a later logon with the same identity shares this store.
  AddStore(store.get());
  if (!spooler) logon->InitializeStatusRow();
  *mdb = proxy;
  store.Detach();  // MAPI's reference, through the proxy
  *msLogon = logon.Detach();
  // By this point hr holds the last successful call's result.
  return hr;
}

void CClientProvider::ClearAccounts() { accounts_.clear(); }

// ---- Profile helpers -------------------------------------------------------------------------

bool IsDefaultStoreService(const std::string& profileName, const MAPIUID& serviceUid) {
  // Any exception while reading the profile counts as not the default store.
  try {
    ComPtr<IProfAdmin> profiles;
    ComPtr<IMsgServiceAdmin> services;
    if (FAILED(MAPIAdminProfiles(0, profiles.Out())) ||
        FAILED(profiles->AdminServices(const_cast<char*>(profileName.c_str()), nullptr, 0, 0, services.Out())))
      return false;
    ComPtr<IMAPITable> table;
    if (FAILED(services->GetMsgServiceTable(0, table.Out()))) return false;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_UID, PR_RESOURCE_FLAGS}};
    if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
      return false;
    CMapiRowSet owned(rows);
    // rows may be null when the query returned no set.
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      // A row whose columns came back as error values is skipped.
      if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_SERVICE_UID ||
          row.lpProps[1].ulPropTag != PR_RESOURCE_FLAGS)
        continue;
      const SBinary& uid = row.lpProps[0].Value.bin;
      // A match needs the same 16-byte UID and the SERVICE_DEFAULT_STORE bit.
      if (uid.cb == sizeof(MAPIUID) && std::memcmp(uid.lpb, serviceUid.ab, sizeof(MAPIUID)) == 0 &&
          (row.lpProps[1].Value.l & SERVICE_DEFAULT_STORE))
        return true;
    }
  } catch (...) {
    TraceCaught("IsDefaultStoreService: reading the profile's services");
  }
  return false;
}

HRESULT GetProfileProps(CClientProvider* provider, IMAPISupport* support, LPSPropValue* props, ULONG_PTR) {
  *props = nullptr;
  ComPtr<IProfSect> section;
  HRESULT hr = support->OpenProfileSection(nullptr, MAPI_MODIFY, section.Out());
  if (FAILED(hr)) {
    TraceHr("GetProfileProps: OpenProfileSection failed", hr);
    return hr;
  }
  ULONG count = 0;
  // The values come back in kProfileReadSet's order, which ProfileReadIndex relies on.
  hr = section->GetProps(ReadSetTags(), 0, &count, props);
  if (FAILED(hr)) return hr;
  // A result of the wrong length is freed and reported as MAPI_E_CALL_FAILED.
  if (count != kProfileReadCount || !*props) {
    if (*props) g_mapiAllocators.freeBuffer(*props);
    *props = nullptr;
    return MAPI_E_CALL_FAILED;
  }
  // Any missing value turns the warning into MAPI_E_UNCONFIGURED. A complete read marks the
  // section initialised on every call.
  if (hr == MAPI_W_ERRORS_RETURNED) {
    hr = MAPI_E_UNCONFIGURED;
  } else if (hr == S_OK) {
    SetBool(section.get(), PR_IMAPSTORE_INITIALIZED, true);
  }
  CMapiBuffer uid;
  // With a null provider the service UID is not copied.
  if (provider && SUCCEEDED(HrGetOneProp(section.get(), PR_SERVICE_UID, uid.OutProp())) &&
      uid->Value.bin.cb == sizeof(MAPIUID)) {
    MAPIUID serviceUid;
    std::memcpy(serviceUid.ab, uid->Value.bin.lpb, sizeof serviceUid.ab);
    provider->SetServiceUid(serviceUid);
  }
  return hr;
}

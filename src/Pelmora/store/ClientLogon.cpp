/*
 * Carries one store logon. The constructor takes a use count on the queue program. Logon opens the
 * local store file, directly or through a hidden profile for version-9 clients, and wraps it in a
 * CClientMsgStore. It then writes the account's settings into the store, sets up entry-ID
 * translation, allocators, the address book and notifications, and starts synchronisation. The
 * IMSLogon methods forward to that store's face. WrapObject puts the provider's folder, message
 * and attachment wrappers around inner objects. Shutdown, run from the destructor, hands on
 * pending saves, stops polling, and gives back the queue count, the hidden session and the field
 * table.
 */
#include "Pelmora/store/ClientLogon.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "Pelmora/res/LogonStrings.h"
#include "Pelmora/setup/AccountSettings.h"
#include "Pelmora/setup/MAPIProfileHelper.h"
#include "Pelmora/store/ClientMapiAttach.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/StoreEntryID.h"
#include "platform/com/classtable.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapix.h"
#include "platform/ui/msgbox.h"
#include "platform/win/path.h"
#include "settings/Settings.h"

namespace {

// The lowest build of a version-9 client that the provider runs with.
constexpr ULONG kLowestVersion9Build = 6515;

// Each logon gets its own serial, starting at 1; Shutdown uses it to drop only this logon's
// per-thread queue cache entries.
std::atomic<ULONGLONG> g_nextLogonSerial{1};

// Entry-ID bytes become hex text through CMapiBinary; MakeStore's callers pass the result as the
// store's notification key.
std::string HexText(ULONG cb, const BYTE* bytes) {
  CMapiBinary bin;
  SBinary b{cb, const_cast<BYTE*>(bytes)};
  bin.Assign(b);
  return bin.ToHexString();
}

void ShowBox(const std::string& text, UINT type) { MessageBoxA(nullptr, text.c_str(), kProductName, type); }

std::string LogonText(unsigned id) {
  std::string text;
  LoadLogonString(id, text);
  return text;
}

const SPropValue& ValueAt(const SPropValue* values, ProfileReadIndex i) { return values[i]; }

// Only a non-null PT_STRING8 value counts; a value of another type, such as the error type of a
// property the profile lacks, gives empty text.
std::string TextValue(const SPropValue* values, ProfileReadIndex i) {
  const SPropValue& v = ValueAt(values, i);
  return PROP_TYPE(v.ulPropTag) == PT_STRING8 && v.Value.lpszA ? std::string(v.Value.lpszA) : std::string();
}

// A value not of PT_LONG gives 0.
LONG LongValue(const SPropValue* values, ProfileReadIndex i) {
  const SPropValue& v = ValueAt(values, i);
  return PROP_TYPE(v.ulPropTag) == PT_LONG ? v.Value.l : 0;
}

// The named property's tag on obj, registered when new.
ULONG NamedTag(IMAPIProp* obj, LPCWSTR name, ULONG type) { return NamedPropTag(obj, name, type); }

HRESULT SetLong(IMAPIProp* obj, ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return HrSetOneProp(obj, &v);
}

// The store's own folders that the synchronisation never touches get K_NEVER_SYNC.
void MarkNeverSync(IMsgStore* store, const SBinary& folderId, bool forgetServerState) {
  IMsgStorePtr inner(store);
  IMAPIPropPtr folder = inner.OpenEntry(folderId);
  folder.SetNamedProp(K_NEVER_SYNC, PT_LONG, 1);
  // The wastebasket and the root's special folders also lose the IMAP subscription flag and
  // UIDVALIDITY, so no earlier server state stays with them; the outbox keeps these properties.
  if (forgetServerState) {
    SPropTagArray* tags = nullptr;
    // Laid out as an SPropTagArray: the count 2 followed by the two tags.
    ULONG words[3] = {2, NamedTag(folder.get(), K_IMAP_SUBSCRIBED, PT_LONG),
                      NamedTag(folder.get(), K_UIDVALIDITY, PT_LONG)};
    tags = reinterpret_cast<SPropTagArray*>(words);
    folder->DeleteProps(tags, nullptr);
  }
  // The folder's changes are saved only here; a failed save reaches the caller, which then goes on
  // with the next folder.
  CheckHr(folder->SaveChanges(0));
}

}  // namespace

// ---- Object ---------------------------------------------------------------------------------

CClientLogon::CClientLogon() : serial_(g_nextLogonSerial.fetch_add(1)) {
  installPath_ = GetInstallPath();
  // The use count is taken through an object of the logon's own: a thread's objects may go
  // when the thread ends, and the program would give the count back with them.
  // A queue program that is just ending (its last client died) can refuse the first call;
  // the next one starts a fresh program.
  HRESULT hr = E_FAIL;
  // Up to three tries, 200 ms apart. Success or E_NOINTERFACE ends them at once; any other failure
  // is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ComPtr<IUnknown> unknown;
    // Cleared each round so a failed try leaves no interface from the one before.
    refHolder_.Reset();
    hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.OutVoid());
    if (SUCCEEDED(hr)) hr = OleRun(unknown.get());
    if (SUCCEEDED(hr)) hr = unknown.As(IID_IQueueApp, &refHolder_);
    if (SUCCEEDED(hr) || hr == E_NOINTERFACE) break;
  }
  if (FAILED(hr)) {
    // The error box appears at most once per process, because the atomic flag stays set;
    // E_NOINTERFACE shows none. Without refHolder_ the logon goes on holding no use count.
    if (hr != E_NOINTERFACE && !noQueueProgramShown_.exchange(true))
      ShowBox(NoQueueProgramText(hr), MB_SYSTEMMODAL | MB_ICONERROR);
    refHolder_.Reset();
    return;
  }
  // Shutdown gives the count back through Rel only when this Ref succeeded.
  queueRefHeld_ = SUCCEEDED(refHolder_->Ref());
}

CClientLogon::~CClientLogon() {
  try {
    // The destructor must not throw, so Shutdown's exceptions are only traced.
    Shutdown();
  } catch (...) {
    TraceCaught("~CClientLogon: shutting down");
  }
}

HRESULT CClientLogon::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  if (riid == IID_IMSLogon || riid == IID_IUnknown) {
    *ppv = static_cast<IMSLogon*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CClientLogon::AddRef() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

ULONG CClientLogon::Release() {
  LONG left = refs_.fetch_sub(1) - 1;
  // Reaching 0 deletes the object, which runs Shutdown through the destructor.
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

void CClientLogon::SetProvider(LogonProvider* provider) { provider_ = ComPtr<LogonProvider>(provider); }

// ---- IMSLogon --------------------------------------------------------------------------------

HRESULT CClientLogon::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
  // Errors are reported by the store object's own GetLastError, so before Logon made a store there
  // is nothing to ask.
  if (!store_) return MAPI_E_INVALID_OBJECT;
  return static_cast<CClientMapiProp*>(store_)->GetLastError(hResult, ulFlags, lppMAPIError);
}

// Nothing is released here; the logon's resources go in Shutdown when the last reference is
// released.
HRESULT CClientLogon::Logoff(ULONG*) { return S_OK; }

HRESULT CClientLogon::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  HRESULT hr = MAPI_E_INVALID_OBJECT;
  try {
    // Before a store exists, and on any exception from the store face, the answer is
    // MAPI_E_INVALID_OBJECT.
    if (store_) hr = store_->StoreFace()->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
  } catch (...) {
    hr = MAPI_E_INVALID_OBJECT;
  }
  TraceHr("CClientLogon::OpenEntry", hr);
  return hr;
}

HRESULT CClientLogon::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                                      ULONG ulFlags, ULONG* lpulResult) {
  if (!store_) return MAPI_E_INVALID_OBJECT;
  HRESULT hr = store_->StoreFace()->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags,
                                                    lpulResult);
  TraceHr("CClientLogon::CompareEntryIDs", hr);
  return hr;
}

HRESULT CClientLogon::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                             ULONG* lpulConnection) {
  if (!store_) return MAPI_E_INVALID_OBJECT;
  HRESULT hr = store_->StoreFace()->Advise(cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection);
  TraceHr("CClientLogon::Advise", hr);
  return hr;
}

HRESULT CClientLogon::Unadvise(ULONG ulConnection) {
  if (!store_) return MAPI_E_INVALID_OBJECT;
  HRESULT hr = store_->StoreFace()->Unadvise(ulConnection);
  TraceHr("CClientLogon::Unadvise", hr);
  return hr;
}

HRESULT CClientLogon::OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) { return MAPI_E_NO_SUPPORT; }

// ---- The logon routine ----------------------------------------------------------------------

void CClientLogon::MakeStore(IMsgStore* inner, const std::string& identity, const std::string& keyText) {
  // A store made for an earlier matching row gives way to this one.
  if (store_) store_->Release();
  store_ = nullptr;
  innerStore_ = ComPtr<IMsgStore>(inner);
  auto* store = new CClientMsgStore();  // the logon routine's reference, taken over by the provider
  store->SetInnerStore(inner);
  store->SetIdentity(identity);
  store->SetOwningLogon(this);
  // The store's notification key is also what Logon subscribes with and counts logons by.
  store->SetNotificationKey(keyText);
  store_ = store;
}

HRESULT CClientLogon::LogonPstDirect(IMAPISupport* support, const std::string& pstPath, bool defaultStore) {
  // A path that no entry ID can be built from counts as a damaged store, as do the other failures
  // to open it below.
  std::optional<std::vector<BYTE>> eid = BuildPstStoreEntryID(pstPath);
  if (!eid) return MAPI_E_CORRUPT_STORE;
  ComPtr<IUnknown> opened;
  ULONG type = 0;
  const HRESULT hr = support->OpenEntry(static_cast<ULONG>(eid->size()), reinterpret_cast<LPENTRYID>(eid->data()),
                                        nullptr, MAPI_BEST_ACCESS, &type, opened.Out());
  // A file that cannot be written or a full disk is no damaged store: the person can mend it.
  if (hr == MAPI_E_NO_ACCESS || hr == MAPI_E_NOT_ENOUGH_DISK) return hr;
  if (FAILED(hr) || !opened) return MAPI_E_CORRUPT_STORE;
  ComPtr<IMsgStore> inner;
  if (FAILED(opened.As(IID_IMsgStore, &inner))) return MAPI_E_CORRUPT_STORE;
  // With defaultStore the full set of IPM folders is asked for; otherwise no flag is passed.
  HrValidateIPMSubtree(inner.get(), defaultStore ? MAPI_FULL_IPM_TREE : 0, nullptr, nullptr, nullptr);
  MakeStore(inner.get(), identity_, HexText(static_cast<ULONG>(eid->size()), eid->data()));
  return S_OK;
}

HRESULT CClientLogon::LogonThroughHiddenProfile(const std::string& pstPath, bool defaultStore) {
  // Stores of the hidden profile are matched by file name alone, not by full path.
  std::string filePart(PathFileName(pstPath));
  try {
    CMAPIProfileHelper helper;
    // Failing to create the profile or add the file to it is only traced, and logging on to the
    // profile is tried anyway.
    helper.CreateProfile(kHiddenProfileName);
    helper.AddPstService(pstPath, "", kHiddenProfileName, filePart);
  } catch (const CMAPIException& e) {
    e.Trace("Logon");
  }
  HRESULT hr = MAPILogonEx(0, const_cast<char*>(kHiddenProfileName), const_cast<char*>(""),
                           MAPI_NEW_SESSION | MAPI_NO_MAIL, hiddenSession_.Out());
  // A failed logon to the hidden profile tells the person and ends the logon with its error.
  if (FAILED(hr)) {
    char text[300];
    std::snprintf(text, sizeof text, "Can not open data profile %s", kHiddenProfileName);
    ShowBox(text, MB_OK);
    return hr;
  }
  ComPtr<IMAPITable> table;
  // If the stores table or its rows cannot be read, the result is still S_OK with no store made,
  // and Logon then reports the file as not found.
  if (FAILED(hiddenSession_->GetMsgStoresTable(0, table.Out()))) return S_OK;
  // Column list for HrQueryAllRows: the count 2, then the display name and the entry ID, so
  // lpProps[1] holds the entry ID.
  ULONG words[3] = {2, PR_DISPLAY_NAME, PR_ENTRYID};
  LPSRowSet rows = nullptr;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(words), nullptr, nullptr, 0, &rows)))
    return S_OK;
  CMapiRowSet owned(rows);
  for (ULONG i = 0; i < rows->cRows; ++i) {
    try {
      const SPropValue& id = rows->aRow[i].lpProps[1];
      // A row without an entry ID has another tag in that column and is skipped.
      if (id.ulPropTag != PR_ENTRYID) continue;
      std::optional<std::string> storeId = StorePathFromEntryID(id.Value.bin.cb, id.Value.bin.lpb);
      if (!storeId || PathFileName(*storeId) != filePart) continue;
      ComPtr<IUnknown> opened;
      ULONG type = 0;
      CheckHr(hiddenSession_->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb), nullptr,
                                        MAPI_BEST_ACCESS, &type, opened.Out()));
      ComPtr<IMsgStore> inner;
      CheckHr(opened.As(IID_IMsgStore, &inner));
      HrValidateIPMSubtree(inner.get(), defaultStore ? MAPI_FULL_IPM_TREE : 0, nullptr, nullptr, nullptr);
      // Every matching row gets a store, and a later match replaces the store made for an earlier
      // one.
      MakeStore(inner.get(), identity_, HexText(id.Value.bin.cb, id.Value.bin.lpb));
    } catch (const CMAPIException& e) {
      e.Trace("Logon");
    }
  }
  return S_OK;
}

HRESULT CClientLogon::Logon(IMAPISupport* support, ULONG cbOwnStoreEid, LPENTRYID ownStoreEid, const MAPIUID& ownUid,
                            const std::string& accountName, const std::string& user, const std::string& password,
                            const std::string& identity, const std::string& pstDisplayName, bool spooler,
                            bool noPollThread, bool newConfiguration, bool defaultStore,
                            const SPropValue* profileValues) {
  if (!support || !profileValues) return MAPI_E_INVALID_PARAMETER;
  noPollThread_ = noPollThread;
  accountName_ = accountName;
  spooler_ = spooler;
  identity_ = identity;
  password_ = password;
  (void)user;
  TraceLogon(identity.c_str());

  ULONG major = provider_ ? provider_->ClientMajor() : 0;
  ULONG low = provider_ ? provider_->ClientLowVersion() : 0;
  // Versions 1 to 8 are refused here. A major of 0 (no provider, or no version known) is not, and
  // goes on to the version-9 check below.
  if (major >= 1 && major <= 8) {
    ShowBox(LogonText(IDS_CLIENT_TOO_OLD), MB_ICONHAND);
    return MAPI_E_VERSION;
  }
  // Major 10 and later open the file directly. Lower majors go through the hidden profile and need
  // at least build kLowestVersion9Build: major 9 with low 6514 is refused, with 6515 it goes on,
  // and major 0 with low 0 is refused too.
  bool direct = major >= 10;
  // A version-9 client's file version has its build in the low half's revision.
  if (!direct && low < kLowestVersion9Build) {
    ShowBox(LogonText(IDS_CLIENT_NEEDS_UPDATE), MB_ICONHAND);
    return MAPI_E_VERSION;
  }

  // The store file is the identity's last field; an identity without it names no file.
  std::optional<StoreIdentity> parts = SplitStoreIdentity(identity);
  std::string pstPath = parts ? parts->storePath : std::string();
  HRESULT hr = direct ? LogonPstDirect(support, pstPath, defaultStore)
                      : LogonThroughHiddenProfile(pstPath, defaultStore);
  if (FAILED(hr)) return hr;
  // Both routes can succeed without making a store, for example when no hidden-profile row
  // matched, so a missing store is checked on its own.
  if (!store_) {
    char text[700];
    std::snprintf(text, sizeof text, "Datendatei %s in Profil %s not found", pstDisplayName.c_str(),
                  accountName.c_str());
    ShowBox(text, MB_OK);
    return MAPI_E_NOT_FOUND;
  }
  CClientMsgStore* store = store_;
  IMsgStore* inner = innerStore_.get();
  store->SetClientMajorVersion(major);
  // Before the polling thread starts: its first entries (a refused login's prompt) need it.
  store->SetSupport(support);

  // The profile's account settings are written into the inner store on every logon, so the store
  // holds the current ones; the first failure ends the logon with its error.
  try {
    IMsgStorePtr settings(inner);
    settings.SetNamedProp(K_IMAP_SERVER, PT_STRING8, TextValue(profileValues, kReadImapServer).c_str());
    settings.SetNamedProp(K_IMAP_SMTP_SERVER, PT_STRING8, TextValue(profileValues, kReadSmtpServer).c_str());
    settings.SetNamedProp(K_IMAP_USERNAME, PT_STRING8, TextValue(profileValues, kReadUser).c_str());
    // Kept sealed: the store file never holds the password in clear.
    SetStorePassword(inner, TextValue(profileValues, kReadPassword));
    settings.SetNamedProp(K_IMAP_USE_IMAP, PT_LONG, 1);
    settings.SetNamedProp(K_IMAP_SENDERNAME, PT_STRING8, TextValue(profileValues, kReadSenderName).c_str());
    settings.SetNamedProp(K_IMAP_SENDEREMAIL, PT_STRING8, TextValue(profileValues, kReadSenderEmail).c_str());
    settings.SetNamedProp(K_IMAP_SECURITY, PT_LONG, LongValue(profileValues, kReadImapFlags));
    settings.SetNamedProp(K_IMAP_SMTP_SECURITY, PT_LONG, LongValue(profileValues, kReadSmtpFlags));
    settings.SetNamedProp(K_IMAP_DELIMITER, PT_LONG, LongValue(profileValues, kReadDelimiter));
  } catch (const CMAPIException& e) {
    return e.hr;
  }
  char delimiter[8];
  // The delimiter is kept as one character of text. A value of 0 (missing, or not PT_LONG) gives
  // empty text, because %c writes the terminating zero first.
  std::snprintf(delimiter, sizeof delimiter, "%c", static_cast<char>(LongValue(profileValues, kReadDelimiter)));
  delimiter_ = delimiter;
  store->SetDelimiter(delimiter_);

  // Nothing is translated yet, so the inner store answers for the store's face here.
  translation_.Init(cbOwnStoreEid, reinterpret_cast<const BYTE*>(ownStoreEid), ownUid, inner, inner);
  LPALLOCATEBUFFER allocate = nullptr;
  LPALLOCATEMORE more = nullptr;
  LPFREEBUFFER release = nullptr;
  // The support object's allocators replace the process-wide ones only when all three are given;
  // CClientAdviseSink allocates its copies through them.
  if (SUCCEEDED(support->GetMemAllocRoutines(&allocate, &more, &release)) && allocate && more && release)
    g_mapiAllocators = MapiAllocators{allocate, more, release};

  ComPtr<IAddrBook> addressBook;
  // If the address book cannot be opened, the store has none and SetStoreIdentity below does
  // nothing.
  if (SUCCEEDED(support->OpenAddressBook(nullptr, 0, addressBook.Out()))) store->SetAddressBook(addressBook.get());
  MarkNeverSyncFolders(inner);

  // Only a client session polls and uploads top folders; the spooler's does neither.
  if (!spooler) {
    if (!noPollThread_) store->SyncEngine().StartPopThread();
    CMapiBuffer uploaded;
    // The flag is set only when AppendTopFolders reports success, so a failed upload is tried
    // again at the next logon; once set, it is never tried again.
    if (FAILED(HrGetOneProp(inner, PR_IMAPSTORE_TOP_FOLDERS_UPLOADED, uploaded.OutProp()))) {
      if (store->AppendTopFolders()) SetLong(inner, PR_IMAPSTORE_TOP_FOLDERS_UPLOADED, 1);
    }
  }

  // The show-inbox setting goes both to the store object and, as K_SHOW_INBOX, into the store
  // file; a failure writing it is ignored.
  bool showInbox = ReadRegistryFlag(settings::kShowInbox);
  store->SetShowInbox(showInbox);
  try {
    IMsgStorePtr props(inner);
    props.SetNamedProp(K_SHOW_INBOX, PT_LONG, showInbox ? 1 : 0);
  } catch (const CMAPIException&) {
  }
  SetStoreIdentity(addressBook.get(), inner);

  std::string key = store->NotificationKey();
  // The client session subscribes under the reversed key and the spooler under the key as it is,
  // so each side gets only notifications raised on its own key.
  if (!spooler) key.assign(key.rbegin(), key.rend());
  LPNOTIFKEY notifKey = nullptr;
  hr = AllocCountedBinary(static_cast<ULONG>(key.size()), reinterpret_cast<const BYTE*>(key.data()), &notifKey);
  if (SUCCEEDED(hr)) {
    CMapiBuffer keyHeld(notifKey);
    LPMAPIADVISESINK raw = nullptr;
    // The sink calls the store's spooler or new-mail handler with store as context. The spooler
    // subscribes to extended events only, the client to new mail as well.
    hr = HrAllocAdviseSink(spooler ? &CClientMsgStore::OnSpoolerNotify : &CClientMsgStore::OnNewMailNotify, store,
                           &raw);
    ComPtr<IMAPIAdviseSink> sink = ComPtr<IMAPIAdviseSink>::Attach(raw);
    if (SUCCEEDED(hr)) {
      ULONG connection = 0;
      hr = support->Subscribe(notifKey, spooler ? fnevExtended : (fnevExtended | fnevNewMail), 0, sink.get(),
                              &connection);
      // The store keeps the subscription's connection number.
      if (SUCCEEDED(hr)) store->SetSubscription(connection);
    }
  }

  if (!spooler) {
    // The next steps run only when RaiseStoreLogonCount returns 0 for this key. A new
    // configuration then brings the restart notice unless hidden by setting; otherwise the folder
    // list is requested unless automatic folder sync is turned off.
    if (ProviderApp().RaiseStoreLogonCount(store->NotificationKey()) == 0) {
      if (newConfiguration) {
        if (!ReadRegistryFlag(settings::kHideConfiguration)) {
          std::string text = LogonText(IDS_CONFIGURED_RESTART);
          std::string::size_type at = text.find("%s");
          // Only the first %s is replaced, by the product name.
          if (at != std::string::npos) text.replace(at, 2, kProductName);
          ShowBox(text, MB_OK);
        }
      } else if (!ReadRegistryFlag(settings::kNoFolderAutoSync)) {
        store->SyncEngine().RequestFolderList(true);
      }
    }
    store->SyncEngine().SetDefaultAnnotations();
  }
  displayName_ = TextValue(profileValues, kReadDisplayName);
  // hr holds the result of the key allocation, sink creation and subscription above.
  return hr;
}

void CClientLogon::MarkNeverSyncFolders(IMsgStore* innerStore) {
  if (!innerStore) return;
  // A folder ID counts only when the property can be read, is binary and is not empty.
  auto folderId = [&](IMAPIProp* obj, ULONG tag, CMapiBuffer& value) {
    return SUCCEEDED(HrGetOneProp(obj, tag, value.OutProp())) && PROP_TYPE(value->ulPropTag) == PT_BINARY &&
           value->Value.bin.cb > 0;
  };
  try {
    CMapiBuffer outbox;
    // Each folder is marked on its own, so one that cannot be opened or saved does not stop the
    // others.
    if (folderId(innerStore, PR_IPM_OUTBOX_ENTRYID, outbox)) {
      try {
        MarkNeverSync(innerStore, outbox->Value.bin, false);
      } catch (const CMAPIException&) {
      }
    }
    CMapiBuffer waste;
    // The wastebasket is left to synchronise when the kSyncWaste setting is on.
    if (!ReadRegistryFlag(settings::kSyncWaste) && folderId(innerStore, PR_IPM_WASTEBASKET_ENTRYID, waste)) {
      try {
        MarkNeverSync(innerStore, waste->Value.bin, true);
      } catch (const CMAPIException&) {
      }
    }
    CMapiBuffer subtree;
    // The root folder is the IPM subtree's parent, and its PR_ADDITIONAL_REN_ENTRYIDS lists
    // further special folders; each is marked and stripped of server state. Any missing step ends
    // the marking without error.
    if (!folderId(innerStore, PR_IPM_SUBTREE_ENTRYID, subtree)) return;
    IMsgStorePtr store(innerStore);
    IMAPIPropPtr ipm = store.OpenEntry(subtree->Value.bin);
    CMapiBuffer rootId;
    if (!folderId(ipm.get(), PR_PARENT_ENTRYID, rootId)) return;
    IMAPIPropPtr root = store.OpenEntry(rootId->Value.bin);
    CMapiBuffer special;
    if (FAILED(HrGetOneProp(root.get(), PR_ADDITIONAL_REN_ENTRYIDS, special.OutProp()))) return;
    const SBinaryArray& ids = special->Value.MVbin;
    for (ULONG i = 0; i < ids.cValues; ++i) {
      if (ids.lpbin[i].cb == 0) continue;
      try {
        MarkNeverSync(innerStore, ids.lpbin[i], true);
      } catch (const CMAPIException&) {
      }
    }
  } catch (...) {
    TraceCaught("MarkNeverSyncFolders");
  }
}

void CClientLogon::SetStoreIdentity(IAddrBook* addressBook, IMsgStore* innerStore) {
  if (!addressBook || !innerStore) return;
  try {
    CMapiBuffer done;
    // Runs once per store: when the identity entry ID is already saved, there is nothing to do.
    if (SUCCEEDED(HrGetOneProp(innerStore, PR_IMAPSTORE_IDENTITY_ENTRYID, done.OutProp()))) return;
    IMsgStorePtr store(innerStore);
    std::string address = store.GetNamedStringPropNoThrow(K_IMAP_SENDEREMAIL);
    if (address.empty()) address = "unknown";
    ULONG cb = 0;
    LPENTRYID oneOff = nullptr;
    // A one-off SMTP entry with the sender address as both display name and address.
    if (FAILED(addressBook->CreateOneOff(const_cast<char*>(address.c_str()), const_cast<char*>("SMTP"),
                                         const_cast<char*>(address.c_str()), 0, &cb, &oneOff)))
      return;
    CMapiBuffer oneOffHeld(oneOff);
    ComPtr<IUnknown> opened;
    ULONG type = 0;
    if (SUCCEEDED(addressBook->OpenEntry(cb, oneOff, nullptr, MAPI_BEST_ACCESS, &type, opened.Out())) && opened) {
      ComPtr<IMAPIProp> user;
      if (SUCCEEDED(opened.As(IID_IMAPIProp, &user))) {
        // The one-off recipient is saved read-only before its search key is read, and the key is
        // stored under the store's own tag.
        user->SaveChanges(KEEP_OPEN_READONLY);
        CMapiBuffer searchKey;
        if (SUCCEEDED(HrGetOneProp(user.get(), PR_SEARCH_KEY, searchKey.OutProp()))) {
          searchKey->ulPropTag = PR_IMAPSTORE_IDENTITY_SEARCH_KEY;
          HrSetOneProp(innerStore, searchKey.prop());
        }
      }
    }
    // The entry ID and display name are stored even when the one-off could not be opened or had no
    // search key; oneOffHeld still owns the entry-ID bytes here.
    SPropValue values[2]{};
    values[0].ulPropTag = PR_IMAPSTORE_IDENTITY_ENTRYID;
    values[0].Value.bin = {cb, reinterpret_cast<LPBYTE>(oneOff)};
    values[1].ulPropTag = PR_IMAPSTORE_IDENTITY_DISPLAY;
    values[1].Value.lpszA = address.data();
    innerStore->SetProps(2, values, nullptr);
  } catch (...) {
    TraceCaught("SetStoreIdentity");
  }
}

HRESULT CClientLogon::InitializeStatusRow() {
  // Seven fixed values come first, and identity values follow only for those the inner store has,
  // so the row has 7 to 10 values.
  std::vector<SPropValue> row(7);
  row[0].ulPropTag = PR_PROVIDER_DISPLAY;
  row[0].Value.lpszA = const_cast<char*>(kProviderDisplay);
  row[1].ulPropTag = PR_RESOURCE_METHODS;
  row[1].Value.l = 0;
  row[2].ulPropTag = PR_RESOURCE_PATH;
  row[2].Value.lpszA = const_cast<char*>("Available");
  row[3].ulPropTag = PR_STATUS_CODE;
  row[3].Value.l = STATUS_AVAILABLE;
  row[4].ulPropTag = PR_STATUS_STRING;
  row[4].Value.lpszA = const_cast<char*>("Available");
  row[5].ulPropTag = PR_DISPLAY_NAME;
  row[5].Value.lpszA = const_cast<char*>(kProductName);
  row[6].ulPropTag = PR_MDB_PROVIDER;
  row[6].Value.bin = {sizeof kProviderMdbUid.ab, const_cast<BYTE*>(kProviderMdbUid.ab)};
  // The identity carries no store entry IDs, so the inner store's values are the face's.
  CMapiBuffer identity[3];
  const ULONG tags[3] = {PR_IMAPSTORE_IDENTITY_DISPLAY, PR_IMAPSTORE_IDENTITY_ENTRYID,
                         PR_IMAPSTORE_IDENTITY_SEARCH_KEY};
  const ULONG rowTags[3] = {PR_IDENTITY_DISPLAY, PR_IDENTITY_ENTRYID, PR_IDENTITY_SEARCH_KEY};
  for (int i = 0; i < 3; ++i) {
    if (!innerStore_ || FAILED(HrGetOneProp(innerStore_.get(), tags[i], identity[i].OutProp()))) continue;
    // The copied value still points into identity[i], which lives until after ModifyStatusRow.
    SPropValue v = *identity[i].prop();
    v.ulPropTag = rowTags[i];
    row.push_back(v);
  }
  IMAPISupport* support = store_ ? store_->Support() : nullptr;
  HRESULT hr = support ? support->ModifyStatusRow(static_cast<ULONG>(row.size()), row.data(), 0) : MAPI_E_NO_SUPPORT;
  TraceHr("CClientLogon::InitializeStatusRow", hr);
  return hr;
}

CFieldTable* CClientLogon::FieldTableFor(IMAPIProp* prop) {
  // The table is made once, from the first object asked about; later calls return it whatever prop
  // they pass.
  CriticalSectionLock hold(lock_);
  if (!fieldTable_) fieldTable_ = CreateFieldTable(IMAPIPropPtr(prop)).release();
  return fieldTable_;
}

void CClientLogon::Shutdown() {
  // What this logon saved is with the queue program before the logon ends.
  if (store_) store_->SyncEngine().HandOnWaitingSaves(false);
  // Polling stops only after the saves have been handed on.
  if (store_) store_->SyncEngine().StopPopThread();
  // The queue count is given back only if the constructor's Ref succeeded, and only once, because
  // the flag and holder are cleared.
  if (refHolder_ && queueRefHeld_) refHolder_->Rel();
  queueRefHeld_ = false;
  refHolder_.Reset();
  if (hiddenSession_) {
    // Only the hidden-profile route opens this session.
    hiddenSession_->Logoff(0, MAPI_LOGOFF_SHARED, 0);
    hiddenSession_.Reset();
  }
  {
    CriticalSectionLock hold(lock_);
    if (fieldTable_) {
      // Taken out under the lock, so FieldTableFor cannot hand out a table that is being deleted.
      std::unique_ptr<CFieldTable> table(fieldTable_);
      fieldTable_ = nullptr;
      DeleteFieldTable(table);
    }
  }
  // This thread's objects go now; every other thread lets go of its own on its next use.
  CThreadQueueCache::Drop(serial_);
  CThreadQueueCache::LogonEnded(serial_);
}

// ---- Translation and wrapping -----------------------------------------------------------------

void CClientLogon::InitEntryIDTranslation(ULONG cbOwnStoreEid, const BYTE* ownStoreEid, const MAPIUID& ownUid,
                                          IMsgStore* storeFace) {
  // Points the translation at storeFace; Logon's first Init passed the inner store for both the
  // inner store and the face.
  translation_.Init(cbOwnStoreEid, ownStoreEid, ownUid, innerStore_.get(), storeFace);
}

namespace {

// The interface of the kind asked for, without keeping a reference of its own (the wrapper
// takes one); null when the object does not answer it.
template <class I>
I* AsInterface(IUnknown* object, REFIID iid) {
  ComPtr<I> found;
  if (!object || FAILED(object->QueryInterface(iid, found.OutVoid()))) return nullptr;
  return found.get();  // object keeps it alive
}

}  // namespace

HRESULT CClientLogon::WrapObject(ULONG objType, IUnknown* inner, IUnknown** out) {
  *out = nullptr;
  // An object that does not answer the interface of its type gets no wrapper, and is never
  // handed out as if it had one.
  switch (objType) {
    // Folders get CClientMapiFolder, MAPI_MESSAGE and kAssociatedMessageType both get
    // CClientMapiMessage, and attachments get CClientMapiAttach. A missing interface gives
    // MAPI_E_INVALID_ENTRYID with *out left null.
    case MAPI_FOLDER: {
      auto* folder = AsInterface<IMAPIFolder>(inner, IID_IMAPIFolder);
      if (!folder) return MAPI_E_INVALID_ENTRYID;
      *out = static_cast<IMAPIFolder*>(new CClientMapiFolder(this, folder));
      return S_OK;
    }
    case MAPI_MESSAGE:
    case kAssociatedMessageType: {
      auto* message = AsInterface<IMessage>(inner, IID_IMessage);
      if (!message) return MAPI_E_INVALID_ENTRYID;
      *out = static_cast<IMessage*>(new CClientMapiMessage(this, message));
      return S_OK;
    }
    case MAPI_ATTACH: {
      auto* attach = AsInterface<IAttach>(inner, IID_IAttachment);
      if (!attach) return MAPI_E_INVALID_ENTRYID;
      *out = static_cast<IAttach*>(new CClientMapiAttach(this, attach));
      return S_OK;
    }
    default:
      *out = inner;
      return S_OK;
  }
}

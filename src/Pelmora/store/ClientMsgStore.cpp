// The store object's MAPI face: its two interfaces, the inner store for the add-in, the
// notifications of the support object, the final release, and what its synchronisation engine
// needs of it (SyncHost). The outgoing queue's members live in OutgoingQueue.cpp.
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/SendingMarks.h"

#include <algorithm>
#include <cstring>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/setup/SyncPrompts.h"
#include "Pelmora/store/ClientAdviseSink.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMapiTable.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/codepage.h"

namespace {

// An entry ID the client handed in, in the inner store's form for as long as it is needed.
class InnerEntryID {
 public:
  // cb_ and eid_ start as the caller's ID, so they stand wherever UnwrapEntryID leaves them
  // unchanged. Only a return of 1 makes this object free eid_ when it is destroyed.
  InnerEntryID(const CClientLogon* logon, ULONG cb, LPENTRYID eid) {
    cb_ = cb;
    eid_ = eid;
    if (logon) owned_ = logon->UnwrapEntryID(&cb_, &eid_, cb, eid) == 1;
  }
  ~InnerEntryID() {
    if (owned_) g_mapiAllocators.freeBuffer(eid_);
  }
  // Copying is deleted, so an owned buffer cannot be freed twice.
  InnerEntryID(const InnerEntryID&) = delete;
  InnerEntryID& operator=(const InnerEntryID&) = delete;
  ULONG cb() const { return cb_; }
  LPENTRYID eid() const { return eid_; }

 private:
  ULONG cb_ = 0;
  LPENTRYID eid_ = nullptr;
  bool owned_ = false;
};

// The message classes for which SetReceiveFolder also tells the queue program what kind of folder
// the folder is.
constexpr const char* kGroupwareReceiveClasses[] = {"IPF.Contact", "IPF.Task", "IPF.Appointment", "IPF.StickyNote"};

// The UTF-8 texts as a multi-valued wide value under tag, in memory chained to values; false
// when it cannot be had.
bool PutTexts(SPropValue& v, ULONG tag, const std::vector<std::string>& texts, LPVOID values) {
  // The pointer array and each string are chained to values with allocateMore, so freeing the
  // property array frees them too. On failure v is left untouched, because it is written only at
  // the end.
  void* array = nullptr;
  if (FAILED(g_mapiAllocators.allocateMore(static_cast<ULONG>(texts.size() * sizeof(LPWSTR)), values, &array)))
    return false;
  auto* wideTexts = static_cast<LPWSTR*>(array);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Example: the texts {"a","bc"} give an array of 2 pointers and strings of 2 and 3 UTF-16
    // units, each with its terminator.
    std::u16string wide = Utf8ToUtf16(texts[i]);
    void* copy = nullptr;
    if (FAILED(g_mapiAllocators.allocateMore(static_cast<ULONG>((wide.size() + 1) * sizeof(char16_t)), values, &copy)))
      return false;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    wideTexts[i] = static_cast<LPWSTR>(copy);
  }
  v.ulPropTag = tag;
  v.Value.MVszW.cValues = static_cast<ULONG>(texts.size());
  v.Value.MVszW.lppszW = wideTexts;
  return true;
}

}  // namespace

CClientMsgStore::CClientMsgStore() = default;

CClientMsgStore::~CClientMsgStore() = default;

// ---- IUnknown and IMAPIProp -------------------------------------------------------------------

HRESULT CClientMsgStore::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IInnerStoreAccess) {
    *ppv = static_cast<IInnerStoreAccess*>(&access_);
  } else if (riid == IID_IUnknown || riid == IID_IMAPIProp) {
    *ppv = static_cast<IMAPIProp*>(static_cast<CClientMapiProp*>(this));
  } else if (riid == IID_IMsgStore) {
    *ppv = static_cast<IMsgStore*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT CClientMsgStore::SaveChanges(ULONG ulFlags) {
  // This flag value is taken as a request to synchronise the folder list, not to save, and it
  // always returns S_OK.
  if (ulFlags == IMAPSTORE_SAVE_SYNC_FOLDERS) {
    sync_.SyncFolderList(true, false, false);
    return S_OK;
  }
  return CClientMapiProp::SaveChanges(ulFlags);
}

namespace {

// Values the store computes, never held in the file.
bool Computed(ULONG tag) {
  // Tags are matched by ID, so a request under any property type counts as computed.
  const ULONG id = PROP_ID(tag);
  return id == PROP_ID(PR_IMAPSTORE_SYNC_FAILURES) || id == PROP_ID(PR_IMAPSTORE_SYNC_FAILURE_REPORTS) ||
         id == PROP_ID(PR_IMAPSTORE_POLL_PASSES) || id == PROP_ID(PR_IMAPSTORE_SENDS_CUT_SHORT) ||
         id == PROP_ID(PR_IMAPSTORE_SYNC_NOTICES) || id == PROP_ID(PR_IMAPSTORE_FOLDER_LIST_WAITING) ||
         id == PROP_ID(PR_IMAPSTORE_PASSWORD_ASKED);
}

// Missing cells for the tags, as the file would answer for values it does not hold.
HRESULT NotFoundCells(const SPropTagArray& tags, ULONG* count, LPSPropValue* values) {
  // One buffer holds one PT_ERROR cell of MAPI_E_NOT_FOUND per tag. GetProps then writes the
  // computed values over these cells.
  void* block = nullptr;
  if (FAILED(g_mapiAllocators.allocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * tags.cValues), &block)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* cells = static_cast<LPSPropValue>(block);
  for (ULONG i = 0; i < tags.cValues; ++i) {
    cells[i] = SPropValue{};
    cells[i].ulPropTag = CHANGE_PROP_TYPE(tags.aulPropTag[i], PT_ERROR);
    cells[i].Value.err = MAPI_E_NOT_FOUND;
  }
  *count = tags.cValues;
  *values = cells;
  // The warning matches a file read that found no values, so the check at the end of GetProps can
  // turn it into S_OK once every cell is filled.
  return MAPI_W_ERRORS_RETURNED;
}

}  // namespace

HRESULT CClientMsgStore::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                  LPSPropValue* lppPropArray) {
  CClientLogon* logon = Logon();
  // Only computed values (a waiting client asks for them many times a second): the file is
  // not read.
  const bool computedOnly = logon && lpPropTagArray && lpPropTagArray->cValues > 0 && lpcValues && lppPropArray &&
                            std::all_of(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues,
                                        Computed);
  // The file is skipped only when a logon exists, the output pointers are given and every
  // requested tag is computed. A mixed request goes through the base class.
  HRESULT hr = computedOnly ? NotFoundCells(*lpPropTagArray, lpcValues, lppPropArray)
                            : CClientMapiProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  // Without a logon the cells are returned as they came.
  if (FAILED(hr) || !lppPropArray || !*lppPropArray || !lpcValues) return hr;
  if (!logon) return hr;
  LPSPropValue values = *lppPropArray;
  bool errors = false;
  for (ULONG i = 0; i < *lpcValues; ++i) {
    SPropValue& v = values[i];
    // With a null tag array (all properties), only the display name and the record key below are
    // replaced.
    if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_SYNC_FAILURES)) {
      std::vector<std::string> failures = sync_.StandingFailures();
      for (std::string& failure : failures) failure = AnsiToUtf8(failure);
      // An empty list leaves the cell as the read or NotFoundCells gave it.
      if (!failures.empty()) PutTexts(v, PR_IMAPSTORE_SYNC_FAILURES, failures, values);
    } else if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_SENDS_CUT_SHORT)) {
      std::vector<std::string> cutShort = CutShortSends(innerStore_.get());
      if (!cutShort.empty()) PutTexts(v, PR_IMAPSTORE_SENDS_CUT_SHORT, cutShort, values);
    } else if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_SYNC_NOTICES)) {
      std::vector<std::string> notices = sync_.StandingNotices();
      if (!notices.empty()) PutTexts(v, PR_IMAPSTORE_SYNC_NOTICES, notices, values);
    } else if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_SYNC_FAILURE_REPORTS)) {
      // The tag is rewritten because the incoming cell may be a PT_ERROR cell.
      v.ulPropTag = PR_IMAPSTORE_SYNC_FAILURE_REPORTS;
      v.Value.l = static_cast<LONG>(sync_.FailureReports());
    } else if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_FOLDER_LIST_WAITING)) {
      v.ulPropTag = PR_IMAPSTORE_FOLDER_LIST_WAITING;
      v.Value.l = sync_.FolderListWaiting() ? 1 : 0;
    } else if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_PASSWORD_ASKED)) {
      v.ulPropTag = PR_IMAPSTORE_PASSWORD_ASKED;
      v.Value.l = sync_.PasswordAsked() ? 1 : 0;
    } else if (lpPropTagArray && PROP_ID(v.ulPropTag) == PROP_ID(PR_IMAPSTORE_POLL_PASSES)) {
      v.ulPropTag = PR_IMAPSTORE_POLL_PASSES;
      // Reading the pass count also asks the engine for the next pass soon.
      v.Value.l = static_cast<LONG>(sync_.PollPasses());
      // Whoever counts the passes waits for the next ones: they need not wait out the pause.
      sync_.PassSoon();
    } else if (v.ulPropTag == PR_DISPLAY_NAME) {
      // Only an exact PR_DISPLAY_NAME tag is replaced. If the copy cannot be allocated, the stored
      // name stays.
      LPSTR copy = MapiStrDupMore(logon->DisplayName().c_str(), values);
      if (copy) v.Value.lpszA = copy;
    } else if (PROP_ID(v.ulPropTag) == PROP_ID(PR_RECORD_KEY)) {
      // The store's record key is the provider's own UID, as MAPI knows the store by it.
      void* key = nullptr;
      // If the allocation fails, the cell keeps whatever the read gave.
      if (SUCCEEDED(g_mapiAllocators.allocateMore(sizeof(MAPIUID), values, &key))) {
        std::memcpy(key, logon->Translation().OwnUid().ab, sizeof(MAPIUID));
        v.ulPropTag = PR_RECORD_KEY;
        v.Value.bin.cb = sizeof(MAPIUID);
        v.Value.bin.lpb = static_cast<LPBYTE>(key);
      }
    }
    // errors tracks the PT_ERROR cells left after all the replacements.
    errors = errors || PROP_TYPE(v.ulPropTag) == PT_ERROR;
  }
  // Example: three computed tags get three not-found cells and the warning. If all three are
  // filled the result is S_OK. If one list was empty, its error cell remains and the warning is
  // returned.
  return hr == MAPI_W_ERRORS_RETURNED && !errors ? S_OK : hr;
}

HRESULT CClientMsgStore::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                      LPUNKNOWN* lppUnk) {
  // Asking OpenProperty for IID_IMsgStore hands out the inner store itself with one reference
  // added; the property tag is not looked at.
  if (lpiid && *lpiid == IID_IMsgStore) {
    if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
    if (!innerStore_) return MAPI_E_NOT_FOUND;
    innerStore_->AddRef();
    *lppUnk = innerStore_.get();
    return S_OK;
  }
  return CClientMapiProp::OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
}

// ---- IMsgStore: notifications -----------------------------------------------------------------

HRESULT CClientMsgStore::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) {
  CClientLogon* logon = Logon();
  if (!innerStore_ || !logon) return MAPI_E_INVALID_OBJECT;
  if (!lpAdviseSink) return MAPI_E_INVALID_PARAMETER;
  // The lock covers the inner Advise and the map insert together.
  CriticalSectionLock hold(storeLock_);
  ComPtr<CClientAdviseSink> sink(new CClientAdviseSink(logon));
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  HRESULT hr = S_OK;
  // The entry ID is copied into the inner form. Without one, cb stays 0 and eid null, and the
  // advise covers the whole store.
  if (cbEntryID && lpEntryID) hr = logon->CopyEntryIDTo(&cb, &eid, cbEntryID, reinterpret_cast<BYTE*>(lpEntryID), nullptr);
  ULONG connection = 0;
  if (SUCCEEDED(hr)) hr = innerStore_->Advise(cb, eid, ulEventMask, sink.get(), &connection);
  // The copied ID is freed whether or not the Advise succeeded.
  if (eid) g_mapiAllocators.freeBuffer(eid);
  if (FAILED(hr)) {
    if (lpulConnection) *lpulConnection = 0;
    return hr;
  }
  // The client's sink is attached only once the inner store has given the connection number.
  sink->Attach(lpAdviseSink, ulEventMask, connection);
  adviseSinks_[connection] = sink;
  if (lpulConnection) *lpulConnection = connection;
  return hr;
}

HRESULT CClientMsgStore::Unadvise(ULONG ulConnection) {
  if (!innerStore_) return MAPI_E_INVALID_OBJECT;
  // The inner store is unadvised outside the lock. The map entry is removed whatever the result.
  HRESULT hr = innerStore_->Unadvise(ulConnection);
  ComPtr<CClientAdviseSink> sink;
  {
    CriticalSectionLock hold(storeLock_);
    auto it = adviseSinks_.find(ulConnection);
    if (it != adviseSinks_.end()) {
      sink = std::move(it->second);
      adviseSinks_.erase(it);
    }
  }
  // The client's sink is dropped after the lock is released.
  if (sink) sink->DropClientSink();
  TraceHr("CClientMsgStore::Unadvise", hr);
  return hr;
}

// ---- IMsgStore: entry IDs ---------------------------------------------------------------------

HRESULT CClientMsgStore::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                         LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) {
  if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
  *lpulResult = FALSE;
  if (!innerStore_) return MAPI_E_INVALID_OBJECT;
  try {
    // The inner store knows which of its IDs name one object (short- and long-term IDs);
    // the provider's form of an ID is the inner form with the other UID.
    InnerEntryID first(Logon(), cbEntryID1, lpEntryID1);
    InnerEntryID second(Logon(), cbEntryID2, lpEntryID2);
    // Both IDs are in the inner form here; their buffers are freed when first and second go out of
    // scope.
    return innerStore_->CompareEntryIDs(first.cb(), first.eid(), second.cb(), second.eid(), ulFlags, lpulResult);
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}

HRESULT CClientMsgStore::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                   ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  CClientLogon* logon = Logon();
  if (!innerStore_ || !logon) return MAPI_E_INVALID_OBJECT;
  ComPtr<IUnknown> opened;
  ULONG type = 0;
  HRESULT hr;
  {
    // The inner ID lives only for the open, so its buffer is freed before wrapping begins.
    InnerEntryID id(logon, cbEntryID, lpEntryID);
    hr = innerStore_->OpenEntry(id.cb(), id.eid(), lpInterface, ulFlags, &type, opened.Out());
  }
  if (FAILED(hr)) return hr;
  try {
    if (lpulObjType) *lpulObjType = type;
    logon->GetQueue();
    // Opening the store's own ID hands out the store's proxy, never the inner store.
    if (type == MAPI_STORE) {
      // The store is this one: the inner store goes out only through IInnerStoreAccess.
      CMsgStoreProxy* proxy = CurrentProxy();
      if (!proxy) return MAPI_E_NOT_ENOUGH_MEMORY;
      proxy->AddRef();
      *lppUnk = proxy;
      return hr;
    }
    IUnknown* out = nullptr;
    // If WrapObject returns the inner object itself, the reference from OpenEntry is handed over
    // through Detach. Otherwise opened releases its reference when it goes out of scope, and the
    // wrapper keeps its own.
    if (HRESULT wrapped = logon->WrapObject(type, opened.get(), &out); FAILED(wrapped)) return wrapped;
    if (out == opened.get()) {
      *lppUnk = opened.Detach();
    } else {
      *lppUnk = out;  // the wrapper's first reference; it holds its own on the inner object
    }
  } catch (...) {
    // No object to hand out: never a success without one.
    if (!*lppUnk) return MAPI_E_CALL_FAILED;
  }
  return hr;
}

// ---- IMsgStore: receive folders ---------------------------------------------------------------

HRESULT CClientMsgStore::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                          LPENTRYID lpEntryID) {
  if (!innerStore_) return MAPI_E_INVALID_OBJECT;
  HRESULT hr = E_FAIL;
  try {
    // The same inner-form ID serves both the inner call and the opening of the folder.
    InnerEntryID id(Logon(), cbEntryID, lpEntryID);
    hr = innerStore_->SetReceiveFolder(lpszMessageClass, ulFlags, id.cb(), id.eid());
    TraceHr("CClientMsgStore::SetReceiveFolder", hr);
    // The queue is told only for a named class, a folder ID and an existing logon. In all other
    // cases the inner result is returned as it stands.
    if (!lpszMessageClass || id.cb() == 0 || !Logon()) return hr;
    std::string messageClass = lpszMessageClass;
    bool groupware = false;
    // The match is exact, so a subclass such as "IPF.Task.X" does not match.
    for (const char* c : kGroupwareReceiveClasses) groupware = groupware || messageClass == c;
    if (!groupware) return hr;
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    if (FAILED(innerStore_->OpenEntry(id.cb(), id.eid(), &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type,
                                      reinterpret_cast<LPUNKNOWN*>(folder.Out()))))
      return hr;
    std::string name = sync_.GetImapFolderName(folder.get());
    if (name.empty()) return hr;
    // Example: "IPF.Task" is sent to the queue as "IPF.Task.default" under DX_FP_FOLDERTYPE for
    // the folder's name.
    std::string kind = messageClass + ".default";
    // The queue's result is not returned; hr reports only the inner SetReceiveFolder.
    Logon()->WithQueue(
        [&](IIMAPQueue* queue) { return queue->SetFolderProp(name.c_str(), DX_FP_FOLDERTYPE, kind.c_str()); });
  } catch (...) {
    TraceCaught("CClientMsgStore::SetReceiveFolder: telling the queue program the folder's kind");
  }
  return hr;
}

HRESULT CClientMsgStore::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                          LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) {
  // Only ANSI class names are handled.
  if (ulFlags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  if (!lpcbEntryID || !lppEntryID) return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  if (!innerStore_) return MAPI_E_INVALID_OBJECT;
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  HRESULT hr = innerStore_->GetReceiveFolder(lpszMessageClass, ulFlags, &cb, &eid, lppszExplicitClass);
  TraceHr("CClientMsgStore::GetReceiveFolder", hr);
  if (FAILED(hr)) return hr;
  // innerId frees the inner store's ID on every return path.
  CMapiBuffer innerId(eid);
  // Without an ID or without a logon, the client gets cb 0 and a null ID with the inner result.
  if (cb && eid && Logon()) {
    HRESULT copied = Logon()->CopyEntryIDTo(lpcbEntryID, lppEntryID, cb, reinterpret_cast<BYTE*>(eid), nullptr);
    if (FAILED(copied)) return copied;
  }
  return hr;
}

HRESULT CClientMsgStore::GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  if (!innerStore_) return MAPI_E_INVALID_OBJECT;
  LPMAPITABLE inner = nullptr;
  HRESULT hr = innerStore_->GetReceiveFolderTable(ulFlags, &inner);
  TraceHr("CClientMsgStore::GetRecieveFolderTable", hr);
  if (FAILED(hr)) return hr;
  // The table wrapper takes over the reference on inner. If construction throws, it is released
  // here.
  try {
    *lppTable = new CClientMapiTable(Logon(), inner, TableKind::Property, "Open Property");
  } catch (...) {
    if (inner) inner->Release();
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  return hr;
}

// ---- IMsgStore: logoff and submission ---------------------------------------------------------

HRESULT CClientMsgStore::StoreLogoff(ULONG* lpulFlags) {
  // The flags are kept for StoreLogoffTransports in the final release.
  logoffFlags_ = lpulFlags ? *lpulFlags : 0;
  // No pass after the logoff: one still running could hold the store past its session, and
  // its last release would then come on the polling thread while the process ends.
  sync_.StopPopThread();
  if (innerStore_) innerStore_->StoreLogoff(lpulFlags);
  return S_OK;
}

HRESULT CClientMsgStore::AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) {
  if (!innerStore_) return MAPI_E_INVALID_OBJECT;
  InnerEntryID id(Logon(), cbEntryID, lpEntryID);
  return innerStore_->AbortSubmit(id.cb(), id.eid(), ulFlags);
}

HRESULT CClientMsgStore::SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) {
  // Every path returns S_OK; the inner SetLockState's result is not passed back.
  if (!innerStore_ || !lpMessage) return S_OK;
  // The message wrapper's inner message, when the client hands one in; another wrapper (a
  // folder's) holds no message.
  // Asked of the object as what every interface is: a caller may hand in an object of another
  // kind, which is no IMessage to ask.
  auto* object = reinterpret_cast<IUnknown*>(lpMessage);
  // This starts as the pointer handed in, and is replaced by the inner message when the object is
  // the provider's message wrapper.
  ComPtr<IMessage> inner(lpMessage);
  if (auto* wrapper = dynamic_cast<CClientMapiMessage*>(object)) {
    inner = ComPtr<IMessage>(wrapper->Inner());
  } else if (dynamic_cast<CClientMapiProp*>(object)) {
    return S_OK;
  }
  if (inner) innerStore_->SetLockState(inner.get(), ulLockState);
  return S_OK;
}

HRESULT CClientMsgStore::NotifyNewMail(LPNOTIFICATION lpNotification) {
  if (!lpNotification || lpNotification->ulEventType != fnevNewMail) return MAPI_E_NO_SUPPORT;
  if (!support_) return MAPI_E_NO_SUPPORT;
  // The notification key is keyText_ in reversed byte order, for example "abc" gives "cba".
  // SubmitToSpoolerContextStore uses keyText_ as it stands.
  std::string key(keyText_.rbegin(), keyText_.rend());
  LPNOTIFKEY notifKey = nullptr;
  // If the key cannot be allocated, nothing is sent and S_OK is still returned.
  if (FAILED(AllocCountedBinary(static_cast<ULONG>(key.size()), reinterpret_cast<const BYTE*>(key.data()),
                                &notifKey)))
    return S_OK;
  CMapiBuffer held(notifKey);
  ULONG flags = 0;
  support_->Notify(notifKey, 1, lpNotification, &flags);
  return S_OK;
}

HRESULT CClientMsgStore::SubmitToSpoolerContextStore(ULONG cbEntryID, LPENTRYID lpEntryID) {
  if (!support_) return MAPI_E_NO_SUPPORT;
  LPNOTIFKEY notifKey = nullptr;
  HRESULT hr = AllocCountedBinary(static_cast<ULONG>(keyText_.size()),
                                  reinterpret_cast<const BYTE*>(keyText_.data()), &notifKey);
  if (FAILED(hr)) return hr;
  CMapiBuffer held(notifKey);
  // The entry ID's bytes are copied into a vector that lives until Notify returns.
  std::vector<BYTE> parameters(reinterpret_cast<BYTE*>(lpEntryID), reinterpret_cast<BYTE*>(lpEntryID) + cbEntryID);
  NOTIFICATION note{};
  note.ulEventType = fnevExtended;
  note.info.ext.ulEvent = 1;
  note.info.ext.cb = cbEntryID;
  note.info.ext.pbEventParameters = parameters.data();
  ULONG flags = 0;
  hr = support_->Notify(notifKey, 1, &note, &flags);
  TraceHr("CMsgStore::SubmitToSpoolerContextStore", hr);
  return hr;
}

LONG CClientMsgStore::OnNewMailNotify(LPVOID context, ULONG cNotification, LPNOTIFICATION lpNotifications) {
  auto* store = static_cast<CClientMsgStore*>(context);
  // Only the first notification is looked at, and only when it is new mail.
  if (!store || !cNotification || !lpNotifications || lpNotifications[0].ulEventType != fnevNewMail) return 0;
  CClientLogon* logon = store->Logon();
  if (!logon) return 0;
  void* block = nullptr;
  // The copy's parts are chained to block, so one free after all the sinks releases everything.
  if (FAILED(g_mapiAllocators.allocateBuffer(sizeof(NOTIFICATION), &block))) return 0;
  auto* copy = static_cast<NOTIFICATION*>(block);
  std::vector<ComPtr<CClientAdviseSink>> sinks;
  if (SUCCEEDED(logon->CopyNotification(copy, &lpNotifications[0], block))) {
    // The sinks are collected under the lock. The ComPtr copies keep them alive after it is
    // released.
    CriticalSectionLock hold(store->storeLock_);
    // A sink is chosen only when its mask is exactly fnevNewMail, not when the mask merely
    // includes it.
    for (auto& [connection, sink] : store->adviseSinks_)
      if (sink->EventMask() == fnevNewMail) sinks.push_back(sink);
  }
  // The sinks call the client: never under the store lock.
  for (auto& sink : sinks) sink->OnNotify(1, copy);
  g_mapiAllocators.freeBuffer(block);
  return 0;
}

// ---- Set-up -----------------------------------------------------------------------------------

void CClientMsgStore::SetInnerStore(IMsgStore* inner) { innerStore_ = ComPtr<IMsgStore>(inner); }

void CClientMsgStore::SetOwningLogon(CClientLogon* logon) {
  // logonHold_ keeps the logon alive for the store's lifetime until the final release moves it
  // out.
  logonHold_ = ComPtr<CClientLogon>(logon);
  SetLogon(logon);
}

void CClientMsgStore::SetAddressBook(IAddrBook* addressBook) { addressBook_ = ComPtr<IAddrBook>(addressBook); }

void CClientMsgStore::SetSupport(IMAPISupport* support) { support_ = ComPtr<IMAPISupport>(support); }

CMsgStoreProxy* CClientMsgStore::CurrentProxy() {
  CriticalSectionLock hold(storeLock_);
  // The proxy is made once, on first use, under the lock, and is reused afterwards.
  if (!proxy_) proxy_ = std::make_unique<CMsgStoreProxy>(StoreFace());
  return proxy_.get();
}

// ---- The final release ------------------------------------------------------------------------

// Runs once (the base's count marks the store ended), though the polling thread's pass that
// this release waits for may take references on the store and drop them again.
void CClientMsgStore::OnFinalRelease() {
  try {
    // The polling thread is stopped first, so no pass starts while the store is torn down.
    sync_.StopPopThread();
    // With every save of the logon handed on, the next logon need not look through every
    // folder for saves left waiting.
    sync_.ClearWaitingMarkIfDone();
    ComPtr<CClientLogon> logon;
    {
      CriticalSectionLock dll(DllLock());
      logon = std::move(logonHold_);
      // Under DllLock, the provider forgets this store before its parts are released.
      if (logon && logon->Provider()) logon->Provider()->RemoveStore(this);
      if (support_) {
        ULONG flags = logoffFlags_;
        support_->StoreLogoffTransports(&flags);
      }
      std::map<ULONG, ComPtr<CClientAdviseSink>> sinks;
      // Swapping empties adviseSinks_ at once, and the sinks are detached from a local map.
      sinks.swap(adviseSinks_);
      for (auto& [connection, sink] : sinks) {
        // The inner store may outlive this object: it must not call these sinks again.
        if (innerStore_) innerStore_->Unadvise(connection);
        sink->DropClientSink();
      }
      sinks.clear();
      // -1 marks that there is no subscription; it is reset, so the subscription is never
      // unsubscribed twice.
      if (subscription_ != static_cast<ULONG>(-1) && support_) support_->Unsubscribe(subscription_);
      subscription_ = static_cast<ULONG>(-1);
      addressBook_.Reset();
      outgoingQueue_.Reset();
      if (innerStore_) {
        ULONG flags = LOGOFF_ORDERLY;
        // The inner store is logged off orderly before its last reference here goes.
        innerStore_->StoreLogoff(&flags);
      }
      innerStore_.Reset();
      if (logon) {
        logon->DetachStore();
        logon->ReleaseInnerStore();
      }
      support_.Reset();
    }
    SetLogon(nullptr);
    // The logon may end with this reference; its shut-down talks to the queue program, so
    // not under the DLL-wide lock.
    logon.Reset();
  } catch (...) {
    TraceCaught("CClientMsgStore: the last release");
  }
  // A pass of the polling thread that held the last reference (a folder it opened) still runs
  // in this object: the delete waits for the thread's end.
  if (sync_.DeferToPopThreadEnd([this] { CClientMapiProp::OnFinalRelease(); })) return;
  // Reached when the polling thread does not take over the delete.
  CClientMapiProp::OnFinalRelease();
}

// ---- IInnerStoreAccess ------------------------------------------------------------------------

HRESULT CClientMsgStore::CInnerStoreAccess::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IInnerStoreAccess) {
    *ppv = static_cast<IInnerStoreAccess*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Reference counting goes to the store, so a held IInnerStoreAccess keeps the whole store alive.
ULONG CClientMsgStore::CInnerStoreAccess::AddRef() { return owner_.AddRef(); }

ULONG CClientMsgStore::CInnerStoreAccess::Release() { return owner_.Release(); }

HRESULT CClientMsgStore::CInnerStoreAccess::GetInnerStore(IMsgStore** ppStore) {
  if (!ppStore) return E_POINTER;
  *ppStore = owner_.innerStore_.get();
  if (!*ppStore) return MAPI_E_NOT_FOUND;
  (*ppStore)->AddRef();
  return S_OK;
}

// ---- Top-level folders ------------------------------------------------------------------------

// Through the store's face, so that each top-level folder is the provider's wrapper, which
// creates the folder on the server and hands each of its items to the upload.
bool CClientMsgStore::AppendTopFolders() {
  // One work item serves both for reporting failures and for noting success.
  const CSyncEngine::QueueWork work{CSyncEngine::WorkKind::TopFolders};
  bool handed = true;
  // Any result other than S_OK clears handed, but only failing codes are reported, because
  // warnings are not.
  auto failed = [&](HRESULT hr) {
    handed = false;
    // The parts that reached the engine's senders have been told by them.
    if (FAILED(hr)) sync_.ReportNotQueued("AppendTopFolders", work, hr);
  };
  // An exception before the loop counts as one failure for the whole work.
  try {
    IMsgStorePtr face(StoreFace());
    CMapiBinary subtreeId = face.GetBinaryProp(PR_IPM_SUBTREE_ENTRYID);
    ComPtr<IUnknown> opened;
    const SBinary entry = subtreeId.AsSBinary();
    CheckHr(face.HrOpenEntry(&entry, opened.Out()));
    ComPtr<IMAPIFolder> subtree;
    CheckHr(opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(subtree.Out())));
    CMapiRowSet rows;
    IMAPIFolderPtr(subtree.get()).HierarchyRows(rows, {PR_ENTRYID});
    for (ULONG r = 0; r < rows.Count(); ++r) {
      // Each folder has its own try, so one folder's failure does not stop the rest.
      try {
        CMapiBuffer id = rows.GetCell(r, 0);
        if (id.type() != PT_BINARY) continue;
        ComPtr<IUnknown> opened;
        ULONG type = 0;
        // The folder is opened through the store's face, so the object is the provider's folder
        // wrapper.
        CheckHr(StoreFace()->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                                       MAPI_BEST_ACCESS, &type, opened.Out()));
        if (!opened || type != MAPI_FOLDER) continue;
        // Objects that are not CClientMapiFolder are skipped without a report.
        if (auto* folder = dynamic_cast<CClientMapiFolder*>(static_cast<IMAPIFolder*>(opened.get()))) {
          const HRESULT hr = folder->AppendAllMessages(IMAPSTORE_FORCE_SYNC);
          if (hr != S_OK) failed(hr);
        }
      } catch (...) {
        failed(CaughtFailure());
      }
    }
  } catch (...) {
    failed(CaughtFailure());
  }
  // The work is noted as queued only when every folder was handed on.
  if (handed) sync_.NoteQueued(work);
  return handed;
}

// ---- SyncHost -------------------------------------------------------------------------------

IMsgStore* CClientMsgStore::CSyncHost::InnerStore() { return store_.InnerStore(); }
IMsgStore* CClientMsgStore::CSyncHost::StoreFace() { return store_.StoreFace(); }
IMAPISupport* CClientMsgStore::CSyncHost::Support() { return store_.Support(); }
IAddrBook* CClientMsgStore::CSyncHost::AddressBook() { return store_.AddressBook(); }
std::string CClientMsgStore::CSyncHost::Delimiter() { return store_.Delimiter(); }
bool CClientMsgStore::CSyncHost::ShowInbox() { return store_.ShowInbox(); }
ULONG CClientMsgStore::CSyncHost::ClientMajorVersion() { return store_.ClientMajorVersion(); }

EntryIDForm CClientMsgStore::CSyncHost::ClassifyEntryID(ULONG cb, const BYTE* bytes) {
  CClientLogon* logon = store_.Logon();
  // Without a logon, every ID is taken to be in the inner store's form.
  return logon ? logon->ClassifyEntryID(cb, bytes) : kInnerStoreForm;
}

std::vector<BYTE> CClientMsgStore::CSyncHost::OtherEntryIDForm(ULONG cb, const BYTE* bytes) {
  CClientLogon* logon = store_.Logon();
  // Without a logon, the same bytes come back unchanged.
  if (!logon) return std::vector<BYTE>(bytes, bytes + cb);
  TranslatedEntryID other = logon->TranslateEntryID(cb, bytes);
  return std::vector<BYTE>(other.bytes(), other.bytes() + other.cb());
}

ComPtr<IIMAPQueue> CClientMsgStore::CSyncHost::Queue() {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->GetQueue() : ComPtr<IIMAPQueue>();
}

HRESULT CClientMsgStore::CSyncHost::WithQueue(const std::function<HRESULT(IIMAPQueue*)>& call) {
  CClientLogon* logon = store_.Logon();
  // Without a logon, the queue is not called and E_POINTER is returned.
  return logon ? logon->WithQueue(call) : E_POINTER;
}

ComPtr<IQueueApp> CClientMsgStore::CSyncHost::QueueApp() {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->GetQueueApp() : ComPtr<IQueueApp>();
}

std::string CClientMsgStore::CSyncHost::QueueStoreId() {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->StoreId() : std::string();
}

void CClientMsgStore::CSyncHost::PasswordChanged(const std::string& password) {
  if (CClientLogon* logon = store_.Logon()) logon->SetPassword(password);
}

CFieldTable* CClientMsgStore::CSyncHost::FieldTable(IMAPIProp* prop) {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->FieldTableFor(prop) : nullptr;
}

bool CClientMsgStore::CSyncHost::LockLogon() {
  CClientLogon* logon = store_.Logon();
  // false tells the caller that no lock was taken, so it must not call UnlockLogon.
  if (!logon) return false;
  logon->Lock();
  return true;
}

void CClientMsgStore::CSyncHost::UnlockLogon() {
  if (CClientLogon* logon = store_.Logon()) logon->Unlock();
}

// Only the provider's folder wrappers (what the store's face opens) know their rights.
void CClientMsgStore::CSyncHost::UpdateAccessRights(IMAPIFolder* folder, const std::string& user) {
  // Folders that are not the provider's wrappers are left as they are.
  if (auto* wrapper = dynamic_cast<CClientMapiFolder*>(folder)) wrapper->UpdateAccessRights(user);
}

HRESULT CClientMsgStore::CSyncHost::ResubmitMessage(IMessage* message) {
  ComPtr<ISmtpSubmit> wrapper;
  // The message must answer for ISmtpSubmit and also be the provider's message wrapper. Otherwise
  // the call returns MAPI_E_INVALID_ENTRYID.
  if (HRESULT hr = message->QueryInterface(IID_ISmtpSubmit, reinterpret_cast<void**>(wrapper.Out())); FAILED(hr))
    return hr;
  auto* own = dynamic_cast<CClientMapiMessage*>(wrapper.get());
  return own ? own->ResubmitMessage(0) : MAPI_E_INVALID_ENTRYID;
}

bool CClientMsgStore::CSyncHost::AskPassword(const std::string& server, const std::string& user,
                                             std::string& password) {
  return AskPasswordDialog(server, user, password);
}
bool CClientMsgStore::CSyncHost::AskFolderName(std::string& name, const std::string& avoid,
                                              const std::string& heldDelimiter) {
  return AskFolderNameDialog(name, avoid, heldDelimiter);
}
void CClientMsgStore::CSyncHost::ShowError(const std::string& message) { ShowErrorBox(message); }
void CClientMsgStore::CSyncHost::ShowNotice(const std::string& message) { ShowNoticeBox(message); }

// The store's output handlers are its engine's.
void CClientMsgStore::CSyncHost::SetDefaultAnnotations() { store_.sync_.SetDefaultAnnotations(); }

HRESULT CClientMsgStore::CSyncHost::OnUid(const CMapiBinary& entryId, const char* folderName, int uid,
                                          int uidValidity) {
  return store_.sync_.OnUid(entryId, folderName, uid, uidValidity);
}

HRESULT CClientMsgStore::CSyncHost::OnMessage(MessageBody msgBody, const CMapiBinary& entryId,
                                              CoTaskMemPtr<char> folderName, int uid, CoTaskMemPtr<char> misc,
                                              CoTaskMemPtr<char> own) {
  return store_.sync_.OnMessage(std::move(msgBody), entryId, std::move(folderName), uid, std::move(misc),
                                std::move(own));
}

HRESULT CClientMsgStore::CSyncHost::OnFlags(const char* flagsText, const CMapiBinary& entryId, const char* folderName,
                                            int uid) {
  return store_.sync_.OnFlags(flagsText, entryId, folderName, uid);
}

HRESULT CClientMsgStore::CSyncHost::OnUidValidity(const CMapiBinary& entryId, const char* folderName,
                                                  int uidValidity) {
  return store_.sync_.OnUidValidity(entryId, folderName, uidValidity);
}

HRESULT CClientMsgStore::CSyncHost::OnGeneralError(const char* serverText, const char* folderName, int errorCode,
                                                   const char* failedCommand, const CMapiBinary& entryId) {
  return store_.sync_.OnGeneralError(serverText, folderName, errorCode, failedCommand, entryId);
}

HRESULT CClientMsgStore::CSyncHost::OnCheckAcls() { return store_.sync_.OnCheckAcls(); }

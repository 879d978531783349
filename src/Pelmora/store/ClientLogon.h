// The logon object: the IMSLogon of one logged-on store, and the hub every wrapper of the
// store reaches the rest through. Its logon routine opens the local store (the inner store),
// makes the store object around it, copies the account settings into the store's named
// properties, marks the folders that are never synchronised, subscribes to the store's
// notifications and starts the synchronisation engine's work. Afterwards it holds the logon
// lock that serialises the wrappers' property calls, the entry-ID translation, the item
// conversion's field table, and each thread's connection to the queue program.
//
// Lifetime: the store object holds a reference on its logon object, and every wrapper holds
// one on the store object, so the logon outlives every wrapper that points to it. The logon
// points to its store without a reference; the store's final release detaches it. The logon
// holds a reference on its provider, whose store list the store leaves at its final release.
//
// Queue connections: COM objects of the queue program are used only on the thread that
// obtained them. Each thread's IQueueApp and IIMAPQueue for a logon live in that thread's own
// cache and are released on that thread: when it ends, or when a call found the queue
// program gone. A new thread never sees another thread's objects, even under a reused ID.
// Each thread's objects travel on a bus connection of their own, so a long synchronous call of
// one thread never holds up another's. The queue program's use count (Ref at creation, Rel at
// shut-down) is taken through a queue program object of the logon's own, whose connection
// lives as long as the logon: the program gives the count back when the process ends.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "Pelmora/store/EntryIDTranslation.h"
#include "Pelmora/store/LogonProvider.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapispi.h"
#include "platform/win/sync.h"
#include "queue/contract/DravixLib.h"

class CClientMsgStore;
class CFieldTable;

// One thread's queue objects for one logon.
struct ThreadQueueObjects {
  ComPtr<IQueueApp> app;
  ComPtr<IIMAPQueue> queue;
  bool queueTried = false;  // a failed store logon is remembered: null until the objects are dropped
};

// The calling thread's queue objects, keyed by a logon's serial number (never reused, unlike
// an address). Entries of logons that have ended are released on the thread's next use of the
// cache; all of a thread's entries are released when the thread ends.
class CThreadQueueCache {
 public:
  static ThreadQueueObjects& ForLogon(ULONGLONG logonSerial);
  // Releases the calling thread's objects of that logon.
  static void Drop(ULONGLONG logonSerial);
  // Marks a logon ended; every thread lets go of its objects for it.
  static void LogonEnded(ULONGLONG logonSerial);
};

class CClientLogon final : public IMSLogon {
 public:
  // Reads the install path, calls IQueueApp::Ref through a queue program object of its own
  // (remembered only when it succeeded, so that Shutdown calls Rel only then).
  CClientLogon();
  CClientLogon(const CClientLogon&) = delete;
  CClientLogon& operator=(const CClientLogon&) = delete;

  // IUnknown: IID_IMSLogon and IID_IUnknown.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IMSLogon: the four forwarding methods go to the store object's IMsgStore face.
  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
  HRESULT Logoff(ULONG* lpulFlags) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                          ULONG ulFlags, ULONG* lpulResult) override;
  HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                 ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType, LPVOID* lppEntry) override;

  // The logon routine. profileValues: the 18 values of the read set (base/ProfileProps.h), indexed
  // by ProfileReadIndex; required.
  HRESULT Logon(IMAPISupport* support, ULONG cbOwnStoreEid, LPENTRYID ownStoreEid, const MAPIUID& ownUid,
                const std::string& accountName, const std::string& user, const std::string& password,
                const std::string& identity, const std::string& pstDisplayName, bool spooler, bool noPollThread,
                bool newConfiguration, bool defaultStore, const SPropValue* profileValues);

  // Takes a reference on the provider.
  void SetProvider(LogonProvider* provider);
  LogonProvider* Provider() const { return provider_.get(); }
  CClientMsgStore* Store() const { return store_; }
  // Called by the store's final release.
  void DetachStore() { store_ = nullptr; }
  IMsgStore* InnerStore() const { return innerStore_.get(); }
  // The store's final release lets go of the inner store through its logon too.
  void ReleaseInnerStore() { innerStore_.Reset(); }

  // The calling thread's queue connection, made on its first call (under the logon lock, so
  // that the thread waits for the queue program's Logon); null when it cannot be made.
  ComPtr<IIMAPQueue> GetQueue();
  // The calling thread's queue program; null when it cannot be reached (a message box said so).
  ComPtr<IQueueApp> GetQueueApp();
  // Runs call on the calling thread's queue connection. When the call fails because the queue
  // program went away, the thread's objects are dropped, the store is logged on again
  // (LogonRunning, else Logon) and the call is tried once more. E_POINTER without a connection.
  HRESULT WithQueue(const std::function<HRESULT(IIMAPQueue*)>& call);

  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  CriticalSection& LockObject() { return lock_; }

  // The provider's status row (not for the spooler's logon).
  HRESULT InitializeStatusRow();
  // K_NEVER_SYNC on the Outbox, Deleted Items (unless "Sync Waste") and the root's additional
  // special folders.
  void MarkNeverSyncFolders(IMsgStore* innerStore);
  // The identity's one-off entry ID, search key and display name on the inner store, once.
  void SetStoreIdentity(IAddrBook* addressBook, IMsgStore* innerStore);
  // Stops the polling thread, Rel after a successful Ref, logs the hidden-profile session off,
  // frees the field table.
  void Shutdown();

  // Entry-ID translation (EntryIDTranslation.h) with this logon's state.
  void InitEntryIDTranslation(ULONG cbOwnStoreEid, const BYTE* ownStoreEid, const MAPIUID& ownUid,
                              IMsgStore* storeFace);
  const EntryIDTranslation& Translation() const { return translation_; }
  EntryIDForm ClassifyEntryID(ULONG cb, const BYTE* bytes) const { return translation_.Classify(cb, bytes); }
  TranslatedEntryID TranslateEntryID(ULONG cb, const BYTE* bytes) const { return translation_.Translate(cb, bytes); }
  int UnwrapEntryID(ULONG* outCb, LPENTRYID* outEid, ULONG cb, LPENTRYID eid) const {
    return translation_.UnwrapEntryID(outCb, outEid, cb, eid);
  }
  HRESULT CopyEntryIDTo(ULONG* outCb, LPENTRYID* outEid, ULONG cb, const BYTE* bytes, void* parent) const {
    return translation_.CopyEntryIDTo(outCb, outEid, cb, bytes, parent);
  }
  HRESULT CopyEntryID(SBinary& dst, const SBinary& src, void* parent) const {
    return translation_.CopyEntryID(dst, src, parent);
  }
  void TranslatePropValue(SPropValue* dst, const SPropValue* src, void* parent) const {
    translation_.TranslatePropValue(dst, src, parent);
  }
  LPSPropValue TranslatePropArray(ULONG count, const SPropValue* values) const {
    return translation_.TranslatePropArray(count, values);
  }
  LPSRowSet TranslateRowSet(const SRowSet* rows, ULONG extraRows) const {
    return translation_.TranslateRowSet(rows, extraRows);
  }
  HRESULT CopyRow(SRow* dst, const SRow* src, void* parent) const { return translation_.CopyRow(dst, src, parent); }
  LPENTRYLIST CopyEntryList(const ENTRYLIST* list, void* parent) const {
    return translation_.CopyEntryList(list, parent);
  }
  LPSRestriction CopyRestriction(const SRestriction* res, void* parent) const {
    return translation_.CopyRestriction(res, parent);
  }
  HRESULT CopyNotification(NOTIFICATION* dst, const NOTIFICATION* src, void* parent) const {
    return translation_.CopyNotification(dst, src, parent);
  }
  // A wrapper for what was opened or created in the inner store: folders, messages (also the
  // private type kAssociatedMessageType) and attachments; anything else is handed back
  // itself. An object of those types that lacks their interface gets MAPI_E_INVALID_ENTRYID
  // and nothing. The caller keeps the reference it got from the opening.
  HRESULT WrapObject(ULONG objType, IUnknown* inner, IUnknown** out);
  static constexpr ULONG kAssociatedMessageType = 0x10000005;

  // The item conversion's field table, made on prop (a folder or message of the store) on first
  // use, under the logon lock, so that the polling thread and a saving thread never make two;
  // freed at shut-down. Null without an install folder; throws CMAPIException when the table's
  // names cannot be resolved.
  CFieldTable* FieldTableFor(IMAPIProp* prop);

  const std::string& DelimiterText() const { return delimiter_; }
  const std::string& InstallPath() const { return installPath_; }
  const std::string& AccountName() const { return accountName_; }
  const std::string& DisplayName() const { return displayName_; }
  const std::string& StoreId() const { return storeId_; }
  bool IsSpooler() const { return spooler_; }
  bool NoPollThread() const { return noPollThread_; }
  // The account password as the profile holds it, for the queue logon (never in the store in clear).
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& password) { password_ = password; }

 private:
  ~CClientLogon();
  // Logs the store on at the queue program for the calling thread (only GetQueue and the
  // reconnection call it).
  ComPtr<IIMAPQueue> QueueLogon();
  // After the queue program went away: the calling thread's objects made anew, the store
  // logged on again (LogonRunning, else Logon); a new program instance gets the use count.
  ComPtr<IIMAPQueue> ReconnectQueue();
  // The queue program's name of the store and the queue store file.
  std::string QueueStoreId();
  std::string QueueStorageFile(const std::string& storeId);
  HRESULT LogonPstDirect(IMAPISupport* support, const std::string& pstPath, bool defaultStore);
  HRESULT LogonThroughHiddenProfile(const std::string& pstPath, bool defaultStore);
  void MakeStore(IMsgStore* inner, const std::string& identity, const std::string& keyText);

  std::atomic<LONG> refs_{1};
  const ULONGLONG serial_;  // key of this logon in the threads' queue caches
  ComPtr<IQueueApp> refHolder_;  // the object the use count was taken through
  // The missing queue program is told once, not at every thread's try, until it is reached.
  std::atomic<bool> noQueueProgramShown_{false};
  // The last QueueLogon was cut short by a signal to its thread (Ctrl-C): nothing to tell, and
  // the thread tries again at its next call (under lock_).
  bool queueLogonInterrupted_ = false;
  bool queueRefHeld_ = false;
  ComPtr<IMAPISession> hiddenSession_;  // clients of major version 9 only
  ComPtr<IMsgStore> innerStore_;
  std::string delimiter_;
  std::string installPath_;
  std::string accountName_;
  std::string identity_;
  std::string displayName_;
  std::string password_;
  bool spooler_ = false;
  bool noPollThread_ = false;
  EntryIDTranslation translation_;
  CClientMsgStore* store_ = nullptr;  // no reference
  ComPtr<LogonProvider> provider_;
  std::string storeId_;
  CFieldTable* fieldTable_ = nullptr;  // owned; freed with DeleteFieldTable
  CriticalSection lock_;
};

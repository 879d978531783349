// The provider's message store: one object per logged-on store in the process, shared by
// every logon of that store. It wraps the inner (local) store and has two faces, the IMAPIProp
// face of the property wrapper base and an IMsgStore face; MAPI and the client reach it only
// through the per-store CMsgStoreProxy. The same object owns the store's synchronisation
// engine (sync/SyncEngine.h) and answers what the engine needs of the store and its logon.
//
// Locks: the store lock guards the advise map; the face never takes the logon lock while
// holding it. The engine keeps locks of its own for the pending-folder set and the last
// synchronised folder, held only around one operation on them. The last release
// stops the polling thread first, then takes the DLL-wide lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/store/ClientMapiProp.h"
#include "Pelmora/store/MsgStoreProxy.h"
#include "Pelmora/store/PelmoraInterfaces.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/sync.h"

class CClientAdviseSink;

class CClientMsgStore final : public CMapiPropFace<IMsgStore> {
 public:
  // Count 1 (the logon routine's). The logon routine then fills in the inner store, the
  // identity, the logon object (which the store keeps alive), the key text, the client version,
  // the delimiter, the address book and Show INBOX.
  CClientMsgStore();

  // ---- IUnknown and IMAPIProp ------------------------------------------------------------
  // IID_IInnerStoreAccess: the access object, with a reference on the store; IID_IMsgStore,
  // IID_IMAPIProp and IID_IUnknown: the store.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  // IMAPSTORE_SAVE_SYNC_FOLDERS: SyncFolderList(true, false, false), nothing saved, S_OK.
  HRESULT SaveChanges(ULONG ulFlags) override;
  // PR_DISPLAY_NAME is the logon's display name; PR_RECORD_KEY the own UID.
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  // IID_IMsgStore, whatever the tag: the inner store with a reference.
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;

  // ---- IMsgStore face ------------------------------------------------------------------
  HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                 ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  // Both IDs unwrapped and compared by the inner store, so the short- and long-term IDs of
  // one object, and its provider and inner forms, compare equal.
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                          ULONG ulFlags, ULONG* lpulResult) override;
  // Opened in the inner store and wrapped. The inner store itself is handed out only through
  // IInnerStoreAccess or OpenProperty with IID_IMsgStore, with a reference.
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  // For a groupware class also the folder kind to the server.
  HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
  HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                           LPTSTR* lppszExplicitClass) override;
  HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT StoreLogoff(ULONG* lpulFlags) override;
  // The inner store's result.
  HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) override;
  // A sorted view of the outgoing queue, kept in step with the Outbox (under the logon lock).
  HRESULT GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) override;
  // Under the logon lock; the first failure is returned.
  HRESULT FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
  HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) override;

  // ---- CClientMapiProp -----------------------------------------------------------------
  IMAPIProp* GetInnerObject() override { return innerStore_.get(); }
  // Stops the polling thread, then under the DLL-wide lock: leaves the provider's list, logs
  // the transports off, ends the advise connections and the subscription, logs the inner
  // store off, detaches the logon and lets go of it.
  void OnFinalRelease() override;

  // ---- Set up by the logon routine and the provider ------------------------------------
  void SetInnerStore(IMsgStore* inner);
  IMsgStore* InnerStore() const { return innerStore_.get(); }
  // The store keeps its logon object alive (the base's logon pointer is the same object).
  void SetOwningLogon(CClientLogon* logon);
  CClientLogon* OwningLogon() const { return logonHold_.get(); }
  void SetIdentity(std::string identity) { identity_ = std::move(identity); }
  const std::string& Identity() const { return identity_; }
  void SetNotificationKey(std::string keyText) { keyText_ = std::move(keyText); }
  const std::string& NotificationKey() const { return keyText_; }
  void SetClientMajorVersion(ULONG major) { clientMajor_ = major; }
  ULONG ClientMajorVersion() const { return clientMajor_; }
  void SetDelimiter(std::string delimiter) { delimiter_ = std::move(delimiter); }
  const std::string& Delimiter() const { return delimiter_; }
  void SetAddressBook(IAddrBook* addressBook);
  IAddrBook* AddressBook() const { return addressBook_.get(); }
  void SetShowInbox(bool show) { showInbox_ = show; }
  bool ShowInbox() const { return showInbox_; }
  void SetSubscription(ULONG connection) { subscription_ = connection; }
  void SetSpooler(bool spooler) { spooler_ = spooler; }
  bool IsSpooler() const { return spooler_; }
  void SetSupport(IMAPISupport* support);
  IMAPISupport* Support() const { return support_.get(); }
  // The proxy MAPI gets for this store; made once, owned by the store.
  CMsgStoreProxy* CurrentProxy();
  // This store's IMsgStore face.
  IMsgStore* StoreFace() { return static_cast<IMsgStore*>(this); }

  // ---- Spooler and new mail -------------------------------------------------------------
  // Tells the spooler's logon (fnevExtended, event 1) that a message was submitted.
  HRESULT SubmitToSpoolerContextStore(ULONG cbEntryID, LPENTRYID lpEntryID);
  // HrAllocAdviseSink callbacks; context is the store.
  static LONG OnSpoolerNotify(LPVOID context, ULONG cNotification, LPNOTIFICATION lpNotifications);
  static LONG OnNewMailNotify(LPVOID context, ULONG cNotification, LPNOTIFICATION lpNotifications);
  // Under the logon lock.
  HRESULT AddOutgoingRow(IMessage* message);
  HRESULT CreateOutgoingQueueTable();

  // ---- Synchronisation engine -----------------------------------------------------------
  // It runs the polling thread and does what local changes and the queue program's output ask
  // of the store (sync/SyncEngine.h); the store answers what it needs of it (SyncHost).
  CSyncEngine& SyncEngine() { return sync_; }
  // Each top-level folder handed to its upload, once per store. False when some of it did
  // not reach the queue program (told as a synchronisation failure): a later logon tries again.
  bool AppendTopFolders();

 private:
  ~CClientMsgStore() override;

  // The inner store for outside callers, sharing the store's reference count.
  class CInnerStoreAccess final : public IInnerStoreAccess {
   public:
    explicit CInnerStoreAccess(CClientMsgStore& owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetInnerStore(IMsgStore** ppStore) override;

   private:
    CClientMsgStore& owner_;
  };

  CriticalSection storeLock_;
  CInnerStoreAccess access_{*this};
  ULONG clientMajor_ = 0;
  ComPtr<IMsgStore> innerStore_;
  ComPtr<CClientLogon> logonHold_;
  std::unique_ptr<CMsgStoreProxy> proxy_;
  ULONG subscription_ = static_cast<ULONG>(-1);
  ComPtr<ITableData> outgoingQueue_;
  CMapiBuffer outgoingRow_;  // 11 values, reused for every row
  std::string keyText_;
  std::string identity_;
  bool spooler_ = false;
  bool showInbox_ = false;
  ULONG logoffFlags_ = 0;
  std::string delimiter_;
  ComPtr<IAddrBook> addressBook_;
  std::map<ULONG, ComPtr<CClientAdviseSink>> adviseSinks_;
  ComPtr<IMAPISupport> support_;

  // What the engine needs of the store, from its own fields and its logon object.
  class CSyncHost final : public SyncHost {
   public:
    explicit CSyncHost(CClientMsgStore& store) : store_(store) {}
    IMsgStore* InnerStore() override;
    IMsgStore* StoreFace() override;
    IMAPISupport* Support() override;
    IAddrBook* AddressBook() override;
    std::string Delimiter() override;
    bool ShowInbox() override;
    EntryIDForm ClassifyEntryID(ULONG cb, const BYTE* bytes) override;
    std::vector<BYTE> OtherEntryIDForm(ULONG cb, const BYTE* bytes) override;
    ComPtr<IIMAPQueue> Queue() override;
    ComPtr<IQueueApp> QueueApp() override;
    HRESULT WithQueue(const std::function<HRESULT(IIMAPQueue*)>& call) override;
    std::string QueueStoreId() override;
    void PasswordChanged(const std::string& password) override;
    void UpdateAccessRights(IMAPIFolder* folder, const std::string& user) override;
    HRESULT ResubmitMessage(IMessage* message) override;
    void SetDefaultAnnotations() override;
    CFieldTable* FieldTable(IMAPIProp* prop) override;
    bool LockLogon() override;
    void UnlockLogon() override;
    ULONG ClientMajorVersion() override;
    bool AskPassword(const std::string& server, const std::string& user, std::string& password) override;
    bool AskFolderName(std::string& name, const std::string& avoid, const std::string& heldDelimiter) override;
    void ShowError(const std::string& message) override;
    void ShowNotice(const std::string& message) override;
    HRESULT OnUid(const CMapiBinary& entryId, const char* folderName, int uid, int uidValidity) override;
    HRESULT OnMessage(MessageBody msgBody, const CMapiBinary& entryId, CoTaskMemPtr<char> folderName, int uid,
                      CoTaskMemPtr<char> misc, CoTaskMemPtr<char> own) override;
    HRESULT OnFlags(const char* flagsText, const CMapiBinary& entryId, const char* folderName, int uid) override;
    HRESULT OnUidValidity(const CMapiBinary& entryId, const char* folderName, int uidValidity) override;
    HRESULT OnGeneralError(const char* serverText, const char* folderName, int errorCode, const char* failedCommand,
                           const CMapiBinary& entryId) override;
    HRESULT OnCheckAcls() override;

   private:
    CClientMsgStore& store_;
  };
  CSyncHost syncHost_{*this};
  CSyncEngine sync_{syncHost_};  // declared last: stopped before the rest goes
};

// The store's MAPI objects: IMsgStore, IMAPIFolder, IMessage and IAttach over LocalStore.
#pragma once

#include <memory>
#include <optional>
#include <set>

#include "platform/pst/prop_object.h"
#include "platform/pst/pst.h"

ARVOLIN_COM_INTERFACE(ILocalStoreBatch, IID_ILocalStoreBatch, IUnknown);
ARVOLIN_COM_INTERFACE(ILocalStoreRead, IID_ILocalStoreRead, IUnknown);
ARVOLIN_COM_INTERFACE(ILocalStoreWrite, IID_ILocalStoreWrite, IUnknown);

namespace pst {

class LocalMessage;
class LocalAttach;

class LocalMsgStore : public ComObject<IMsgStore, ILocalStoreBatch, ILocalStoreRead, ILocalStoreWrite>,
                      public PropCore {
 public:
  explicit LocalMsgStore(std::shared_ptr<LocalStore> store);
  ~LocalMsgStore() override;
  PST_IMAPIPROP_METHODS
  HRESULT SaveChanges(ULONG) override { return S_OK; }

  HRESULT BeginBatch(ULONG ulFlags) override;
  HRESULT CommitBatch(SLocalStoreBatchResult* lpResult) override;
  HRESULT AbortBatch(SLocalStoreBatchResult* lpResult) override;

  HRESULT GetStoredProps(ULONG cbEntryID, LPENTRYID lpEntryID, LPSPropTagArray lpPropTags, ULONG ulFlags,
                         ULONG* lpcValues, LPSPropValue* lppPropArray) override;
  HRESULT SetStoredProps(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG cExpected, LPSPropValue lpExpected, ULONG cValues,
                         LPSPropValue lpPropArray, LPSPropTagArray lpRemove) override;

  HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                 ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG ulFlags, ULONG* lpulResult) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
  HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                           LPTSTR* lppszExplicitClass) override;
  HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT StoreLogoff(ULONG* lpulFlags) override;
  HRESULT AbortSubmit(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NOT_IN_QUEUE; }
  HRESULT GetOutgoingQueue(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SetLockState(LPMESSAGE, ULONG) override { return S_OK; }
  HRESULT FinishedMsg(ULONG, ULONG, LPENTRYID) override { return S_OK; }
  HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) override;

 protected:
  PropMap stored() override;
  PropMap storedFor(LPSPropTagArray tags) override;
  std::vector<Prop> computed() override;
  HRESULT write(std::vector<Prop> props) override;
  HRESULT remove(const std::vector<std::uint16_t>& ids) override;
  bool isReadOnly(std::uint16_t id) override;

 private:
  void announceChange();
  // Connections made through this object end with it, as they end with a released store.
  std::vector<ULONG> connections_;
};

// Opens any object of the store by entry ID (shared by the store and folders).
HRESULT openEntryIn(const std::shared_ptr<LocalStore>& store, ULONG cb, LPENTRYID eid, LPCIID iface, ULONG flags,
                    ULONG* objType, LPUNKNOWN* out);

class LocalFolder : public ComObject<IMAPIFolder>, public PropCore {
 public:
  LocalFolder(std::shared_ptr<LocalStore> store, ObjectId id, bool writable);
  PST_IMAPIPROP_METHODS
  HRESULT SaveChanges(ULONG) override { return S_OK; }

  HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) override;
  HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                            ULONG* lpulSearchState) override;
  HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override;
  HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                       LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
                       ULONG ulFlags, LPMAPIFOLDER* lppFolder) override;
  HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                     LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                       ULONG ulFlags) override;
  HRESULT SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, ULONG* lpulMessageStatus) override;
  HRESULT SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
                           ULONG* lpulOldStatus) override;
  HRESULT SaveContentsSort(LPSSortOrderSet, ULONG) override { return S_OK; }
  HRESULT EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;

  ObjectId id() const { return id_; }

 protected:
  PropMap stored() override;
  PropMap storedFor(LPSPropTagArray tags) override;
  std::vector<Prop> computed() override;
  std::vector<Prop> computedFor(LPSPropTagArray tags) override;
  HRESULT write(std::vector<Prop> props) override;
  HRESULT remove(const std::vector<std::uint16_t>& ids) override;
  HRESULT openExtra(ULONG tag, LPCIID iid, ULONG opts, ULONG flags, LPUNKNOWN* out) override;
  bool isReadOnly(std::uint16_t id) override;

 private:
  HRESULT checkAlive();
  // The row of a message of this folder named by an entry ID, or nothing.
  std::optional<ObjectRow> messageHere(ULONG cb, const void* eid);
  ObjectId id_;
};

// Applies the read-flag rules of SetReadFlag to a PR_MESSAGE_FLAGS value.
ULONG applyReadFlag(ULONG messageFlags, ULONG readFlags);

class LocalMessage : public ComObject<IMessage>, public PropCore {
 public:
  // A message of a folder (id 0 = not saved yet).
  // inFile: large values of the message left in the file, read when first asked for.
  LocalMessage(std::shared_ptr<LocalStore> store, ObjectId id, ObjectId folder, MessageNode node, bool writable,
               LargeValues inFile = {});
  // A message embedded in an attachment; SaveChanges hands it to the attachment.
  LocalMessage(std::shared_ptr<LocalStore> store, ComPtr<LocalAttach> owner, MessageNode node, bool writable);
  PST_IMAPIPROP_METHODS
  HRESULT SaveChanges(ULONG ulFlags) override;

  HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) override;
  HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) override;
  HRESULT DeleteAttach(ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;
  HRESULT SubmitMessage(ULONG ulFlags) override;
  HRESULT SetReadFlag(ULONG ulFlags) override;

  // Called by an attachment's SaveChanges.
  void takeAttachment(std::uint32_t num, const AttachNode& node);
  const MessageNode& node() const { return node_; }

 protected:
  PropMap stored() override { return *storedInPlace(); }
  const PropMap* storedInPlace() override {
    readInFile(nullptr);
    takeInSpooled(node_.props, node_.spooled, nullptr);
    return &node_.props;
  }
  const PropMap* storedInPlaceFor(LPSPropTagArray tags) override {
    readInFile(tags);
    takeInSpooled(node_.props, node_.spooled, tags);
    return &node_.props;
  }
  const PropMap* storedHeld() override { return &node_.props; }
  std::vector<std::uint32_t> tagsNotHeld() override {
    std::vector<std::uint32_t> tags;
    for (const auto& [id, v] : inFile_) tags.push_back(v.tag);
    for (const auto& [id, v] : node_.spooled) tags.push_back(v.tag);
    return tags;
  }
  std::vector<Prop> computed() override;
  HRESULT write(std::vector<Prop> props) override;
  HRESULT remove(const std::vector<std::uint16_t>& ids) override;
  HRESULT openExtra(ULONG tag, LPCIID iid, ULONG opts, ULONG flags, LPUNKNOWN* out) override;
  HRESULT copyExtra(IMAPIProp* dest, const std::vector<ULONG>& excluded, ULONG flags) override;
  bool isReadOnly(std::uint16_t id) override;
  std::vector<ULONG> objectTags() override;
  void beforeRead(LPSPropTagArray tags) override;
  std::optional<InFile> valueInFile(std::uint16_t id) override;
  std::optional<SpooledValue> valueSpooled(std::uint16_t id) override;
  bool holdSpooled(std::uint16_t id, const SpooledValue& v) override;

 private:
  HRESULT save(ULONG ulFlags);
  void computeOnSave();
  ObjectId id_ = 0;
  ObjectId folder_ = 0;
  MessageNode node_;
  ComPtr<LocalAttach> owner_;
  std::uint64_t version_ = 0;
  bool inStore_ = false;  // opened from the store or saved once: a missing row means deleted
  // PR_LAST_MODIFICATION_TIME written since the last save: the save keeps it rather than
  // stamping its own time, so that an item brought in from elsewhere keeps its date.
  bool modificationTimeSet_ = false;
  // Recipients or attachments changed since the message was read or saved: only then does a
  // save write them again.
  bool partsChanged_ = false;
  std::vector<std::uint32_t> pendingNums_;
  // Large values that hold what the store holds (read from it, saved or spooled and saved since):
  // a save need not read them back or write them again to find out. A spooled value stays in its
  // spool after the save, so that a save after an undone batch can write it again.
  std::set<std::uint16_t> asStored_;
  std::uint64_t storedAt_ = 0;  // the store's rollback count when asStored_ was taken
  void noteStored();
  // Large values not read yet (a message opened to change a mark need not hold its body): they
  // count as stored, and a save leaves them in the file.
  LargeValues inFile_;
  void readInFile(LPSPropTagArray tags);  // tags null: every one
};

class LocalAttach : public ComObject<IAttach>, public PropCore {
 public:
  LocalAttach(std::shared_ptr<LocalStore> store, ComPtr<LocalMessage> msg, std::uint32_t num, AttachNode node,
              bool writable);
  PST_IMAPIPROP_METHODS
  HRESULT SaveChanges(ULONG ulFlags) override;

  // Called by the embedded message's SaveChanges.
  void takeEmbedded(const MessageNode& m);

 protected:
  PropMap stored() override { return *storedInPlace(); }
  const PropMap* storedInPlace() override {
    readInFile(nullptr);
    takeInSpooled(node_.props, node_.spooled, nullptr);
    return &node_.props;
  }
  const PropMap* storedInPlaceFor(LPSPropTagArray tags) override {
    readInFile(tags);
    takeInSpooled(node_.props, node_.spooled, tags);
    return &node_.props;
  }
  const PropMap* storedHeld() override { return &node_.props; }
  std::vector<std::uint32_t> tagsNotHeld() override {
    std::vector<std::uint32_t> tags;
    for (const auto& [id, v] : node_.inFile) tags.push_back(v.tag);
    for (const auto& [id, v] : node_.spooled) tags.push_back(v.tag);
    return tags;
  }
  std::vector<Prop> computed() override;
  HRESULT write(std::vector<Prop> props) override;
  HRESULT remove(const std::vector<std::uint16_t>& ids) override;
  HRESULT openExtra(ULONG tag, LPCIID iid, ULONG opts, ULONG flags, LPUNKNOWN* out) override;
  bool isReadOnly(std::uint16_t id) override;
  HRESULT copyExtra(IMAPIProp* dest, const std::vector<ULONG>& excluded, ULONG flags) override;
  std::optional<InFile> valueInFile(std::uint16_t id) override;
  std::optional<SpooledValue> valueSpooled(std::uint16_t id) override;
  bool holdSpooled(std::uint16_t id, const SpooledValue& v) override;

 private:
  void readInFile(LPSPropTagArray tags);  // tags null: every one
  ComPtr<LocalMessage> msg_;
  std::uint32_t num_;
  AttachNode node_;
};

// Writes a message's values, recipients, attachments and embedded messages into any message.
HRESULT copyMessageTo(const MessageNode& m, IMessage* dest);

// A snapshot table (recipients, attachments, receive folders) from ready rows.
HRESULT snapshotTable(ULONG indexTag, const std::vector<std::vector<Prop>>& rows, LPMAPITABLE* out);

}  // namespace pst

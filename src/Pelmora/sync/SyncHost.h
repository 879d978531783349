// What the synchronisation engine needs of its store: the handlers of the queue program's
// output entries, the store's objects and queue connection, what it takes of the logon, and the
// questions to the person. The store object answers it for its engine; tests answer it over a
// bare local store and a recording queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "MapiWrapper/MapiHolders.h"
#include "Pelmora/sync/EntryIDForm.h"
#include "Pelmora/sync/MessageBody.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapispi.h"
#include "queue/contract/DravixLib.h"

class CFieldTable;

// The handlers of the queue program's output entries. Each answers S_OK when the entry is
// done with (also when it was dropped on purpose, a folder that is not there), S_FALSE when the
// handler has told the output reader itself which entries it handled (a batch of messages, or
// an entry it took out of the queue), and a failure when the entry should be offered again:
// the entry being handled is still in the queue until its handler has answered. A store's
// host hands them to its engine's handlers of the same names; a test's host may answer them
// itself.
class QueueOutputHandlers {
 public:
  virtual ~QueueOutputHandlers() = default;
  // uidValidity: the folder's UIDVALIDITY the UID is one of, -1 when the answer did not say.
  virtual HRESULT OnUid(const CMapiBinary& entryId, const char* folderName, int uid, int uidValidity) = 0;
  // Takes over the four texts. own: what the queue program proved of the message, as
  // CKFolderCmd::ProveFetched words it ("latest <entry ID>", "earlier <entry ID>"), or null.
  virtual HRESULT OnMessage(MessageBody msgBody, const CMapiBinary& entryId, CoTaskMemPtr<char> folderName,
                            int uid, CoTaskMemPtr<char> misc, CoTaskMemPtr<char> own) = 0;
  virtual HRESULT OnFlags(const char* flagsText, const CMapiBinary& entryId, const char* folderName, int uid) = 0;
  virtual HRESULT OnUidValidity(const CMapiBinary& entryId, const char* folderName, int uidValidity) = 0;
  virtual HRESULT OnGeneralError(const char* serverText, const char* folderName, int errorCode,
                                 const char* failedCommand, const CMapiBinary& entryId) = 0;
  virtual HRESULT OnCheckAcls() = 0;
};

class SyncHost : public QueueOutputHandlers {
 public:
  // The local store; null until the logon has set it.
  virtual IMsgStore* InnerStore() = 0;
  // The store as the client sees it: what is opened through it is the provider's wrapper.
  virtual IMsgStore* StoreFace() = 0;
  virtual IMAPISupport* Support() = 0;
  virtual IAddrBook* AddressBook() = 0;
  // The account's hierarchy delimiter as a one-character text.
  virtual std::string Delimiter() = 0;
  virtual bool ShowInbox() = 0;
  virtual EntryIDForm ClassifyEntryID(ULONG cb, const BYTE* bytes) = 0;
  // The entry ID in the other store's form (the provider's and the local store's swapped).
  virtual std::vector<BYTE> OtherEntryIDForm(ULONG cb, const BYTE* bytes) = 0;
  // The calling thread's queue connection and queue program; null when they cannot be had.
  virtual ComPtr<IIMAPQueue> Queue() = 0;
  virtual ComPtr<IQueueApp> QueueApp() = 0;
  // Runs call on the calling thread's queue connection. A store's own host makes the
  // connection again, and tries once more, when the queue program went away under it.
  virtual HRESULT WithQueue(const std::function<HRESULT(IIMAPQueue*)>& call) {
    ComPtr<IIMAPQueue> queue = Queue();
    return queue ? call(queue.get()) : E_POINTER;
  }
  // The store's ID at the queue program.
  virtual std::string QueueStoreId() = 0;
  // The logon keeps the password it logs the queue on with.
  virtual void PasswordChanged(const std::string& password) = 0;
  // K_ACCESS of a folder (opened through StoreFace) and its subfolders from user's rights.
  virtual void UpdateAccessRights(IMAPIFolder* folder, const std::string& user) = 0;
  // Submits an Outbox message (opened through StoreFace) again.
  virtual HRESULT ResubmitMessage(IMessage* message) = 0;
  virtual void SetDefaultAnnotations() = 0;

  // ---- What the engine takes of the logon; a host without one answers as below ----------
  // The item conversion's field table, made on prop (a folder or message of the store) on
  // first use, under the logon lock; null when there is none. Throws CMAPIException when the
  // table's names cannot be resolved.
  virtual CFieldTable* FieldTable(IMAPIProp* /*prop*/) { return nullptr; }
  // The logon lock, which the wrappers' property calls take too: false when there is no logon
  // (nothing was locked then).
  virtual bool LockLogon() { return false; }
  virtual void UnlockLogon() {}
  // The mail client's major version.
  virtual ULONG ClientMajorVersion() { return 0; }

  // ---- Questions to the person; a host with nobody to ask answers as one who cancels -----
  // The password of user at server: true with one typed.
  virtual bool AskPassword(const std::string& /*server*/, const std::string& /*user*/, std::string& /*password*/) {
    return false;
  }
  // Another name for a folder: true with one typed. heldDelimiter: the server's delimiter, which
  // the name holds and so was not sent; empty when the server refused the name, and then avoid
  // gives the characters of the refused name the prompt names first ("*, %, "), or none.
  virtual bool AskFolderName(std::string& /*name*/, const std::string& /*avoid*/,
                             const std::string& /*heldDelimiter*/) {
    return false;
  }
  // A server error the person is told of.
  virtual void ShowError(const std::string& /*message*/) {}
  // Something the person is told of that is no failure (a message left on the server).
  virtual void ShowNotice(const std::string& /*message*/) {}
};

// Holds the host's logon lock for a scope; false when there was no logon to lock.
class LogonLockHold {
 public:
  explicit LogonLockHold(SyncHost& host) : host_(host), held_(host.LockLogon()) {}
  ~LogonLockHold() {
    if (held_) host_.UnlockLogon();
  }
  LogonLockHold(const LogonLockHold&) = delete;
  LogonLockHold& operator=(const LogonLockHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  SyncHost& host_;
  bool held_;
};

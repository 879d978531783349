// CIMAPQueue: one object per logged-on store, the store's face towards its clients. Queueing
// methods store one input entry each; Pop, PeekEntry, PeekEntries and Peek hand back output
// entries (PeekEntries keeps what it hands out until the caller acknowledges it); SetCredentials
// (type 0) and SendSmtp reach the worker at once.
//
// Every method answers a failure HRESULT when it did not do its work (an entry that was not
// stored, an output entry that could not be read); E_UNEXPECTED before the program has bound
// the object to its store.
//
// Threads: the queueing methods, Pop and Peek run on the program's main thread. SendSmtp and
// the synchronous folder operations may run on threads of their own (they wait for servers):
// they reach the worker only while its gate is open.
#pragma once

#include "platform/com/comobject.h"
#include "platform/com/dispatchimpl.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueWorkerLink.h"
#include "queue/contract/DravixTypeLib.h"
#include "queue/contract/QueueEntryFiles.h"
#include "queue/contract/QueueUidCommands.h"

#include <map>
#include <optional>
#include <string>

class CIMAPQueue : public ComObject<DispatchImpl<IIMAPQueue>, SupportErrorInfoImpl<&IID_IIMAPQueue>, IQueueEntryFiles,
                                    IQueueUidCommands> {
 public:
  static constexpr std::uint32_t kEntryBodyLimit = 12288;  // larger bodies go to a body file
  // Pop of a message whose body file is gone (the entry is dropped: it can never be served)
  // or cannot be read now (the entry stays for a later try).
  static constexpr HRESULT kBodyFileMissing = static_cast<HRESULT>(0x80030002u);     // STG_E_FILENOTFOUND
  static constexpr HRESULT kBodyFileUnreadable = STG_E_READFAULT;
  // A body file that fails this many reads is given up: the entry is answered with a
  // DX_OUT_GENERAL_ERROR (failed command DX_IN_FETCH_MESSAGES) in its place.
  static constexpr int kBodyFileReadTries = 5;

  static ComPtr<CIMAPQueue> Create() { return MakeComObject<CIMAPQueue>(); }

  // Binds the object to its store file and worker (neither owned). Only the program's own
  // logon calls it; a second call changes nothing and answers false.
  bool Bind(CDXMMapstore* store, QueueWorkerLink* worker);
  bool IsBound() const { return store_ != nullptr; }

  HRESULT DeleteFolder(const char* FolderName, const char* FolderEntryID) override;
  HRESULT RenameFolder(const char* OldFolderName, const char* NewFolderName, const char* FolderEntryID) override;
  HRESULT CreateFolder(const char* FolderName, const char* FolderEntryID) override;
  HRESULT SyncInFolder(const char* FolderName, int LastSeen, int UidValidity, VARIANT_BOOL Now,
                       const char* FolderEntryID) override;
  HRESULT ExpungeFolder(const char* FolderName, const char* FolderEntryID) override;
  HRESULT Append(const char* FolderName, const char* EntryID, const char* Contents, unsigned int size,
                 const char* FlagString, const char* FolderEntryID, int appendFlags, const char* submitTime) override;
  HRESULT SetFlag(int UID, const char* FolderName, const char* EntryID, const char* Flags, VARIANT_BOOL OnOff,
                  const char* FolderEntryID) override;
  HRESULT Pop(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID, char** misc,
              char** msgBody, char** pVal) override;
  HRESULT Unsubscribe(const char* FolderName) override;
  HRESULT SetACLDirect(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove) override;
  HRESULT Subscribe(const char* FolderName) override;
  HRESULT SubscribeDirect(const char* FolderName) override;
  HRESULT GetOutgoingQueueSize(int* pVal) override;
  HRESULT SetStorage(unsigned int* s, unsigned int* w) override;
  HRESULT SendSmtp(const char* From, const char* toList, const char* Message, char** errorString,
                   QueueSmtpError* err) override;
  HRESULT UnsubscribeDirect(const char* FolderName) override;
  HRESULT Peek(int Token, QueueOutCommand* Command, char** folder) override;
  HRESULT FetchMessages(const char* FolderName, int UidValidity, const char* FolderEntryID, const char* uids) override;
  HRESULT SetACL(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove,
                 const char* FolderEntryID) override;
  HRESULT GetACL(const char* FolderName, const char* FolderEntryID, int* Token) override;
  HRESULT GetFolderProp(const char* FolderName, QueuePropType type, int* Token) override;
  HRESULT DeleteUids(const char* FolderName, const char* uids, const char* MsgEntryID,
                     const char* FolderEntryID) override;
  HRESULT SetFolderProp(const char* FolderName, QueuePropType type, const char* propValue) override;
  HRESULT SetCredentials(const char* ServerName, const char* UserName, const char* Password, int LogonFlags,
                         int type) override;
  HRESULT GetACLDirect(const char* FolderName, char** acls) override;
  HRESULT GetFolderStatusDirect(char** statusString) override;
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL quick, char** statusString) override;
  HRESULT PeekEntry(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID, char** misc,
                    char** msgBody, char** pVal) override;
  HRESULT PeekEntries(int Token, unsigned int Handled, int MaxCount, unsigned int MaxBytes, int* Count,
                      QueueOutEntry** Entries) override;
  HRESULT GetFolderCount(const char* FolderEntryID, int* Count) override;
  HRESULT GetConnectionState(int* State, int* OfflineSeconds, int* Unreachable, int* Changes, char** LastError) override;
  HRESULT GetSmtpWait(QueueSmtpStep* Step, int* Seconds, int* Limit, char** Server) override;
  HRESULT GetFolderStatusHierarchical(int Flags) override;
  HRESULT GetBytesMoved(unsigned int* Moved) override;

  // IQueueEntryFiles: the one reading behind Pop, PeekEntry and PeekEntries, and Append from a
  // file.
  HRESULT ReadEntries(OutRead how, int token, unsigned int handled, int maxCount, std::uint64_t maxBytes,
                      const BodyFileRule& rule, std::vector<OutEntryData>& out) override;
  HRESULT AppendFile(const char* FolderName, const char* EntryID, int body, unsigned int size, const char* FlagString,
                     const char* FolderEntryID, int appendFlags, const char* submitTime) override;

  // IQueueUidCommands: the UID commands with the validity their UIDs were learnt under.
  HRESULT SetFlagUnder(int UidValidity, int UID, const char* FolderName, const char* EntryID, const char* Flags,
                       VARIANT_BOOL OnOff, const char* FolderEntryID) override;
  HRESULT DeleteUidsUnder(int UidValidity, const char* FolderName, const char* uids, const char* MsgEntryID,
                          const char* FolderEntryID) override;

 protected:
  CIMAPQueue() = default;
  ~CIMAPQueue() override = default;
  template <class T, class... Args>
  friend ComPtr<T> MakeComObject(Args&&... args);

 private:
  HRESULT Enqueue(const CDXlist& entry);
  // Queues the entry unless one that same takes for it waits already: behind the head, or at
  // the head while the worker is not carrying it out. The waiting one answers as well. Only
  // the synchronisations of syncedFolder are looked at when it is given, else every entry.
  // whileHeadRuns, when given, is queued instead while the head is one of the looked-at
  // entries and under way.
  HRESULT EnqueueUnlessWaiting(const CDXlist& entry, const std::optional<std::string>& syncedFolder,
                               const std::function<bool(const CDXlist&)>& same,
                               const CDXlist* whileHeadRuns = nullptr);
  void NoteToldValidity(const char* folder, int validity);
  // The UIDs of the set that no fetch of the folder (waiting or under way) and no message in the
  // output brings already, as a set; the set unchanged when it cannot be read.
  std::string UidsNotComing(const std::string& folder, int validity, const std::string& uids);
  int ToldValidity(const char* folder);
  void TakenIn(const CDXlist& entry);
  // Queues a DX_IN_APPEND_BY_FILE entry for a new body file that fill writes; S_FALSE (and no
  // file left) when no body file could be had.
  HRESULT AppendByFile(const std::function<bool(int fd)>& fill, const char* FolderName, const char* EntryID,
                       const char* FlagString, const char* FolderEntryID, int appendFlags, const char* submitTime);
  HRESULT ReadOne(OutRead how, int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID,
                  char** misc, char** msgBody, char** pVal);
  // Takes the entries of the token's last answer up to the one with the handle out of the queue
  // (their body files' paths added to removedFiles) and ends the answer's hold.
  void Acknowledge(CDXlist& out, int token, unsigned int handled, std::vector<std::string>& removedFiles);
  unsigned int NextHandle();
  HRESULT EnqueueWithToken(int* Token, const std::function<CDXlist(std::uint32_t)>& make);
  // Called after the store lock is let go, so that the woken worker does not wait for it.
  void WakeWorker();

  // Runs f with the worker while it is there (the worker may be stopped meanwhile by another
  // thread); E_UNEXPECTED once it is gone.
  template <class F>
  HRESULT WithWorker(F&& f);

  CDXMMapstore* store_ = nullptr;
  QueueWorkerLink* worker_ = nullptr;
  std::shared_ptr<WorkerGate> gate_;
  // Failed reads of each body file that Pop could not read yet.
  std::map<std::string, int> unreadable_;
  // The last answer of PeekEntries for each token: the handles and chunk offsets of its
  // entries, valid while the store's content is not reset (generation).
  struct HandedOut {
    unsigned int handle;
    std::uint64_t offset;
  };
  struct Batch {
    std::uint64_t generation = 0;
    std::vector<HandedOut> entries;
  };
  std::map<int, Batch> handedOut_;
  unsigned int nextHandle_ = 0;
};

// What the engine's message handlers share: the process's memory of server messages that could
// not be imported, and the UIDs of the local folder incoming messages go into.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Pelmora/sync/MessageBody.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapidefs.h"

class CFieldTable;

namespace message_sync {

// The message flags a server message gets in the local store (PR_MESSAGE_FLAGS and the client's
// copy PR_IMAPSTORE_MESSAGE_FLAGS): unmodified since it came, read as the server says.
constexpr LONG ServerCopyFlags(bool read) {
  return static_cast<LONG>(MSGFLAG_UNMODIFIED | (read ? MSGFLAG_READ : 0));
}

// A server message whose import failed is remembered for the life of the process, by store,
// folder and UID, so that it is neither fetched nor imported again.
void RememberFailedImport(const std::string& store, const std::string& folder, LONG uid);
bool IsFailedImport(const std::string& store, const std::string& folder, LONG uid);

// The messages of one local folder by server UID, for the import of incoming messages. It is
// read once from the folder's contents table and then kept current by that table's
// notifications, so that a batch looks up its own UIDs only, whoever changed the folder since
// the last one. Notifications arrive on the thread that made the change, hence the lock.
class FolderUids {
 public:
  // The entry ID of a message with this UID, if any.
  std::optional<std::vector<BYTE>> Find(LONG uid) const;
  // Whether a message of the folder has this UID among its older copies that go
  // (PR_IMAPSTORE_OLD_UIDS).
  bool Going(LONG uid) const;
  // A row of the table, in the columns instance key, entry ID, UID and older copies; a row
  // without a UID takes its message out of the lookup of UIDs.
  void Put(const SPropValue* values, ULONG count);
  void Remove(const SBinary& instanceKey);
  // A change the notifications cannot describe row by row: the next batch reads the folder again.
  void MarkStale();
  bool Stale() const;

 private:
  struct Row {
    LONG uid = 0;  // 0: none
    std::vector<BYTE> entryId;
    std::vector<LONG> going;
  };
  void DropLocked(const std::string& key);
  mutable std::mutex lock_;
  bool stale_ = false;
  std::unordered_map<std::string, Row> byKey_;
  // Two local messages may carry one UID; the lookup gives the first that still does.
  std::unordered_map<LONG, std::vector<std::string>> keysOfUid_;
  std::unordered_map<LONG, int> going_;
};

// The contents table of the local folder the incoming messages go into, kept open from one
// batch of that folder to the next with the UIDs it shows. While a view of it is open the
// local store keeps the table's rows current with every change, whoever makes it, and tells
// the view about each; without it every batch would read every row of the folder again, and
// an import would cost the square of the folder's size.
class HeldContents {
 public:
  HeldContents() = default;
  HeldContents(const HeldContents&) = delete;
  HeldContents& operator=(const HeldContents&) = delete;
  ~HeldContents();
  // The UIDs (named property uidTag) of folder, a folder of the local store: those held when it
  // is the folder held and nothing made them stale, else ones read anew, which are then held.
  // A batch that failed part way lets go of them (Release): it may have relied on a wrong one.
  HRESULT Uids(IMAPIFolder* folder, ULONG uidTag, std::shared_ptr<const FolderUids>& out);
  // When the importing thread ends; a batch of another folder lets go of the one held itself.
  void Release();

 private:
  void ReleaseLocked();
  std::mutex lock_;
  std::vector<BYTE> folderId_;
  ULONG uidTag_ = 0;
  ComPtr<IMAPITable> table_;
  ULONG connection_ = 0;
  std::shared_ptr<FolderUids> uids_;
};

// One fetched message of a batch: its output entry's text, UID, flag text, what the queue
// program proved of it (QueueOutputHandlers::OnMessage) and handle. The text is parsed where it
// lies, and so lives as long as the message parsed from it.
struct Incoming {
  std::shared_ptr<const MessageBody> body;
  LONG uid = 0;
  std::string flags;
  unsigned int handle = 0;
  std::string own;
};

// What the queue program proved of a fetched message: a copy of the newest or of an older text
// that this store uploaded from the message of entryIdHex; nothing for any other message,
// whatever its headers say.
struct OwnUpload {
  bool latest = false;
  std::string entryIdHex;  // empty: not this store's
};
OwnUpload ParseOwnUpload(const std::string& own);

// What the messages of one batch for one local folder share.
struct ImportRun {
  std::string name;  // the IMAP folder name
  IMAPIFolder* folder = nullptr;
  std::string storeKey;
  ULONG uidTag = 0;  // KTAGUID's tag in the local store, PR_NULL when it could not be had
  std::string containerClass;  // a configuration message changes it for the messages after it
  bool receiveFolder = false;
  CFieldTable* fieldTable = nullptr;
  std::shared_ptr<const FolderUids> uids;  // null without the UID's tag
  // The UIDs that more than one message of the batch carries, and the messages the batch made
  // of them, which the folder's UIDs learn of only once it is committed.
  std::set<LONG> repeated;
  std::unordered_map<LONG, std::vector<BYTE>> made;
  bool stored = false;  // whether a message was saved
  LONG nextUid = 0;     // one more than the UID of the message saved last

  // The entry ID of a message of the folder with this UID, if any.
  std::optional<std::vector<BYTE>> Find(LONG uid) const {
    if (auto it = made.find(uid); it != made.end()) return it->second;
    return uids ? uids->Find(uid) : std::nullopt;
  }
};

}  // namespace message_sync

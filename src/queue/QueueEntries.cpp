/*
 * Builds the item lists of queue entries and rewrites entries already queued. Every Make function
 * starts an EntryBuilder with the entry's code and its item count, which includes the code,
 * appends the items in order and hands the list over with Take. ReadableFolderItems reads those
 * same positions back from an input entry. ApplyAppendedUid and RemoveQueuedAppends change the
 * store's queues under its lock, finding entries through the input queue's index instead of
 * reading the whole queue. The position constants in the header have to match the item order built
 * here.
 */
#include "queue/QueueEntries.h"

#include "platform/win/secret.h"

#include <cstring>
#include <unistd.h>
#include <vector>

namespace {
// Binds a sealed password to its use, so a blob lifted from elsewhere does not open here.
constexpr std::string_view kCredentialsEntropy = "queue DX_IN_SET_CREDENTIALS";
}  // namespace

// The list is sized for capacityItems when it is nonzero, else for items; items counts item 0, so
// a folder plus an ID gives 3.
EntryBuilder::EntryBuilder(std::int32_t code, std::uint32_t items, std::uint32_t capacityItems)
    : entry_(capacityItems ? capacityItems : items) {
  // Item 0 is always the code, added before any item the caller appends.
  Int(code);
}

EntryBuilder& EntryBuilder::Int(std::int32_t value) {
  entry_.Add(MakeIntItem(value));
  return *this;
}

EntryBuilder& EntryBuilder::Text(const char* text) {
  // A null text is stored as the empty text, so a reader never meets a missing item.
  entry_.Add(MakeTextItem(text ? text : ""));
  return *this;
}

EntryBuilder& EntryBuilder::Bool(VARIANT_BOOL value) {
  entry_.Add(MakeBoolItem(value));
  return *this;
}

EntryBuilder& EntryBuilder::Bytes(const void* data, std::uint64_t length) {
  // Copies the bytes, unlike BytesRef, so the entry stays valid after data is gone.
  entry_.Add(MakeBytesItem(data, length));
  return *this;
}

EntryBuilder& EntryBuilder::BytesRef(const void* data, std::uint64_t length) {
  entry_.Add(MakeBytesRef(data, length));
  return *this;
}

CDXlist MakeDeleteFolderEntry(const char* folder, const char* folderEntryId) {
  return EntryBuilder(DX_IN_DELETE_FOLDER, 3).Text(folder).Text(folderEntryId).Take();
}
CDXlist MakeRenameFolderEntry(const char* oldFolder, const char* newFolder, const char* folderEntryId) {
  return EntryBuilder(DX_IN_RENAME_FOLDER, 4).Text(oldFolder).Text(newFolder).Text(folderEntryId).Take();
}
CDXlist MakeCreateFolderEntry(const char* folder, const char* folderEntryId) {
  return EntryBuilder(DX_IN_CREATE_FOLDER, 3).Text(folder).Text(folderEntryId).Take();
}
CDXlist MakeExpungeFolderEntry(const char* folder, const char* folderEntryId) {
  return EntryBuilder(DX_IN_EXPUNGE_FOLDER, 3).Text(folder).Text(folderEntryId).Take();
}
// Two items, but room is made for three.
CDXlist MakeSubscribeEntry(const char* folder) { return EntryBuilder(DX_IN_SUBSCRIBE, 2, 3).Text(folder).Take(); }
CDXlist MakeUnsubscribeEntry(const char* folder) { return EntryBuilder(DX_IN_UNSUBSCRIBE, 2).Text(folder).Take(); }
CDXlist MakeSyncInFolderEntry(const char* folder, int lastSeen, int uidValidity, VARIANT_BOOL now,
                              const char* folderEntryId, bool afterRunning) {
  // Items 0 to 5 are code, folder, LastSeen, UIDVALIDITY, now and folder entry ID; afterRunning
  // adds item 6 (kSyncAfterRunning) with the value 1.
  EntryBuilder b(DX_IN_SYNC_IN_FOLDER, afterRunning ? 7 : 6);
  b.Text(folder).Int(lastSeen).Int(uidValidity).Bool(now).Text(folderEntryId);
  if (afterRunning) b.Int(1);
  return b.Take();
}
CDXlist MakeAppendEntry(const char* folder, const char* entryId, const void* contents, std::uint32_t size,
                        const char* flags, const char* folderEntryId, int appendFlags, const char* submitTime) {
  // Items: 0 code, 1 folder, 2 EntryID, 3 contents, 4 flags, 5 folder entry ID, 6 append flags, 7
  // submit time, 8 APPEND count (kAppendSent) starting at 0, 9 UIDVALIDITY (kAppendValidity)
  // starting at -1.
  return EntryBuilder(DX_IN_APPEND, 10)
      .Text(folder)
      .Text(entryId)
      .BytesRef(contents, size)
      .Text(flags)
      .Text(folderEntryId)
      .Int(appendFlags)
      .Text(submitTime)
      .Int(0)
      .Int(-1)
      .Take();
}
CDXlist MakeAppendByFileEntry(const char* folder, const char* entryId, const std::string& bodyFile, const char* flags,
                              const char* folderEntryId, int appendFlags, const char* submitTime) {
  // Same positions as MakeAppendEntry, with item 3 holding the body file's path instead of the
  // contents. RemoveQueuedAppends reads that path from item 3.
  return EntryBuilder(DX_IN_APPEND_BY_FILE, 10)
      .Text(folder)
      .Text(entryId)
      .Text(bodyFile)
      .Text(flags)
      .Text(folderEntryId)
      .Int(appendFlags)
      .Text(submitTime)
      .Int(0)
      .Int(-1)
      .Take();
}
CDXlist MakeSetFlagEntry(int uid, const char* folder, const char* entryId, const char* flags, VARIANT_BOOL onOff,
                         const char* folderEntryId, int toldValidity) {
  // Item 1 is the UID and item 7 the validity; ApplyAppendedUid overwrites both in place once the
  // append gets its UID.
  return EntryBuilder(DX_IN_SET_FLAG, 8)
      .Int(uid)
      .Text(folder)
      .Text(entryId)
      .Text(flags)
      .Bool(onOff)
      .Text(folderEntryId)
      .Int(toldValidity)
      .Take();
}
CDXlist MakeFetchMessagesEntry(const char* folder, int uidValidity, const char* folderEntryId, const char* uids) {
  return EntryBuilder(DX_IN_FETCH_MESSAGES, 5).Text(folder).Int(uidValidity).Text(folderEntryId).Text(uids).Take();
}
CDXlist MakeGetAclEntry(const char* folder, std::uint32_t token, const char* folderEntryId) {
  // The token's bits are kept in a signed 4-byte item.
  return EntryBuilder(DX_IN_GET_ACL, 4).Text(folder).Int(static_cast<std::int32_t>(token)).Text(folderEntryId).Take();
}
CDXlist MakeSetAclEntry(const char* folder, const char* user, const char* acl, VARIANT_BOOL remove,
                        const char* folderEntryId) {
  return EntryBuilder(DX_IN_SET_ACL, 6).Text(folder).Text(user).Text(acl).Bool(remove).Text(folderEntryId).Take();
}
CDXlist MakeGetFolderPropEntry(const char* folder, std::uint32_t token, QueuePropType type) {
  return EntryBuilder(DX_IN_GET_FOLDER_PROP, 4).Text(folder).Int(static_cast<std::int32_t>(token)).Int(type).Take();
}
CDXlist MakeDeleteUidsEntry(const char* folder, const char* uids, const char* folderEntryId, const char* msgEntryId,
                            int toldValidity) {
  // Item 2 holds the UIDs and item 3 the folder entry ID, which is where ReadableFolderItems looks
  // for it.
  return EntryBuilder(DX_IN_DELETE_UIDS, 6)
      .Text(folder)
      .Text(uids)
      .Text(folderEntryId)
      .Text(msgEntryId)
      .Int(toldValidity)
      .Take();
}
CDXlist MakeReconnectEntry() { return EntryBuilder(DX_IN_RECONNECT, 1).Take(); }
CDXlist MakeFolderListEntry(int flags) { return EntryBuilder(DX_IN_FOLDER_LIST, 2).Int(flags).Take(); }
CDXlist MakeSetFolderPropEntry(const char* folder, QueuePropType type, const char* value) {
  return EntryBuilder(DX_IN_SET_FOLDER_PROP, 4).Text(folder).Int(type).Text(value).Take();
}

CDXlist MakeSetCredentialsEntry(const char* server, const char* user, const char* password, int logonFlags, int type) {
  // Sealing uses the same entropy that CredentialsEntryPassword uses to open the blob, so the two
  // must stay in step.
  std::optional<std::string> sealed = ProtectSecret(password ? password : "", kCredentialsEntropy);
  if (!sealed) throw store_exception("Cannot seal the password", E_ACCESSDENIED);
  return EntryBuilder(DX_IN_SET_CREDENTIALS, 6)
      .Text(server)
      .Text(user)
      .Bytes(sealed->data(), sealed->size())
      .Int(logonFlags)
      .Int(type)
      .Take();
}

std::optional<std::string> CredentialsEntryPassword(const CDXdata& item) {
  // The item's bytes are copied out and viewed as characters so they can be unsealed.
  std::vector<std::byte> blob = item.Bytes();
  return UnprotectSecret(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), kCredentialsEntropy);
}

CDXlist MakeOutUidEntry(const char* entryId, const char* folder, int uid, int validity) {
  // Item 1, the token, is 0 in every output entry built here with Int(0).
  return EntryBuilder(DX_OUT_UID, 6).Int(0).Text(entryId).Text(folder).Int(uid).Int(validity).Take();
}
CDXlist MakeOutMessageEntry(const char* folder, int uid, const char* flags, const void* message, std::uint64_t size,
                            const char* folderEntryId, const std::string& own) {
  return EntryBuilder(DX_OUT_MESSAGE, 8)
      .Int(0)
      .Text(folder)
      .Int(uid)
      .Text(flags)
      .BytesRef(message, size)
      .Text(folderEntryId)
      .Text(own)
      .Take();
}
CDXlist MakeOutFlagsEntry(const char* folder, const char* flagList, const char* folderEntryId) {
  return EntryBuilder(DX_OUT_FLAGS, 5).Int(0).Text(folder).Text(flagList).Text(folderEntryId).Take();
}
CDXlist MakeOutUidValidityEntry(const char* folder, int uidValidity, const char* folderEntryId) {
  return EntryBuilder(DX_OUT_FOLDER_UIDVALIDITY, 5).Int(0).Text(folder).Int(uidValidity).Text(folderEntryId).Take();
}
CDXlist MakeOutAclsEntry(std::uint32_t token, const char* acl) {
  return EntryBuilder(DX_OUT_ACLS, 3).Int(static_cast<std::int32_t>(token)).Text(acl).Take();
}
CDXlist MakeOutErrorEntry() { return EntryBuilder(DX_OUT_ERROR, 3).Int(0).Text("Unknown").Take(); }
CDXlist MakeOutFolderPropEntry(std::uint32_t token, const char* value) {
  return EntryBuilder(DX_OUT_FOLDER_PROP, 3).Int(static_cast<std::int32_t>(token)).Text(value).Take();
}
CDXlist MakeOutGeneralErrorEntry(std::uint32_t token, const char* item1, QueueImapError error, const char* text,
                                 QueueInCommand command, const char* folderEntryId, const char* messageEntryId) {
  // A null or empty message entry ID both give the 7-item form.
  const bool message = messageEntryId != nullptr && *messageEntryId != '\0';
  EntryBuilder entry(DX_OUT_GENERAL_ERROR, message ? 8 : 7);
  entry.Int(static_cast<std::int32_t>(token)).Text(item1).Int(error).Text(text).Int(command).Text(folderEntryId);
  if (message) entry.Text(messageEntryId);
  return entry.Take();
}
CDXlist MakeOutLoginFailureEntry(int code, const char* text) {
  // Item 5 names DX_IN_LOGIN as the refused command.
  return EntryBuilder(DX_OUT_GENERAL_ERROR, 7).Int(0).Text("dummy").Int(code).Text(text).Int(DX_IN_LOGIN).Text("dummy").Take();
}
EntryFolderItems ReadableFolderItems(const CDXlist& entry) {
  EntryFolderItems found;
  std::uint32_t folderItem = 1, folderIdItem = 0;
  try {
    // The code is read only when item 0 is 4 bytes long; otherwise code stays -1 and the default
    // case reads nothing.
    if (entry.Count() > 0 && entry.GetData(0).Length() == 4) found.code = entry.GetData(0).AsInt();
    switch (found.code) {
      case DX_IN_DELETE_FOLDER:
      case DX_IN_CREATE_FOLDER:
      case DX_IN_EXPUNGE_FOLDER:
        // Folder in item 1, folder entry ID in item 2, as the Make functions above lay them out.
        folderIdItem = 2;
        break;
      case DX_IN_RENAME_FOLDER:
      case DX_IN_FETCH_MESSAGES:
      case DX_IN_DELETE_UIDS:
      case DX_IN_GET_ACL:
        // For a rename, item 1 is the old folder name.
        folderIdItem = 3;
        break;
      case DX_IN_SYNC_IN_FOLDER:
      case DX_IN_APPEND:
      case DX_IN_APPEND_BY_FILE:
      case DX_IN_SET_ACL:
        folderIdItem = 5;
        break;
      case DX_IN_SET_FLAG:
        folderItem = 2;
        folderIdItem = 6;
        break;
      default:
        // Clearing folderItem skips both reads, because folderIdItem is still 0 here.
        folderItem = 0;
        break;
    }
    // Each read is checked against Count, so a short entry leaves that field empty.
    if (folderItem != 0 && folderItem < entry.Count()) found.folder = entry.GetData(folderItem).AsString();
    if (folderIdItem != 0 && folderIdItem < entry.Count()) found.folderEntryId = entry.GetData(folderIdItem).AsString();
  } catch (const store_exception&) {
    // What could be read names the failure; the rest stays empty.
  }
  return found;
}
CDXlist MakeOutMessageByFileEntry(const char* folder, int uid, const char* flags, const std::string& bodyFile,
                                  const char* folderEntryId, const std::string& own) {
  return EntryBuilder(DX_OUT_MESSAGE_BY_FILE, 8)
      .Int(0)
      .Text(folder)
      .Int(uid)
      .Text(flags)
      .Text(bodyFile)
      .Text(folderEntryId)
      .Text(own)
      .Take();
}

CDXlist MakeOutFolderListEntry(const std::string& list, int flags) {
  return EntryBuilder(DX_OUT_FOLDER_LIST, 4).Int(0).Text(list.c_str()).Int(flags).Take();
}

CDXlist MakeOutDeletionDoneEntry(const char* msgEntryId, const char* folder, int mayShow, const char* folderEntryId) {
  return EntryBuilder(DX_OUT_DELETION_DONE, 6)
      .Int(0)
      .Text(msgEntryId)
      .Text(folder)
      .Int(mayShow)
      .Text(folderEntryId)
      .Take();
}

CDXlist MakeOutMessageLeftEntry(const char* folder, std::uint32_t uid, std::uint64_t size, std::uint64_t limit,
                                const std::string& header, const char* folderEntryId, const std::string& words) {
  // The two numbers are joined by a space, with the words after them when there are any: size
  // 5000000 and limit 2000000 give "5000000 2000000", and words "x" give "5000000 2000000 x".
  const std::string why = std::to_string(size) + " " + std::to_string(limit) + (words.empty() ? "" : " " + words);
  return EntryBuilder(DX_OUT_MESSAGE_LEFT, 7)
      .Int(0)
      .Text(folder)
      .Int(static_cast<std::int32_t>(uid))
      .Text(why)
      .Text(header)
      .Text(folderEntryId)
      .Take();
}

void ApplyAppendedUid(CDXMMapstore& store, const char* entryId, const char* folder, std::uint32_t uid,
                      std::int32_t validity) {
  // Null pointers become empty strings, so an index lookup with a null ID finds entries with an
  // empty ID.
  const std::string id = entryId ? entryId : "";
  const std::string name = folder ? folder : "";
  // UIDs are unsigned 32-bit numbers; the items keep their bits.
  CDXlist out = MakeOutUidEntry(id.c_str(), name.c_str(), static_cast<std::int32_t>(uid), validity);
  // The rewrites and the output entry share one lock, so readers never see the new UID in one
  // queue and not the other.
  StoreLock lock(store.Lock());
  // A UID of 0 rewrites nothing; only the output entry is added.
  if (uid > 0) {
    // Found through the input queue's index: a long queue is not read whole for every append.
    CDXlist in = store.InQueue();
    for (std::uint32_t i : store.InQueuePositions(InQueueIndex::kSetFlag, id)) {
      std::int32_t v = static_cast<std::int32_t>(uid);
      CDXlist e = in.GetList(i);
      // Overwrites the 4 bytes of item 1 in place, so the entry keeps its size and position.
      e.GetData(1).Write(4, &v);
      // The UID is this append's, of the folder as the append found it.
      if (e.Count() > 7) e.GetData(7).Write(4, &validity);
    }
    for (std::uint32_t i : store.InQueuePositions(InQueueIndex::kSync, name)) {
      CDXlist e = in.GetList(i);
      // Item 2 is LastSeen. With LastSeen 40 and UID 42 it becomes 43. A negative LastSeen
      // compares as a very large unsigned value and is left alone.
      if (e.Count() > 2 && static_cast<std::uint32_t>(e.GetData(2).AsInt()) <= uid) {
        std::int32_t v = static_cast<std::int32_t>(uid + 1u);
        e.GetData(2).Write(4, &v);
      }
    }
  }
  store.OutQueue().Add(out);
}

int RemoveQueuedAppends(CDXMMapstore& store, const char* msgEntryId) {
  const std::string id = msgEntryId ? msgEntryId : "";
  std::vector<std::string> bodies;
  int removed = 0;
  {
    StoreLock lock(store.Lock());
    // The index gives candidate positions for this ID; the byte compare below decides.
    std::vector<std::uint32_t> appends = store.InQueuePositions(InQueueIndex::kAppend, id);
    CDXlist in = store.InQueue();
    // From the highest position down, so that the positions still to come stay where they are.
    for (auto it = appends.rbegin(); it != appends.rend(); ++it) {
      const std::uint32_t i = *it;
      CDXlist e = in.GetList(i);
      const std::int32_t code = e.GetData(0).AsInt();
      std::vector<std::byte> stored = e.GetData(2).Bytes();
      // The EntryID item holds the text and its zero byte; compare every byte.
      if (stored.size() != id.size() + 1 || std::memcmp(stored.data(), id.c_str(), id.size() + 1) != 0) continue;
      // The body path is kept so the file can be deleted after the lock is released; only entries
      // that are actually removed add a path.
      if (code == DX_IN_APPEND_BY_FILE && e.Count() > 3) bodies.push_back(e.GetData(3).AsString());
      in.Remove(i);
      in = store.InQueue();  // the list may have been reset when it became empty
      ++removed;
    }
  }
  // Only the store's own body files: a damaged or altered entry may name any file.
  for (const auto& path : bodies) store.RemoveBodyFile(path);
  return removed;
}

// The item lists of every queue entry: what each IIMAPQueue method stores in the input queue,
// what the commands write to the output queue, and the in-place rewrites of queued entries.
// Item 0 of every entry is its code (int); item 1 of every output entry is its token (int).
// Texts are stored with their zero byte, booleans as 2-byte VARIANT_BOOLs, ints as 4 bytes.
#pragma once

#include "platform/com/oletypes.h"
#include "queue/CDXMMapstore.h"
#include "queue/contract/DravixLib.h"

#include <cstdint>
#include <optional>
#include <string>

// Composes an entry in ordinary memory with room for exactly its items.
class EntryBuilder {
 public:
  EntryBuilder(std::int32_t code, std::uint32_t items, std::uint32_t capacityItems = 0);
  EntryBuilder& Int(std::int32_t value);
  EntryBuilder& Text(const char* text);  // null is stored as the empty text
  EntryBuilder& Text(const std::string& text) { return Text(text.c_str()); }
  EntryBuilder& Bool(VARIANT_BOOL value);
  EntryBuilder& Bytes(const void* data, std::uint64_t length);
  // Refers to the bytes instead of copying them (MakeBytesRef): the entry is to be stored while
  // they live.
  EntryBuilder& BytesRef(const void* data, std::uint64_t length);
  CDXlist Take() { return std::move(entry_); }

 private:
  CDXlist entry_;
};

// ---- Input entries (code: item 1, item 2, ...) --------------------------------------------
CDXlist MakeDeleteFolderEntry(const char* folder, const char* folderEntryId);
CDXlist MakeRenameFolderEntry(const char* oldFolder, const char* newFolder, const char* folderEntryId);
CDXlist MakeCreateFolderEntry(const char* folder, const char* folderEntryId);
CDXlist MakeExpungeFolderEntry(const char* folder, const char* folderEntryId);
CDXlist MakeSubscribeEntry(const char* folder);  // its list chunk has room for three items
CDXlist MakeUnsubscribeEntry(const char* folder);
// afterRunning: asked while a synchronisation of the folder was under way, with a state that
// could not know what that one brings yet (a seventh item, 1); the command then starts where
// that one ended.
CDXlist MakeSyncInFolderEntry(const char* folder, int lastSeen, int uidValidity, VARIANT_BOOL now,
                              const char* folderEntryId, bool afterRunning = false);
inline constexpr std::uint32_t kSyncAfterRunning = 6;
// The message contents (and below, the fetched message) are referred to, not copied: the entry
// is to be stored while they live, and they are copied once, into the file. Item 8 of an append
// counts the APPENDs that carried its text and may have stored it (0 when queued; kAppendSent),
// item 9 is the UIDVALIDITY of the folder they went to (-1 until one went; kAppendValidity).
inline constexpr std::uint32_t kAppendSent = 8;
inline constexpr std::uint32_t kAppendValidity = 9;
CDXlist MakeAppendEntry(const char* folder, const char* entryId, const void* contents, std::uint32_t size,
                        const char* flags, const char* folderEntryId, int appendFlags, const char* submitTime);
CDXlist MakeAppendByFileEntry(const char* folder, const char* entryId, const std::string& bodyFile, const char* flags,
                              const char* folderEntryId, int appendFlags, const char* submitTime);
// toldValidity: the folder's UIDVALIDITY the UID is of (-1: unknown).
CDXlist MakeSetFlagEntry(int uid, const char* folder, const char* entryId, const char* flags, VARIANT_BOOL onOff,
                         const char* folderEntryId, int toldValidity = -1);
CDXlist MakeFetchMessagesEntry(const char* folder, int uidValidity, const char* folderEntryId, const char* uids);
CDXlist MakeGetAclEntry(const char* folder, std::uint32_t token, const char* folderEntryId);
CDXlist MakeSetAclEntry(const char* folder, const char* user, const char* acl, VARIANT_BOOL remove,
                        const char* folderEntryId);
CDXlist MakeGetFolderPropEntry(const char* folder, std::uint32_t token, QueuePropType type);
// Note the order: FolderEntryID before MsgEntryID.
CDXlist MakeDeleteUidsEntry(const char* folder, const char* uids, const char* folderEntryId, const char* msgEntryId,
                            int toldValidity = -1);
CDXlist MakeReconnectEntry();
// [23, flags]: flags a QueueFolderListFlag combination, handed back with the answer.
CDXlist MakeFolderListEntry(int flags);
CDXlist MakeSetFolderPropEntry(const char* folder, QueuePropType type, const char* value);
// Item 3 holds the password sealed with the user's secret key (a byte block, never the clear
// text); store_exception when it cannot be sealed.
CDXlist MakeSetCredentialsEntry(const char* server, const char* user, const char* password, int logonFlags, int type);
// The clear password of a DX_IN_SET_CREDENTIALS entry's item 3; nothing when it cannot be
// opened (another user's key, or an altered entry).
std::optional<std::string> CredentialsEntryPassword(const CDXdata& item);

// ---- Output entries (code, token, ...) ----------------------------------------------------
// validity: the folder's UIDVALIDITY the UID is one of (-1: not known).
CDXlist MakeOutUidEntry(const char* entryId, const char* folder, int uid, int validity = -1);
// own: what the queue program proved of the message ("" for nothing: OwnCopies.h).
CDXlist MakeOutMessageEntry(const char* folder, int uid, const char* flags, const void* message, std::uint64_t size,
                            const char* folderEntryId, const std::string& own = {});
CDXlist MakeOutFlagsEntry(const char* folder, const char* flagList, const char* folderEntryId);
CDXlist MakeOutUidValidityEntry(const char* folder, int uidValidity, const char* folderEntryId);
CDXlist MakeOutAclsEntry(std::uint32_t token, const char* acl);
CDXlist MakeOutErrorEntry();  // [13, 0, "Unknown"]
CDXlist MakeOutFolderPropEntry(std::uint32_t token, const char* value);
// messageEntryId: the entry ID of the message a refused command carried, as item 7 (none: 7
// items, as entries of older versions are).
CDXlist MakeOutGeneralErrorEntry(std::uint32_t token, const char* item1, QueueImapError error, const char* text,
                                 QueueInCommand command, const char* folderEntryId,
                                 const char* messageEntryId = nullptr);
// [15, 0, "dummy", code, text, 22, "dummy"]
CDXlist MakeOutLoginFailureEntry(int code, const char* text);
// What an input entry no command could be made of still names, as far as its items can be
// read: its code (-1 for none), folder and folder entry ID. The failure's output entry carries
// them, so that the provider tells it as it tells a refused command of that folder.
struct EntryFolderItems {
  std::int32_t code = -1;
  std::string folder, folderEntryId;
};
EntryFolderItems ReadableFolderItems(const CDXlist& entry);
CDXlist MakeOutMessageByFileEntry(const char* folder, int uid, const char* flags, const std::string& bodyFile,
                                  const char* folderEntryId, const std::string& own = {});
// [19, 0, FolderList document, flags of the request]
CDXlist MakeOutFolderListEntry(const std::string& list, int flags);
// [18, 0, folder, uid, "SIZE LIMIT" or "SIZE 0 WORDS", header lines, folderEntryId]
CDXlist MakeOutMessageLeftEntry(const char* folder, std::uint32_t uid, std::uint64_t size, std::uint64_t limit,
                                const std::string& header, const char* folderEntryId, const std::string& words = "");
// [19, 0, msgEntryId, folder, copies that may still show, folderEntryId]
CDXlist MakeOutDeletionDoneEntry(const char* msgEntryId, const char* folder, int mayShow, const char* folderEntryId);

// ---- Rewrites of queued entries (each takes the store lock) --------------------------------
// After an append got the UID u (> 0) of the message entryId in folder, whose UIDVALIDITY is
// validity: queued DX_IN_SET_FLAG entries of that message take UID u under that validity,
// queued DX_IN_SYNC_IN_FOLDER entries of the folder whose LastSeen is at most u take u + 1;
// then the DX_OUT_UID entry is appended, all under one lock.
void ApplyAppendedUid(CDXMMapstore& store, const char* entryId, const char* folder, std::uint32_t uid,
                      std::int32_t validity = -1);
// Removes every queued append of msgEntryId (DX_IN_APPEND and DX_IN_APPEND_BY_FILE, EntryID
// compared byte for byte) and then deletes the removed entries' body files. Returns how many.
int RemoveQueuedAppends(CDXMMapstore& store, const char* msgEntryId);

// The on-disk format of a local message store: one SQLite database per store.
//
// Invariants a reader may rely on (format version 3):
//
//  1. Table store_info holds key 'magic' = the text "ArvolinLocalStore", key 'version' = 3 and
//     key 'uid' = the store's 16-byte UID, written once at creation and never changed. A
//     database without these rows is not a store and is refused as a whole.
//  2. Table objects holds every store object. Object 1 is the store itself (kind 0), object 2
//     the root folder. ids come from AUTOINCREMENT and are never reused, so an entry ID stays
//     dead once its object is deleted; a writer that hands out ids in a transaction it then
//     rolls back raises the 'objects' row of sqlite_sequence past them.
//       kind 1 folder:     parent = its parent folder (NULL only for the root); the folders
//                          form one tree under object 2; flags = the MAPI folder type
//                          (0 root, 1 generic, 2 search).
//       kind 2 message:    parent = its folder, or the attachment (kind 3) that embeds it;
//                          flags bit 0 = associated (folder-associated information), bit 1 =
//                          the MSGFLAG_READ bit of its stored PR_MESSAGE_FLAGS (kept by
//                          triggers on props).
//       kind 3 attachment: parent = its message; num = the attachment number (PR_ATTACH_NUM),
//                          unique within the message.
//       kind 4 recipient:  parent = its message; num = the row id (PR_ROWID), unique within
//                          the message.
//     Deleting an object deletes its subtree (foreign keys cascade, so a writer must run with
//     PRAGMA foreign_keys = ON) and, by a trigger on objects, the properties of each object gone.
//  3. Table props holds the stored properties, one row per (obj, id), keyed by the rowid
//     key = obj * 65536 + id: a property ID has one value and one type per object, an object's
//     properties are one range of keys. Version 1 files held props WITHOUT ROWID with
//     (obj, id) as the primary key and an ON DELETE CASCADE reference to objects; this version
//     moves such a file to the current layout when it first opens it, in one transaction.
//     type is the MAPI property type without MV_INSTANCE, plus 0x10000 (kInPieces) for a value
//     held in table pieces: then the value column holds its length in bytes (INTEGER), and its
//     bytes are the rows pos = key * 8192 + n (n = 0, 1, ...), each of kPieceBytes but the last,
//     deleted with the props row by a trigger. A PT_STRING8, PT_UNICODE or PT_BINARY value may
//     be held either way; version 3 writes its large ones in pieces (in one row, SQLite would
//     write the value's pages twice: zeros first, then the bytes), and values of version 2
//     files stay in their rows until they are written again. The value column holds INTEGER for
//     PT_I2, PT_LONG, PT_BOOLEAN, PT_I8, PT_CURRENCY and PT_SYSTIME (FILETIME as a 64-bit
//     count); REAL for PT_FLOAT, PT_DOUBLE and PT_APPTIME; BLOB for PT_STRING8 (bytes in the ANSI code page, no terminator),
//     PT_UNICODE (UTF-16LE, no terminator), PT_BINARY and PT_CLSID (16 bytes); multi-valued
//     types as a BLOB of a 32-bit little-endian count followed by the elements, fixed-size
//     elements in their little-endian form and variable ones as a 32-bit length and the
//     bytes. PT_ERROR, PT_OBJECT and PT_NULL are never stored. What follows from the objects
//     table is not stored either: an object's own entry ID, record and instance keys, parent
//     and store entry IDs, object type, folder counts. A message's PR_MESSAGE_SIZE,
//     PR_HASATTACH and the attachment bit of PR_MESSAGE_FLAGS are stored as of its last save.
//  4. Table names maps named properties to property IDs: id in 0x8000..0xFFFE, unique; a
//     (guid, kind, lid, name) tuple maps to one id for the life of the file; kind 0 is
//     MNID_ID (lid set, name empty), kind 1 MNID_STRING (name in UTF-8, lid 0).
//  5. Table folder_counts holds one row per folder: its normal messages, the unread ones among
//     them and its associated messages. Triggers on objects keep it exact in every transaction.
//  6. Table receive_folders maps a message class prefix (compared without regard to case)
//     to a folder; the empty class is the default.
//  7. Table search_criteria holds a search folder's restriction and container list as
//     encoded blobs (see restriction_codec.h).
//  8. Every change of the store is made inside one SQLite transaction, so after a crash a
//     message, folder or property set is found either as before or as after the change. A
//     batch of saves is one transaction: after a crash it is found whole or not at all. The
//     file runs in WAL mode: its "-wal" file belongs to it and must travel with it.
//
// Entry IDs of objects: 4 flag bytes (0), the store's 16-byte UID, the object id as 8 bytes
// little-endian (28 bytes). The store's own entry ID follows the wrapped-store layout that
// the provider reads: the store path as a zero-terminated text from byte 53.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pst/sqlite_db.h"

namespace pst {

using StoreUid = std::array<std::uint8_t, 16>;
using ObjectId = std::int64_t;

enum class Kind : int { Store = 0, Folder = 1, Message = 2, Attachment = 3, Recipient = 4 };

constexpr ObjectId kStoreObject = 1;
constexpr ObjectId kRootFolder = 2;
constexpr int kFormatVersion = 3;
// The oldest version this one opens; an older file is moved to the current layout at its open.
constexpr int kFirstFormatVersion = 1;
// A props row whose value is held in table pieces (invariant 3).
constexpr std::int64_t kInPieces = 0x10000;
constexpr std::int64_t kPieceSlots = 8192;  // pieces a value may have: its rows' range
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// What the write-ahead log keeps of its file once a save larger than this has been checkpointed:
// a large mail's save would otherwise hold its size on the disk a second time until the store
// closes. Everyday saves stay well below it (the log is checkpointed every thousand pages).
constexpr std::int64_t kLogSizeLimit = std::int64_t{16} << 20;
constexpr std::size_t kObjectEntryIdSize = 28;
constexpr std::size_t kStorePathOffset = 53;

// The PST provider's UID, answered as PR_MDB_PROVIDER of the store.
inline constexpr std::uint8_t kPstProviderUid[16] = {0x4E, 0x49, 0x54, 0x41, 0xF9, 0xBF, 0xB8, 0x01,
                                                     0x00, 0xAA, 0x00, 0x37, 0xD9, 0x6E, 0x00, 0x00};
// The store-wrapping provider UID at offset 4 of a wrapped store entry ID.
inline constexpr std::uint8_t kStoreWrapUid[16] = {0x38, 0xA1, 0xBB, 0x10, 0x05, 0xE5, 0x10, 0x1A,
                                                   0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2};

// Creates the schema in an empty database (inside the caller's transaction).
void createSchema(Database& db, const StoreUid& uid);
// Checks magic and version and returns the store UID (and the version, where asked); throws
// DbError(SQLITE_NOTADB) otherwise.
StoreUid readStoreInfo(Database& db, int* version = nullptr);
// Applies per-connection settings (foreign keys, journal) for a file or ":memory:".
void configureConnection(Database& db, bool inMemory);
// Moves a file of an older version to the current layout (one transaction; the caller has set
// the connection up).
void moveToCurrentLayout(Database& db);

std::string makeObjectEntryId(const StoreUid& uid, ObjectId id);
// The object id of an entry ID of this store, or nothing when it is not one.
std::optional<ObjectId> parseObjectEntryId(const StoreUid& uid, std::string_view eid);
// The store's entry ID with the path at byte 53.
std::string makeStoreEntryId(const std::string& path);
// The path carried by a wrapped store entry ID, or nothing when the layout does not fit.
std::optional<std::string> pathFromStoreEntryId(std::string_view eid);

}  // namespace pst

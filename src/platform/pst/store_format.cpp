#include "platform/pst/store_format.h"

#include <cstring>
#include <string>

namespace pst {

namespace {
constexpr const char* kMagic = "ArvolinLocalStore";

// props and what keeps it: the objects it belongs to, and the read flag of messages.
constexpr const char* kPropsTable = R"SQL(
CREATE TABLE props(
  key INTEGER PRIMARY KEY CHECK(key = obj * 65536 + id),
  obj INTEGER NOT NULL,
  id INTEGER NOT NULL CHECK(id BETWEEN 0 AND 65535),
  type INTEGER NOT NULL,
  value);
CREATE TRIGGER object_props_removed AFTER DELETE ON objects BEGIN
  DELETE FROM props WHERE key BETWEEN OLD.id * 65536 AND OLD.id * 65536 + 65535;
END;
)SQL";

// These mirror bit 1 of property 3591 into bit 2 of the flags of a message object (kind 2), which
// message_changed then counts as read; a non-integer value clears the bit. Example: value 5 sets
// flags bit 2, value 4 clears it, and deleting the property clears it too.
constexpr const char* kPropsTriggers = R"SQL(
CREATE TRIGGER read_flag_set AFTER INSERT ON props WHEN NEW.id = 3591 BEGIN
  UPDATE objects SET flags = (flags & ~2) | (CASE WHEN typeof(NEW.value) = 'integer' AND (NEW.value & 1) THEN 2 ELSE 0 END)
    WHERE id = NEW.obj AND kind = 2;
END;
CREATE TRIGGER read_flag_updated AFTER UPDATE ON props WHEN NEW.id = 3591 BEGIN
  UPDATE objects SET flags = (flags & ~2) | (CASE WHEN typeof(NEW.value) = 'integer' AND (NEW.value & 1) THEN 2 ELSE 0 END)
    WHERE id = NEW.obj AND kind = 2;
END;
CREATE TRIGGER read_flag_removed AFTER DELETE ON props WHEN OLD.id = 3591 BEGIN
  UPDATE objects SET flags = flags & ~2 WHERE id = OLD.obj AND kind = 2;
END;
)SQL";

// Its numbers are kInPieces and kPieceSlots.
constexpr const char* kPiecesTable = R"SQL(
CREATE TABLE pieces(
  pos INTEGER PRIMARY KEY,
  data BLOB NOT NULL);
CREATE TRIGGER props_pieces_removed AFTER DELETE ON props WHEN OLD.type >= 65536 BEGIN
  DELETE FROM pieces WHERE pos BETWEEN OLD.key * 8192 AND OLD.key * 8192 + 8191;
END;
)SQL";
// The trigger's type >= 65536 and its range key * 8192 to key * 8192 + 8191 are literals in the
// SQL, so this ties them to the constants the C++ side uses for pieces.
static_assert(kInPieces == 65536 && kPieceSlots == 8192);

// In objects.flags, bit 1 marks an associated message and bit 2 a read one; a folder counts unread
// only among its non-associated messages. Example: flags 0 adds 1 to messages and unread, flags 2
// adds 1 to messages only, and flags 1 or 3 adds 1 to associated only. AUTOINCREMENT keeps SQLite
// from reusing the id of a deleted object.
constexpr const char* kSchema = R"SQL(
CREATE TABLE store_info(key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE objects(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  parent INTEGER REFERENCES objects(id) ON DELETE CASCADE,
  num INTEGER NOT NULL DEFAULT 0,
  flags INTEGER NOT NULL DEFAULT 0);
CREATE INDEX objects_parent ON objects(parent, kind);
CREATE TABLE names(
  id INTEGER PRIMARY KEY CHECK(id BETWEEN 32768 AND 65534),
  guid BLOB NOT NULL,
  kind INTEGER NOT NULL,
  lid INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  UNIQUE(guid, kind, lid, name));
CREATE TABLE receive_folders(
  class TEXT PRIMARY KEY COLLATE NOCASE,
  folder INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE);
CREATE TABLE folder_counts(
  folder INTEGER PRIMARY KEY REFERENCES objects(id) ON DELETE CASCADE,
  messages INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0,
  associated INTEGER NOT NULL DEFAULT 0);
CREATE TRIGGER folder_added AFTER INSERT ON objects WHEN NEW.kind = 1 BEGIN
  INSERT INTO folder_counts(folder) VALUES(NEW.id);
END;
CREATE TRIGGER message_added AFTER INSERT ON objects WHEN NEW.kind = 2 BEGIN
  UPDATE folder_counts SET messages = messages + ((NEW.flags & 1) = 0), associated = associated + (NEW.flags & 1),
    unread = unread + ((NEW.flags & 3) = 0) WHERE folder = NEW.parent;
END;
CREATE TRIGGER message_removed AFTER DELETE ON objects WHEN OLD.kind = 2 BEGIN
  UPDATE folder_counts SET messages = messages - ((OLD.flags & 1) = 0), associated = associated - (OLD.flags & 1),
    unread = unread - ((OLD.flags & 3) = 0) WHERE folder = OLD.parent;
END;
CREATE TRIGGER message_changed AFTER UPDATE OF parent, flags ON objects WHEN NEW.kind = 2 BEGIN
  UPDATE folder_counts SET messages = messages - ((OLD.flags & 1) = 0), associated = associated - (OLD.flags & 1),
    unread = unread - ((OLD.flags & 3) = 0) WHERE folder = OLD.parent;
  UPDATE folder_counts SET messages = messages + ((NEW.flags & 1) = 0), associated = associated + (NEW.flags & 1),
    unread = unread + ((NEW.flags & 3) = 0) WHERE folder = NEW.parent;
END;
CREATE TABLE search_criteria(
  folder INTEGER PRIMARY KEY REFERENCES objects(id) ON DELETE CASCADE,
  restriction BLOB,
  containers BLOB,
  flags INTEGER NOT NULL DEFAULT 0);
)SQL";
}  // namespace

void configureConnection(Database& db, bool inMemory) {
  // SQLite keeps foreign_keys per connection, so every open must set it for the ON DELETE CASCADE
  // clauses to delete children, counts and receive folders.
  db.exec("PRAGMA foreign_keys = ON");
  if (!inMemory) {
    // WAL with synchronous=NORMAL: a killed process never loses a committed save and never
    // leaves half of one; a power cut may lose the last few commits but not atomicity.
    // FULL would cost one fsync per saved message.
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    // Caps the size at which the WAL file is left after a checkpoint, so the file does not keep
    // its largest size for good.
    db.exec(("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit)).c_str());
  }
}

// kSchema runs first because the trigger in kPropsTable is declared on objects, which must already
// exist. Inserting object 2 (kind 1) fires folder_added, so that root folder gets its
// folder_counts row.
void createSchema(Database& db, const StoreUid& uid) {
  db.exec(kSchema);
  db.exec(kPropsTable);
  db.exec(kPropsTriggers);
  db.exec(kPiecesTable);
  auto ins = db.prepare("INSERT INTO store_info(key, value) VALUES(?, ?)");
  ins.bindText(1, "magic").bindText(2, kMagic).run();
  ins.bindText(1, "version").bind(2, std::int64_t{kFormatVersion}).run();
  ins.bindText(1, "uid").bindBlob(2, uid.data(), uid.size()).run();
  db.prepare("INSERT INTO objects(id, kind, parent) VALUES(1, 0, NULL)").run();
  db.prepare("INSERT INTO objects(id, kind, parent, flags) VALUES(2, 1, NULL, 0)").run();
}

// Keys other than the three are ignored. A uid that is not exactly 16 bytes leaves uid empty, so
// the file is refused as not a store.
StoreUid readStoreInfo(Database& db, int* versionOut) {
  std::string magic;
  std::int64_t version = -1;
  std::optional<StoreUid> uid;
  try {
    auto q = db.prepare("SELECT key, value FROM store_info");
    while (q.step()) {
      auto key = q.bytes(0);
      if (key == "magic") {
        magic = std::string(q.bytes(1));
      } else if (key == "version") {
        version = q.int64(1);
      } else if (key == "uid") {
        auto b = q.bytes(1);
        if (b.size() == 16) {
          StoreUid u{};
          std::memcpy(u.data(), b.data(), 16);
          uid = u;
        }
      }
    }
  } catch (const DbError& e) {
    // A missing table means some other SQLite database: not a store.
    if ((e.code() & 0xFF) == SQLITE_ERROR) throw DbError(SQLITE_NOTADB, "not a local store");
    throw;
  }
  if (magic != kMagic || version < kFirstFormatVersion || version > kFormatVersion || !uid)
    throw DbError(SQLITE_NOTADB, "not a local store");
  if (versionOut) *versionOut = static_cast<int>(version);
  return *uid;
}

// Version 1 gets its props table rebuilt; every older version gets the pieces table, and version 2
// gets nothing else.
void moveToCurrentLayout(Database& db) {
  // One transaction: a move cut short leaves the file as it was. Another process may have moved
  // it since this one read the version.
  Transaction t(db);
  int version = 0;
  readStoreInfo(db, &version);
  if (version == kFormatVersion) return;
  if (version == 1) {
    // Its triggers go first: their names are taken again, and the copy should not run them.
    db.exec(R"SQL(
DROP TRIGGER read_flag_set;
DROP TRIGGER read_flag_updated;
DROP TRIGGER read_flag_removed;
ALTER TABLE props RENAME TO props_v1;
)SQL");
    db.exec(kPropsTable);
    // The copy builds each key from its object and property, for example obj 3 and id 55 give 3 *
    // 65536 + 55 = 196663, which the new CHECK requires.
    db.exec("INSERT INTO props(key, obj, id, type, value) SELECT obj * 65536 + id, obj, id, type, value FROM props_v1; "
            "DROP TABLE props_v1");
    db.exec(kPropsTriggers);
  }
  // Version 2's large values stay in their rows, which this version reads as well.
  db.exec(kPiecesTable);
  db.prepare("UPDATE store_info SET value = ? WHERE key = 'version'").bind(1, std::int64_t{kFormatVersion}).run();
  t.commit();
}

// Bytes 0 to 3 stay zero, bytes 4 to 19 hold the uid, and bytes 20 to 27 hold the id, low byte
// first. Example: id 258 puts 0x02 at byte 20 and 0x01 at byte 21.
std::string makeObjectEntryId(const StoreUid& uid, ObjectId id) {
  std::string e(kObjectEntryIdSize, '\0');
  std::memcpy(e.data() + 4, uid.data(), 16);
  auto v = static_cast<std::uint64_t>(id);
  for (int i = 0; i < 8; ++i) e[20 + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return e;
}

std::optional<ObjectId> parseObjectEntryId(const StoreUid& uid, std::string_view eid) {
  // The flag bytes are not compared: MAPI sets them per holder (short-term, read-only ...).
  if (eid.size() != kObjectEntryIdSize || std::memcmp(eid.data() + 4, uid.data(), 16) != 0) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(eid[20 + i])) << (8 * i);
  // Id 0 and values above INT64_MAX are refused rather than returned.
  if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<ObjectId>(v);
}

// A fixed header of kStorePathOffset zero-filled bytes holds two uids and a NUL-terminated library
// name at byte 22, followed by the path and one closing NUL.
std::string makeStoreEntryId(const std::string& path) {
  std::string e(kStorePathOffset, '\0');
  std::memcpy(e.data() + 4, kStoreWrapUid, 16);
  std::memcpy(e.data() + 22, "mspst.dll", 10);
  std::memcpy(e.data() + 36, kPstProviderUid, 16);
  e += path;
  e.push_back('\0');
  return e;
}

std::optional<std::string> pathFromStoreEntryId(std::string_view eid) {
  // The bytes of the library name are not compared. At least one byte must follow the header, and
  // the path ends at the first NUL, so an ID whose path starts with NUL yields an empty path.
  if (eid.size() <= kStorePathOffset || std::memcmp(eid.data() + 4, kStoreWrapUid, 16) != 0 ||
      std::memcmp(eid.data() + 36, kPstProviderUid, 16) != 0)
    return std::nullopt;
  auto rest = eid.substr(kStorePathOffset);
  auto nul = rest.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, nul));
}

}  // namespace pst

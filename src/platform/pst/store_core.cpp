#include "platform/pst/store_core.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace pst {

namespace {

constexpr std::uint16_t kTypeMask = 0xFFFF;
constexpr std::uint16_t kFirstNamedId = 0x8000;
constexpr std::uint16_t kLastNamedId = 0xFFFE;
// The value types whose large values a message may leave in the file until they are read.
constexpr std::uint16_t kString8 = 0x001E, kUnicode = 0x001F, kBinary = 0x0102;
// The piece a large value is written or read in: big enough that a piece costs little more
// than its pages, small enough not to count beside the value.
constexpr std::size_t kPiece = kPieceBytes;

bool largeKind(std::uint16_t type) { return type == kString8 || type == kUnicode || type == kBinary; }

StoreUid newUid() {
  std::random_device rd;
  StoreUid u{};
  for (std::size_t k = 0; k < u.size(); k += 4) {
    std::uint32_t v = rd();
    std::memcpy(u.data() + k, &v, 4);
  }
  return u;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

MessageNode cloneMessage(const MessageNode& m) {
  MessageNode c;
  c.props = m.props;
  c.spooled = m.spooled;
  c.recipients = m.recipients;
  c.associated = m.associated;
  for (const auto& [num, a] : m.attachments) c.attachments.emplace(num, cloneAttach(a));
  return c;
}

AttachNode cloneAttach(const AttachNode& a) {
  AttachNode c;
  c.props = a.props;
  c.spooled = a.spooled;
  if (a.embedded) c.embedded = std::make_shared<MessageNode>(cloneMessage(*a.embedded));
  c.inFile = a.inFile;
  c.inFileOf = a.inFileOf;
  return c;
}

StoreCore::StoreCore(const std::string& path, bool create) : path_(path) {
  bool inMemory = path == ":memory:";
  if (!inMemory && !create && !fileExists(path)) throw DbError(SQLITE_CANTOPEN, "no store at " + path);
  db_ = Database(path, create || inMemory);
  db_.exec("PRAGMA foreign_keys = ON");
  bool empty = false;
  {
    // A file that SQLite cannot read at all fails here with SQLITE_NOTADB.
    auto q = db_.prepare("SELECT count(*) FROM sqlite_master");
    q.step();
    empty = q.int64(0) == 0;
  }
  if (empty && (create || inMemory)) {
    configureConnection(db_, inMemory);
    Transaction t(db_);
    uid_ = newUid();
    createSchema(db_, uid_);
    t.commit();
    created_ = true;
  } else {
    // Only a proven store gets its journal mode changed.
    int version = 0;
    uid_ = readStoreInfo(db_, &version);
    configureConnection(db_, inMemory);
    if (version != kFormatVersion) moveToCurrentLayout(db_);
  }
}

std::optional<ObjectRow> StoreCore::object(ObjectId id) {
  auto q = db_.cached("SELECT kind, parent, num, flags FROM objects WHERE id = ?");
  q->bind(1, id);
  if (!q->step()) return std::nullopt;
  ObjectRow r;
  r.id = id;
  r.kind = static_cast<Kind>(q->int64(0));
  if (!q->isNull(1)) r.parent = q->int64(1);
  r.num = q->int64(2);
  r.flags = q->int64(3);
  return r;
}

std::vector<ObjectRow> StoreCore::children(ObjectId parent, Kind kind) {
  auto q = db_.cached("SELECT id, num, flags FROM objects WHERE parent = ? AND kind = ? ORDER BY id");
  q->bind(1, parent).bind(2, static_cast<std::int64_t>(kind));
  std::vector<ObjectRow> out;
  while (q->step()) {
    ObjectRow r;
    r.id = q->int64(0);
    r.kind = kind;
    r.parent = parent;
    r.num = q->int64(1);
    r.flags = q->int64(2);
    out.push_back(r);
  }
  return out;
}

bool StoreCore::isAncestor(ObjectId ancestor, ObjectId id) {
  // Bounded walk: a damaged file with a parent cycle must not loop forever.
  for (int depth = 0; depth < 10000; ++depth) {
    if (id == ancestor) return true;
    auto r = object(id);
    if (!r || !r->parent) return false;
    id = *r->parent;
  }
  throw DbError(SQLITE_CORRUPT, "folder tree has a cycle");
}

PropMap StoreCore::loadProps(ObjectId id) {
  // A large value read with its row would be in SQLite's memory and then in ours.
  LargeValues large;
  PropMap out = loadProps(id, large);
  for (const auto& [pid, v] : large)
    if (auto p = readLarge(id, pid)) out[pid] = std::move(*p);
  return out;
}

PropMap StoreCore::loadProps(ObjectId id, const std::vector<std::uint16_t>& ids) {
  PropMap out;
  for (std::uint16_t pid : ids)
    if (!out.count(pid))
      if (auto p = loadProp(id, pid)) out[pid] = std::move(*p);
  return out;
}

PropMap StoreCore::loadProps(ObjectId id, LargeValues& leftOut) {
  auto q = db_.cached(
      "SELECT id, type, CASE WHEN type >= 65536 OR length(value) >= ?2 THEN NULL ELSE value END, "
      "CASE WHEN type >= 65536 THEN value ELSE length(value) END FROM props "
      "WHERE key BETWEEN ?1 * 65536 AND ?1 * 65536 + 65535");
  q->bind(1, id).bind(2, static_cast<std::int64_t>(kLargeValue));
  PropMap out;
  std::vector<std::uint16_t> later;
  while (q->step()) {
    auto pid = static_cast<std::uint16_t>(q->int64(0));
    auto type = static_cast<std::uint16_t>(q->int64(1) & kTypeMask);
    const std::uint32_t tag = (static_cast<std::uint32_t>(pid) << 16) | type;
    if (!q->isNull(2))
      out[pid] = readValue(*q, 2, tag);
    else if (type == kString8 || type == kUnicode || type == kBinary)
      leftOut[pid] = LargeValue{tag, static_cast<std::size_t>(q->int64(3))};
    else
      later.push_back(pid);
  }
  for (std::uint16_t pid : later)
    if (auto p = loadProp(id, pid)) out[pid] = std::move(*p);
  return out;
}

std::optional<Prop> StoreCore::loadProp(ObjectId id, std::uint16_t propId) { return readLarge(id, propId); }

std::optional<Prop> StoreCore::loadPropRow(ObjectId id, std::uint16_t propId) {
  auto q = db_.cached("SELECT type, value FROM props WHERE key = ?1 * 65536 + ?2");
  q->bind(1, id).bind(2, std::int64_t{propId});
  if (!q->step()) return std::nullopt;
  auto type = static_cast<std::uint16_t>(q->int64(0) & kTypeMask);
  return readValue(*q, 1, (static_cast<std::uint32_t>(propId) << 16) | type);
}

PropMap StoreCore::loadRowProps(ObjectId id, std::size_t cut) {
  // substr() reads the whole value before it cuts; a large one is cut through a blob handle.
  auto q = db_.cached(
      "SELECT id, type, CASE WHEN type >= 65536 THEN NULL WHEN length(value) <= ?2 THEN value "
      "WHEN (type & 4096) != 0 THEN NULL WHEN typeof(value) = 'blob' AND length(value) >= ?3 THEN NULL "
      "ELSE substr(value, 1, ?2) END, (type & 4096) = 0, CASE WHEN type >= 65536 THEN value ELSE length(value) END "
      "FROM props WHERE key BETWEEN ?1 * 65536 AND ?1 * 65536 + 65535");
  q->bind(1, id).bind(2, static_cast<std::int64_t>(cut)).bind(3, static_cast<std::int64_t>(kLargeValue));
  PropMap out;
  struct Cut {
    std::uint32_t tag;
    bool inPieces;
    std::uint64_t size;
  };
  std::vector<Cut> large;
  while (q->step()) {
    auto pid = static_cast<std::uint16_t>(q->int64(0));
    auto type = static_cast<std::uint16_t>(q->int64(1) & kTypeMask);
    const std::uint32_t tag = (static_cast<std::uint32_t>(pid) << 16) | type;
    if (!q->isNull(2))
      out[pid] = readValue(*q, 2, tag);
    else if (q->int64(3) != 0)
      large.push_back({tag, q->int64(1) >= kInPieces, static_cast<std::uint64_t>(q->int64(4))});
  }
  for (const Cut& c : large) {
    Prop p;
    p.tag = c.tag;
    p.b = readPrefix(id * 65536 + propIdOf(c.tag), c.inPieces, c.size, cut);
    out[propIdOf(c.tag)] = std::move(p);
  }
  return out;
}

std::optional<Prop> StoreCore::loadPropPrefix(ObjectId id, std::uint16_t propId, std::size_t cut) {
  auto q = db_.cached(
      "SELECT type, CASE WHEN type >= 65536 OR (typeof(value) = 'blob' AND length(value) >= ?4) THEN NULL "
      "ELSE substr(value, 1, ?3) END, CASE WHEN type >= 65536 THEN value ELSE length(value) END "
      "FROM props WHERE key = ?1 * 65536 + ?2");
  q->bind(1, id).bind(2, std::int64_t{propId}).bind(3, static_cast<std::int64_t>(cut));
  q->bind(4, static_cast<std::int64_t>(std::max(cut + 1, kLargeValue)));
  if (!q->step()) return std::nullopt;
  auto type = static_cast<std::uint16_t>(q->int64(0) & kTypeMask);
  const std::uint32_t tag = (static_cast<std::uint32_t>(propId) << 16) | type;
  if (!q->isNull(1)) return readValue(*q, 1, tag);
  const bool inPieces = q->int64(0) >= kInPieces;
  const auto size = static_cast<std::uint64_t>(q->int64(2));
  q->reset();
  Prop p;
  p.tag = tag;
  p.b = readPrefix(id * 65536 + propId, inPieces, size, cut);
  return p;
}

std::string StoreCore::readPrefix(std::int64_t key, bool inPieces, std::uint64_t size, std::size_t cut) {
  std::string b(static_cast<std::size_t>(std::min<std::uint64_t>(cut, size)), '\0');
  readStored(key, inPieces, b.data(), b.size(), 0);
  return b;
}

void StoreCore::readStored(std::int64_t key, bool inPieces, void* out, std::size_t n, std::uint64_t at) {
  auto* to = static_cast<char*>(out);
  if (!inPieces) {
    Blob blob(db_, "props", "value", key, false);
    for (std::size_t done = 0; done < n; done += kPiece) blob.read(to + done, std::min(kPiece, n - done), at + done);
    return;
  }
  std::optional<Blob> piece;
  while (n > 0) {
    const std::int64_t pos = key * kPieceSlots + static_cast<std::int64_t>(at / kPieceBytes);
    const auto from = static_cast<std::size_t>(at % kPieceBytes);
    const std::size_t take = std::min(n, kPieceBytes - from);
    if (piece)
      piece->reopen(pos);
    else
      piece.emplace(db_, "pieces", "data", pos, false);
    piece->read(to, take, from);
    to += take;
    at += take;
    n -= take;
  }
}

void StoreCore::dropPieces(std::int64_t key) {
  db_.cached("DELETE FROM pieces WHERE pos BETWEEN ?1 * 8192 AND ?1 * 8192 + 8191")->bind(1, key).run();
}

bool StoreCore::piecewise(const Prop& p) const { return p.b.size() >= kLargeValue && largeKind(propTypeOf(p.tag)); }

namespace {

// A value held in memory, handed on in place.
std::string_view inMemory(const std::string& b, std::uint64_t at, std::size_t n) {
  return std::string_view(b).substr(static_cast<std::size_t>(at), n);
}

}  // namespace

void StoreCore::writeLarge(ObjectId id, std::uint32_t tag, std::uint64_t size, const PieceSource& piece, bool replace) {
  // In pieces: SQLite would build one row of the whole value in memory beside the caller's, and
  // a zero value filled in place afterwards has its pages written twice.
  if (size > static_cast<std::uint64_t>(kPieceSlots) * kPieceBytes)
    throw DbError(SQLITE_TOOBIG, "a value larger than the store holds");
  const std::int64_t key = id * 65536 + propIdOf(tag);
  if (replace) deleteProp(id, propIdOf(tag));  // its pieces with it
  db_.cached("INSERT INTO props(key, obj, id, type, value) VALUES(?1 * 65536 + ?2, ?1, ?2, ?3, ?4)")
      ->bind(1, id)
      .bind(2, std::int64_t{propIdOf(tag)})
      .bind(3, std::int64_t{propTypeOf(tag)} | kInPieces)
      .bind(4, static_cast<std::int64_t>(size))
      .run();
  auto put = db_.cached("INSERT INTO pieces(pos, data) VALUES(?, ?)");
  std::string buf;
  std::int64_t pos = key * kPieceSlots;
  for (std::uint64_t at = 0; at < size; at += kPiece, ++pos) {
    std::string_view p = piece(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at)), buf);
    put->bind(1, pos).bindBlobInPlace(2, p).run();
  }
}

void StoreCore::insertSpooled(ObjectId id, const std::vector<const SpooledValue*>& values) {
  for (const SpooledValue* v : values) {
    if (spooledLast_)
      spooledLast_->emplace_back(id, v);
    else
      writeSpooled(id, *v);
  }
}

void StoreCore::writeSpooled(ObjectId id, const SpooledValue& v) {
  writeLarge(
      id, v.tag, v.size,
      [&v](std::uint64_t at, std::size_t n, std::string& buf) {
        buf.resize(n);
        if (int e = v.spool->read(buf.data(), n, at))
          throw DbError(SQLITE_IOERR, std::string("a value's spool cannot be read: ") + std::strerror(e));
        return std::string_view(buf);
      },
      false);
}

std::optional<Prop> StoreCore::readLarge(ObjectId id, std::uint16_t propId) {
  // length() and typeof() do not read the value itself: a small one comes with the row, a
  // large one through a blob handle into the caller's buffer.
  auto q = db_.cached(
      "SELECT type, CASE WHEN type >= 65536 OR (length(value) >= ?3 AND typeof(value) = 'blob') THEN NULL ELSE value END, "
      "rowid, CASE WHEN type >= 65536 THEN value ELSE length(value) END FROM props WHERE key = ?1 * 65536 + ?2");
  q->bind(1, id).bind(2, std::int64_t{propId}).bind(3, static_cast<std::int64_t>(kLargeValue));
  if (!q->step()) return std::nullopt;
  const auto type = static_cast<std::uint16_t>(q->int64(0) & kTypeMask);
  const std::uint32_t tag = (static_cast<std::uint32_t>(propId) << 16) | type;
  if (!q->isNull(1)) return readValue(*q, 1, tag);
  if (!largeKind(type)) {
    q->reset();
    return loadPropRow(id, propId);
  }
  const auto size = static_cast<std::size_t>(q->int64(3));
  if (type == kUnicode && size % 2) throw DbError(SQLITE_CORRUPT, "odd-sized text in the store");
  const std::int64_t rowid = q->int64(2);
  const bool inPieces = q->int64(0) >= kInPieces;
  q->reset();
  Prop p;
  p.tag = tag;
  p.b.resize(size);
  readStored(rowid, inPieces, p.b.data(), size, 0);
  return p;
}

std::size_t StoreCore::readPiece(ObjectId id, std::uint16_t propId, void* out, std::size_t n, std::uint64_t at) {
  auto q = db_.cached(
      "SELECT key, CASE WHEN type >= 65536 THEN value ELSE length(value) END, type >= 65536 FROM props "
      "WHERE key = ?1 * 65536 + ?2 AND (type >= 65536 OR typeof(value) = 'blob')");
  q->bind(1, id).bind(2, std::int64_t{propId});
  if (!q->step()) throw DbError(SQLITE_NOTFOUND, "value no longer stored");
  const std::int64_t rowid = q->int64(0);
  const auto size = static_cast<std::uint64_t>(q->int64(1));
  const bool inPieces = q->int64(2) != 0;
  q->reset();
  if (at >= size || n == 0) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at));
  readStored(rowid, inPieces, out, n, at);
  return n;
}

void StoreCore::replaceProps(ObjectId id, const PropMap& props, const std::set<std::uint16_t>& asStored,
                             const SpooledValues& spooled) {
  // A save of a stored object mostly changes a few of its properties (a mark, a UID): only the
  // rows that differ are written, which spares the index and the triggers the rest. Large
  // values are not read for the comparison unless they may have changed: a body read back at
  // every save would be in memory twice more.
  PropMap stored;
  std::map<std::uint16_t, std::uint32_t> large;  // stored large values: their tags
  {
    auto q = db_.cached(
        "SELECT id, type, CASE WHEN type >= 65536 OR length(value) >= ?2 THEN NULL ELSE value END FROM props "
        "WHERE key BETWEEN ?1 * 65536 AND ?1 * 65536 + 65535");
    q->bind(1, id).bind(2, static_cast<std::int64_t>(kLargeValue));
    while (q->step()) {
      auto pid = static_cast<std::uint16_t>(q->int64(0));
      auto tag = (static_cast<std::uint32_t>(pid) << 16) | static_cast<std::uint16_t>(q->int64(1) & kTypeMask);
      if (q->isNull(2))
        large[pid] = tag;
      else
        stored[pid] = readValue(*q, 2, tag);
    }
  }
  std::vector<const Prop*> changed;  // in the caller's map: a large value is not copied
  auto remove = [&](std::uint16_t pid) {
    db_.cached("DELETE FROM props WHERE key = ?1 * 65536 + ?2")->bind(1, id).bind(2, std::int64_t{pid}).run();
  };
  auto same = [](const Prop& o, const Prop& p) {
    return o.tag == p.tag && o.i == p.i && std::memcmp(&o.d, &p.d, sizeof o.d) == 0 && o.b == p.b && o.mv == p.mv;
  };
  for (const auto& [pid, p] : props) {
    if (!isStorableType(propTypeOf(p.tag))) continue;
    if (auto old = stored.find(pid); old != stored.end()) {
      const bool unchanged = same(old->second, p);
      stored.erase(old);
      if (unchanged) continue;
      remove(pid);
    } else if (auto big = large.find(pid); big != large.end()) {
      bool unchanged = big->second == p.tag && p.b.size() >= kLargeValue && asStored.count(pid);
      if (!unchanged && big->second == p.tag) {
        auto old = loadProp(id, pid);
        unchanged = old && same(*old, p);
      }
      large.erase(big);
      if (unchanged) continue;
      remove(pid);
    }
    changed.push_back(&p);
  }
  // A spooled value is the same as the stored one only when the caller knows it was saved.
  std::vector<const SpooledValue*> changedSpooled;
  for (const auto& [pid, v] : spooled) {
    if (auto big = large.find(pid); big != large.end()) {
      const bool unchanged = big->second == v.tag && asStored.count(pid);
      large.erase(big);
      if (unchanged) continue;
      remove(pid);
    } else if (auto old = stored.find(pid); old != stored.end()) {
      stored.erase(old);
      remove(pid);
    }
    changedSpooled.push_back(&v);
  }
  for (const auto& gone : stored) remove(gone.first);
  // A large value the caller left in the file (listed as stored, not in props) stays.
  for (const auto& gone : large)
    if (!asStored.count(gone.first)) remove(gone.first);
  insertProps(id, changed);
  insertSpooled(id, changedSpooled);
}

void StoreCore::insertProps(ObjectId id, const PropMap& props, const SpooledValues& spooled) {
  std::vector<const Prop*> all;
  all.reserve(props.size());
  for (const auto& [pid, p] : props) all.push_back(&p);
  insertProps(id, all);
  std::vector<const SpooledValue*> fromSpools;
  for (const auto& [pid, v] : spooled) fromSpools.push_back(&v);
  insertSpooled(id, fromSpools);
}

void StoreCore::insertProps(ObjectId id, const std::vector<const Prop*>& props) {
  // Several rows a statement: most of an insert's cost is the statement's run, not its row.
  constexpr std::size_t kRowsPerInsert = 16;
  // A large value is written a piece at a time: SQLite would copy each row of a multi-row insert
  // into registers before it builds the record.
  std::vector<const Prop*> rows;
  rows.reserve(props.size());
  for (const Prop* value : props) {
    const Prop& p = *value;
    if (!isStorableType(propTypeOf(p.tag))) continue;
    if (piecewise(p))
      writeLarge(id, p.tag, p.b.size(), [&p](std::uint64_t at, std::size_t n, std::string&) { return inMemory(p.b, at, n); },
                 false);
    else
      rows.push_back(&p);
  }
  for (std::size_t at = 0; at < rows.size();) {
    std::size_t n = std::min(kRowsPerInsert, rows.size() - at);
    auto& sql = insertSql_[n - 1];
    if (sql.empty()) {
      sql = "INSERT INTO props(key, obj, id, type, value) VALUES";
      for (std::size_t k = 0; k < n; ++k) {
        const std::string o = "?" + std::to_string(4 * k + 1), i = "?" + std::to_string(4 * k + 2);
        sql += (k ? ", (" : "(") + o + " * 65536 + " + i + ", " + o + ", " + i + ", ?" + std::to_string(4 * k + 3) +
               ", ?" + std::to_string(4 * k + 4) + ")";
      }
    }
    auto ins = db_.cached(sql);
    for (std::size_t k = 0; k < n; ++k) {
      const Prop& p = *rows[at + k];
      int col = static_cast<int>(4 * k);
      ins->bind(col + 1, id).bind(col + 2, std::int64_t{propIdOf(p.tag)}).bind(col + 3, std::int64_t{propTypeOf(p.tag)});
      bindValue(*ins, col + 4, p);
    }
    ins->run();
    at += n;
  }
}

void StoreCore::setProp(ObjectId id, const Prop& p) {
  if (!isStorableType(propTypeOf(p.tag))) return;
  if (piecewise(p))
    return writeLarge(id, p.tag, p.b.size(),
                      [&p](std::uint64_t at, std::size_t n, std::string&) { return inMemory(p.b, at, n); }, true);
  auto st = db_.cached("INSERT OR REPLACE INTO props(key, obj, id, type, value) VALUES(?1 * 65536 + ?2, ?1, ?2, ?3, ?4)");
  st->bind(1, id).bind(2, std::int64_t{propIdOf(p.tag)}).bind(3, std::int64_t{propTypeOf(p.tag)});
  bindValue(*st, 4, p);
  st->run();
  // A replaced row runs no delete trigger.
  dropPieces(id * 65536 + propIdOf(p.tag));
}

void StoreCore::deleteProp(ObjectId id, std::uint16_t propId) {
  db_.cached("DELETE FROM props WHERE key = ?1 * 65536 + ?2")->bind(1, id).bind(2, std::int64_t{propId}).run();
}

ObjectId StoreCore::insertObject(Kind kind, std::optional<ObjectId> parent, std::int64_t num, std::int64_t flags) {
  auto st = db_.cached("INSERT INTO objects(kind, parent, num, flags) VALUES(?, ?, ?, ?)");
  st->bind(1, static_cast<std::int64_t>(kind));
  if (parent)
    st->bind(2, *parent);
  else
    st->bindNull(2);
  st->bind(3, num).bind(4, flags);
  st->run();
  ObjectId id = db_.lastInsertId();
  handedOut(id);
  return id;
}

void StoreCore::insertObjectAs(ObjectId id, Kind kind, ObjectId parent, std::int64_t flags) {
  // Once for every new message: kept prepared.
  db_.cached("INSERT INTO objects(id, kind, parent, num, flags) VALUES(?, ?, ?, 0, ?)")
      ->bind(1, id)
      .bind(2, static_cast<std::int64_t>(kind))
      .bind(3, parent)
      .bind(4, flags)
      .run();
}

ObjectId StoreCore::reserveId() {
  if (reservedNext_ != 0 && reservedNext_ <= reservedEnd_) return reservedNext_++;
  // A block at a time: a write of its own for each new message would cost as much as its save.
  Transaction t(db_);
  ObjectId end = 0;
  {
    auto q = db_.cached("UPDATE sqlite_sequence SET seq = seq + ? WHERE name = 'objects' RETURNING seq");
    q->bind(1, kReservedBlock);
    if (!q->step()) throw DbError(SQLITE_CORRUPT, "object sequence missing");
    end = q->int64(0);
    q->reset();  // no statement may be in progress at the commit
  }
  t.commit();
  handedOut(end);
  reservedEnd_ = end;
  reservedNext_ = end - kReservedBlock + 1;
  return reservedNext_++;
}

void StoreCore::beginBatch(std::thread::id owner) {
  db_.hold(owner);
  batchNames_.clear();
}

void StoreCore::commitBatch() {
  try {
    db_.commitHeld();
  } catch (...) {
    rollbackBatch(true);
    throw;
  }
  for (const auto& [id, key] : batchNames_) cacheName(id, key);
  batchNames_.clear();
}

void StoreCore::rollbackBatch(bool refuse) {
  ++rollbacks_;
  db_.rollbackHeld();
  if (refuse) db_.refuseHeld();
  batchNames_.clear();
  // Should the sequence not be put back, an insert elsewhere may take the block's ids.
  reservedNext_ = reservedEnd_ = 0;
  // Ids handed out in the undone part stay used: an entry ID never comes back for another
  // object. One statement, committed on its own.
  try {
    db_.cached("UPDATE sqlite_sequence SET seq = ? WHERE name = 'objects' AND seq < ?")
        ->bind(1, highestId_)
        .bind(2, highestId_)
        .run();
  } catch (const DbError&) {
    // Then a later insert may take such an id again; the store itself stays whole.
  }
}

void StoreCore::endBatch() {
  if (db_.heldOpen()) rollbackBatch(false);
  db_.release();
}

void StoreCore::deleteObject(ObjectId id) { db_.cached("DELETE FROM objects WHERE id = ?")->bind(1, id).run(); }

void StoreCore::reparent(ObjectId id, ObjectId newParent) {
  db_.prepare("UPDATE objects SET parent = ? WHERE id = ?").bind(1, newParent).bind(2, id).run();
}

MessageNode StoreCore::loadMessage(ObjectId id, LargeValues* leftOut) {
  MessageNode m;
  auto row = object(id);
  if (!row || row->kind != Kind::Message) throw DbError(SQLITE_NOTFOUND, "no such message");
  m.associated = (row->flags & 1) != 0;
  m.props = leftOut ? loadProps(id, *leftOut) : loadProps(id);
  for (const auto& r : children(id, Kind::Recipient)) m.recipients[static_cast<std::uint32_t>(r.num)] = loadProps(r.id);
  for (const auto& a : children(id, Kind::Attachment)) {
    AttachNode node;
    if (leftOut) {
      node.props = loadProps(a.id, node.inFile);
      if (!node.inFile.empty()) node.inFileOf = a.id;
    } else {
      node.props = loadProps(a.id);
    }
    auto emb = children(a.id, Kind::Message);
    if (!emb.empty()) node.embedded = std::make_shared<MessageNode>(loadMessage(emb.front().id));
    m.attachments.emplace(static_cast<std::uint32_t>(a.num), std::move(node));
  }
  return m;
}

void StoreCore::readInFile(AttachNode& a, const std::vector<std::uint16_t>* ids) {
  auto take = [&](std::uint16_t pid) {
    auto it = a.inFile.find(pid);
    if (it == a.inFile.end()) return;
    auto p = loadProp(a.inFileOf, pid);
    if (!p) throw DbError(SQLITE_NOTFOUND, "an attachment's value is no longer stored");
    a.props[pid] = std::move(*p);
    a.inFile.erase(it);
  };
  if (ids)
    for (std::uint16_t pid : *ids) take(pid);
  else
    while (!a.inFile.empty()) take(a.inFile.begin()->first);
}

void StoreCore::readInFile(MessageNode& m) {
  for (auto& [num, a] : m.attachments) readInFile(a);
}

void StoreCore::insertTree(ObjectId msg, const MessageNode& m, bool fresh, const std::set<std::uint16_t>& asStored) {
  if (fresh)
    insertProps(msg, m.props, m.spooled);
  else
    replaceProps(msg, m.props, asStored, m.spooled);
  for (const auto& [rowid, props] : m.recipients) insertProps(insertObject(Kind::Recipient, msg, rowid, 0), props);
  for (const auto& [num, a] : m.attachments) {
    // Its values in the file went with the attachments this save replaced.
    if (!a.inFile.empty()) throw DbError(SQLITE_MISUSE, "an attachment saved without its values");
    ObjectId at = insertObject(Kind::Attachment, msg, num, 0);
    insertProps(at, a.props, a.spooled);
    if (a.embedded)
      insertTree(insertObject(Kind::Message, at, 0, a.embedded->associated ? 1 : 0), *a.embedded, true, {});
  }
}

ObjectId StoreCore::saveMessage(ObjectId id, ObjectId parent, const MessageNode& m, bool withParts,
                                const std::set<std::uint16_t>& asStored) {
  // Large values go in last. Their pieces pass through the page cache and push what the save
  // touched before them out to the log; a page of the rest touched again after that is
  // rewritten in the log, and the commit then reads the log from there to sum it anew.
  std::vector<std::pair<ObjectId, const SpooledValue*>> last;
  struct Defer {
    std::vector<std::pair<ObjectId, const SpooledValue*>>*& slot;
    ~Defer() { slot = nullptr; }
  } defer{spooledLast_};
  spooledLast_ = &last;
  id = saveMessageNow(id, parent, m, withParts, asStored);
  spooledLast_ = nullptr;
  for (const auto& [owner, v] : last) writeSpooled(owner, *v);
  return id;
}

ObjectId StoreCore::saveMessageNow(ObjectId id, ObjectId parent, const MessageNode& m, bool withParts,
                                   const std::set<std::uint16_t>& asStored) {
  bool fresh = id == 0;
  if (fresh) {
    id = insertObject(Kind::Message, parent, 0, m.associated ? 1 : 0);
  } else if (!withParts) {
    replaceProps(id, m.props, asStored, m.spooled);
    return id;
  } else {
    // Sub-objects are rewritten whole; their ids are internal and never handed out.
    db_.cached("DELETE FROM objects WHERE parent = ?")->bind(1, id).run();
  }
  insertTree(id, m, fresh, asStored);
  return id;
}

ObjectId StoreCore::importFolder(StoreCore& from, ObjectId src, ObjectId destParent, bool deep) {
  auto row = from.object(src);
  if (!row || row->kind != Kind::Folder) throw DbError(SQLITE_NOTFOUND, "no such folder");
  // Collect first: copying a folder into its own subtree must not meet its own copy.
  auto messages = from.children(src, Kind::Message);
  auto folders = deep ? from.children(src, Kind::Folder) : std::vector<ObjectRow>{};
  ObjectId copy = insertObject(Kind::Folder, destParent, 0, row->flags);
  insertProps(copy, from.loadProps(src));
  for (const auto& msg : messages) saveMessage(0, copy, from.loadMessage(msg.id));
  for (const auto& sub : folders) importFolder(from, sub.id, copy, true);
  return copy;
}

std::vector<ObjectId> StoreCore::subfolders(ObjectId folder) {
  std::vector<ObjectId> out;
  std::vector<ObjectId> todo{folder};
  while (!todo.empty()) {
    ObjectId f = todo.back();
    todo.pop_back();
    for (const auto& c : children(f, Kind::Folder)) {
      out.push_back(c.id);
      todo.push_back(c.id);
      if (out.size() > 1000000) throw DbError(SQLITE_CORRUPT, "folder tree has a cycle");
    }
  }
  return out;
}

void StoreCore::cacheName(std::uint16_t id, const NamedKey& key) {
  nameCache_[key] = id;
  idCache_[id] = key;
}

std::optional<std::uint16_t> StoreCore::lookUpName(const NamedKey& key) {
  auto q = db_.cached("SELECT id FROM names WHERE guid = ? AND kind = ? AND lid = ? AND name = ?");
  q->bindBlob(1, key.guid).bind(2, std::int64_t{key.kind}).bind(3, std::int64_t{key.lid}).bindText(4, key.name);
  if (!q->step()) return std::nullopt;
  return static_cast<std::uint16_t>(q->int64(0));
}

std::vector<std::optional<std::uint16_t>> StoreCore::idsFromNames(const std::vector<NamedKey>& keys, bool create) {
  std::vector<std::optional<std::uint16_t>> out(keys.size());
  std::vector<std::size_t> unknown;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (auto it = nameCache_.find(keys[k]); it != nameCache_.end()) {
      out[k] = it->second;
      continue;
    }
    // Names made earlier in an open batch are not cached yet.
    for (const auto& [id, key] : batchNames_)
      if (key == keys[k]) out[k] = id;
    if (out[k]) continue;
    // Not one of the batch's own: committed, and so in the file for good.
    if ((out[k] = lookUpName(keys[k]))) {
      cacheName(*out[k], keys[k]);
      continue;
    }
    unknown.push_back(k);
  }
  if (unknown.empty() || !create) return out;
  std::vector<std::pair<std::uint16_t, NamedKey>> made;
  Transaction t(db_);
  for (std::size_t k : unknown) {
    // Inside the write transaction: another process may have added the name, or taken the next
    // ID, since the look-up above.
    if ((out[k] = lookUpName(keys[k]))) continue;
    std::int64_t next = kFirstNamedId;
    {
      auto m = db_.cached("SELECT max(id) FROM names");
      if (m->step() && !m->isNull(0)) next = m->int64(0) + 1;
    }
    if (next > kLastNamedId) continue;
    db_.cached("INSERT INTO names(id, guid, kind, lid, name) VALUES(?, ?, ?, ?, ?)")
        ->bind(1, next)
        .bindBlob(2, keys[k].guid)
        .bind(3, std::int64_t{keys[k].kind})
        .bind(4, std::int64_t{keys[k].lid})
        .bindText(5, keys[k].name)
        .run();
    out[k] = static_cast<std::uint16_t>(next);
    made.emplace_back(*out[k], keys[k]);
  }
  t.commit();
  // Cached once committed to the file; a batch's own wait for the batch.
  for (auto& [id, key] : made) {
    if (db_.inTransaction())
      batchNames_.emplace_back(id, std::move(key));
    else
      cacheName(id, key);
  }
  return out;
}

std::optional<NamedKey> StoreCore::nameFromId(std::uint16_t id) {
  if (auto it = idCache_.find(id); it != idCache_.end()) return it->second;
  for (const auto& [made, key] : batchNames_)
    if (made == id) return key;
  auto q = db_.cached("SELECT guid, kind, lid, name FROM names WHERE id = ?");
  q->bind(1, std::int64_t{id});
  if (!q->step()) return std::nullopt;
  NamedKey k;
  k.guid = std::string(q->bytes(0));
  k.kind = static_cast<int>(q->int64(1));
  k.lid = static_cast<std::int32_t>(q->int64(2));
  k.name = std::string(q->bytes(3));
  if (k.guid.size() != 16) throw DbError(SQLITE_CORRUPT, "malformed named property");
  cacheName(id, k);
  return k;
}

std::vector<std::pair<std::uint16_t, NamedKey>> StoreCore::allNames() {
  std::vector<std::pair<std::uint16_t, NamedKey>> out;
  auto q = db_.prepare("SELECT id FROM names ORDER BY id");
  while (q.step()) {
    auto id = static_cast<std::uint16_t>(q.int64(0));
    if (auto k = nameFromId(id)) out.emplace_back(id, *k);
  }
  return out;
}

void StoreCore::setReceiveFolder(const std::string& cls, std::optional<ObjectId> folder) {
  if (folder)
    db_.prepare("INSERT OR REPLACE INTO receive_folders(class, folder) VALUES(?, ?)").bindText(1, cls).bind(2, *folder).run();
  else
    db_.prepare("DELETE FROM receive_folders WHERE class = ?").bindText(1, cls).run();
}

std::optional<std::pair<ObjectId, std::string>> StoreCore::receiveFolder(const std::string& cls) {
  // "IPM.Note.X" falls back to "IPM.Note", then "IPM", then the default "".
  std::string probe = cls;
  auto q = db_.prepare("SELECT folder, class FROM receive_folders WHERE class = ?");
  for (;;) {
    q.bindText(1, probe);
    if (q.step()) {
      std::pair<ObjectId, std::string> r{q.int64(0), std::string(q.bytes(1))};
      q.reset();
      return r;
    }
    q.reset();
    if (probe.empty()) return std::nullopt;
    auto dot = probe.rfind('.');
    probe = dot == std::string::npos ? std::string() : probe.substr(0, dot);
  }
}

std::vector<std::pair<std::string, ObjectId>> StoreCore::receiveFolders() {
  std::vector<std::pair<std::string, ObjectId>> out;
  auto q = db_.prepare("SELECT class, folder FROM receive_folders ORDER BY class");
  while (q.step()) out.emplace_back(std::string(q.bytes(0)), q.int64(1));
  return out;
}

}  // namespace pst

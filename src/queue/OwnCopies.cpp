// The file of texts whose copies are not all accounted for: one SQLite table, a row a text.
//
//   texts(row INTEGER PRIMARY KEY, folder TEXT, entry_id TEXT, digest BLOB (32 bytes),
//         size INTEGER, ups INTEGER, gone INTEGER, uids TEXT ("4,17"), validity INTEGER,
//         kept INTEGER (seconds since 1970), below INTEGER (0: no bound))
//
// A file made before "below" came with it gains the column, 0 in every row, when it is opened.
//
// Rows of one folder and entry ID form a group; a larger row number is a later text. The file
// is only ever a help: a text missing from it makes a copy count as somebody else's message,
// never the other way round, so a file that cannot be read or written is traced and left.
#include "queue/OwnCopies.h"

#include "imapclient/StreamBuffer.h"
#include "platform/pst/sqlite_db.h"
#include "platform/win/ascii.h"
#include "queue/CDXMMapstore.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

// Wraps an OpenSSL SHA-256 context. The constructor throws bad_alloc when the context cannot be
// made or initialised, so Add and Done always have a ready context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* bytes, std::size_t n) { EVP_DigestUpdate(ctx_, bytes, n); }
  TextDigest Done() {
    TextDigest out{};
    unsigned int n = 0;
    // n receives the digest length, which the 32-byte TextDigest already fixes.
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Streams and files are hashed in pieces of 1 MiB.
constexpr std::size_t kPiece = 1 << 20;

// The end of the header block: the offset of its empty line, or the text's end.
std::size_t HeaderEnd(std::string_view text) {
  // For "A: 1\r\n\r\nbody", the first line is "A: 1\r", the next line starts at 6 and is "\r", so
  // the result is 6.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // Without a final newline, the rest of the text counts as header.
    if (end == std::string_view::npos) return text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.empty() || line == "\r") return at;
    at = end + 1;
  }
  return text.size();
}

// {4, 17} gives "4,17" and an empty list gives "". Deleted relies on that empty string to skip
// rows that have no UIDs.
std::string UidsText(const std::vector<std::uint32_t>& uids) {
  std::string text;
  for (std::uint32_t uid : uids) {
    if (!text.empty()) text += ',';
    text += std::to_string(uid);
  }
  return text;
}

// Any non-digit separates numbers. "4,17" gives {4, 17}, a 0 is dropped, and digits becomes false
// at the digit where a value passes 0xFFFFFFFF.
std::vector<std::uint32_t> ParseUids(std::string_view text) {
  std::vector<std::uint32_t> uids;
  std::uint64_t value = 0;
  bool digits = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      digits = value <= 0xFFFFFFFFull;
      continue;
    }
    if (digits && value != 0) uids.push_back(static_cast<std::uint32_t>(value));
    value = 0;
    digits = false;
  }
  return uids;
}

// Column indices follow the order of kColumns.
OwnCopies::Text ReadRow(const pst::Statement& st) {
  OwnCopies::Text t;
  t.row = st.int64(0);
  t.folder = std::string(st.bytes(1));
  t.entryId = std::string(st.bytes(2));
  std::string_view digest = st.bytes(3);
  // A stored digest of any other length leaves the digest all zero.
  if (digest.size() == t.digest.size()) std::copy(digest.begin(), digest.end(), t.digest.begin());
  t.size = static_cast<std::uint64_t>(st.int64(4));
  t.ups = static_cast<int>(st.int64(5));
  t.gone = static_cast<int>(st.int64(6));
  t.uids = ParseUids(st.bytes(7));
  t.validity = st.int64(8);
  const std::int64_t below = st.int64(9);
  // A bound outside 1 to 0xFFFFFFFF reads as 0, meaning no bound.
  t.below = below > 0 && below <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(below) : 0;
  return t;
}

constexpr const char* kColumns = "row, folder, entry_id, digest, size, ups, gone, uids, validity, below";

}  // namespace

TextDigest DigestOf(std::string_view bytes) {
  Sha256 sha;
  sha.Add(bytes.data(), bytes.size());
  return sha.Done();
}

std::optional<TextDigest> DigestOfStream(StreamBuffer& stream) {
  const std::int64_t size = stream.size();
  if (size < 0) return std::nullopt;
  Sha256 sha;
  // The buffer holds min(size, 1 MiB) + 1 bytes. With size 0 the loop is skipped and the digest is
  // that of no bytes.
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(size, kPiece)) + 1);
  for (std::int64_t done = 0; done < size;) {
    const std::int64_t n = stream.read(piece.data(), std::min<std::int64_t>(size - done, kPiece));
    // A failed or empty read before size bytes are hashed gives no digest rather than the digest
    // of a prefix.
    if (n <= 0) return std::nullopt;
    sha.Add(piece.data(), static_cast<std::size_t>(n));
    done += n;
  }
  return sha.Done();
}

std::optional<TextDigest> DigestOfFile(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 sha;
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)) + 1);
  std::uint64_t done = 0;
  while (done < size) {
    // pread at explicit offsets uses no shared file position. Bytes beyond size are never hashed.
    const ssize_t n = ::pread(fd, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPiece)),
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // End of file before size bytes leaves done short, which yields nullopt below.
    if (n <= 0) break;
    sha.Add(piece.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (done != size) return std::nullopt;
  return sha.Done();
}

std::string EntryIdHeaderOf(std::string_view text) {
  const std::string_view header = text.substr(0, HeaderEnd(text));
  const std::string_view name = kEntryIdHeader;
  for (std::size_t at = 0; at < header.size();) {
    std::size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    // The name must be followed directly by a colon and is compared without case, so
    // "x-arvo-entryid: abc" matches. The first matching field wins.
    if (line.size() <= name.size() || line[name.size()] != ':' || !AsciiEqualNoCase(line.substr(0, name.size()), name))
      continue;
    std::string value(line.substr(name.size() + 1));
    // Continuation lines begin with white space.
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) {
      std::size_t next = header.find('\n', at);
      if (next == std::string_view::npos) next = header.size();
      // A continuation line keeps its leading white space. " abc\r" followed by " def\r" becomes "
      // abc def" after trimming and then "abc def".
      value += header.substr(at, next - at);
      at = next + 1;
    }
    std::string trimmed;
    for (char c : value)
      if (c != '\r' && c != '\n') trimmed += c;
    const std::size_t first = trimmed.find_first_not_of(" \t");
    // A field with only white space gives "".
    if (first == std::string::npos) return {};
    return trimmed.substr(first, trimmed.find_last_not_of(" \t") + 1 - first);
  }
  return {};
}

std::string EntryIdHeaderOfFile(const std::string& path) {
  // A header block longer than this names no upload of this store's.
  constexpr std::size_t kHeaderBytes = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Reads at most 64 KiB. A shorter file is cut to the bytes actually read.
  std::string head(kHeaderBytes, '\0');
  std::size_t done = 0;
  while (done < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(done);
  return EntryIdHeaderOf(head);
}

OwnCopies::OwnCopies(std::string path) : path_(std::move(path)) {}
OwnCopies::~OwnCopies() = default;

bool OwnCopies::OpenLocked(bool create) {
  // Once open, the file stays open until RemoveIfEmpty.
  if (db_) return true;
  if (path_.empty()) return false;
  struct stat st {};
  const bool there = ::stat(path_.c_str(), &st) == 0;
  if (!there && !create) return false;
  // opened_ stops repeated attempts to open an existing file for reading after one try. Only a
  // creating call (Keep) tries again.
  if (there && opened_ && !create) return false;
  opened_ = true;
  try {
    auto db = std::make_unique<pst::Database>(path_, true);
    // WAL mode keeps writes in a -wal file beside the main file; RemoveIfEmpty removes that file
    // too.
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec(
        "CREATE TABLE IF NOT EXISTS texts(row INTEGER PRIMARY KEY, folder TEXT NOT NULL, entry_id TEXT NOT NULL, "
        "digest BLOB NOT NULL, size INTEGER NOT NULL, ups INTEGER NOT NULL, gone INTEGER NOT NULL, "
        "uids TEXT NOT NULL, validity INTEGER NOT NULL, kept INTEGER NOT NULL, below INTEGER NOT NULL DEFAULT 0)");
    // CREATE TABLE IF NOT EXISTS leaves an older table as it is, so its columns are checked and
    // "below" is added when missing.
    bool hasBelow = false;
    for (pst::Statement columns = db->prepare("PRAGMA table_info(texts)"); columns.step();)
      hasBelow = hasBelow || columns.bytes(1) == "below";
    if (!hasBelow) db->exec("ALTER TABLE texts ADD COLUMN below INTEGER NOT NULL DEFAULT 0");
    db->exec("CREATE INDEX IF NOT EXISTS texts_group ON texts(folder, entry_id)");
    // Rows whose kept time is more than kKeptSeconds ago are dropped. The next statement then
    // keeps only the kMostTexts highest row numbers.
    db->prepare("DELETE FROM texts WHERE kept < ?1")
        .bind(1, static_cast<std::int64_t>(std::time(nullptr)) - kKeptSeconds)
        .run();
    db->prepare("DELETE FROM texts WHERE row NOT IN (SELECT row FROM texts ORDER BY row DESC LIMIT ?1)")
        .bind(1, kMostTexts)
        .run();
    // folders_ caches the distinct folders, so AnyIn needs no query.
    folders_.clear();
    pst::Statement list = db->prepare("SELECT DISTINCT folder FROM texts");
    while (list.step()) folders_.emplace_back(list.bytes(0));
    // db_ is set only after every step succeeded, so a failure leaves the file closed.
    db_ = std::move(db);
    return true;
  } catch (const std::exception& e) {
    StoreDiagnostic("The list of uploads whose copies are not all known cannot be used (" +
                    StoreDiagnosticName(path_) + "): " + e.what());
    return false;
  }
}

bool OwnCopies::AnyIn(const std::string& folder) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(false)) return false;
  return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
}

// The caller holds lock_. Any read error gives an empty group, which callers treat as no texts.
std::vector<OwnCopies::Text> OwnCopies::GroupLocked(const std::string& folder, const std::string& entryId) {
  std::vector<Text> group;
  if (!OpenLocked(false)) return group;
  try {
    auto st = db_->cached(std::string("SELECT ") + kColumns +
                          " FROM texts WHERE folder = ?1 AND entry_id = ?2 ORDER BY row");
    st->bindText(1, folder).bindText(2, entryId);
    while (st->step()) group.push_back(ReadRow(*st));
  } catch (const std::exception& e) {
    StoreDiagnostic(std::string("The uploads of a message could not be read: ") + e.what());
    group.clear();
  }
  return group;
}

std::vector<OwnCopies::Text> OwnCopies::Group(const std::string& folder, const std::string& entryId) {
  std::lock_guard<std::mutex> hold(lock_);
  return GroupLocked(folder, entryId);
}

// The caller holds lock_ with the file open. Row 0 binds NULL, so SQLite assigns a new row number.
// An existing row is replaced whole, and kept becomes the current time on every write.
void OwnCopies::WriteLocked(Text& text) {
  auto st = db_->cached(
      "INSERT OR REPLACE INTO texts(row, folder, entry_id, digest, size, ups, gone, uids, validity, kept, below) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (text.row != 0)
    st->bind(1, text.row);
  else
    st->bindNull(1);
  st->bindText(2, text.folder)
      .bindText(3, text.entryId)
      .bindBlob(4, text.digest.data(), text.digest.size())
      .bind(5, static_cast<std::int64_t>(text.size))
      .bind(6, static_cast<std::int64_t>(text.ups))
      .bind(7, static_cast<std::int64_t>(text.gone))
      .bindText(8, UidsText(text.uids))
      .bind(9, text.validity)
      .bind(10, static_cast<std::int64_t>(std::time(nullptr)))
      .bind(11, static_cast<std::int64_t>(text.below));
  st->run();
  if (text.row == 0) text.row = db_->lastInsertId();
  if (std::find(folders_.begin(), folders_.end(), text.folder) == folders_.end()) folders_.push_back(text.folder);
}

void OwnCopies::Keep(Text& text) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(true)) return;
  try {
    // The deletions and the new row are committed together or not at all.
    pst::Transaction t(*db_);
    for (const Text& kept : GroupLocked(text.folder, text.entryId)) {
      // Only earlier rows of the same digest are merged; other texts of the group stay as they
      // are.
      if (kept.digest != text.digest || kept.row == text.row) continue;
      // The same text kept before: the same APPENDs again, perhaps more of them. The bound of
      // the one that counts more of them holds for all; of two bounds, the later.
      if (text.below == 0 || kept.below == 0)
        text.below = text.ups >= kept.ups ? text.below : kept.below;
      else
        text.below = std::max(text.below, kept.below);
      text.ups = std::max(text.ups, kept.ups);
      text.gone = std::max(text.gone, kept.gone);
      // UIDs under another known validity belong to a folder made anew, so they are not carried
      // over and go with the deleted row.
      if (text.validity == -1 || text.validity == kept.validity) {
        for (std::uint32_t uid : kept.uids)
          if (std::find(text.uids.begin(), text.uids.end(), uid) == text.uids.end()) text.uids.push_back(uid);
        if (text.validity == -1) text.validity = kept.validity;
      }
      db_->cached("DELETE FROM texts WHERE row = ?1")->bind(1, kept.row).run();
    }
    // A later text takes a later row: the group's newest is its last.
    text.row = 0;
    WriteLocked(text);
    t.commit();
    // This runs after the commit and may delete the whole group, the row just written included.
    SettleLocked(text.folder, text.entryId);
  } catch (const std::exception& e) {
    StoreDiagnostic(std::string("An upload whose copies are not all known could not be kept: ") + e.what());
  }
}

// Counts against the row as stored rather than the caller's copy. When the row is gone, for
// example after a settle, nothing counts.
bool OwnCopies::Admit(Text& text, std::uint32_t uid, std::int64_t validity) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(false)) return false;
  try {
    // As the file has it now: a count taken since the text was read counts.
    auto st = db_->cached(std::string("SELECT ") + kColumns + " FROM texts WHERE row = ?1");
    st->bind(1, text.row);
    if (!st->step()) return false;
    Text now = ReadRow(*st);
    const std::size_t known = now.uids.size();
    if (!Counts(now, uid, validity)) return false;
    // Written only when a UID was added; a UID already known needs no write.
    if (now.uids.size() != known) WriteLocked(now);
    text = now;
    return true;
  } catch (const std::exception& e) {
    StoreDiagnostic(std::string("A copy of an upload could not be counted: ") + e.what());
    return false;
  }
}

// With ups 2, gone 0, uids {4} and below 9: UID 4 counts as already known; UID 7 is added because
// 1 < 2 and 7 < 9; UID 8 then fails because 2 >= 2.
bool OwnCopies::Counts(Text& text, std::uint32_t uid, std::int64_t validity) {
  // A text of a folder whose validity is not known may have gone to a folder since made anew.
  if (validity != -1 && text.validity != validity) return false;
  if (std::find(text.uids.begin(), text.uids.end(), uid) != text.uids.end()) return true;
  if (text.Accounted()) return false;
  if (text.below != 0 && uid >= text.below) return false;
  text.uids.push_back(uid);
  return true;
}

void OwnCopies::Deleted(const std::string& folder, std::int64_t validity,
                        const std::function<bool(std::uint32_t)>& deleted) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(false)) return;
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) return;
  try {
    std::vector<Text> changed;
    {
      // Rows with no UIDs are stored as '' and cannot lose any, so they are skipped.
      auto st = db_->cached(std::string("SELECT ") + kColumns + " FROM texts WHERE folder = ?1 AND uids <> ''");
      st->bindText(1, folder);
      while (st->step()) {
        Text t = ReadRow(*st);
        if (t.validity != validity) continue;
        const std::size_t before = t.uids.size();
        // uids {4, 7, 9} with 4 and 9 deleted leave {7}, and gone rises by 2.
        std::erase_if(t.uids, deleted);
        if (t.uids.size() == before) continue;
        t.gone += static_cast<int>(before - t.uids.size());
        changed.push_back(std::move(t));
      }
    }
    // Rows are written only after the select has read every row.
    for (Text& t : changed) WriteLocked(t);
    for (const Text& t : changed) SettleLocked(t.folder, t.entryId);
  } catch (const std::exception& e) {
    StoreDiagnostic(std::string("Deleted copies of uploads could not be counted: ") + e.what());
  }
}

// The caller holds lock_. Example group: an older text with 1 up, 1 gone and no UIDs, and a newest
// one with 2 ups, uid 12 and 1 gone. Both are accounted for, so the group is deleted.
void OwnCopies::SettleLocked(const std::string& folder, const std::string& entryId) {
  std::vector<Text> group = GroupLocked(folder, entryId);
  if (group.empty()) return;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const Text& t = group[i];
    const bool newest = i + 1 == group.size();
    // An unaccounted text, a UID left on an older text or more than one on the newest keeps the
    // whole group.
    if (!t.Accounted() || t.uids.size() > (newest ? 1u : 0u)) return;
  }
  db_->cached("DELETE FROM texts WHERE folder = ?1 AND entry_id = ?2")->bindText(1, folder).bindText(2, entryId).run();
  auto left = db_->cached("SELECT 1 FROM texts WHERE folder = ?1 LIMIT 1");
  left->bindText(1, folder);
  // The folder leaves folders_ once no row of it is left, so AnyIn answers false.
  if (!left->step()) std::erase(folders_, folder);
}

void OwnCopies::Settle(const std::string& folder, const std::string& entryId) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(false)) return;
  try {
    SettleLocked(folder, entryId);
  } catch (const std::exception& e) {
    StoreDiagnostic(std::string("Settled uploads could not be let go: ") + e.what());
  }
}

int OwnCopies::MayStillShow(const std::string& folder, const std::string& entryId) {
  int unknown = 0;
  for (const Text& text : Group(folder, entryId))
    unknown += std::max(0, text.ups - static_cast<int>(text.uids.size()) - text.gone);
  return unknown;
}

void OwnCopies::RemoveIfEmpty() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(false)) return;
  try {
    pst::Statement st = db_->prepare("SELECT COUNT(*) FROM texts");
    if (!st.step() || st.int64(0) != 0) return;
  } catch (const std::exception&) {
    return;
  }
  // The database is closed before its main, -wal and -shm files are unlinked. A later Keep creates
  // the file anew.
  db_.reset();
  folders_.clear();
  opened_ = false;
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
}

std::size_t OwnCopies::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!OpenLocked(false)) return 0;
  try {
    pst::Statement st = db_->prepare("SELECT COUNT(*) FROM texts");
    // 0 also when no file exists or the count fails.
    return st.step() ? static_cast<std::size_t>(st.int64(0)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

#include "platform/pst/sqlite_db.h"

#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace pst {

namespace {
constexpr int kBusyTimeoutMs = 10000;

// SQLite says only that a file could not be opened or written: the system's error says whether
// its disk is full or its file system, folder or file cannot be written, which a person can
// mend, unlike a damaged store.
int WithCause(int rc, sqlite3* db) {
  const int primary = rc & 0xFF;
  if (!db || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN)) return rc;
  auto unwritable = [](int error) { return error == EROFS || error == EACCES || error == EPERM; };
  const int error = sqlite3_system_errno(db);
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) return SQLITE_FULL;
  if (unwritable(error)) return SQLITE_READONLY;
  // A file beside the store that could not be made (the log's index on a read-only file system
  // is looked for read-only after that) leaves another error behind: the file and its folder
  // tell.
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return rc;
  const std::string path(file);
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  for (const std::string& each : {folder, path})
    if (::access(each.c_str(), W_OK) != 0 && unwritable(errno)) return SQLITE_READONLY;
  return rc;
}
}  // namespace

Database::Database(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  // SQLite would make the file 0644; its journal, -wal and -shm files take the mode of the file.
  if (create && !path.empty() && path != ":memory:") {
    int fd = OpenPrivateFile(path, O_RDONLY);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    rc = WithCause(rc, db);
    sqlite3_close(db);
    throw DbError(rc, "open " + path + ": " + msg);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Database::~Database() {
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::Cached::Cached(std::unique_ptr<Statement> own, Statement* st, bool* busy)
    : own_(std::move(own)), st_(own_ ? own_.get() : st), busy_(busy) {
  if (busy_) *busy_ = true;
}

Database::Cached::~Cached() {
  st_->reset();
  if (busy_) *busy_ = false;
}

Database::Cached Database::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = std::make_unique<Statement>(db_, sql);
    const bool writes = !st->readOnly();
    const bool reads = !writes && sql.compare(0, 6, "SELECT") == 0;
    it = cache_.emplace(sql, Slot{std::move(st), false, writes, reads}).first;
  }
  // A change outside a transaction: the read scope's snapshot must not become its transaction.
  if (it->second.writes)
    closeReads();
  else if (it->second.reads)
    resumeReads();
  if (it->second.busy) return Cached(std::make_unique<Statement>(db_, sql), nullptr, nullptr);
  return Cached(nullptr, it->second.st.get(), &it->second.busy);
}

void Database::fail(int rc, const char* where) const {
  throw DbError(WithCause(rc, db_), std::string(where) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
}

void Database::exec(const char* sql) {
  closeReads();
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(WithCause(rc, db_), msg);
  }
}

Statement Database::prepare(std::string_view sql) {
  Statement st(db_, sql);
  if (!st.readOnly()) closeReads();
  return st;
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

void Statement::fail(int rc) const {
  throw DbError(WithCause(rc, db_), sqlite3_errmsg(db_));
}

Statement& Statement::bind(int i, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(st_, i, v); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bind(int i, double v) {
  if (int rc = sqlite3_bind_double(st_, i, v); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bindText(int i, std::string_view v) {
  if (int rc = sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8); rc != SQLITE_OK)
    fail(rc);
  return *this;
}
Statement& Statement::bindBlob(int i, const void* data, std::size_t size) {
  // A zero-length blob must stay a blob, not NULL.
  static const char empty = 0;
  if (int rc = sqlite3_bind_blob64(st_, i, size ? data : &empty, size, SQLITE_TRANSIENT); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bindBlobInPlace(int i, std::string_view bytes) {
  static const char empty = 0;
  if (int rc = sqlite3_bind_blob64(st_, i, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_STATIC);
      rc != SQLITE_OK)
    fail(rc);
  return *this;
}
Statement& Statement::bindZeroBlob(int i, std::uint64_t size) {
  if (int rc = sqlite3_bind_zeroblob64(st_, i, size); rc != SQLITE_OK) fail(rc);
  return *this;
}
Statement& Statement::bindNull(int i) {
  if (int rc = sqlite3_bind_null(st_, i); rc != SQLITE_OK) fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(st_);
  fail(rc);
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::string_view Statement::bytes(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<std::size_t>(n)};
}

void Database::hold(std::thread::id holder) {
  holder_ = holder;
  heldOpen_ = false;
  heldRefused_ = false;
}

void Database::release() {
  rollbackHeld();
  holder_.reset();
  heldRefused_ = false;
}

void Database::beginReads() { ++readDepth_; }

void Database::endReads() {
  if (readDepth_ == 0 || --readDepth_ > 0) return;
  closeReads();
}

void Database::closeReads() {
  if (!readOpen_) return;
  readOpen_ = false;
  if (sqlite3_get_autocommit(db_)) return;
  try {
    cached("COMMIT")->run();
  } catch (const DbError&) {
    // A read has nothing to lose; a transaction left open would swallow the next change.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Database::resumeReads() {
  if (readDepth_ == 0 || readOpen_ || !db_ || !sqlite3_get_autocommit(db_)) return;
  try {
    // Deferred: takes no lock until the first read.
    cached("BEGIN")->run();
    readOpen_ = true;
  } catch (const DbError&) {
    // The reads go one by one, as without a scope.
  }
}

void Database::beginHeld() {
  if (heldRefused_) throw DbError(SQLITE_ABORT, "the held transaction failed");
  if (heldOpen_ && !inTransaction()) {
    // SQLite rolled it back on its own (disk full, I/O error): the work done so far is gone.
    heldOpen_ = false;
    heldRefused_ = true;
    throw DbError(SQLITE_ABORT, "the held transaction was rolled back");
  }
  if (!heldOpen_) {
    closeReads();
    exec("BEGIN IMMEDIATE");
    heldOpen_ = true;
  }
}

void Database::commitHeld() {
  if (heldRefused_) throw DbError(SQLITE_ABORT, "the held transaction failed");
  if (!heldOpen_) return;
  if (!inTransaction()) {
    heldOpen_ = false;
    throw DbError(SQLITE_ABORT, "the held transaction was rolled back");
  }
  try {
    exec("COMMIT");
  } catch (...) {
    rollbackHeld();
    throw;
  }
  heldOpen_ = false;
}

void Database::rollbackHeld() {
  if (!heldOpen_) return;
  heldOpen_ = false;
  if (!inTransaction()) return;
  try {
    exec("ROLLBACK");
  } catch (...) {
    // Nothing is left to undo once the connection has rolled back by itself.
  }
}

Transaction::Transaction(Database& db) : db_(db) {
  if (db_.heldBy(std::this_thread::get_id()))
    db_.beginHeld();
  else if (db_.heldOpen_)
    throw DbError(SQLITE_MISUSE, "a change of another thread inside a held transaction");
  db_.closeReads();
  nested_ = db_.inTransaction();
  // Kept prepared: a batch of saves runs these once a save.
  db_.cached(nested_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE")->run();
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    // A savepoint undoes only its own part; the enclosing transaction stays open.
    db_.exec(nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK");
  } catch (...) {
    // The connection already rolled back (e.g. after SQLITE_FULL); nothing left to undo.
  }
}

void Transaction::commit() {
  db_.cached(nested_ ? "RELEASE nested" : "COMMIT")->run();
  done_ = true;
}

}  // namespace pst

namespace pst {

Blob::Blob(Database& db, const char* table, const char* column, std::int64_t rowid, bool write) : db_(db.handle()) {
  if (write) db.closeReads();
  if (int rc = sqlite3_blob_open(db_, "main", table, column, rowid, write ? 1 : 0, &b_); rc != SQLITE_OK) {
    sqlite3_blob_close(b_);
    b_ = nullptr;
    fail(rc, "open");
  }
}

Blob::~Blob() { sqlite3_blob_close(b_); }

void Blob::read(void* out, std::size_t n, std::uint64_t at) {
  if (int rc = sqlite3_blob_read(b_, out, static_cast<int>(n), static_cast<int>(at)); rc != SQLITE_OK) fail(rc, "read");
}

void Blob::write(const void* data, std::size_t n, std::uint64_t at) {
  if (int rc = sqlite3_blob_write(b_, data, static_cast<int>(n), static_cast<int>(at)); rc != SQLITE_OK)
    fail(rc, "write");
}

void Blob::reopen(std::int64_t rowid) {
  if (int rc = sqlite3_blob_reopen(b_, rowid); rc != SQLITE_OK) fail(rc, "reopen");
}

void Blob::fail(int rc, const char* where) const {
  throw DbError(WithCause(rc, db_), std::string("blob ") + where + ": " + sqlite3_errmsg(db_));
}

}  // namespace pst

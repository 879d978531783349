// Thin RAII layer over SQLite for the local store: one connection, prepared statements
// with bound parameters only, and scoped transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace pst {

// Raised for any SQLite failure; carries the SQLite result code so callers can map it.
class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement;

class Database {
 public:
  // A statement kept prepared for reuse; reset when the handle goes. A statement already in
  // use (a query run inside the loop over its own results) gives a fresh one instead.
  class Cached {
   public:
    Cached(std::unique_ptr<Statement> own, Statement* st, bool* busy);
    ~Cached();
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;
    Statement* operator->() const { return st_; }
    Statement& operator*() const { return *st_; }

   private:
    std::unique_ptr<Statement> own_;
    Statement* st_;
    bool* busy_;
  };

  Database() = default;
  // Opens (and with create, creates) the file; ":memory:" gives a private in-memory database.
  Database(const std::string& path, bool create);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& other) noexcept : cache_(std::move(other.cache_)), db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;

  sqlite3* handle() const { return db_; }
  bool isOpen() const { return db_ != nullptr; }
  // Runs statements that take no parameters (schema, pragmas).
  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  Cached cached(const std::string& sql);
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  // In a transaction that may change the file (not a read scope's).
  bool inTransaction() const { return db_ && !sqlite3_get_autocommit(db_) && !readOpen_; }

  // A read scope: the queries between beginReads and endReads (nesting) share one read
  // transaction, one snapshot, instead of each taking and giving back the file's locks. A
  // change ends it first; the next query begins it again.
  void beginReads();
  void endReads();  // never throws

  // A held transaction: while held for a thread, that thread's transactions nest in one outer
  // transaction, begun at its first change and ended only by commitHeld or rollbackHeld.
  // Other threads must see it ended (commitHeld) before they change anything themselves.
  void hold(std::thread::id holder);
  void release();  // ends holding; an open held transaction is rolled back
  bool heldBy(std::thread::id t) const { return holder_ && *holder_ == t; }
  bool heldOpen() const { return heldOpen_; }
  void commitHeld();    // throws DbError; the held transaction is then rolled back
  void rollbackHeld();  // never throws
  // Refuses further changes of the holder until release (after a failure in the held work).
  void refuseHeld() { heldRefused_ = true; }

 private:
  friend class Transaction;
  friend class Blob;
  [[noreturn]] void fail(int rc, const char* where) const;
  void beginHeld();
  void closeReads();   // before a change; never throws
  void resumeReads();  // at a query within a read scope
  struct Slot {
    std::unique_ptr<Statement> st;
    bool busy = false;
    bool writes = false;
    bool reads = false;  // a query: it opens the read scope's transaction
  };
  std::map<std::string, Slot> cache_;
  sqlite3* db_ = nullptr;
  std::optional<std::thread::id> holder_;
  bool heldOpen_ = false;
  bool heldRefused_ = false;
  int readDepth_ = 0;
  bool readOpen_ = false;  // the read scope's transaction is open
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : db_(other.db_), st_(other.st_) { other.st_ = nullptr; }

  bool readOnly() const { return sqlite3_stmt_readonly(st_) != 0; }
  // Parameters are 1-based as in SQLite.
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, double v);
  Statement& bindText(int i, std::string_view v);
  Statement& bindBlob(int i, const void* data, std::size_t size);
  Statement& bindBlob(int i, std::string_view bytes) { return bindBlob(i, bytes.data(), bytes.size()); }
  // Bytes that stay where they are until the statement is reset: SQLite reads them in place
  // instead of keeping a copy of its own (a large value is not in memory twice more).
  Statement& bindBlobInPlace(int i, std::string_view bytes);
  Statement& bindNull(int i);
  // A value of size zero bytes that SQLite does not build in memory; a Blob then fills it.
  Statement& bindZeroBlob(int i, std::uint64_t size);

  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  int columnType(int i) const { return sqlite3_column_type(st_, i); }
  bool isNull(int i) const { return columnType(i) == SQLITE_NULL; }
  std::int64_t int64(int i) const { return sqlite3_column_int64(st_, i); }
  double real(int i) const { return sqlite3_column_double(st_, i); }
  // Raw bytes of a text or blob column (valid until the next step).
  std::string_view bytes(int i) const;

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// A handle on one stored value of a rowid table, read and written a piece at a time without
// the whole value in memory. Closed when it goes; it must go before its transaction ends.
class Blob {
 public:
  Blob(Database& db, const char* table, const char* column, std::int64_t rowid, bool write);
  ~Blob();
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  std::uint64_t size() const { return static_cast<std::uint64_t>(sqlite3_blob_bytes(b_)); }
  void read(void* out, std::size_t n, std::uint64_t at);
  void write(const void* data, std::size_t n, std::uint64_t at);
  // The same column of another row of the table, without a new handle.
  void reopen(std::int64_t rowid);

 private:
  [[noreturn]] void fail(int rc, const char* where) const;
  sqlite3* db_;
  sqlite3_blob* b_ = nullptr;
};

// BEGIN IMMEDIATE on construction, or a savepoint inside a transaction already open (a held
// one, or an outer Transaction); rolls back unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool nested_ = false;
  bool done_ = false;
};

}  // namespace pst

// Enqueue and pop of 200-byte entries: the queue store file, against the same work on an
// SQLite table in WAL mode (one transaction per operation, synchronous=NORMAL: neither side
// syncs to disk per operation), and against the bound of copying the bytes into and out of a
// plain memory-mapped file.
//
//   queue_store_bench [folder] [entries] [full|head]
//     defaults: a folder under the current one, 1000000 entries; "full" also drains a backlog
//     of all the entries (minutes at a million); "head" runs only the pops at the head of a
//     backlog.
//
// Three shapes: a stream (enqueue a batch, pop it, repeat: the queue stays short, as it does
// while the worker is online), a backlog (enqueue all, then pop all: an offline queue being
// drained) and pops at the head of a backlog of all the entries (the worst single pop). Popping
// the head moves every later slot of the list, so the backlog shapes are run at sizes where
// that cost shows.
#include "queue/CDXMMapstore.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kEntryBytes = 200;

struct Queue {
  virtual ~Queue() = default;
  virtual void Enqueue(const unsigned char* bytes) = 0;
  virtual void Pop(unsigned char* out) = 0;
  // Enqueues count entries as fast as the queue allows (setting the scene, not measured).
  virtual void Prefill(std::size_t count) {
    std::vector<unsigned char> in(kEntryBytes);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(in.data(), &i, sizeof i);
      Enqueue(in.data());
    }
  }
};

class StoreQueue : public Queue {
 public:
  explicit StoreQueue(const std::string& file) : store_(file) {
    if (!store_.IsOpen()) throw std::runtime_error("store not open");
  }
  void Enqueue(const unsigned char* bytes) override {
    CDXlist e(2);
    e.Add(MakeIntItem(9));
    e.Add(MakeBytesItem(bytes, kEntryBytes));
    StoreLock lock(store_.Lock());
    store_.InQueue().Add(e);
  }
  void Pop(unsigned char* out) override {
    StoreLock lock(store_.Lock());
    CDXlist q = store_.InQueue();
    std::vector<std::byte> b = q.GetList(0).GetData(1).Bytes();
    std::memcpy(out, b.data(), b.size());
    q.Remove(0);
  }

 private:
  CDXMMapstore store_;
};

class SqliteQueue : public Queue {
 public:
  explicit SqliteQueue(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("CREATE TABLE IF NOT EXISTS queue(id INTEGER PRIMARY KEY AUTOINCREMENT, body BLOB NOT NULL)");
    Prepare("INSERT INTO queue(body) VALUES(?)", &insert_);
    Prepare("SELECT id, body FROM queue ORDER BY id LIMIT 1", &head_);
    Prepare("DELETE FROM queue WHERE id = ?", &remove_);
  }
  ~SqliteQueue() override {
    sqlite3_finalize(insert_);
    sqlite3_finalize(head_);
    sqlite3_finalize(remove_);
    sqlite3_close(db_);
  }
  void Enqueue(const unsigned char* bytes) override {
    sqlite3_bind_blob(insert_, 1, bytes, kEntryBytes, SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert_);
  }
  void Pop(unsigned char* out) override {
    Exec("BEGIN");
    if (sqlite3_step(head_) != SQLITE_ROW) throw std::runtime_error("empty");
    sqlite3_int64 id = sqlite3_column_int64(head_, 0);
    std::memcpy(out, sqlite3_column_blob(head_, 1), kEntryBytes);
    sqlite3_reset(head_);
    sqlite3_bind_int64(remove_, 1, id);
    if (sqlite3_step(remove_) != SQLITE_DONE) throw std::runtime_error("delete");
    sqlite3_reset(remove_);
    Exec("COMMIT");
  }
  void Prefill(std::size_t count) override {
    Exec("BEGIN");
    Queue::Prefill(count);
    Exec("COMMIT");
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  void Prepare(const char* sql, sqlite3_stmt** st) {
    if (sqlite3_prepare_v2(db_, sql, -1, st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *head_ = nullptr, *remove_ = nullptr;
};

// The bound: a ring of fixed 200-byte records in a mapped file, head and tail in memory.
class MmapQueue : public Queue {
 public:
  MmapQueue(const std::string& file, std::size_t capacity) : capacity_(capacity) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    size_ = capacity * kEntryBytes;
    if (fd_ < 0 || ::posix_fallocate(fd_, 0, static_cast<off_t>(size_)) != 0) throw std::runtime_error("mmap file");
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<unsigned char*>(p);
  }
  ~MmapQueue() override {
    ::munmap(base_, size_);
    ::close(fd_);
  }
  void Enqueue(const unsigned char* bytes) override {
    std::memcpy(base_ + (tail_++ % capacity_) * kEntryBytes, bytes, kEntryBytes);
  }
  void Pop(unsigned char* out) override { std::memcpy(out, base_ + (head_++ % capacity_) * kEntryBytes, kEntryBytes); }

 private:
  int fd_ = -1;
  std::size_t capacity_, size_;
  unsigned char* base_ = nullptr;
  std::size_t head_ = 0, tail_ = 0;
};

struct Result {
  double enqueueSeconds = 0, popSeconds = 0;
};

Result Run(Queue& q, std::size_t total, std::size_t batch) {
  std::vector<unsigned char> in(kEntryBytes), out(kEntryBytes);
  Result r;
  std::uint64_t check = 0;
  for (std::size_t done = 0; done < total; done += batch) {
    const std::size_t n = std::min(batch, total - done);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(in.data(), &i, sizeof i);
      q.Enqueue(in.data());
    }
    auto t1 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      q.Pop(out.data());
      check += out[0];
    }
    auto t2 = std::chrono::steady_clock::now();
    r.enqueueSeconds += std::chrono::duration<double>(t1 - t0).count();
    r.popSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  if (check == 0xFFFFFFFFFFFFFFFFull) std::puts("");  // keeps the copies from being optimised away
  return r;
}

void Line(const char* name, const Result& r, std::size_t total, const Result* base) {
  const double us = 1e6 / static_cast<double>(total);
  std::printf("  %-14s enqueue %8.3f us  pop %8.3f us  total %8.2f s", name, r.enqueueSeconds * us, r.popSeconds * us,
              r.enqueueSeconds + r.popSeconds);
  if (base) {
    std::printf("   x%.1f enqueue, x%.1f pop vs mmap", r.enqueueSeconds / base->enqueueSeconds,
                r.popSeconds / base->popSeconds);
  }
  std::printf("\n");
}

void Shape(const std::string& folder, const char* title, std::size_t total, std::size_t batch) {
  std::printf("%s: %zu entries of %zu bytes, batches of %zu\n", title, total, kEntryBytes, batch);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Result mm, st, sq;
  {
    MmapQueue q(folder + "/ring.dat", std::min<std::size_t>(total, 1 << 20));
    mm = Run(q, total, batch);
  }
  {
    StoreQueue q(folder + "/store.dat");
    st = Run(q, total, batch);
  }
  {
    SqliteQueue q(folder + "/queue.sqlite");
    sq = Run(q, total, batch);
  }
  Line("plain mmap", mm, total, nullptr);
  Line("queue store", st, total, &mm);
  Line("sqlite WAL", sq, total, &mm);
  std::printf("  sqlite / store: x%.1f enqueue, x%.1f pop, x%.1f overall\n\n", sq.enqueueSeconds / st.enqueueSeconds,
              sq.popSeconds / st.popSeconds, (sq.enqueueSeconds + sq.popSeconds) / (st.enqueueSeconds + st.popSeconds));
  std::filesystem::remove_all(folder);
}

// Pops at the head of a backlog of total entries: the cost of one pop while an offline queue
// of that length waits.
void HeadOfBacklog(const std::string& folder, std::size_t total, std::size_t pops) {
  std::printf("pop at the head of a backlog of %zu entries of %zu bytes (%zu pops)\n", total, kEntryBytes, pops);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto timePops = [&](Queue& q) {
    q.Prefill(total);
    std::vector<unsigned char> out(kEntryBytes);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pops; ++i) q.Pop(out.data());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(pops);
  };
  double store = 0, sqlite = 0;
  {
    StoreQueue q(folder + "/store.dat");
    store = timePops(q);
  }
  {
    SqliteQueue q(folder + "/queue.sqlite");
    sqlite = timePops(q);
  }
  std::printf("  queue store    pop %8.1f us\n  sqlite WAL     pop %8.1f us\n  store / sqlite: x%.1f\n\n", store, sqlite,
              store / sqlite);
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "queue-bench-tmp";
  const std::size_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  SetStoreDiagnosticSink([](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
  const std::string mode = argc > 3 ? argv[3] : "";
  try {
    if (mode == "head") {
      HeadOfBacklog(folder, total, 1000);
      return 0;
    }
    Shape(folder, "stream", total, 1);
    Shape(folder, "stream", total, 1000);
    Shape(folder, "backlog", std::min<std::size_t>(total, 10000), 10000);
    Shape(folder, "backlog", std::min<std::size_t>(total, 100000), 100000);
    HeadOfBacklog(folder, total, 1000);
    if (mode == "full") Shape(folder, "backlog", total, total);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Crash safety: a child process saves messages in a loop and is killed with SIGKILL; the
// store it leaves behind opens, passes SQLite's integrity check, and every message in it is
// complete: either as it was before a save or as the save made it, never a mix. Saved in
// batches, a batch is there whole or not at all.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <thread>

#include "pst_test_util.h"

using namespace pst_test;

namespace {

constexpr ULONG kTagSerial = PROP_TAG(PT_LONG, 0x6101);
constexpr ULONG kTagVersion = PROP_TAG(PT_LONG, 0x6102);
constexpr ULONG kTagBodyLength = PROP_TAG(PT_LONG, 0x6103);

// The body of message serial at version: its length and bytes follow from the two numbers.
std::string bodyFor(long serial, long version) {
  std::size_t len = 500 + static_cast<std::size_t>((serial * 131 + version * 977) % 40000);
  std::string b(len, '\0');
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<char>('A' + (serial + version + i) % 26);
  return b;
}

std::string attachmentFor(long serial, long version) { return std::string(2000 + serial % 3000, static_cast<char>(version)); }

HRESULT writeVersion(IMessage* m, long serial, long version) {
  std::string body = bodyFor(serial, version);
  if (HRESULT hr = setLong(m, kTagSerial, serial); FAILED(hr)) return hr;
  if (HRESULT hr = setLong(m, kTagVersion, version); FAILED(hr)) return hr;
  if (HRESULT hr = setLong(m, kTagBodyLength, static_cast<long>(body.size())); FAILED(hr)) return hr;
  if (HRESULT hr = setString(m, PR_BODY_A, body); FAILED(hr)) return hr;
  ComPtr<IMAPITable> t;
  if (HRESULT hr = m->GetAttachmentTable(0, t.Out()); FAILED(hr)) return hr;
  ComPtr<IAttach> att;
  ULONG n = 0;
  if (rowCount(t.get()) == 0) {
    if (HRESULT hr = m->CreateAttach(nullptr, 0, &n, att.Out()); FAILED(hr)) return hr;
  } else if (HRESULT hr = m->OpenAttach(0, nullptr, MAPI_MODIFY, att.Out()); FAILED(hr)) {
    return hr;
  }
  std::string data = attachmentFor(serial, version);
  SPropValue v{};
  v.ulPropTag = PR_ATTACH_DATA_BIN;
  v.Value.bin = sbin(data);
  if (HRESULT hr = HrSetOneProp(att.get(), &v); FAILED(hr)) return hr;
  if (HRESULT hr = setLong(att.get(), kTagVersion, version); FAILED(hr)) return hr;
  return att->SaveChanges(0);
}

// The child: creates new messages and rewrites older ones until it is killed. It reports each
// finished save on the pipe.
[[noreturn]] void childLoop(const std::string& path, int reportFd, long firstSerial) {
  ComPtr<IMsgStore> store;
  if (FAILED(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()))) _exit(2);
  auto folder = inbox(store.get());
  std::vector<std::string> eids;
  for (long serial = firstSerial;; ++serial) {
    ComPtr<IMessage> m;
    if (FAILED(folder->CreateMessage(nullptr, 0, m.Out()))) _exit(3);
    if (FAILED(writeVersion(m.get(), serial, 1)) || FAILED(m->SaveChanges(0))) _exit(4);
    eids.push_back(getBinary(m.get(), PR_ENTRYID));
    // Rewrite an earlier message to a new version, so that kills also land inside updates.
    auto& old = eids[static_cast<std::size_t>(serial) % eids.size()];
    auto o = openEntry<IMessage>(store.get(), old);
    long oldSerial = getLong(o.get(), kTagSerial);
    long next = getLong(o.get(), kTagVersion) + 1;
    if (FAILED(writeVersion(o.get(), oldSerial, next)) || FAILED(o->SaveChanges(0))) _exit(5);
    char c = 1;
    if (write(reportFd, &c, 1) != 1) _exit(6);
  }
}


// The child: saves batches of kBatch new messages until it is killed, reporting each commit;
// with stopIn, it stops in the middle of batch stopIn, reports that and waits to be killed.
constexpr long kBatch = 40;

[[noreturn]] void batchLoop(const std::string& path, int reportFd, long stopIn) {
  ComPtr<IMsgStore> store;
  if (FAILED(pst::OpenLocalStore(path, pst::LOCALSTORE_CREATE, store.Out()))) _exit(2);
  ComPtr<ILocalStoreBatch> batch;
  if (FAILED(store->QueryInterface(IID_ILocalStoreBatch, batch.OutVoid()))) _exit(3);
  auto folder = inbox(store.get());
  for (long n = 0;; ++n) {
    if (FAILED(batch->BeginBatch(0))) _exit(4);
    for (long k = 0; k < kBatch; ++k) {
      ComPtr<IMessage> m;
      if (FAILED(folder->CreateMessage(nullptr, 0, m.Out())) || FAILED(writeVersion(m.get(), n * kBatch + k, 1)) ||
          FAILED(m->SaveChanges(0)))
        _exit(5);
      if (n == stopIn && k == kBatch / 2) {
        char c = 'M';
        if (write(reportFd, &c, 1) != 1) _exit(6);
        for (;;) pause();
      }
    }
    if (FAILED(batch->CommitBatch(nullptr))) _exit(7);
    char c = 'C';
    if (write(reportFd, &c, 1) != 1) _exit(6);
  }
}

// Runs batchLoop in a child and kills it delay after when(reports so far) holds; returns the
// commits it reported.
long killBatchWriter(const std::string& path, long stopIn, const std::function<bool(const std::string&)>& when,
                     std::chrono::microseconds delay = {}) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    batchLoop(path, fds[1], stopIn);
  }
  close(fds[1]);
  std::string reports;
  char c;
  while (!when(reports) && read(fds[0], &c, 1) == 1) reports += c;
  std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  while (read(fds[0], &c, 1) == 1) reports += c;
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
  return static_cast<long>(std::count(reports.begin(), reports.end(), 'C'));
}

std::vector<long> serialsIn(const std::string& path) {
  auto store = openStore(path, 0);
  std::vector<long> out;
  if (!store) return out;
  ComPtr<IMAPITable> t;
  EXPECT_EQ(inbox(store.get())->GetContentsTable(0, t.Out()), S_OK);
  SizedSPropTagArray(1, cols) = {1, {kTagSerial}};
  MapiBuf<SRowSet> rows;
  EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p), S_OK);
  for (ULONG r = 0; rows && r < rows->cRows; ++r) out.push_back(rows->aRow[r].lpProps[0].Value.l);
  FreeProws(rows.p);
  rows.p = nullptr;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(PstCrash, KilledBatchWriterLeavesWholeBatchesOnly) {
  TempDir dir;
  // Killed in the middle of its third batch: the two before it are there, nothing of the third.
  std::string stopped = dir.file("stopped.pst");
  long commits = killBatchWriter(stopped, 2, [](const std::string& r) { return r.find('M') != std::string::npos; });
  EXPECT_EQ(commits, 2);
  std::vector<long> expected(2 * kBatch);
  std::iota(expected.begin(), expected.end(), 0L);
  EXPECT_EQ(serialsIn(stopped), expected);

  // Killed at arbitrary points, commits included: whole batches, every reported one among them.
  std::string loose = dir.file("loose.pst");
  for (int round = 0; round < 6; ++round) {
    std::remove(loose.c_str());
    std::remove((loose + "-wal").c_str());
    std::remove((loose + "-shm").c_str());
    long reported = killBatchWriter(
        loose, -1, [round](const std::string& r) { return static_cast<int>(r.size()) > round % 3; },
        std::chrono::microseconds(900 * round));
    auto serials = serialsIn(loose);
    ASSERT_EQ(serials.size() % kBatch, 0u) << "round " << round;
    EXPECT_GE(static_cast<long>(serials.size()), reported * kBatch);
    for (std::size_t k = 0; k < serials.size(); ++k) ASSERT_EQ(serials[k], static_cast<long>(k));
  }
}

TEST(PstCrash, KilledWriterLeavesOldOrNewMessagesOnly) {
  TempDir dir;
  std::string path = dir.file("crash.pst");
  long reported = 0;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      childLoop(path, fds[1], 100000L * (round + 1));
    }
    close(fds[1]);
    // Let the child get well into its loop, then kill it at an arbitrary point.
    long saves = 0;
    char c;
    while (saves < 20 + round * 7 && read(fds[0], &c, 1) == 1) ++saves;
    std::this_thread::sleep_for(std::chrono::microseconds(700 * (round + 1)));
    kill(pid, SIGKILL);
    while (read(fds[0], &c, 1) == 1) ++saves;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
    reported += saves;
  }

  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA foreign_key_check", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << "dangling rows";
    sqlite3_finalize(st);
    // The kept folder counts agree with the messages there are.
    const char* counts =
        "SELECT f.folder FROM folder_counts f WHERE f.messages != "
        "(SELECT count(*) FROM objects o WHERE o.parent = f.folder AND o.kind = 2 AND (o.flags & 1) = 0)";
    ASSERT_EQ(sqlite3_prepare_v2(db, counts, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << "folder counts off";
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  auto store = openStore(path, 0);
  ASSERT_TRUE(store);
  auto folder = inbox(store.get());
  ComPtr<IMAPITable> t;
  ASSERT_EQ(folder->GetContentsTable(0, t.Out()), S_OK);
  SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
  MapiBuf<SRowSet> rows;
  ASSERT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p), S_OK);
  // Every save the child reported is there (a killed process loses no committed save).
  EXPECT_GE(static_cast<long>(rows->cRows), reported);
  for (ULONG r = 0; r < rows->cRows; ++r) {
    auto m = openEntry<IMessage>(store.get(), bin(rows->aRow[r].lpProps[0]), 0);
    ASSERT_TRUE(m);
    long serial = getLong(m.get(), kTagSerial);
    long version = getLong(m.get(), kTagVersion);
    ASSERT_GE(version, 1) << "row " << r;
    std::string body = getString(m.get(), PR_BODY_A);
    EXPECT_EQ(static_cast<long>(body.size()), getLong(m.get(), kTagBodyLength));
    EXPECT_EQ(body, bodyFor(serial, version)) << "serial " << serial << " version " << version;
    ComPtr<IAttach> att;
    ASSERT_EQ(m->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
    EXPECT_EQ(getBinary(att.get(), PR_ATTACH_DATA_BIN), attachmentFor(serial, version));
    EXPECT_EQ(getLong(att.get(), kTagVersion), version);
  }
  FreeProws(rows.p);
  rows.p = nullptr;
}

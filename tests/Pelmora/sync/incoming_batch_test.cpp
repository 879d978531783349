// Incoming messages in batches, on a real local store file and the queue program's real queue
// object: a batch goes into the local store in one transaction and leaves the queue only once it
// is committed; a save that fails holds up only its own message; a client killed in the middle
// of a batch leaves, after its next run, every message there exactly once.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <thread>

#include "Pelmora/sync/SyncTestSupport.h"

namespace {

using namespace sync_test;

std::string Mail(int uid, const std::string& text = "") {
  return "From: Sender <sender@example.org>\r\nTo: Reader <reader@example.org>\r\nSubject: message " +
         std::to_string(uid) + "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nThe text of message " + std::to_string(uid) + ". " + text +
         "\r\n";
}

// Commit frames in a WAL file: one for each transaction written to it since it was last reset.
int WalCommits(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string wal((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(wal[at])) << 24 | std::uint32_t(std::uint8_t(wal[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(wal[at + 2])) << 8 | std::uint32_t(std::uint8_t(wal[at + 3]));
  };
  if (wal.size() < 32) return 0;
  const std::uint32_t pageSize = be32(8), salt1 = be32(16), salt2 = be32(20);
  int commits = 0;
  // Frames of an earlier generation of the file carry other salts and end the valid ones.
  for (std::size_t at = 32; at + 24 + pageSize <= wal.size(); at += 24 + pageSize) {
    if (be32(at + 8) != salt1 || be32(at + 12) != salt2) break;
    if (be32(at + 4) != 0) ++commits;
  }
  return commits;
}

class IncomingBatchTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    host.messagesTo = engine.get();
  }
  void Fetched(int uid, const std::string& text = "") {
    const std::string body = Mail(uid, text);
    queue.store->OutQueue().Add(
        MakeOutMessageEntry("Work", uid, std::to_string(uid).c_str(), body.data(), body.size(), ""));
  }
  void Drain(int maxPasses = 200) {
    for (int i = 0; i < maxPasses && OutCount() > 0; ++i) engine->DispatchQueueOutput();
  }
  // How many local messages of the folder carry each UID.
  static std::map<LONG, int> Uids(IMAPIFolder* folder) {
    const ULONG tag = IMAPIFolderPtr(folder).GetIDFromName(&PS_PUBLIC_STRINGS, KTAGUID, PT_LONG, MAPI_CREATE);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
    std::map<LONG, int> out;
    if (!table) return out;
    CMapiRowSet rows(QueryAllRows(table.get(), {tag}));
    for (ULONG i = 0; i < rows.Count(); ++i)
      ++out[PROP_TYPE(rows.rows->aRow[i].lpProps[0].ulPropTag) == PT_LONG ? rows.rows->aRow[i].lpProps[0].Value.l
                                                                            : -1];
    return out;
  }
  static std::map<LONG, int> Once(int from, int to, std::initializer_list<int> except = {}) {
    std::map<LONG, int> out;
    for (int uid = from; uid <= to; ++uid)
      if (std::find(except.begin(), except.end(), uid) == except.end()) out[uid] = 1;
    return out;
  }
  // Runs SQL on the store file through a connection of its own.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("local.pst").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
};

TEST_F(IncomingBatchTest, ABatchOfOneFolderIsOneTransactionTakenOutOfTheQueueOnlyAfterItsCommit) {
  auto folder = Folder(nullptr, "Work");
  auto other = Folder(nullptr, "Other");
  for (int uid = 1; uid <= 40; ++uid) Fetched(uid);
  const std::string body = Mail(1);
  queue.store->OutQueue().Add(MakeOutMessageEntry("Other", 1, "1", body.data(), body.size(), ""));
  queue.store->OutQueue().Add(MakeOutUidValidityEntry("Work", 7, ""));
  Uids(folder.get());  // the UID's name made before: its first use is a commit of its own
  const std::string wal = dir.file("local.pst") + "-wal";
  const int before = WalCommits(wal);

  // The folder's messages and its last UID in one commit; the entries read with them stay in
  // the queue until the reader is done with all of them.
  engine->DispatchQueueOutput();
  EXPECT_EQ(Uids(folder.get()), Once(1, 40));
  EXPECT_EQ(IMAPIFolderPtr(folder.get()).GetNamedLongProp(K_UID_LASTUID, PT_LONG, 0), 41);
  EXPECT_EQ(WalCommits(wal) - before, 1);
  EXPECT_EQ(OutCount(), 42u);

  Drain();
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(Uids(other.get()), Once(1, 1));
  EXPECT_EQ(Uids(folder.get()), Once(1, 40));
  EXPECT_EQ(host.Handled(), std::vector<std::string>{"OnUidValidity  Work 7"});
}

// The store refuses to save one message of a batch (a trigger in the store file): the batch is
// undone, the messages before it are saved one by one, the refused one is offered a few times
// and then dropped, and the ones after it follow; none of them is there twice.
TEST_F(IncomingBatchTest, ASaveThatFailsInABatchHoldsUpOnlyItsOwnMessage) {
  auto folder = Folder(nullptr, "Work");
  Sql("CREATE TRIGGER poison BEFORE INSERT ON props WHEN typeof(NEW.value) = 'blob' AND "
      "instr(NEW.value, CAST('POISON-PILL' AS BLOB)) > 0 BEGIN SELECT RAISE(ABORT, 'poisoned'); END;");
  for (int uid = 1; uid <= 12; ++uid) Fetched(uid, uid == 5 ? "POISON-PILL" : "");

  engine->DispatchQueueOutput();
  EXPECT_EQ(Uids(folder.get()), Once(1, 4)) << "the ones before the refused one are kept at once";
  Drain();
  EXPECT_EQ(OutCount(), 0u);
  EXPECT_EQ(Uids(folder.get()), Once(1, 12, {5}));
}

// A child process reads the queue into the local store and is killed in its second pass, a
// batch of its own, at its first, middle and last message; each child takes at most two passes,
// so that work is left for the next one. After the kills the next run goes on where the last
// one left the queue.
TEST_F(IncomingBatchTest, AClientKilledInTheMiddleOfABatchLosesAndDoublesNothing) {
  constexpr int kBatch = COutputReader::kBatchEntries;
  constexpr int kMessages = 8 * kBatch;
  {
    auto folder = Folder(nullptr, "Work");
    for (int uid = 1; uid <= kMessages; ++uid) Fetched(uid);
  }
  // Nothing of the store or the queue may be open across a fork.
  engine.reset();
  host.store = nullptr;
  queue.Close(host);

  auto reopen = [&] {
    ASSERT_EQ(pst::OpenLocalStore(dir.file("local.pst"), 0, host.store.Out()), S_OK);
    queue.Open(dir.file("queue.dat"), host);
    engine = std::make_unique<CSyncEngine>(host);
    host.messagesTo = engine.get();
  };
  auto queued = [&] {
    queue.Open(dir.file("queue.dat"), host);
    const size_t n = OutCount();
    queue.Close(host);
    return n;
  };
  for (int at : {1, kBatch / 2, kBatch}) {
    SCOPED_TRACE("killed at message " + std::to_string(at) + " of its second batch");
    const size_t before = queued();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      reopen();
      // Each message's import asks for the address book once.
      int imports = 0;
      host.askedForAddressBook = [&] {
        if (++imports == kBatch + at) kill(getpid(), SIGKILL);
      };
      engine->DispatchQueueOutput();
      engine->DispatchQueueOutput();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed in its second pass";
    // The kill came after the first batch left the queue and before the second did.
    EXPECT_EQ(queued(), before - kBatch);
  }

  reopen();
  ASSERT_GT(OutCount(), 0u);
  Drain();
  EXPECT_EQ(OutCount(), 0u);
  ComPtr<IMAPIFolder> folder;
  ASSERT_EQ(engine->FindFolderByImapName("Work", folder.Out(), true), S_OK);
  EXPECT_EQ(Uids(folder.get()), Once(1, kMessages));
}

}  // namespace

// Batches of saves (ILocalStoreBatch): one transaction for many saves, seen by other
// connections, tables and sinks only once committed; a failed save undoes the batch; other
// threads never wait for one. Also: reads and known names write nothing.
#include <sqlite3.h>

#include <future>
#include <memory>
#include <set>
#include <thread>

#include "platform/mapi/mapiguid.h"
#include "pst_test_util.h"

using namespace pst_test;

namespace {

// Another connection to the file, as another process has it.
class RawReader {
 public:
  explicit RawReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~RawReader() { sqlite3_close(db_); }
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  // The messages of folders in the file, by subject.
  std::multiset<std::string> subjects() {
    std::multiset<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_,
                                 "SELECT coalesce((SELECT value FROM props p WHERE p.obj = o.id AND p.id = 55), '') "
                                 "FROM objects o JOIN objects f ON o.parent = f.id WHERE o.kind = 2 AND f.kind = 1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.insert(std::string(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

ComPtr<ILocalStoreBatch> batchOf(IMsgStore* store) {
  ComPtr<ILocalStoreBatch> b;
  EXPECT_EQ(store->QueryInterface(IID_ILocalStoreBatch, b.OutVoid()), S_OK);
  return b;
}

ComPtr<IMessage> newMessage(IMAPIFolder* folder, const std::string& subject) {
  ComPtr<IMessage> m;
  EXPECT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  EXPECT_EQ(setString(m.get(), PR_SUBJECT_A, subject), S_OK);
  return m;
}

std::multiset<std::string> subjectsOf(std::initializer_list<const char*> s) { return {s.begin(), s.end()}; }

std::vector<ULONG> types(const std::vector<Recorded>& events, ULONG objType) {
  std::vector<ULONG> out;
  for (const auto& e : events)
    if (e.objType == objType) out.push_back(e.type);
  return out;
}

// A store sink that reads the store on another thread and waits for it, as a sink that hands
// work to a thread of its own does: it hangs if the store is locked while sinks are called.
struct ReadingSink {
  IMAPIFolder* folder = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> blocked{false};
  ComPtr<IMAPIAdviseSink> sink;
  ReadingSink() { EXPECT_EQ(HrAllocAdviseSink(&ReadingSink::callback, this, sink.Out()), S_OK); }
  static LONG callback(LPVOID ctx, ULONG, LPNOTIFICATION) {
    auto* self = static_cast<ReadingSink*>(ctx);
    ++self->calls;
    auto done = std::async(std::launch::async, [f = self->folder] { return getLong(f, PR_CONTENT_COUNT); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) self->blocked = true;
    done.wait();
    return 0;
  }
};

// A store file with its inbox, another connection to the file and a recorder of the store's
// object notifications.
class PstBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("batch.pst");
    store = openStore(path);
    folder = inbox(store.get());
    other = std::make_unique<RawReader>(path);
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified, recorder.sink(), &connection), S_OK);
    batch = batchOf(store.get());
  }
  void TearDown() override { store->Unadvise(connection); }

  TempDir dir;
  std::string path;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> folder;
  std::unique_ptr<RawReader> other;
  Recorder recorder;
  ULONG connection = 0;
  ComPtr<ILocalStoreBatch> batch;
};

TEST_F(PstBatch, SavesOfABatchAreSeenTogetherOnceCommitted) {
  auto old = newMessage(folder.get(), "old");
  ASSERT_EQ(old->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  recorder.take();
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  ULONG readerConnection = 0;
  ReadingSink reader;
  reader.folder = folder.get();
  ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, reader.sink.get(), &readerConnection), S_OK);

  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  std::vector<ComPtr<IMessage>> saved;
  for (const char* s : {"one", "two", "three"}) {
    saved.push_back(newMessage(folder.get(), s));
    ASSERT_EQ(saved.back()->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  ASSERT_EQ(setString(old.get(), PR_SUBJECT_A, "old, changed"), S_OK);
  ASSERT_EQ(old->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // The saving thread reads its own saves back.
  EXPECT_EQ(getString(openEntry<IMessage>(store.get(), getBinary(saved[1].get(), PR_ENTRYID), 0).get(), PR_SUBJECT_A),
            "two");
  EXPECT_EQ(other->subjects(), subjectsOf({"old"}));
  EXPECT_EQ(rowCount(contents.get()), 1u);
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(reader.calls, 0);

  SLocalStoreBatchResult result{};
  ASSERT_EQ(batch->CommitBatch(&result), S_OK);
  EXPECT_EQ(result.cSaves, 4u);
  EXPECT_EQ(result.cCommitted, 4u);
  EXPECT_EQ(result.iFailed, LOCALSTORE_NO_SAVE);
  EXPECT_EQ(other->subjects(), subjectsOf({"old, changed", "one", "two", "three"}));
  EXPECT_EQ(rowCount(contents.get()), 4u);
  auto events = recorder.take();
  EXPECT_EQ(types(events, MAPI_MESSAGE),
            (std::vector<ULONG>{fnevObjectCreated, fnevObjectCreated, fnevObjectCreated, fnevObjectModified}));
  EXPECT_FALSE(types(events, MAPI_FOLDER).empty());  // the folder's counts changed
  EXPECT_EQ(reader.calls, 3);
  EXPECT_FALSE(reader.blocked) << "a sink was called while the store was locked";

  // Outside a batch a save is committed at once, as ever.
  ASSERT_EQ(newMessage(folder.get(), "four")->SaveChanges(0), S_OK);
  EXPECT_EQ(other->subjects().count("four"), 1u);
  store->Unadvise(readerConnection);
}

TEST_F(PstBatch, AFailedSaveUndoesTheBatchAndIsNamed) {
  std::string keptEid = addMessage(folder.get(), "kept");
  recorder.take();
  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  auto a = newMessage(folder.get(), "a"), b = newMessage(folder.get(), "b");
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::set<std::string> handedOut{getBinary(a.get(), PR_ENTRYID), getBinary(b.get(), PR_ENTRYID)};
  // Two openers of one message: the second save conflicts.
  auto x = openEntry<IMessage>(store.get(), keptEid), y = openEntry<IMessage>(store.get(), keptEid);
  ASSERT_EQ(setString(x.get(), PR_SUBJECT_A, "changed by x"), S_OK);
  ASSERT_EQ(x->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(setString(y.get(), PR_SUBJECT_A, "changed by y"), S_OK);
  EXPECT_EQ(y->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
  // Nothing more goes into a failed batch.
  EXPECT_EQ(newMessage(folder.get(), "c")->SaveChanges(0), MAPI_E_CALL_FAILED);
  EXPECT_EQ(other->subjects(), subjectsOf({"kept"}));

  SLocalStoreBatchResult result{};
  EXPECT_EQ(batch->CommitBatch(&result), MAPI_E_OBJECT_CHANGED);
  EXPECT_EQ(result.cSaves, 5u);
  EXPECT_EQ(result.cCommitted, 0u);
  EXPECT_EQ(result.iFailed, 3u);
  EXPECT_EQ(other->subjects(), subjectsOf({"kept"}));
  EXPECT_TRUE(recorder.take().empty());
  // The undone saves count as deleted, and their entry IDs are never given out again.
  EXPECT_EQ(a->SaveChanges(0), MAPI_E_OBJECT_DELETED);
  for (int k = 0; k < 3; ++k) {
    auto fresh = newMessage(folder.get(), "after");
    ASSERT_EQ(fresh->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(handedOut.count(getBinary(fresh.get(), PR_ENTRYID)), 0u);
  }
  EXPECT_EQ(other->subjects(), subjectsOf({"kept", "after", "after", "after"}));
}

TEST(PstBatchThreads, BatchesDoNotNestAndBelongToTheirThread) {
  auto store = openStore(":memory:");
  auto batch = batchOf(store.get());
  auto onAnotherThread = [&](auto call) { return std::async(std::launch::async, call).get(); };
  EXPECT_EQ(batch->CommitBatch(nullptr), MAPI_E_CALL_FAILED);
  EXPECT_EQ(batch->AbortBatch(nullptr), MAPI_E_CALL_FAILED);
  EXPECT_EQ(batch->BeginBatch(1), MAPI_E_UNKNOWN_FLAGS);
  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  EXPECT_EQ(batch->BeginBatch(0), MAPI_E_BUSY);
  EXPECT_EQ(onAnotherThread([&] { return batch->BeginBatch(0); }), MAPI_E_BUSY);
  EXPECT_EQ(onAnotherThread([&] { return batch->CommitBatch(nullptr); }), MAPI_E_CALL_FAILED);
  EXPECT_EQ(onAnotherThread([&] { return batch->AbortBatch(nullptr); }), MAPI_E_CALL_FAILED);
  auto folder = inbox(store.get());
  ASSERT_EQ(newMessage(folder.get(), "undone")->SaveChanges(0), S_OK);
  SLocalStoreBatchResult result{};
  EXPECT_EQ(batch->AbortBatch(&result), S_OK);
  EXPECT_EQ(result.cSaves, 1u);
  EXPECT_EQ(result.cCommitted, 0u);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  EXPECT_EQ(rowCount(contents.get()), 0u);
  // Ended, a new batch may begin, on any thread.
  EXPECT_EQ(onAnotherThread([&] {
              HRESULT hr = batch->BeginBatch(0);
              return SUCCEEDED(hr) ? batch->CommitBatch(nullptr) : hr;
            }),
            S_OK);
}

TEST_F(PstBatch, AnotherThreadNeverWaitsAndCommitsTheBatchSoFar) {
  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  ASSERT_EQ(newMessage(folder.get(), "a")->SaveChanges(0), S_OK);
  ASSERT_EQ(newMessage(folder.get(), "b")->SaveChanges(0), S_OK);

  // The batch's thread sits idle with its batch open; another thread saves meanwhile.
  auto elsewhere = std::async(std::launch::async, [&] { return newMessage(folder.get(), "elsewhere")->SaveChanges(0); });
  ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "another thread waited";
  EXPECT_EQ(elsewhere.get(), S_OK);
  EXPECT_EQ(other->subjects(), subjectsOf({"a", "b", "elsewhere"}));
  EXPECT_EQ(types(recorder.take(), MAPI_MESSAGE), (std::vector<ULONG>(3, fnevObjectCreated)));

  ASSERT_EQ(newMessage(folder.get(), "d")->SaveChanges(0), S_OK);
  SLocalStoreBatchResult result{};
  ASSERT_EQ(batch->AbortBatch(&result), S_OK);
  EXPECT_EQ(result.cSaves, 3u);
  EXPECT_EQ(result.cCommitted, 2u);
  EXPECT_EQ(other->subjects(), subjectsOf({"a", "b", "elsewhere"}));
  EXPECT_TRUE(recorder.take().empty());
}

// While another connection holds the file's write lock, everything that only reads goes on:
// a new message's properties, known names. Only saving needs the lock.
TEST_F(PstBatch, ReadsAndKnownNamesWriteNothing) {
  GUID set = PS_PUBLIC_STRINGS;
  WCHAR known[] = u"Known";
  MAPINAMEID name{&set, MNID_STRING, {}};
  name.Kind.lpwstrName = known;
  LPMAPINAMEID names[] = {&name};
  MapiBuf<SPropTagArray> first;
  ASSERT_EQ(store->GetIDsFromNames(1, names, MAPI_CREATE, &first.p), S_OK);

  ASSERT_EQ(other->exec("BEGIN IMMEDIATE"), SQLITE_OK);
  // Another opener of the file in this process finds the name without asking the file again.
  auto again = openStore(path, 0);
  MapiBuf<SPropTagArray> second;
  ASSERT_EQ(again->GetIDsFromNames(1, names, MAPI_CREATE, &second.p), S_OK);
  EXPECT_EQ(second->aulPropTag[0], first->aulPropTag[0]);
  auto m = newMessage(folder.get(), "read before its save");
  EXPECT_EQ(getString(m.get(), PR_SUBJECT_A), "read before its save");
  ULONG count = 0;
  MapiBuf<SPropValue> all;
  EXPECT_TRUE(SUCCEEDED(m->GetProps(nullptr, 0, &count, &all.p)));
  for (ULONG k = 0; k < count; ++k) EXPECT_NE(PROP_ID(all[k].ulPropTag), PROP_ID(PR_ENTRYID));  // none before the save
  ASSERT_EQ(other->exec("ROLLBACK"), SQLITE_OK);

  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::string eid = getBinary(m.get(), PR_ENTRYID);
  EXPECT_EQ(getString(openEntry<IMessage>(store.get(), eid, 0).get(), PR_SUBJECT_A), "read before its save");
}

// Named property IDs are cached per file in a process. Another writer of the file may add
// names at any time: a name unknown here is looked up again, and its ID is never given twice.
TEST_F(PstBatch, NamesOfOtherWritersAndOfUndoneBatches) {
  GUID set = PS_PUBLIC_STRINGS;
  WCHAR texts[4][8] = {u"ours", u"theirs", u"later", u"undone"};
  MAPINAMEID n[4];
  for (int k = 0; k < 4; ++k) {
    n[k] = MAPINAMEID{&set, MNID_STRING, {}};
    n[k].Kind.lpwstrName = texts[k];
  }
  auto idOf = [&](int k, ULONG flags) -> ULONG {
    LPMAPINAMEID p = &n[k];
    MapiBuf<SPropTagArray> tags;
    HRESULT hr = store->GetIDsFromNames(1, &p, flags, &tags.p);
    EXPECT_TRUE(SUCCEEDED(hr));
    return tags ? PROP_ID(tags->aulPropTag[0]) : 0;
  };
  ULONG ours = idOf(0, MAPI_CREATE);
  ASSERT_GE(ours, 0x8000u);
  EXPECT_EQ(idOf(1, 0), static_cast<ULONG>(PROP_ID_NULL));

  // The other writer adds "theirs" with the next ID, as the file's rules have it.
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other->handle(), "INSERT INTO names(id, guid, kind, lid, name) VALUES(?, ?, 1, 0, 'theirs')",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int(st, 1, static_cast<int>(ours + 1));
  sqlite3_bind_blob(st, 2, &set, 16, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  EXPECT_EQ(idOf(1, 0), ours + 1);
  EXPECT_EQ(idOf(2, MAPI_CREATE), ours + 2);

  // A name made in a batch that is undone is gone with it.
  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  EXPECT_EQ(idOf(3, MAPI_CREATE), ours + 3);
  EXPECT_EQ(idOf(3, 0), ours + 3);
  ASSERT_EQ(batch->AbortBatch(nullptr), S_OK);
  EXPECT_EQ(idOf(3, 0), static_cast<ULONG>(PROP_ID_NULL));
  SPropTagArray one{1, {PROP_TAG(PT_LONG, ours + 3)}};
  LPSPropTagArray ask = &one;
  ULONG found = 0;
  MapiBuf<LPMAPINAMEID> back;
  EXPECT_EQ(store->GetNamesFromIDs(&ask, nullptr, 0, &found, &back.p), MAPI_W_ERRORS_RETURNED);
}

}  // namespace

// A large value changed in place inside a transaction: its old pages are journalled for the
// save's own undo, and beyond a bound in a temporary file, which SQLite's writes to it must
// reach whole.
TEST_F(PstBatch, ALargeValueIsRewrittenInsideABatchAndAlone) {
  const std::string big(8u << 20, 'x');
  auto m = newMessage(folder.get(), "large");
  ASSERT_EQ(setString(m.get(), PR_BODY_A, big), S_OK);
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  for (bool inBatch : {false, true}) {
    SCOPED_TRACE(inBatch ? "in a batch" : "alone");
    if (inBatch) {
      ASSERT_EQ(batch->BeginBatch(0), S_OK);
    }
    ASSERT_EQ(setString(m.get(), PR_BODY_A, std::string(big.size(), inBatch ? 'z' : 'y')), S_OK);
    ASSERT_EQ(setLong(m.get(), PR_IMPORTANCE, inBatch ? 2 : 0), S_OK);
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    if (inBatch) {
      SLocalStoreBatchResult result{};
      EXPECT_EQ(batch->CommitBatch(&result), S_OK);
    }
    EXPECT_EQ(getString(m.get(), PR_BODY_A).substr(0, 3), inBatch ? "zzz" : "yyy");
  }
}

TEST_F(PstBatch, ALargeValueSavedInAnUndoneBatchIsWrittenAgainByTheNextSave) {
  // Saves do not read a large value back to compare it, nor write a streamed one again from its
  // spool; one that an undone batch took away must still reach the file.
  const std::string before((1u << 20) + 3, 'a'), after((1u << 20) + 5, 'b');
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "written through a stream" : "set");
    auto set = [&](IMessage* m, const std::string& body) {
      if (streamed)
        writeByStream(m, PR_BODY_A, body);
      else
        ASSERT_EQ(setString(m, PR_BODY_A, body), S_OK);
    };
    auto m = newMessage(folder.get(), "large");
    set(m.get(), before);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(batch->BeginBatch(0), S_OK);
    set(m.get(), after);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    SLocalStoreBatchResult result{};
    ASSERT_EQ(batch->AbortBatch(&result), S_OK);
    ASSERT_EQ(setLong(m.get(), PR_IMPORTANCE, 2), S_OK);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    m.Reset();

    // As another connection to the file finds it (the latest message's body).
    EXPECT_TRUE(storedValue(other->handle(), "id = 4096 ORDER BY obj DESC LIMIT 1") == after);
  }
}

// Large values in the file: written through property streams (past a bound, by way of a spool
// file) and read back through them after a reopen, in new files and in files of the older
// versions moved at their open, and never left behind by a batch that is rolled back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/pst/pst.h"
#include "platform/pst/store_format.h"
#include "pst_test_util.h"

using namespace pst_test;

namespace {

// Sizes off the store's piece boundaries, so that a piece written or read at a wrong offset or
// a short last piece shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Plain SQL on the store's file, beside the store.
struct Sql {
  explicit Sql(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Sql() { sqlite3_close(db); }
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }
  std::int64_t number(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }
  std::string bytes(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string v;
    if (sqlite3_step(st) == SQLITE_ROW)
      v.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return v;
  }
  // Pieces that no props row holds.
  std::int64_t strayPieces() {
    return number("SELECT count(*) FROM pieces WHERE pos / 8192 NOT IN (SELECT key FROM props WHERE type >= 65536)");
  }
  bool propsHaveRowid() {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT rowid FROM props", -1, &st, nullptr);
    sqlite3_finalize(st);
    return rc == SQLITE_OK;
  }
  sqlite3* db = nullptr;
};

// Turns a new store into a version 2 file: every value in its props row, no table of pieces.
void makeVersion2(const std::string& path) {
  Sql sql(path);
  std::vector<std::pair<std::int64_t, std::string>> values;
  {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sql.db, "SELECT key FROM props WHERE type >= 65536", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) values.emplace_back(sqlite3_column_int64(st, 0), "");
    sqlite3_finalize(st);
  }
  for (auto& [key, value] : values) value = storedValue(sql.db, "key = " + std::to_string(key));
  sql.exec("BEGIN; DROP TRIGGER props_pieces_removed; DROP TABLE pieces;");
  for (const auto& [key, value] : values) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sql.db, "UPDATE props SET type = type - 65536, value = ? WHERE key = ?", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob64(st, 1, value.data(), value.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, key);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sql.exec("UPDATE store_info SET value = 2 WHERE key = 'version'; COMMIT");
}

// Turns a new store into a version 1 file: besides, props WITHOUT ROWID with (obj, id) as the
// primary key and a cascading reference to objects, its triggers, no trigger on objects for it.
void makeVersion1(const std::string& path) {
  makeVersion2(path);
  Sql sql(path);
  std::vector<std::string> triggers;
  {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sql.db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'props'", -1,
                                 &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) triggers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  ASSERT_EQ(triggers.size(), 3u);
  sql.exec(
      "BEGIN; DROP TRIGGER object_props_removed; CREATE TABLE props_old(obj INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE, id INTEGER NOT NULL,"
      " type INTEGER NOT NULL, value, PRIMARY KEY(obj, id)) WITHOUT ROWID;"
      " INSERT INTO props_old SELECT obj, id, type, value FROM props; DROP TABLE props;"
      " ALTER TABLE props_old RENAME TO props;"
      " UPDATE store_info SET value = 1 WHERE key = 'version';");
  for (const auto& t : triggers) sql.exec(t);
  sql.exec("COMMIT");
  ASSERT_FALSE(sql.propsHaveRowid());
}

}  // namespace

// The version the file was written by: 3 (new), 1 or 2.
class PstLargeValues : public ::testing::TestWithParam<int> {};

TEST_P(PstLargeValues, WrittenThroughStreamsAndReadBackAfterReopen) {
  const bool older = GetParam() != 3;
  TempDir dir;
  const std::string path = dir.file("large.pst");
  std::string eid;
  if (older) {
    // Written by the older version: small and large values, a read message, a folder value.
    {
      auto store = openStore(path);
      auto folder = inbox(store.get());
      ComPtr<IMessage> m;
      ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
      writeByStream(m.get(), PR_HTML, pattern(200000, 9));
      ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "before"), S_OK);
      ASSERT_EQ(m->SaveChanges(0), S_OK);
      ASSERT_EQ(m->SetReadFlag(0), S_OK);
      eid = getBinary(m.get(), PR_ENTRYID);
    }
    if (GetParam() == 1)
      makeVersion1(path);
    else
      makeVersion2(path);
  } else {
    openStore(path).Reset();
  }

  const std::string html = pattern((3 << 20) + 12345, 1), data = pattern((1 << 20) + 1, 2);
  std::string comment = pattern(70000, 3), comment2 = pattern(90001, 4);
  for (auto* text : {&comment, &comment2})
    for (auto& c : *text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  std::string body = pattern(100001, 10);
  for (auto& c : body) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  auto cutOfBody = [&](IMAPIFolder* folder) {
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    return contents ? columnStrings(contents.get(), PR_BODY_A) : std::vector<std::string>{};
  };
  {
    auto store = openStore(path, 0);
    auto folder = inbox(store.get());
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
    if (older) {
      // What the older version wrote reads as it was, and the flag triggers work on.
      auto old = openEntry<IMessage>(store.get(), eid, MAPI_MODIFY);
      EXPECT_TRUE(readByStream(old.get(), PR_HTML) == pattern(200000, 9));
      EXPECT_EQ(getString(old.get(), PR_SUBJECT_A), "before");
      EXPECT_EQ(getLong(old.get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, MSGFLAG_READ);
      EXPECT_EQ(getLong(folder.get(), PR_CONTENT_UNREAD), 0);
      ASSERT_EQ(old->SetReadFlag(CLEAR_READ_FLAG), S_OK);
      EXPECT_EQ(getLong(folder.get(), PR_CONTENT_UNREAD), 1);
      old.Reset();
      SBinary b = sbin(eid);
      SBinaryArray list{1, &b};
      ASSERT_EQ(folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    }
    ComPtr<IMessage> m;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    writeByStream(m.get(), PR_HTML, html);
    ASSERT_EQ(setString(m.get(), PR_BODY_A, body), S_OK);
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    ASSERT_EQ(setLong(att.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    writeByStream(att.get(), PR_ATTACH_DATA_BIN, data);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
    // The open table's row, made from the saved message: the value's start (a row's text is cut).
    std::vector<std::string> cut = columnStrings(contents.get(), PR_BODY_A);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_GE(cut[0].size(), 255u);
    EXPECT_EQ(body.compare(0, cut[0].size(), cut[0]), 0);
    // A folder writes its values at once: a large one set and then replaced.
    ASSERT_EQ(setString(folder.get(), PR_COMMENT_A, comment), S_OK);
    ASSERT_EQ(setString(folder.get(), PR_COMMENT_A, comment2), S_OK);
  }
  auto store = openStore(path, 0);
  auto m = openEntry<IMessage>(store.get(), eid, 0);
  EXPECT_TRUE(readByStream(m.get(), PR_HTML) == html);
  EXPECT_EQ(getLong(m.get(), PR_MESSAGE_SIZE) > static_cast<long>(html.size() + data.size()), true);
  ComPtr<IAttach> att;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
  EXPECT_TRUE(readByStream(att.get(), PR_ATTACH_DATA_BIN) == data);
  EXPECT_TRUE(getBinary(att.get(), PR_ATTACH_DATA_BIN) == data);
  EXPECT_TRUE(getString(inbox(store.get()).get(), PR_COMMENT_A) == comment2);
  EXPECT_TRUE(getString(m.get(), PR_BODY_A) == body);
  // A table made anew cuts it the same way.
  std::vector<std::string> cut = cutOfBody(inbox(store.get()).get());
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_GE(cut[0].size(), 255u);
  EXPECT_EQ(body.compare(0, cut[0].size(), cut[0]), 0);
  store.Reset();
  m.Reset();
  att.Reset();
  // Every file is in the current layout now, its large values in pieces, and neither a deleted
  // message nor a replaced value left anything behind.
  Sql sql(path);
  EXPECT_TRUE(sql.propsHaveRowid());
  EXPECT_EQ(sql.number("SELECT value FROM store_info WHERE key = 'version'"), 3);
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE type >= 65536"), 4);
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE length(value) >= 65536"), 0);
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE obj NOT IN (SELECT id FROM objects)"), 0);
  EXPECT_EQ(sql.strayPieces(), 0);
  EXPECT_TRUE(storedValue(sql.db, "id = " + std::to_string(PROP_ID(PR_HTML))) == html);

  // The message deleted, its values' pieces go with it (and its attachment's); the folder's stay.
  {
    auto again = openStore(path, 0);
    SBinary b = sbin(eid);
    SBinaryArray list{1, &b};
    ASSERT_EQ(inbox(again.get())->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  }
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE type >= 65536"), 1);
  EXPECT_EQ(sql.number("SELECT count(*) FROM pieces"), 1);
  EXPECT_EQ(sql.strayPieces(), 0);
  EXPECT_TRUE(storedValue(sql.db, "type >= 65536") == comment2);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PstLargeValues, ::testing::Values(3, 1, 2), [](const auto& info) {
  return info.param == 3 ? std::string("New") : "MovedFromVersion" + std::to_string(info.param);
});

TEST(PstLargeValueBatch, ARolledBackBatchLeavesNoneOfItsLargeValues) {
  TempDir dir;
  const std::string path = dir.file("batch.pst");
  const std::string kept = pattern((2 << 20) + 7, 5), dropped = pattern((2 << 20) + 9, 6);
  auto store = openStore(path);
  auto folder = inbox(store.get());
  ComPtr<ILocalStoreBatch> batch;
  ASSERT_EQ(store->QueryInterface(IID_ILocalStoreBatch, batch.OutVoid()), S_OK);
  auto save = [&](const std::string& body) {
    ComPtr<IMessage> m;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
    writeByStream(m.get(), PR_BODY_A, body);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
  };
  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  save(kept);
  ASSERT_EQ(batch->CommitBatch(nullptr), S_OK);
  ASSERT_EQ(batch->BeginBatch(0), S_OK);
  save(dropped);
  save(dropped);
  ASSERT_EQ(batch->AbortBatch(nullptr), S_OK);

  Sql sql(path);
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE type >= 65536"), 1);
  EXPECT_TRUE(storedValue(sql.db, "type >= 65536") == kept);
  EXPECT_EQ(sql.number("SELECT count(*) FROM pieces"), 3);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  EXPECT_EQ(rowCount(contents.get()), 1u);
}

// A save larger than the write-ahead log's bound leaves the log within it once the next save
// is in, while the store stays open: the disk the large save took is not held twice.
TEST(PstLargeValueLog, ALargeSaveGivesBackItsLogOnceTheNextSaveIsIn) {
  TempDir dir;
  const std::string path = dir.file("log.pst");
  const std::string big = pattern(static_cast<std::size_t>(pst::kLogSizeLimit) + (3 << 20) + 11, 12);
  auto logBytes = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path + "-wal", ec);
    return ec ? std::uintmax_t{0} : n;
  };
  auto store = openStore(path);
  auto folder = inbox(store.get());
  ComPtr<IMessage> m;
  ASSERT_EQ(folder->CreateMessage(nullptr, 0, m.Out()), S_OK);
  writeByStream(m.get(), PR_BODY_A, big);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  const std::string eid = getBinary(m.get(), PR_ENTRYID);
  EXPECT_GT(logBytes(), static_cast<std::uintmax_t>(pst::kLogSizeLimit));
  ASSERT_EQ(setString(folder.get(), PR_COMMENT_A, "later"), S_OK);
  EXPECT_LE(logBytes(), static_cast<std::uintmax_t>(pst::kLogSizeLimit));
  m.Reset();
  auto again = openEntry<IMessage>(store.get(), eid, 0);
  EXPECT_TRUE(readByStream(again.get(), PR_BODY_A) == big);
}

namespace {

// Text as UTF-16LE bytes with no zero unit, so that GetProps reads it whole.
std::string wideText(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t k = 0; k < bytes; k += 2) s[k] = static_cast<char>('a' + (k / 2) % 26);
  return s;
}

// A memory file holding bytes, sealed so that they can no longer change.
int sealedFile(const std::string& bytes, bool seal = true) {
  const int fd = memfd_create("value", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seal) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  }
  return fd;
}

// The stream's content taken from a range of a file: S_OK or what SetFromFile answered.
HRESULT takeFromFile(IStream* s, int fd, ULONGLONG offset, ULONGLONG n) {
  ComPtr<ILocalStoreFileValue> value;
  EXPECT_EQ(s->QueryInterface(IID_ILocalStoreFileValue, reinterpret_cast<void**>(value.Out())), S_OK);
  if (!value) return E_NOINTERFACE;
  return value->SetFromFile(fd, offset, n);
}

struct SpoolCase {
  const char* name;
  ULONG tag;
  std::function<void(IMessage*)> change;
  std::string expected;  // "<no stream>": the value is gone
};

}  // namespace

// A value written through a stream past what the stream keeps in memory waits in a spool file
// until the save. Each case changes it as a caller may before the save, then reads it back
// before the save (through a stream, or through GetProps, which takes it into memory) and after
// the save and a reopen of the file.
TEST(PstSpooledValues, ReadBackBeforeTheSaveAndWholeAfterIt) {
  const std::string v1 = pattern((2 << 20) + 5, 7), v2 = pattern((3 << 20) + 1, 8), tail = pattern(70001, 9);
  const std::string odd = wideText((2 << 20) + 6) + "z";
  auto openToWrite = [](IMessage* m, ULONG flags) {
    ComPtr<IStream> s;
    EXPECT_EQ(m->OpenProperty(PR_HTML, &IID_IStream, 0, flags, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
    return s;
  };
  auto write = [](IStream* s, const std::string& bytes) {
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n), S_OK);
    ASSERT_EQ(n, bytes.size());
  };
  const std::vector<SpoolCase> cases = {
      {"one commit", PR_HTML, [&](IMessage* m) { writeByStream(m, PR_HTML, v1); }, v1},
      {"a second commit replaces it", PR_HTML,
       [&](IMessage* m) {
         writeByStream(m, PR_HTML, v1);
         writeByStream(m, PR_HTML, v2);
       },
       v2},
      {"set after its commit", PR_HTML,
       [&](IMessage* m) {
         writeByStream(m, PR_HTML, v1);
         const std::string small = "small";
         SPropValue v{PR_HTML, 0, {}};
         v.Value.bin = sbin(small);
         ASSERT_EQ(HrSetOneProp(m, &v), S_OK);
       },
       "small"},
      {"deleted after its commit", PR_HTML,
       [&](IMessage* m) {
         writeByStream(m, PR_HTML, v1);
         SizedSPropTagArray(1, gone) = {1, {PR_HTML}};
         ASSERT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr), S_OK);
       },
       "<no stream>"},
      {"its stream written on after the commit", PR_HTML,
       [&](IMessage* m) {
         auto s = openToWrite(m, MAPI_CREATE | MAPI_MODIFY);
         write(s.get(), v1);
         ASSERT_EQ(s->Commit(0), S_OK);
         write(s.get(), tail);
         LARGE_INTEGER start{};
         ASSERT_EQ(s->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
         write(s.get(), tail);
         // The message holds what was committed, not what the stream wrote since.
         EXPECT_TRUE(readByStream(m, PR_HTML) == v1);
         ASSERT_EQ(s->Commit(0), S_OK);
       },
       tail + v1.substr(tail.size()) + tail},
      {"opened again and written on", PR_HTML,
       [&](IMessage* m) {
         writeByStream(m, PR_HTML, v1);
         auto s = openToWrite(m, MAPI_MODIFY);
         LARGE_INTEGER end{};
         ASSERT_EQ(s->Seek(end, STREAM_SEEK_END, nullptr), S_OK);
         write(s.get(), tail);
         EXPECT_TRUE(readByStream(m, PR_HTML) == v1);
         ASSERT_EQ(s->Commit(0), S_OK);
       },
       v1 + tail},
      {"a text's odd last byte", PR_BODY_W, [&](IMessage* m) { writeByStream(m, PR_BODY_W, odd); },
       odd.substr(0, odd.size() - 1)},
      // The caller closes its file at once: the value reads on through the store's own descriptor.
      {"taken from a range of a sealed file", PR_HTML,
       [&](IMessage* m) {
         const int fd = sealedFile("front" + v1 + "back");
         auto s = openToWrite(m, MAPI_CREATE | MAPI_MODIFY);
         ASSERT_EQ(takeFromFile(s.get(), fd, 5, v1.size()), S_OK);
         close(fd);
         ASSERT_EQ(s->Commit(0), S_OK);
       },
       v1},
      {"taken from a sealed file and written on", PR_HTML,
       [&](IMessage* m) {
         const int fd = sealedFile(v1);
         auto s = openToWrite(m, MAPI_CREATE | MAPI_MODIFY);
         ASSERT_EQ(takeFromFile(s.get(), fd, 0, v1.size()), S_OK);
         ASSERT_EQ(s->Commit(0), S_OK);
         LARGE_INTEGER start{};
         ASSERT_EQ(s->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
         write(s.get(), tail);
         ASSERT_EQ(s->Commit(0), S_OK);
         std::string inFile(v1.size(), '\0');
         EXPECT_EQ(pread(fd, inFile.data(), inFile.size(), 0), static_cast<ssize_t>(v1.size()));
         EXPECT_TRUE(inFile == v1);
         close(fd);
       },
       tail + v1.substr(tail.size())},
  };
  for (bool viaGetProps : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (viaGetProps ? ", read through GetProps" : ", read through a stream"));
      TempDir dir;
      const std::string path = dir.file("spool.pst");
      openStore(path).Reset();
      std::string eid;
      {
        auto store = openStore(path, 0);
        ComPtr<IMessage> m;
        ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
        c.change(m.get());
        // Listed as it stands, without being read.
        LPSPropTagArray listed = nullptr;
        ASSERT_EQ(m->GetPropList(MAPI_UNICODE, &listed), S_OK);
        const bool named = std::count(listed->aulPropTag, listed->aulPropTag + listed->cValues, c.tag) == 1;
        MAPIFreeBuffer(listed);
        EXPECT_EQ(named, c.expected != "<no stream>");
        EXPECT_TRUE((viaGetProps ? propBytes(m.get(), c.tag) : readByStream(m.get(), c.tag)) == c.expected);
        ASSERT_EQ(m->SaveChanges(0), S_OK);
        eid = getBinary(m.get(), PR_ENTRYID);
      }
      auto store = openStore(path, 0);
      auto m = openEntry<IMessage>(store.get(), eid, 0);
      EXPECT_TRUE(readByStream(m.get(), c.tag) == c.expected);
      EXPECT_TRUE(propBytes(m.get(), c.tag) == c.expected);
      if (c.expected != "<no stream>") {
        EXPECT_GT(getLong(m.get(), PR_MESSAGE_SIZE), static_cast<long>(c.expected.size()));
      }
    }
}

// Spooled values of attachments and of embedded messages go where their objects go: into the
// message at the attachment's save, into a copy of the message in another store, and into both
// files at the saves.
TEST(PstSpooledValues, TravelWithAttachmentsEmbeddedMessagesAndCopies) {
  TempDir dir;
  const std::string data = pattern((2 << 20) + 3, 10), inner = pattern((2 << 20) + 11, 11);
  auto store = openStore(dir.file("from.pst"));
  auto other = openStore(dir.file("to.pst"));
  ComPtr<IMessage> m, copy;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  ASSERT_EQ(inbox(other.get())->CreateMessage(nullptr, 0, copy.Out()), S_OK);
  for (bool embedded : {false, true}) {
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    ASSERT_EQ(setLong(att.get(), PR_ATTACH_METHOD, embedded ? ATTACH_EMBEDDED_MSG : ATTACH_BY_VALUE), S_OK);
    if (embedded) {
      ComPtr<IUnknown> unk;
      ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, unk.Out()), S_OK);
      auto* msg = static_cast<IMessage*>(unk.get());
      writeByStream(msg, PR_HTML, inner);
      ASSERT_EQ(msg->SaveChanges(0), S_OK);
    } else {
      writeByStream(att.get(), PR_ATTACH_DATA_BIN, data);
      EXPECT_EQ(getLong(att.get(), PR_ATTACH_SIZE) > static_cast<long>(data.size()), true);
    }
    ASSERT_EQ(att->SaveChanges(0), S_OK);
  }
  ASSERT_EQ(m->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.get(), 0, nullptr), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  ASSERT_EQ(copy->SaveChanges(0), S_OK);
  const std::string eids[] = {getBinary(m.get(), PR_ENTRYID), getBinary(copy.get(), PR_ENTRYID)};
  m.Reset();
  copy.Reset();
  store.Reset();
  other.Reset();

  for (const char* file : {"from.pst", "to.pst"}) {
    SCOPED_TRACE(file);
    auto reopened = openStore(dir.file(file), 0);
    auto msg = openEntry<IMessage>(reopened.get(), eids[std::string(file) == "to.pst"], 0);
    ComPtr<IAttach> att;
    ASSERT_EQ(msg->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
    EXPECT_TRUE(readByStream(att.get(), PR_ATTACH_DATA_BIN) == data);
    ASSERT_EQ(msg->OpenAttach(1, nullptr, 0, att.Out()), S_OK);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.Out()), S_OK);
    EXPECT_TRUE(propBytes(static_cast<IMessage*>(unk.get()), PR_HTML) == inner);
  }
}

// A spool that cannot be made fails the write with the reason, and the value stays as it was:
// the stream, let go, writes nothing half done.
TEST(PstSpooledValues, ASpoolThatCannotBeMadeFailsTheWriteAndChangesNothing) {
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  TempDir dir;
  // A store in memory spools in $TMPDIR: here a folder that does not exist.
  ASSERT_EQ(setenv("TMPDIR", dir.file("missing").c_str(), 1), 0);
  {
    auto store = openStore(":memory:");
    ComPtr<IMessage> m;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
    const std::string before = "as it was";
    SPropValue v{PR_HTML, 0, {}};
    v.Value.bin = sbin(before);
    ASSERT_EQ(HrSetOneProp(m.get(), &v), S_OK);
    {
      ComPtr<IStream> s;
      ASSERT_EQ(m->OpenProperty(PR_HTML, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())),
                S_OK);
      const std::string piece(1 << 20, 'p');
      ULONG n = 0;
      ASSERT_EQ(s->Write(piece.data(), static_cast<ULONG>(piece.size()), &n), S_OK);
      const HRESULT hr = s->Write(piece.data(), static_cast<ULONG>(piece.size()), &n);
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(propBytes(m.get(), PR_HTML), "as it was");
  }
  if (was)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// Only a file's bytes are read where they lie: what is not a file is refused (the caller writes
// the bytes instead), as is a range past the file's end, and the value stays as it was. A file
// cut short before the save fails the save rather than saving less.
TEST(PstSpooledValues, WhatIsNotAFileOrARangePastItsEndIsNotTakenAndAFileCutShortFailsTheSave) {
  const std::string bytes = pattern((2 << 20) + 5, 12);
  struct Refusal {
    const char* name;
    bool pipe;
    ULONGLONG offset, n;
    HRESULT expected;
  };
  const Refusal refusals[] = {
      {"a pipe", true, 0, 10, MAPI_E_NO_SUPPORT},
      {"past the end", false, 1, bytes.size(), MAPI_E_INVALID_PARAMETER},
      {"offset past the end", false, bytes.size() + 1, 0, MAPI_E_INVALID_PARAMETER},
  };
  TempDir dir;
  auto store = openStore(dir.file("refusals.pst"));
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ComPtr<IMessage> m;
    ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
    writeByStream(m.get(), PR_HTML, "as it was");
    int ends[2] = {-1, -1};
    if (r.pipe) {
      ASSERT_EQ(pipe(ends), 0);
    } else {
      ends[0] = sealedFile(bytes, false);
    }
    {
      ComPtr<IStream> s;
      ASSERT_EQ(m->OpenProperty(PR_HTML, &IID_IStream, 0, MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
      EXPECT_EQ(takeFromFile(s.get(), ends[0], r.offset, r.n), r.expected);
    }
    for (int end : ends)
      if (end >= 0) close(end);
    EXPECT_EQ(propBytes(m.get(), PR_HTML), "as it was");
  }

  ComPtr<IMessage> m;
  ASSERT_EQ(inbox(store.get())->CreateMessage(nullptr, 0, m.Out()), S_OK);
  const int fd = sealedFile(bytes, false);
  {
    ComPtr<IStream> s;
    ASSERT_EQ(
        m->OpenProperty(PR_HTML, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())),
        S_OK);
    ASSERT_EQ(takeFromFile(s.get(), fd, 0, bytes.size()), S_OK);
    ASSERT_EQ(s->Commit(0), S_OK);
  }
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  EXPECT_TRUE(FAILED(m->SaveChanges(0)));
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(inbox(store.get())->GetContentsTable(0, contents.Out()), S_OK);
  ULONG rows = 0;
  ASSERT_EQ(contents->GetRowCount(0, &rows), S_OK);
  EXPECT_EQ(rows, 0u) << "no message saved with less than its value";
}

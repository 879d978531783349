// Large values in the file: written through property streams, read back through them after a
// reopen, in files of this version's layout and in files of the older one, and never left
// behind by a batch that is rolled back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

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
  bool propsHaveRowid() {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT rowid FROM props", -1, &st, nullptr);
    sqlite3_finalize(st);
    return rc == SQLITE_OK;
  }
  sqlite3* db = nullptr;
};

// Turns a new store into a version 1 file: props WITHOUT ROWID with (obj, id) as the primary
// key and a cascading reference to objects, its triggers, no trigger on objects for it.
void makeVersion1(const std::string& path) {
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

// Writes value through the property's stream as the writers do: size first, then pieces.
void writeByStream(IMAPIProp* obj, ULONG tag, const std::string& value) {
  ComPtr<IStream> s;
  ASSERT_EQ(obj->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(s.Out())), S_OK);
  ULARGE_INTEGER size{};
  size.QuadPart = value.size();
  ASSERT_EQ(s->SetSize(size), S_OK);
  for (std::size_t at = 0; at < value.size(); at += 65536) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(65536, value.size() - at)), written = 0;
    ASSERT_EQ(s->Write(value.data() + at, n, &written), S_OK);
    ASSERT_EQ(written, n);
  }
  ASSERT_EQ(s->Commit(0), S_OK);
}

std::string readByStream(IMAPIProp* obj, ULONG tag) {
  ComPtr<IStream> s;
  if (FAILED(obj->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(s.Out())))) return "<no stream>";
  std::string out, piece(100000, '\0');
  for (;;) {
    ULONG got = 0;
    if (FAILED(s->Read(piece.data(), static_cast<ULONG>(piece.size()), &got))) return "<read failed>";
    out.append(piece, 0, got);
    if (got < piece.size()) return out;
  }
}

}  // namespace

class PstLargeValues : public ::testing::TestWithParam<bool> {};

TEST_P(PstLargeValues, WrittenThroughStreamsAndReadBackAfterReopen) {
  const bool older = GetParam();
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
    makeVersion1(path);
  } else {
    openStore(path).Reset();
  }

  const std::string html = pattern((3 << 20) + 12345, 1), data = pattern((1 << 20) + 1, 2);
  std::string comment = pattern(70000, 3), comment2 = pattern(90001, 4);
  for (auto* text : {&comment, &comment2})
    for (auto& c : *text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  {
    auto store = openStore(path, 0);
    auto folder = inbox(store.get());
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
    ComPtr<IAttach> att;
    ULONG num = 0;
    ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
    ASSERT_EQ(setLong(att.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    writeByStream(att.get(), PR_ATTACH_DATA_BIN, data);
    ASSERT_EQ(att->SaveChanges(0), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    eid = getBinary(m.get(), PR_ENTRYID);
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
  store.Reset();
  m.Reset();
  att.Reset();
  // Every file is in the current layout now, and a deleted message left no value behind.
  Sql sql(path);
  EXPECT_TRUE(sql.propsHaveRowid());
  EXPECT_EQ(sql.number("SELECT value FROM store_info WHERE key = 'version'"), 2);
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE length(value) >= 65536"), 3);
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE obj NOT IN (SELECT id FROM objects)"), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PstLargeValues, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MovedFromVersion1" : "New"; });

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
  EXPECT_EQ(sql.number("SELECT count(*) FROM props WHERE length(value) >= 65536"), 1);
  EXPECT_TRUE(sql.bytes("SELECT value FROM props WHERE length(value) >= 65536") == kept);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(folder->GetContentsTable(0, contents.Out()), S_OK);
  EXPECT_EQ(rowCount(contents.get()), 1u);
}

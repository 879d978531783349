// The database format under the store: refusal of files that are not stores, entry-ID
// layout and the value coding that a damaged file may feed back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/pst/prop_value.h"
#include "platform/pst/store_core.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace pst;

namespace {

// Each test's files live in a folder of its own.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("pst_format_") {}
};

int errorCodeOpening(const std::string& path, bool create) {
  try {
    StoreCore s(path, create);
  } catch (const DbError& e) {
    return e.code() & 0xFF;
  }
  return SQLITE_OK;
}

}  // namespace

TEST(PstFormat, FilesThatAreNotStoresAreRefused) {
  TempDir dir;
  {
    std::ofstream(dir.file("text.pst")) << "This is not a database, just some text.\n";
  }
  EXPECT_EQ(errorCodeOpening(dir.file("text.pst"), true), SQLITE_NOTADB);

  // Another program's SQLite database: refused, and left as it was (no WAL switch, no tables).
  std::string other = dir.file("other.db");
  {
    Database db(other, true);
    db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  }
  EXPECT_EQ(errorCodeOpening(other, true), SQLITE_NOTADB);
  {
    Database db(other, false);
    auto q = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.bytes(0), "delete");
    auto n = db.prepare("SELECT count(*) FROM sqlite_master");
    ASSERT_TRUE(n.step());
    EXPECT_EQ(n.int64(0), 1);
  }

  EXPECT_EQ(errorCodeOpening(dir.file("missing.pst"), false), SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(dir.file("missing.pst")));
}

TEST(PstFormat, StoreKeepsItsUidAcrossReopen) {
  TempDir dir;
  StoreUid uid{};
  {
    StoreCore s(dir.file("a.pst"), true);
    EXPECT_TRUE(s.isNew());
    uid = s.uid();
  }
  StoreCore s(dir.file("a.pst"), false);
  EXPECT_FALSE(s.isNew());
  EXPECT_EQ(s.uid(), uid);
}

TEST(PstFormat, EntryIdLayout) {
  StoreUid uid{};
  for (std::size_t k = 0; k < uid.size(); ++k) uid[k] = static_cast<std::uint8_t>(0xA0 + k);
  std::string eid = makeObjectEntryId(uid, 0x0102030405);
  ASSERT_EQ(eid.size(), 28u);
  EXPECT_EQ(eid.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(0, std::memcmp(eid.data() + 4, uid.data(), 16));
  EXPECT_EQ(parseObjectEntryId(uid, eid), 0x0102030405);

  std::string flagged = eid;
  flagged[0] = 0x01;  // flag bytes do not take part in identity
  EXPECT_EQ(parseObjectEntryId(uid, flagged), 0x0102030405);

  StoreUid other = uid;
  other[15] ^= 1;
  EXPECT_FALSE(parseObjectEntryId(other, eid));
  EXPECT_FALSE(parseObjectEntryId(uid, eid.substr(0, 27)));
  EXPECT_FALSE(parseObjectEntryId(uid, makeObjectEntryId(uid, 0)));

  std::string store = makeStoreEntryId("/home/u/mail.pst");
  EXPECT_EQ(store.substr(53), std::string("/home/u/mail.pst") + '\0');
  EXPECT_EQ(pathFromStoreEntryId(store), "/home/u/mail.pst");
  EXPECT_FALSE(pathFromStoreEntryId(store.substr(0, store.size() - 1)));  // no terminator
  EXPECT_FALSE(pathFromStoreEntryId(eid));
}

TEST(PstFormat, MalformedMultiValuedBlobsAreRefused) {
  std::vector<std::string> elems{"ab", "", std::string("\0x", 2)};
  EXPECT_EQ(decodeMv(encodeMv(elems)), elems);

  std::string good = encodeMv(elems);
  const std::vector<std::string> bad{
      std::string("\x01\x00\x00", 3),                       // count cut short
      std::string("\xFF\xFF\xFF\x7F", 4),                   // count far beyond the blob
      std::string("\x01\x00\x00\x00\x09\x00\x00\x00xy", 10),  // element longer than the rest
      good + "x",                                           // trailing bytes
  };
  for (const auto& b : bad) EXPECT_THROW(decodeMv(b), DbError) << testing::PrintToString(b);
}

// A read scope keeps one snapshot for its queries; a change inside it, made after another
// connection changed the file, is neither refused (a stale snapshot cannot write) nor folded
// into the scope's transaction, and the other connection's change stays.
TEST(PstFormat, ChangesInsideAReadScopeGoThroughAfterAnotherConnectionsChange) {
  TempDir dir;
  const std::string path = dir.file("scope.db");
  Database a(path, true);
  a.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x)");
  Database b(path, false);
  auto count = [](Database& db) {
    auto q = db.cached("SELECT count(*) FROM t");
    EXPECT_TRUE(q->step());
    return q->int64(0);
  };
  for (const char* how : {"statement", "transaction", "held"}) {
    SCOPED_TRACE(how);
    const std::int64_t before = count(b);
    a.beginReads();
    EXPECT_EQ(count(a), before);
    b.exec("INSERT INTO t VALUES(1)");
    EXPECT_EQ(count(a), before) << "one snapshot for the scope";
    if (std::string(how) == "statement") {
      a.cached("INSERT INTO t VALUES(2)")->run();
    } else {
      if (std::string(how) == "held") a.hold(std::this_thread::get_id());
      Transaction t(a);
      a.cached("INSERT INTO t VALUES(2)")->run();
      t.commit();
      if (std::string(how) == "held") {
        a.commitHeld();
        a.release();
      }
    }
    EXPECT_EQ(count(a), before + 2);
    a.endReads();
    EXPECT_FALSE(a.inTransaction());
    EXPECT_EQ(count(b), before + 2);
  }
}

// The store entry ID layouts: the local store's (with the path at byte 53, read back only when
// it is complete) and the provider's own unwrapped one.
#include <gtest/gtest.h>

#include <cstring>

#include "Pelmora/store/StoreEntryID.h"
#include "platform/pst/pst_test_util.h"

using namespace pst_test;

TEST(StoreEntryId, BuiltIdOpensTheLocalStoreAndGivesItsPathBack) {
  TempDir dir;
  std::string path = dir.file("a;b c.pst");
  auto created = openStore(path);
  auto eid = BuildPstStoreEntryID(path);
  ASSERT_TRUE(eid);
  // The same bytes as the local store's own PR_STORE_ENTRYID, and it opens that store.
  EXPECT_EQ(std::string(eid->begin(), eid->end()), getBinary(created.get(), PR_STORE_ENTRYID));
  ComPtr<IMsgStore> opened;
  ASSERT_EQ(pst::OpenLocalStoreFromEntryID(static_cast<ULONG>(eid->size()), reinterpret_cast<LPENTRYID>(eid->data()),
                                           0, opened.Out()),
            S_OK);
  EXPECT_EQ(getBinary(opened.get(), PR_STORE_RECORD_KEY), getBinary(created.get(), PR_STORE_RECORD_KEY));

  auto back = StorePathFromEntryID(static_cast<ULONG>(eid->size()), eid->data());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, path);

  EXPECT_FALSE(BuildPstStoreEntryID(std::string("a\0b", 3)));
}

TEST(StoreEntryId, PathIsReadOnlyWhenItsLengthAndTerminatorAreInside) {
  auto eid = *BuildPstStoreEntryID("/data/mail.pst");
  const ULONG full = static_cast<ULONG>(eid.size());
  eid.insert(eid.end(), {'x', 'y', 0});  // bytes after the terminator are not part of the path
  struct Case {
    const char* what;
    ULONG cb;
    bool found;
    const char* path;
  };
  const Case cases[] = {
      {"whole ID", full, true, "/data/mail.pst"},
      {"more bytes after the zero byte", full + 3, true, "/data/mail.pst"},
      {"terminator cut off", full - 1, false, nullptr},
      {"path cut", 60, false, nullptr},
      {"only the fixed part", 53, false, nullptr},
      {"nothing", 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = StorePathFromEntryID(c.cb, eid.data());
    ASSERT_EQ(path.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*path, c.path);
    }
  }
  auto empty = *BuildPstStoreEntryID("");
  ASSERT_EQ(empty.size(), 54u);
  EXPECT_EQ(StorePathFromEntryID(54, empty.data()), std::optional<std::string>(""));
  EXPECT_FALSE(StorePathFromEntryID(100, nullptr));
}

TEST(StoreEntryId, ProviderInnerIdCarriesTheRecordKey) {
  MAPIUID key;
  for (int i = 0; i < 16; ++i) key.ab[i] = static_cast<BYTE>(0xA0 + i);
  auto eid = BuildProviderInnerEntryID(key);
  ASSERT_EQ(eid.size(), 28u);
  EXPECT_EQ(std::memcmp(eid.data() + 4, key.ab, 16), 0);
  const BYTE tail[] = {1, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(eid.data() + 20, tail, 8), 0);
  EXPECT_EQ(std::memcmp(eid.data(), "\0\0\0\0", 4), 0);
}

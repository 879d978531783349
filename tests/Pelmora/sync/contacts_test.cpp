// Contacts folders in the address book of the MAPI runtime: the entry and the search path the
// add makes, the removal of exactly that entry, and the reminders folder's container list.
#include <cstring>

#include "Pelmora/sync/SyncTestSupport.h"
#include "platform/mapiruntime/runtime_fixture.h"

namespace {

using namespace sync_test;
using rt_test::RowSet;
using rt_test::Rows;

constexpr ULONG kFolderIdTag = PROP_TAG(PT_BINARY, 0x6610);

class ContactsTest : public rt_test::RuntimeTest {
 protected:
  // Each step depends on the one before: the profile enables the logon, the session opens the
  // address book, and the engine is built last, once host holds both the address book and the new
  // local store with its IPM subtree.
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
    session = Logon("P");
    ASSERT_TRUE(session);
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, 0, host.addressBook.Out()), S_OK);
    ASSERT_EQ(pst::OpenLocalStore(File("mail.pst"), pst::LOCALSTORE_CREATE, host.store.Out()), S_OK);
    MakeIpmSubtree(host.store.get());
    engine = std::make_unique<CSyncEngine>(host);
  }
  // The engine is released first, while the address book and store it was built over are still
  // held; the session and the runtime follow.
  void TearDown() override {
    engine.reset();
    host.addressBook.Reset();
    host.store.Reset();
    session.Reset();
    RuntimeTest::TearDown();
  }
  ComPtr<IMAPIFolder> NewFolder(const char* name) {
    ComPtr<IMAPIFolder> root, f;
    EXPECT_EQ(engine->OpenIpmRoot(host.store.get(), root.Out()), S_OK);
    EXPECT_EQ(root->CreateFolder(FOLDER_GENERIC, const_cast<char*>(name), nullptr, nullptr, 0, f.Out()), S_OK);
    return f;
  }
  // Opens the address book's root (empty entry ID) and then each hierarchy row whose
  // PR_AB_PROVIDER_ID starts with the byte 0xFD; if several match, the last one opened is
  // returned, and if none match the pointer stays empty.
  ComPtr<IABContainer> Contacts() {
    ComPtr<IABContainer> root, contacts;
    ULONG type = 0;
    EXPECT_EQ(host.addressBook->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type,
                                          reinterpret_cast<LPUNKNOWN*>(root.Out())),
              S_OK);
    ComPtr<IMAPITable> h;
    EXPECT_EQ(root->GetHierarchyTable(0, h.Out()), S_OK);
    RowSet keep;
    for (auto& row : Rows(h.get(), {PR_ENTRYID, PR_AB_PROVIDER_ID}, keep)) {
      // Checking the tag first skips rows where the provider ID is absent and the column holds an
      // error value, whose bytes must not be read.
      if (row[1].ulPropTag != PR_AB_PROVIDER_ID || row[1].Value.bin.lpb[0] != 0xFD) continue;
      EXPECT_EQ(host.addressBook->OpenEntry(row[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(row[0].Value.bin.lpb),
                                            nullptr, MAPI_BEST_ACCESS, &type,
                                            reinterpret_cast<LPUNKNOWN*>(contacts.Out())),
                S_OK);
    }
    return contacts;
  }
  // The folder entry IDs the contacts container lists, with their container entry IDs.
  std::vector<std::pair<std::string, std::string>> Listed() {
    ComPtr<IMAPITable> h;
    EXPECT_EQ(Contacts()->GetHierarchyTable(0, h.Out()), S_OK);
    RowSet keep;
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& row : Rows(h.get(), {PR_ENTRYID, kFolderIdTag}, keep))
      out.emplace_back(pst_test::bin(row[1]), pst_test::bin(row[0]));
    return out;
  }
  std::vector<std::string> SearchPath() {
    LPSRowSet path = nullptr;
    EXPECT_EQ(host.addressBook->GetSearchPath(0, &path), S_OK);
    std::vector<std::string> out;
    // A null path gives an empty list; only the PR_ENTRYID columns are kept, in search order.
    for (ULONG r = 0; path && r < path->cRows; ++r)
      for (ULONG c = 0; c < path->aRow[r].cValues; ++c)
        if (path->aRow[r].lpProps[c].ulPropTag == PR_ENTRYID) out.push_back(pst_test::bin(path->aRow[r].lpProps[c]));
    FreeProws(path);
    return out;
  }

  ComPtr<IMAPISession> session;
  TestHost host;
  std::unique_ptr<CSyncEngine> engine;
};

TEST_F(ContactsTest, AnAddedFolderIsListedAndSearchedLastAndItsRemovalTakesExactlyItsEntry) {
  auto folder = NewFolder("Adressen");
  const std::string folderId = pst_test::getBinary(folder.get(), PR_ENTRYID);
  const std::vector<std::string> pathBefore = SearchPath();

  ASSERT_EQ(engine->AddContactsFolderToAddressBook(folder.get()), S_OK);
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, folderId);
  auto path = SearchPath();
  // The add puts exactly one container into the search path, and puts it at the end.
  ASSERT_EQ(path.size(), pathBefore.size() + 1);
  EXPECT_EQ(path.back(), listed[0].second);

  // An entry whose folder ID is only the beginning of this folder's is another folder's.
  ComPtr<IMAPIProp> other;
  ASSERT_EQ(Contacts()->CreateEntry(0, nullptr, 0, other.Out()), S_OK);
  // Half the bytes, so a 24-byte ID gives a 12-byte prefix; it matches the start of the folder's
  // ID but is not equal to it.
  const std::string prefix = folderId.substr(0, folderId.size() / 2);
  SPropValue v{};
  v.ulPropTag = kFolderIdTag;
  v.Value.bin = pst_test::sbin(prefix);
  ASSERT_EQ(other->SetProps(1, &v, nullptr), S_OK);
  ASSERT_EQ(other->SaveChanges(0), S_OK);
  other.Reset();
  auto another = NewFolder("Other");
  // This folder was never added, so nothing matches and both entries stay.
  EXPECT_EQ(engine->RemoveContactsFolderFromAddressBook(another.get()), S_OK);
  EXPECT_EQ(Listed().size(), 2u);

  // The prefix entry must survive this removal, which shows it matches whole IDs only; the search
  // path also returns to what it was before the add.
  ASSERT_EQ(engine->RemoveContactsFolderFromAddressBook(folder.get()), S_OK);
  listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, prefix);
  EXPECT_EQ(SearchPath(), pathBefore);
}

}  // namespace

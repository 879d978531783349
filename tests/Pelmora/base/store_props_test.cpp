// The shared properties of the local store as the provider, the engine and the add-in use
// them: named properties registered on first use and found again by name after the store
// file is reopened, the provider's own tags kept with their types, the password kept only
// sealed, and the one-message deletion helper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "MapiWrapper/mapiwrapper.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "platform/mapi/mapiguid.h"
#include "platform/pst/pst_test_util.h"

using namespace pst_test;

namespace {

// Secrets sealed by these tests use a key of their own.
class StorePropsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ARVOLIN_KEYFILE", dir.file("secret.key").c_str(), 1); }
  void TearDown() override { unsetenv("ARVOLIN_KEYFILE"); }

  TempDir dir;
};

// The ID a name has in the store without registering it; 0 when it has none.
ULONG RegisteredId(IMAPIProp* obj, LPCWSTR name) {
  MAPINAMEID id{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
  id.Kind.lpwstrName = const_cast<LPWSTR>(name);
  LPMAPINAMEID ids[] = {&id};
  MapiBuf<SPropTagArray> tags;
  HRESULT hr = obj->GetIDsFromNames(1, ids, 0, &tags);
  if (FAILED(hr) || !tags || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR) return 0;
  return PROP_ID(tags->aulPropTag[0]);
}

IMAPIProp* OwnerOf(PropOwner on, IMsgStore* store, IMAPIFolder* folder, IMessage* message) {
  switch (on) {
    case PropOwner::Store: return store;
    case PropOwner::Folder:
    case PropOwner::FolderOrMessage: return folder;
    case PropOwner::Message: return message;
  }
  return nullptr;
}

ULONG MessageCount(IMAPIFolder* folder) {
  ComPtr<IMAPITable> table;
  EXPECT_EQ(folder->GetContentsTable(0, table.Out()), S_OK);
  return table ? rowCount(table.get()) : 0;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(StorePropsTest, NamedPropertiesAreMadeOnFirstUseAndFoundByNameAfterReopening) {
  std::string path = dir.file("named.pst");
  std::map<std::u16string, ULONG> ids;
  std::string messageEid;
  {
    auto store = openStore(path);
    auto folder = createFolder(openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID).get(), "Contacts2");
    ComPtr<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.Out()), S_OK);

    std::set<ULONG> seen;
    LONG n = 0;
    for (const StoreNamedProp& p : StoreNamedProps()) {
      SCOPED_TRACE(std::string(p.name, p.name + std::char_traits<char16_t>::length(p.name)));
      EXPECT_EQ(RegisteredId(store.get(), p.name), 0u) << "registered before any use";
      IMAPIProp* owner = OwnerOf(p.on, store.get(), folder.get(), message.get());
      ULONG tag = NamedPropTag(owner, p.name, p.type);
      EXPECT_EQ(PROP_TYPE(tag), p.type);
      EXPECT_GE(PROP_ID(tag), 0x8000u);
      EXPECT_TRUE(seen.insert(PROP_ID(tag)).second) << "two names share an ID";
      // One store file: the store, its folders and messages resolve a name alike.
      EXPECT_EQ(NamedPropTag(store.get(), p.name, p.type), tag);
      ids[p.name] = PROP_ID(tag);

      IMAPIPropPtr obj(owner);
      if (p.type == PT_LONG) {
        obj.SetNamedProp(p.name, PT_LONG, ++n);
      } else {
        obj.SetNamedProp(p.name, PT_STRING8, "text");
      }
    }
    ASSERT_EQ(folder->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    messageEid = getBinary(message.get(), PR_ENTRYID);

    // The name comes back with its property set and wide text.
    SPropTagArray one{1, {PROP_TAG(PT_LONG, ids[KTAGUID])}};
    LPSPropTagArray query = &one;
    ULONG count = 0;
    MapiBuf<LPMAPINAMEID> names;
    ASSERT_EQ(store->GetNamesFromIDs(&query, nullptr, 0, &count, &names), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_TRUE(IsEqualGUID(*names[0]->lpguid, PS_PUBLIC_STRINGS));
    EXPECT_EQ(names[0]->ulKind, MNID_STRING);
    EXPECT_EQ(std::u16string(names[0]->Kind.lpwstrName), u"KTAGUID");
  }

  // Another opener (the add-in, a later logon) finds every name and value again.
  auto store = openStore(path, 0);
  auto message = openEntry<IMessage>(store.get(), messageEid);
  auto folder = openEntry<IMAPIFolder>(store.get(), getBinary(message.get(), PR_PARENT_ENTRYID));
  LONG n = 0;
  for (const StoreNamedProp& p : StoreNamedProps()) {
    EXPECT_EQ(RegisteredId(store.get(), p.name), ids[p.name]);
    IMAPIPropPtr obj(OwnerOf(p.on, store.get(), folder.get(), message.get()));
    if (p.type == PT_LONG) {
      EXPECT_EQ(obj.GetNamedLongProp(p.name, PT_LONG, -1), ++n);
    } else {
      EXPECT_EQ(obj.GetNamedStringProp(p.name), "text");
    }
  }
}

TEST_F(StorePropsTest, ProviderAndPrivateTagsKeepTheirValuesInTheStoreFile) {
  std::string path = dir.file("tags.pst");
  std::string folderEid, messageEid;
  {
    auto store = openStore(path);
    auto folder = createFolder(openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID).get(), "Work");
    ASSERT_EQ(setLong(folder.get(), PR_IMAPSTORE_OFFLINE, 1), S_OK);
    ASSERT_EQ(setString(folder.get(), PR_IMAPSTORE_ORIGINAL_NAME, "Work"), S_OK);
    ASSERT_EQ(setLong(folder.get(), PR_IMAPSTORE_NOT_ON_SERVER, 1), S_OK);
    ComPtr<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.Out()), S_OK);
    ASSERT_EQ(setLong(message.get(), PR_IMAPSTORE_MESSAGE_FLAGS, 3), S_OK);
    ASSERT_EQ(setLong(message.get(), PR_IMAPSTORE_NOT_ON_SERVER, 1), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    ASSERT_EQ(setLong(store.get(), PR_IMAPSTORE_TOP_FOLDERS_UPLOADED, 1), S_OK);
    ASSERT_EQ(setLong(store.get(), PR_IMAPSTORE_RESYNC_INTERVAL, 300), S_OK);
    ASSERT_EQ(setString(store.get(), PR_IMAPSTORE_IDENTITY_DISPLAY, "alice@example.org"), S_OK);
    std::string searchKey = "SMTP:ALICE@EXAMPLE.ORG";
    SPropValue key{PR_IMAPSTORE_IDENTITY_SEARCH_KEY, 0, {}};
    key.Value.bin = sbin(searchKey);
    ASSERT_EQ(HrSetOneProp(store.get(), &key), S_OK);
    folderEid = getBinary(folder.get(), PR_ENTRYID);
    messageEid = getBinary(message.get(), PR_ENTRYID);
  }
  auto store = openStore(path, 0);
  auto folder = openEntry<IMAPIFolder>(store.get(), folderEid);
  auto message = openEntry<IMessage>(store.get(), messageEid);
  EXPECT_EQ(getLong(folder.get(), PR_IMAPSTORE_OFFLINE), 1);
  EXPECT_EQ(getString(folder.get(), PR_IMAPSTORE_ORIGINAL_NAME), "Work");
  EXPECT_EQ(getLong(folder.get(), PR_IMAPSTORE_NOT_ON_SERVER), 1);
  EXPECT_EQ(getLong(message.get(), PR_IMAPSTORE_MESSAGE_FLAGS), 3);
  EXPECT_EQ(getLong(message.get(), PR_IMAPSTORE_NOT_ON_SERVER), 1);
  EXPECT_EQ(getLong(store.get(), PR_IMAPSTORE_TOP_FOLDERS_UPLOADED), 1);
  EXPECT_EQ(getLong(store.get(), PR_IMAPSTORE_RESYNC_INTERVAL), 300);
  EXPECT_EQ(getString(store.get(), PR_IMAPSTORE_IDENTITY_DISPLAY), "alice@example.org");
  EXPECT_EQ(getBinary(store.get(), PR_IMAPSTORE_IDENTITY_SEARCH_KEY), "SMTP:ALICE@EXAMPLE.ORG");
  // The folder name is the folder wrapper's answer, never a stored value.
  EXPECT_EQ(getString(folder.get(), PR_IMAPSTORE_FOLDER_NAME), "<missing>");
}

TEST_F(StorePropsTest, PasswordIsKeptSealedAndComesBackOnlyWithTheUsersKey) {
  std::string path = dir.file("secret.pst");
  const std::string password = "c0rrect-h0rse!battery";
  {
    auto store = openStore(path);
    SetStorePassword(store.get(), password);
    std::string stored = IMAPIPropPtr(store.get()).GetNamedStringProp(K_IMAP_PASSWORD);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_EQ(GetStorePassword(store.get()), password);
  }
  // Nothing of the clear text is anywhere in the store file.
  std::string bytes = FileBytes(path) + FileBytes(path + "-wal");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(password), std::string::npos);

  auto store = openStore(path, 0);
  EXPECT_EQ(GetStorePassword(store.get()), password);

  // Another user's key (or an altered text) gives no password, so the user is asked again.
  setenv("ARVOLIN_KEYFILE", dir.file("other.key").c_str(), 1);
  EXPECT_EQ(GetStorePassword(store.get()), "");
  unsetenv("ARVOLIN_KEYFILE");
  setenv("ARVOLIN_KEYFILE", dir.file("secret.key").c_str(), 1);
  std::string stored = IMAPIPropPtr(store.get()).GetNamedStringProp(K_IMAP_PASSWORD);
  stored[stored.size() - 1] = stored.back() == 'A' ? 'B' : 'A';
  IMAPIPropPtr(store.get()).SetNamedProp(K_IMAP_PASSWORD, PT_STRING8, stored.c_str());
  EXPECT_EQ(GetStorePassword(store.get()), "");

  auto fresh = openStore(dir.file("fresh.pst"));
  EXPECT_EQ(GetStorePassword(fresh.get()), "");
}

TEST_F(StorePropsTest, DeleteMessageRemovesOneMessageAndLetsGoOfTheFolder) {
  auto store = openStore(dir.file("delete.pst"));
  auto box = inbox(store.get());
  std::string gone = addMessage(box.get(), "gone");
  std::string kept = addMessage(box.get(), "kept");

  ComPtr<IMAPIFolder> handed = box;  // the helper takes this reference over
  HrDeleteMessage(std::move(handed), sbin(gone), 0);
  EXPECT_EQ(box->AddRef(), 2u) << "the helper kept a reference";
  box->Release();
  EXPECT_EQ(MessageCount(box.get()), 1u);

  // A folder opened read-only refuses; the failure is thrown and the folder still let go.
  auto readOnly = openEntry<IMAPIFolder>(store.get(), getBinary(box.get(), PR_ENTRYID), 0);
  ComPtr<IMAPIFolder> probe = readOnly;
  try {
    HrDeleteMessage(std::move(readOnly), sbin(kept), 0);
    ADD_FAILURE() << "no exception";
  } catch (const CMAPIException& e) {
    EXPECT_EQ(e.hr, MAPI_E_NO_ACCESS);
  }
  EXPECT_EQ(probe->AddRef(), 2u);
  probe->Release();
  EXPECT_EQ(MessageCount(box.get()), 1u);
}

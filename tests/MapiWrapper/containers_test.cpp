// Containers, stores, folders, tables and folder paths over the local store.
#include <map>
#include <string>
#include <vector>

#include "wrapper_test_util.h"

using namespace wrapper_test;

namespace {

// Expands to an override that reports MAPI_E_NO_SUPPORT, so each session method the tests never
// call still satisfies the interface in one line.
#define NO_SUPPORT(sig) \
  HRESULT sig override { return MAPI_E_NO_SUPPORT; }

// A session over a message-store table of given rows; OpenMsgStore answers with the store
// registered for an entry ID.
class StoresSession : public ComObject<IMAPISession> {
 public:
  // One row of the message-store table: the entry ID bytes, which are also the key OpenMsgStore
  // looks up, and the PR_RESOURCE_FLAGS value that decides which store counts as the default.
  struct Row {
    std::string entryId;
    ULONG resourceFlags;
  };
  StoresSession(std::vector<Row> rows, std::map<std::string, IMsgStore*> stores)
      : rows_(std::move(rows)), stores_(std::move(stores)) {}
  // Counts GetMsgStoresTable calls, so a test can see whether the wrapper keeps the table between
  // OpenDefaultStore calls.
  int tableOpens = 0;

  HRESULT GetMsgStoresTable(ULONG, LPMAPITABLE* out) override {
    ++tableOpens;
    // PR_ENTRYID is also the table's index column, so two rows with the same entry ID would leave
    // only the later one in the table.
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_RESOURCE_FLAGS}};
    ComPtr<ITableData> data;
    HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                             TBLTYPE_SNAPSHOT, PR_ENTRYID, reinterpret_cast<LPSPropTagArray>(&cols), data.Out());
    if (FAILED(hr)) return hr;
    for (Row& r : rows_) {
      SPropValue v[2]{};
      v[0].ulPropTag = PR_ENTRYID;
      // The binary only points into the row's own string in rows_, which stays alive while
      // HrModifyRow takes the row in.
      v[0].Value.bin = {static_cast<ULONG>(r.entryId.size()), reinterpret_cast<LPBYTE>(r.entryId.data())};
      v[1].ulPropTag = PR_RESOURCE_FLAGS;
      v[1].Value.l = static_cast<LONG>(r.resourceFlags);
      SRow row{0, 2, v};
      if (FAILED(hr = data->HrModifyRow(&row))) return hr;
    }
    // A view with no sort order and no notification callback.
    return data->HrGetView(nullptr, nullptr, 0, out);
  }
  HRESULT OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID id, LPCIID, ULONG, LPMDB* out) override {
    // The key is exactly cb bytes of the entry ID, so IDs that differ only after a zero byte still
    // differ.
    auto it = stores_.find(std::string(reinterpret_cast<const char*>(id), cb));
    if (it == stores_.end()) return MAPI_E_NOT_FOUND;
    // The caller gets its own reference and releases it; the map itself holds none.
    it->second->AddRef();
    *out = it->second;
    return S_OK;
  }

  NO_SUPPORT(GetLastError(HRESULT, ULONG, LPMAPIERROR*))
  NO_SUPPORT(OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK*))
  NO_SUPPORT(OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*))
  NO_SUPPORT(GetStatusTable(ULONG, LPMAPITABLE*))
  NO_SUPPORT(OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*))
  NO_SUPPORT(CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*))
  NO_SUPPORT(Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*))
  NO_SUPPORT(Unadvise(ULONG))
  NO_SUPPORT(MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE))
  NO_SUPPORT(QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*))
  NO_SUPPORT(EnumAdrTypes(ULONG, ULONG*, LPTSTR**))
  NO_SUPPORT(QueryIdentity(ULONG*, LPENTRYID*))
  NO_SUPPORT(Logoff(ULONG_PTR, ULONG, ULONG))
  NO_SUPPORT(SetDefaultStore(ULONG, ULONG, LPENTRYID))
  NO_SUPPORT(AdminServices(ULONG, LPSERVICEADMIN*))
  NO_SUPPORT(ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE, ULONG, ULONG, ULONG, ULONG, LPSTR))
  NO_SUPPORT(PrepareForm(LPCIID, LPMESSAGE, ULONG*))

 private:
  std::vector<Row> rows_;
  // These are raw pointers without references, so the stores must outlive the session, as the
  // fixture's store does in SessionOpensTheDefaultStore.
  std::map<std::string, IMsgStore*> stores_;
};

// An 8-bit string property that FolderPathsBelowTheSubtree sets on a folder to give that level its
// server name.
constexpr ULONG kOriginalName = PROP_TAG(PT_STRING8, 0x6505);

class Containers : public StoreFixture {};

// A view over the bytes of s with no copy, valid only while s lives and keeps its size.
SBinary Sb(const std::string& s) {
  return SBinary{static_cast<ULONG>(s.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(s.data()))};
}

}  // namespace

// Paths start below the IPM subtree: each level adds the separator and then its name, e.g. B under
// A gives "\A\B", and the subtree itself gives the separator alone.
TEST_F(Containers, FolderPathsBelowTheSubtree) {
  IMAPIFolderPtr a = CreateFolder(ipm.get(), "A");
  IMAPIFolderPtr b = CreateFolder(a.get(), "B");
  CMapiBinary id;
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(b, id), "\\"), "\\A\\B");
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(a, id), "/"), "/A");
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(ipm, id), "\\"), "\\");
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(inbox, id), "."), ".Inbox");
  // The server's name of a level wins over its label.
  a.SetProp(kOriginalName, "user");
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(b, id), "\\"), "\\user\\B");
  // The path is the folders' business alone: a store without a display name gives it too.
  SPropTagArray storeName{1, {PR_DISPLAY_NAME}};
  ASSERT_EQ(store->DeleteProps(&storeName, nullptr), S_OK);
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(b, id), "\\"), "\\user\\B");
}

// A folder outside the IPM subtree walks up to the root, which is its own parent.
TEST_F(Containers, FolderPathOutsideTheSubtreeEnds) {
  // An empty entry ID opens the store's root folder, which lies above the IPM subtree.
  IMAPIFolderPtr root(static_cast<IMAPIFolder*>(store.OpenEntry(SBinary{0, nullptr}).get()));
  ASSERT_TRUE(root);
  root.SetProp(PR_DISPLAY_NAME, "Top");
  IMAPIFolderPtr outside = CreateFolder(root.get(), "Outside");
  CMapiBinary id;
  // The walk goes from Outside to Top and stops there because the root names itself as parent, so
  // the root's own name starts the path.
  EXPECT_EQ(store.GetFolderPath(EntryIdOf(outside, id), "\\"), "\\Top\\Outside");
}

TEST_F(Containers, OpenParentFindChildAndReceiveFolders) {
  IMAPIFolderPtr a = CreateFolder(ipm.get(), "Projects");
  CreateFolder(ipm.get(), "Projects 2");
  CMapiBinary aId, found;
  EntryIdOf(a, aId);

  // FindChild matches the whole display name: "Projects 2" is not taken for "Projects", and a name
  // with no folder gives an empty pointer.
  IMAPIFolderPtr child = ipm.FindChild("Projects");
  ASSERT_TRUE(child);
  child.GetBinaryProp(found, PR_ENTRYID);
  EXPECT_TRUE(found == aId);
  EXPECT_FALSE(ipm.FindChild("Nowhere"));

  // Parent is given the store to open the folder above; for Projects that must be the IPM subtree
  // itself.
  IMAPIFolderPtr parent = a.Parent(store.get());
  CMapiBinary ipmId, parentId;
  EntryIdOf(ipm, ipmId);
  parent.GetBinaryProp(parentId, PR_ENTRYID);
  EXPECT_TRUE(parentId == ipmId);

  // OpenEntryv takes either a bare SBinary or a property value; the value must carry PR_ENTRYID,
  // otherwise it throws MAPI_E_NOT_FOUND under its own operation name.
  IMAPIPropPtr opened = ipm.OpenEntryv(aId.AsSBinary());
  EXPECT_EQ(opened.GetStringProp(PR_DISPLAY_NAME), "Projects");
  SPropValue value{};
  value.ulPropTag = PR_ENTRYID;
  value.Value.bin = aId.AsSBinary();
  EXPECT_EQ(ipm.OpenEntryv(&value).GetStringProp(PR_DISPLAY_NAME), "Projects");
  value.ulPropTag = PR_SUBJECT;
  try {
    ipm.OpenEntryv(&value);
    FAIL() << "no exception";
  } catch (const CMAPIException& e) {
    EXPECT_EQ(e.hr, MAPI_E_NOT_FOUND);
    EXPECT_EQ(e.operation, "CGenMapiContPtr::OpenEntryv");
  }
  // An ID of the right length but with wrong bytes; the test demands only a failing code,
  // whichever one the store gives.
  std::string bogus(aId.cb, '\x07');
  try {
    ipm.OpenEntryv(Sb(bogus));
    FAIL() << "no exception";
  } catch (const CMAPIException& e) {
    EXPECT_LT(e.hr, 0);
    EXPECT_EQ(e.operation, "CGenMapiContPtr::OpenEntryv");
  }
  // HrOpenEntry reports failure through its return value instead of throwing, and it leaves the
  // out pointer null.
  IUnknown* raw = nullptr;
  SBinary bogusId = Sb(bogus);
  EXPECT_LT(store.HrOpenEntry(&bogusId, &raw), 0);
  EXPECT_EQ(raw, nullptr);

  // Both the empty message class and a custom one resolve to the Inbox.
  EXPECT_EQ(store.GetReceiveFolder("").GetStringProp(PR_DISPLAY_NAME), "Inbox");
  EXPECT_EQ(store.GetReceiveFolder("IPM.Note.Custom").GetStringProp(PR_DISPLAY_NAME), "Inbox");
}

TEST_F(Containers, TablesAndRowFinds) {
  for (const char* name : {"Alpha", "Beta", "Gamma"}) CreateFolder(ipm.get(), name);
  CMapiRowSet rows;
  // Columns come back in the order asked for: 0 is the name, 1 the entry ID, 2 the content count.
  ipm.HierarchyRows(rows, {PR_DISPLAY_NAME, PR_ENTRYID, PR_CONTENT_COUNT});
  int beta = rows.FindRowByString(0, "Beta");
  ASSERT_GE(beta, 0);
  EXPECT_EQ(rows.GetCellType(static_cast<ULONG>(beta), 1), PT_BINARY);
  // String finds are case-sensitive.
  EXPECT_EQ(rows.FindRowByString(0, "beta"), -1);
  // All three folders are empty, so the first matching row, 0, is returned.
  EXPECT_EQ(rows.FindRowByLong(2, 0), 0);  // empty folders count 0
  // A row index equal to Count() is past the end and reads as PT_ERROR rather than failing.
  EXPECT_EQ(rows.GetCellType(rows.Count(), 0), PT_ERROR);

  // MAPI_ASSOCIATED puts the message in the folder's associated contents, so each of the two
  // tables below sees exactly one of the two messages.
  IMessagePtr hidden = inbox.CreateMessage(nullptr, MAPI_ASSOCIATED);
  hidden.SetProp(PR_SUBJECT, "settings");
  ASSERT_EQ(hidden->SaveChanges(0), S_OK);
  IMessagePtr normal = NewMessage();
  normal.SetProp(PR_SUBJECT, "visible");
  ASSERT_EQ(normal->SaveChanges(0), S_OK);
  IMAPITablePtr assoc = inbox._rawAssociatedTable();
  IMAPITablePtr contents = inbox._rawContentsTable();
  CMapiRowSet a(QueryAllRows(assoc.get(), {PR_SUBJECT}));
  CMapiRowSet c(QueryAllRows(contents.get(), {PR_SUBJECT}));
  ASSERT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.GetCell(0, 0).ToString(), "settings");
  ASSERT_EQ(c.Count(), 1u);
  EXPECT_EQ(c.GetCell(0, 0).ToString(), "visible");

  EXPECT_EQ(HrSetColumns(contents.get(), {PR_ENTRYID, PR_SUBJECT}), S_OK);
  // SeekRow returns the rows it actually moved: asked for 5 from the start of a one-row table, it
  // moves 1.
  EXPECT_EQ(contents.SeekRow(BOOKMARK_BEGINNING, 5), 1);  // only one row to pass
  try {
    // An unknown bookmark value makes SeekRow throw, and the exception names the table call as the
    // operation.
    contents.SeekRow(0x7777, 1);
    FAIL() << "no exception";
  } catch (const CMAPIException& e) {
    EXPECT_EQ(e.operation, "IMAPITable.SeekRow");
  }
}

// PR_FOLDER_WEBVIEWINFO: version 2, type 1, flags 1, 28 zero bytes, the URL's UTF-16 byte
// length with its terminator, then the URL.
TEST_F(Containers, HomePageBytes) {
  ASSERT_EQ(inbox.SetHomePage("http://h/\xE4"), S_OK);
  CMapiBinary bin;
  inbox.GetBinaryProp(bin, PR_FOLDER_WEBVIEWINFO);
  std::string expected("\x02\0\0\0\x01\0\0\0\x01\0\0\0", 12);
  expected += std::string(28, '\0');
  // 0x16 is 22, which is ten characters plus the terminator at two bytes each in UTF-16.
  expected += std::string("\x16\0\0\0", 4);
  // Each input byte becomes one 16-bit unit with a zero high byte, and this holds for the 0xE4
  // byte as well.
  expected += std::string("h\0t\0t\0p\0:\0/\0/\0h\0/\0\xE4\0\0\0", 22);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb), expected);
}

TEST_F(Containers, SmartPointersCountReferences) {
  IMAPIFolder* raw = inbox.get();
  raw->AddRef();
  // Release returns the new count, so the AddRef/Release pair reads the current count without
  // changing it.
  ULONG before = raw->Release();
  {
    IMAPIFolderPtr copy = inbox;
    IMAPIFolderPtr fromRaw(raw);
    IMAPIFolderPtr assigned;
    assigned = raw;
    raw->AddRef();
    // Each of copy, fromRaw and assigned holds one reference, so the probe sees before + 3.
    EXPECT_EQ(raw->Release(), before + 3);
    // Binding to base-class references creates no new pointer and adds no reference; both views
    // must yield the same object.
    CGenMapiPropPtr& asProp = copy;
    CGenMapiContPtr& asCont = copy;
    EXPECT_EQ(static_cast<IMAPIProp*>(raw), asProp.GetMapiProp());
    EXPECT_EQ(static_cast<IMAPIContainer*>(raw), asCont.GetMapiContainer());
  }
  raw->AddRef();
  // Leaving the scope gave up all three references again.
  EXPECT_EQ(raw->Release(), before);
}

TEST_F(Containers, SessionOpensTheDefaultStore) {
  // Only "mine" carries STATUS_DEFAULT_STORE and only it is registered, so picking the row flagged
  // as primary store would end in MAPI_E_NOT_FOUND.
  auto session = MakeComObject<StoresSession>(
      std::vector<StoresSession::Row>{{"other", STATUS_PRIMARY_STORE}, {"mine", STATUS_DEFAULT_STORE | STATUS_OWN_STORE}},
      std::map<std::string, IMsgStore*>{{"mine", store.get()}});
  {
    IMAPISessionPtr s(session.get());
    IMsgStorePtr def = s.OpenDefaultStore();
    ASSERT_TRUE(def);
    EXPECT_EQ(def.get(), store.get());
    EXPECT_TRUE(s.OpenDefaultStore());
    EXPECT_EQ(session->tableOpens, 1);  // the table is kept
  }
  auto none = MakeComObject<StoresSession>(std::vector<StoresSession::Row>{{"other", 0}},
                                           std::map<std::string, IMsgStore*>{});
  IMAPISessionPtr s(none.get());
  // With no row flagged as default, OpenDefaultStore gives an empty pointer instead of throwing.
  EXPECT_FALSE(s.OpenDefaultStore());
}

// Folders, contents and hierarchy tables and notifications of the local store.
#include <atomic>
#include <thread>

#include "pst_test_util.h"

using namespace pst_test;

namespace {

// Turns an object's PR_ENTRYID into a byte string, so the tests can compare the identity of
// folders and messages with plain string equality.
std::string eidOf(IMAPIProp* p) { return getBinary(p, PR_ENTRYID); }

// The list points straight into bins's storage and copies nothing, so bins must outlive the list
// and must not grow or shrink while the list is in use.
ENTRYLIST listOf(std::vector<SBinary>& bins) { return ENTRYLIST{static_cast<ULONG>(bins.size()), bins.data()}; }

// Each test gets its own in-memory store and its IPM subtree folder, so no folder, message or name
// carries over from one test to the next.
class PstFolders : public testing::Test {
 protected:
  // The store has to be opened first, because the IPM subtree is opened through it.
  void SetUp() override {
    store = openStore(":memory:");
    ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  }
  // Members are destroyed in reverse order of declaration, so ipm is released before the store it
  // came from.
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> ipm;
};

}  // namespace

TEST_F(PstFolders, CreateRefusesDuplicateNamesUnlessOpenIfExists) {
  auto a = createFolder(ipm.get(), "Projects");
  ComPtr<IMAPIFolder> dup;
  // "projects" collides with the existing "Projects", so sibling names are compared without regard
  // to case.
  EXPECT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<char*>("projects"), nullptr, nullptr, 0, dup.Out()),
            MAPI_E_COLLISION);
  // With OPEN_IF_EXISTS the same clash in another case opens the existing folder; the next check
  // confirms this by comparing entry IDs.
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<char*>("PROJECTS"), nullptr, nullptr, OPEN_IF_EXISTS, dup.Out()),
            S_OK);
  EXPECT_EQ(eidOf(dup.get()), eidOf(a.get()));
  // A wide name with MAPI_UNICODE.
  WCHAR wide[] = u"Gr\u00fc\u00dfe";
  ComPtr<IMAPIFolder> w;
  // The name parameter is typed as a narrow string, so the wide buffer is cast; MAPI_UNICODE makes
  // the store read it as UTF-16.
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(wide), nullptr, nullptr, MAPI_UNICODE, w.Out()), S_OK);
  // Both letters fit the ANSI code page, so the narrow name is the two single bytes followed by
  // 'e'. The literal is split in two so that the 'e' is not read as another hex digit of the
  // escape.
  EXPECT_EQ(getString(w.get(), PR_DISPLAY_NAME_A), "Gr\xFC\xDF" "e");
  // Names outside the ANSI code page are kept wide and do not collide with each other.
  WCHAR chinese[] = u"\u4e2d\u6587", japanese[] = u"\u65e5\u672c";
  ComPtr<IMAPIFolder> c1, c2;
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(chinese), nullptr, nullptr, MAPI_UNICODE, c1.Out()), S_OK);
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(japanese), nullptr, nullptr, MAPI_UNICODE, c2.Out()), S_OK);
  MapiBuf<SPropValue> wname;
  // The wide column gives back the original characters unchanged.
  ASSERT_EQ(HrGetOneProp(c1.get(), PR_DISPLAY_NAME_W, &wname), S_OK);
  EXPECT_EQ(std::u16string(wname->Value.lpszW), u"\u4e2d\u6587");
  ComPtr<IMAPITable> h;
  ASSERT_EQ(ipm->GetHierarchyTable(0, h.Out()), S_OK);
  auto narrow = columnStrings(h.get(), PR_DISPLAY_NAME_A);  // wide names answer narrow columns as well
  EXPECT_EQ(std::count(narrow.begin(), narrow.end(), "??"), 2);
  EXPECT_EQ(std::count(narrow.begin(), narrow.end(), "<error>"), 0);
  // Renaming onto a sibling's name is refused too.
  EXPECT_EQ(setString(w.get(), PR_DISPLAY_NAME_A, "Projects"), MAPI_E_COLLISION);
  // An empty name counts as a bad argument and is refused before any collision check is made.
  EXPECT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<char*>(""), nullptr, nullptr, 0, dup.Out()),
            MAPI_E_INVALID_PARAMETER);
}

TEST_F(PstFolders, DeleteFolderNeedsTheFlagsForWhatItHolds) {
  auto parent = createFolder(ipm.get(), "Parent");
  auto child = createFolder(parent.get(), "Child");
  addMessage(child.get(), "in child");
  std::string parentEid = eidOf(parent.get()), childEid = eidOf(child.get());
  // The entry ID string is passed as a byte count and a pointer. The const_cast is needed because
  // DeleteFolder takes a non-const ENTRYID.
  auto del = [&](const std::string& eid, ULONG flags) {
    return ipm->DeleteFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())), 0,
                             nullptr, flags);
  };
  // Parent holds a subfolder, so a delete without DEL_FOLDERS is refused.
  EXPECT_EQ(del(parentEid, 0), MAPI_E_HAS_FOLDERS);
  // Child holds a message, but DEL_FOLDERS alone is enough; the message below goes with the tree.
  EXPECT_EQ(del(parentEid, DEL_FOLDERS), S_OK);  // the check looks at the folder itself, not below
  ULONG type = 0;
  ComPtr<IUnknown> gone;
  // Child was deleted along with its parent, so opening it by its entry ID now finds nothing.
  EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(childEid.size()), reinterpret_cast<LPENTRYID>(childEid.data()), nullptr,
                             0, &type, gone.Out()),
            MAPI_E_NOT_FOUND);
  // The deleted folder's object answers that it is gone.
  EXPECT_EQ(setString(child.get(), PR_COMMENT_A, "x"), MAPI_E_OBJECT_DELETED);

  auto full = createFolder(ipm.get(), "Full");
  addMessage(full.get(), "m");
  std::string fullEid = eidOf(full.get());
  // Full holds a message directly, so DEL_FOLDERS alone is refused. DEL_MESSAGES alone then
  // succeeds because Full has no subfolders.
  EXPECT_EQ(del(fullEid, DEL_FOLDERS), MAPI_E_HAS_MESSAGES);
  EXPECT_EQ(del(fullEid, DEL_MESSAGES), S_OK);
  // Only a subfolder of the folder asked can be deleted.
  auto inb = inbox(store.get());
  std::string ipmEid = eidOf(ipm.get());
  // The IPM subtree is not a child of the inbox, so even with both flags the entry is not found
  // there.
  EXPECT_EQ(inb->DeleteFolder(static_cast<ULONG>(ipmEid.size()), reinterpret_cast<LPENTRYID>(ipmEid.data()), 0, nullptr,
                              DEL_FOLDERS | DEL_MESSAGES),
            MAPI_E_NOT_FOUND);
}

TEST_F(PstFolders, CopyAndMoveFolders) {
  auto a = createFolder(ipm.get(), "A");
  auto b = createFolder(a.get(), "B");
  addMessage(a.get(), "in A");
  addMessage(b.get(), "in B");
  auto target = createFolder(ipm.get(), "Target");
  std::string aEid = eidOf(a.get()), bEid = eidOf(b.get());
  // A null name keeps the source folder's name. FOLDER_MOVE turns the copy into a move, and
  // COPY_SUBFOLDERS brings the subtree along.
  auto copy = [&](IMAPIFolder* from, const std::string& eid, IMAPIFolder* to, const char* name, ULONG flags) {
    return from->CopyFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                            nullptr, to, const_cast<char*>(name), 0, nullptr, flags);
  };
  // Into its own subtree: refused, copy or move.
  EXPECT_EQ(copy(ipm.get(), aEid, b.get(), nullptr, FOLDER_MOVE), MAPI_E_FOLDER_CYCLE);
  // The target is A itself. Copying A with its subfolders into A would make the copy contain
  // itself, so it is refused even under a new name.
  EXPECT_EQ(copy(ipm.get(), aEid, a.get(), "A2", COPY_SUBFOLDERS), MAPI_E_FOLDER_CYCLE);

  // Copy with subfolders under a new name; the source stays, and the copy is announced as one.
  Recorder rec;
  ULONG conn = 0;
  // With no entry ID given, the sink hears these events for the whole store.
  ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCopied | fnevObjectCreated, rec.sink(), &conn), S_OK);
  // The copy makes a folder, a subfolder and two messages, yet only one event arrives: a single
  // fnevObjectCopied, with no fnevObjectCreated for the parts.
  ASSERT_EQ(copy(ipm.get(), aEid, target.get(), "A copy", COPY_SUBFOLDERS), S_OK);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, ULONG{fnevObjectCopied});
  EXPECT_EQ(events[0].oldEid, aEid);
  EXPECT_EQ(events[0].parent, eidOf(target.get()));
  ASSERT_EQ(store->Unadvise(conn), S_OK);
  ComPtr<IMAPIFolder> aCopy;
  // Used only as a lookup by name: OPEN_IF_EXISTS opens the folder the copy made.
  ASSERT_EQ(target->CreateFolder(FOLDER_GENERIC, const_cast<char*>("A copy"), nullptr, nullptr, OPEN_IF_EXISTS, aCopy.Out()),
            S_OK);
  EXPECT_NE(eidOf(aCopy.get()), aEid);
  // The copy holds only A's own message, since B's message lies in the copied subfolder;
  // PR_SUBFOLDERS is set because B came along. A itself still has its message.
  EXPECT_EQ(getLong(aCopy.get(), PR_CONTENT_COUNT), 1);
  EXPECT_TRUE(getBool(aCopy.get(), PR_SUBFOLDERS));
  EXPECT_EQ(getLong(a.get(), PR_CONTENT_COUNT), 1);
  // Same name again in the same place collides.
  EXPECT_EQ(copy(ipm.get(), aEid, target.get(), "A copy", 0), MAPI_E_COLLISION);

  // Move keeps the entry IDs of the folder and what is below it.
  ASSERT_EQ(copy(ipm.get(), aEid, target.get(), nullptr, FOLDER_MOVE), S_OK);
  // The object for A, opened before the move, already reports the new parent.
  EXPECT_EQ(getBinary(a.get(), PR_PARENT_ENTRYID), eidOf(target.get()));
  // B keeps A's entry ID as its parent, which shows A's entry ID survived the move.
  EXPECT_EQ(getBinary(openEntry<IMAPIFolder>(store.get(), bEid).get(), PR_PARENT_ENTRYID), aEid);
  ComPtr<IMAPITable> h;
  ASSERT_EQ(ipm->GetHierarchyTable(0, h.Out()), S_OK);
  auto names = columnStrings(h.get(), PR_DISPLAY_NAME_A);
  EXPECT_EQ(std::count(names.begin(), names.end(), "A"), 0);

  // A move within the same parent under a new name is a rename, also to another case.
  ASSERT_EQ(copy(target.get(), aEid, target.get(), "a", FOLDER_MOVE), S_OK);
  EXPECT_EQ(getString(a.get(), PR_DISPLAY_NAME_A), "a");
  // "A COPY" matches the sibling "A copy" without regard to case.
  EXPECT_EQ(copy(target.get(), aEid, target.get(), "A COPY", FOLDER_MOVE), MAPI_E_COLLISION);
}

TEST_F(PstFolders, MessagesCopyMoveDeleteAndReadFlags) {
  auto src = createFolder(ipm.get(), "Src");
  auto dst = createFolder(ipm.get(), "Dst");
  std::vector<std::string> eids;
  for (int i = 0; i < 4; ++i) eids.push_back(addMessage(src.get(), "m" + std::to_string(i)));
  // Associated messages are counted on their own: 4 normal messages, 1 associated.
  addMessage(src.get(), "hidden", MAPI_ASSOCIATED);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_COUNT), 4);
  EXPECT_EQ(getLong(src.get(), PR_ASSOC_CONTENT_COUNT), 1);

  std::vector<SBinary> two{sbin(eids[0]), sbin(eids[1])};
  ENTRYLIST l2 = listOf(two);
  // A plain copy leaves the source unchanged: 4 stay in Src and 2 arrive in Dst.
  ASSERT_EQ(src->CopyMessages(&l2, nullptr, dst.get(), 0, nullptr, 0), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_COUNT), 4);
  EXPECT_EQ(getLong(dst.get(), PR_CONTENT_COUNT), 2);

  std::vector<SBinary> one{sbin(eids[2])};
  ENTRYLIST l1 = listOf(one);
  // MESSAGE_MOVE takes the message out of Src, so the count drops from 4 to 3.
  ASSERT_EQ(src->CopyMessages(&l1, nullptr, dst.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_COUNT), 3);
  auto moved = openEntry<IMessage>(store.get(), eids[2]);
  EXPECT_EQ(getBinary(moved.get(), PR_PARENT_ENTRYID), eidOf(dst.get()));
  EXPECT_EQ(getString(moved.get(), PR_SUBJECT_A), "m2");
  // The moved message is no longer in the source: a second move finds nothing.
  EXPECT_EQ(src->CopyMessages(&l1, nullptr, dst.get(), 0, nullptr, MESSAGE_MOVE), MAPI_W_PARTIAL_COMPLETION);

  // Read flags: new messages are read; clear two, then mark all read again.
  std::vector<SBinary> unread{sbin(eids[0]), sbin(eids[1])};
  ENTRYLIST lu = listOf(unread);
  // All messages start as read, so clearing the flag on two leaves 2 unread.
  ASSERT_EQ(src->SetReadFlags(&lu, 0, nullptr, CLEAR_READ_FLAG), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_UNREAD), 2);
  EXPECT_EQ(getLong(openEntry<IMessage>(store.get(), eids[0]).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
  auto m3 = openEntry<IMessage>(store.get(), eids[3]);
  ASSERT_EQ(m3->SetReadFlag(CLEAR_READ_FLAG), S_OK);  // goes to the store without SaveChanges
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_UNREAD), 3);
  // A null list means every message in the folder, and flags of 0 set the read flag, so the unread
  // count drops to 0.
  ASSERT_EQ(src->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_UNREAD), 0);

  std::vector<SBinary> del{sbin(eids[0]), sbin(eids[2])};  // eids[2] lives in dst now
  ENTRYLIST ld = listOf(del);
  // Only eids[0] is in Src, so one of the two is deleted and the call reports partial completion.
  // Src held m0, m1 and m3, so the count goes from 3 to 2.
  EXPECT_EQ(src->DeleteMessages(&ld, 0, nullptr, 0), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_COUNT), 2);

  // EmptyFolder keeps associated messages unless asked.
  ASSERT_EQ(src->EmptyFolder(0, nullptr, 0), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_COUNT), 0);
  EXPECT_EQ(getLong(src.get(), PR_ASSOC_CONTENT_COUNT), 1);
  // DEL_ASSOCIATED also removes the associated message that the plain EmptyFolder left in place.
  ASSERT_EQ(src->EmptyFolder(0, nullptr, DEL_ASSOCIATED), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_ASSOC_CONTENT_COUNT), 0);
}

TEST_F(PstFolders, ContentsTablesFollowChangesLive) {
  auto f = createFolder(ipm.get(), "Live");
  std::string e1 = addMessage(f.get(), "first");
  ComPtr<IMAPITable> contents, assoc;
  // The normal and the associated contents tables are kept apart; a message lands in exactly one
  // of them.
  ASSERT_EQ(f->GetContentsTable(0, contents.Out()), S_OK);
  ASSERT_EQ(f->GetContentsTable(MAPI_ASSOCIATED, assoc.Out()), S_OK);
  EXPECT_EQ(rowCount(contents.get()), 1u);
  EXPECT_EQ(rowCount(assoc.get()), 0u);

  Recorder tableEvents;
  ULONG conn = 0;
  ASSERT_EQ(contents->Advise(fnevTableModified, tableEvents.sink(), &conn), S_OK);

  std::string e2 = addMessage(f.get(), "second");
  // The associated message shows up only in the associated table.
  addMessage(f.get(), "config", MAPI_ASSOCIATED);
  EXPECT_EQ(rowCount(contents.get()), 2u);
  EXPECT_EQ(rowCount(assoc.get()), 1u);
  // The test only checks that some table notification arrived; it does not check how many.
  EXPECT_FALSE(tableEvents.take().empty());

  // A change of a message shows in the open table.
  auto m = openEntry<IMessage>(store.get(), e1);
  ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, "first, edited"), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  // One sort key and no categories: subject ascending, so "first, edited" comes before "second".
  SSortOrderSet sort{1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_ASCEND}}};
  ASSERT_EQ(contents->SortTable(&sort, 0), S_OK);
  EXPECT_EQ(columnStrings(contents.get(), PR_SUBJECT_A), (std::vector<std::string>{"first, edited", "second"}));

  std::vector<SBinary> bins{sbin(e2)};
  ENTRYLIST l = listOf(bins);
  // The open table drops the deleted row without being reopened.
  ASSERT_EQ(f->DeleteMessages(&l, 0, nullptr, 0), S_OK);
  EXPECT_EQ(columnStrings(contents.get(), PR_SUBJECT_A), (std::vector<std::string>{"first, edited"}));
  ASSERT_EQ(contents->Unadvise(conn), S_OK);

  // Rows carry the entry IDs a client opens messages by, and long texts and binaries come cut
  // (a row after a save as a freshly filled table has it); long multi-valued ones stay out.
  // The subject and the binary are large values, cut where they lie rather than read whole.
  ASSERT_EQ(setString(m.get(), PR_BODY_A, std::string(5000, 'b')), S_OK);
  // Each value cycles through a pattern, so a row cut from the wrong place would not match the
  // first 255 units.
  std::u16string wide(40000, u'w');
  std::string bytes(100000, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(u'\u0430' + i % 32);
  // All 400 values point at the same literal. The const_cast is needed only because the
  // multi-valued string array is non-const.
  std::vector<LPSTR> many(400, const_cast<LPSTR>("keyword"));
  SPropValue more[3] = {};
  more[0].ulPropTag = PR_SUBJECT_W;
  more[0].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(wide.c_str()));
  more[1].ulPropTag = PROP_TAG(PT_BINARY, 0x6800);
  more[1].Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()))};
  more[2].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x6801);
  more[2].Value.MVszA = {static_cast<ULONG>(many.size()), many.data()};
  ASSERT_EQ(m->SetProps(3, more, nullptr), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  ComPtr<IMAPITable> fresh;
  ASSERT_EQ(f->GetContentsTable(0, fresh.Out()), S_OK);
  // The table that stayed open across the save and a freshly opened one must give identical rows.
  for (IMAPITable* table : {contents.get(), fresh.get()}) {
    SizedSPropTagArray(6, cols) = {6, {PR_ENTRYID, PR_BODY_A, PR_MESSAGE_SIZE, PR_SUBJECT_W, PROP_TAG(PT_BINARY, 0x6800),
                                       PROP_TAG(PT_MV_STRING8, 0x6801)}};
    MapiBuf<SRowSet> rows;
    ASSERT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* row = rows->aRow[0].lpProps;
    EXPECT_EQ(bin(row[0]), e1);
    // The 5000-byte body comes back cut to 255 bytes.
    EXPECT_EQ(std::string(row[1].Value.lpszA), std::string(255, 'b'));
    // The size counts the full values: 5000 body bytes, 40000 UTF-16 units making 80000 bytes, and
    // 100000 binary bytes. That is 185000, even though the row itself holds only the cut values.
    EXPECT_GT(row[2].Value.l, 5000 + 80000 + 100000);
    // The wide subject is cut to its first 255 UTF-16 units.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(row[3].Value.lpszW)), wide.substr(0, 255));
    // The binary column must come back under its own tag, not as an error, before its cut bytes
    // are compared.
    ASSERT_EQ(row[4].ulPropTag, PROP_TAG(PT_BINARY, 0x6800));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row[4].Value.bin.lpb), row[4].Value.bin.cb), bytes.substr(0, 255));
    // The 400-value multi-valued column is given as an error instead of a value.
    EXPECT_EQ(PROP_TYPE(row[5].ulPropTag), PT_ERROR);
    FreeProws(rows.p);
    rows.p = nullptr;
  }
}

TEST_F(PstFolders, HierarchyTablesWithDepthFollowChanges) {
  auto top = createFolder(ipm.get(), "Top");
  auto mid = createFolder(top.get(), "Mid");
  createFolder(mid.get(), "Leaf");
  ComPtr<IMAPITable> deep, flat;
  // CONVENIENT_DEPTH lists every folder below Top with PR_DEPTH counted from Top (Mid 1, Leaf 2).
  // The flat table lists only direct children.
  ASSERT_EQ(top->GetHierarchyTable(CONVENIENT_DEPTH, deep.Out()), S_OK);
  ASSERT_EQ(top->GetHierarchyTable(0, flat.Out()), S_OK);
  // Rows are sorted by name and then depth, so the checks do not depend on the order the table
  // returns.
  auto depths = [&](IMAPITable* t) {
    SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME_A, PR_DEPTH}};
    MapiBuf<SRowSet> rows;
    std::vector<std::pair<std::string, LONG>> out;
    EXPECT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p), S_OK);
    for (ULONG r = 0; r < rows->cRows; ++r)
      out.emplace_back(rows->aRow[r].lpProps[0].Value.lpszA, rows->aRow[r].lpProps[1].Value.l);
    FreeProws(rows.p);
    rows.p = nullptr;
    std::sort(out.begin(), out.end());
    return out;
  };
  using Rows = std::vector<std::pair<std::string, LONG>>;
  EXPECT_EQ(depths(deep.get()), (Rows{{"Leaf", 2}, {"Mid", 1}}));
  EXPECT_EQ(depths(flat.get()), (Rows{{"Mid", 1}}));

  // A new grandchild shows up in the deep table at depth 2, but not in the flat one.
  auto leaf2 = createFolder(mid.get(), "Leaf2");
  EXPECT_EQ(depths(deep.get()), (Rows{{"Leaf", 2}, {"Leaf2", 2}, {"Mid", 1}}));
  EXPECT_EQ(depths(flat.get()), (Rows{{"Mid", 1}}));

  // Counts in the rows follow messages saved into the folders.
  addMessage(mid.get(), "counted");
  SizedSPropTagArray(1, countCol) = {1, {PR_CONTENT_COUNT}};
  MapiBuf<SRowSet> rows;
  // The flat table's only row is Mid, and its count has gone from 0 to 1.
  ASSERT_EQ(HrQueryAllRows(flat.get(), reinterpret_cast<LPSPropTagArray>(&countCol), nullptr, nullptr, 0, &rows.p), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 1);
  FreeProws(rows.p);
  rows.p = nullptr;

  // Moving Leaf2 up to Top changes its depth; deleting Mid takes Leaf with it.
  std::string leaf2Eid = eidOf(leaf2.get());
  // Moved with a null name, so it stays "Leaf2"; as a child of Top it now has depth 1 in both
  // tables.
  ASSERT_EQ(mid->CopyFolder(static_cast<ULONG>(leaf2Eid.size()), reinterpret_cast<LPENTRYID>(leaf2Eid.data()), nullptr,
                            top.get(), nullptr, 0, nullptr, FOLDER_MOVE),
            S_OK);
  EXPECT_EQ(depths(deep.get()), (Rows{{"Leaf", 2}, {"Leaf2", 1}, {"Mid", 1}}));
  EXPECT_EQ(depths(flat.get()), (Rows{{"Leaf2", 1}, {"Mid", 1}}));
  // A copy with subfolders brings its whole tree into the deep table.
  std::string midEid = eidOf(mid.get());
  // Leaf2 has already moved out, so the copy brings only Leaf. The deep table gains "Mid copy" at
  // depth 1 and a second "Leaf" at depth 2.
  ASSERT_EQ(top->CopyFolder(static_cast<ULONG>(midEid.size()), reinterpret_cast<LPENTRYID>(midEid.data()), nullptr,
                            top.get(), const_cast<char*>("Mid copy"), 0, nullptr, COPY_SUBFOLDERS),
            S_OK);
  EXPECT_EQ(depths(deep.get()), (Rows{{"Leaf", 2}, {"Leaf", 2}, {"Leaf2", 1}, {"Mid", 1}, {"Mid copy", 1}}));
  // Deleting Mid takes the original Leaf with it, while the Leaf under "Mid copy" stays.
  ASSERT_EQ(top->DeleteFolder(static_cast<ULONG>(midEid.size()), reinterpret_cast<LPENTRYID>(midEid.data()), 0, nullptr,
                              DEL_FOLDERS | DEL_MESSAGES),
            S_OK);
  EXPECT_EQ(depths(deep.get()), (Rows{{"Leaf", 2}, {"Leaf2", 1}, {"Mid copy", 1}}));
}

TEST_F(PstFolders, NotificationsForCreateModifyDeleteAndMove) {
  auto src = createFolder(ipm.get(), "Src");
  auto dst = createFolder(ipm.get(), "Dst");
  std::string srcEid = eidOf(src.get()), dstEid = eidOf(dst.get());
  Recorder all, onDst;
  ULONG cAll = 0, cDst = 0;
  ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated | fnevObjectModified | fnevObjectDeleted | fnevObjectMoved,
                          all.sink(), &cAll),
            S_OK);
  // This sink is tied to Dst's entry ID, so it hears only events whose object or parent is Dst.
  ASSERT_EQ(store->Advise(static_cast<ULONG>(dstEid.size()), reinterpret_cast<LPENTRYID>(dstEid.data()),
                          fnevObjectCreated | fnevObjectMoved | fnevObjectDeleted, onDst.sink(), &cDst),
            S_OK);
  // Folder events, such as the count changes of Src, are dropped so that only message events are
  // counted.
  auto messageEvents = [](std::vector<Recorded> v) {
    std::erase_if(v, [](const Recorded& r) { return r.objType != MAPI_MESSAGE; });
    return v;
  };

  std::string eid = addMessage(src.get(), "hello");
  auto created = messageEvents(all.take());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].type, fnevObjectCreated);
  EXPECT_EQ(created[0].eid, eid);
  EXPECT_EQ(created[0].parent, srcEid);
  // A message created in Src concerns nothing tied to Dst.
  EXPECT_TRUE(onDst.take().empty());  // nothing about Dst yet

  auto m = openEntry<IMessage>(store.get(), eid);
  setString(m.get(), PR_SUBJECT_A, "changed");
  // KEEP_OPEN_READWRITE keeps m usable after the save.
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto modified = messageEvents(all.take());
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].type, fnevObjectModified);
  // The folder whose counts changed is reported modified too.
  ASSERT_EQ(setLong(src.get(), PR_IMPORTANCE, 2), S_OK);
  auto folderEvents = all.take();
  ASSERT_FALSE(folderEvents.empty());
  EXPECT_EQ(folderEvents.back().objType, ULONG{MAPI_FOLDER});
  EXPECT_EQ(folderEvents.back().eid, srcEid);

  // A change of the store's own properties is announced on the store.
  ASSERT_EQ(setLong(store.get(), PROP_TAG(PT_LONG, 0x6504), 1), S_OK);
  auto storeEvents = all.take();
  // The store-wide sink hears exactly one event for the store property, reported with the store's
  // own entry ID.
  ASSERT_EQ(storeEvents.size(), 1u);
  EXPECT_EQ(storeEvents[0].objType, ULONG{MAPI_STORE});
  EXPECT_EQ(storeEvents[0].eid, getBinary(store.get(), PR_STORE_ENTRYID));

  std::vector<SBinary> bins{sbin(eid)};
  ENTRYLIST l = listOf(bins);
  // The move gives a single fnevObjectMoved naming both parents. The Dst sink hears it because Dst
  // is the new parent.
  ASSERT_EQ(src->CopyMessages(&l, nullptr, dst.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  auto moved = messageEvents(all.take());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].type, fnevObjectMoved);
  EXPECT_EQ(moved[0].parent, dstEid);
  EXPECT_EQ(moved[0].oldParent, srcEid);
  EXPECT_EQ(messageEvents(onDst.take()).size(), 1u);

  // l still points at bins's storage, so the list passed next names eid.
  bins[0] = sbin(eid);
  ASSERT_EQ(dst->DeleteMessages(&l, 0, nullptr, 0), S_OK);
  // The message now lives in Dst, so the Dst sink reports its deletion.
  auto deleted = messageEvents(onDst.take());
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].type, fnevObjectDeleted);
  EXPECT_EQ(deleted[0].eid, eid);

  // New mail goes to the sinks that asked for it.
  Recorder mail;
  ULONG cMail = 0;
  ASSERT_EQ(store->Advise(0, nullptr, fnevNewMail, mail.sink(), &cMail), S_OK);
  NOTIFICATION n{};
  n.ulEventType = fnevNewMail;
  n.info.newmail.cbEntryID = static_cast<ULONG>(eid.size());
  n.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(eid.data());
  n.info.newmail.cbParentID = static_cast<ULONG>(dstEid.size());
  n.info.newmail.lpParentID = reinterpret_cast<LPENTRYID>(dstEid.data());
  n.info.newmail.lpszMessageClass = const_cast<char*>("IPM.Note");
  // The store passes the notification on to fnevNewMail sinks, carrying the entry IDs it was
  // given.
  ASSERT_EQ(store->NotifyNewMail(&n), S_OK);
  auto got = mail.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, fnevNewMail);
  EXPECT_EQ(got[0].eid, eid);

  // After Unadvise nothing more arrives.
  EXPECT_FALSE(all.take().empty());  // the deletion was heard store-wide as well
  ASSERT_EQ(store->Unadvise(cAll), S_OK);
  // A connection can be removed only once; a second Unadvise finds nothing.
  EXPECT_EQ(store->Unadvise(cAll), MAPI_E_NOT_FOUND);
  addMessage(src.get(), "unheard");
  EXPECT_TRUE(all.take().empty());
  ASSERT_EQ(store->Unadvise(cDst), S_OK);

  // Connections still open when the store object goes end with it.
  auto other = openEntry<IMsgStore>(store.get(), getBinary(store.get(), PR_STORE_ENTRYID));
  Recorder late;
  ULONG cLate = 0;
  ASSERT_EQ(other->Advise(0, nullptr, fnevObjectCreated, late.sink(), &cLate), S_OK);
  // Releasing that object ends its connection, so the message created next is not heard there.
  other.Reset();
  addMessage(src.get(), "after release");
  EXPECT_TRUE(late.take().empty());
  ASSERT_EQ(store->Unadvise(cMail), S_OK);
}

TEST_F(PstFolders, CopiesBetweenStoresCarryWholeMessagesAndTrees) {
  auto other = openStore(":memory:");
  auto otherIpm = openFolder(other.get(), PR_IPM_SUBTREE_ENTRYID);
  auto src = createFolder(ipm.get(), "Outgoing");
  auto sub = createFolder(src.get(), "Sub");
  ComPtr<IMessage> m;
  ASSERT_EQ(src->CreateMessage(nullptr, 0, m.Out()), S_OK);
  setString(m.get(), PR_SUBJECT_A, "travels");
  ComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  setString(att.get(), PR_ATTACH_LONG_FILENAME_A, "x.bin");
  ASSERT_EQ(att->SaveChanges(0), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  std::string eid = getBinary(m.get(), PR_ENTRYID);
  addMessage(sub.get(), "below");

  std::vector<SBinary> bins{sbin(eid)};
  ENTRYLIST l = listOf(bins);
  auto dest = inbox(other.get());
  // A move across stores empties the source folder, just as a move within a store does.
  ASSERT_EQ(src->CopyMessages(&l, nullptr, dest.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_EQ(getLong(src.get(), PR_CONTENT_COUNT), 0);
  ComPtr<IMAPITable> t;
  ASSERT_EQ(dest->GetContentsTable(0, t.Out()), S_OK);
  SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
  MapiBuf<SRowSet> rows;
  ASSERT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  std::string newEid = bin(rows->aRow[0].lpProps[0]);
  FreeProws(rows.p);
  rows.p = nullptr;
  // The 16 bytes at offset 4 of the new entry ID must equal the destination store's record key.
  EXPECT_EQ(newEid.substr(4, 16), getBinary(other.get(), PR_STORE_RECORD_KEY));  // now an entry ID of the other store
  auto moved = openEntry<IMessage>(other.get(), newEid);
  EXPECT_EQ(getString(moved.get(), PR_SUBJECT_A), "travels");
  ComPtr<IAttach> movedAtt;
  // The attachment travels with the message.
  ASSERT_EQ(moved->OpenAttach(0, nullptr, 0, movedAtt.Out()), S_OK);
  EXPECT_EQ(getString(movedAtt.get(), PR_ATTACH_LONG_FILENAME_A), "x.bin");

  std::string srcEid = getBinary(src.get(), PR_ENTRYID);
  // A null name keeps "Outgoing". COPY_SUBFOLDERS carries Sub into the other store as well.
  ASSERT_EQ(ipm->CopyFolder(static_cast<ULONG>(srcEid.size()), reinterpret_cast<LPENTRYID>(srcEid.data()), nullptr,
                            otherIpm.get(), nullptr, 0, nullptr, COPY_SUBFOLDERS),
            S_OK);
  ComPtr<IMAPIFolder> copied;
  ASSERT_EQ(otherIpm->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Outgoing"), nullptr, nullptr, OPEN_IF_EXISTS,
                                   copied.Out()),
            S_OK);
  ComPtr<IMAPITable> h;
  ASSERT_EQ(copied->GetHierarchyTable(0, h.Out()), S_OK);
  EXPECT_EQ(columnStrings(h.get(), PR_DISPLAY_NAME_A), (std::vector<std::string>{"Sub"}));
}

TEST(PstSharing, TwoOpensOfOneFileShareNotificationsAndTables) {
  TempDir dir;
  std::string path = dir.file("shared.pst");
  auto first = openStore(path);
  // The second open passes 0 as its flags, while the first uses the helper's default.
  auto second = openStore(path, 0);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(inbox(first.get())->GetContentsTable(0, contents.Out()), S_OK);
  Recorder rec;
  ULONG conn = 0;
  ASSERT_EQ(first->Advise(0, nullptr, fnevObjectCreated, rec.sink(), &conn), S_OK);
  // A message saved through the second open shows up in the first open's table and reaches its
  // sink.
  std::string eid = addMessage(inbox(second.get()).get(), "via second");
  EXPECT_EQ(rowCount(contents.get()), 1u);
  auto events = rec.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eid, eid);
  ASSERT_EQ(first->Unadvise(conn), S_OK);
}

TEST(PstThreads, WritersAndReadersOnSeveralThreads) {
  TempDir dir;
  std::string path = dir.file("threads.pst");
  auto store = openStore(path);
  auto ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
  auto shared = createFolder(ipm.get(), "Shared");
  ComPtr<IMAPITable> live;
  ASSERT_EQ(shared->GetContentsTable(0, live.Out()), S_OK);
  // 4 threads each add 40 messages, so 160 are expected at the end.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens the store for itself, as separate logons would.
      ComPtr<IMsgStore> own;
      // A thread whose open fails counts one failure and adds nothing, so the row count check
      // below fails too.
      if (FAILED(pst::OpenLocalStore(path, 0, own.Out()))) {
        ++failures;
        return;
      }
      // The folder is found through the entry ID of the main thread's folder object, which every
      // thread reads.
      auto folder = openEntry<IMAPIFolder>(own.get(), getBinary(shared.get(), PR_ENTRYID));
      for (int i = 0; i < kEach; ++i) {
        if (addMessage(folder.get(), "t" + std::to_string(t) + "/" + std::to_string(i)).empty()) ++failures;
        ComPtr<IMAPITable> table;
        // Each thread must see at least its own message in a table it opens right after the save.
        if (FAILED(folder->GetContentsTable(0, table.Out())) || rowCount(table.get()) == 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The table opened before the threads started sees all 160 rows, and the kept folder count
  // agrees with it.
  EXPECT_EQ(rowCount(live.get()), ULONG{kThreads * kEach});
  EXPECT_EQ(getLong(shared.get(), PR_CONTENT_COUNT), kThreads * kEach);
}

TEST(PstThreads, CopiesBetweenTwoStoresInBothDirectionsAtOnce) {
  auto one = openStore(":memory:");
  auto two = openStore(":memory:");
  auto a = inbox(one.get()), b = inbox(two.get());
  std::string inA = addMessage(a.get(), "from one");
  std::string inB = addMessage(b.get(), "from two");
  std::atomic<int> failures{0};
  // Each call copies one message 200 times, without moving it; eid is taken by value, so each
  // thread has its own copy.
  auto copier = [&](IMAPIFolder* from, IMAPIFolder* to, std::string eid) {
    for (int i = 0; i < 200; ++i) {
      SBinary bin = sbin(eid);
      ENTRYLIST l{1, &bin};
      if (from->CopyMessages(&l, nullptr, to, 0, nullptr, 0) != S_OK) ++failures;
    }
  };
  // The two threads copy in opposite directions, each reading one store while writing to the other
  // at the same time.
  std::thread t1(copier, a.get(), b.get(), inA);
  std::thread t2(copier, b.get(), a.get(), inB);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  // Each inbox holds its own message plus 200 copies from the other store, which gives 201.
  EXPECT_EQ(getLong(a.get(), PR_CONTENT_COUNT), 201);
  EXPECT_EQ(getLong(b.get(), PR_CONTENT_COUNT), 201);
}

// The table wrapper in front of a live contents table of the local store, used as a mail
// client uses one, and in front of a scripted table for the answers a real table never gives.
#include <map>
#include <vector>

#include "Pelmora/store/ObjectsTestSupport.h"
#include "Pelmora/store/ClientMapiTable.h"

using namespace objects_test;

namespace {

// Fixture over the local store's work folder; messages are added through AddWithCopy and read back
// through a wrapped contents table.
class TableWrapperTest : public LocalStoreTest {
 protected:
  // A saved message whose client flags are copyFlags and whose own flags stay the store's.
  void AddWithCopy(const std::string& subject, LONG copyFlags) {
    ComPtr<IMessage> m;
    // A failing ASSERT here returns from AddWithCopy only, so the calling test carries on after
    // it.
    ASSERT_EQ(work->CreateMessage(nullptr, 0, m.Out()), S_OK);
    ASSERT_EQ(setString(m.get(), PR_SUBJECT_A, subject), S_OK);
    // The client's flags go into PR_IMAPSTORE_MESSAGE_FLAGS, and the tests below expect the
    // wrapped table to report this value as PR_MESSAGE_FLAGS.
    ASSERT_EQ(setLong(m.get(), PR_IMAPSTORE_MESSAGE_FLAGS, copyFlags), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    // The entry ID exists once SaveChanges has run; a repeated subject overwrites the earlier
    // entry in ids.
    ids[subject] = getBinary(m.get(), PR_ENTRYID);
  }

  ComPtr<IMAPITable> WrappedContents() {
    ComPtr<IMAPITable> inner;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_EQ(work->GetContentsTable(0, inner.Out()), S_OK);
    // inner.Detach passes this function's reference on the inner table to the wrapper, and Attach
    // adopts the wrapper's starting reference without adding one.
    return ComPtr<IMAPITable>::Attach(new CClientMapiTable(nullptr, inner.Detach(), TableKind::Contents,
                                                           "Contents Table", "IPF.Note"));
  }

  // subject -> message flags of the next count rows; every row must have the client's columns.
  std::map<std::string, LONG> Read(IMAPITable* table, LONG count, std::vector<std::string>* order = nullptr) {
    std::map<std::string, LONG> out;
    LPSRowSet rows = nullptr;
    EXPECT_EQ(table->QueryRows(count, 0, &rows), S_OK);
    // If QueryRows gave back no row set, the failed expectation above is already logged and an
    // empty map is returned.
    if (!rows) return out;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SRow& row = rows->aRow[r];
      // Each row must hold exactly the caller's two columns in the caller's order, so a wrapper
      // that adds or reorders columns fails here.
      EXPECT_EQ(row.cValues, 2u);
      EXPECT_EQ(row.lpProps[0].ulPropTag, PR_SUBJECT_A);
      EXPECT_EQ(row.lpProps[1].ulPropTag, PR_MESSAGE_FLAGS);
      // Rows with the same subject collapse to the last one's flags in the map, while order still
      // lists every row.
      out[row.lpProps[0].Value.lpszA] = row.lpProps[1].Value.l;
      if (order) order->push_back(row.lpProps[0].Value.lpszA);
    }
    FreeProws(rows);
    return out;
  }

  // Subject to binary entry ID, so a test can name a message it wants to delete.
  std::map<std::string, std::string> ids;
};

TEST_F(TableWrapperTest, RowsCarryEachMessagesOwnClientFlagsWhileTheFolderChanges) {
  // Six messages m0 to m5 whose client flags are 0x1000 plus the index, so m3 carries 0x1003.
  for (int i = 0; i < 6; ++i) AddWithCopy("m" + std::to_string(i), 0x1000 + i);
  ComPtr<IMAPITable> table = WrappedContents();

  SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT_A, PR_MESSAGE_FLAGS}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  EXPECT_EQ(columns.aulPropTag[1], PR_MESSAGE_FLAGS) << "the caller's columns are its own";
  MapiBuf<SPropTagArray> shown;
  // QueryColumns must give back the columns as set: two entries, with PR_MESSAGE_FLAGS second.
  ASSERT_EQ(table->QueryColumns(0, &shown), S_OK);
  ASSERT_EQ(shown->cValues, 2u);
  const ULONG* column = shown->aulPropTag;  // a counted array: its declared length is 1
  EXPECT_EQ(column[1], PR_MESSAGE_FLAGS);

  // One sort key with no category columns: subject descending, so "m35" falls between "m4" and
  // "m2", and "m05" comes before "m0" because it is longer with the same prefix.
  SizedSSortOrderSet(1, sort) = {1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_DESCEND}}};
  ASSERT_EQ(table->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);

  std::vector<std::string> order;
  // Two rows read leaves the cursor after m4.
  std::map<std::string, LONG> seen = Read(table.get(), 2, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"m5", "m4"}));
  // Between two reads the client's folder changes under it: one message goes, two come.
  SBinary gone = sbin(ids["m3"]);
  ENTRYLIST list{1, &gone};
  ASSERT_EQ(work->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  AddWithCopy("m35", 0x2035);
  AddWithCopy("m05", 0x3005);
  // A read between the folder change and the rewind, with its rows left unchecked.
  Read(table.get(), 1);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  order.clear();
  seen = Read(table.get(), 10, &order);
  // The folder as it now stands, in descending subject order: m3 is gone, and both new messages
  // sit in their sorted places.
  EXPECT_EQ(order, (std::vector<std::string>{"m5", "m4", "m35", "m2", "m1", "m05", "m0"}));
  // Each row keeps its own message's client flags, including the two messages added after the
  // table was opened.
  EXPECT_EQ(seen, (std::map<std::string, LONG>{{"m5", 0x1005},
                                               {"m4", 0x1004},
                                               {"m35", 0x2035},
                                               {"m2", 0x1002},
                                               {"m1", 0x1001},
                                               {"m05", 0x3005},
                                               {"m0", 0x1000}}));

  // A restriction and a bookmark, as the client's view of unread items uses them.
  SPropValue prefix{};
  prefix.ulPropTag = PR_SUBJECT_A;
  prefix.Value.lpszA = const_cast<char*>("m3");
  SRestriction res{};
  res.rt = RES_CONTENT;
  // Prefix match on subject "m3"; with m3 deleted, only m35 matches, so five rows asked for yields
  // one.
  res.res.resContent.ulFuzzyLevel = FL_PREFIX;
  res.res.resContent.ulPropTag = PR_SUBJECT_A;
  res.res.resContent.lpProp = &prefix;
  ASSERT_EQ(table->Restrict(&res, 0), S_OK);
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  EXPECT_EQ(Read(table.get(), 5), (std::map<std::string, LONG>{{"m35", 0x2035}}));
  // A null restriction lifts the filter, so the bookmark below is taken over all seven rows again.
  ASSERT_EQ(table->Restrict(nullptr, 0), S_OK);

  // Skipping two rows from the start, m5 and m4, leaves the bookmark on m35.
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);
  BOOKMARK mark = 0;
  ASSERT_EQ(table->CreateBookmark(&mark), S_OK);
  ASSERT_EQ(table->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
  // Jumping to the end first shows that the bookmark, not the cursor, decides where the next read
  // starts.
  ASSERT_EQ(table->SeekRow(mark, 0, nullptr), S_OK);
  EXPECT_EQ(Read(table.get(), 1), (std::map<std::string, LONG>{{"m35", 0x2035}}));
  ASSERT_EQ(table->FreeBookmark(mark), S_OK);
  // A bookmark the table does not know is an error, not the first row.
  EXPECT_EQ(table->SeekRow(mark, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
}

TEST_F(TableWrapperTest, AMessageWithoutAClientCopyShowsTheStoresFlags) {
  std::string eid = addMessage(work.get(), "plain");
  ComPtr<IMessage> m = openEntry<IMessage>(store.get(), eid, 0);
  ComPtr<IMAPITable> table = WrappedContents();
  SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT_A, PR_MESSAGE_FLAGS}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  // A message with no client flags set must show the same PR_MESSAGE_FLAGS that the store's own
  // message object reports.
  EXPECT_EQ(Read(table.get(), 5), (std::map<std::string, LONG>{{"plain", getLong(m.get(), PR_MESSAGE_FLAGS)}}));
}

TEST_F(TableWrapperTest, ReleasingTheWrapperLeavesTheTableToItsOtherHolders) {
  ComPtr<IMAPITable> inner;
  ASSERT_EQ(work->GetContentsTable(0, inner.Out()), S_OK);
  inner->AddRef();  // the wrapper's, taken over below
  // Built directly rather than through WrappedContents, so the test keeps its own ComPtr to the
  // inner table and can check it afterwards.
  auto* wrapper = new CClientMapiTable(nullptr, inner.get(), TableKind::Contents, "Contents Table");
  AddWithCopy("kept", 5);
  // The wrapper's starting reference is its only one, so Release reaches 0 and the wrapper gives
  // back the reference taken above.
  EXPECT_EQ(wrapper->Release(), 0u);
  // The test's own reference is still good.
  EXPECT_EQ(inner->AddRef(), 2u);
  inner->Release();
  // The inner table still answers through the test's reference, and it sees the one message added
  // while the wrapper held it.
  EXPECT_EQ(rowCount(inner.get()), 1u);
}

// A table that answers only what a test scripts and counts the calls that reach it.
class ScriptedTable final : public IMAPITable {
 public:
  // Refuses every interface, so the wrapper can reach this table only through the IMAPITable
  // methods.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Plain counters with no delete, since the object lives on the test's stack; refs lets a test
  // check that the wrapper's references balance.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return Reached(); }
  HRESULT Advise(ULONG, LPMAPIADVISESINK, ULONG*) override { return Reached(); }
  HRESULT Unadvise(ULONG) override { return Reached(); }
  HRESULT GetStatus(ULONG*, ULONG*) override { return Reached(); }
  // The one method with a scripted answer; it is counted like the others.
  HRESULT SetColumns(LPSPropTagArray, ULONG) override {
    ++calls;
    return setColumnsAnswer;
  }
  HRESULT QueryColumns(ULONG, LPSPropTagArray*) override { return Reached(); }
  HRESULT GetRowCount(ULONG, ULONG*) override { return Reached(); }
  HRESULT SeekRow(BOOKMARK, LONG, LONG*) override { return Reached(); }
  HRESULT SeekRowApprox(ULONG, ULONG) override { return Reached(); }
  HRESULT QueryPosition(ULONG*, ULONG*, ULONG*) override { return Reached(); }
  HRESULT FindRow(LPSRestriction, BOOKMARK, ULONG) override { return Reached(); }
  HRESULT Restrict(LPSRestriction, ULONG) override { return Reached(); }
  HRESULT CreateBookmark(BOOKMARK*) override { return Reached(); }
  HRESULT FreeBookmark(BOOKMARK) override { return Reached(); }
  HRESULT SortTable(LPSSortOrderSet, ULONG) override { return Reached(); }
  HRESULT QuerySortOrder(LPSSortOrderSet*) override { return Reached(); }
  HRESULT QueryRows(LONG, ULONG, LPSRowSet*) override { return Reached(); }
  HRESULT Abort() override { return Reached(); }
  HRESULT ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override { return Reached(); }
  HRESULT CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return Reached(); }
  HRESULT WaitForCompletion(ULONG, ULONG, ULONG*) override { return Reached(); }
  HRESULT GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override { return Reached(); }
  HRESULT SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override { return Reached(); }

  // Every method except QueryInterface, AddRef, Release and SetColumns lands here, counting the
  // call and answering E_NOTIMPL.
  HRESULT Reached() {
    ++calls;
    return E_NOTIMPL;
  }
  // Starts at 1 for the stack object's own reference.
  ULONG refs = 1;
  int calls = 0;
  HRESULT setColumnsAnswer = S_OK;
};

TEST(TableWrapper, FailuresReachTheClientAndBadArgumentsStopAtTheWrapper) {
  ScriptedTable inner;
  // The wrapper's reference, given back when the wrapper is released.
  inner.AddRef();
  auto* wrapper = new CClientMapiTable(nullptr, &inner, TableKind::Hierarchy, "Hierrarchy");

  SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME_A}};
  // Each scripted answer, whether a failure or S_OK, must reach the caller unchanged.
  for (HRESULT answer : {MAPI_E_INVALID_PARAMETER, MAPI_E_BUSY, S_OK}) {
    inner.setColumnsAnswer = answer;
    EXPECT_EQ(wrapper->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), answer);
  }

  const int before = inner.calls;
  ULONG status = 0;
  // A null output pointer or null column list is refused by the wrapper itself with
  // MAPI_E_INVALID_PARAMETER.
  EXPECT_EQ(wrapper->GetStatus(nullptr, &status), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(wrapper->QueryRows(1, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(wrapper->SetColumns(nullptr, 0), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(inner.calls, before) << "a refused argument list never reaches the inner table";

  EXPECT_EQ(wrapper->Release(), 0u);
  // After the wrapper's release, refs is back to the stack object's starting 1.
  EXPECT_EQ(inner.refs, 1u);
}

}  // namespace

// Table data and views: restrictions of every kind, sorting, seeks and bookmarks, live
// updates with notifications, HrQueryAllRows, HrAddColumns and argument validation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapival.h"

namespace {

// Exercises a MAPI table data object and its views. A fixture fills a dynamic table, indexed on
// PR_INSTANCE_KEY, with four rows and opens one view. Each test drives that view through
// restrictions, sorts, seeks, bookmarks and finds, and checks the results as strings of one-digit
// instance keys. Rows enter through Put, which builds a property row from a Msg and calls
// HrModifyRow, and leave through Delete. Tests interleave these live data changes with cursor and
// bookmark calls, and a recording advise sink checks the resulting notifications. Later tests
// cover HrQueryAllRows, HrAddColumns, a multithreaded run, argument validation and a keyed advise
// sink list.
struct Msg {
  // Becomes the one-byte PR_INSTANCE_KEY, the table's index column, so a second Put with the same
  // key replaces that row instead of adding one.
  BYTE key;
  const char* subject;
  LONG flags;
  LONG importance;  // < 0: not set
  // Low half of the delivery FILETIME; Put always sets the high half to 0.
  DWORD time;
};

// Rows: instance key (1 byte), subject, flags, importance (maybe missing), delivery time.
class TableFixture : public testing::Test {
 protected:
  // Runs before every test, so each test starts from rows 1 to 4 in data order with no restriction
  // or sort on the view.
  void SetUp() override {
    // These four tags become the table's columns, in this order; delivery time is stored in rows
    // but is not among them.
    SizedSPropTagArray(4, cols) = {4, {PR_INSTANCE_KEY, PR_SUBJECT, PR_MESSAGE_FLAGS, PR_IMPORTANCE}};
    ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                          TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, reinterpret_cast<LPSPropTagArray>(&cols), data_.Out()),
              S_OK);
    // Data order is the order of these calls, which is also the view's order until a sort is set;
    // row 3 has no importance and so holds four values rather than five.
    for (const Msg& m : std::vector<Msg>{{1, "Beta", MSGFLAG_READ, 1, 30},
                                         {2, "alpha", 0, 2, 10},
                                         {3, "Gamma report", MSGFLAG_READ | MSGFLAG_HASATTACH, -1, 20},
                                         {4, "delta", MSGFLAG_UNSENT, 0, 40}})
      Put(m);
    // With no column set, no release callback and zero callback data, the view starts with the
    // table's columns.
    ASSERT_EQ(data_->HrGetView(nullptr, nullptr, 0, view_.Out()), S_OK);
  }

  // An ASSERT failing here only returns from this helper, so the calling test keeps running.
  void Put(const Msg& m) {
    // The row's binary key points at this heap byte; keys_ keeps it alive at a fixed address for
    // the fixture's lifetime, even as the vector grows.
    keys_.push_back(std::make_unique<BYTE>(m.key));
    // Five slots with importance last, so a missing importance can be dropped with pop_back.
    std::vector<SPropValue> v(5);
    v[0].ulPropTag = PR_INSTANCE_KEY;
    v[0].Value.bin = {1, keys_.back().get()};
    v[1].ulPropTag = PR_SUBJECT;
    v[1].Value.lpszA = const_cast<char*>(m.subject);
    v[2].ulPropTag = PR_MESSAGE_FLAGS;
    v[2].Value.l = m.flags;
    v[3].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    // Example: time 30 gives the FILETIME {30, 0}.
    v[3].Value.ft = {m.time, 0};
    if (m.importance >= 0) {
      v[4].ulPropTag = PR_IMPORTANCE;
      v[4].Value.l = m.importance;
    } else {
      // Leaves the row with four values and no PR_IMPORTANCE, which the restriction, sort and
      // column tests rely on.
      v.pop_back();
    }
    // The first member is padding and is set to 0; cValues is 4 or 5, depending on the branch
    // above.
    SRow row{0, static_cast<ULONG>(v.size()), v.data()};
    ASSERT_EQ(data_->HrModifyRow(&row), S_OK);
  }

  // Returns the HRESULT instead of asserting, so tests can check MAPI_E_NOT_FOUND for an unknown
  // key.
  HRESULT Delete(BYTE key) {
    SPropValue v{};
    v.ulPropTag = PR_INSTANCE_KEY;
    v.Value.bin = {1, &key};
    return data_->HrDeleteRow(&v);
  }

  // Keys of the rows from the cursor on (all of them when rewind).
  std::string Keys(IMAPITable* t, bool rewind = true) {
    // Without a rewind, the keys start wherever an earlier SeekRow, FindRow or bookmark left the
    // cursor.
    if (rewind) {
      EXPECT_EQ(t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    }
    LPSRowSet rows = nullptr;
    // Up to 100 rows is more than any view read this way holds.
    EXPECT_EQ(t->QueryRows(100, 0, &rows), S_OK);
    std::string out;
    // Column 0 must be the instance key and each key a single byte; key 3 becomes '3', so "34"
    // means row 3 then row 4. The null check covers a failed QueryRows.
    for (ULONG i = 0; rows && i < rows->cRows; ++i) out += static_cast<char>('0' + rows->aRow[i].lpProps[0].Value.bin.lpb[0]);
    FreeProws(rows);
    return out;
  }

  // Put, Delete and the tests change rows here, and views of it see the changes.
  ComPtr<ITableData> data_;
  ComPtr<IMAPITable> view_;
  // Owns the key bytes that rows added by Put point at.
  std::vector<std::unique_ptr<BYTE>> keys_;
};

// The value goes in the long member; tests use it as the comparison value of restrictions.
SPropValue Long(ULONG tag, LONG v) {
  SPropValue p{};
  p.ulPropTag = tag;
  p.Value.l = v;
  return p;
}
// The string is not copied into p, so it must outlive the restriction that points at it; callers
// pass literals.
SPropValue Str(ULONG tag, const char* s) {
  SPropValue p{};
  p.ulPropTag = tag;
  p.Value.lpszA = const_cast<char*>(s);
  return p;
}

}  // namespace

// Each case restricts the fixture's view and compares the surviving keys in data order; each
// Restrict replaces the previous filter, as "13" following "12" shows.
TEST_F(TableFixture, RestrictionKinds) {
  SPropValue imp2 = Long(PR_IMPORTANCE, 2), imp1 = Long(PR_IMPORTANCE, 1);
  SPropValue gam = Str(PR_SUBJECT, "gamma"), rep = Str(PR_SUBJECT, "REPORT"), beta = Str(PR_SUBJECT, "beta");
  SPropValue re = Str(PR_SUBJECT, "^[ab]");
  // Leaf restrictions, used below both as cases and as children of AND, OR, NOT and COMMENT.
  SRestriction leaf[8]{};
  leaf[0].rt = RES_PROPERTY;
  // Importance of at least 1 keeps rows 1 and 2; row 4 has 0 and row 3 has none.
  leaf[0].res.resProperty = {RELOP_GE, PR_IMPORTANCE, &imp1};
  leaf[1].rt = RES_BITMASK;
  // Rows 1 and 3 have the read bit.
  leaf[1].res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
  leaf[2].rt = RES_EXIST;
  // Keeps rows that carry any importance: 1, 2 and 4.
  leaf[2].res.resExist = {0, PR_IMPORTANCE, 0};

  struct Case {
    const char* name;
    SRestriction r;
    const char* keys;
  } cases[] = {
      {"property GE", leaf[0], "12"},
      {"bitmask NEZ", leaf[1], "13"},
      {"exist", leaf[2], "124"},
  };
  // SCOPED_TRACE adds the case name to any failure reported inside this lambda.
  auto add = [&](const char* name, SRestriction r, const char* keys) {
    std::vector<Case> v;
    (void)v;
    SCOPED_TRACE(name);
    ASSERT_EQ(view_->Restrict(&r, 0), S_OK);
    EXPECT_EQ(Keys(view_.get()), keys);
  };
  for (auto& c : cases) add(c.name, c.r, c.keys);

  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = {RELOP_NE, PR_IMPORTANCE, &imp2};
  // Row 3 lacks importance, so the comparison fails for it instead of counting as different; rows
  // 1 and 4 remain.
  add("NE skips a row without the property", r, "14");
  r.res.resProperty = {RELOP_EQ, PR_SUBJECT, &beta};
  add("string EQ ignores case", r, "1");
  r.res.resProperty = {RELOP_RE, PR_SUBJECT, &re};
  // "Beta" passes along with "alpha", so this pattern match ignores case.
  add("regular expression", r, "12");
  SPropValue wideBeta{};
  wideBeta.ulPropTag = PR_SUBJECT_W;
  wideBeta.Value.lpszW = const_cast<LPWSTR>(u"BETA");
  r.res.resProperty = {RELOP_EQ, PR_SUBJECT_W, &wideBeta};
  add("wide text against narrow rows", r, "1");
  SPropValue wideRep{};
  wideRep.ulPropTag = PR_SUBJECT_W;
  wideRep.Value.lpszW = const_cast<LPWSTR>(u"report");
  r.rt = RES_CONTENT;
  // "report" is found in "Gamma report" without FL_IGNORECASE because the case is the same.
  r.res.resContent = {FL_SUBSTRING, PR_SUBJECT_W, &wideRep};
  add("wide content against narrow rows", r, "3");
  r.rt = RES_PROPERTY;

  r.rt = RES_CONTENT;
  r.res.resContent = {FL_PREFIX | FL_IGNORECASE, PR_SUBJECT, &gam};
  add("content prefix ignoring case", r, "3");
  r.res.resContent = {FL_SUBSTRING, PR_SUBJECT, &rep};
  // "REPORT" differs in case from the row's "report", so without FL_IGNORECASE nothing matches.
  add("content substring keeps case", r, "");
  r.res.resContent = {FL_SUBSTRING | FL_IGNORECASE, PR_SUBJECT, &rep};
  add("content substring ignoring case", r, "3");
  r.res.resContent = {FL_FULLSTRING, PR_SUBJECT, &beta};
  // Unlike RELOP_EQ above, a full-string content match without ignore-case rejects "Beta" against
  // "beta".
  add("content full string keeps case", r, "");

  r.rt = RES_SIZE;
  r.res.resSize = {RELOP_GT, PR_SUBJECT, 6};
  // Counting the terminating zero, "Gamma report" is 13 bytes, while "alpha" and "delta" are 6,
  // which is not greater than 6.
  add("size of the text with its zero", r, "3");

  r.rt = RES_COMPAREPROPS;
  r.res.resCompareProps = {RELOP_GT, PR_IMPORTANCE, PR_MESSAGE_FLAGS};
  // Row 2 has importance 2 against flags 0; row 1's importance 1 does not exceed its read flag,
  // row 4's 0 does not exceed its unsent flag, and row 3 has no importance.
  add("compare props", r, "2");

  // Only row 1 has both the read bit and an importance, while every row has one or the other.
  SRestriction both[2] = {leaf[1], leaf[2]};
  r.rt = RES_AND;
  r.res.resAnd = {2, both};
  add("and", r, "1");
  r.rt = RES_OR;
  r.res.resOr = {2, both};
  add("or", r, "1234");
  r.res.resOr = {0, nullptr};
  add("empty or", r, "");
  r.rt = RES_NOT;
  // Negating the exist test leaves only row 3.
  r.res.resNot = {0, &leaf[2]};
  add("not exist", r, "3");
  r.rt = RES_COMMENT;
  // The comment's property value has no effect on the result; the wrapped bitmask alone gives rows
  // 1 and 3.
  r.res.resComment = {1, &leaf[1], &imp1};
  add("comment wraps its restriction", r, "13");
  r.res.resComment = {1, nullptr, &imp1};
  add("comment alone passes everything", r, "1234");
  r.rt = RES_SUBRESTRICTION;
  r.res.resSub = {PR_MESSAGE_RECIPIENTS, &leaf[2]};
  // Even though the inner exist test would pass three rows, no table row holds recipients, so
  // nothing matches.
  add("sub-objects are absent from table rows", r, "");

  ASSERT_EQ(view_->Restrict(nullptr, 0), S_OK);
  EXPECT_EQ(Keys(view_.get()), "1234");
}

TEST_F(TableFixture, SortOrders) {
  // Sized for two keys so that the two-key sort below fits, but only one key is counted here.
  SizedSSortOrderSet(2, sort) = {1, 0, 0, {{PR_SUBJECT, TABLE_SORT_ASCEND}}};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  // alpha, Beta, delta, Gamma report, compared without case, are rows 2, 1, 4, 3.
  EXPECT_EQ(Keys(view_.get()), "2143") << "strings sort without regard to case";
  sort.aSort[0] = {PR_SUBJECT_W, TABLE_SORT_DESCEND};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  EXPECT_EQ(Keys(view_.get()), "3412") << "a wide sort key sorts narrow values";
  sort.aSort[0] = {PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  // Times 40, 30, 20 and 10 belong to rows 4, 1, 3 and 2.
  EXPECT_EQ(Keys(view_.get()), "4132");
  sort.aSort[0] = {PR_IMPORTANCE, TABLE_SORT_ASCEND};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  // After row 3, importances 0, 1 and 2 give rows 4, 1 and 2.
  EXPECT_EQ(Keys(view_.get()), "3412") << "a missing value sorts first";
  Put({5, "aardvark", 0, 1, 0});  // ties with 1 on importance
  sort = {2, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_DESCEND}, {PR_SUBJECT, TABLE_SORT_ASCEND}}};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  // Row 2 with importance 2 comes first; rows 5 and 1 tie on 1, and aardvark sorts before Beta;
  // then row 4 with 0, then row 3.
  EXPECT_EQ(Keys(view_.get()), "25143") << "the second key breaks the tie; missing sorts last descending";

  LPSSortOrderSet back = nullptr;
  // The returned set lives in a MAPI buffer that is freed below.
  ASSERT_EQ(view_->QuerySortOrder(&back), S_OK);
  ASSERT_EQ(back->cSorts, 2u);
  const SSortOrder* sorts = back->aSort;  // counted arrays: their declared length is 1
  EXPECT_EQ(sorts[1].ulPropTag, PR_SUBJECT);
  MAPIFreeBuffer(back);

  sort.cCategories = 1;
  // A category over the two sort keys is refused rather than producing a categorized view.
  EXPECT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), MAPI_E_TOO_COMPLEX);
}

TEST_F(TableFixture, ColumnsComeBackInOrderWithErrorsForMissingValues) {
  // Importance, which row 3 lacks; a PR_NULL placeholder; subject with no type; and subject as
  // wide text.
  SizedSPropTagArray(4, cols) = {4, {PR_IMPORTANCE, PR_NULL, PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_SUBJECT)), PR_SUBJECT_W}};
  ASSERT_EQ(view_->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), TBL_BATCH), S_OK);
  // Offset 2 from the start is row 3, the row without importance.
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);
  LPSRowSet rows = nullptr;
  ASSERT_EQ(view_->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  const SRow& r = rows->aRow[0];
  ASSERT_EQ(r.cValues, 4u);
  // A missing value keeps the column's id but takes type PT_ERROR, with MAPI_E_NOT_FOUND as its
  // value.
  EXPECT_EQ(r.lpProps[0].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_IMPORTANCE)));
  EXPECT_EQ(r.lpProps[0].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(r.lpProps[1].ulPropTag, PR_NULL);
  EXPECT_EQ(r.lpProps[2].ulPropTag, PR_SUBJECT) << "an unspecified type takes the value's type";
  EXPECT_STREQ(r.lpProps[2].Value.lpszA, "Gamma report");
  EXPECT_EQ(r.lpProps[3].ulPropTag, PR_SUBJECT_W) << "the column's text width wins";
  EXPECT_EQ(std::u16string(r.lpProps[3].Value.lpszW), u"Gamma report");
  FreeProws(rows);

  LPSPropTagArray all = nullptr;
  // TBL_ALL_COLUMNS lists more than the set columns: delivery time, which Put stores but which was
  // never a column, is included.
  ASSERT_EQ(view_->QueryColumns(TBL_ALL_COLUMNS, &all), S_OK);
  std::vector<ULONG> tags(all->aulPropTag, all->aulPropTag + all->cValues);
  MAPIFreeBuffer(all);
  EXPECT_NE(std::find(tags.begin(), tags.end(), PR_MESSAGE_DELIVERY_TIME), tags.end());
}

TEST_F(TableFixture, SeeksAndPositions) {
  LONG sought = 0;
  // Ten rows past the start of four stops at the end, and sought reports the 4 rows actually
  // moved.
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 10, &sought), S_OK);
  EXPECT_EQ(sought, 4);
  // Three back from the end is index 1, key 2; the full move is reported.
  ASSERT_EQ(view_->SeekRow(BOOKMARK_CURRENT, -3, &sought), S_OK);
  EXPECT_EQ(sought, -3);
  ULONG row, num, den;
  ASSERT_EQ(view_->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 1u);
  EXPECT_EQ(den, 4u);
  ASSERT_EQ(view_->SeekRow(BOOKMARK_END, -1, &sought), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "4");
  // Half of four rows is index 2, row 3.
  ASSERT_EQ(view_->SeekRowApprox(1, 2), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "34");
  // A fraction of one is the end, so nothing is read.
  ASSERT_EQ(view_->SeekRowApprox(3, 3), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "");

  // Backward reads return the rows before the cursor, in table order.
  ASSERT_EQ(view_->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
  LPSRowSet rows = nullptr;
  // The cursor then sits at index 2, on the first of the two rows read.
  ASSERT_EQ(view_->QueryRows(-2, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 2u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.bin.lpb[0], 3);
  FreeProws(rows);
  ASSERT_EQ(view_->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 2u);
  ASSERT_EQ(view_->QueryRows(1, TBL_NOADVANCE, &rows), S_OK);
  FreeProws(rows);
  ASSERT_EQ(view_->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 2u) << "TBL_NOADVANCE keeps the cursor";
}

TEST_F(TableFixture, BookmarksFollowTheirRows) {
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);  // on row 3
  BOOKMARK onThree = 0, onFour = 0;
  // The bookmark follows row 3 itself, not index 2, as the later Put and Delete calls show.
  ASSERT_EQ(view_->CreateBookmark(&onThree), S_OK);
  ASSERT_EQ(view_->SeekRow(BOOKMARK_CURRENT, 1, nullptr), S_OK);
  ASSERT_EQ(view_->CreateBookmark(&onFour), S_OK);
  // A new bookmark is never one of the predefined values BOOKMARK_BEGINNING, CURRENT and END.
  EXPECT_GT(onThree, BOOKMARK_END);

  Put({0, "new first", 0, 1, 5});  // key 0 appended in data order: after 4
  // Replaces row 2 in place; with no sort set, row order stays the same.
  Put({2, "alpha changed", 0, 2, 10});
  ASSERT_EQ(view_->SeekRow(onThree, 0, nullptr), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "340");

  ASSERT_EQ(Delete(3), S_OK);
  LONG sought = 0;
  // Row 3 is gone, so the seek succeeds with a warning.
  EXPECT_EQ(view_->SeekRow(onThree, 0, &sought), MAPI_W_POSITION_CHANGED);
  EXPECT_EQ(Keys(view_.get(), false), "40") << "a bookmark of a deleted row moves to the next row";
  // The bookmark on row 4 is unaffected by the deletion.
  EXPECT_EQ(view_->SeekRow(onFour, 0, nullptr), S_OK);

  EXPECT_EQ(view_->FreeBookmark(onThree), S_OK);
  // After it is freed, the bookmark fails for both seeking and freeing.
  EXPECT_EQ(view_->SeekRow(onThree, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
  EXPECT_EQ(view_->FreeBookmark(onThree), MAPI_E_INVALID_BOOKMARK);
  // Freeing a predefined bookmark is accepted.
  EXPECT_EQ(view_->FreeBookmark(BOOKMARK_END), S_OK);
}

TEST_F(TableFixture, CursorStaysOnItsRowWhileRowsComeAndGo) {
  // Ascending delivery time gives the orders in the trailing comments.
  SizedSSortOrderSet(1, sort) = {1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND}}};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);  // 2 3 1 4
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);              // on 1
  // Time 1 sorts first and pushes row 1 to index 3.
  Put({5, "earliest", 0, 0, 1});                                                  // 5 2 3 1 4
  Put({2, "alpha later", 0, 2, 35});                                              // 5 3 1 2 4
  // Reading starts at row 1, now at index 3, so the cursor followed its row rather than its index.
  EXPECT_EQ(Keys(view_.get(), false), "124");
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 2, nullptr), S_OK);  // on 1
  // Deleting the row under the cursor leaves the cursor on the next row, 2.
  ASSERT_EQ(Delete(1), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "24");
}

TEST_F(TableFixture, FindRowForwardAndBackward) {
  SPropValue read = Long(PR_MESSAGE_FLAGS, MSGFLAG_READ);
  SRestriction r{};
  r.rt = RES_BITMASK;
  r.res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
  (void)read;
  // The search stops on row 1, the first match, and leaves the cursor there.
  ASSERT_EQ(view_->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "1234");
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
  // Starting from row 2, the next match is row 3.
  ASSERT_EQ(view_->FindRow(&r, BOOKMARK_CURRENT, 0), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "34");
  // Searching back from the end finds the last match, which is row 3 again.
  ASSERT_EQ(view_->FindRow(&r, BOOKMARK_END, DIR_BACKWARD), S_OK);
  EXPECT_EQ(Keys(view_.get(), false), "34");
  r.res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_SUBMIT};
  ASSERT_EQ(view_->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
  // No row has the submit flag; the cursor was first put on index 1, to show that it does not
  // move.
  EXPECT_EQ(view_->FindRow(&r, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);
  ULONG row, num, den;
  view_->QueryPosition(&row, &num, &den);
  EXPECT_EQ(row, 1u) << "a failed search leaves the cursor";
}

namespace {

// One recorded table notification; index and prior hold a key digit, or "-" for PR_NULL.
struct Seen {
  ULONG event;
  std::string index, prior;
  ULONG cValues;
};

// Keeps every table notification in arrival order and, when readBack is set, reads that view's row
// count from inside the callback.
class RecordingSink : public ComObject<IMAPIAdviseSink> {
 public:
  std::vector<Seen> seen;
  IMAPITable* readBack = nullptr;
  ULONG rowsSeenInCallback = 0;
  ULONG OnNotify(ULONG n, LPNOTIFICATION notes) override {
    for (ULONG i = 0; i < n; ++i) {
      const TABLE_NOTIFICATION& t = notes[i].info.tab;
      // A row added first in the view has a PR_NULL prior, recorded as "-".
      auto key = [](const SPropValue& v) {
        return v.ulPropTag == PR_NULL ? std::string("-") : std::string(1, static_cast<char>('0' + v.Value.bin.lpb[0]));
      };
      // cValues is the number of columns in the notified row.
      seen.push_back({t.ulTableEvent, key(t.propIndex), key(t.propPrior), t.row.cValues});
    }
    // rowsSeenInCallback ends up holding the count from the most recent notification.
    if (readBack) readBack->GetRowCount(0, &rowsSeenInCallback);  // calling back in must not deadlock
    return 0;
  }
};

}  // namespace

// Restricting the view to unread rows makes a change that crosses the filter show up as an add or
// a delete.
TEST_F(TableFixture, NotificationsForAddModifyDelete) {
  SPropValue unread = Long(PR_MESSAGE_FLAGS, 0);
  (void)unread;
  SRestriction unreadOnly{};
  unreadOnly.rt = RES_BITMASK;
  unreadOnly.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
  ASSERT_EQ(view_->Restrict(&unreadOnly, 0), S_OK);  // 2 4
  auto sink = MakeComObject<RecordingSink>();
  sink->readBack = view_.get();
  ULONG conn = 0;
  ASSERT_EQ(view_->Advise(fnevTableModified, sink.get(), &conn), S_OK);

  Put({6, "new", 0, 1, 50});                    // added after 4
  Put({2, "alpha read", MSGFLAG_READ, 2, 10});  // leaves the restricted view
  Put({1, "Beta unread", 0, 1, 30});            // enters it, first in data order
  Put({4, "delta again", 0, 0, 40});            // modified in place
  ASSERT_EQ(Delete(6), S_OK);
  ASSERT_EQ(Delete(3), S_OK);  // never visible: no notification

  // Rows: add of 6, delete of 2, add of 1, modify of 4 and delete of 6; deleting row 3 gives
  // nothing.
  ASSERT_EQ(sink->seen.size(), 5u);
  EXPECT_EQ(sink->seen[0].event, TABLE_ROW_ADDED);
  EXPECT_EQ(sink->seen[0].index, "6");
  EXPECT_EQ(sink->seen[0].prior, "4");
  // Four values: the view's columns from SetUp, which do not include delivery time.
  EXPECT_EQ(sink->seen[0].cValues, 4u);
  EXPECT_EQ(sink->seen[1].event, TABLE_ROW_DELETED);
  EXPECT_EQ(sink->seen[1].index, "2");
  EXPECT_EQ(sink->seen[2].event, TABLE_ROW_ADDED);
  EXPECT_EQ(sink->seen[2].index, "1");
  // Row 1 precedes row 4 in data order, so it has no prior row in the view.
  EXPECT_EQ(sink->seen[2].prior, "-");
  EXPECT_EQ(sink->seen[3].event, TABLE_ROW_MODIFIED);
  // The view now holds rows 1 and 4, so row 4's prior is row 1.
  EXPECT_EQ(sink->seen[3].prior, "1");
  EXPECT_EQ(sink->seen[4].event, TABLE_ROW_DELETED);
  // The last callback ran after row 6 was deleted, when the view held rows 1 and 4.
  EXPECT_EQ(sink->rowsSeenInCallback, 2u);

  ULONG deleted = 0;
  // Rows 1, 2 and 4 remain in the data; the view's restriction plays no part in the count.
  ASSERT_EQ(data_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted), S_OK);
  EXPECT_EQ(deleted, 3u);
  EXPECT_EQ(sink->seen.back().event, TABLE_CHANGED);

  ASSERT_EQ(view_->Unadvise(conn), S_OK);
  // A connection can be removed only once.
  EXPECT_EQ(view_->Unadvise(conn), MAPI_E_NOT_FOUND);
  Put({7, "quiet", 0, 0, 1});
  // The last recorded event is still the one from before Unadvise, so row 7 reached no sink.
  EXPECT_EQ(sink->seen.back().event, TABLE_CHANGED);
}

TEST_F(TableFixture, DataLookupsAndViewRelease) {
  BYTE k = 3;
  SPropValue key{};
  key.ulPropTag = PR_INSTANCE_KEY;
  key.Value.bin = {1, &k};
  LPSRow row = nullptr;
  ULONG index = 0;
  // index is the position in data order: 2 for row 3.
  ASSERT_EQ(data_->HrQueryRow(&key, &row, &index), S_OK);
  EXPECT_EQ(index, 2u);
  // Row 3 holds key, subject, flags and delivery time but no importance.
  EXPECT_EQ(row->cValues, 4u);
  MAPIFreeBuffer(row);
  k = 9;
  EXPECT_EQ(data_->HrQueryRow(&key, &row, &index), MAPI_E_NOT_FOUND);
  EXPECT_EQ(Delete(9), MAPI_E_NOT_FOUND);
  // Counting from zero in data order, index 3 is row 4.
  ASSERT_EQ(data_->HrEnumRow(3, &row), S_OK);
  ASSERT_NE(row, nullptr);
  MAPIFreeBuffer(row);
  // Past the last row, the call succeeds with a null row.
  ASSERT_EQ(data_->HrEnumRow(4, &row), S_OK);
  EXPECT_EQ(row, nullptr);

  // Inserting places a row in data order; an existing index value is refused.
  BYTE k8 = 8;
  SPropValue inserted[2]{};
  inserted[0].ulPropTag = PR_INSTANCE_KEY;
  inserted[0].Value.bin = {1, &k8};
  inserted[1] = Str(PR_SUBJECT, "inserted");
  SRow ins{0, 2, inserted};
  // Position 1 puts row 8 between rows 1 and 2.
  ASSERT_EQ(data_->HrInsertRow(1, &ins), S_OK);
  EXPECT_EQ(Keys(view_.get()), "18234");
  // The same key at another position is still refused.
  EXPECT_EQ(data_->HrInsertRow(0, &ins), MAPI_E_INVALID_PARAMETER);

  // A row without the index column is refused.
  SPropValue subject = Str(PR_SUBJECT, "no key");
  SRow bad{0, 1, &subject};
  EXPECT_EQ(data_->HrModifyRow(&bad), MAPI_E_INVALID_PARAMETER);

  // Release callback for HrGetView; its data argument is the address of the counter.
  struct Released {
    static void Call(ULONG_PTR data, LPTABLEDATA, LPMAPITABLE) { ++*reinterpret_cast<int*>(data); }
  };
  int released = 0;
  {
    ComPtr<IMAPITable> v;
    // The view is released at the end of this block, and the callback then runs once.
    ASSERT_EQ(data_->HrGetView(nullptr, &Released::Call, reinterpret_cast<ULONG_PTR>(&released), v.Out()), S_OK);
  }
  EXPECT_EQ(released, 1);
}

TEST_F(TableFixture, QueryAllRowsAndAddColumns) {
  SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT}};
  SPropValue min = Long(PR_IMPORTANCE, 1);
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = {RELOP_GE, PR_IMPORTANCE, &min};
  SizedSSortOrderSet(1, sort) = {1, 0, 0, {{PR_SUBJECT, TABLE_SORT_DESCEND}}};
  LPSRowSet rows = nullptr;
  // Importance of at least 1 leaves Beta and alpha, which a descending subject sort orders Beta
  // first.
  ASSERT_EQ(HrQueryAllRows(view_.get(), reinterpret_cast<LPSPropTagArray>(&cols), &r,
                           reinterpret_cast<LPSSortOrderSet>(&sort), 0, &rows),
            S_OK);
  ASSERT_EQ(rows->cRows, 2u);
  const SRow* row = rows->aRow;
  EXPECT_STREQ(row[0].lpProps[0].Value.lpszA, "Beta");
  EXPECT_STREQ(row[1].lpProps[0].Value.lpszA, "alpha");
  FreeProws(rows);
  // A limit of one row is exceeded, so the call fails rather than returning part of the rows.
  EXPECT_EQ(HrQueryAllRows(view_.get(), nullptr, nullptr, nullptr, 1, &rows), MAPI_E_TABLE_TOO_BIG);

  SizedSPropTagArray(2, extra) = {2, {PR_ROWID, PR_SUBJECT}};
  ASSERT_EQ(HrAddColumns(view_.get(), reinterpret_cast<LPSPropTagArray>(&extra), MAPIAllocateBuffer, MAPIFreeBuffer),
            S_OK);
  LPSPropTagArray now = nullptr;
  ASSERT_EQ(view_->QueryColumns(0, &now), S_OK);
  // PR_ROWID leads and PR_SUBJECT appears once, so a tag already among the view's columns is not
  // added again.
  ASSERT_EQ(now->cValues, 2u);
  const ULONG* column = now->aulPropTag;
  EXPECT_EQ(column[0], PR_ROWID);
  EXPECT_EQ(column[1], PR_SUBJECT);
  MAPIFreeBuffer(now);
}

TEST_F(TableFixture, ManyRowsStayOrdered) {
  // The sort is set before the rows arrive, so every insert has to keep descending order.
  SizedSSortOrderSet(1, sort) = {1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
  ASSERT_EQ(view_->SortTable(reinterpret_cast<LPSSortOrderSet>(&sort), 0), S_OK);
  std::vector<std::unique_ptr<BYTE[]>> keys;
  for (int i = 0; i < 2000; ++i) {
    keys.push_back(std::make_unique<BYTE[]>(4));
    // The bytes of i make each four-byte key distinct from the others and from the one-byte
    // fixture keys.
    std::memcpy(keys.back().get(), &i, 4);
    SPropValue v[2]{};
    v[0].ulPropTag = PR_INSTANCE_KEY;
    v[0].Value.bin = {4, keys.back().get()};
    v[1].ulPropTag = PR_MESSAGE_DELIVERY_TIME;
    // For example, i = 1 gives 1910; the high half is 1, against the 0 in the fixture's rows.
    v[1].Value.ft = {static_cast<DWORD>((i * 7919) % 2003), 1};
    SRow row{0, 2, v};
    ASSERT_EQ(data_->HrModifyRow(&row), S_OK);
  }
  SizedSPropTagArray(1, cols) = {1, {PR_MESSAGE_DELIVERY_TIME}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(HrQueryAllRows(view_.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
  // 2000 new rows plus the fixture's four.
  ASSERT_EQ(rows->cRows, 2004u);
  for (ULONG i = 1; i < rows->cRows; ++i)
    ASSERT_GE(mapi::CompareValues(rows->aRow[i - 1].lpProps[0], rows->aRow[i].lpProps[0]), 0) << i;
  FreeProws(rows);
}

TEST_F(TableFixture, WritersAndViewsOnSeveralThreads) {
  // Views come and go with sinks advised while other threads change rows: no deadlock, no
  // notification to a view that is being destroyed (the sanitizer build checks the memory).
  struct CountingSink : ComObject<IMAPIAdviseSink> {
    std::atomic<int> calls{0};
    ULONG OnNotify(ULONG, LPNOTIFICATION) override {
      ++calls;
      return 0;
    }
  };
  auto sink = MakeComObject<CountingSink>();
  ULONG steady = 0;  // the fixture's view stays advised throughout
  ASSERT_EQ(view_->Advise(fnevTableModified, sink.get(), &steady), S_OK);
  std::vector<std::thread> writers;
  // Each writer uses its own first key byte, 10, 11 or 12, so the threads never share rows.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      BYTE key[2] = {static_cast<BYTE>(10 + t), 0};
      for (int i = 0; i < 4000; ++i) {
        // The second byte cycles over 50 values, so each writer keeps revisiting its keys, adding,
        // replacing and deleting them.
        key[1] = static_cast<BYTE>(i % 50);
        SPropValue v[2]{};
        v[0].ulPropTag = PR_INSTANCE_KEY;
        v[0].Value.bin = {2, key};
        v[1] = Long(PR_IMPORTANCE, i);
        SRow row{0, 2, v};
        // Every third step deletes; the result is not checked, since the row may be absent.
        if (i % 3 == 2) {
          data_->HrDeleteRow(&v[0]);
        } else {
          data_->HrModifyRow(&row);
        }
      }
    });
  }
  // Each pass opens a view, advises it, reads from it and releases it while the writers keep
  // going.
  for (int i = 0; i < 300; ++i) {
    ComPtr<IMAPITable> v;
    EXPECT_EQ(data_->HrGetView(nullptr, nullptr, 0, v.Out()), S_OK);
    if (!v) break;
    ULONG conn = 0;
    // There is no Unadvise: the view is released at the end of the pass with its advise in place.
    v->Advise(fnevTableModified, sink.get(), &conn);
    LPSRowSet rows = nullptr;
    EXPECT_EQ(v->QueryRows(20, 0, &rows), S_OK);
    FreeProws(rows);
  }
  for (auto& w : writers) w.join();
  EXPECT_GT(sink->calls.load(), 0);
}

// Each case runs a method's argument validation with the given arguments and compares the HRESULT.
TEST(MapiValidation, TableMethodArguments) {
  ULONG status = 0;
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT}};
  SizedSPropTagArray(1, badCols) = {1, {PROP_TAG(PT_ERROR, 0x0037)}};
  SRestriction badRes{};
  badRes.rt = 99;
  // cCategories of 2 with a cSorts of 1.
  SizedSSortOrderSet(1, badSort) = {1, 2, 0, {{PR_SUBJECT, 0}}};
  struct Case {
    const char* name;
    HRESULT got, want;
  } cases[] = {
      {"GetStatus null", HrValidateParameters(IMAPITable_GetStatus, &status, nullptr), MAPI_E_INVALID_PARAMETER},
      {"GetStatus ok", HrValidateParameters(IMAPITable_GetStatus, &status, &status), S_OK},
      {"SetColumns ok", HrValidateParameters(IMAPITable_SetColumns, reinterpret_cast<LPSPropTagArray>(&cols), TBL_BATCH), S_OK},
      {"SetColumns error type",
       HrValidateParameters(IMAPITable_SetColumns, reinterpret_cast<LPSPropTagArray>(&badCols), 0u),
       MAPI_E_INVALID_PARAMETER},
      {"SetColumns flags", HrValidateParameters(IMAPITable_SetColumns, reinterpret_cast<LPSPropTagArray>(&cols), 0x100u),
       MAPI_E_UNKNOWN_FLAGS},
      {"QueryRows null out", HrValidateParameters(IMAPITable_QueryRows, 10, 0u, static_cast<LPSRowSet*>(nullptr)),
       MAPI_E_INVALID_PARAMETER},
      {"QueryRows ok", HrValidateParameters(IMAPITable_QueryRows, -10, TBL_NOADVANCE, &rows), S_OK},
      {"Restrict null clears", HrValidateParameters(IMAPITable_Restrict, static_cast<LPSRestriction>(nullptr), 0u), S_OK},
      {"Restrict bad kind", HrValidateParameters(IMAPITable_Restrict, &badRes, 0u), MAPI_E_INVALID_PARAMETER},
      {"FindRow null", HrValidateParameters(IMAPITable_FindRow, static_cast<LPSRestriction>(nullptr), BOOKMARK_BEGINNING, 0u),
       MAPI_E_INVALID_PARAMETER},
      {"SortTable categories beyond sorts",
       HrValidateParameters(IMAPITable_SortTable, reinterpret_cast<LPSSortOrderSet>(&badSort), 0u), MAPI_E_INVALID_PARAMETER},
      {"SeekRowApprox zero denominator", HrValidateParameters(IMAPITable_SeekRowApprox, 1u, 0u), MAPI_E_INVALID_PARAMETER},
      {"GetRowCount flags", HrValidateParameters(IMAPITable_GetRowCount, 1u, &status), MAPI_E_UNKNOWN_FLAGS},
      {"CreateBookmark null", HrValidateParameters(IMAPITable_CreateBookmark, static_cast<BOOKMARK*>(nullptr)),
       MAPI_E_INVALID_PARAMETER},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The store proxy passes the published method numbers; the property and store methods are
// checked as the table's are.
TEST(MapiValidation, PropertyAndStoreMethodArguments) {
  // These values are fixed, so a shift in the enum fails here.
  EXPECT_EQ(static_cast<ULONG>(IMAPIProp_GetLastError), 3u);
  EXPECT_EQ(static_cast<ULONG>(IMAPIProp_GetIDsFromNames), 13u);
  EXPECT_EQ(static_cast<ULONG>(IMsgStore_Advise), 61u);
  EXPECT_EQ(static_cast<ULONG>(IMsgStore_NotifyNewMail), 73u);
  ULONG count = 0, connection = 0, result = 0;
  LPSPropValue values = nullptr;
  LPSPropTagArray list = nullptr;
  LPMAPITABLE table = nullptr;
  SizedSPropTagArray(1, tags) = {1, {PR_SUBJECT}};
  // A tag array with zero tags, which is refused where a null array is accepted.
  SPropTagArray empty{0, {0}};
  BYTE eid[24] = {};
  NOTIFICATION note{};
  auto* sink = reinterpret_cast<LPMAPIADVISESINK>(&note);  // only its address is looked at
  auto* msg = reinterpret_cast<LPMESSAGE>(&note);
  // A null tag array asks for all properties, Advise needs at least one event, connection 0 is
  // refused, and a method with no check gives MAPI_E_INVALID_PARAMETER.
  struct Case {
    const char* name;
    HRESULT got, want;
  } cases[] = {
      {"GetProps all", HrValidateParameters(IMAPIProp_GetProps, static_cast<LPSPropTagArray>(nullptr), 0u, &count, &values),
       S_OK},
      {"GetProps empty tag array", HrValidateParameters(IMAPIProp_GetProps, &empty, 0u, &count, &values),
       MAPI_E_INVALID_PARAMETER},
      {"GetProps no count", HrValidateParameters(IMAPIProp_GetProps, reinterpret_cast<LPSPropTagArray>(&tags), 0u,
                                                 static_cast<ULONG*>(nullptr), &values),
       MAPI_E_INVALID_PARAMETER},
      {"GetProps flags", HrValidateParameters(IMAPIProp_GetProps, reinterpret_cast<LPSPropTagArray>(&tags), 0x10u, &count,
                                              &values),
       MAPI_E_UNKNOWN_FLAGS},
      {"GetPropList unicode", HrValidateParameters(IMAPIProp_GetPropList, MAPI_UNICODE, &list), S_OK},
      {"SetProps values missing", HrValidateParameters(IMAPIProp_SetProps, 2u, static_cast<LPSPropValue>(nullptr),
                                                       static_cast<LPSPropProblemArray*>(nullptr)),
       MAPI_E_INVALID_PARAMETER},
      {"OpenProperty no interface", HrValidateParameters(IMAPIProp_OpenProperty, PR_BODY, static_cast<LPCIID>(nullptr),
                                                         0u, 0u, reinterpret_cast<LPUNKNOWN*>(&table)),
       MAPI_E_INVALID_PARAMETER},
      {"Advise no events", HrValidateParameters(IMsgStore_Advise, 0u, static_cast<LPENTRYID>(nullptr), 0u, sink,
                                                &connection),
       MAPI_E_INVALID_PARAMETER},
      {"Advise whole store", HrValidateParameters(IMsgStore_Advise, 0u, static_cast<LPENTRYID>(nullptr),
                                                  fnevObjectCreated, sink, &connection),
       S_OK},
      {"Unadvise zero", HrValidateParameters(IMsgStore_Unadvise, 0u), MAPI_E_INVALID_PARAMETER},
      {"CompareEntryIDs flags", HrValidateParameters(IMsgStore_CompareEntryIDs, 24u, reinterpret_cast<LPENTRYID>(eid), 24u,
                                                     reinterpret_cast<LPENTRYID>(eid), 1u, &result),
       MAPI_E_UNKNOWN_FLAGS},
      {"GetReceiveFolderTable ok", HrValidateParameters(IMsgStore_GetReceiveFolderTable, 0u, &table), S_OK},
      {"SetLockState bad state", HrValidateParameters(IMsgStore_SetLockState, msg, 7u), MAPI_E_INVALID_PARAMETER},
      {"FinishedMsg no entry", HrValidateParameters(IMsgStore_FinishedMsg, 0u, 0u, static_cast<LPENTRYID>(nullptr)),
       MAPI_E_INVALID_PARAMETER},
      {"NotifyNewMail ok", HrValidateParameters(IMsgStore_NotifyNewMail, &note), S_OK},
      {"unchecked method", HrValidateParameters(IMAPIFolder_CopyMessages, 0u), MAPI_E_INVALID_PARAMETER},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(MapiAdvise, CallbackSinkAndSinkListKeys) {
  struct Counter {
    // Adds the number of notifications in each call to the ULONG at ctx.
    static LONG Call(LPVOID ctx, ULONG n, LPNOTIFICATION) {
      *static_cast<ULONG*>(ctx) += n;
      return 0;
    }
  };
  ULONG count = 0;
  LPMAPIADVISESINK raw = nullptr;
  ASSERT_EQ(HrAllocAdviseSink(&Counter::Call, &count, &raw), S_OK);
  // The ComPtr takes over the reference that HrAllocAdviseSink returned in raw.
  ComPtr<IMAPIAdviseSink> sink = ComPtr<IMAPIAdviseSink>::Attach(raw);

  mapi::AdviseSinkList list;
  // Modify or delete events for any key.
  ULONG all = list.Add(fnevObjectModified | fnevObjectDeleted, sink.get());
  // The same sink again, for modify only and only for key {1, 2}; each Add returns its own
  // connection.
  ULONG keyed = list.Add(fnevObjectModified, sink.get(), {1, 2});
  EXPECT_NE(all, keyed);
  NOTIFICATION n[2]{};
  n[0].ulEventType = fnevObjectModified;
  n[1].ulEventType = fnevNewMail;
  // Key {1, 2} reaches both registrations, and each gets only the modified notification, so count
  // rises by 2.
  EXPECT_EQ(list.Notify(n, 2, {1, 2}), 2u);
  EXPECT_EQ(count, 2u) << "new mail is in neither mask";
  // Key {9} reaches only the registration without a key.
  EXPECT_EQ(list.Notify(n, 1, {9}), 1u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list.Remove(all), S_OK);
  EXPECT_EQ(list.Remove(all), MAPI_E_NOT_FOUND);
  // Only the keyed registration is left, and key {9} does not match it.
  EXPECT_EQ(list.Notify(n, 1, {9}), 0u);
}

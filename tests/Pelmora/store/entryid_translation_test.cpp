// Entry-ID translation between the inner store and the provider's store: which IDs are
// recognised and swapped, that a swap is its own inverse, and the deep copies of values,
// rows, lists, restrictions and notifications (all of whose memory ASan sees freed).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MapiWrapper/MapiAllocators.h"
#include "Pelmora/store/EntryIDTranslation.h"
#include "Pelmora/store/StoreEntryID.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst_test_util.h"

using namespace pst_test;
using Bytes = std::vector<BYTE>;

namespace {

MAPIUID Uid(BYTE fill) {
  MAPIUID u;
  // All 16 bytes get the same fill, so UIDs made from different fills never match.
  std::memset(u.ab, fill, sizeof u.ab);
  return u;
}

// These are the inner store's UID and the provider's UID. Because they differ, the UID inside an
// ID tells which store it belongs to.
const MAPIUID kInner = Uid(0x11);
const MAPIUID kOwn = Uid(0x22);

// An entry ID of n bytes (filled with 0xEE) carrying uid at offset.
Bytes WithUid(std::size_t n, std::size_t offset, const MAPIUID& uid) {
  // 0xEE fills the rest, so only the UID bytes can make an ID recognisable; the cases place the
  // UID at offset 0 or 4.
  Bytes b(n, 0xEE);
  std::memcpy(b.data() + offset, uid.ab, 16);
  return b;
}

Bytes Of(const BYTE* p, ULONG cb) { return Bytes(p, p + cb); }
// The SBinary borrows the bytes of b without copying, so b must outlive it.
SBinary Bin(Bytes& b) { return SBinary{static_cast<ULONG>(b.size()), b.data()}; }

// The two store entry IDs differ in length, as the wrapped and the inner one do.
class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inner store ID is built from a path and the own one is 40 bytes, so swapping a whole
    // store ID changes its length in both directions.
    innerStore = *BuildPstStoreEntryID("/home/alice/mail.pst");
    ownStore = Bytes(40, 0x5A);
    // SetState takes both whole store IDs and both UIDs directly, with no store to read them from.
    t.SetState(Bin(innerStore), Bin(ownStore), kInner, kOwn);
  }

  // A MAPI buffer that frees itself, as parent of chained copies.
  struct Root {
    // Copies made with p as their parent are freed together with it in the destructor, so chained
    // results need no free of their own.
    Root() { EXPECT_EQ(g_mapiAllocators.allocateBuffer(8, &p), S_OK); }
    ~Root() { g_mapiAllocators.freeBuffer(p); }
    void* p = nullptr;
  };

  Bytes innerStore, ownStore;
  EntryIDTranslation t;
};

}  // namespace

TEST_F(TranslationTest, ClassifiesAndSwapsByUidOrWholeStoreEntryId) {
  struct Case {
    const char* what;
    Bytes id;
    EntryIDForm form;
    Bytes translated;
  };
  // 22 bytes is below the shortest length examined, so even the inner UID at offset 4 is ignored;
  // 23 bytes is the first length checked. A UID at offset 0 or 4 is matched, a whole store ID is
  // matched by all its bytes, and a third UID is left alone.
  const Case cases[] = {
      {"22 bytes are never looked at", WithUid(22, 4, kInner), kNeitherStore, WithUid(22, 4, kInner)},
      {"23 bytes, inner UID at 4", WithUid(23, 4, kInner), kInnerStoreForm, WithUid(23, 4, kOwn)},
      {"own UID at 4", WithUid(70, 4, kOwn), kOwnStoreForm, WithUid(70, 4, kInner)},
      {"inner UID at 0", WithUid(24, 0, kInner), kInnerStoreForm, WithUid(24, 0, kOwn)},
      {"own UID at 0", WithUid(24, 0, kOwn), kOwnStoreForm, WithUid(24, 0, kInner)},
      {"inner store entry ID", innerStore, kInnerStoreForm, ownStore},
      {"own store entry ID", ownStore, kOwnStoreForm, innerStore},
      {"another store's ID", WithUid(46, 4, Uid(0x33)), kNeitherStore, WithUid(46, 4, Uid(0x33))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(t.Classify(static_cast<ULONG>(c.id.size()), c.id.data()), c.form);
    TranslatedEntryID once = t.Translate(static_cast<ULONG>(c.id.size()), c.id.data());
    EXPECT_EQ(Of(once.bytes(), once.cb()), c.translated);
    // changed is true exactly when the output differs from the input, so the unrecognised cases
    // report no change.
    EXPECT_EQ(once.changed(), c.id != c.translated);
    // One routine serves both directions.
    TranslatedEntryID back = t.Translate(once.cb(), once.bytes());
    // Translating the result again gives back the original bytes, including the length change of
    // the whole store IDs (inner length to 40 bytes and back).
    EXPECT_EQ(Of(back.bytes(), back.cb()), c.id);
  }

  // A default-constructed translation has no state, so it recognises nothing, not even an ID with
  // the inner UID at offset 4.
  EntryIDTranslation disabled;
  Bytes id = WithUid(30, 4, kInner);
  EXPECT_EQ(disabled.Classify(30, id.data()), kNeitherStore);
  EXPECT_FALSE(disabled.Translate(30, id.data()).changed());
}

TEST_F(TranslationTest, UnwrapGivesANewBufferOnlyForTheOwnForm) {
  Bytes own = WithUid(46, 4, kOwn);
  ULONG cb = 0;
  LPENTRYID out = nullptr;
  // 1 means a new buffer holds the inner form, and the caller must free it.
  ASSERT_EQ(t.UnwrapEntryID(&cb, &out, 46, reinterpret_cast<LPENTRYID>(own.data())), 1);
  EXPECT_EQ(Of(reinterpret_cast<BYTE*>(out), cb), WithUid(46, 4, kInner));
  g_mapiAllocators.freeBuffer(out);

  // The own store ID of 40 bytes unwraps to the full inner store ID.
  ASSERT_EQ(t.UnwrapEntryID(&cb, &out, static_cast<ULONG>(ownStore.size()), reinterpret_cast<LPENTRYID>(ownStore.data())),
            1);
  EXPECT_EQ(Of(reinterpret_cast<BYTE*>(out), cb), innerStore);
  g_mapiAllocators.freeBuffer(out);

  Bytes inner = WithUid(46, 4, kInner);
  // An ID already in the inner form gives 0, and out points at the caller's own bytes, which must
  // not be freed.
  ASSERT_EQ(t.UnwrapEntryID(&cb, &out, 46, reinterpret_cast<LPENTRYID>(inner.data())), 0);
  EXPECT_EQ(reinterpret_cast<BYTE*>(out), inner.data());

  SBinary empty{0, nullptr}, copy{5, nullptr};
  // An empty source gives cb 0 and a null pointer, overwriting the 5 that copy held.
  ASSERT_EQ(t.CopyEntryID(copy, empty, nullptr), S_OK);
  EXPECT_EQ(copy.cb, 0u);
  EXPECT_EQ(copy.lpb, nullptr);
}

TEST_F(TranslationTest, ValuesAreCopiedWithEntryIdsTranslatedAndRecordKeyReplaced) {
  Bytes b21 = WithUid(21, 4, kInner), b22 = WithUid(22, 4, kInner), b23 = WithUid(23, 4, kInner);
  Bytes anyKey(16, 0x77);
  SBinary mv[] = {Bin(b22), Bin(b23)};
  char subject[] = "hello";
  SPropValue in[6] = {};
  // PR_STORE_RECORD_KEY is replaced by the own UID, but PR_RECORD_KEY below, with the same 16
  // bytes, is not.
  in[0].ulPropTag = PR_STORE_RECORD_KEY;
  in[0].Value.bin = Bin(anyKey);
  in[1].ulPropTag = PR_ENTRYID;
  // This ID is 21 bytes, below the 23 that are examined, so it comes back unchanged even though it
  // carries the inner UID.
  in[1].Value.bin = Bin(b21);
  in[2].ulPropTag = PR_PARENT_ENTRYID;
  in[2].Value.bin = Bin(b23);
  in[3].ulPropTag = PROP_TAG(PT_MV_BINARY, 0x8001);
  // Each element of the multi-valued list is judged by its own length: the 22-byte one stays and
  // the 23-byte one is translated.
  in[3].Value.MVbin = {2, mv};
  in[4].ulPropTag = PR_SUBJECT;
  in[4].Value.lpszA = subject;
  in[5].ulPropTag = PR_RECORD_KEY;
  in[5].Value.bin = Bin(anyKey);

  LPSPropValue out = t.TranslatePropArray(6, in);
  ASSERT_TRUE(out);
  EXPECT_EQ(Of(out[0].Value.bin.lpb, out[0].Value.bin.cb), Bytes(kOwn.ab, kOwn.ab + 16));
  EXPECT_EQ(Of(out[1].Value.bin.lpb, out[1].Value.bin.cb), b21);
  EXPECT_EQ(Of(out[2].Value.bin.lpb, out[2].Value.bin.cb), WithUid(23, 4, kOwn));
  ASSERT_EQ(out[3].Value.MVbin.cValues, 2u);
  EXPECT_EQ(Of(out[3].Value.MVbin.lpbin[0].lpb, out[3].Value.MVbin.lpbin[0].cb), b22);
  EXPECT_EQ(Of(out[3].Value.MVbin.lpbin[1].lpb, out[3].Value.MVbin.lpbin[1].cb), WithUid(23, 4, kOwn));
  EXPECT_STREQ(out[4].Value.lpszA, "hello");
  // The string is copied into the new array rather than pointed at.
  EXPECT_NE(out[4].Value.lpszA, subject);
  EXPECT_EQ(Of(out[5].Value.bin.lpb, out[5].Value.bin.cb), anyKey) << "other 16-byte values pass unchanged";
  // The copy owns its storage.
  b23[10] = 0;
  EXPECT_EQ(Of(out[2].Value.bin.lpb, out[2].Value.bin.cb), WithUid(23, 4, kOwn));
  // Only out is freed, so the copied values must belong to that one allocation.
  g_mapiAllocators.freeBuffer(out);

  // A null source gives null, whatever the count.
  EXPECT_EQ(t.TranslatePropArray(3, nullptr), nullptr);
}

TEST_F(TranslationTest, RowSetsAreFreedRowByRow) {
  Bytes a = WithUid(46, 4, kInner), b = WithUid(46, 4, kInner);
  SPropValue r0[2] = {}, r1[1] = {};
  r0[0].ulPropTag = PR_ENTRYID;
  r0[0].Value.bin = Bin(a);
  r0[1].ulPropTag = PR_MESSAGE_FLAGS;
  r0[1].Value.l = 5;
  r1[0].ulPropTag = PR_ENTRYID;
  r1[0].Value.bin = Bin(b);
  // SRowSet declares a single row, so this local struct with the same layout holds three.
  struct {
    ULONG cRows;
    SRow aRow[3];
  } rows{3, {{7, 2, r0}, {0, 1, r1}, {0, 0, nullptr}}};

  LPSRowSet out = t.TranslateRowSet(reinterpret_cast<SRowSet*>(&rows), 0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->cRows, 3u);
  EXPECT_EQ(out->aRow[0].ulAdrEntryPad, 7u);
  const SRow* row = out->aRow;  // a counted array: its declared length is 1
  EXPECT_EQ(row[0].cValues, 2u);
  EXPECT_EQ(Of(row[0].lpProps[0].Value.bin.lpb, 46), WithUid(46, 4, kOwn));
  EXPECT_EQ(row[0].lpProps[1].Value.l, 5);
  EXPECT_EQ(Of(row[1].lpProps[0].Value.bin.lpb, 46), WithUid(46, 4, kOwn));
  // An empty row stays empty, with a null lpProps.
  EXPECT_EQ(row[2].lpProps, nullptr);
  // FreeProws frees each row's values and then the set, so every row of the copy needs its own
  // allocation.
  FreeProws(out);
}

TEST_F(TranslationTest, RestrictionsAndEntryListsReachTheInnerStoreInItsForm) {
  Bytes own = WithUid(46, 4, kOwn), own2 = WithUid(46, 4, kOwn);
  char text[] = "report";
  // The IDs inside the tree carry the own UID, and the copy must translate them wherever they
  // stand: under RES_PROPERTY and among a RES_COMMENT's values.
  SPropValue eid{PR_ENTRYID, 0, {}}, subject{PR_SUBJECT, 0, {}}, comment[2] = {};
  eid.Value.bin = Bin(own);
  subject.Value.lpszA = text;
  comment[0].ulPropTag = PR_PARENT_ENTRYID;
  comment[0].Value.bin = Bin(own2);
  comment[1].ulPropTag = PR_MESSAGE_FLAGS;
  SRestriction content{RES_CONTENT, {}};
  content.res.resContent = {FL_SUBSTRING, PR_SUBJECT, &subject};
  SRestriction exist{RES_EXIST, {}};
  exist.res.resExist = {0, PR_BODY, 0};
  SRestriction subs[4] = {};
  subs[0].rt = RES_PROPERTY;
  subs[0].res.resProperty = {RELOP_EQ, PR_ENTRYID, &eid};
  subs[1].rt = RES_NOT;
  subs[1].res.resNot = {0, &content};
  subs[2].rt = RES_COMMENT;
  subs[2].res.resComment = {2, &exist, comment};
  subs[3].rt = RES_BITMASK;
  subs[3].res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, 1};
  SRestriction root{RES_AND, {}};
  root.res.resAnd = {4, subs};

  // The tree is copied once into its own buffer, which the test frees, and once chained to a
  // parent that Root frees.
  for (bool chained : {false, true}) {
    SCOPED_TRACE(chained ? "chained to a parent" : "own buffer");
    Root parent;
    LPSRestriction copy = t.CopyRestriction(&root, chained ? parent.p : nullptr);
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->rt, RES_AND);
    ASSERT_EQ(copy->res.resAnd.cRes, 4u);
    const SRestriction* c = copy->res.resAnd.lpRes;
    // A different array shows the sub-restrictions were copied, not shared.
    EXPECT_NE(c, subs);
    const SBinary& v = c[0].res.resProperty.lpProp->Value.bin;
    EXPECT_EQ(Of(v.lpb, v.cb), WithUid(46, 4, kInner));
    EXPECT_STREQ(c[1].res.resNot.lpRes->res.resContent.lpProp->Value.lpszA, "report");
    EXPECT_EQ(c[2].res.resComment.cValues, 2u);
    const SBinary& cv = c[2].res.resComment.lpProp[0].Value.bin;
    EXPECT_EQ(Of(cv.lpb, cv.cb), WithUid(46, 4, kInner));
    EXPECT_EQ(c[2].res.resComment.lpRes->res.resExist.ulPropTag, PR_BODY);
    EXPECT_EQ(c[3].res.resBitMask.ulMask, 1u);
    if (!chained) g_mapiAllocators.freeBuffer(copy);
  }

  // A tree deeper than any check allows is refused, not copied.
  std::vector<SRestriction> chain(100);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].rt = RES_NOT;
    chain[i].res.resNot = {0, &chain[i + 1]};
  }
  chain.back().rt = RES_EXIST;
  EXPECT_EQ(t.CopyRestriction(chain.data(), nullptr), nullptr);

  // The second item points at the first 5 bytes of the same ID, which is too short to examine, so
  // it is copied as it stands.
  SBinary items[] = {Bin(own), {5, own.data()}};
  ENTRYLIST list{2, items};
  LPENTRYLIST copied = t.CopyEntryList(&list, nullptr);
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->cValues, 2u);
  EXPECT_EQ(Of(copied->lpbin[0].lpb, copied->lpbin[0].cb), WithUid(46, 4, kInner));
  EXPECT_EQ(Of(copied->lpbin[1].lpb, copied->lpbin[1].cb), Bytes(own.begin(), own.begin() + 5));
  g_mapiAllocators.freeBuffer(copied);
}

TEST_F(TranslationTest, NotificationsAreCopiedDeeplyWithTheirEntryIdsInTheOtherForm) {
  Bytes msg = WithUid(46, 4, kInner), folder = WithUid(46, 4, kInner), oldMsg = WithUid(46, 4, kInner),
        oldFolder = WithUid(46, 4, kInner), params = WithUid(46, 4, kInner);
  auto eid = [](Bytes& b) { return reinterpret_cast<LPENTRYID>(b.data()); };
  char cls[] = "IPM.Note", error[] = "disk full", component[] = "store";
  MAPIERROR mapiError{0, error, component, 5, 6};
  SizedSPropTagArray(2, tags) = {2, {PR_SUBJECT, PR_BODY}};
  SPropValue rowProps[1] = {};
  rowProps[0].ulPropTag = PR_ENTRYID;
  rowProps[0].Value.bin = Bin(msg);

  // There is one notification of each kind whose IDs or buffers need copying: object, new mail,
  // critical error, table and extended.
  NOTIFICATION in[5] = {};
  in[0].ulEventType = fnevObjectModified;
  // All four IDs of the object notification carry the inner UID, and the changed-tags array
  // travels with them.
  in[0].info.obj = {46, eid(msg), MAPI_MESSAGE, 46, eid(folder), 46, eid(oldMsg), 46, eid(oldFolder),
                    reinterpret_cast<LPSPropTagArray>(&tags)};
  in[1].ulEventType = fnevNewMail;
  in[1].info.newmail = {46, eid(msg), 46, eid(folder), 0, cls, MSGFLAG_UNMODIFIED};
  in[2].ulEventType = fnevCriticalError;
  in[2].info.err = {46, eid(msg), MAPI_E_DISK_ERROR, 0, &mapiError};
  in[3].ulEventType = fnevTableModified;
  in[3].info.tab.ulTableEvent = TABLE_ROW_ADDED;
  // The index value is a 46-byte binary carrying the inner UID, and it is translated like an entry
  // ID even though its tag is PR_INSTANCE_KEY.
  in[3].info.tab.propIndex.ulPropTag = PR_INSTANCE_KEY;
  in[3].info.tab.propIndex.Value.bin = Bin(msg);
  in[3].info.tab.propPrior.ulPropTag = PR_NULL;
  in[3].info.tab.row = {0, 1, rowProps};
  in[4].ulEventType = fnevExtended;
  in[4].info.ext = {1, static_cast<ULONG>(params.size()), params.data()};

  Root parent;
  NOTIFICATION out[5];
  // Every copy hangs on the one parent, so all five are freed when parent goes out of scope.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(t.CopyNotification(&out[i], &in[i], parent.p), S_OK) << i;
  // The sources may go away; the copies stand alone.
  std::memset(msg.data(), 0, msg.size());
  std::memset(folder.data(), 0, folder.size());
  // The expected own form is the same 46 bytes with kOwn in place of the inner UID at offset 4.
  const Bytes ownForm = WithUid(46, 4, kOwn);
  auto bytes = [](ULONG cb, LPENTRYID p) { return Of(reinterpret_cast<BYTE*>(p), cb); };

  EXPECT_EQ(bytes(out[0].info.obj.cbEntryID, out[0].info.obj.lpEntryID), ownForm);
  EXPECT_EQ(bytes(out[0].info.obj.cbParentID, out[0].info.obj.lpParentID), ownForm);
  EXPECT_EQ(bytes(out[0].info.obj.cbOldID, out[0].info.obj.lpOldID), ownForm);
  EXPECT_EQ(bytes(out[0].info.obj.cbOldParentID, out[0].info.obj.lpOldParentID), ownForm);
  ASSERT_EQ(out[0].info.obj.lpPropTagArray->cValues, 2u);
  const ULONG* changed = out[0].info.obj.lpPropTagArray->aulPropTag;
  // The changed-tags list is copied whole, so its second tag is there.
  EXPECT_EQ(changed[1], PR_BODY);

  EXPECT_EQ(bytes(out[1].info.newmail.cbEntryID, out[1].info.newmail.lpEntryID), ownForm);
  EXPECT_EQ(bytes(out[1].info.newmail.cbParentID, out[1].info.newmail.lpParentID), ownForm);
  EXPECT_STREQ(out[1].info.newmail.lpszMessageClass, "IPM.Note");
  EXPECT_NE(out[1].info.newmail.lpszMessageClass, cls);

  EXPECT_EQ(bytes(out[2].info.err.cbEntryID, out[2].info.err.lpEntryID), ownForm);
  EXPECT_STREQ(out[2].info.err.lpMAPIError->lpszError, "disk full");
  EXPECT_STREQ(out[2].info.err.lpMAPIError->lpszComponent, "store");
  // The context value 6 is copied along with the strings.
  EXPECT_EQ(out[2].info.err.lpMAPIError->ulContext, 6u);

  EXPECT_EQ(Of(out[3].info.tab.propIndex.Value.bin.lpb, 46), ownForm);
  ASSERT_EQ(out[3].info.tab.row.cValues, 1u);
  EXPECT_EQ(Of(out[3].info.tab.row.lpProps[0].Value.bin.lpb, 46), ownForm);

  // Extended events keep their bytes as they came.
  EXPECT_EQ(Of(out[4].info.ext.pbEventParameters, out[4].info.ext.cb), WithUid(46, 4, kInner));
  // The bytes are copied into a new buffer and still carry the inner UID.
  EXPECT_NE(out[4].info.ext.pbEventParameters, params.data());
}

TEST(TranslationInit, ReadsTheInnerStoreAndTranslatesItsOwnEntryIds) {
  TempDir dir;
  auto store = openStore(dir.file("inner.pst"));
  MAPIUID own = Uid(0x42);
  Bytes ownStoreEid(28, 0x01);
  EntryIDTranslation t;
  // The own store ID is 28 bytes of 0x01, and the same store is passed for both of the last two
  // arguments.
  t.Init(28, ownStoreEid.data(), own, store.get(), store.get());
  ASSERT_TRUE(t.Enabled());

  std::string recordKey = getBinary(store.get(), PR_STORE_RECORD_KEY);
  // The inner UID is the store's PR_STORE_RECORD_KEY, with its 16 bytes taken as they are.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.InnerUid().ab), 16), recordKey);
  std::string storeEid = getBinary(store.get(), PR_ENTRYID);
  // The whole inner store ID is the store's PR_ENTRYID.
  EXPECT_EQ(t.InnerStoreEntryID(), Bytes(storeEid.begin(), storeEid.end()));

  std::string folder = getBinary(store.get(), PR_IPM_OUTBOX_ENTRYID);
  auto* b = reinterpret_cast<const BYTE*>(folder.data());
  // A real folder ID of this store is classified as inner. Its translation carries the own UID at
  // offset 4 and then classifies as own.
  EXPECT_EQ(t.Classify(static_cast<ULONG>(folder.size()), b), kInnerStoreForm);
  TranslatedEntryID out = t.Translate(static_cast<ULONG>(folder.size()), b);
  EXPECT_EQ(std::memcmp(out.bytes() + 4, own.ab, 16), 0);
  EXPECT_EQ(t.Classify(out.cb(), out.bytes()), kOwnStoreForm);

  // The inner store's entry ID (with the path at byte 53) is recognised whole.
  TranslatedEntryID mapped = t.Translate(static_cast<ULONG>(storeEid.size()), reinterpret_cast<const BYTE*>(storeEid.data()));
  // The whole inner store ID maps to the 28-byte own ID given to Init.
  EXPECT_EQ(Of(mapped.bytes(), mapped.cb()), ownStoreEid);

  // Without an inner store nothing is translated.
  EntryIDTranslation none;
  // Null for both stores leaves translation disabled, so even the real folder ID belongs to
  // neither store.
  none.Init(28, ownStoreEid.data(), own, nullptr, nullptr);
  EXPECT_FALSE(none.Enabled());
  EXPECT_EQ(none.Classify(static_cast<ULONG>(folder.size()), b), kNeitherStore);
}

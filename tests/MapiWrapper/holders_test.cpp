// Holders of MAPI memory, byte blocks and row sets; the exception and its helpers; deep copies
// of property values.
#include <cstring>
#include <string>
#include <vector>

#include "wrapper_test_util.h"

namespace {

// A view over the bytes of s with no copy, valid only while s lives unchanged.
SBinary Bytes(const std::string& s) {
  return SBinary{static_cast<ULONG>(s.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(s.data()))};
}

// A null block reads as "<null>", so it cannot pass for an empty one.
std::string Str(ULONG cb, const BYTE* p) { return p ? std::string(reinterpret_cast<const char*>(p), cb) : "<null>"; }

const std::string kLong = "0123456789abcdefghijklmnopqrstuvwxyz-0123456789";

}  // namespace

TEST(MapiBuffer, FreesOnlyWhatItOwns) {
  // An owning holder frees through the allocator table: count the frees.
  static int frees = 0;
  MapiAllocators saved = g_mapiAllocators;
  // The lambda must capture nothing, which is why the counter is static; each free still goes on
  // to MAPIFreeBuffer.
  g_mapiAllocators.freeBuffer = [](LPVOID p) -> ULONG {
    ++frees;
    return MAPIFreeBuffer(p);
  };
  void* owned = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(8, &owned), S_OK);
  SPropValue outside{};
  {
    // Of these four holders only moved ends up owning a block: b is told it does not own &outside,
    // c holds nothing, and a hands its block to moved, so one free is expected.
    CMapiBuffer a(owned);
    CMapiBuffer b(&outside, false);
    CMapiBuffer c(nullptr);
    CMapiBuffer moved(std::move(a));
    EXPECT_TRUE(a.empty());
  }
  // The allocator table is restored before the check, so the counting hook never outlives this
  // test.
  g_mapiAllocators = saved;
  EXPECT_EQ(frees, 1);
}

TEST(MapiBuffer, LongAccessorsByType) {
  struct Case {
    ULONG type;
    SPropValue value;
    LONG asLong;
    LONG asLongOrBool;
  };
  // Builds a value of the given type and lets the passed lambda fill its union member.
  auto v = [](ULONG type, auto set) {
    SPropValue p{};
    p.ulPropTag = PROP_TAG(type, 0x6001);
    set(p.Value);
    return p;
  };
  static char text[] = "12";
  // Floating values are cut toward zero (-2.9 gives -2), a boolean reads as a long only through
  // GetLongOrBool, and a string is not parsed ("12" gives 0).
  const Case cases[] = {
      {PT_I2, v(PT_I2, [](_PV& x) { x.i = -1; }), -1, -1},
      {PT_LONG, v(PT_LONG, [](_PV& x) { x.l = 77; }), 77, 77},
      {PT_R4, v(PT_R4, [](_PV& x) { x.flt = -2.9f; }), -2, -2},
      {PT_DOUBLE, v(PT_DOUBLE, [](_PV& x) { x.dbl = 2.9; }), 2, 2},
      {PT_BOOLEAN, v(PT_BOOLEAN, [](_PV& x) { x.b = 1; }), 0, 1},
      {PT_STRING8, v(PT_STRING8, [](_PV& x) { x.lpszA = text; }), 0, 0},
  };
  for (const Case& c : cases) {
    // A non-owning holder over a local copy of the case's value.
    SPropValue copy = c.value;
    CMapiBuffer b(&copy, false);
    EXPECT_EQ(b.GetLong(), c.asLong) << c.type;
    EXPECT_EQ(b.GetLongOrBool(), c.asLongOrBool) << c.type;
  }
}

TEST(MapiBinary, EqualityAndHex) {
  CMapiBinary empty1, empty2, a, b;
  a = Bytes("ab");
  b = Bytes("ab");
  EXPECT_TRUE(empty1 == empty2);
  EXPECT_FALSE(empty1 == a);
  EXPECT_TRUE(a == b);
  // Equality compares contents: a and b hold equal bytes in two separate blocks.
  EXPECT_NE(a.lpb, b.lpb);

  struct HexCase {
    const char* text;
    std::string bytes;
  } const cases[] = {{"0A1B", std::string("\x0A\x1B", 2)}, {"0A1", std::string("\x0A", 1)}, {"", ""},
                     {"00FF", std::string("\x00\xFF", 2)}};
  for (const auto& c : cases) {
    CMapiBinary x;
    x.FromHexString(c.text);
    EXPECT_EQ(Str(x.cb, x.lpb), c.bytes) << c.text;
  }
  CMapiBinary y;
  y = Bytes(std::string("\x00\xFF", 2));
  // Bytes come out as upper-case hex with two digits each, and leading zeros are kept.
  EXPECT_EQ(y.ToHexString(), "00FF");
}

// Assigning a holder its own bytes must copy before the old block goes.
TEST(MapiBinary, SelfAssignmentKeepsTheBytes) {
  CMapiBinary heap;
  heap = Bytes(kLong);
  const CMapiBinary& alias = heap;
  heap = alias;
  EXPECT_EQ(Str(heap.cb, heap.lpb), kLong);
  // view points into heap's own block, so Set must copy from it before freeing that block.
  SBinary view = heap.AsSBinary();
  heap.Set(&view);
  EXPECT_EQ(Str(heap.cb, heap.lpb), kLong);
  view = heap.AsSBinary();
  heap = view;
  EXPECT_EQ(Str(heap.cb, heap.lpb), kLong);

  // CMapiSBinary must keep the same rule, and its Set reports the result as an HRESULT.
  CMapiSBinary mapi;
  mapi = Bytes(kLong);
  const CMapiSBinary& malias = mapi;
  mapi = malias;
  EXPECT_EQ(Str(mapi.cb, mapi.lpb), kLong);
  SBinary mview{mapi.cb, mapi.lpb};
  EXPECT_EQ(mapi.Set(&mview), S_OK);
  EXPECT_EQ(Str(mapi.cb, mapi.lpb), kLong);
  // Set with null leaves no block behind.
  mapi.Set(nullptr);
  EXPECT_EQ(mapi.lpb, nullptr);
}

TEST(MapiRowSet, ReleaseFreesOnceAndCellsOutOfRange) {
  LPSRowSet rows = nullptr;
  // The row set is built by hand in MAPI memory, so CMapiRowSet takes over a real allocation that
  // it must free.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(2)), reinterpret_cast<void**>(&rows)), S_OK);
  rows->cRows = 2;
  for (ULONG r = 0; r < 2; ++r) {
    ASSERT_EQ(MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&rows->aRow[r].lpProps)), S_OK);
    rows->aRow[r].cValues = 2;
    rows->aRow[r].lpProps[0].ulPropTag = PR_MESSAGE_FLAGS;
    rows->aRow[r].lpProps[0].Value.l = r == 0 ? 5 : 7;
    rows->aRow[r].lpProps[1].ulPropTag = r == 0 ? PROP_TAG(PT_ERROR, 0x0037) : PR_SUBJECT;
    // The string is chained to the row's value array, so it goes when that array is freed.
    rows->aRow[r].lpProps[1].Value.lpszA = r == 0 ? nullptr : MapiStrDupMore("hello", rows->aRow[r].lpProps);
    // Value is a union, so err replaces the null written above, and row 0's second cell becomes an
    // error cell.
    if (r == 0) rows->aRow[r].lpProps[1].Value.err = MAPI_E_NOT_FOUND;
  }
  CMapiRowSet set;
  set.Set(rows);
  EXPECT_EQ(set.GetCellType(0, 0), PT_LONG);
  // Row 2 and column 2 both lie past the end and read as PT_ERROR; GetCell out of range gives an
  // empty holder.
  EXPECT_EQ(set.GetCellType(2, 0), PT_ERROR);
  EXPECT_EQ(set.GetCellType(0, 2), PT_ERROR);
  EXPECT_TRUE(set.GetCell(5, 0).empty());
  EXPECT_EQ(set.FindRowByLong(0, 7), 1);
  EXPECT_EQ(set.FindRowByLong(0, 9), -1);
  // Row 0's error cell in column 1 is passed over, and the match is case-sensitive.
  EXPECT_EQ(set.FindRowByString(1, "hello"), 1);
  EXPECT_EQ(set.FindRowByString(1, "Hello"), -1);
  EXPECT_EQ(set.FindRowByString(0, "7"), 1);  // a number found through its text
  set.Release();
  // Release leaves rows null, so a second Release has nothing to free.
  EXPECT_EQ(set.rows, nullptr);
  set.Release();  // nothing more to free (the sanitizer build sees a double free)

  CMapiRowSet empty;
  // An empty set finds nothing and reports no cell type.
  EXPECT_EQ(empty.FindRowByLong(0, 0), -1);
  EXPECT_EQ(empty.GetCellType(0, 0), PT_ERROR);
}

TEST(MapiException, CheckHelpersAndReport) {
  // Warnings such as MAPI_W_ERRORS_RETURNED pass CheckHr and only failures throw; with no
  // operation given, the name is empty.
  EXPECT_NO_THROW(CheckHr(S_OK));
  EXPECT_NO_THROW(CheckHr(MAPI_W_ERRORS_RETURNED));
  try {
    CheckHr(MAPI_E_NOT_FOUND);
    FAIL() << "no exception";
  } catch (const CMAPIException& e) {
    EXPECT_EQ(e.hr, MAPI_E_NOT_FOUND);
    EXPECT_EQ(e.operation, "");
  }
  // HrTrace hands failures back unchanged but turns this warning into 0.
  EXPECT_EQ(HrTrace(E_FAIL, "X::Y", __FILE__, __LINE__), E_FAIL);
  EXPECT_EQ(HrTrace(MAPI_W_ERRORS_RETURNED, nullptr, __FILE__, __LINE__), 0);
  // S_FALSE counts as success.
  EXPECT_TRUE(FHrSucceeded(S_FALSE, "X", __FILE__, __LINE__));
  EXPECT_FALSE(FHrSucceeded(E_FAIL, "X", __FILE__, __LINE__));
  // Report puts the operation on its own line after "in "; a null operation leaves the message as
  // it is.
  EXPECT_EQ(CMAPIException(E_FAIL, "CGenMapiPropPtr::SetProp").Report("Saving failed"),
            "Saving failed\r\nin CGenMapiPropPtr::SetProp");
  EXPECT_EQ(CMAPIException(E_FAIL, nullptr).Report("Saving failed"), "Saving failed");
}

TEST(MapiMemory, StrDupMoreChainsToParent) {
  void* parent = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(4, &parent), S_OK);
  // The copy is allocated as part of parent's block, which is why freeing parent alone is enough
  // below.
  char* copy = MapiStrDupMore("chained text", parent);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "chained text");
  MAPIFreeBuffer(parent);  // frees the copy too (the sanitizer build sees a leak otherwise)
}

// Deep copies of every pointer-carrying type survive the source being freed.
TEST(MapiMemory, CopyPropValueOwnsEveryBlock) {
  char a[] = "alpha";
  char b[] = "beta";
  LPSTR strings[] = {a, nullptr, b};
  char16_t w1[] = u"wide";
  LPWSTR wides[] = {w1, nullptr};
  BYTE bin1[] = {1, 2, 3};
  SBinary bins[] = {{3, bin1}, {0, nullptr}};
  LONG longs[] = {1, -2, 3};
  SHORT shorts[] = {-7, 8};
  double doubles[] = {1.5, -2.25};
  GUID guids[] = {PS_PUBLIC_STRINGS, PS_MAPI};
  FILETIME times[] = {{1, 2}, {3, 4}};

  // The values start zeroed; then each gets one multi-valued property of a pointer-carrying type,
  // and the null entries check that gaps copy as null.
  std::vector<SPropValue> sources(8);
  sources[0].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x6001);
  sources[0].Value.MVszA = {3, strings};
  sources[1].ulPropTag = PROP_TAG(PT_MV_UNICODE, 0x6002);
  sources[1].Value.MVszW = {2, wides};
  sources[2].ulPropTag = PROP_TAG(PT_MV_BINARY, 0x6003);
  sources[2].Value.MVbin = {2, bins};
  sources[3].ulPropTag = PROP_TAG(PT_MV_LONG, 0x6004);
  sources[3].Value.MVl = {3, longs};
  sources[4].ulPropTag = PROP_TAG(PT_MV_I2, 0x6005);
  sources[4].Value.MVi = {2, shorts};
  sources[5].ulPropTag = PROP_TAG(PT_MV_DOUBLE, 0x6006);
  sources[5].Value.MVdbl = {2, doubles};
  sources[6].ulPropTag = PROP_TAG(PT_MV_CLSID, 0x6007);
  sources[6].Value.MVguid = {2, guids};
  sources[7].ulPropTag = PROP_TAG(PT_MV_SYSTIME, 0x6008);
  sources[7].Value.MVft = {2, times};

  LPSPropValue dest = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * sources.size()), reinterpret_cast<void**>(&dest)),
            S_OK);
  // dest is the parent block of every copy, so freeing dest at the end frees them all.
  for (std::size_t i = 0; i < sources.size(); ++i) ASSERT_EQ(HrCopyPropValue(&dest[i], &sources[i], dest), S_OK) << i;
  // Scribble over every source block: the copies must not share them.
  std::memset(a, 'x', sizeof a - 1);
  std::memset(w1, 0, sizeof w1 - 2);
  bin1[0] = 9;
  longs[0] = shorts[0] = 0;
  doubles[0] = 0;
  guids[0] = GUID_NULL;
  times[0] = {0, 0};
  // Changing the source's pointer array checks that the copy has its own array and not just its
  // own strings.
  strings[2] = a;

  EXPECT_STREQ(dest[0].Value.MVszA.lppszA[0], "alpha");
  EXPECT_EQ(dest[0].Value.MVszA.lppszA[1], nullptr);
  EXPECT_STREQ(dest[0].Value.MVszA.lppszA[2], "beta");
  EXPECT_EQ(std::u16string(dest[1].Value.MVszW.lppszW[0]), u"wide");
  EXPECT_EQ(dest[1].Value.MVszW.lppszW[1], nullptr);
  EXPECT_EQ(Str(dest[2].Value.MVbin.lpbin[0].cb, dest[2].Value.MVbin.lpbin[0].lpb), "\x01\x02\x03");
  EXPECT_EQ(dest[2].Value.MVbin.lpbin[1].cb, 0u);
  EXPECT_EQ(dest[3].Value.MVl.lpl[0], 1);
  EXPECT_EQ(dest[3].Value.MVl.lpl[2], 3);
  EXPECT_EQ(dest[4].Value.MVi.lpi[0], -7);
  EXPECT_EQ(dest[5].Value.MVdbl.lpdbl[0], 1.5);
  EXPECT_TRUE(dest[6].Value.MVguid.lpguid[0] == PS_PUBLIC_STRINGS);
  EXPECT_EQ(dest[7].Value.MVft.lpft[0].dwHighDateTime, 2u);
  MAPIFreeBuffer(dest);
}

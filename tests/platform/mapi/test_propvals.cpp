// Property values: copies of every type, single reads and writes through IMAPIProp, value
// ordering and hexadecimal text.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/propbag.h"

namespace {

// Static sources for every pointer-carrying value, so a copy's pointers can be checked against
// them.
char kText1[] = "first";
char kText2[] = "second";
WCHAR kWide[] = u"wide \u00e9";
BYTE kBytes[] = {0x00, 0xFF, 0x10};
GUID kGuid = PS_PUBLIC_STRINGS;
SHORT kShorts[] = {-1, 2};
LONG kLongs[] = {7, -8, 9};
double kDoubles[] = {1.5, -2.25};
// A null middle string and an empty second binary are edge cases the copies must reproduce.
LPSTR kStrs[] = {kText1, nullptr, kText2};
LPWSTR kWides[] = {kWide};
SBinary kBins[] = {{3, kBytes}, {0, nullptr}};
FILETIME kTimes[] = {{1, 2}, {3, 4}};
GUID kGuids[] = {PS_PUBLIC_STRINGS, PS_MAPI};
// Both start at zero; EveryType sets the second to 99.
LARGE_INTEGER kI8s[] = {{}, {}};

// Builds one value of each of 22 types with id 0x6800 plus its index, then a PT_MV_I8 value with
// id 0x6900, 23 in all; index 10 is the PT_UNICODE value and 17 the PT_MV_STRING8 one.
std::vector<SPropValue> EveryType() {
  std::vector<SPropValue> v(22);
  int i = 0;
  // Fills the next slot and numbers it, so the order of the calls below fixes each index.
  auto at = [&](ULONG type) -> SPropValue& {
    SPropValue& p = v[i];
    p.ulPropTag = PROP_TAG(type, 0x6800 + i);
    ++i;
    return p;
  };
  at(PT_I2).Value.i = -5;
  at(PT_LONG).Value.l = 123456;
  at(PT_R4).Value.flt = 1.25f;
  at(PT_DOUBLE).Value.dbl = 3.5;
  at(PT_CURRENCY).Value.cur.int64 = 1234500;
  at(PT_APPTIME).Value.at = 39000.5;
  at(PT_ERROR).Value.err = MAPI_E_NOT_FOUND;
  at(PT_BOOLEAN).Value.b = 1;
  at(PT_I8).Value.li.QuadPart = -(1LL << 40);
  at(PT_STRING8).Value.lpszA = kText1;
  at(PT_UNICODE).Value.lpszW = kWide;
  at(PT_SYSTIME).Value.ft = {0x89ABCDEF, 0x01C6A0F0};
  at(PT_CLSID).Value.lpguid = &kGuid;
  at(PT_BINARY).Value.bin = {sizeof(kBytes), kBytes};
  at(PT_MV_I2).Value.MVi = {2, kShorts};
  at(PT_MV_LONG).Value.MVl = {3, kLongs};
  at(PT_MV_DOUBLE).Value.MVdbl = {2, kDoubles};
  at(PT_MV_STRING8).Value.MVszA = {3, kStrs};
  at(PT_MV_UNICODE).Value.MVszW = {1, kWides};
  at(PT_MV_BINARY).Value.MVbin = {2, kBins};
  at(PT_MV_SYSTIME).Value.MVft = {2, kTimes};
  at(PT_MV_CLSID).Value.MVguid = {2, kGuids};
  kI8s[1].QuadPart = 99;
  v.push_back({});
  v.back().ulPropTag = PROP_TAG(PT_MV_I8, 0x6900);
  v.back().Value.MVli = {2, kI8s};
  return v;
}

// Pointers of a copied value must not lead back into the source.
bool SharesStorage(const SPropValue& a, const SPropValue& b) {
  // Checks the outer pointer and, for arrays of pointers, the first element too, since a copy must
  // duplicate both levels.
  switch (PROP_TYPE(a.ulPropTag)) {
    case PT_STRING8: return a.Value.lpszA == b.Value.lpszA;
    case PT_UNICODE: return a.Value.lpszW == b.Value.lpszW;
    case PT_CLSID: return a.Value.lpguid == b.Value.lpguid;
    case PT_BINARY: return a.Value.bin.lpb == b.Value.bin.lpb;
    case PT_MV_STRING8: return a.Value.MVszA.lppszA == b.Value.MVszA.lppszA || a.Value.MVszA.lppszA[0] == b.Value.MVszA.lppszA[0];
    case PT_MV_BINARY: return a.Value.MVbin.lpbin == b.Value.MVbin.lpbin || a.Value.MVbin.lpbin[0].lpb == b.Value.MVbin.lpbin[0].lpb;
    default:
      // Any other multi-valued array pointer is read through the MVl member; scalar types hold no
      // pointers.
      if (PROP_TYPE(a.ulPropTag) & MV_FLAG) return a.Value.MVl.lpl == b.Value.MVl.lpl;
      return false;
  }
}

}  // namespace

// Copies the set in two ways: ScDupPropset into one new buffer, and PropCopyMore into a block
// whose pointed-to data is chained to root, so freeing root frees it all.
TEST(MapiPropValues, EveryTypeSurvivesBothCopyForms) {
  std::vector<SPropValue> src = EveryType();
  LPSPropValue dup = nullptr;
  ASSERT_EQ(ScDupPropset(static_cast<int>(src.size()), src.data(), MAPIAllocateBuffer, &dup), S_OK);

  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * src.size()), &root), S_OK);
  auto* chained = static_cast<LPSPropValue>(root);
  for (size_t i = 0; i < src.size(); ++i)
    ASSERT_EQ(PropCopyMore(&chained[i], &src[i], MAPIAllocateMore, root), S_OK);

  for (size_t i = 0; i < src.size(); ++i) {
    SCOPED_TRACE(testing::Message() << std::hex << src[i].ulPropTag);
    for (LPSPropValue copy : {&dup[i], &chained[i]}) {
      // Each copy must equal the source in tag, content and reported size.
      EXPECT_EQ(copy->ulPropTag, src[i].ulPropTag);
      EXPECT_EQ(mapi::CompareValues(*copy, src[i], false), 0);
      EXPECT_EQ(UlPropSize(copy), UlPropSize(&src[i]));
      EXPECT_FALSE(SharesStorage(*copy, src[i]));
    }
  }
  // Null elements of multi-valued strings stay null.
  EXPECT_EQ(dup[17].Value.MVszA.lppszA[1], nullptr);
  EXPECT_STREQ(dup[17].Value.MVszA.lppszA[2], "second");
  // Index 5 of the wide copy is U+00E9, so the full UTF-16 text was kept.
  EXPECT_EQ(dup[10].Value.lpszW[5], u'\u00e9');
  MAPIFreeBuffer(dup);
  MAPIFreeBuffer(root);
}

// ScCountProps must predict exactly the bytes ScCopyProps writes.
TEST(MapiPropValues, CountAndCopyAgreeOnSize) {
  std::vector<SPropValue> src = EveryType();
  ULONG cb = 0;
  ASSERT_EQ(ScCountProps(static_cast<int>(src.size()), src.data(), &cb), S_OK);
  // 64 guard bytes of 0xEE after the counted size catch any write past it.
  std::vector<unsigned char> space(cb + 64, 0xEE);
  ULONG used = 0;
  ASSERT_EQ(ScCopyProps(static_cast<int>(src.size()), src.data(), space.data(), &used), S_OK);
  EXPECT_EQ(used, cb);
  for (size_t i = cb; i < space.size(); ++i) ASSERT_EQ(space[i], 0xEE) << "wrote past the counted size";
}

// Only the sign matters: strings compare ignoring case, binaries byte by byte with a shorter
// prefix first, and times by high word first.
TEST(MapiPropValues, OrderingFollowsTheType) {
  struct Case {
    SPropValue a, b;
    int expected;
  };
  char lower[] = "apple", upper[] = "APPLE", other[] = "banana";
  BYTE b1[] = {1, 2}, b2[] = {1, 2, 0}, b3[] = {2};
  auto str = [](char* s) { SPropValue v{}; v.ulPropTag = PR_SUBJECT; v.Value.lpszA = s; return v; };
  auto bin = [](BYTE* p, ULONG cb) { SPropValue v{}; v.ulPropTag = PR_ENTRYID; v.Value.bin = {cb, p}; return v; };
  auto lng = [](LONG l) { SPropValue v{}; v.ulPropTag = PR_IMPORTANCE; v.Value.l = l; return v; };
  // Takes the high part first, though FILETIME stores low then high.
  auto tim = [](DWORD hi, DWORD lo) { SPropValue v{}; v.ulPropTag = PR_CREATION_TIME; v.Value.ft = {lo, hi}; return v; };
  Case cases[] = {
      {str(lower), str(upper), 0},     {str(lower), str(other), -1}, {bin(b1, 2), bin(b2, 3), -1},
      {bin(b3, 1), bin(b1, 2), 1},     {lng(-1), lng(1), -1},        {tim(1, 0), tim(0, 0xFFFFFFFF), 1},
  };
  for (auto& c : cases) {
    int r = mapi::CompareValues(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.expected) << std::hex << c.a.ulPropTag;
  }
  // The utility comparison keeps case.
  SPropValue a = str(lower), b = str(upper);
  // Lowercase a is 0x61 and uppercase A is 0x41, so apple sorts above APPLE and the two differ.
  EXPECT_FALSE(FPropCompareProp(&a, RELOP_EQ, &b));
  EXPECT_TRUE(FPropCompareProp(&a, RELOP_GT, &b));
}

namespace {

// An in-memory property object that can be told to refuse some tags.
class MapProp : public mapi::MemoryPropObject<IMAPIProp> {
 public:
  // Tags SetProps refuses, each with the SCODE it reports.
  std::map<ULONG, SCODE> refuse;
  // On the first refused tag, answers S_OK with a one-entry problem array and stores none of the
  // values; with no refused tag it defers to the base.
  HRESULT SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) override {
    for (ULONG i = 0; i < n; ++i) {
      auto r = refuse.find(values[i].ulPropTag);
      if (r == refuse.end()) continue;
      void* p = nullptr;
      MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropProblemArray(1)), &p);
      *problems = static_cast<LPSPropProblemArray>(p);
      (*problems)->cProblem = 1;
      (*problems)->aProblem[0] = {i, values[i].ulPropTag, r->second};
      return S_OK;
    }
    return MemoryPropObject::SetProps(n, values, problems);
  }
};

// Reads a long property, or -1 when the read fails.
LONG LongOf(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (HrGetOneProp(obj, tag, &v) != S_OK) return -1;
  LONG l = v->Value.l;
  MAPIFreeBuffer(v);
  return l;
}

}  // namespace

TEST(MapiPropValues, SingleReadTurnsAnErrorCellIntoItsCode) {
  auto obj = MakeComObject<MapProp>();
  SPropValue two{};
  two.ulPropTag = PR_IMPORTANCE;
  two.Value.l = 2;
  ASSERT_EQ(HrSetOneProp(obj.get(), &two), S_OK);
  LPSPropValue v = nullptr;
  ASSERT_EQ(HrGetOneProp(obj.get(), PR_IMPORTANCE, &v), S_OK);
  EXPECT_EQ(v->Value.l, 2);
  MAPIFreeBuffer(v);

  // A junk non-null output checks that a failed read sets it to null.
  v = reinterpret_cast<LPSPropValue>(1);
  EXPECT_EQ(HrGetOneProp(obj.get(), PR_PRIORITY, &v), MAPI_E_NOT_FOUND);
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(FPropExists(obj.get(), PR_IMPORTANCE));
  EXPECT_FALSE(FPropExists(obj.get(), PR_PRIORITY));

  // Several at once: MAPI_W_ERRORS_RETURNED is a success with PT_ERROR cells.
  SizedSPropTagArray(2, tags) = {2, {PR_IMPORTANCE, PR_PRIORITY}};
  ULONG n = 0;
  LPSPropValue vals = nullptr;
  // Among several tags, the missing one becomes a PT_ERROR cell.
  HRESULT hr = obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &vals);
  EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
  EXPECT_TRUE(SUCCEEDED(hr));
  EXPECT_EQ(vals[1].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_PRIORITY)));
  MAPIFreeBuffer(vals);
}

TEST(MapiPropValues, SingleWriteReportsTheProblemOfItsValue) {
  auto obj = MakeComObject<MapProp>();
  SPropValue v{};
  v.ulPropTag = PR_IMPORTANCE;
  v.Value.l = 1;
  EXPECT_EQ(HrSetOneProp(obj.get(), &v), S_OK);
  EXPECT_EQ(LongOf(obj.get(), PR_IMPORTANCE), 1);
  // From now on PR_PRIORITY is refused with MAPI_E_COMPUTED.
  obj->refuse[PR_PRIORITY] = MAPI_E_COMPUTED;
  v.ulPropTag = PR_PRIORITY;
  // HrSetOneProp returns the SCODE of its value's problem entry instead of the S_OK from SetProps.
  EXPECT_EQ(HrSetOneProp(obj.get(), &v), MAPI_E_COMPUTED);
}

TEST(MapiHex, RoundTripAndRefusals) {
  BYTE bytes[] = {0x00, 0x0A, 0xFF, 0x7B};
  char text[16];
  // Two uppercase digits per byte and a terminator: 4 bytes fill 9 chars.
  HexFromBin(bytes, 4, text);
  EXPECT_STREQ(text, "000AFF7B");
  BYTE back[4] = {};
  EXPECT_TRUE(FBinFromHex(text, back));
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  char lower[] = "0aff";
  // Lowercase digits are accepted: 0a ff gives 0x0A and 0xFF.
  EXPECT_TRUE(FBinFromHex(lower, back));
  EXPECT_EQ(back[1], 0xFF);
  char odd[] = "0A1", bad[] = "0G";
  // Three digits leave half a byte, and G is no hex digit.
  EXPECT_FALSE(FBinFromHex(odd, back));
  EXPECT_FALSE(FBinFromHex(bad, back));
  char empty[1] = "";
  // No bytes write only the terminator, so one char of room is enough.
  HexFromBin(bytes, 0, empty);
  EXPECT_STREQ(empty, "");
}

// Value ordering, restriction evaluation and restriction copies.
#include <cstring>
#include <regex>
#include <string>

#include "platform/mapi/mapihelpers.h"
#include "platform/win/codepage.h"

namespace {

// Letters of Windows-1252 / Latin-1 fold to lower case; other bytes stay.
unsigned FoldByte(unsigned char c) {
  // Folds by adding 0x20 to upper-case letters: 'A' (0x41) becomes 'a' (0x61), and the range 0xC0
  // to 0xDE maps onto 0xE0 to 0xFE.
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // The single byte 0xD7 inside that range is left unchanged.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  return c;
}
unsigned FoldUnit(WCHAR c) {
  // Only code units below 0x100 are folded, so wide text is case-folded just within the Latin-1
  // range.
  if (c < 0x100) return FoldByte(static_cast<unsigned char>(c));
  return c;
}

template <class T>
int Cmp(const T& a, const T& b) {
  // Uses only operator< and returns -1, 0 or 1. With bools, false orders before true, which is how
  // the string helpers put a null pointer before a non-null one.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareStrA(const char* a, const char* b, bool ignoreCase) {
  // Two null strings compare equal, and a null string sorts before any non-null one.
  if (!a || !b) return Cmp(a != nullptr, b != nullptr);
  for (;; ++a, ++b) {
    unsigned x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (ignoreCase) x = FoldByte(static_cast<unsigned char>(x)), y = FoldByte(static_cast<unsigned char>(y));
    // Orders by unsigned code value after any folding. For example, "abc" against "abd" stops at
    // 'c' < 'd' and gives -1.
    if (x != y) return x < y ? -1 : 1;
    // Reached only when both units are equal, so a zero here means both strings ended together.
    if (!*a) return 0;
  }
}

int CompareStrW(const WCHAR* a, const WCHAR* b, bool ignoreCase) {
  if (!a || !b) return Cmp(a != nullptr, b != nullptr);
  for (;; ++a, ++b) {
    unsigned x = *a, y = *b;
    if (ignoreCase) x = FoldUnit(*a), y = FoldUnit(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!*a) return 0;
  }
}

// Narrow text (Windows-1252) against wide text.
int CompareStrAW(const char* a, const WCHAR* b, bool ignoreCase) {
  if (!a || !b) return Cmp(a != nullptr, b != nullptr);
  for (;; ++a, ++b) {
    // Each narrow byte is first mapped to its Unicode code point, so a narrow accented letter can
    // equal the same letter in wide text.
    unsigned x = Cp1252ToUnicode(static_cast<unsigned char>(*a)), y = *b;
    if (ignoreCase) x = FoldUnit(static_cast<WCHAR>(x)), y = FoldUnit(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!*a) return 0;
  }
}

int CompareBin(const SBinary& a, const SBinary& b) {
  // Compares the common prefix byte-wise, then the length. {01 02} against {01 02 03} is equal
  // over 2 bytes, and the shorter value gives -1.
  ULONG n = a.cb < b.cb ? a.cb : b.cb;
  // A null data pointer skips the byte comparison, so only the lengths decide.
  if (n && a.lpb && b.lpb) {
    int c = std::memcmp(a.lpb, b.lpb, n);
    if (c) return c < 0 ? -1 : 1;
  }
  return Cmp(a.cb, b.cb);
}

// Joins the two halves so that times order as one 64-bit count.
ULONGLONG FileTimeValue(const FILETIME& ft) { return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

// Compares one element of two multi-valued values.
int CompareSingle(ULONG type, const SPropValue& a, const SPropValue& b, bool ignoreCase) {
  // CompareValues also calls this with plain single values. The caller strips the multi-value flag
  // from type, while the value fields are read directly.
  switch (type) {
    case PT_I2: return Cmp(a.Value.i, b.Value.i);
    case PT_LONG: return Cmp(a.Value.l, b.Value.l);
    case PT_ERROR: return Cmp(a.Value.err, b.Value.err);
    // Any nonzero boolean counts as true, so 1 and 2 compare equal.
    case PT_BOOLEAN: return Cmp(a.Value.b != 0, b.Value.b != 0);
    case PT_R4: return Cmp(a.Value.flt, b.Value.flt);
    case PT_DOUBLE: case PT_APPTIME: return Cmp(a.Value.dbl, b.Value.dbl);
    case PT_CURRENCY: return Cmp(a.Value.cur.int64, b.Value.cur.int64);
    case PT_I8: return Cmp(a.Value.li.QuadPart, b.Value.li.QuadPart);
    case PT_SYSTIME: return Cmp(FileTimeValue(a.Value.ft), FileTimeValue(b.Value.ft));
    case PT_STRING8: return CompareStrA(a.Value.lpszA, b.Value.lpszA, ignoreCase);
    case PT_UNICODE: return CompareStrW(a.Value.lpszW, b.Value.lpszW, ignoreCase);
    case PT_BINARY: return CompareBin(a.Value.bin, b.Value.bin);
    case PT_CLSID:
      if (!a.Value.lpguid || !b.Value.lpguid) return Cmp(a.Value.lpguid != nullptr, b.Value.lpguid != nullptr);
      {
        int c = std::memcmp(a.Value.lpguid, b.Value.lpguid, sizeof(GUID));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
    // Types not listed here always compare equal.
    default: return 0;
  }
}

// The count is read through the MVl member for every multi-valued type.
ULONG MvCount(const SPropValue& v) { return v.Value.MVl.cValues; }

// Element i of a multi-valued value as a single value.
SPropValue MvElement(const SPropValue& v, ULONG i) {
  SPropValue e{};
  // Strips the multi-value flags, so the element carries the plain type under the same property
  // id.
  ULONG type = PROP_TYPE(v.ulPropTag) & ~(MV_FLAG | MV_INSTANCE);
  e.ulPropTag = PROP_TAG(type, PROP_ID(v.ulPropTag));
  switch (type) {
    case PT_I2: e.Value.i = v.Value.MVi.lpi[i]; break;
    case PT_LONG: e.Value.l = v.Value.MVl.lpl[i]; break;
    case PT_R4: e.Value.flt = v.Value.MVflt.lpflt[i]; break;
    case PT_DOUBLE: case PT_APPTIME: e.Value.dbl = v.Value.MVdbl.lpdbl[i]; break;
    case PT_CURRENCY: e.Value.cur = v.Value.MVcur.lpcur[i]; break;
    case PT_I8: e.Value.li = v.Value.MVli.lpli[i]; break;
    case PT_SYSTIME: e.Value.ft = v.Value.MVft.lpft[i]; break;
    // String, binary and CLSID elements point into v's arrays rather than copying data. The
    // element is usable only while v's memory lives.
    case PT_STRING8: e.Value.lpszA = v.Value.MVszA.lppszA[i]; break;
    case PT_UNICODE: e.Value.lpszW = v.Value.MVszW.lppszW[i]; break;
    case PT_BINARY: e.Value.bin = v.Value.MVbin.lpbin[i]; break;
    case PT_CLSID: e.Value.lpguid = &v.Value.MVguid.lpguid[i]; break;
    default: break;
  }
  return e;
}

// An absent element array marks the value as empty, whatever the count says.
bool HasElements(const SPropValue& v) { return v.Value.MVl.lpl != nullptr; }

}  // namespace

// Turns the sign of a three-way comparison into the relop's verdict. Unknown relops, RELOP_RE
// among them, yield false.
bool mapi::RelopHolds(ULONG relop, int c) {
  switch (relop) {
    case RELOP_LT: return c < 0;
    case RELOP_LE: return c <= 0;
    case RELOP_GT: return c > 0;
    case RELOP_GE: return c >= 0;
    case RELOP_EQ: return c == 0;
    case RELOP_NE: return c != 0;
    default: return false;
  }
}

namespace {

using mapi::RelopHolds;

// Applies test to the value, or to each element of a multi-valued value (true when any holds).
template <class F>
bool AnyValue(const SPropValue& v, F&& test) {
  if (PROP_TYPE(v.ulPropTag) & MV_FLAG) {
    // A multi-valued value with no element array matches nothing.
    if (!HasElements(v)) return false;
    for (ULONG i = 0; i < MvCount(v); ++i)
      if (test(MvElement(v, i))) return true;
    return false;
  }
  return test(v);
}

// Binary data is taken with its full cb length, so embedded zero bytes are kept. Other types give
// empty text.
std::string TextOf(const SPropValue& v) {
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8: return v.Value.lpszA ? std::string(v.Value.lpszA) : std::string();
    case PT_BINARY: return v.Value.bin.lpb ? std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb) : std::string();
    default: return {};
  }
}
std::u16string TextOfW(const SPropValue& v) {
  // Narrow text is widened through AnsiToUtf16. Types other than the two string types give empty
  // text.
  if (PROP_TYPE(v.ulPropTag) == PT_STRING8) return AnsiToUtf16(v.Value.lpszA ? v.Value.lpszA : "");
  return (PROP_TYPE(v.ulPropTag) == PT_UNICODE && v.Value.lpszW) ? std::u16string(v.Value.lpszW) : std::u16string();
}

template <class S, class F>
bool FuzzyMatch(S hay, S needle, ULONG fuzzy, F fold) {
  // FL_LOOSE folds case the same way FL_IGNORECASE does; no other loosening is applied.
  if (fuzzy & (FL_IGNORECASE | FL_LOOSE)) {
    for (auto& c : hay) c = static_cast<typename S::value_type>(fold(c));
    for (auto& c : needle) c = static_cast<typename S::value_type>(fold(c));
  }
  // The low 16 bits select full, substring or prefix matching, and the high bits carry the
  // modifiers tested above.
  switch (fuzzy & 0xFFFF) {
    case FL_SUBSTRING: return hay.find(needle) != S::npos;
    // With hay "abc", needle "ab" matches. Needle "abcd" fails both because compare sees the
    // mismatch and because of the size check.
    case FL_PREFIX: return hay.compare(0, needle.size(), needle) == 0 && hay.size() >= needle.size();
    default: return hay == needle;
  }
}

bool ContentMatches(const SContentRestriction& r, const SPropValue& have) {
  const SPropValue& want = *r.lpProp;
  ULONG type = PROP_TYPE(want.ulPropTag) & ~(MV_FLAG | MV_INSTANCE);
  ULONG haveType = PROP_TYPE(have.ulPropTag) & ~(MV_FLAG | MV_INSTANCE);
  // Takes the wide path when the wanted text is Unicode, or is narrow while the stored value is
  // Unicode. Both sides are widened before matching.
  if (type == PT_UNICODE || (type == PT_STRING8 && haveType == PT_UNICODE)) {
    return AnyValue(have, [&](const SPropValue& v) {
      // Elements that SameKind does not accept as Unicode are skipped.
      return mapi::SameKind(PROP_TYPE(v.ulPropTag), PT_UNICODE) &&
             FuzzyMatch(TextOfW(v), TextOfW(want), r.ulFuzzyLevel, [](char16_t c) { return FoldUnit(c); });
    });
  }
  // Content restrictions on any type other than string or binary never match.
  if (type != PT_STRING8 && type != PT_BINARY) return false;
  bool binary = type == PT_BINARY;
  // For binary data the modifier bits are dropped, so case folding never applies to bytes.
  ULONG fuzzy = binary ? (r.ulFuzzyLevel & 0xFFFF) : r.ulFuzzyLevel;
  return AnyValue(have, [&](const SPropValue& v) {
    // Here the element type must equal the wanted type exactly.
    if (PROP_TYPE(v.ulPropTag) != type) return false;
    return FuzzyMatch(TextOf(v), TextOf(want), fuzzy, [](char c) { return static_cast<char>(FoldByte(static_cast<unsigned char>(c))); });
  });
}

bool RegexMatches(const SPropValue& v, const SPropValue& pattern) {
  if (PROP_TYPE(v.ulPropTag) != PT_STRING8 || PROP_TYPE(pattern.ulPropTag) != PT_STRING8 || !pattern.Value.lpszA)
    return false;
  try {
    // The pattern is recompiled on every call. regex_search matches anywhere in the text, with
    // case ignored.
    std::regex re(pattern.Value.lpszA, std::regex::ECMAScript | std::regex::icase);
    return std::regex_search(TextOf(v), re);
  } catch (const std::regex_error&) {
    return false;
  }
}

// Nesting limit shared by Eval and Dup. Deeper trees evaluate to false or fail with
// MAPI_E_TOO_COMPLEX.
constexpr int kMaxDepth = 64;

bool Eval(const SRestriction* res, const SPropValue* props, ULONG n, const mapi::SubObjectVisitor* sub, int depth) {
  // A null restriction, or one nested past the limit, evaluates to false.
  if (!res || depth > kMaxDepth) return false;
  switch (res->rt) {
    case RES_AND:
      // Short-circuits on the first failing child, so an AND with no children is true. Likewise an
      // OR with no children is false.
      for (ULONG i = 0; i < res->res.resAnd.cRes; ++i)
        if (!Eval(&res->res.resAnd.lpRes[i], props, n, sub, depth + 1)) return false;
      return true;
    case RES_OR:
      for (ULONG i = 0; i < res->res.resOr.cRes; ++i)
        if (Eval(&res->res.resOr.lpRes[i], props, n, sub, depth + 1)) return true;
      return false;
    case RES_NOT:
      // A NOT with a null child is true, because Eval of null is false.
      return !Eval(res->res.resNot.lpRes, props, n, sub, depth + 1);
    case RES_CONTENT: {
      const auto& r = res->res.resContent;
      if (!r.lpProp) return false;
      // A property that is not present fails the restriction.
      const SPropValue* have = mapi::FindProp(props, n, r.ulPropTag);
      return have && ContentMatches(r, *have);
    }
    case RES_PROPERTY: {
      const auto& r = res->res.resProperty;
      if (!r.lpProp) return false;
      const SPropValue* have = mapi::FindProp(props, n, r.ulPropTag);
      if (!have) return false;
      const SPropValue& want = *r.lpProp;
      // Only MV_INSTANCE is removed, so MV_FLAG survives for the single-against-multi test below.
      ULONG wantType = PROP_TYPE(want.ulPropTag) & ~MV_INSTANCE;
      // For two multi-valued values, CompareValues orders the whole arrays element by element.
      if (mapi::SameKind(PROP_TYPE(have->ulPropTag), PROP_TYPE(want.ulPropTag))) {
        if (r.relop == RELOP_RE) return RegexMatches(*have, want);
        return RelopHolds(r.relop, mapi::CompareValues(*have, want));
      }
      // A multi-valued property against a single value: any element decides.
      if ((PROP_TYPE(have->ulPropTag) & MV_FLAG) && !(wantType & MV_FLAG)) {
        return AnyValue(*have, [&](const SPropValue& e) {
          // Each element is matched against the single value on its own.
          if (!mapi::SameKind(PROP_TYPE(e.ulPropTag), wantType)) return false;
          if (r.relop == RELOP_RE) return RegexMatches(e, want);
          return RelopHolds(r.relop, mapi::CompareValues(e, want));
        });
      }
      return false;
    }
    case RES_COMPAREPROPS: {
      const auto& r = res->res.resCompareProps;
      const SPropValue* a = mapi::FindProp(props, n, r.ulPropTag1);
      const SPropValue* b = mapi::FindProp(props, n, r.ulPropTag2);
      // Both properties must be present and of the same kind, otherwise the restriction is false.
      if (!a || !b || !mapi::SameKind(PROP_TYPE(a->ulPropTag), PROP_TYPE(b->ulPropTag))) return false;
      return RelopHolds(r.relop, mapi::CompareValues(*a, *b));
    }
    case RES_BITMASK: {
      const auto& r = res->res.resBitMask;
      const SPropValue* have = mapi::FindProp(props, n, r.ulPropTag);
      if (!have) return false;
      ULONG value;
      switch (PROP_TYPE(have->ulPropTag)) {
        case PT_LONG: value = have->Value.ul; break;
        // Casting through USHORT avoids sign extension: -1 becomes 0xFFFF, not 0xFFFFFFFF.
        case PT_I2: value = static_cast<USHORT>(have->Value.i); break;
        case PT_BOOLEAN: value = have->Value.b; break;
        default: return false;
      }
      bool zero = (value & r.ulMask) == 0;
      // Any relBMR other than BMR_EQZ is treated as a test for nonzero.
      return r.relBMR == BMR_EQZ ? zero : !zero;
    }
    case RES_SIZE: {
      const auto& r = res->res.resSize;
      const SPropValue* have = mapi::FindProp(props, n, r.ulPropTag);
      if (!have) return false;
      // The size UlPropSize reports for the value is compared against r.cb.
      return RelopHolds(r.relop, Cmp(UlPropSize(const_cast<SPropValue*>(have)), r.cb));
    }
    case RES_EXIST:
      return mapi::FindProp(props, n, res->res.resExist.ulPropTag) != nullptr;
    case RES_SUBRESTRICTION: {
      const auto& r = res->res.resSub;
      // Requires a non-empty visitor. Nested evaluation gets a null visitor, so a sub-restriction
      // inside another one fails.
      if (!sub || !*sub || !r.lpRes) return false;
      bool found = false;
      (*sub)(r.ulSubObject, [&](const SPropValue* subProps, ULONG subN) {
        // found holds the result of the most recent callback, and the same value is returned to
        // the visitor.
        found = Eval(r.lpRes, subProps, subN, nullptr, depth + 1);
        return found;
      });
      return found;
    }
    case RES_COMMENT:
      // A comment with no child restriction passes.
      return res->res.resComment.lpRes ? Eval(res->res.resComment.lpRes, props, n, sub, depth + 1) : true;
    default:
      return false;
  }
}

// Starts from a shallow copy, then replaces each pointer field with a deep copy allocated through
// more against parent. On failure, blocks already allocated remain linked to parent.
SCODE Dup(const SRestriction* src, LPALLOCATEMORE more, LPVOID parent, SRestriction* dst, int depth) {
  if (depth > kMaxDepth) return MAPI_E_TOO_COMPLEX;
  *dst = *src;
  auto dupArray = [&](ULONG count, const SRestriction* from, LPSRestriction* to) -> SCODE {
    *to = nullptr;
    // A zero count or null source leaves a null pointer in the copy.
    if (!count || !from) return S_OK;
    void* p = nullptr;
    SCODE sc = more(static_cast<ULONG>(sizeof(SRestriction) * count), parent, &p);
    if (sc != S_OK) return sc;
    *to = static_cast<LPSRestriction>(p);
    for (ULONG i = 0; i < count; ++i) {
      sc = Dup(&from[i], more, parent, &(*to)[i], depth + 1);
      if (sc != S_OK) return sc;
    }
    return S_OK;
  };
  auto dupProps = [&](ULONG count, const SPropValue* from, LPSPropValue* to) -> SCODE {
    *to = nullptr;
    if (!count || !from) return S_OK;
    void* p = nullptr;
    SCODE sc = more(static_cast<ULONG>(sizeof(SPropValue) * count), parent, &p);
    if (sc != S_OK) return sc;
    *to = static_cast<LPSPropValue>(p);
    for (ULONG i = 0; i < count; ++i) {
      // PropCopyMore deep-copies each value, including any data it points to, under the same
      // parent.
      sc = PropCopyMore(&(*to)[i], const_cast<SPropValue*>(&from[i]), more, parent);
      if (sc != S_OK) return sc;
    }
    return S_OK;
  };
  switch (src->rt) {
    case RES_AND: return dupArray(src->res.resAnd.cRes, src->res.resAnd.lpRes, &dst->res.resAnd.lpRes);
    case RES_OR: return dupArray(src->res.resOr.cRes, src->res.resOr.lpRes, &dst->res.resOr.lpRes);
    // A single child restriction is copied as an array of one.
    case RES_NOT: return dupArray(src->res.resNot.lpRes ? 1 : 0, src->res.resNot.lpRes, &dst->res.resNot.lpRes);
    case RES_SUBRESTRICTION:
      return dupArray(src->res.resSub.lpRes ? 1 : 0, src->res.resSub.lpRes, &dst->res.resSub.lpRes);
    case RES_CONTENT: return dupProps(src->res.resContent.lpProp ? 1 : 0, src->res.resContent.lpProp, &dst->res.resContent.lpProp);
    case RES_PROPERTY:
      return dupProps(src->res.resProperty.lpProp ? 1 : 0, src->res.resProperty.lpProp, &dst->res.resProperty.lpProp);
    case RES_COMMENT: {
      SCODE sc = dupArray(src->res.resComment.lpRes ? 1 : 0, src->res.resComment.lpRes, &dst->res.resComment.lpRes);
      if (sc != S_OK) return sc;
      return dupProps(src->res.resComment.cValues, src->res.resComment.lpProp, &dst->res.resComment.lpProp);
    }
    // Other restriction types are left as the shallow copy.
    default: return S_OK;
  }
}

}  // namespace

namespace mapi {

int CompareValues(const SPropValue& a, const SPropValue& b, bool ignoreCase) {
  // MV_INSTANCE is ignored on both sides, while MV_FLAG stays part of the type.
  ULONG ta = PROP_TYPE(a.ulPropTag) & ~MV_INSTANCE, tb = PROP_TYPE(b.ulPropTag) & ~MV_INSTANCE;
  if (ta == PT_STRING8 && tb == PT_UNICODE) return CompareStrAW(a.Value.lpszA, b.Value.lpszW, ignoreCase);
  // Negated because CompareStrAW takes the narrow string first.
  if (ta == PT_UNICODE && tb == PT_STRING8) return -CompareStrAW(b.Value.lpszA, a.Value.lpszW, ignoreCase);
  // Values of different types order by type number alone.
  if (ta != tb) return Cmp(ta, tb);
  if (ta & MV_FLAG) {
    // Compares element by element, then by count: {1,2} against {1,2,3} gives -1. A missing
    // element array counts as zero elements.
    ULONG na = HasElements(a) ? MvCount(a) : 0, nb = HasElements(b) ? MvCount(b) : 0;
    for (ULONG i = 0; i < na && i < nb; ++i) {
      SPropValue ea = MvElement(a, i), eb = MvElement(b, i);
      int c = CompareSingle(ta & ~MV_FLAG, ea, eb, ignoreCase);
      if (c) return c;
    }
    return Cmp(na, nb);
  }
  return CompareSingle(ta, a, b, ignoreCase);
}

bool EvalRestriction(const SRestriction* res, const SPropValue* props, ULONG cValues, const SubObjectVisitor* sub) {
  return Eval(res, props, cValues, sub, 0);
}

SCODE DupRestriction(const SRestriction* src, LPALLOCATEMORE more, LPVOID parent, SRestriction* dst) {
  // All four arguments are required. The copied tree is owned by parent.
  if (!src || !more || !parent || !dst) return MAPI_E_INVALID_PARAMETER;
  return Dup(src, more, parent, dst, 0);
}

SCODE DupRestriction(const SRestriction* src, LPSRestriction* out) {
  if (!src || !out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  void* p = nullptr;
  // The root is allocated first and then used as the parent of every later block, so one
  // MAPIFreeBuffer releases the whole copy.
  SCODE sc = MAPIAllocateBuffer(sizeof(SRestriction), &p);
  if (sc != S_OK) return sc;
  sc = Dup(src, MAPIAllocateMore, p, static_cast<LPSRestriction>(p), 0);
  if (sc != S_OK) {
    // Freeing the root also frees whatever was already chained to it.
    MAPIFreeBuffer(p);
    return sc;
  }
  *out = static_cast<LPSRestriction>(p);
  return S_OK;
}

}  // namespace mapi

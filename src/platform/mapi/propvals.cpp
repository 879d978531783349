// Single property reads and writes, and deep copies of property values.
#include <cstring>

#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace {

// Rounds up to a multiple of 8, for example 13 to 16 and 16 to 16. Every block in a flat copy
// starts on such a boundary.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Counts WCHARs before the terminator. s must not be null, so callers check it first.
size_t WideLen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Gives the copy storage of its own for everything the source points at; alloc(size) returns
// a block or null.
template <class Alloc>
SCODE CopyValue(SPropValue* dst, const SPropValue* src, Alloc&& alloc) {
  *dst = *src;
  // A null source becomes null without allocating. A non-null source with zero size still
  // allocates; only the memcpy is skipped.
  auto dupBytes = [&](const void* from, size_t cb, void** to) -> SCODE {
    if (!from) {
      *to = nullptr;
      return S_OK;
    }
    void* p = alloc(cb);
    if (!p) return MAPI_E_NOT_ENOUGH_MEMORY;
    if (cb) std::memcpy(p, from, cb);
    *to = p;
    return S_OK;
  };
  // count is widened to size_t before multiplying, so the byte size cannot wrap at 32 bits.
  auto dupArray = [&](const void* from, ULONG count, size_t each, void** to) {
    return dupBytes(from, size_t{count} * each, to);
  };
  SCODE sc = S_OK;
  void* p = nullptr;
  // The MV_INSTANCE bit is ignored, so instance-flagged tags are copied like their plain
  // multi-valued types.
  switch (PROP_TYPE(src->ulPropTag) & ~MV_INSTANCE) {
    case PT_STRING8:
      if (src->Value.lpszA) {
        sc = dupBytes(src->Value.lpszA, std::strlen(src->Value.lpszA) + 1, &p);
        dst->Value.lpszA = static_cast<LPSTR>(p);
      }
      break;
    case PT_UNICODE:
      if (src->Value.lpszW) {
        sc = dupBytes(src->Value.lpszW, (WideLen(src->Value.lpszW) + 1) * sizeof(WCHAR), &p);
        dst->Value.lpszW = static_cast<LPWSTR>(p);
      }
      break;
    case PT_CLSID:
      sc = dupBytes(src->Value.lpguid, sizeof(GUID), &p);
      dst->Value.lpguid = static_cast<LPGUID>(p);
      break;
    case PT_BINARY:
      // Zero length and a null pointer both come out as an empty value with null lpb and cb 0.
      if (src->Value.bin.cb && src->Value.bin.lpb) {
        sc = dupBytes(src->Value.bin.lpb, src->Value.bin.cb, &p);
        dst->Value.bin.lpb = static_cast<LPBYTE>(p);
      } else {
        dst->Value.bin.lpb = nullptr;
        dst->Value.bin.cb = 0;
      }
      break;
    case PT_MV_I2:
      sc = dupArray(src->Value.MVi.lpi, src->Value.MVi.cValues, sizeof(SHORT), &p);
      dst->Value.MVi.lpi = static_cast<SHORT*>(p);
      break;
    case PT_MV_LONG:
      sc = dupArray(src->Value.MVl.lpl, src->Value.MVl.cValues, sizeof(LONG), &p);
      dst->Value.MVl.lpl = static_cast<LONG*>(p);
      break;
    case PT_MV_R4:
      sc = dupArray(src->Value.MVflt.lpflt, src->Value.MVflt.cValues, sizeof(float), &p);
      dst->Value.MVflt.lpflt = static_cast<float*>(p);
      break;
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME:
      sc = dupArray(src->Value.MVdbl.lpdbl, src->Value.MVdbl.cValues, sizeof(double), &p);
      dst->Value.MVdbl.lpdbl = static_cast<double*>(p);
      break;
    case PT_MV_CURRENCY:
      sc = dupArray(src->Value.MVcur.lpcur, src->Value.MVcur.cValues, sizeof(CURRENCY), &p);
      dst->Value.MVcur.lpcur = static_cast<CURRENCY*>(p);
      break;
    case PT_MV_SYSTIME:
      sc = dupArray(src->Value.MVft.lpft, src->Value.MVft.cValues, sizeof(FILETIME), &p);
      dst->Value.MVft.lpft = static_cast<FILETIME*>(p);
      break;
    case PT_MV_I8:
      sc = dupArray(src->Value.MVli.lpli, src->Value.MVli.cValues, sizeof(LARGE_INTEGER), &p);
      dst->Value.MVli.lpli = static_cast<LARGE_INTEGER*>(p);
      break;
    case PT_MV_CLSID:
      sc = dupArray(src->Value.MVguid.lpguid, src->Value.MVguid.cValues, sizeof(GUID), &p);
      dst->Value.MVguid.lpguid = static_cast<GUID*>(p);
      break;
    case PT_MV_BINARY: {
      const SBinaryArray& a = src->Value.MVbin;
      sc = dupArray(a.lpbin, a.cValues, sizeof(SBinary), &p);
      dst->Value.MVbin.lpbin = static_cast<SBinary*>(p);
      // The descriptors are duplicated first, then each blob. The loop stops at the first failed
      // allocation, and empty or null entries come out with cb 0 and null lpb.
      for (ULONG i = 0; sc == S_OK && a.lpbin && i < a.cValues; ++i) {
        void* q = nullptr;
        if (a.lpbin[i].cb && a.lpbin[i].lpb) {
          sc = dupBytes(a.lpbin[i].lpb, a.lpbin[i].cb, &q);
        } else {
          dst->Value.MVbin.lpbin[i].cb = 0;
        }
        dst->Value.MVbin.lpbin[i].lpb = static_cast<LPBYTE>(q);
      }
      break;
    }
    case PT_MV_STRING8: {
      const SLPSTRArray& a = src->Value.MVszA;
      sc = dupArray(a.lppszA, a.cValues, sizeof(LPSTR), &p);
      dst->Value.MVszA.lppszA = static_cast<LPSTR*>(p);
      // Null strings in the array stay null in the copy.
      for (ULONG i = 0; sc == S_OK && a.lppszA && i < a.cValues; ++i) {
        void* q = nullptr;
        if (a.lppszA[i]) sc = dupBytes(a.lppszA[i], std::strlen(a.lppszA[i]) + 1, &q);
        dst->Value.MVszA.lppszA[i] = static_cast<LPSTR>(q);
      }
      break;
    }
    case PT_MV_UNICODE: {
      const SWStringArray& a = src->Value.MVszW;
      sc = dupArray(a.lppszW, a.cValues, sizeof(LPWSTR), &p);
      dst->Value.MVszW.lppszW = static_cast<LPWSTR*>(p);
      for (ULONG i = 0; sc == S_OK && a.lppszW && i < a.cValues; ++i) {
        void* q = nullptr;
        if (a.lppszW[i]) sc = dupBytes(a.lppszW[i], (WideLen(a.lppszW[i]) + 1) * sizeof(WCHAR), &q);
        dst->Value.MVszW.lppszW[i] = static_cast<LPWSTR>(q);
      }
      break;
    }
    default:
      break;  // the value lives in the SPropValue itself
  }
  return sc;
}

}  // namespace

namespace mapi {

// Compares types after dropping MV_INSTANCE. They match when equal, or when both are single-valued
// or both multi-valued and one is PT_STRING8 and the other PT_UNICODE. For example, PT_MV_STRING8
// matches PT_MV_UNICODE, but PT_STRING8 does not match PT_MV_UNICODE.
bool SameKind(ULONG a, ULONG b) {
  a &= ~MV_INSTANCE;
  b &= ~MV_INSTANCE;
  if (a == b) return true;
  ULONG mv = a & MV_FLAG;
  if ((b & MV_FLAG) != mv) return false;
  ULONG x = a & ~MV_FLAG, y = b & ~MV_FLAG;
  return (x == PT_STRING8 && y == PT_UNICODE) || (x == PT_UNICODE && y == PT_STRING8);
}

// Keeps one tag per ID and kind. An exact duplicate is ignored, and for a string column the
// PT_UNICODE form wins: a listed PT_STRING8 is replaced by an added PT_UNICODE, while the reverse
// leaves the list unchanged.
void AddColumn(std::vector<ULONG>& columns, ULONG tag) {
  for (ULONG& have : columns) {
    if (have == tag) return;
    if (PROP_ID(have) != PROP_ID(tag) || !SameKind(PROP_TYPE(have), PROP_TYPE(tag))) continue;
    if ((PROP_TYPE(tag) & ~(MV_FLAG | MV_INSTANCE)) == PT_UNICODE) have = tag;
    return;
  }
  columns.push_back(tag);
}

// Returns the extra bytes a flat copy of v needs beyond the SPropValue itself, with each block
// rounded by Align8 exactly as ScCopyProps advances, so the two must change together. For example,
// PT_STRING8 "abc" needs 4 bytes and counts as 8.
ULONG ValueStorageSize(const SPropValue& v) {
  size_t total = 0;
  auto strA = [](const char* s) { return s ? Align8(std::strlen(s) + 1) : 0; };
  auto strW = [](const WCHAR* s) { return s ? Align8((WideLen(s) + 1) * sizeof(WCHAR)) : 0; };
  switch (PROP_TYPE(v.ulPropTag) & ~MV_INSTANCE) {
    case PT_STRING8: total = strA(v.Value.lpszA); break;
    case PT_UNICODE: total = strW(v.Value.lpszW); break;
    case PT_CLSID: total = v.Value.lpguid ? Align8(sizeof(GUID)) : 0; break;
    case PT_BINARY: total = (v.Value.bin.cb && v.Value.bin.lpb) ? Align8(v.Value.bin.cb) : 0; break;
    case PT_MV_I2: total = v.Value.MVi.lpi ? Align8(size_t{v.Value.MVi.cValues} * sizeof(SHORT)) : 0; break;
    // The 4-byte element types are read through MVl and the 8-byte types below through MVdbl,
    // since the count and pointer sit at the same place in each of these union members.
    case PT_MV_LONG: case PT_MV_R4:
      total = v.Value.MVl.lpl ? Align8(size_t{v.Value.MVl.cValues} * 4) : 0;
      break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME: case PT_MV_CURRENCY: case PT_MV_SYSTIME: case PT_MV_I8:
      total = v.Value.MVdbl.lpdbl ? Align8(size_t{v.Value.MVdbl.cValues} * 8) : 0;
      break;
    case PT_MV_CLSID: total = v.Value.MVguid.lpguid ? Align8(size_t{v.Value.MVguid.cValues} * sizeof(GUID)) : 0; break;
    case PT_MV_BINARY:
      // Blobs with zero size or a null pointer add nothing, matching CopyValue, which allocates no
      // storage for them.
      if (v.Value.MVbin.lpbin) {
        total = Align8(size_t{v.Value.MVbin.cValues} * sizeof(SBinary));
        for (ULONG i = 0; i < v.Value.MVbin.cValues; ++i)
          if (v.Value.MVbin.lpbin[i].cb && v.Value.MVbin.lpbin[i].lpb) total += Align8(v.Value.MVbin.lpbin[i].cb);
      }
      break;
    case PT_MV_STRING8:
      if (v.Value.MVszA.lppszA) {
        total = Align8(size_t{v.Value.MVszA.cValues} * sizeof(LPSTR));
        for (ULONG i = 0; i < v.Value.MVszA.cValues; ++i) total += strA(v.Value.MVszA.lppszA[i]);
      }
      break;
    case PT_MV_UNICODE:
      if (v.Value.MVszW.lppszW) {
        total = Align8(size_t{v.Value.MVszW.cValues} * sizeof(LPWSTR));
        for (ULONG i = 0; i < v.Value.MVszW.cValues; ++i) total += strW(v.Value.MVszW.lppszW[i]);
      }
      break;
    default: break;
  }
  return static_cast<ULONG>(total);
}

// Builds dst in the requested type from a stored value, with all storage chained to parent through
// more.
HRESULT CopyValueAs(const SPropValue& stored, ULONG wantTag, ULONG flags, LPALLOCATEMORE more, LPVOID parent,
                    SPropValue* dst) {
  ULONG have = PROP_TYPE(stored.ulPropTag), want = PROP_TYPE(wantTag);
  // PT_UNSPECIFIED resolves to the stored type, except that PT_STRING8 becomes PT_UNICODE under
  // MAPI_UNICODE. A stored PT_UNICODE value stays PT_UNICODE either way.
  if (want == PT_UNSPECIFIED) want = (have == PT_STRING8 && (flags & MAPI_UNICODE)) ? PT_UNICODE : have;
  // When the types are the same, the result is a plain deep copy that keeps the stored tag.
  if (want == have) return PropCopyMore(dst, const_cast<SPropValue*>(&stored), more, parent);
  dst->ulPropTag = PROP_TAG(want, PROP_ID(stored.ulPropTag));
  dst->dwAlignPad = 0;
  // A null source string converts as empty, and the copied result always includes its terminator.
  if (want == PT_UNICODE && have == PT_STRING8) {
    std::u16string w = AnsiToUtf16(stored.Value.lpszA ? stored.Value.lpszA : "");
    void* p = nullptr;
    HRESULT hr = more(static_cast<ULONG>((w.size() + 1) * sizeof(WCHAR)), parent, &p);
    if (FAILED(hr)) return hr;
    std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    dst->Value.lpszW = static_cast<LPWSTR>(p);
    return S_OK;
  }
  if (want == PT_STRING8 && have == PT_UNICODE) {
    std::string a = Utf16ToAnsi(stored.Value.lpszW ? std::u16string_view(stored.Value.lpszW) : std::u16string_view());
    void* p = nullptr;
    HRESULT hr = more(static_cast<ULONG>(a.size() + 1), parent, &p);
    if (FAILED(hr)) return hr;
    std::memcpy(p, a.c_str(), a.size() + 1);
    dst->Value.lpszA = static_cast<LPSTR>(p);
    return S_OK;
  }
  // Any other mismatch, such as asking for PT_LONG from a PT_BINARY value, yields a PT_ERROR slot
  // and the warning code instead of a failure, so callers filling arrays can keep going.
  dst->ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(wantTag));
  dst->Value.err = MAPI_E_NOT_FOUND;
  return MAPI_W_ERRORS_RETURNED;
}

// Returns the first entry with the tag's ID and a compatible type: PT_UNSPECIFIED accepts any
// type, and the two string types accept each other. An error entry for the ID ends the search with
// null, while an entry of an unrelated type is skipped.
const SPropValue* FindProp(const SPropValue* props, ULONG cValues, ULONG ulPropTag) {
  if (!props) return nullptr;
  ULONG id = PROP_ID(ulPropTag);
  ULONG type = PROP_TYPE(ulPropTag) & ~MV_INSTANCE;
  for (ULONG i = 0; i < cValues; ++i) {
    if (PROP_ID(props[i].ulPropTag) != id) continue;
    ULONG have = PROP_TYPE(props[i].ulPropTag) & ~MV_INSTANCE;
    if (have == PT_ERROR) return nullptr;
    if (type == PT_UNSPECIFIED || SameKind(have, type)) return &props[i];
  }
  return nullptr;
}

}  // namespace mapi

// Deep-copies one value into dest, chaining every block to lpvObject through lpfAllocMore.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc, LPALLOCATEMORE lpfAllocMore,
                   LPVOID lpvObject) {
  if (!lpSPropValueDest || !lpSPropValueSrc || !lpfAllocMore) return MAPI_E_INVALID_PARAMETER;
  // The value may be a copy of a union that still points at the source; work on a local.
  SPropValue src = *lpSPropValueSrc;
  return CopyValue(lpSPropValueDest, &src, [&](size_t cb) -> void* {
    void* p = nullptr;
    // A size above 32 bits, or any allocator result other than S_OK, makes the block null, which
    // CopyValue reports as MAPI_E_NOT_ENOUGH_MEMORY.
    if (cb > 0xFFFFFFFFu || lpfAllocMore(static_cast<ULONG>(cb), lpvObject, &p) != S_OK) return nullptr;
    return p;
  });
}

// Sizes one flat buffer: the SPropValue array rounded to 8, followed by every value's storage. For
// example, a PT_STRING8 "abc" plus a PT_LONG need Align8(2 * sizeof(SPropValue)) + 8 bytes. Zero
// values give zero.
SCODE ScCountProps(int cValues, LPSPropValue lpPropArray, ULONG* lpcb) {
  if (cValues < 0 || (cValues > 0 && !lpPropArray)) return MAPI_E_INVALID_PARAMETER;
  size_t total = Align8(sizeof(SPropValue) * static_cast<size_t>(cValues));
  for (int i = 0; i < cValues; ++i) total += mapi::ValueStorageSize(lpPropArray[i]);
  if (total > 0xFFFFFFFFu) return MAPI_E_TOO_BIG;
  if (lpcb) *lpcb = static_cast<ULONG>(total);
  return S_OK;
}

// Lays the values at the start of lpvDst and hands out storage by bumping next, so lpvDst must
// hold at least the size ScCountProps reports for the same values.
SCODE ScCopyProps(int cValues, LPSPropValue lpPropArray, LPVOID lpvDst, ULONG* lpcb) {
  if (cValues < 0 || (cValues > 0 && !lpPropArray) || !lpvDst) return MAPI_E_INVALID_PARAMETER;
  auto* out = static_cast<SPropValue*>(lpvDst);
  char* next = static_cast<char*>(lpvDst) + Align8(sizeof(SPropValue) * static_cast<size_t>(cValues));
  for (int i = 0; i < cValues; ++i) {
    SPropValue src = lpPropArray[i];
    CopyValue(&out[i], &src, [&](size_t cb) -> void* {
      char* p = next;
      next += Align8(cb);
      return p;
    });
  }
  // lpcb receives the bytes actually used, which equals the ScCountProps total for the same
  // values.
  if (lpcb) *lpcb = static_cast<ULONG>(next - static_cast<char*>(lpvDst));
  return S_OK;
}

// Makes a self-contained copy that a single MAPIFreeBuffer releases; PropertyBag::SetProps stores
// its values this way.
SCODE ScDupPropset(int cValues, LPSPropValue lpPropArray, LPALLOCATEBUFFER lpAllocateBuffer,
                   LPSPropValue* lppPropArray) {
  if (!lppPropArray || !lpAllocateBuffer) return MAPI_E_INVALID_PARAMETER;
  *lppPropArray = nullptr;
  ULONG cb = 0;
  SCODE sc = ScCountProps(cValues, lpPropArray, &cb);
  if (sc != S_OK) return sc;
  void* p = nullptr;
  // At least one byte is allocated so that zero values still produce a buffer the caller can free.
  sc = lpAllocateBuffer(cb ? cb : 1, &p);
  if (sc != S_OK) return sc;
  if (cValues > 0) ScCopyProps(cValues, lpPropArray, p, nullptr);
  *lppPropArray = static_cast<LPSPropValue>(p);
  return S_OK;
}

// Counts only the value's data bytes, not the SPropValue or any descriptor array. Strings include
// their terminator, null strings count 0, and unlisted types such as PT_NULL count 0. For example,
// a PT_MV_I2 with three values gives 6.
ULONG UlPropSize(LPSPropValue v) {
  if (!v) return 0;
  switch (PROP_TYPE(v->ulPropTag) & ~MV_INSTANCE) {
    case PT_I2: return sizeof(SHORT);
    case PT_LONG: case PT_ERROR: return sizeof(LONG);
    case PT_R4: return sizeof(float);
    case PT_DOUBLE: case PT_APPTIME: return sizeof(double);
    case PT_CURRENCY: case PT_I8: case PT_SYSTIME: return 8;
    case PT_BOOLEAN: return sizeof(unsigned short);
    case PT_CLSID: return sizeof(GUID);
    case PT_STRING8: return v->Value.lpszA ? static_cast<ULONG>(std::strlen(v->Value.lpszA) + 1) : 0;
    case PT_UNICODE: return v->Value.lpszW ? static_cast<ULONG>((WideLen(v->Value.lpszW) + 1) * sizeof(WCHAR)) : 0;
    case PT_BINARY: return v->Value.bin.cb;
    case PT_MV_I2: return v->Value.MVi.cValues * sizeof(SHORT);
    case PT_MV_LONG: case PT_MV_R4: return v->Value.MVl.cValues * 4;
    case PT_MV_DOUBLE: case PT_MV_APPTIME: case PT_MV_CURRENCY: case PT_MV_SYSTIME: case PT_MV_I8:
      return v->Value.MVl.cValues * 8;
    case PT_MV_CLSID: return v->Value.MVguid.cValues * sizeof(GUID);
    case PT_MV_BINARY: {
      ULONG n = 0;
      for (ULONG i = 0; v->Value.MVbin.lpbin && i < v->Value.MVbin.cValues; ++i) n += v->Value.MVbin.lpbin[i].cb;
      return n;
    }
    case PT_MV_STRING8: {
      ULONG n = 0;
      for (ULONG i = 0; v->Value.MVszA.lppszA && i < v->Value.MVszA.cValues; ++i)
        if (v->Value.MVszA.lppszA[i]) n += static_cast<ULONG>(std::strlen(v->Value.MVszA.lppszA[i]) + 1);
      return n;
    }
    case PT_MV_UNICODE: {
      ULONG n = 0;
      for (ULONG i = 0; v->Value.MVszW.lppszW && i < v->Value.MVszW.cValues; ++i)
        if (v->Value.MVszW.lppszW[i]) n += static_cast<ULONG>((WideLen(v->Value.MVszW.lppszW[i]) + 1) * sizeof(WCHAR));
      return n;
    }
    default: return 0;
  }
}

// Matches the exact tag, or only the ID when the wanted type is PT_UNSPECIFIED. Unlike
// mapi::FindProp, it does not pair PT_STRING8 with PT_UNICODE and returns PT_ERROR entries like
// any other.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
  if (!lpPropArray) return nullptr;
  for (ULONG i = 0; i < cValues; ++i) {
    ULONG tag = lpPropArray[i].ulPropTag;
    if (tag == ulPropTag || (PROP_TYPE(ulPropTag) == PT_UNSPECIFIED && PROP_ID(tag) == PROP_ID(ulPropTag)))
      return &lpPropArray[i];
  }
  return nullptr;
}

// On success *lppProp is the GetProps buffer itself, which the caller frees with MAPIFreeBuffer.
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  if (!lpMapiProp || !lppProp) return MAPI_E_INVALID_PARAMETER;
  *lppProp = nullptr;
  SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
  // A warning such as MAPI_W_ERRORS_RETURNED does not count as FAILED, so a missing property
  // reaches the PT_ERROR check below.
  if (FAILED(hr)) return hr;
  if (!values || count != 1) {
    MAPIFreeBuffer(values);
    return MAPI_E_NOT_FOUND;
  }
  if (PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
    HRESULT err = values[0].Value.err;
    MAPIFreeBuffer(values);
    // A non-failing code stored in the error slot is still reported as MAPI_E_NOT_FOUND.
    return FAILED(err) ? err : MAPI_E_NOT_FOUND;
  }
  *lppProp = values;
  return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  if (!lpMapiProp || !lpProp) return MAPI_E_INVALID_PARAMETER;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
  // The first problem's code becomes the result, so a rejected value fails the call even though
  // SetProps itself succeeded.
  if (SUCCEEDED(hr) && problems && problems->cProblem > 0) hr = problems->aProblem[0].scode;
  MAPIFreeBuffer(problems);
  return hr;
}

BOOL FPropExists(LPMAPIPROP lpMapiProp, ULONG ulPropTag) {
  LPSPropValue v = nullptr;
  HRESULT hr = HrGetOneProp(lpMapiProp, ulPropTag, &v);
  MAPIFreeBuffer(v);
  // Any result other than S_OK, including a type that cannot be converted, counts as absent.
  return hr == S_OK ? TRUE : FALSE;
}

BOOL FPropCompareProp(LPSPropValue a, ULONG ulRelOp, LPSPropValue b) {
  if (!a || !b) return FALSE;
  // The types must be identical, so a PT_STRING8 value and a PT_UNICODE value never compare here.
  // The ordering itself comes from mapi::CompareValues.
  if (PROP_TYPE(a->ulPropTag) != PROP_TYPE(b->ulPropTag)) return FALSE;
  return mapi::RelopHolds(ulRelOp, mapi::CompareValues(*a, *b, false)) ? TRUE : FALSE;
}

LONG LPropCompareProp(LPSPropValue a, LPSPropValue b) {
  // A null argument compares as equal.
  if (!a || !b) return 0;
  return mapi::CompareValues(*a, *b, false);
}

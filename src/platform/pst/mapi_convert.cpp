/*
 * Moves property values between the store's own Prop form and MAPI SPropValue memory, and maps
 * data-layer exceptions to MAPI results. toSPropValue copies a Prop into caller memory chained
 * with MAPIAllocateMore, first passing it through coerce when another string width is asked for.
 * fromSPropValue goes the other way: it copies caller values into owned strings, with multi-valued
 * numbers packed as little-endian bytes. readLe/writeLe and the float helpers define that byte
 * layout, so both directions must use them. The remaining functions build MAPI arrays, FILETIME
 * stamps and simple Props.
 */
#include "platform/pst/mapi_convert.h"

#include <chrono>
#include <cstring>
#include <new>

#include "platform/mapi/mapiutil.h"

namespace pst {

namespace {

// Allocates n bytes chained to parent, so freeing parent frees this block too. A request of zero
// becomes one byte, which gives an empty string or an empty array a non-null pointer.
template <class T>
HRESULT allocMore(std::size_t n, void* parent, T** out) {
  *out = nullptr;
  if (n == 0) n = 1;
  return MAPIAllocateMore(static_cast<ULONG>(n), parent, reinterpret_cast<void**>(out));
}

// Reads up to 8 bytes as a little-endian integer; shorter input fills only the low bytes, so
// "\x01\x02" gives 0x0201 and an empty string gives 0.
std::uint64_t readLe(const std::string& b) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < b.size() && k < 8; ++k) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[k])) << (8 * k);
  return v;
}

// Writes the low n bytes of v, least significant first; writeLe(0x0201, 2) gives "\x01\x02", the
// inverse of readLe.
std::string writeLe(std::uint64_t v, std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return b;
}

// Doubles and floats are kept as their IEEE bit patterns in little-endian order, copied through
// memcpy to avoid aliasing the value.
std::string doubleBytes(double d) {
  std::uint64_t v;
  std::memcpy(&v, &d, 8);
  return writeLe(v, 8);
}
double bytesDouble(const std::string& b) {
  std::uint64_t v = readLe(b);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}
std::string floatBytes(float f) {
  std::uint32_t v;
  std::memcpy(&v, &f, 4);
  return writeLe(v, 4);
}
float bytesFloat(const std::string& b) {
  // Only the low 4 bytes matter here, so a longer element is cut to its first four bytes.
  auto v = static_cast<std::uint32_t>(readLe(b));
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// Copies the text plus a terminating NUL. An embedded NUL in s ends the string as MAPI sees it.
HRESULT copyString8(const std::string& s, void* parent, LPSTR* out) {
  char* p = nullptr;
  if (HRESULT hr = allocMore(s.size() + 1, parent, &p); FAILED(hr)) return hr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  *out = p;
  return S_OK;
}

// le holds UTF-16LE bytes. Each pair becomes one WCHAR, low byte first, and an odd trailing byte
// is dropped by the division.
HRESULT copyUnicode(const std::string& le, void* parent, LPWSTR* out) {
  const std::size_t n = le.size() / 2;
  WCHAR* p = nullptr;
  if (HRESULT hr = allocMore((n + 1) * sizeof(WCHAR), parent, &p); FAILED(hr)) return hr;
  for (std::size_t k = 0; k < n; ++k)
    p[k] = static_cast<WCHAR>(static_cast<std::uint8_t>(le[2 * k]) | (static_cast<std::uint8_t>(le[2 * k + 1]) << 8));
  p[n] = 0;
  *out = p;
  return S_OK;
}

// An empty binary gets a null lpb with cb 0 and no allocation.
HRESULT copyBinary(const std::string& b, void* parent, SBinary& out) {
  out.cb = static_cast<ULONG>(b.size());
  out.lpb = nullptr;
  if (b.empty()) return S_OK;
  BYTE* p = nullptr;
  if (HRESULT hr = allocMore(b.size(), parent, &p); FAILED(hr)) return hr;
  std::memcpy(p, b.data(), b.size());
  out.lpb = p;
  return S_OK;
}

// Fills a multi-valued array: its count, its elements chained to parent, each through elem.
template <class T, class F>
HRESULT fillMv(ULONG& count, T*& elems, const std::vector<std::string>& mv, void* parent, F&& elem) {
  // The count is set before the allocation, so on failure the caller sees a count without usable
  // elements. The element array is chained to parent and each element's own memory is chained
  // there too. The loop stops at the first failing element.
  count = static_cast<ULONG>(mv.size());
  HRESULT hr = allocMore(mv.size() * sizeof(T), parent, &elems);
  for (std::size_t k = 0; SUCCEEDED(hr) && k < mv.size(); ++k) hr = elem(mv[k], elems[k]);
  return hr;
}

// Length of a NUL-terminated wide string; s must not be null.
std::size_t wlen(const WCHAR* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// system_clock counts from 1970. Multiplying microseconds by 10 gives 100-nanosecond ticks, and
// adding the constant moves the origin to the FILETIME epoch.
std::int64_t nowFiletime() {
  using namespace std::chrono;
  auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return since1970 * 10 + 116444736000000000LL;
}

Prop makeLong(std::uint32_t tag, std::int64_t v) {
  Prop p;
  p.tag = tag;
  p.i = v;
  return p;
}
Prop makeBinary(std::uint32_t tag, std::string bytes) {
  Prop p;
  p.tag = tag;
  p.b = std::move(bytes);
  return p;
}
Prop makeString8(std::uint32_t tag, std::string text) {
  Prop p;
  p.tag = tag;
  p.b = std::move(text);
  return p;
}

// The returned Prop always carries wantTag's id. With PT_UNSPECIFIED or a matching type it keeps
// the stored type unchanged. Only string↔unicode conversions, single or multi-valued, are
// attempted; every other mismatch gives nothing. Example: a PT_UNICODE value asked as PT_STRING8
// is narrowed with utf16leToAnsi.
std::optional<Prop> coerce(const Prop& stored, std::uint32_t wantTag) {
  ULONG want = PROP_TYPE(wantTag);
  ULONG have = PROP_TYPE(stored.tag);
  Prop out = stored;
  out.tag = PROP_TAG(have, PROP_ID(wantTag));
  if (want == PT_UNSPECIFIED || want == have) return out;
  out.tag = PROP_TAG(want, PROP_ID(wantTag));
  if (want == PT_STRING8 && have == PT_UNICODE) {
    out.b = utf16leToAnsi(stored.b);
    return out;
  }
  if (want == PT_UNICODE && have == PT_STRING8) {
    out.b = ansiToUtf16le(stored.b);
    return out;
  }
  if (want == PT_MV_STRING8 && have == PT_MV_UNICODE) {
    for (auto& e : out.mv) e = utf16leToAnsi(e);
    return out;
  }
  if (want == PT_MV_UNICODE && have == PT_MV_STRING8) {
    for (auto& e : out.mv) e = ansiToUtf16le(e);
    return out;
  }
  return std::nullopt;
}

// A type mismatch that coerce cannot bridge is not a failure: the slot becomes PT_ERROR with
// MAPI_E_NOT_FOUND, and S_OK is returned, as a GetProps cell would report it.
HRESULT toSPropValue(const Prop& p, std::uint32_t wantTag, SPropValue& dst, void* parent) {
  // A value read in its own type is read where it lies: a large body is copied once, into
  // the caller's memory.
  const ULONG want = PROP_TYPE(wantTag);
  std::optional<Prop> c;
  if (want != PT_UNSPECIFIED && want != PROP_TYPE(p.tag)) {
    c = coerce(p, wantTag);
    if (!c) {
      dst.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(wantTag));
      dst.Value.err = MAPI_E_NOT_FOUND;
      return S_OK;
    }
  }
  const Prop& v = c ? *c : p;
  // Without coercion the tag keeps the stored type under the requested id, so a PT_UNSPECIFIED
  // request comes back with the real type.
  dst.ulPropTag = c ? v.tag : PROP_TAG(PROP_TYPE(p.tag), PROP_ID(wantTag));
  dst.dwAlignPad = 0;
  HRESULT hr = S_OK;
  switch (PROP_TYPE(v.tag)) {
    case PT_I2: dst.Value.i = static_cast<short>(v.i); break;
    case PT_LONG: dst.Value.l = static_cast<LONG>(v.i); break;
    case PT_BOOLEAN: dst.Value.b = static_cast<unsigned short>(v.i != 0); break;
    case PT_FLOAT: dst.Value.flt = static_cast<float>(v.d); break;
    case PT_DOUBLE: dst.Value.dbl = v.d; break;
    case PT_APPTIME: dst.Value.at = v.d; break;
    case PT_CURRENCY: dst.Value.cur.int64 = v.i; break;
    case PT_I8: dst.Value.li.QuadPart = v.i; break;
    // The 64-bit tick count is split into the FILETIME halves; fromSPropValue joins them back in
    // the same order.
    case PT_SYSTIME: {
      auto u = static_cast<std::uint64_t>(v.i);
      dst.Value.ft.dwLowDateTime = static_cast<DWORD>(u & 0xFFFFFFFFu);
      dst.Value.ft.dwHighDateTime = static_cast<DWORD>(u >> 32);
      break;
    }
    case PT_STRING8: hr = copyString8(v.b, parent, &dst.Value.lpszA); break;
    case PT_UNICODE: hr = copyUnicode(v.b, parent, &dst.Value.lpszW); break;
    case PT_BINARY: hr = copyBinary(v.b, parent, dst.Value.bin); break;
    case PT_CLSID: {
      GUID* g = nullptr;
      hr = allocMore(sizeof(GUID), parent, &g);
      if (SUCCEEDED(hr)) {
        // A stored GUID shorter than 16 bytes leaves the rest of the allocation as
        // MAPIAllocateMore returned it.
        std::memcpy(g, v.b.data(), std::min<std::size_t>(16, v.b.size()));
        dst.Value.lpguid = g;
      }
      break;
    }
    case PT_MV_STRING8:
      hr = fillMv(dst.Value.MVszA.cValues, dst.Value.MVszA.lppszA, v.mv, parent,
                  [&](const std::string& e, LPSTR& out) { return copyString8(e, parent, &out); });
      break;
    case PT_MV_UNICODE:
      hr = fillMv(dst.Value.MVszW.cValues, dst.Value.MVszW.lppszW, v.mv, parent,
                  [&](const std::string& e, LPWSTR& out) { return copyUnicode(e, parent, &out); });
      break;
    case PT_MV_BINARY:
      hr = fillMv(dst.Value.MVbin.cValues, dst.Value.MVbin.lpbin, v.mv, parent,
                  [&](const std::string& e, SBinary& out) { return copyBinary(e, parent, out); });
      break;
    case PT_MV_CLSID:
      hr = fillMv(dst.Value.MVguid.cValues, dst.Value.MVguid.lpguid, v.mv, parent, [](const std::string& e, GUID& out) {
        std::memcpy(&out, e.data(), 16);
        return S_OK;
      });
      break;
    case PT_MV_I2:
      hr = fillMv(dst.Value.MVi.cValues, dst.Value.MVi.lpi, v.mv, parent,
                  [](const std::string& e, SHORT& out) { return out = static_cast<SHORT>(readLe(e)), S_OK; });
      break;
    case PT_MV_LONG:
      hr = fillMv(dst.Value.MVl.cValues, dst.Value.MVl.lpl, v.mv, parent,
                  [](const std::string& e, LONG& out) { return out = static_cast<LONG>(readLe(e)), S_OK; });
      break;
    case PT_MV_R4:
      hr = fillMv(dst.Value.MVflt.cValues, dst.Value.MVflt.lpflt, v.mv, parent,
                  [](const std::string& e, float& out) { return out = bytesFloat(e), S_OK; });
      break;
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME:
      hr = fillMv(dst.Value.MVdbl.cValues, dst.Value.MVdbl.lpdbl, v.mv, parent,
                  [](const std::string& e, double& out) { return out = bytesDouble(e), S_OK; });
      break;
    case PT_MV_CURRENCY:
    case PT_MV_I8:
    case PT_MV_SYSTIME:
      // The three share the 8-byte layout of LARGE_INTEGER.
      hr = fillMv(dst.Value.MVli.cValues, dst.Value.MVli.lpli, v.mv, parent, [](const std::string& e, LARGE_INTEGER& out) {
        return out.QuadPart = static_cast<std::int64_t>(readLe(e)), S_OK;
      });
      break;
    // A stored type with no MAPI layout here gives an error cell, while hr stays S_OK.
    default:
      dst.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(wantTag));
      dst.Value.err = MAPI_E_NOT_FOUND;
  }
  return hr;
}

// out is reset first, so a false return leaves no value from an earlier call in it. MV_INSTANCE is
// dropped from the tag, so a value read from a multi-valued instance column is stored under the
// plain multi-valued tag.
bool fromSPropValue(const SPropValue& v, Prop& out) {
  out = Prop{};
  out.tag = v.ulPropTag & ~MV_INSTANCE;
  ULONG type = PROP_TYPE(out.tag);
  // The element arrays of every multi-valued form sit where MVl has its pointer; a count
  // without elements is a value the caller never built.
  if ((type & MV_FLAG) && v.Value.MVl.cValues && !v.Value.MVl.lpl) return false;
  auto mv = [&out](ULONG n, auto&& elem) {
    out.mv.reserve(n);
    for (ULONG k = 0; k < n; ++k) out.mv.push_back(elem(k));
  };
  switch (type) {
    case PT_I2: out.i = v.Value.i; break;
    case PT_LONG: out.i = v.Value.l; break;
    case PT_BOOLEAN: out.i = v.Value.b != 0; break;
    case PT_FLOAT: out.d = v.Value.flt; break;
    case PT_DOUBLE: out.d = v.Value.dbl; break;
    case PT_APPTIME: out.d = v.Value.at; break;
    case PT_CURRENCY: out.i = v.Value.cur.int64; break;
    case PT_I8: out.i = v.Value.li.QuadPart; break;
    case PT_SYSTIME:
      out.i = static_cast<std::int64_t>((static_cast<std::uint64_t>(v.Value.ft.dwHighDateTime) << 32) | v.Value.ft.dwLowDateTime);
      break;
    // A null string pointer becomes an empty text rather than a failure.
    case PT_STRING8: out.b = v.Value.lpszA ? v.Value.lpszA : ""; break;
    case PT_UNICODE:
      out.b = v.Value.lpszW ? u16ToBytes(std::u16string_view(v.Value.lpszW, wlen(v.Value.lpszW))) : std::string();
      break;
    case PT_BINARY:
      // A non-zero count with no bytes is refused; cb 0 with a null pointer gives an empty binary.
      if (v.Value.bin.cb && !v.Value.bin.lpb) return false;
      out.b.assign(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
      break;
    case PT_CLSID:
      if (!v.Value.lpguid) return false;
      out.b.assign(reinterpret_cast<const char*>(v.Value.lpguid), 16);
      break;
    case PT_MV_STRING8:
      mv(v.Value.MVszA.cValues, [&](ULONG k) { return std::string(v.Value.MVszA.lppszA[k] ? v.Value.MVszA.lppszA[k] : ""); });
      break;
    case PT_MV_UNICODE:
      mv(v.Value.MVszW.cValues, [&](ULONG k) {
        const WCHAR* s = v.Value.MVszW.lppszW[k];
        return s ? u16ToBytes(std::u16string_view(s, wlen(s))) : std::string();
      });
      break;
    case PT_MV_BINARY:
      mv(v.Value.MVbin.cValues, [&](ULONG k) {
        const SBinary& b = v.Value.MVbin.lpbin[k];
        // A null element pointer gives an empty element whatever its count says.
        return std::string(reinterpret_cast<const char*>(b.lpb), b.lpb ? b.cb : 0);
      });
      break;
    case PT_MV_CLSID:
      mv(v.Value.MVguid.cValues,
         [&](ULONG k) { return std::string(reinterpret_cast<const char*>(&v.Value.MVguid.lpguid[k]), 16); });
      break;
    case PT_MV_I2:
      // Multi-valued numbers are stored as fixed-width little-endian bytes: 2 for I2, 4 for LONG,
      // 8 for 64-bit types. toSPropValue reads them back with readLe.
      mv(v.Value.MVi.cValues, [&](ULONG k) { return writeLe(static_cast<std::uint16_t>(v.Value.MVi.lpi[k]), 2); });
      break;
    case PT_MV_LONG:
      mv(v.Value.MVl.cValues, [&](ULONG k) { return writeLe(static_cast<std::uint32_t>(v.Value.MVl.lpl[k]), 4); });
      break;
    case PT_MV_R4:
      mv(v.Value.MVflt.cValues, [&](ULONG k) { return floatBytes(v.Value.MVflt.lpflt[k]); });
      break;
    case PT_MV_DOUBLE:
    case PT_MV_APPTIME:
      mv(v.Value.MVdbl.cValues, [&](ULONG k) { return doubleBytes(v.Value.MVdbl.lpdbl[k]); });
      break;
    case PT_MV_CURRENCY:
    case PT_MV_I8:
    case PT_MV_SYSTIME:
      mv(v.Value.MVli.cValues, [&](ULONG k) { return writeLe(static_cast<std::uint64_t>(v.Value.MVli.lpli[k].QuadPart), 8); });
      break;
    default:
      return false;
  }
  return true;
}

// Unlike the values, the array is its own MAPIAllocateBuffer root, which the caller frees with
// MAPIFreeBuffer.
HRESULT allocTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
  *out = nullptr;
  SPropTagArray* a = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())), reinterpret_cast<void**>(&a)); FAILED(hr))
    return hr;
  a->cValues = static_cast<ULONG>(tags.size());
  for (std::size_t k = 0; k < tags.size(); ++k) a->aulPropTag[k] = tags[k];
  *out = a;
  return S_OK;
}

// A null out means the caller wants no problem report. No problems gives a null array, so callers
// free only when something was reported.
HRESULT allocProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out) {
  if (!out) return S_OK;
  *out = nullptr;
  if (problems.empty()) return S_OK;
  SPropProblemArray* a = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropProblemArray(problems.size())), reinterpret_cast<void**>(&a));
      FAILED(hr))
    return hr;
  a->cProblem = static_cast<ULONG>(problems.size());
  for (std::size_t k = 0; k < problems.size(); ++k) a->aProblem[k] = problems[k];
  *out = a;
  return S_OK;
}

HRESULT hrFromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const DbError& d) {
    // SQLite extended result codes keep the primary code in the low byte, so masking maps every
    // extended variant with its base code.
    switch (d.code() & 0xFF) {
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
        return MAPI_E_CORRUPT_STORE;
      case SQLITE_FULL:
        return MAPI_E_NOT_ENOUGH_DISK;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return MAPI_E_BUSY;
      case SQLITE_IOERR:
        return MAPI_E_DISK_ERROR;
      case SQLITE_NOMEM:
        return MAPI_E_NOT_ENOUGH_MEMORY;
      case SQLITE_CANTOPEN:
      case SQLITE_NOTFOUND:
        return MAPI_E_NOT_FOUND;
      case SQLITE_READONLY:
      case SQLITE_PERM:
        return MAPI_E_NO_ACCESS;
      default:
        return MAPI_E_CALL_FAILED;
    }
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return MAPI_E_CALL_FAILED;
  }
}

}  // namespace pst

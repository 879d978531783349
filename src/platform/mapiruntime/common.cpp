/*
 * Holds the shared helpers: UIDs moved between 16-byte arrays, lower-case hex and byte strings;
 * owned property values built through the pst makers with the tag's type forced to match; row
 * lookups by property ID and type; and snapshot tables. MakeTable builds a dynamic table data
 * object through MakeTableData, puts each row into it and returns a view of it. AllocEntryId and
 * the UID helpers stand on their own and keep no state.
 */
#include "platform/mapiruntime/common.h"

#include <cctype>
#include <cstring>

#include "platform/com/guid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/local_store.h"
#include "platform/win/ascii.h"

namespace mapirt {

// Throws rather than return a UID that was never filled in.
Uid NewUid() {
  GUID g;
  if (CoCreateGuid(&g) != S_OK) throw std::runtime_error("no randomness for a new UID");
  return UidFromBytes(&g);
}

// Each byte becomes two digits, high nibble first: 0xA3 gives "a3", so a UID always gives 32
// characters.
std::string UidHex(const Uid& uid) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (BYTE b : uid) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// Requires exactly 32 characters and accepts either case. The pair "0F" gives 0*16+0 = 0, then
// 0*16+15 = 15. Any other character rejects the whole string.
std::optional<Uid> UidFromHex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uid u{};
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      char c = AsciiLower(hex[2 * i + k]);
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    u[i] = static_cast<BYTE>(v);
  }
  return u;
}

// The caller must supply at least 16 readable bytes.
Uid UidFromBytes(const void* bytes) {
  Uid u;
  std::memcpy(u.data(), bytes, 16);
  return u;
}

std::string UidBytes(const Uid& uid) { return std::string(reinterpret_cast<const char*>(uid.data()), 16); }

std::string Bytes(ULONG cb, const void* p) { return p && cb ? std::string(static_cast<const char*>(p), cb) : std::string(); }

// The tag's type is replaced, so any form of the tag may be passed; the stored value is always
// PT_STRING8.
Prop MakeString(ULONG tag, std::string text) { return pst::makeString8(CHANGE_PROP_TYPE(tag, PT_STRING8), std::move(text)); }
Prop MakeWide(ULONG tag, std::string_view utf8) {
  Prop p;
  p.tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  p.b = pst::utf8ToUtf16le(utf8);
  return p;
}
Prop MakeLong(ULONG tag, LONG value) { return pst::makeLong(CHANGE_PROP_TYPE(tag, PT_LONG), value); }
// A boolean is stored through makeLong as 1 or 0.
Prop MakeBool(ULONG tag, bool value) { return pst::makeLong(CHANGE_PROP_TYPE(tag, PT_BOOLEAN), value ? 1 : 0); }
Prop MakeBinary(ULONG tag, std::string bytes) { return pst::makeBinary(CHANGE_PROP_TYPE(tag, PT_BINARY), std::move(bytes)); }

// Returns the first value with the same property ID. A PT_UNSPECIFIED type in tag matches any
// stored type; any other type must match exactly.
const Prop* Find(const Row& row, ULONG tag) {
  for (const auto& p : row) {
    if (PROP_ID(p.tag) != PROP_ID(tag)) continue;
    ULONG want = PROP_TYPE(tag), have = PROP_TYPE(p.tag);
    if (want == PT_UNSPECIFIED || want == have) return &p;
  }
  return nullptr;
}

// Prefers the 8-bit value; a wide value with the same ID is converted to ANSI; neither gives "".
std::string StringOf(const Row& row, ULONG tag) {
  if (const Prop* p = Find(row, CHANGE_PROP_TYPE(tag, PT_STRING8))) return p->b;
  if (const Prop* p = Find(row, CHANGE_PROP_TYPE(tag, PT_UNICODE))) return pst::utf16leToAnsi(p->b);
  return {};
}

std::optional<LONG> LongOf(const Row& row, ULONG tag) {
  if (const Prop* p = Find(row, tag)) return static_cast<LONG>(p->i);
  return std::nullopt;
}

std::optional<std::string> BinaryOf(const Row& row, ULONG tag) {
  if (const Prop* p = Find(row, CHANGE_PROP_TYPE(tag, PT_BINARY))) return p->b;
  return std::nullopt;
}

// Matches on ID alone, so a PT_STRING8 value replaces a PT_UNICODE value of the same ID rather
// than sitting beside it.
void Put(Row& row, Prop value) {
  for (auto& p : row) {
    if (PROP_ID(p.tag) == PROP_ID(value.tag)) {
      p = std::move(value);
      return;
    }
  }
  row.push_back(std::move(value));
}

// With no columns given, the index column alone is used, so the tag array is never empty.
HRESULT MakeTableData(ULONG indexTag, const std::vector<ULONG>& columns, ComPtr<ITableData>* out) {
  std::vector<ULONG> cols = columns;
  if (cols.empty()) cols.push_back(indexTag);
  std::vector<char> buf(CbNewSPropTagArray(cols.size()));
  auto* tags = reinterpret_cast<LPSPropTagArray>(buf.data());
  tags->cValues = static_cast<ULONG>(cols.size());
  std::copy(cols.begin(), cols.end(), tags->aulPropTag);
  return CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                     TBLTYPE_DYNAMIC, indexTag, tags, out->Out());
}

// Any failing row stops the build and returns that error, with *out left null.
HRESULT MakeTable(ULONG indexTag, const std::vector<ULONG>& columns, const std::vector<Row>& rows,
                  LPMAPITABLE* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  ComPtr<ITableData> data;
  if (HRESULT hr = MakeTableData(indexTag, columns, &data); FAILED(hr)) return hr;
  for (const auto& r : rows)
    if (HRESULT hr = pst::putRow(data.get(), r); FAILED(hr)) return hr;
  return data->HrGetView(nullptr, nullptr, 0, out);
}

HRESULT AllocEntryId(std::string_view bytes, ULONG* cb, LPENTRYID* out) {
  if (!cb || !out) return MAPI_E_INVALID_PARAMETER;
  *cb = 0;
  *out = nullptr;
  void* p = nullptr;
  // Allocates at least one byte so that empty input still yields a buffer to free; *cb is still 0
  // then.
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(bytes.size() ? bytes.size() : 1), &p); FAILED(hr)) return hr;
  std::memcpy(p, bytes.data(), bytes.size());
  *cb = static_cast<ULONG>(bytes.size());
  *out = static_cast<LPENTRYID>(p);
  return S_OK;
}

}  // namespace mapirt

// Pieces shared by the MAPI runtime (profiles, sessions, the support object, the address
// book): UIDs, owned values, tables built from owned rows, small helpers over MAPI buffers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/pst/mapi_convert.h"
#include "platform/pst/prop_value.h"
#include "platform/win/ascii.h"

namespace mapirt {

using Uid = std::array<BYTE, 16>;
using pst::Prop;
using Row = std::vector<Prop>;

Uid NewUid();
// Lower-case hexadecimal, 32 digits.
std::string UidHex(const Uid& uid);
std::optional<Uid> UidFromHex(std::string_view hex);
Uid UidFromBytes(const void* bytes);
std::string UidBytes(const Uid& uid);
inline Uid ToUid(const MAPIUID& m) { return UidFromBytes(m.ab); }
inline MAPIUID ToMapiUid(const Uid& u) {
  MAPIUID m;
  std::copy(u.begin(), u.end(), m.ab);
  return m;
}


// Entry ID bytes as a string (null or empty: "").
std::string Bytes(ULONG cb, const void* p);
inline std::string Bytes(const SBinary& b) { return Bytes(b.cb, b.lpb); }

// Owned values.
Prop MakeString(ULONG tag, std::string text);  // PT_STRING8, ANSI bytes
Prop MakeWide(ULONG tag, std::string_view utf8);  // PT_UNICODE
Prop MakeLong(ULONG tag, LONG value);
Prop MakeBool(ULONG tag, bool value);
Prop MakeBinary(ULONG tag, std::string bytes);
// The value of tag in row (same ID and a matching type), or null.
const Prop* Find(const Row& row, ULONG tag);
std::string StringOf(const Row& row, ULONG tag);  // "" when missing
std::optional<LONG> LongOf(const Row& row, ULONG tag);
std::optional<std::string> BinaryOf(const Row& row, ULONG tag);
// Replaces or adds a value by property ID.
void Put(Row& row, Prop value);

// A table of the given rows, with the given columns shown first; rows are identified by the
// index column. The table keeps no link to the rows' source (a snapshot).
HRESULT MakeTable(ULONG indexTag, const std::vector<ULONG>& columns, const std::vector<Row>& rows,
                  LPMAPITABLE* out);
// A dynamic table data object with these columns (rows added with pst::putRow).
HRESULT MakeTableData(ULONG indexTag, const std::vector<ULONG>& columns, ComPtr<ITableData>* out);

// A new MAPI buffer holding bytes (callers free it with MAPIFreeBuffer).
HRESULT AllocEntryId(std::string_view bytes, ULONG* cb, LPENTRYID* out);
// The extended error out-parameter that nothing here fills: a null pointer.
inline HRESULT NoError(LPMAPIERROR* lpp) {
  if (!lpp) return MAPI_E_INVALID_PARAMETER;
  *lpp = nullptr;
  return S_OK;
}

// Answers QueryInterface for an object that a method hands out under a requested IID
// (null: the object's own interface).
template <class T>
HRESULT HandOut(const ComPtr<T>& obj, LPCIID iid, void** out) {
  if (!iid) {
    obj->AddRef();
    *out = obj.get();
    return S_OK;
  }
  return obj->QueryInterface(*iid, out);
}

}  // namespace mapirt

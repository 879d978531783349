// Typed single reads and writes, several reads at once and named properties.
#include <cstring>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace {

// One value read through HrGetOneProp into an owning holder.
HRESULT ReadOne(IMAPIProp* obj, ULONG tag, CMapiBuffer& out) {
  // A null object fails with MAPI_E_INVALID_PARAMETER before any MAPI call.
  if (!obj) return MAPI_E_INVALID_PARAMETER;
  return HrGetOneProp(obj, tag, out.OutProp());
}

HRESULT WriteOne(IMAPIProp* obj, SPropValue& value) {
  if (!obj) return MAPI_E_INVALID_PARAMETER;
  return HrSetOneProp(obj, &value);
}

// A 32-bit value written under a text tag would be taken for a pointer.
bool TakesPointer(ULONG tag) {
  ULONG type = PROP_TYPE(tag);
  // Types whose value field is a pointer, and any multi-valued type, since a 32-bit number in that
  // union slot would be read as an address.
  return type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_CLSID || (type & MV_FLAG);
}

HRESULT SetLongValue(IMAPIProp* obj, ULONG tag, LONG value) {
  // Rejected with MAPI_E_INVALID_TYPE before anything is written.
  if (TakesPointer(tag)) return MAPI_E_INVALID_TYPE;
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return WriteOne(obj, v);
}

HRESULT SetTextValue(IMAPIProp* obj, ULONG tag, const char* text) {
  if (!text) return MAPI_E_INVALID_PARAMETER;
  // Only PT_STRING8 tags take 8-bit text; a PT_UNICODE tag is refused.
  if (PROP_TYPE(tag) != PT_STRING8) return MAPI_E_INVALID_TYPE;
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(text);
  return WriteOne(obj, v);
}

}  // namespace

LONG CGenMapiPropPtr::GetLongProp(ULONG tag) const {
  CMapiBuffer v;
  HRESULT hr = ReadOne(GetMapiProp(), tag, v);
  if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::GetLongProp");
  // A read that succeeds but leaves the holder empty gives 0.
  return v.empty() ? 0 : v->Value.l;
}

bool CGenMapiPropPtr::TryGetLongProp(ULONG tag, LONG& out) const {
  CMapiBuffer v;
  // out is left as it was whenever false is returned.
  if (FAILED(ReadOne(GetMapiProp(), tag, v)) || v.empty()) return false;
  out = v->Value.l;
  return true;
}

LONG CGenMapiPropPtr::GetLongPropNoThrow(ULONG tag) const {
  LONG value = 0;
  // Failure and a stored 0 both give 0.
  return TryGetLongProp(tag, value) ? value : 0;
}

bool CGenMapiPropPtr::TryGetBoolProp(ULONG tag, bool& out) const {
  CMapiBuffer v;
  if (FAILED(ReadOne(GetMapiProp(), tag, v)) || v.empty()) return false;
  // Any non-zero stored value counts as true.
  out = v->Value.b != 0;
  return true;
}

std::string CGenMapiPropPtr::GetStringProp(ULONG tag) const {
  CMapiBuffer v;
  HRESULT hr = ReadOne(GetMapiProp(), tag, v);
  // Thrown with no operation name.
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  // The read happens first, so a tag of another type can still throw; after a successful read it
  // gives "".
  if (PROP_TYPE(tag) != PT_STRING8 || v.empty() || !v->Value.lpszA) return {};
  return v->Value.lpszA;
}

std::string CGenMapiPropPtr::GetStringPropNoThrow(ULONG tag) const {
  try {
    return GetStringProp(tag);
  } catch (...) {
    return {};
  }
}

std::string CGenMapiPropPtr::GetTextUtf8NoThrow(ULONG tag) const {
  CMapiBuffer v;
  // Only the PT_UNICODE form of tag is read, whatever type tag carries; a failed read gives "",
  // otherwise the holder's Utf8() result.
  if (FAILED(ReadOne(GetMapiProp(), CHANGE_PROP_TYPE(tag, PT_UNICODE), v))) return {};
  return v.Utf8();
}

bool CGenMapiPropPtr::TryGetStringProp(ULONG tag, std::string& out) const {
  out.clear();
  try {
    CMapiBuffer v;
    // A tag whose type is not PT_STRING8 gives false even after a successful read.
    if (FAILED(ReadOne(GetMapiProp(), tag, v)) || v.empty() || PROP_TYPE(tag) != PT_STRING8) return false;
    if (v->Value.lpszA) out = v->Value.lpszA;
    return true;
  } catch (...) {
    out.clear();
    return false;
  }
}

void CGenMapiPropPtr::GetBinaryProp(CMapiBinary& out, ULONG tag) const {
  CMapiBuffer v;
  HRESULT hr = ReadOne(GetMapiProp(), tag, v);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  // A successful read with no value clears out through Set(nullptr) rather than throwing.
  if (v.empty()) {
    out.Set(nullptr);
    return;
  }
  out.Set(&v->Value.bin);
}

CMapiBinary CGenMapiPropPtr::GetBinaryProp(ULONG tag) const {
  CMapiBinary out;
  GetBinaryProp(out, tag);
  return out;
}

void CGenMapiPropPtr::TryGetBinaryProp(CMapiBinary& out, ULONG tag, HRESULT& hr) const {
  CMapiBuffer v;
  hr = ReadOne(GetMapiProp(), tag, v);
  if (FAILED(hr) || v.empty()) {
    // Failure and an empty value both leave out cleared with cb 0; hr tells them apart.
    out.Clear();
    out.cb = 0;
    return;
  }
  out.Set(&v->Value.bin);
}

CMapiBuffer CGenMapiPropPtr::GetProps(ULONG* count, std::initializer_list<ULONG> tags) const {
  // The tag array is built in a byte vector sized by CbNewSPropTagArray and lives until GetProps
  // returns.
  std::vector<BYTE> space(CbNewSPropTagArray(tags.size()));
  auto* tagArray = reinterpret_cast<LPSPropTagArray>(space.data());
  tagArray->cValues = static_cast<ULONG>(tags.size());
  std::memcpy(tagArray->aulPropTag, tags.begin(), tags.size() * sizeof(ULONG));
  IMAPIProp* obj = GetMapiProp();
  // Checked after the array is built; a null object throws MAPI_E_INVALID_PARAMETER.
  if (!obj) throw CMAPIException(MAPI_E_INVALID_PARAMETER, "CGenMapiPropPtr::GetProps");
  ULONG n = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = obj->GetProps(tagArray, 0, &n, &values);
  // Taken into the holder before the check, so values are freed even when the call fails.
  CMapiBuffer result(values);
  // A warning such as MAPI_W_ERRORS_RETURNED is not FAILED, so missing properties pass through as
  // PT_ERROR values.
  if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::GetProps");
  if (count) *count = n;
  return result;
}

void CGenMapiPropPtr::SetProp(ULONG tag, LONG value) {
  if (HRESULT hr = SetLongValue(GetMapiProp(), tag, value); FAILED(hr))
    throw CMAPIException(hr, "CGenMapiPropPtr::SetProp");
}

void CGenMapiPropPtr::SetProp(ULONG tag, bool value) {
  // The bool form applies the same pointer-type guard as the long forms.
  if (TakesPointer(tag)) throw CMAPIException(MAPI_E_INVALID_TYPE, "CGenMapiPropPtr::SetProp");
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.b = value ? 1 : 0;
  if (HRESULT hr = WriteOne(GetMapiProp(), v); FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::SetProp");
}

void CGenMapiPropPtr::SetProp(ULONG tag, const char* text) {
  if (HRESULT hr = SetTextValue(GetMapiProp(), tag, text); FAILED(hr))
    throw CMAPIException(hr, "CGenMapiPropPtr::SetProp");
}

void CGenMapiPropPtr::SetLongProp(ULONG tag, LONG value) {
  if (HRESULT hr = SetLongValue(GetMapiProp(), tag, value); FAILED(hr))
    throw CMAPIException(hr, "CGenMapiPropPtr::SetLongProp");
}

void CGenMapiPropPtr::SetStringProp(ULONG tag, const char* text) { CheckHr(SetTextValue(GetMapiProp(), tag, text)); }

HRESULT CGenMapiPropPtr::HrSetProp(ULONG tag, LONG value) { return SetLongValue(GetMapiProp(), tag, value); }

HRESULT CGenMapiPropPtr::HrSetProp(ULONG tag, const char* text) { return SetTextValue(GetMapiProp(), tag, text); }

HRESULT CGenMapiPropPtr::HrSetTextUtf8(ULONG tag, const std::string& utf8) {
  std::string ansi;
  // Text whose every character the ANSI code page holds is stored as PT_STRING8 under the same
  // property ID; otherwise it is stored as PT_UNICODE.
  if (Utf8ToAnsiExact(utf8, ansi)) return SetTextValue(GetMapiProp(), CHANGE_PROP_TYPE(tag, PT_STRING8), ansi.c_str());
  std::u16string wide = Utf8ToUtf16(utf8);
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  // wide stays alive until WriteOne returns.
  v.Value.lpszW = wide.data();
  return WriteOne(GetMapiProp(), v);
}

HRESULT CGenMapiPropPtr::HrSetBinaryProp(ULONG tag, ULONG cb, const BYTE* bytes) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.bin.cb = cb;
  v.Value.bin.lpb = const_cast<BYTE*>(bytes);
  return WriteOne(GetMapiProp(), v);
}

HRESULT CGenMapiPropPtr::DeleteProp(ULONG tag) {
  IMAPIProp* obj = GetMapiProp();
  if (!obj) return MAPI_E_INVALID_PARAMETER;
  // A one-tag array on the stack; no problem array is asked for.
  SizedSPropTagArray(1, tags) = {1, {tag}};
  try {
    // Any exception from the provider becomes MAPI_E_EXTENDED_ERROR instead of leaving the method.
    return obj->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
  } catch (...) {
    return MAPI_E_EXTENDED_ERROR;
  }
}

// ---------------------------------------------------------------------------------------------
// Named properties

namespace {

ULONG IdFromName(IMAPIProp* obj, MAPINAMEID& name, ULONG type, ULONG flags) {
  // Thrown with no operation name.
  if (!obj) throw CMAPIException(MAPI_E_INVALID_PARAMETER, nullptr);
  LPMAPINAMEID names[1] = {&name};
  LPSPropTagArray tags = nullptr;
  HRESULT hr = obj->GetIDsFromNames(1, names, flags, &tags);
  // Only a refusal with MAPI_CREATE set is retried, once, without that flag.
  if (hr == MAPI_E_NO_ACCESS && (flags & MAPI_CREATE)) {
    // A read-only object (an embedded message opened for reading) maps no new name: what it
    // knows is looked up, and a name it does not know has no value on it.
    MAPIFreeBuffer(tags);
    tags = nullptr;
    hr = obj->GetIDsFromNames(1, names, flags & ~MAPI_CREATE, &tags);
  }
  // The array is freed on every path, including the throws below.
  CMapiBuffer hold(tags);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  // A successful call that returns no tag is reported as MAPI_E_NOT_FOUND.
  if (!tags || tags->cValues < 1) throw CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiPropPtr::GetIDFromName");
  // A mapped ID comes back with type 0, so adding type sets its type: 0x80010000 + PT_LONG (3)
  // gives 0x80010003; an unmapped name comes back as PT_ERROR (0x000A), and 0x0000000A + 3 gives
  // 0x0000000D, whose type does not match.
  return tags->aulPropTag[0] + type;
}

}  // namespace

ULONG CGenMapiPropPtr::GetIDFromName(const GUID* guid, LPCWSTR name, ULONG type, ULONG flags) const {
  MAPINAMEID n{};
  n.lpguid = const_cast<GUID*>(guid);
  n.ulKind = MNID_STRING;
  n.Kind.lpwstrName = const_cast<LPWSTR>(name);
  return IdFromName(GetMapiProp(), n, type, flags);
}

ULONG CGenMapiPropPtr::GetIDFromName(const GUID* guid, LONG id, ULONG type, ULONG flags) const {
  MAPINAMEID n{};
  n.lpguid = const_cast<GUID*>(guid);
  n.ulKind = MNID_ID;
  n.Kind.lID = id;
  return IdFromName(GetMapiProp(), n, type, flags);
}

CMapiBuffer CGenMapiPropPtr::GetNamedProp(LPCWSTR name, ULONG type) const {
  // With MAPI_CREATE a name not yet mapped is mapped now, unless the object is read-only.
  ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
  CMapiBuffer v;
  HRESULT hr = ReadOne(GetMapiProp(), tag, v);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  return v;
}

LONG CGenMapiPropPtr::GetNamedLongProp(LPCWSTR name, ULONG type, LONG defaultValue) const {
  ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
  CMapiBuffer v;
  // A failed read or an empty value gives defaultValue.
  if (FAILED(ReadOne(GetMapiProp(), tag, v)) || v.empty()) return defaultValue;
  // The value is read as either a long or a bool.
  return v.GetLongOrBool();
}

std::string CGenMapiPropPtr::GetNamedStringProp(LPCWSTR name) const { return GetNamedProp(name, PT_STRING8).ToString(); }

std::string CGenMapiPropPtr::GetNamedStringPropNoThrow(LPCWSTR name) const {
  ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, PT_STRING8, MAPI_CREATE);
  CMapiBuffer v;
  // Only a failed read gives ""; the name look-up above is outside any catch.
  if (FAILED(ReadOne(GetMapiProp(), tag, v))) return {};
  return v.ToString();
}

void CGenMapiPropPtr::SetNamedProp(LPCWSTR name, ULONG type, LONG value) {
  ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
  CheckHr(SetLongValue(GetMapiProp(), tag, value));
}

void CGenMapiPropPtr::SetNamedProp(LPCWSTR name, ULONG type, const char* text) {
  ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
  CheckHr(SetTextValue(GetMapiProp(), tag, text));
}

HRESULT CGenMapiPropPtr::DeleteNamedProp(LPCWSTR name, ULONG type) {
  try {
    // Any throw from the name look-up becomes MAPI_E_EXTENDED_ERROR; otherwise DeleteProp's result
    // is returned.
    return DeleteProp(GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE));
  } catch (...) {
    return MAPI_E_EXTENDED_ERROR;
  }
}

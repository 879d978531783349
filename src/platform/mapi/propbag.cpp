// In-memory property objects.
#include "platform/mapi/propbag.h"

#include <algorithm>
#include <cstring>

#include "platform/com/memstream.h"
#include "platform/mapi/commitstream.h"
#include "platform/mapi/mapihelpers.h"
#include "platform/win/codepage.h"

namespace mapi {
namespace {

// Lists the value types SetProps accepts: the scalar, string, binary and GUID types in single- and
// multi-valued form, with the MV_INSTANCE bit ignored. Any other type, such as PT_OBJECT, PT_NULL
// or PT_ERROR, returns false.
bool Settable(ULONG type) {
  switch (type & ~MV_INSTANCE) {
    case PT_I2: case PT_LONG: case PT_R4: case PT_DOUBLE: case PT_CURRENCY: case PT_APPTIME: case PT_BOOLEAN:
    case PT_I8: case PT_STRING8: case PT_UNICODE: case PT_SYSTIME: case PT_CLSID: case PT_BINARY:
    case PT_MV_I2: case PT_MV_LONG: case PT_MV_R4: case PT_MV_DOUBLE: case PT_MV_CURRENCY: case PT_MV_APPTIME:
    case PT_MV_I8: case PT_MV_STRING8: case PT_MV_UNICODE: case PT_MV_SYSTIME: case PT_MV_CLSID: case PT_MV_BINARY:
      return true;
    default:
      return false;
  }
}

// Builds the problem array for SetProps and DeleteProps in one MAPI buffer that the caller frees.
// A null out pointer discards the problems. When nothing was found, the caller gets a null array
// and S_OK rather than an empty array.
HRESULT MakeProblems(const std::vector<SPropProblem>& found, LPSPropProblemArray* out) {
  if (!out) return S_OK;
  *out = nullptr;
  if (found.empty()) return S_OK;
  void* p = nullptr;
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropProblemArray(found.size())), &p);
  if (FAILED(hr)) return hr;
  auto* a = static_cast<LPSPropProblemArray>(p);
  a->cProblem = static_cast<ULONG>(found.size());
  std::copy(found.begin(), found.end(), a->aProblem);
  *out = a;
  return S_OK;
}

}  // namespace

// Each stored value is a single buffer from ScDupPropset, so one MAPIFreeBuffer per entry also
// releases its strings and arrays.
PropertyBag::~PropertyBag() {
  for (auto& [id, v] : values_) MAPIFreeBuffer(v);
}

HRESULT PropertyBag::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) const {
  if (!count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  // A null tag array is expanded to one PT_UNSPECIFIED tag per stored ID, so each value comes back
  // in its stored type, except that CopyValueAs turns PT_STRING8 into PT_UNICODE under
  // MAPI_UNICODE.
  std::vector<ULONG> want;
  if (tags) {
    want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
  } else {
    for (auto& [id, v] : values_) want.push_back(PROP_TAG(PT_UNSPECIFIED, id));
  }
  void* p = nullptr;
  // At least one element is allocated so an empty request still yields a buffer. The strings and
  // arrays of each copy are chained onto it with MAPIAllocateMore, so the caller frees everything
  // with one call.
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (want.empty() ? 1 : want.size())), &p);
  if (FAILED(hr)) return hr;
  auto* vals = static_cast<LPSPropValue>(p);
  HRESULT result = S_OK;
  for (size_t i = 0; i < want.size(); ++i) {
    auto it = values_.find(PROP_ID(want[i]));
    if (it == values_.end()) {
      vals[i] = SPropValue{};
      vals[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(want[i]));
      vals[i].Value.err = MAPI_E_NOT_FOUND;
      result = MAPI_W_ERRORS_RETURNED;
      continue;
    }
    // Lookup is by ID only. Asking for a type the stored value cannot convert to returns the
    // warning and a PT_ERROR slot from CopyValueAs. A real failure frees the whole result,
    // including copies already chained onto it.
    hr = CopyValueAs(*it->second, want[i], flags, MAPIAllocateMore, p, &vals[i]);
    if (FAILED(hr)) {
      MAPIFreeBuffer(p);
      return hr;
    }
    if (hr == MAPI_W_ERRORS_RETURNED) result = hr;
  }
  *count = static_cast<ULONG>(want.size());
  *out = vals;
  return result;
}

HRESULT PropertyBag::GetPropList(ULONG flags, LPSPropTagArray* out) const {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  void* p = nullptr;
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(values_.size())), &p);
  if (FAILED(hr)) return hr;
  auto* a = static_cast<LPSPropTagArray>(p);
  a->cValues = 0;
  // Every stored value yields exactly one tag, which is why the array was sized to values_.size().
  for (auto& [id, v] : values_) {
    ULONG tag = v->ulPropTag;
    ULONG type = PROP_TYPE(tag);
    // String tags follow the caller's MAPI_UNICODE flag: with the flag set, a PT_STRING8 value is
    // listed as PT_UNICODE, and without it a PT_UNICODE value is listed as PT_STRING8. Other types
    // keep their stored tag.
    if (type == PT_STRING8 && (flags & MAPI_UNICODE)) tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
    if (type == PT_UNICODE && !(flags & MAPI_UNICODE)) tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
    a->aulPropTag[a->cValues++] = tag;
  }
  *out = a;
  return S_OK;
}

HRESULT PropertyBag::SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  // Zero values with a null array is accepted and reports no problems.
  if (n && !values) return MAPI_E_INVALID_PARAMETER;
  std::vector<SPropProblem> found;
  std::lock_guard lock(mutex_);
  for (ULONG i = 0; i < n; ++i) {
    ULONG tag = values[i].ulPropTag, id = PROP_ID(tag);
    // Error-typed entries, as GetProps returns for missing properties, are dropped without a
    // problem entry, so a GetProps result can be passed straight back in.
    if (PROP_TYPE(tag) == PT_ERROR) continue;
    if (id == PROP_ID_NULL || id == PROP_ID_INVALID) {
      found.push_back({i, tag, MAPI_E_INVALID_PARAMETER});
      continue;
    }
    if (!Settable(PROP_TYPE(tag))) {
      found.push_back({i, tag, MAPI_E_INVALID_TYPE});
      continue;
    }
    LPSPropValue copy = nullptr;
    // Each value gets a private copy in one buffer. If allocation fails, the call returns at once;
    // values already set earlier in this call stay stored and no problems are reported.
    HRESULT hr = ScDupPropset(1, &values[i], MAPIAllocateBuffer, &copy);
    if (FAILED(hr)) return hr;
    // The map is keyed by ID alone, so setting an ID with a different type replaces the old value,
    // and within one call the last entry for an ID wins. A new ID is first inserted as null.
    LPSPropValue& slot = values_[id];
    MAPIFreeBuffer(slot);
    slot = copy;
  }
  return MakeProblems(found, problems);
}

HRESULT PropertyBag::DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  std::vector<SPropProblem> found;
  std::lock_guard lock(mutex_);
  // Deletion matches by ID and ignores the tag's type. Unknown IDs become MAPI_E_NOT_FOUND
  // problems while the other IDs are still removed.
  for (ULONG i = 0; i < tags->cValues; ++i) {
    auto it = values_.find(PROP_ID(tags->aulPropTag[i]));
    if (it == values_.end()) {
      found.push_back({i, tags->aulPropTag[i], MAPI_E_NOT_FOUND});
      continue;
    }
    MAPIFreeBuffer(it->second);
    values_.erase(it);
  }
  return MakeProblems(found, problems);
}

HRESULT PropertyBag::GetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out) {
  if (!out || (n && !names)) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  // With n zero the call lists every registered name: count becomes names_.size(), the tags are
  // the IDs in creation order, and flags is ignored.
  ULONG count = n ? n : static_cast<ULONG>(names_.size());
  void* p = nullptr;
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(count)), &p);
  if (FAILED(hr)) return hr;
  auto* a = static_cast<LPSPropTagArray>(p);
  a->cValues = count;
  HRESULT result = S_OK;
  if (!n) {
    for (ULONG i = 0; i < count; ++i) a->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, 0x8000 + i);
    *out = a;
    return S_OK;
  }
  for (ULONG i = 0; i < n; ++i) {
    const MAPINAMEID* want = names[i];
    // An entry is rejected when it is null, has no GUID, has a kind other than MNID_ID or
    // MNID_STRING, or is a string name with null text. Its slot becomes PT_ERROR with ID 0.
    if (!want || !want->lpguid || (want->ulKind != MNID_ID && want->ulKind != MNID_STRING) ||
        (want->ulKind == MNID_STRING && !want->Kind.lpwstrName)) {
      a->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
      result = MAPI_W_ERRORS_RETURNED;
      continue;
    }
    std::u16string text = want->ulKind == MNID_STRING ? std::u16string(want->Kind.lpwstrName) : std::u16string();
    // A name matches only with the same GUID and kind, and then either the same numeric ID or
    // exactly the same string, compared code unit by code unit.
    auto match = std::find_if(names_.begin(), names_.end(), [&](const Name& e) {
      return IsEqualGUID(e.guid, *want->lpguid) && e.kind == want->ulKind &&
             (e.kind == MNID_ID ? e.id == want->Kind.lID : e.name == text);
    });
    if (match != names_.end()) {
      a->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, 0x8000 + static_cast<ULONG>(match - names_.begin()));
    } else if ((flags & MAPI_CREATE) && names_.size() < 0x7FFE) {
      names_.push_back(Name{*want->lpguid, want->ulKind, want->ulKind == MNID_ID ? want->Kind.lID : 0, text});
      a->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, 0x8000 + static_cast<ULONG>(names_.size() - 1));
    } else {
      a->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
      result = MAPI_W_ERRORS_RETURNED;
    }
  }
  *out = a;
  return result;
}

HRESULT PropertyBag::GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG, ULONG* count,
                                     LPMAPINAMEID** out) const {
  if (!tags || !count || !out) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *out = nullptr;
  std::lock_guard lock(mutex_);
  std::vector<ULONG> ids;
  // With a null *tags the call builds a tag array of every named ID, filtered by guid when one is
  // given, and hands it back through *tags for the caller to free.
  if (*tags) {
    for (ULONG i = 0; i < (*tags)->cValues; ++i) ids.push_back(PROP_ID((*tags)->aulPropTag[i]));
  } else {
    for (size_t i = 0; i < names_.size(); ++i)
      if (!guid || IsEqualGUID(names_[i].guid, *guid)) ids.push_back(static_cast<ULONG>(0x8000 + i));
    void* t = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(ids.size())), &t);
    if (FAILED(hr)) return hr;
    auto* a = static_cast<LPSPropTagArray>(t);
    a->cValues = static_cast<ULONG>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) a->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, ids[i]);
    *tags = a;
  }
  void* p = nullptr;
  // One buffer holds the pointer list. Each name, its GUID and its string are chained to it with
  // MAPIAllocateMore, so a single MAPIFreeBuffer releases all of them.
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(LPMAPINAMEID) * (ids.empty() ? 1 : ids.size())), &p);
  if (FAILED(hr)) return hr;
  auto* list = static_cast<LPMAPINAMEID*>(p);
  HRESULT result = S_OK;
  for (size_t i = 0; i < ids.size(); ++i) {
    list[i] = nullptr;
    size_t index = ids[i] - 0x8000;
    // IDs below 0x8000, IDs past the last name, and IDs in another property set leave a null entry
    // and set the warning. For IDs below 0x8000 the unsigned subtraction wraps, so the first test
    // is what rejects them.
    if (ids[i] < 0x8000 || index >= names_.size() || (guid && !IsEqualGUID(names_[index].guid, *guid))) {
      result = MAPI_W_ERRORS_RETURNED;
      continue;
    }
    const Name& e = names_[index];
    void* q = nullptr;
    if (FAILED(hr = MAPIAllocateMore(sizeof(MAPINAMEID) + sizeof(GUID), p, &q))) break;
    auto* name = static_cast<LPMAPINAMEID>(q);
    // The GUID is placed directly after the MAPINAMEID in the same block.
    name->lpguid = reinterpret_cast<LPGUID>(static_cast<char*>(q) + sizeof(MAPINAMEID));
    *name->lpguid = e.guid;
    name->ulKind = e.kind;
    if (e.kind == MNID_ID) {
      name->Kind.lID = e.id;
    } else {
      void* s = nullptr;
      if (FAILED(hr = MAPIAllocateMore(static_cast<ULONG>((e.name.size() + 1) * sizeof(WCHAR)), p, &s))) break;
      std::memcpy(s, e.name.c_str(), (e.name.size() + 1) * sizeof(WCHAR));
      name->Kind.lpwstrName = static_cast<LPWSTR>(s);
    }
    list[i] = name;
  }
  // Any allocation failure breaks out of the loop and frees the whole list, including names
  // already built.
  if (FAILED(hr)) {
    MAPIFreeBuffer(p);
    return hr;
  }
  *count = static_cast<ULONG>(ids.size());
  *out = list;
  return result;
}

HRESULT PropertyBag::CopyTo(LPMAPIPROP dest, LPSPropTagArray exclude, ULONG, LPSPropProblemArray* problems) const {
  if (problems) *problems = nullptr;
  if (!dest) return MAPI_E_INVALID_PARAMETER;
  ULONG n = 0;
  LPSPropValue values = nullptr;
  // GetProps takes and releases mutex_ itself, so the lock is not held when dest->SetProps runs.
  // Null tags with flags zero return every value in its stored type.
  HRESULT hr = GetProps(nullptr, 0, &n, &values);
  if (FAILED(hr)) return hr;
  ULONG kept = 0;
  for (ULONG i = 0; i < n; ++i) {
    bool skip = false;
    for (ULONG j = 0; exclude && j < exclude->cValues && !skip; ++j)
      skip = PROP_ID(exclude->aulPropTag[j]) == PROP_ID(values[i].ulPropTag);
    // Kept values are compacted to the front of the same array. The structs are copied shallowly,
    // so their pointers still point into the GetProps buffer, which is freed only after
    // dest->SetProps has made its copy.
    if (!skip) values[kept++] = values[i];
  }
  hr = dest->SetProps(kept, values, problems);
  MAPIFreeBuffer(values);
  return hr;
}

HRESULT PropertyBag::OpenStream(ULONG tag, ULONG flags, IUnknown* owner, LPSTREAM* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  ULONG type = PROP_TYPE(tag);
  if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return MAPI_E_NO_SUPPORT;
  std::string bytes;
  {
    std::lock_guard lock(mutex_);
    auto it = values_.find(PROP_ID(tag));
    if (it == values_.end()) {
      if (!(flags & MAPI_CREATE)) return MAPI_E_NOT_FOUND;
    } else if (!(flags & MAPI_CREATE) || (flags & MAPI_MODIFY) == 0) {
      SPropValue v{};
      void* scratch = nullptr;
      // A one-byte buffer serves as the parent for CopyValueAs, so any converted string is chained
      // to it and freed with it.
      HRESULT hr = MAPIAllocateBuffer(1, &scratch);
      if (FAILED(hr)) return hr;
      hr = CopyValueAs(*it->second, tag, 0, MAPIAllocateMore, scratch, &v);
      // Only S_OK counts. A stored value that cannot convert to the requested type returns the
      // warning, and the open then fails with MAPI_E_NOT_FOUND.
      if (hr == S_OK) {
        if (type == PT_BINARY) {
          bytes.assign(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
        } else if (type == PT_STRING8) {
          bytes = v.Value.lpszA ? v.Value.lpszA : "";
        } else if (v.Value.lpszW) {
          // PT_UNICODE content is the raw UTF-16 code units without the terminator, two bytes
          // each; for example, "ab" becomes four bytes.
          bytes.assign(reinterpret_cast<const char*>(v.Value.lpszW), std::char_traits<char16_t>::length(v.Value.lpszW) * 2);
        }
      }
      MAPIFreeBuffer(scratch);
      if (hr != S_OK) return MAPI_E_NOT_FOUND;
    }
  }
  // Without MAPI_MODIFY the stream is a read-only memory copy and nothing is written back.
  if (!(flags & MAPI_MODIFY)) {
    ComPtr<IStream> reader;
    HRESULT hr = CreateMemoryStream(bytes, reader.Out());
    if (SUCCEEDED(hr)) *out = reader.Detach();
    return hr;
  }
  // The stream's bytes replace the value on Commit.
  auto sink = [this, tag](const std::string& content) -> HRESULT {
    std::string bytes = content;
    std::u16string wide;
    SPropValue v{};
    v.ulPropTag = tag;
    switch (PROP_TYPE(tag)) {
      case PT_STRING8:
        bytes.resize(std::strlen(bytes.c_str()));  // up to a terminating zero written with the text
        v.Value.lpszA = bytes.data();
        break;
      case PT_UNICODE:
        // An odd trailing byte is dropped, so 7 bytes give 3 characters. The text is then cut at
        // its first zero character.
        wide.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
        wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
        v.Value.lpszW = wide.data();
        break;
      default:
        v.Value.bin = {static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(bytes.data())};
    }
    LPSPropProblemArray problems = nullptr;
    // The stream calls the sink later, not under mutex_, and the sink goes through SetProps, which
    // locks mutex_ itself. A problem that SetProps reports becomes the Commit result.
    HRESULT hr = SetProps(1, &v, &problems);
    if (SUCCEEDED(hr) && problems) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
    return hr;
  };
  // The stream holds owner, which keeps this bag alive for the sink that captured this.
  return CreateCommitStream(std::move(bytes), sink, false, ComPtr<IUnknown>(owner), out);
}

}  // namespace mapi

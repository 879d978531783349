/*
 * Copies MAPI objects into other MAPI objects. CopyObject lists the source's properties, drops
 * those that belong to the object itself, and passes the rest to CopyValues, which maps
 * named-property IDs into the target and moves very large values stream to stream. It then copies
 * the sub-objects for the interface given: recipients and attachments for a message, the embedded
 * message for an attachment, and contents and subfolders for a folder. CopySomeProps does the same
 * for a caller's list. CopyMessageList and CopyOneFolder call back into CopyObject, so a folder
 * tree is copied recursively. Problems gather in a vector and become a MAPI problem array only
 * when the caller asks for one.
 */
#include "platform/mapiruntime/copy.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace mapirt {

namespace {

// Lets unique_ptr release MAPI-allocated buffers with MAPIFreeBuffer.
struct MapiFree {
  void operator()(void* p) const { MAPIFreeBuffer(p); }
};
template <class T>
using MapiPtr = std::unique_ptr<T, MapiFree>;

// What an object has of its own and a copy must not take over: identity, place, counts and
// access, computed by whoever holds the copy.
bool OwnedByObject(ULONG id) {
  // Compares IDs only, so every type of these tags is excluded.
  switch (id) {
    case PROP_ID(PR_ENTRYID): case PROP_ID(PR_RECORD_KEY): case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_PARENT_ENTRYID): case PROP_ID(PR_STORE_ENTRYID): case PROP_ID(PR_STORE_RECORD_KEY):
    case PROP_ID(PR_OBJECT_TYPE): case PROP_ID(PR_ACCESS): case PROP_ID(PR_ACCESS_LEVEL):
    case PROP_ID(PR_MAPPING_SIGNATURE): case PROP_ID(PR_MDB_PROVIDER): case PROP_ID(PR_MESSAGE_SIZE):
    case PROP_ID(PR_HASATTACH): case PROP_ID(PR_ATTACH_NUM): case PROP_ID(PR_ATTACH_SIZE):
    case PROP_ID(PR_FOLDER_TYPE): case PROP_ID(PR_CONTENT_COUNT): case PROP_ID(PR_CONTENT_UNREAD):
    case PROP_ID(PR_SUBFOLDERS): case PROP_ID(PR_ASSOC_CONTENT_COUNT): case PROP_ID(PR_DEPTH):
    case PROP_ID(PR_ROW_TYPE):
      return true;
    default:
      return false;
  }
}

// Allocates room for at least one tag so an empty list still gets a buffer; null on allocation
// failure.
MapiPtr<SPropTagArray> TagArray(const std::vector<ULONG>& tags) {
  void* p = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(std::max<size_t>(1, tags.size()))), &p)))
    return nullptr;
  auto* a = static_cast<LPSPropTagArray>(p);
  a->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), a->aulPropTag);
  return MapiPtr<SPropTagArray>(a);
}

// Gives named properties (IDs from 0x8000) the IDs of their names in dst; a name that dst
// cannot take is dropped (0 in the result).
std::vector<ULONG> MapNamed(IMAPIProp* src, IMAPIProp* dst, const std::vector<ULONG>& tags) {
  std::vector<ULONG> out = tags;
  std::vector<size_t> named;
  for (size_t i = 0; i < tags.size(); ++i)
    if (PROP_ID(tags[i]) >= 0x8000) named.push_back(i);
  if (named.empty()) return out;
  std::vector<ULONG> ids;
  // The type is PT_NULL because GetNamesFromIDs needs only the ID.
  for (size_t i : named) ids.push_back(PROP_TAG(PT_NULL, PROP_ID(tags[i])));
  // Every named entry starts at 0, so each early return below drops them all.
  for (size_t i : named) out[i] = 0;
  auto in = TagArray(ids);
  if (!in) return out;
  LPSPropTagArray arr = in.get();
  ULONG count = 0;
  LPMAPINAMEID* names = nullptr;
  if (FAILED(src->GetNamesFromIDs(&arr, nullptr, 0, &count, &names)) || !names) return out;
  MapiPtr<LPMAPINAMEID> holdNames(names);
  // A count that does not match the request leaves every named entry dropped.
  if (count != named.size()) return out;
  // Only the names src knows are asked for.
  std::vector<LPMAPINAMEID> known;
  std::vector<size_t> where;
  for (ULONG k = 0; k < count; ++k)
    if (names[k]) {
      known.push_back(names[k]);
      where.push_back(named[k]);
    }
  if (known.empty()) return out;
  LPSPropTagArray mapped = nullptr;
  if (FAILED(dst->GetIDsFromNames(static_cast<ULONG>(known.size()), known.data(), MAPI_CREATE, &mapped)) || !mapped)
    return out;
  MapiPtr<SPropTagArray> holdMapped(mapped);
  // A name dst cannot map comes back as PT_ERROR, and its entry stays 0.
  for (size_t k = 0; k < known.size() && k < mapped->cValues; ++k)
    if (PROP_TYPE(mapped->aulPropTag[k]) != PT_ERROR)
      out[where[k]] = PROP_TAG(PROP_TYPE(tags[where[k]]), PROP_ID(mapped->aulPropTag[k]));
  return out;
}

// Opens both values as streams, copies every byte and commits the target. Without Commit the
// copied bytes may not reach the property.
HRESULT CopyStream(IMAPIProp* src, ULONG srcTag, IMAPIProp* dst, ULONG dstTag) {
  ComPtr<IStream> in, out;
  if (HRESULT hr = src->OpenProperty(srcTag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(in.Out())); FAILED(hr))
    return hr;
  if (HRESULT hr = dst->OpenProperty(dstTag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                     reinterpret_cast<LPUNKNOWN*>(out.Out()));
      FAILED(hr))
    return hr;
  ULARGE_INTEGER all;
  // All bits set: CopyTo runs until the source stream ends.
  all.QuadPart = ~0ULL;
  if (HRESULT hr = in->CopyTo(out.get(), all, nullptr, nullptr); FAILED(hr)) return hr;
  return out->Commit(0);
}

// Values from this size on go from stream to stream rather than whole through memory, where
// the object is large enough to hold one.
constexpr std::uint64_t kStreamedValue = std::uint64_t{64} << 10;
// 1 << 20 is 1,048,576 bytes, compared with PR_MESSAGE_SIZE or PR_ATTACH_SIZE.
constexpr LONG kLargeObject = 1 << 20;

// A message of 2,000,000 bytes reaches kLargeObject and gives true; an object with neither size
// property gives false.
bool MayHoldLargeValues(IMAPIProp* src) {
  SizedSPropTagArray(2, sizes) = {2, {PR_MESSAGE_SIZE, PR_ATTACH_SIZE}};
  ULONG n = 0;
  LPSPropValue raw = nullptr;
  if (FAILED(src->GetProps(reinterpret_cast<LPSPropTagArray>(&sizes), 0, &n, &raw)) || !raw) return false;
  MapiPtr<SPropValue> values(raw);
  for (ULONG i = 0; i < n; ++i)
    if (PROP_TYPE(values.get()[i].ulPropTag) == PT_LONG && values.get()[i].Value.l >= kLargeObject) return true;
  return false;
}

// The size of a text or binary value as its stream gives it; 0 where it opens as none.
std::uint64_t StreamedSize(IMAPIProp* src, ULONG tag) {
  const ULONG type = PROP_TYPE(tag);
  if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return 0;
  ComPtr<IStream> in;
  if (FAILED(src->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(in.Out())))) return 0;
  STATSTG st{};
  return SUCCEEDED(in->Stat(&st, STATFLAG_NONAME)) ? st.cbSize.QuadPart : 0;
}

// Copies the values of tags (native types) from src to dst, named properties by name.
HRESULT CopyValues(IMAPIProp* src, const std::vector<ULONG>& all, IMAPIProp* dst, ULONG flags,
                   std::vector<SPropProblem>& problems) {
  if (all.empty()) return S_OK;
  // A large mail's bodies and kept text would otherwise be held whole, several times over.
  std::vector<ULONG> tags, streamed;
  const bool large = MayHoldLargeValues(src);
  // On a large source, a 100,000-byte body (at least 65,536) is streamed. On a small source
  // StreamedSize is never called, because the && stops first.
  for (ULONG tag : all) (large && StreamedSize(src, tag) >= kStreamedValue ? streamed : tags).push_back(tag);
  std::set<ULONG> present;
  // With MAPI_NOREPLACE, any ID dst already has is skipped, compared after named IDs are mapped.
  if (flags & MAPI_NOREPLACE) {
    LPSPropTagArray have = nullptr;
    if (SUCCEEDED(dst->GetPropList(0, &have)) && have) {
      for (ULONG k = 0; k < have->cValues; ++k) present.insert(PROP_ID(have->aulPropTag[k]));
      MAPIFreeBuffer(have);
    }
  }
  if (!streamed.empty()) {
    std::vector<ULONG> target = MapNamed(src, dst, streamed);
    // A failed stream copy becomes a problem entry, not a failed call.
    for (size_t i = 0; i < streamed.size(); ++i)
      if (target[i] && !present.count(PROP_ID(target[i])) && FAILED(CopyStream(src, streamed[i], dst, target[i])))
        problems.push_back({0, target[i], MAPI_E_NOT_ENOUGH_MEMORY});
  }
  if (tags.empty()) return S_OK;
  std::vector<ULONG> target = MapNamed(src, dst, tags);
  auto want = TagArray(tags);
  if (!want) return MAPI_E_NOT_ENOUGH_MEMORY;
  ULONG n = 0;
  LPSPropValue raw = nullptr;
  HRESULT hr = src->GetProps(want.get(), 0, &n, &raw);
  if (FAILED(hr)) return hr;
  MapiPtr<SPropValue> values(raw);
  std::vector<SPropValue> keep;
  std::vector<std::pair<ULONG, ULONG>> streams;
  // GetProps returns values in the order asked, so index i lines up values, tags and target.
  for (ULONG i = 0; i < n && i < target.size(); ++i) {
    if (!target[i] || present.count(PROP_ID(target[i]))) continue;
    SPropValue v = values.get()[i];
    if (PROP_TYPE(v.ulPropTag) == PT_ERROR) {
      // Too large for one buffer: the value travels as a stream.
      if (v.Value.err == MAPI_E_NOT_ENOUGH_MEMORY) streams.emplace_back(tags[i], target[i]);
      continue;
    }
    // Keeps the type of the value as read and takes the ID from the mapped target.
    v.ulPropTag = CHANGE_PROP_TYPE(target[i], PROP_TYPE(v.ulPropTag));
    keep.push_back(v);
  }
  if (!keep.empty()) {
    LPSPropProblemArray found = nullptr;
    // A failed SetProps ends the copy; per-property problems are added to the list instead.
    hr = dst->SetProps(static_cast<ULONG>(keep.size()), keep.data(), &found);
    if (FAILED(hr)) return hr;
    if (found) {
      for (ULONG k = 0; k < found->cProblem; ++k) problems.push_back(found->aProblem[k]);
      MAPIFreeBuffer(found);
    }
  }
  for (const auto& [from, to] : streams)
    if (FAILED(CopyStream(src, from, dst, to))) problems.push_back({0, to, MAPI_E_NOT_ENOUGH_MEMORY});
  return S_OK;
}

// An empty column list means every column the table has, asked of it through QueryColumns.
HRESULT AllRows(IMAPITable* table, const std::vector<ULONG>& columns, LPSRowSet* rows) {
  std::vector<ULONG> cols = columns;
  MapiPtr<SPropTagArray> all;
  if (cols.empty()) {
    LPSPropTagArray c = nullptr;
    if (HRESULT hr = table->QueryColumns(TBL_ALL_COLUMNS, &c); FAILED(hr)) return hr;
    all.reset(c);
  }
  auto wanted = cols.empty() ? nullptr : TagArray(cols);
  return HrQueryAllRows(table, cols.empty() ? all.get() : wanted.get(), nullptr, nullptr, 0, rows);
}

// Builds an ADRLIST with one entry per recipient row. Each entry's values are copied by
// PropCopyMore into the entry's own buffer. The recipients are added to dst with MODRECIP_ADD only
// if every step succeeded.
HRESULT CopyRecipients(IMessage* src, IMessage* dst) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = src->GetRecipientTable(0, table.Out()); FAILED(hr)) return hr;
  LPSRowSet rows = nullptr;
  if (HRESULT hr = AllRows(table.get(), {}, &rows); FAILED(hr)) return hr;
  // A message without recipients leaves dst untouched.
  if (!rows->cRows) {
    FreeProws(rows);
    return S_OK;
  }
  LPADRLIST list = nullptr;
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(rows->cRows)), reinterpret_cast<void**>(&list));
  if (FAILED(hr)) {
    FreeProws(rows);
    return hr;
  }
  list->cEntries = 0;
  for (ULONG r = 0; r < rows->cRows && SUCCEEDED(hr); ++r) {
    const SRow& row = rows->aRow[r];
    std::vector<const SPropValue*> keep;
    for (ULONG k = 0; k < row.cValues; ++k) {
      ULONG tag = row.lpProps[k].ulPropTag;
      // Named recipient properties would need the source's names; the address itself does not.
      if (PROP_TYPE(tag) == PT_ERROR || PROP_TYPE(tag) == PT_OBJECT || PROP_ID(tag) >= 0x8000 ||
          PROP_ID(tag) == PROP_ID(PR_INSTANCE_KEY))
        continue;
      keep.push_back(&row.lpProps[k]);
    }
    // cEntries is the next free slot. It is raised only once the entry has a buffer, so
    // FreePadrlist frees exactly the entries that hold one.
    ADRENTRY& e = list->aEntries[list->cEntries];
    e.ulReserved1 = 0;
    e.cValues = 0;
    e.rgPropVals = nullptr;
    if (FAILED(hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<size_t>(1, keep.size())),
                                       reinterpret_cast<void**>(&e.rgPropVals))))
      break;
    ++list->cEntries;
    for (const SPropValue* v : keep)
      if (FAILED(hr = PropCopyMore(&e.rgPropVals[e.cValues], const_cast<LPSPropValue>(v), MAPIAllocateMore,
                                   e.rgPropVals)))
        break;
      else
        ++e.cValues;
  }
  if (SUCCEEDED(hr)) hr = dst->ModifyRecipients(MODRECIP_ADD, list);
  FreePadrlist(list);
  FreeProws(rows);
  return hr;
}

// Each attachment is opened and a new one is created in dst. Its contents go through CopyObject as
// an attachment, which also brings an embedded message, and it is saved. A row without
// PR_ATTACH_NUM is skipped, and the first failure stops the loop.
HRESULT CopyAttachments(IMessage* src, IMessage* dst) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = src->GetAttachmentTable(0, table.Out()); FAILED(hr)) return hr;
  LPSRowSet rows = nullptr;
  if (HRESULT hr = AllRows(table.get(), {PR_ATTACH_NUM}, &rows); FAILED(hr)) return hr;
  HRESULT hr = S_OK;
  for (ULONG r = 0; r < rows->cRows && SUCCEEDED(hr); ++r) {
    const SPropValue& num = rows->aRow[r].lpProps[0];
    if (num.ulPropTag != PR_ATTACH_NUM) continue;
    ComPtr<IAttach> from, to;
    ULONG newNum = 0;
    if (FAILED(hr = src->OpenAttach(num.Value.ul, nullptr, 0, from.Out()))) break;
    if (FAILED(hr = dst->CreateAttach(nullptr, 0, &newNum, to.Out()))) break;
    if (FAILED(hr = CopyObject(&IID_IAttachment, from.get(), {}, to.get(), 0, nullptr))) break;
    hr = to->SaveChanges(KEEP_OPEN_READWRITE);
  }
  FreeProws(rows);
  return hr;
}

// An attachment without PR_ATTACH_METHOD, or one that is not an embedded message, has nothing more
// to copy, and this returns S_OK.
HRESULT CopyEmbedded(IAttach* src, IAttach* dst) {
  LPSPropValue method = nullptr;
  if (FAILED(HrGetOneProp(src, PR_ATTACH_METHOD, &method))) return S_OK;
  bool embedded = method->Value.l == static_cast<LONG>(ATTACH_EMBEDDED_MSG);
  MAPIFreeBuffer(method);
  if (!embedded) return S_OK;
  ComPtr<IMessage> from, to;
  if (HRESULT hr = src->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(from.Out()));
      FAILED(hr))
    return hr;
  if (HRESULT hr = dst->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                     reinterpret_cast<LPUNKNOWN*>(to.Out()));
      FAILED(hr))
    return hr;
  if (HRESULT hr = CopyObject(&IID_IMessage, from.get(), {}, to.get(), 0, nullptr); FAILED(hr)) return hr;
  return to->SaveChanges(KEEP_OPEN_READWRITE);
}

// Appends to out; rows whose PR_ENTRYID came back as an error are skipped.
HRESULT EntryIds(IMAPITable* table, std::vector<std::string>* out) {
  LPSRowSet rows = nullptr;
  if (HRESULT hr = AllRows(table, {PR_ENTRYID}, &rows); FAILED(hr)) return hr;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SPropValue& v = rows->aRow[r].lpProps[0];
    if (v.ulPropTag == PR_ENTRYID) out->push_back(Bytes(v.Value.bin));
  }
  FreeProws(rows);
  return S_OK;
}

// Copies rather than moves: flags 0 to CopyMessageList. Each message keeps its associated flag
// there.
HRESULT CopyContents(IMAPIFolder* src, IMAPIFolder* dst, bool associated) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = src->GetContentsTable(associated ? MAPI_ASSOCIATED : 0, table.Out()); FAILED(hr)) return hr;
  std::vector<std::string> ids;
  if (HRESULT hr = EntryIds(table.get(), &ids); FAILED(hr)) return hr;
  if (ids.empty()) return S_OK;
  std::vector<SBinary> bins;
  // The SBinary entries point into the strings in ids, which must stay alive and unchanged until
  // the copy returns.
  for (auto& id : ids) bins.push_back({static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())});
  ENTRYLIST list{static_cast<ULONG>(bins.size()), bins.data()};
  return CopyMessageList(src, &list, dst, 0);
}

HRESULT Subfolders(IMAPIFolder* folder, std::vector<std::string>* out) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = folder->GetHierarchyTable(0, table.Out()); FAILED(hr)) return hr;
  return EntryIds(table.get(), out);
}

// Every folder of the tree below (and with) folder: a folder cannot move into its own tree.
HRESULT TreeIds(IMAPIFolder* folder, std::vector<std::string>* out) {
  ComPtr<IMAPITable> table;
  if (HRESULT hr = folder->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()); FAILED(hr)) return hr;
  return EntryIds(table.get(), out);
}

// Empty when the object has no readable PR_ENTRYID.
std::string EntryIdOf(IMAPIProp* obj) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, PR_ENTRYID, &v))) return {};
  std::string id = Bytes(v->Value.bin);
  MAPIFreeBuffer(v);
  return id;
}

// Equal when both IDs have the same length, are longer than four bytes and match from byte 4 on.
// The first four bytes, the entry ID's flags, are ignored.
bool SameObject(std::string_view a, std::string_view b) { return a.size() == b.size() && a.size() > 4 && a.substr(4) == b.substr(4); }

}  // namespace

// static_cast adjusts the pointer to the IMAPIProp base of the interface named. A null or unlisted
// iid takes object as an IMAPIProp already.
IMAPIProp* AsProp(LPCIID iid, LPVOID object) {
  if (!object) return nullptr;
  if (!iid) return static_cast<IMAPIProp*>(object);
  if (*iid == IID_IMessage) return static_cast<IMessage*>(object);
  if (*iid == IID_IMAPIFolder) return static_cast<IMAPIFolder*>(object);
  if (*iid == IID_IAttachment) return static_cast<IAttach*>(object);
  if (*iid == IID_IMAPIContainer) return static_cast<IMAPIContainer*>(object);
  if (*iid == IID_IMsgStore) return static_cast<IMsgStore*>(object);
  return static_cast<IMAPIProp*>(object);
}

// Copying an object onto itself is refused. excludedIds applies both to values and to sub-objects,
// by their PR_MESSAGE_RECIPIENTS-style IDs.
HRESULT CopyObject(LPCIID srcIid, IMAPIProp* src, const std::set<ULONG>& excludedIds, IMAPIProp* dst, ULONG flags,
                   LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!src || !dst) return MAPI_E_INVALID_PARAMETER;
  if (src == dst) return MAPI_E_NO_ACCESS;
  // Listed as they are held: texts listed narrow would be copied through the ANSI code page.
  LPSPropTagArray list = nullptr;
  if (HRESULT hr = src->GetPropList(MAPI_UNICODE, &list); FAILED(hr)) return hr;
  std::vector<ULONG> tags;
  for (ULONG k = 0; k < list->cValues; ++k) {
    ULONG tag = list->aulPropTag[k];
    if (PROP_TYPE(tag) == PT_OBJECT || PROP_TYPE(tag) == PT_ERROR || OwnedByObject(PROP_ID(tag)) ||
        excludedIds.count(PROP_ID(tag)))
      continue;
    tags.push_back(tag);
  }
  MAPIFreeBuffer(list);
  std::vector<SPropProblem> found;
  if (HRESULT hr = CopyValues(src, tags, dst, flags, found); FAILED(hr)) return hr;
  HRESULT hr = S_OK;
  IID iid = srcIid ? *srcIid : IID_IMAPIProp;
  if (iid == IID_IMessage) {
    auto* from = static_cast<IMessage*>(src);
    auto* to = static_cast<IMessage*>(dst);
    // Recipients come before attachments; the first failure skips what follows.
    if (!excludedIds.count(PROP_ID(PR_MESSAGE_RECIPIENTS))) hr = CopyRecipients(from, to);
    if (SUCCEEDED(hr) && !excludedIds.count(PROP_ID(PR_MESSAGE_ATTACHMENTS))) hr = CopyAttachments(from, to);
  } else if (iid == IID_IAttachment) {
    if (!excludedIds.count(PROP_ID(PR_ATTACH_DATA_OBJ)))
      hr = CopyEmbedded(static_cast<IAttach*>(src), static_cast<IAttach*>(dst));
  } else if (iid == IID_IMAPIFolder) {
    auto* from = static_cast<IMAPIFolder*>(src);
    auto* to = static_cast<IMAPIFolder*>(dst);
    if (!excludedIds.count(PROP_ID(PR_CONTAINER_CONTENTS))) hr = CopyContents(from, to, false);
    if (SUCCEEDED(hr) && !excludedIds.count(PROP_ID(PR_FOLDER_ASSOCIATED_CONTENTS))) hr = CopyContents(from, to, true);
    // Each subfolder goes through CopyOneFolder with COPY_SUBFOLDERS, which calls CopyObject
    // again, so the whole tree below is copied.
    if (SUCCEEDED(hr) && !excludedIds.count(PROP_ID(PR_CONTAINER_HIERARCHY))) {
      std::vector<std::string> children;
      hr = Subfolders(from, &children);
      for (size_t i = 0; SUCCEEDED(hr) && i < children.size(); ++i)
        hr = CopyOneFolder(from, children[i], to, nullptr, COPY_SUBFOLDERS);
    }
  }
  if (FAILED(hr)) return hr;
  // The problem array is allocated only when the caller asked for it.
  return problems ? pst::allocProblems(found, problems) : S_OK;
}

// PT_OBJECT tags in include choose which sub-objects to copy rather than values. Only message and
// attachment sub-objects are acted on here.
HRESULT CopySomeProps(LPCIID srcIid, IMAPIProp* src, const SPropTagArray* include, IMAPIProp* dst, ULONG flags,
                      LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!src || !dst || !include) return MAPI_E_INVALID_PARAMETER;
  std::vector<ULONG> tags;
  std::set<ULONG> subObjects;
  for (ULONG k = 0; k < include->cValues; ++k) {
    ULONG tag = include->aulPropTag[k];
    if (PROP_TYPE(tag) == PT_OBJECT) {
      subObjects.insert(PROP_ID(tag));
    } else if (!OwnedByObject(PROP_ID(tag))) {
      tags.push_back(tag);
    }
  }
  std::vector<SPropProblem> found;
  if (HRESULT hr = CopyValues(src, tags, dst, flags, found); FAILED(hr)) return hr;
  IID iid = srcIid ? *srcIid : IID_IMAPIProp;
  HRESULT hr = S_OK;
  if (iid == IID_IMessage) {
    if (subObjects.count(PROP_ID(PR_MESSAGE_RECIPIENTS)))
      hr = CopyRecipients(static_cast<IMessage*>(src), static_cast<IMessage*>(dst));
    if (SUCCEEDED(hr) && subObjects.count(PROP_ID(PR_MESSAGE_ATTACHMENTS)))
      hr = CopyAttachments(static_cast<IMessage*>(src), static_cast<IMessage*>(dst));
  } else if (iid == IID_IAttachment && subObjects.count(PROP_ID(PR_ATTACH_DATA_OBJ))) {
    hr = CopyEmbedded(static_cast<IAttach*>(src), static_cast<IAttach*>(dst));
  }
  if (FAILED(hr)) return hr;
  return problems ? pst::allocProblems(found, problems) : S_OK;
}

// Copies each message on its own, skipping any that fail. Worked example: of 3 messages one fails,
// so MAPI_W_PARTIAL_COMPLETION is returned; all fail gives MAPI_E_CALL_FAILED; none fail gives
// S_OK.
HRESULT CopyMessageList(IMAPIFolder* source, const ENTRYLIST* list, IMAPIFolder* dest, ULONG flags) {
  if (!source || !list || !dest) return MAPI_E_INVALID_PARAMETER;
  std::vector<SBinary> done;
  bool failed = false;
  for (ULONG i = 0; i < list->cValues; ++i) {
    const SBinary& eid = list->lpbin[i];
    ComPtr<IMessage> from, to;
    ULONG type = 0;
    HRESULT hr = source->OpenEntry(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), &IID_IMessage, 0, &type,
                                   reinterpret_cast<LPUNKNOWN*>(from.Out()));
    ULONG createFlags = 0;
    if (SUCCEEDED(hr)) {
      LPSPropValue f = nullptr;
      if (SUCCEEDED(HrGetOneProp(from.get(), PR_MESSAGE_FLAGS, &f))) {
        // A message from the associated contents is created as associated in dest.
        if (f->Value.ul & MSGFLAG_ASSOCIATED) createFlags = MAPI_ASSOCIATED;
        MAPIFreeBuffer(f);
      }
      hr = dest->CreateMessage(nullptr, createFlags, to.Out());
    }
    if (SUCCEEDED(hr)) hr = CopyObject(&IID_IMessage, from.get(), {}, to.get(), 0, nullptr);
    if (SUCCEEDED(hr)) hr = to->SaveChanges(0);
    if (FAILED(hr)) {
      failed = true;
      continue;
    }
    done.push_back(eid);
  }
  // With MESSAGE_MOVE, only the messages copied successfully are deleted from the source.
  if ((flags & MESSAGE_MOVE) && !done.empty()) {
    ENTRYLIST moved{static_cast<ULONG>(done.size()), done.data()};
    if (FAILED(source->DeleteMessages(&moved, 0, nullptr, 0))) failed = true;
  }
  if (!failed) return S_OK;
  return done.empty() ? MAPI_E_CALL_FAILED : MAPI_W_PARTIAL_COMPLETION;
}

// Opens the child and refuses a target inside its own tree. It then creates a folder in dest with
// the child's name and comment and copies the rest through CopyObject. Subfolders are copied only
// with COPY_SUBFOLDERS or FOLDER_MOVE, and a move finally deletes the source folder.
HRESULT CopyOneFolder(IMAPIFolder* source, std::string_view entryId, IMAPIFolder* dest, const std::u16string* newName,
                      ULONG flags) {
  if (!source || !dest || entryId.empty()) return MAPI_E_INVALID_PARAMETER;
  std::string eid(entryId);
  ComPtr<IMAPIFolder> child;
  ULONG type = 0;
  if (HRESULT hr = source->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                     &IID_IMAPIFolder, 0, &type, reinterpret_cast<LPUNKNOWN*>(child.Out()));
      FAILED(hr))
    return hr;
  // A folder cannot go into itself or below itself.
  std::string destId = EntryIdOf(dest);
  std::vector<std::string> tree;
  // The result is not checked; the child's own ID is added so that copying a folder into itself is
  // caught too.
  TreeIds(child.get(), &tree);
  tree.push_back(EntryIdOf(child.get()));
  for (const auto& id : tree)
    if (SameObject(id, destId)) return MAPI_E_FOLDER_CYCLE;

  std::u16string name, comment;
  LPSPropValue v = nullptr;
  if (SUCCEEDED(HrGetOneProp(child.get(), PR_DISPLAY_NAME_W, &v))) {
    name = v->Value.lpszW;
    MAPIFreeBuffer(v);
  }
  if (SUCCEEDED(HrGetOneProp(child.get(), PR_COMMENT_W, &v))) {
    comment = v->Value.lpszW;
    MAPIFreeBuffer(v);
  }
  // An empty new name keeps the child's own name.
  if (newName && !newName->empty()) name = *newName;
  // 8-bit where the ANSI code page holds the texts, as they always went; wide otherwise.
  bool lossyName = false, lossyComment = false;
  std::string ansiName = Utf16ToAnsi(name, &lossyName), ansiComment = Utf16ToAnsi(comment, &lossyComment);
  // One flag governs both texts, so if either would lose characters in ANSI both are passed wide.
  const bool wide = lossyName || lossyComment;
  LPTSTR nameArg = wide ? reinterpret_cast<LPTSTR>(name.data()) : ansiName.data();
  // An empty comment is passed as null.
  LPTSTR commentArg = comment.empty() ? nullptr : wide ? reinterpret_cast<LPTSTR>(comment.data()) : ansiComment.data();
  ComPtr<IMAPIFolder> made;
  if (HRESULT hr = dest->CreateFolder(FOLDER_GENERIC, nameArg, commentArg, nullptr, wide ? MAPI_UNICODE : 0, made.Out());
      FAILED(hr))
    return hr;
  // Name and comment are already set by CreateFolder, so CopyObject must not copy them again.
  std::set<ULONG> skip = {PROP_ID(PR_DISPLAY_NAME), PROP_ID(PR_COMMENT)};
  if (!(flags & (COPY_SUBFOLDERS | FOLDER_MOVE))) skip.insert(PROP_ID(PR_CONTAINER_HIERARCHY));
  if (HRESULT hr = CopyObject(&IID_IMAPIFolder, child.get(), skip, made.get(), 0, nullptr); FAILED(hr)) return hr;
  if (flags & FOLDER_MOVE) {
    // The child is released before DeleteFolder, so no open reference to the folder being deleted
    // remains here.
    child.Reset();
    return source->DeleteFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), 0, nullptr,
                                DEL_FOLDERS | DEL_MESSAGES);
  }
  return S_OK;
}

}  // namespace mapirt

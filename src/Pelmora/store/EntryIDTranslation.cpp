/*
 * Rewrites MAPI entry IDs between the inner store's form and the provider's own form, and makes
 * deep copies of the MAPI structures that carry them. Init or SetState fixes the two store entry
 * IDs and the two UIDs. After that, Classify and Translate only read that state, so the copy
 * routines can share one instance. The translating copies send each binary value through
 * Translate, by way of TranslatePropValue or CopyEntryIDTo. Allocate either chains memory to a
 * caller's parent or starts a new root buffer, and OwnedRoot frees such a root, with everything
 * chained to it, when a list, restriction or error copy fails partway.
 */
#include "Pelmora/store/EntryIDTranslation.h"

#include <cstring>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiHolders.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"

namespace {

// Entry IDs of this length or less are never translated or classified.
constexpr ULONG kShortEntryId = 22;
// Binary values of this length or less are copied without looking at them.
constexpr ULONG kShortBinary = 20;
// Bytes 4 through 19 hold the UID that is checked first; the other UID position starts at offset
// 0.
constexpr ULONG kUidOffset = 4;
constexpr ULONG kUidSize = sizeof(MAPIUID);
// Client restrictions nest no deeper than the platform's own checks allow.
constexpr int kMaxRestrictionDepth = 64;

// Callers reach this only for entry IDs longer than kShortEntryId, so both UID positions (bytes
// 0..15 and 4..19) lie inside the input.
bool HasUidAt(const BYTE* bytes, ULONG offset, const MAPIUID& uid) {
  return std::memcmp(bytes + offset, uid.ab, kUidSize) == 0;
}

// The length must match before comparing, and two empty values compare equal without calling
// memcmp on them.
bool SameBytes(ULONG cb, const BYTE* bytes, const std::vector<BYTE>& other) {
  return cb == other.size() && (cb == 0 || std::memcmp(bytes, other.data(), cb) == 0);
}

// Memory chained to parent, or a new buffer without one.
HRESULT Allocate(std::size_t cb, void* parent, void** out) {
  *out = nullptr;
  // With a parent, the block is freed together with the parent; without one, the caller owns a new
  // root buffer.
  HRESULT hr = parent ? g_mapiAllocators.allocateMore(static_cast<ULONG>(cb), parent, out)
                      : g_mapiAllocators.allocateBuffer(static_cast<ULONG>(cb), out);
  // A success code with a null pointer still counts as running out of memory, so callers may rely
  // on a non-null result after SUCCEEDED.
  if (SUCCEEDED(hr) && !*out) hr = MAPI_E_NOT_ENOUGH_MEMORY;
  return hr;
}

template <class T>
HRESULT AllocateArray(std::size_t count, void* parent, T** out) {
  *out = nullptr;
  // A zero count gives S_OK with a null pointer and allocates nothing, so loops over the result
  // run zero times.
  if (count == 0) return S_OK;
  void* p = nullptr;
  HRESULT hr = Allocate(sizeof(T) * count, parent, &p);
  if (SUCCEEDED(hr)) {
    // Zero-filling means unfilled slots have null pointers and zero tags, which FreeProws and the
    // spare slots of TranslatePropArray depend on.
    std::memset(p, 0, sizeof(T) * count);
    *out = static_cast<T*>(p);
  }
  return hr;
}

HRESULT CopyBytes(ULONG cb, const BYTE* bytes, void* parent, BYTE** out) {
  HRESULT hr = AllocateArray(cb, parent, out);
  if (SUCCEEDED(hr) && cb) std::memcpy(*out, bytes, cb);
  return hr;
}

// Keeps the property ID and replaces the type with PT_ERROR, so a caller still sees which property
// failed.
void MakeError(SPropValue* dst, ULONG tag, HRESULT error) {
  dst->ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
  dst->dwAlignPad = 0;
  dst->Value.err = error;
}

// A buffer this function made frees itself unless released; chained blocks stay with the parent.
class OwnedRoot {
 public:
  // owned must be false when block is chained to a parent, because that block can only be freed
  // with the parent.
  OwnedRoot(void* block, bool owned) : block_(block), owned_(owned) {}
  ~OwnedRoot() {
    if (owned_ && block_) g_mapiAllocators.freeBuffer(block_);
  }
  OwnedRoot(const OwnedRoot&) = delete;
  OwnedRoot& operator=(const OwnedRoot&) = delete;
  // Called on success, so the destructor frees nothing and the caller gets the block.
  void* release() {
    owned_ = false;
    return block_;
  }

 private:
  void* block_;
  bool owned_;
};

}  // namespace

// ---- State -------------------------------------------------------------------------------

void EntryIDTranslation::Init(ULONG cbOwnStoreEid, const BYTE* ownStoreEid, const MAPIUID& ownUid,
                              IMAPIProp* innerStore, IMsgStore* storeFace) {
  // Clearing everything first means a failed Init leaves the translation disabled, even after an
  // earlier successful Init or SetState.
  enabled_ = false;
  ownStoreEid_.assign(ownStoreEid, ownStoreEid + (ownStoreEid ? cbOwnStoreEid : 0));
  ownUid_ = ownUid;
  innerStoreEid_.clear();
  innerUid_ = MAPIUID{};
  innerProviderUid_ = MAPIUID{};

  CMapiBuffer entryId;
  // Without a non-empty inner store entry ID the function returns here, and Classify and Translate
  // pass every input through unchanged.
  if (!innerStore || FAILED(HrGetOneProp(innerStore, PR_ENTRYID, entryId.OutProp())) || !entryId.prop() ||
      entryId->Value.bin.cb == 0)
    return;
  const SBinary& eid = entryId->Value.bin;
  innerStoreEid_.assign(eid.lpb, eid.lpb + eid.cb);

  CMapiBuffer provider;
  // The provider UID is taken only when the value is exactly 16 bytes; otherwise it stays zero.
  if (SUCCEEDED(HrGetOneProp(innerStore, PR_MDB_PROVIDER, provider.OutProp())) &&
      provider->Value.bin.cb == kUidSize)
    std::memcpy(innerProviderUid_.ab, provider->Value.bin.lpb, kUidSize);

  if (storeFace) {
    CMapiBuffer subtree;
    HRESULT hr = HrGetOneProp(storeFace, PR_IPM_SUBTREE_ENTRYID, subtree.OutProp());
    // Only when the first read fails and the subtree can be created or repaired is the entry ID
    // read again.
    if (FAILED(hr) && SUCCEEDED(HrValidateIPMSubtree(storeFace, MAPI_FORCE_CREATE, nullptr, nullptr, nullptr)))
      hr = HrGetOneProp(storeFace, PR_IPM_SUBTREE_ENTRYID, subtree.OutProp());
    // A subtree entry ID shorter than 20 bytes cannot hold a UID at offset 4, so the inner UID
    // keeps its cleared value.
    if (SUCCEEDED(hr) && subtree->Value.bin.cb >= kUidOffset + kUidSize)
      std::memcpy(innerUid_.ab, subtree->Value.bin.lpb + kUidOffset, kUidSize);
  }
  enabled_ = true;
}

void EntryIDTranslation::SetState(const SBinary& innerStoreEid, const SBinary& ownStoreEid, const MAPIUID& innerUid,
                                  const MAPIUID& ownUid) {
  // A null lpb gives an empty vector whatever cb says.
  innerStoreEid_.assign(innerStoreEid.lpb, innerStoreEid.lpb + (innerStoreEid.lpb ? innerStoreEid.cb : 0));
  ownStoreEid_.assign(ownStoreEid.lpb, ownStoreEid.lpb + (ownStoreEid.lpb ? ownStoreEid.cb : 0));
  innerUid_ = innerUid;
  ownUid_ = ownUid;
  enabled_ = true;
}

// ---- Classification and translation -------------------------------------------------------

EntryIDForm EntryIDTranslation::Classify(ULONG cb, const BYTE* bytes) const {
  // Example: a 22-byte ID is never classified, while a 23-byte ID is checked at both UID positions
  // and against both store entry IDs.
  if (!enabled_ || !bytes || cb <= kShortEntryId) return kNeitherStore;
  // The UID at offset 4 is checked before the UID at offset 0, and the inner UID before the own
  // UID at each position. The first match decides.
  if (HasUidAt(bytes, kUidOffset, innerUid_)) return kInnerStoreForm;
  if (HasUidAt(bytes, kUidOffset, ownUid_)) return kOwnStoreForm;
  if (HasUidAt(bytes, 0, innerUid_)) return kInnerStoreForm;
  if (HasUidAt(bytes, 0, ownUid_)) return kOwnStoreForm;
  // The whole-store comparisons come last here, while Translate checks them first.
  if (SameBytes(cb, bytes, innerStoreEid_)) return kInnerStoreForm;
  if (SameBytes(cb, bytes, ownStoreEid_)) return kOwnStoreForm;
  return kNeitherStore;
}

TranslatedEntryID EntryIDTranslation::Translate(ULONG cb, const BYTE* bytes) const {
  // When disabled, or for short or null input, the result points at the caller's bytes, so it must
  // not outlive them.
  if (!enabled_ || !bytes || cb <= kShortEntryId) return TranslatedEntryID(cb, bytes);
  auto exchanged = [](const std::vector<BYTE>& with) {
    TranslatedEntryID t(static_cast<ULONG>(with.size()), with.data());
    t.markChanged();
    return t;
  };
  // The result points into this object's stored vectors, so it lasts as long as this object is
  // neither reset nor destroyed.
  if (SameBytes(cb, bytes, innerStoreEid_)) return exchanged(ownStoreEid_);
  if (SameBytes(cb, bytes, ownStoreEid_)) return exchanged(innerStoreEid_);

  auto swapped = [&](ULONG offset, const MAPIUID& with) {
    // The copy keeps the input length and changes only the 16 UID bytes. Example: a 46-byte ID
    // with the inner UID at bytes 4..19 comes back as 46 bytes with the own UID there.
    std::vector<BYTE> copy(bytes, bytes + cb);
    std::memcpy(copy.data() + offset, with.ab, kUidSize);
    TranslatedEntryID t(std::move(copy));
    t.markChanged();
    return t;
  };
  // The swap runs both ways: an ID carrying either UID leaves with the other, which is why one
  // routine serves both directions.
  if (HasUidAt(bytes, kUidOffset, innerUid_)) return swapped(kUidOffset, ownUid_);
  if (HasUidAt(bytes, kUidOffset, ownUid_)) return swapped(kUidOffset, innerUid_);
  if (HasUidAt(bytes, 0, innerUid_)) return swapped(0, ownUid_);
  if (HasUidAt(bytes, 0, ownUid_)) return swapped(0, innerUid_);
  return TranslatedEntryID(cb, bytes);
}

int EntryIDTranslation::UnwrapEntryID(ULONG* outCb, LPENTRYID* outEid, ULONG cb, LPENTRYID eid, HRESULT* hr) const {
  if (hr) *hr = S_OK;
  auto* bytes = reinterpret_cast<const BYTE*>(eid);
  // Only own-form IDs are unwrapped; inner-form and unknown IDs are passed through with a return
  // of 0.
  if (Classify(cb, bytes) == kOwnStoreForm) {
    // A null parent makes a new buffer, which the caller frees after getting a return of 1.
    HRESULT copied = CopyEntryIDTo(outCb, outEid, cb, bytes, nullptr);
    if (SUCCEEDED(copied)) return 1;
    if (hr) *hr = copied;
  }
  *outCb = cb;
  *outEid = eid;
  return 0;
}

HRESULT EntryIDTranslation::CopyEntryIDTo(ULONG* outCb, LPENTRYID* outEid, ULONG cb, const BYTE* bytes,
                                          void* parent) const {
  *outCb = 0;
  *outEid = nullptr;
  // Both outputs were cleared above, so an empty or null input gives S_OK with 0 and null.
  if (cb == 0 || !bytes) return S_OK;
  // Translate may return the input unchanged; the bytes are copied either way, so the result never
  // aliases the input.
  TranslatedEntryID t = Translate(cb, bytes);
  BYTE* copy = nullptr;
  HRESULT hr = CopyBytes(t.cb(), t.bytes(), parent, &copy);
  if (FAILED(hr)) return hr;
  *outCb = t.cb();
  *outEid = reinterpret_cast<LPENTRYID>(copy);
  return S_OK;
}

HRESULT EntryIDTranslation::CopyEntryID(SBinary& dst, const SBinary& src, void* parent) const {
  LPENTRYID eid = nullptr;
  HRESULT hr = CopyEntryIDTo(&dst.cb, &eid, src.cb, src.lpb, parent);
  // dst.cb was already written through its address. On failure both cb and lpb are left at 0 and
  // null.
  dst.lpb = reinterpret_cast<LPBYTE>(eid);
  return hr;
}

// ---- Values, rows and lists -------------------------------------------------------------

void EntryIDTranslation::TranslatePropValue(SPropValue* dst, const SPropValue* src, void* parent) const {
  if (!src || !dst) return;
  HRESULT hr = S_OK;
  if (src->ulPropTag == PR_STORE_RECORD_KEY) {
    *dst = *src;
    // The record key is always replaced by the own UID, whatever its stored length; the copy first
    // takes over the source's tag.
    hr = CopyBytes(kUidSize, ownUid_.ab, parent, &dst->Value.bin.lpb);
    dst->Value.bin.cb = kUidSize;
  } else if (PROP_TYPE(src->ulPropTag) == PT_BINARY && src->Value.bin.cb > kShortBinary) {
    *dst = *src;
    // Only binary values longer than 20 bytes are translated. Shorter ones, and IDs of 21 or 22
    // bytes, which Translate itself passes through, are still copied.
    TranslatedEntryID t = Translate(src->Value.bin.cb, src->Value.bin.lpb);
    hr = CopyBytes(t.cb(), t.bytes(), parent, &dst->Value.bin.lpb);
    dst->Value.bin.cb = t.cb();
  } else if (PROP_TYPE(src->ulPropTag) == PT_MV_BINARY) {
    *dst = *src;
    const SBinaryArray& in = src->Value.MVbin;
    SBinary* out = nullptr;
    // A null value array stays null in the copy, with the source's count kept.
    hr = in.lpbin ? AllocateArray(in.cValues, parent, &out) : S_OK;
    dst->Value.MVbin.lpbin = out;
    // Each element goes through Translate, so a multi-valued list of entry IDs is translated entry
    // by entry, including short ones, which come back unchanged.
    for (ULONG i = 0; SUCCEEDED(hr) && out && i < in.cValues; ++i) {
      TranslatedEntryID t = Translate(in.lpbin[i].cb, in.lpbin[i].lpb);
      hr = CopyBytes(t.cb(), t.bytes(), parent, &out[i].lpb);
      out[i].cb = t.cb();
    }
  } else {
    // Every other type is copied as it is, with its storage chained to parent.
    hr = HrCopyPropValue(dst, src, parent);
  }
  // This overwrites whatever was partly copied. Blocks already chained to parent stay allocated
  // until parent is freed.
  if (FAILED(hr)) MakeError(dst, src->ulPropTag, MAPI_E_NOT_ENOUGH_MEMORY);
}

LPSPropValue EntryIDTranslation::TranslatePropArray(ULONG count, const SPropValue* values) const {
  if (!values) return nullptr;
  // Two values to spare: callers append computed values to the copy.
  SPropValue* out = nullptr;
  // The array is the root for every value's storage, so freeing it frees everything. The two spare
  // slots are zero-filled.
  if (FAILED(AllocateArray(std::size_t{count} + 2, nullptr, &out))) return nullptr;
  for (ULONG i = 0; i < count; ++i) TranslatePropValue(&out[i], &values[i], out);
  return out;
}

LPSPropValue EntryIDTranslation::TranslatePropArrayForWrite(ULONG count, const SPropValue* values) const {
  if (!values) return nullptr;
  SPropValue* out = nullptr;
  if (FAILED(AllocateArray(std::size_t{count} + 2, nullptr, &out))) return nullptr;
  for (ULONG i = 0; i < count; ++i) {
    const SPropValue& v = values[i];
    const ULONG type = PROP_TYPE(v.ulPropTag);
    // Non-binary values pass through unless they are the record key. Multi-valued binaries are
    // always translated, since same stays false for them.
    bool same = type != PT_BINARY && type != PT_MV_BINARY && v.ulPropTag != PR_STORE_RECORD_KEY;
    if (type == PT_BINARY && v.ulPropTag != PR_STORE_RECORD_KEY)
      same = v.Value.bin.cb <= kShortBinary || !Translate(v.Value.bin.cb, v.Value.bin.lpb).changed();
    // A plain struct copy: any pointers in it still point into values.
    if (same)
      out[i] = v;
    else
      TranslatePropValue(&out[i], &v, out);
  }
  return out;
}

HRESULT EntryIDTranslation::CopyRow(SRow* dst, const SRow* src, void* parent) const {
  dst->ulAdrEntryPad = src->ulAdrEntryPad;
  dst->cValues = src->cValues;
  dst->lpProps = nullptr;
  if (!src->lpProps) return S_OK;
  // cValues is copied even when lpProps is null, so dst can report values it has no array for.
  HRESULT hr = AllocateArray(src->cValues, parent, &dst->lpProps);
  if (FAILED(hr)) return hr;
  // Value failures turn into PT_ERROR entries, so only the array allocation can make this fail.
  for (ULONG i = 0; i < src->cValues; ++i) TranslatePropValue(&dst->lpProps[i], &src->lpProps[i], parent);
  return S_OK;
}

LPSRowSet EntryIDTranslation::TranslateRowSet(const SRowSet* rows, ULONG extraRows) const {
  if (!rows) return nullptr;
  void* block = nullptr;
  // CbNewSRowSet sizes the header plus the given number of rows. The extra rows stay zeroed and
  // are not counted in cRows.
  std::size_t cb = CbNewSRowSet(std::size_t{rows->cRows} + extraRows);
  if (FAILED(Allocate(cb, nullptr, &block))) return nullptr;
  std::memset(block, 0, cb);
  auto* out = static_cast<SRowSet*>(block);
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SRow& in = rows->aRow[r];
    SRow& row = out->aRow[r];
    row.ulAdrEntryPad = in.ulAdrEntryPad;
    row.cValues = in.cValues;
    // Raising cRows before each allocation means FreeProws sees only rows whose lpProps is a real
    // buffer or null.
    out->cRows = r + 1;  // FreeProws below frees what was made so far
    if (!in.lpProps || in.cValues == 0) continue;
    // Each row's values are a buffer of their own, as FreeProws expects.
    if (FAILED(AllocateArray(in.cValues, nullptr, &row.lpProps))) {
      FreeProws(out);
      return nullptr;
    }
    // Values are chained to this row's own array, so FreeProws freeing lpProps frees their strings
    // and binaries too.
    for (ULONG i = 0; i < in.cValues; ++i) TranslatePropValue(&row.lpProps[i], &in.lpProps[i], row.lpProps);
  }
  // Restates the full count, since a last row with no values returns through continue after cRows
  // was already set.
  out->cRows = rows->cRows;
  return out;
}

LPENTRYLIST EntryIDTranslation::CopyEntryList(const ENTRYLIST* list, void* parent) const {
  if (!list) return nullptr;
  void* head = nullptr;
  if (FAILED(Allocate(sizeof(ENTRYLIST), parent, &head))) return nullptr;
  // Only a root this function made is freed on failure. A head chained to parent stays with the
  // parent.
  OwnedRoot guard(head, parent == nullptr);
  // Every later block chains to one root, so one free of that root releases the whole list.
  void* root = parent ? parent : head;
  auto* out = static_cast<ENTRYLIST*>(head);
  out->cValues = list->cValues;
  out->lpbin = nullptr;
  if (list->lpbin && list->cValues) {
    // Each entry ID is translated while copied, through CopyEntryID.
    if (FAILED(AllocateArray(list->cValues, root, &out->lpbin))) return nullptr;
    for (ULONG i = 0; i < list->cValues; ++i)
      if (FAILED(CopyEntryID(out->lpbin[i], list->lpbin[i], root))) return nullptr;
  }
  guard.release();
  return out;
}

LPSRestriction EntryIDTranslation::CopyRestriction(const SRestriction* res, void* parent) const {
  if (!res) return nullptr;
  void* node = nullptr;
  if (FAILED(Allocate(sizeof(SRestriction), parent, &node))) return nullptr;
  OwnedRoot guard(node, parent == nullptr);
  auto* out = static_cast<SRestriction*>(node);
  // Child nodes and values chain to the caller's parent when given, or else to this top node.
  if (FAILED(CopyRestrictionInto(out, res, parent ? parent : node, 0))) return nullptr;
  guard.release();
  return out;
}

HRESULT EntryIDTranslation::CopyRestrictionInto(SRestriction* dst, const SRestriction* src, void* parent,
                                                int depth) const {
  // The top call starts at 0, so 65 levels (0 through 64) are accepted and the next deeper one
  // fails.
  if (depth > kMaxRestrictionDepth) return MAPI_E_TOO_COMPLEX;
  *dst = *src;
  auto sub = [&](LPSRestriction from, ULONG count, LPSRestriction* to) -> HRESULT {
    *to = nullptr;
    if (!from) return S_OK;
    HRESULT hr = AllocateArray(count, parent, to);
    // Copying stops at the first failure and returns its HRESULT. Nodes already copied stay
    // chained to parent.
    for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i) hr = CopyRestrictionInto(&(*to)[i], &from[i], parent, depth + 1);
    return hr;
  };
  auto value = [&](LPSPropValue from, ULONG count, LPSPropValue* to) -> HRESULT {
    *to = nullptr;
    if (!from) return S_OK;
    HRESULT hr = AllocateArray(count, parent, to);
    // TranslatePropValue turns its own failures into PT_ERROR values, so only the array allocation
    // can fail here.
    for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i) TranslatePropValue(&(*to)[i], &from[i], parent);
    return hr;
  };
  switch (src->rt) {
    case RES_AND:
      return sub(src->res.resAnd.lpRes, src->res.resAnd.cRes, &dst->res.resAnd.lpRes);
    case RES_OR:
      return sub(src->res.resOr.lpRes, src->res.resOr.cRes, &dst->res.resOr.lpRes);
    case RES_NOT:
      // RES_NOT and RES_SUBRESTRICTION each hold exactly one child, hence the count of 1.
      return sub(src->res.resNot.lpRes, 1, &dst->res.resNot.lpRes);
    case RES_SUBRESTRICTION:
      return sub(src->res.resSub.lpRes, 1, &dst->res.resSub.lpRes);
    case RES_CONTENT:
      return value(src->res.resContent.lpProp, 1, &dst->res.resContent.lpProp);
    case RES_PROPERTY:
      return value(src->res.resProperty.lpProp, 1, &dst->res.resProperty.lpProp);
    case RES_COMMENT: {
      HRESULT hr = value(src->res.resComment.lpProp, src->res.resComment.cValues, &dst->res.resComment.lpProp);
      if (FAILED(hr)) return hr;
      // Values are copied before the child restriction, and a failure in either one ends the copy.
      return sub(src->res.resComment.lpRes, 1, &dst->res.resComment.lpRes);
    }
    default:
      return S_OK;  // no pointers: copied as they are
  }
}

HRESULT EntryIDTranslation::CopyNotification(NOTIFICATION* dst, const NOTIFICATION* src, void* parent) const {
  *dst = *src;
  // Each entry ID field is translated and copied through CopyEntryIDTo. A zero length gives 0 and
  // null in the copy.
  auto eid = [&](ULONG cb, LPENTRYID from, ULONG* cbOut, LPENTRYID* to) {
    return CopyEntryIDTo(cbOut, to, cb, reinterpret_cast<const BYTE*>(from), parent);
  };
  HRESULT hr = S_OK;
  switch (src->ulEventType) {
    case fnevCriticalError: {
      const ERROR_NOTIFICATION& in = src->info.err;
      ERROR_NOTIFICATION& out = dst->info.err;
      hr = eid(in.cbEntryID, in.lpEntryID, &out.cbEntryID, &out.lpEntryID);
      // Cleared before the copy so that a failure never leaves the source's pointer in dst.
      out.lpMAPIError = nullptr;
      if (SUCCEEDED(hr) && in.lpMAPIError) {
        out.lpMAPIError = CopyMapiError(in.lpMAPIError, parent);
        if (!out.lpMAPIError) hr = MAPI_E_NOT_ENOUGH_MEMORY;
      }
      break;
    }
    case fnevNewMail: {
      const NEWMAIL_NOTIFICATION& in = src->info.newmail;
      NEWMAIL_NOTIFICATION& out = dst->info.newmail;
      hr = eid(in.cbEntryID, in.lpEntryID, &out.cbEntryID, &out.lpEntryID);
      // Later fields are copied only while every earlier one has succeeded.
      if (SUCCEEDED(hr)) hr = eid(in.cbParentID, in.lpParentID, &out.cbParentID, &out.lpParentID);
      out.lpszMessageClass = nullptr;
      if (SUCCEEDED(hr) && in.lpszMessageClass) {
        out.lpszMessageClass = MapiStrDupMore(in.lpszMessageClass, parent);
        if (!out.lpszMessageClass) hr = MAPI_E_NOT_ENOUGH_MEMORY;
      }
      break;
    }
    case fnevObjectCreated:
    case fnevObjectDeleted:
    case fnevObjectModified:
    case fnevObjectMoved:
    case fnevObjectCopied:
    case fnevSearchComplete: {
      const OBJECT_NOTIFICATION& in = src->info.obj;
      OBJECT_NOTIFICATION& out = dst->info.obj;
      hr = eid(in.cbEntryID, in.lpEntryID, &out.cbEntryID, &out.lpEntryID);
      if (SUCCEEDED(hr)) hr = eid(in.cbParentID, in.lpParentID, &out.cbParentID, &out.lpParentID);
      if (SUCCEEDED(hr)) hr = eid(in.cbOldID, in.lpOldID, &out.cbOldID, &out.lpOldID);
      if (SUCCEEDED(hr)) hr = eid(in.cbOldParentID, in.lpOldParentID, &out.cbOldParentID, &out.lpOldParentID);
      // The changed-property tag list is copied without translation, since it holds only tags.
      out.lpPropTagArray = nullptr;
      if (SUCCEEDED(hr) && in.lpPropTagArray) {
        out.lpPropTagArray = CopyPropTagArray(in.lpPropTagArray, parent);
        if (!out.lpPropTagArray) hr = MAPI_E_NOT_ENOUGH_MEMORY;
      }
      break;
    }
    case fnevTableModified: {
      const TABLE_NOTIFICATION& in = src->info.tab;
      TABLE_NOTIFICATION& out = dst->info.tab;
      // Both the index and prior-row values go through TranslatePropValue, so an entry ID used as
      // a row index is translated as well.
      TranslatePropValue(&out.propIndex, &in.propIndex, parent);
      TranslatePropValue(&out.propPrior, &in.propPrior, parent);
      // Reset so that a row without values has no pointer into the source.
      out.row = SRow{};
      if (in.row.cValues) hr = CopyRow(&out.row, &in.row, parent);
      break;
    }
    case fnevExtended: {
      // Extended events carry bytes only their sender understands; they pass untranslated.
      const EXTENDED_NOTIFICATION& in = src->info.ext;
      // The byte count itself came over with the struct copy at the top of this function.
      hr = in.pbEventParameters ? CopyBytes(in.cb, in.pbEventParameters, parent, &dst->info.ext.pbEventParameters)
                                : S_OK;
      break;
    }
    default:
      break;
  }
  return hr;
}

// ---- Plain copies ---------------------------------------------------------------------------

LPSPropTagArray CopyPropTagArray(const SPropTagArray* tags, void* parent) {
  if (!tags) return nullptr;
  void* out = nullptr;
  // CbSPropTagArray covers the count plus every tag, so one memcpy copies the whole array.
  std::size_t cb = CbSPropTagArray(tags);
  if (FAILED(Allocate(cb, parent, &out))) return nullptr;
  std::memcpy(out, tags, cb);
  return static_cast<LPSPropTagArray>(out);
}

LPMAPIERROR CopyMapiError(const MAPIERROR* error, void* parent) {
  if (!error) return nullptr;
  void* block = nullptr;
  if (FAILED(Allocate(sizeof(MAPIERROR), parent, &block))) return nullptr;
  OwnedRoot guard(block, parent == nullptr);
  void* root = parent ? parent : block;
  auto* out = static_cast<MAPIERROR*>(block);
  *out = *error;
  // Both texts chain to root, so freeing the error frees them when no parent was named.
  out->lpszError = error->lpszError ? MapiStrDupMore(error->lpszError, root) : nullptr;
  out->lpszComponent = error->lpszComponent ? MapiStrDupMore(error->lpszComponent, root) : nullptr;
  // A text that was present but could not be copied fails the whole copy, and the guard then frees
  // an unparented block.
  if ((error->lpszError && !out->lpszError) || (error->lpszComponent && !out->lpszComponent)) return nullptr;
  guard.release();
  return out;
}

HRESULT AllocCountedBinary(ULONG cb, const BYTE* bytes, LPNOTIFKEY* out) {
  *out = nullptr;
  void* block = nullptr;
  // CbNewNOTIFKEY(cb) gives the header size plus cb bytes. The key is always a new buffer that the
  // caller frees.
  std::size_t size = CbNewNOTIFKEY(cb);
  HRESULT hr = Allocate(size, nullptr, &block);
  if (FAILED(hr)) return hr;
  std::memset(block, 0, size);
  auto* key = static_cast<NOTIFKEY*>(block);
  key->cb = cb;
  if (cb) std::memcpy(key->ab, bytes, cb);
  *out = key;
  return S_OK;
}

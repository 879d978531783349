// Entry-ID translation between the inner (local) store and the provider's own store.
//
// The inner store writes its UID into its entry IDs; MAPI routes an entry ID to the provider
// that registered the UID it carries, so everything going out to the client carries the
// provider's own UID instead, and everything coming in gets the inner UID back. The store's
// own entry ID is exchanged whole for the inner store's entry ID. One routine serves both
// directions: an entry ID that carries one UID gets the other.
//
// Entry IDs are byte strings. Besides the two whole store entry IDs, only two places are
// looked at: the 16 bytes at offset 4 (where a long-term entry ID keeps its provider UID) and,
// failing that, the 16 bytes at offset 0. Entry IDs of 22 bytes or less are never touched.
//
// Copies handed to MAPI callers are MAPI memory from the module's allocator table: chained to
// a parent buffer when one is named, else a new buffer the caller frees with freeBuffer.
// The state is fixed once Init (or SetState) has run, so the copy operations may run on any
// thread (notification threads included) without a lock.
#pragma once

#include <vector>

#include "Pelmora/sync/EntryIDForm.h"
#include "platform/mapi/mapidefs.h"

// The bytes an entry ID translates to: the input itself, one of the two store entry IDs, or a
// translated copy held here. Not copyable, since it may point into itself.
class TranslatedEntryID {
 public:
  TranslatedEntryID(ULONG cb, const BYTE* bytes) : cb_(cb), bytes_(bytes) {}
  explicit TranslatedEntryID(std::vector<BYTE> copy)
      : cb_(static_cast<ULONG>(copy.size())), bytes_(nullptr), copy_(std::move(copy)) {
    bytes_ = copy_.data();
  }
  TranslatedEntryID(TranslatedEntryID&&) = default;
  TranslatedEntryID& operator=(TranslatedEntryID&&) = default;
  TranslatedEntryID(const TranslatedEntryID&) = delete;
  TranslatedEntryID& operator=(const TranslatedEntryID&) = delete;

  ULONG cb() const { return cb_; }
  const BYTE* bytes() const { return bytes_; }
  // Whether the bytes differ from the input (a swapped UID or an exchanged store entry ID).
  bool changed() const { return changed_; }
  void markChanged() { changed_ = true; }

 private:
  ULONG cb_;
  const BYTE* bytes_;
  std::vector<BYTE> copy_;
  bool changed_ = false;
};

class EntryIDTranslation {
 public:
  // Reads PR_ENTRYID and PR_MDB_PROVIDER of innerStore and PR_IPM_SUBTREE_ENTRYID through
  // storeFace (which must not translate yet; HrValidateIPMSubtree with MAPI_FORCE_CREATE when
  // the subtree is missing), then enables the translation. Without the inner store's entry ID
  // the translation stays disabled; without the subtree the inner UID stays zero.
  void Init(ULONG cbOwnStoreEid, const BYTE* ownStoreEid, const MAPIUID& ownUid, IMAPIProp* innerStore,
            IMsgStore* storeFace);
  // Sets the state directly and enables the translation.
  void SetState(const SBinary& innerStoreEid, const SBinary& ownStoreEid, const MAPIUID& innerUid,
                const MAPIUID& ownUid);
  bool Enabled() const { return enabled_; }
  const MAPIUID& OwnUid() const { return ownUid_; }
  const MAPIUID& InnerUid() const { return innerUid_; }
  const MAPIUID& InnerProviderUid() const { return innerProviderUid_; }
  const std::vector<BYTE>& InnerStoreEntryID() const { return innerStoreEid_; }
  const std::vector<BYTE>& OwnStoreEntryID() const { return ownStoreEid_; }

  EntryIDForm Classify(ULONG cb, const BYTE* bytes) const;
  // The other form of (cb, bytes), or the input unchanged when nothing applies.
  TranslatedEntryID Translate(ULONG cb, const BYTE* bytes) const;

  // An entry ID the client handed in for the inner store: 1 with a new buffer of the inner
  // form (free with freeBuffer) when it is in the own form; 0 with the input passed through.
  // A failed allocation gives its HRESULT through *hr (when given) and 0 with the input.
  int UnwrapEntryID(ULONG* outCb, LPENTRYID* outEid, ULONG cb, LPENTRYID eid, HRESULT* hr = nullptr) const;
  // A translated copy; a count of 0 gives 0 and null.
  HRESULT CopyEntryIDTo(ULONG* outCb, LPENTRYID* outEid, ULONG cb, const BYTE* bytes, void* parent) const;
  HRESULT CopyEntryID(SBinary& dst, const SBinary& src, void* parent) const;

  // dst receives src with entry IDs translated; PR_STORE_RECORD_KEY becomes the own UID.
  // Storage is chained to parent. A value that cannot be copied becomes PT_ERROR
  // (MAPI_E_NOT_ENOUGH_MEMORY) under the same ID.
  void TranslatePropValue(SPropValue* dst, const SPropValue* src, void* parent) const;
  // A new buffer with room for count + 2 values; null for null values or when memory runs out.
  LPSPropValue TranslatePropArray(ULONG count, const SPropValue* values) const;
  // The same for values on their way in to the inner object: a value that translation leaves
  // as it is points into values (which must outlive the result) instead of being copied, so
  // that a large body is not copied once more on every write.
  LPSPropValue TranslatePropArrayForWrite(ULONG count, const SPropValue* values) const;
  // A new row set with room for extraRows more rows; each row's values are a buffer of their
  // own, so FreeProws frees it. Null for null rows or when memory runs out.
  LPSRowSet TranslateRowSet(const SRowSet* rows, ULONG extraRows) const;
  HRESULT CopyRow(SRow* dst, const SRow* src, void* parent) const;
  // Null for null input or when memory runs out (a partial copy is freed with its root when
  // no parent was named; chained blocks stay with the parent).
  LPENTRYLIST CopyEntryList(const ENTRYLIST* list, void* parent) const;
  LPSRestriction CopyRestriction(const SRestriction* res, void* parent) const;
  // dst receives src with every pointer copied into memory chained to parent.
  HRESULT CopyNotification(NOTIFICATION* dst, const NOTIFICATION* src, void* parent) const;

 private:
  HRESULT CopyRestrictionInto(SRestriction* dst, const SRestriction* src, void* parent, int depth) const;

  std::vector<BYTE> innerStoreEid_;
  std::vector<BYTE> ownStoreEid_;
  MAPIUID innerUid_{};
  MAPIUID innerProviderUid_{};
  MAPIUID ownUid_{};
  bool enabled_ = false;
};

// Copies with no translation to do, shared with the notification and error copies.
LPSPropTagArray CopyPropTagArray(const SPropTagArray* tags, void* parent);
// A 20-byte MAPIERROR copy with both texts; null when memory runs out.
LPMAPIERROR CopyMapiError(const MAPIERROR* error, void* parent);
// A new buffer with the 32-bit count followed by the bytes (a notification key).
HRESULT AllocCountedBinary(ULONG cb, const BYTE* bytes, LPNOTIFKEY* out);

/*
 * Implements the MAPI message-store object for a local store by routing each call through a shared
 * LocalStore and its StoreCore, mostly inside guarded(*store_, ...). Store-level properties merge
 * rows stored on kStoreObject with identity values computed from the store. Writes go through a
 * Transaction and then queue a modification event. Entry IDs become object ids through
 * idFromEntryId, and the store's own entry ID is checked first as a special case. Advise
 * connections are recorded in connections_ so the destructor can release every one still open.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/mapi/mapihelpers.h"
#include "platform/pst/objects.h"
#include "platform/pst/pst.h"

namespace pst {

namespace {

// Turns a caller's entry ID into a byte string. A null pointer or a zero length gives an empty
// string, which callers read as "no entry ID".
std::string bytesOf(ULONG cb, LPENTRYID eid) {
  if (!eid || cb == 0) return {};
  return std::string(reinterpret_cast<const char*>(eid), cb);
}

// Hands bytes to a MAPI caller in a MAPIAllocateBuffer block. The outputs are reset first, so a
// failed allocation leaves 0 and null.
HRESULT copyOut(const std::string& bytes, ULONG* cb, LPENTRYID* out) {
  *cb = 0;
  *out = nullptr;
  void* p = nullptr;
  // At least one byte is allocated, so an empty string still yields a non-null buffer. For
  // example, size 0 allocates 1, copies 0 and reports cb as 0.
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(std::max<std::size_t>(1, bytes.size())), &p); FAILED(hr)) return hr;
  std::memcpy(p, bytes.data(), bytes.size());
  *cb = static_cast<ULONG>(bytes.size());
  *out = static_cast<LPENTRYID>(p);
  return S_OK;
}

}  // namespace

// Builds a snapshot table over in-memory rows, with indexTag as the first column and the union of
// every row's tags after it. The rows are added with putRow and the caller gets an unrestricted,
// unsorted view.
HRESULT snapshotTable(ULONG indexTag, const std::vector<std::vector<Prop>>& rows, LPMAPITABLE* out) {
  *out = nullptr;
  // The view's columns are every property the rows hold, as MAPI gives a recipient or
  // attachment table: callers that modify rows read them whole from the default columns.
  std::vector<ULONG> tags{indexTag};
  for (const auto& r : rows)
    for (const Prop& p : r) mapi::AddColumn(tags, p.tag);
  // CbNewSPropTagArray sizes the buffer for the count header plus one slot per tag. The vector
  // owns that memory until the function returns.
  std::vector<BYTE> colsBuffer(CbNewSPropTagArray(tags.size()));
  auto* cols = reinterpret_cast<LPSPropTagArray>(colsBuffer.data());
  cols->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), cols->aulPropTag);
  ComPtr<ITableData> data;
  if (SCODE sc = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                             TBLTYPE_SNAPSHOT, indexTag, cols, data.Out());
      FAILED(sc))
    return sc;
  for (const auto& r : rows)
    if (HRESULT hr = putRow(data.get(), r); FAILED(hr)) return hr;
  return data->HrGetView(nullptr, nullptr, 0, out);
}

LocalMsgStore::LocalMsgStore(std::shared_ptr<LocalStore> store) : PropCore(std::move(store), true) {}

// Reads properties of any object named by entry ID and returns them in the caller's tag order.
// Absent values are reported per slot instead of failing the call.
HRESULT LocalMsgStore::GetStoredProps(ULONG cbEntryID, LPENTRYID lpEntryID, LPSPropTagArray lpPropTags, ULONG,
                                      ULONG* lpcValues, LPSPropValue* lppPropArray) {
  if (!lpPropTags || !lpcValues || !lppPropArray) return MAPI_E_INVALID_PARAMETER;
  *lpcValues = 0;
  *lppPropArray = nullptr;
  return guarded(*store_, [&]() -> HRESULT {
    StoreCore& core = store_->core();
    auto id = core.idFromEntryId(bytesOf(cbEntryID, lpEntryID));
    // An unparsable entry ID and a missing object both end in MAPI_E_NOT_FOUND.
    const auto row = id ? core.object(*id) : std::nullopt;
    if (!row) return MAPI_E_NOT_FOUND;
    const ULONG n = lpPropTags->cValues;
    SPropValue* vals = nullptr;
    // The buffer is sized for at least one value, so an empty tag array still allocates. Then n is
    // 0 and the call returns S_OK with no values.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<ULONG>(1, n)),
                                        reinterpret_cast<void**>(&vals));
        FAILED(hr))
      return hr;
    bool missing = false;
    for (ULONG k = 0; k < n; ++k) {
      const ULONG tag = lpPropTags->aulPropTag[k];
      // A parented message's PR_PARENT_ENTRYID is built from the parent's current entry ID rather
      // than loaded. Every other tag is loaded by property id alone, and its type is applied
      // afterwards by coerce.
      std::optional<Prop> p = propIdOf(tag) == PROP_ID(PR_PARENT_ENTRYID) && row->kind == Kind::Message && row->parent
                                  ? makeBinary(PR_PARENT_ENTRYID, core.entryIdOf(*row->parent))
                                  : core.loadProp(*id, propIdOf(tag));
      if (p) p = coerce(*p, tag);
      // A value that is absent or fails coerce becomes a PT_ERROR slot holding MAPI_E_NOT_FOUND.
      // Example: two tags with one absent gives two values and MAPI_W_ERRORS_RETURNED.
      if (!p) {
        vals[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
        vals[k].Value.err = MAPI_E_NOT_FOUND;
        missing = true;
      } else if (HRESULT hr = toSPropValue(*p, tag, vals[k], vals); FAILED(hr)) {
        MAPIFreeBuffer(vals);
        return hr;
      }
    }
    *lpcValues = n;
    *lppPropArray = vals;
    return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
  });
}

namespace {

// The tag, including its type, takes part in the comparison. So one id held with a different type
// counts as changed.
bool sameValue(const Prop& a, const Prop& b) {
  return a.tag == b.tag && a.i == b.i && a.d == b.d && a.b == b.b && a.mv == b.mv;
}

// A value SetStoredProps may write or compare: small, single, and kept as the caller gives it.
std::optional<Prop> smallValue(const SPropValue& v) {
  Prop p;
  // Multivalued tags, values fromSPropValue cannot convert, and values whose b payload reaches
  // kLargeValue are all refused.
  if ((PROP_TYPE(v.ulPropTag) & MV_FLAG) || !fromSPropValue(v, p) || p.b.size() >= kLargeValue) return std::nullopt;
  return p;
}

// Values a message's save computes, or that are not stored, are not written around it.
bool writableInPlace(std::uint16_t id) {
  // Identity values are refused before the list below is consulted.
  if (PropCore::identityValue(id)) return false;
  // Both sides are compared with the type forced to PT_UNSPECIFIED, so any type of a listed id
  // matches.
  switch (PROP_TAG(PT_UNSPECIFIED, id)) {
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_ACCESS)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_ACCESS_LEVEL)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_MESSAGE_SIZE)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_HASATTACH)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_MESSAGE_FLAGS)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_LAST_MODIFICATION_TIME)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_MESSAGE_RECIPIENTS)):
    case PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_MESSAGE_ATTACHMENTS)):
      return false;
    default:
      return true;
  }
}

}  // namespace

// Conditionally updates one message that has a parent. All input is validated before the store is
// touched. Expected values are compared inside the transaction, then removals, sets and a new
// modification time are applied and committed. The version bump and the saved-message notification
// follow.
HRESULT LocalMsgStore::SetStoredProps(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG cExpected, LPSPropValue lpExpected,
                                      ULONG cValues, LPSPropValue lpPropArray, LPSPropTagArray lpRemove) {
  if ((cExpected && !lpExpected) || (cValues && !lpPropArray)) return MAPI_E_INVALID_PARAMETER;
  std::vector<std::pair<std::uint16_t, std::optional<Prop>>> expected;
  for (ULONG k = 0; k < cExpected; ++k) {
    const SPropValue& v = lpExpected[k];
    // A PT_ERROR expectation means the property must be absent.
    if (PROP_TYPE(v.ulPropTag) == PT_ERROR) {
      expected.emplace_back(propIdOf(v.ulPropTag), std::nullopt);
      continue;
    }
    auto p = smallValue(v);
    if (!p) return MAPI_E_INVALID_PARAMETER;
    expected.emplace_back(propIdOf(v.ulPropTag), std::move(p));
  }
  std::vector<Prop> values;
  for (ULONG k = 0; k < cValues; ++k) {
    auto p = smallValue(lpPropArray[k]);
    // One bad or non-writable value rejects the whole call before anything is written.
    if (!p || !writableInPlace(propIdOf(p->tag))) return MAPI_E_INVALID_PARAMETER;
    values.push_back(std::move(*p));
  }
  std::vector<std::uint16_t> removed;
  for (ULONG k = 0; lpRemove && k < lpRemove->cValues; ++k) {
    const std::uint16_t id = propIdOf(lpRemove->aulPropTag[k]);
    if (!writableInPlace(id)) return MAPI_E_INVALID_PARAMETER;
    removed.push_back(id);
  }
  return guarded(*store_, [&]() -> HRESULT {
    StoreCore& core = store_->core();
    auto id = core.idFromEntryId(bytesOf(cbEntryID, lpEntryID));
    ObjectRow row;
    {
      // The expectation checks and the writes run inside one Transaction, which is committed only
      // after every expectation matched.
      Transaction t(core.db());
      auto found = id ? core.object(*id) : std::nullopt;
      // Folders, and objects without a parent, are reported as not found.
      if (!found || found->kind != Kind::Message || !found->parent) return MAPI_E_NOT_FOUND;
      row = *found;
      for (const auto& [propId, want] : expected) {
        const std::optional<Prop> held = core.loadProp(*id, propId);
        // Example: expected absent but present, or present with a different value, returns
        // MAPI_E_OBJECT_CHANGED before commit.
        if (held.has_value() != want.has_value() || (held && !sameValue(*held, *want))) return MAPI_E_OBJECT_CHANGED;
      }
      // Removals run before sets, so an id that is both removed and set ends with the new value.
      for (std::uint16_t propId : removed) core.deleteProp(*id, propId);
      for (const Prop& p : values) core.setProp(*id, p);
      // The modification time is always stamped here. Callers cannot supply it, because
      // writableInPlace refuses it.
      core.setProp(*id, makeLong(PR_LAST_MODIFICATION_TIME, nowFiletime()));
      t.commit();
    }
    // The version bump and notification happen only after the transaction scope has closed with a
    // commit.
    store_->bumpVersion(*id);
    store_->messageSaved(*row.parent, *id, (row.flags & 1) != 0, fnevObjectModified);
    return S_OK;
  });
}

// Releases every connection this object registered and has not yet unadvised, while holding
// LocalStore::Guard.
LocalMsgStore::~LocalMsgStore() {
  LocalStore::Guard g(*store_);
  for (ULONG c : connections_) store_->unadvise(c);
}

PropMap LocalMsgStore::stored() { return store_->core().loadProps(kStoreObject); }
PropMap LocalMsgStore::storedFor(LPSPropTagArray tags) {
  // When fewIds yields no list, every stored store property is loaded.
  const auto ids = fewIds(tags);
  return ids ? store_->core().loadProps(kStoreObject, *ids) : stored();
}

// These identity values are derived from the store, not stored. The entry ID and store entry ID
// are the same bytes, and both record keys are the store's 16-byte uid.
std::vector<Prop> LocalMsgStore::computed() {
  const auto& uid = store_->core().uid();
  std::string uidBytes(reinterpret_cast<const char*>(uid.data()), 16);
  std::vector<Prop> out;
  out.push_back(makeBinary(PR_ENTRYID, store_->storeEntryId()));
  out.push_back(makeBinary(PR_STORE_ENTRYID, store_->storeEntryId()));
  out.push_back(makeBinary(PR_RECORD_KEY, uidBytes));
  out.push_back(makeBinary(PR_STORE_RECORD_KEY, uidBytes));
  out.push_back(makeBinary(PR_MDB_PROVIDER, std::string(reinterpret_cast<const char*>(kPstProviderUid), 16)));
  out.push_back(makeLong(PR_OBJECT_TYPE, MAPI_STORE));
  out.push_back(makeLong(PR_STORE_SUPPORT_MASK, STORE_ENTRYID_UNIQUE | STORE_MODIFY_OK | STORE_CREATE_OK |
                                                   STORE_ATTACH_OK | STORE_NOTIFY_OK | STORE_MV_PROPS_OK |
                                                   STORE_RTF_OK | STORE_RESTRICTION_OK | STORE_SORT_OK |
                                                   STORE_SEARCH_OK | STORE_HTML_OK | STORE_ANSI_OK |
                                                   STORE_UNICODE_OK | STORE_LOCALSTORE));
  out.push_back(makeLong(PR_VALID_FOLDER_MASK, FOLDER_IPM_SUBTREE_VALID | FOLDER_IPM_INBOX_VALID |
                                                  FOLDER_IPM_OUTBOX_VALID | FOLDER_IPM_WASTEBASKET_VALID |
                                                  FOLDER_IPM_SENTMAIL_VALID | FOLDER_VIEWS_VALID |
                                                  FOLDER_COMMON_VIEWS_VALID | FOLDER_FINDER_VALID));
  out.push_back(makeString8(PR_PST_PATH, store_->core().path()));
  return out;
}

bool LocalMsgStore::isReadOnly(std::uint16_t id) {
  // The computed values not covered by the base read-only set are read-only here too.
  return PropCore::isReadOnly(id) || id == PROP_ID(PR_MDB_PROVIDER) || id == PROP_ID(PR_STORE_SUPPORT_MASK) ||
         id == PROP_ID(PR_VALID_FOLDER_MASK) || id == PROP_ID(PR_PST_PATH);
}

void LocalMsgStore::announceChange() {
  Event e;
  e.type = fnevObjectModified;
  e.objType = MAPI_STORE;
  e.eid = store_->storeEntryId();
  store_->queueEvent(std::move(e));
}

// All properties are written in one transaction, followed by a single store-modified event.
HRESULT LocalMsgStore::write(std::vector<Prop> props) {
  Transaction t(store_->core().db());
  for (const auto& p : props) store_->core().setProp(kStoreObject, p);
  t.commit();
  announceChange();
  return S_OK;
}

// Removal mirrors write: one transaction, then a single store-modified event.
HRESULT LocalMsgStore::remove(const std::vector<std::uint16_t>& ids) {
  Transaction t(store_->core().db());
  for (auto id : ids) store_->core().deleteProp(kStoreObject, id);
  t.commit();
  announceChange();
  return S_OK;
}

HRESULT LocalMsgStore::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                              ULONG* lpulConnection) {
  if (!lpAdviseSink || !lpulConnection || ulEventMask == 0) return MAPI_E_INVALID_PARAMETER;
  *lpulConnection = 0;
  return guarded(*store_, [&]() -> HRESULT {
    std::optional<std::string> target;
    std::string eid = bytesOf(cbEntryID, lpEntryID);
    // An empty entry ID, or the store's own, leaves target empty, which makes the advise cover the
    // store as a whole. Any other entry ID must parse and name an existing object.
    if (!eid.empty() && eid != store_->storeEntryId()) {
      auto id = store_->core().idFromEntryId(eid);
      if (!id) return MAPI_E_INVALID_ENTRYID;
      if (!store_->core().object(*id)) return MAPI_E_NOT_FOUND;
      target = store_->entryIdOf(*id);  // normalised: flag bytes zero
    }
    *lpulConnection = store_->advise(std::move(target), ulEventMask, lpAdviseSink);
    // Recorded so the destructor can unadvise connections the caller never released.
    connections_.push_back(*lpulConnection);
    return S_OK;
  });
}

HRESULT LocalMsgStore::Unadvise(ULONG ulConnection) {
  return guarded(*store_, [&]() -> HRESULT {
    HRESULT hr = store_->unadvise(ulConnection);
    // The connection is dropped from the local list even when unadvise reports failure.
    std::erase(connections_, ulConnection);
    return hr;
  });
}

// The store's own entry ID is compared byte for byte. Others are compared by parsed object id, so
// different byte forms of one object compare equal.
HRESULT LocalMsgStore::CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* lpulResult) {
  if (!lpulResult) return MAPI_E_INVALID_PARAMETER;
  *lpulResult = FALSE;
  std::string a = bytesOf(cb1, e1), b = bytesOf(cb2, e2);
  const std::string& own = store_->storeEntryId();
  if (a == own || b == own) {
    *lpulResult = a == b;
    return S_OK;
  }
  auto ia = store_->core().idFromEntryId(a);
  auto ib = store_->core().idFromEntryId(b);
  // An unparsable entry ID is an error, not a FALSE result.
  if (!ia || !ib) return MAPI_E_UNKNOWN_ENTRYID;
  *lpulResult = *ia == *ib;
  return S_OK;
}

// Resolves an entry ID to the store, a folder, or a message held directly in a folder. An empty
// entry ID opens the root folder.
HRESULT openEntryIn(const std::shared_ptr<LocalStore>& store, ULONG cb, LPENTRYID eid, LPCIID iface, ULONG flags,
                    ULONG* objType, LPUNKNOWN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // MAPI_BEST_ACCESS is treated the same as MAPI_MODIFY.
  bool writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
  return guarded(*store, [&]() -> HRESULT {
    ObjectId id = kRootFolder;
    std::string bytes = bytesOf(cb, eid);
    if (!bytes.empty()) {
      if (bytes == store->storeEntryId()) {
        ComPtr<LocalMsgStore> s = MakeComObject<LocalMsgStore>(store);
        if (objType) *objType = MAPI_STORE;
        *out = static_cast<IMsgStore*>(s.Detach());
        return S_OK;
      }
      auto parsed = store->core().idFromEntryId(bytes);
      if (!parsed) return MAPI_E_INVALID_ENTRYID;
      id = *parsed;
    }
    auto row = store->core().object(id);
    if (!row) return MAPI_E_NOT_FOUND;
    if (row->kind == Kind::Folder) {
      // A null interface is accepted. Otherwise only the folder-side interfaces listed are
      // allowed.
      if (iface && *iface != IID_IMAPIFolder && *iface != IID_IMAPIContainer && *iface != IID_IMAPIProp &&
          *iface != IID_IUnknown)
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
      ComPtr<LocalFolder> f = MakeComObject<LocalFolder>(store, id, writable);
      if (objType) *objType = MAPI_FOLDER;
      *out = static_cast<IMAPIFolder*>(f.Detach());
      return S_OK;
    }
    // Only messages of folders have entry IDs; embedded ones are reached through attachments.
    auto parent = row->parent ? store->core().object(*row->parent) : std::nullopt;
    // Messages whose parent is not a folder, and every other kind, fall through to
    // MAPI_E_NOT_FOUND.
    if (row->kind == Kind::Message && parent && parent->kind == Kind::Folder) {
      if (iface && *iface != IID_IMessage && *iface != IID_IMAPIProp && *iface != IID_IUnknown)
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
      // loadMessage fills inFile alongside the node, and both are moved into the new message
      // object.
      LargeValues inFile;
      MessageNode node = store->core().loadMessage(id, &inFile);
      ComPtr<LocalMessage> m = MakeComObject<LocalMessage>(store, id, *row->parent, std::move(node), writable,
                                                           std::move(inFile));
      if (objType) *objType = MAPI_MESSAGE;
      *out = static_cast<IMessage*>(m.Detach());
      return S_OK;
    }
    return MAPI_E_NOT_FOUND;
  });
}

HRESULT LocalMsgStore::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                 ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  return openEntryIn(store_, cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
}

HRESULT LocalMsgStore::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) {
  // Only 8-bit class names are accepted. A zero-length entry ID clears the mapping for a class,
  // which is refused for the empty default class.
  if (ulFlags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  std::string cls = lpszMessageClass ? lpszMessageClass : "";
  return guarded(*store_, [&]() -> HRESULT {
    std::optional<ObjectId> folder;
    if (cbEntryID) {
      auto id = store_->core().idFromEntryId(bytesOf(cbEntryID, lpEntryID));
      if (!id) return MAPI_E_INVALID_ENTRYID;
      auto row = store_->core().object(*id);
      if (!row || row->kind != Kind::Folder) return MAPI_E_NOT_FOUND;
      folder = *id;
    } else if (cls.empty()) {
      return MAPI_E_CALL_FAILED;  // the default class always has a folder
    }
    Transaction t(store_->core().db());
    store_->core().setReceiveFolder(cls, folder);
    t.commit();
    return S_OK;
  });
}

HRESULT LocalMsgStore::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                        LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) {
  if (!lpcbEntryID || !lppEntryID) return MAPI_E_INVALID_PARAMETER;
  *lpcbEntryID = 0;
  *lppEntryID = nullptr;
  if (lppszExplicitClass) *lppszExplicitClass = nullptr;
  if (ulFlags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  std::string cls = lpszMessageClass ? lpszMessageClass : "";
  return guarded(*store_, [&]() -> HRESULT {
    // receiveFolder yields the folder and the class that actually matched, which may differ from
    // the one asked for.
    auto found = store_->core().receiveFolder(cls);
    if (!found) return MAPI_E_NOT_FOUND;
    if (HRESULT hr = copyOut(store_->entryIdOf(found->first), lpcbEntryID, lppEntryID); FAILED(hr)) return hr;
    if (lppszExplicitClass) {
      char* s = nullptr;
      // One extra byte is allocated so the terminating null is copied too.
      if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(found->second.size() + 1), reinterpret_cast<void**>(&s));
          FAILED(hr))
        return hr;
      std::memcpy(s, found->second.c_str(), found->second.size() + 1);
      *lppszExplicitClass = s;
    }
    return S_OK;
  });
}

HRESULT LocalMsgStore::GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  if (ulFlags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
  return guarded(*store_, [&]() -> HRESULT {
    std::vector<std::vector<Prop>> rows;
    for (const auto& [cls, folder] : store_->core().receiveFolders()) {
      // The instance key joins the folder's instance key with the class, so one folder serving
      // several classes still gets distinct row keys.
      rows.push_back({makeBinary(PR_INSTANCE_KEY, store_->instanceKey(folder) + cls),
                      makeBinary(PR_ENTRYID, store_->entryIdOf(folder)),
                      makeString8(PR_MESSAGE_CLASS_A, cls)});
    }
    return snapshotTable(PR_INSTANCE_KEY, rows, lppTable);
  });
}

// Batch calls go straight to LocalStore rather than through guarded. Exceptions are turned into
// HRESULTs by hrFromException.
HRESULT LocalMsgStore::BeginBatch(ULONG ulFlags) {
  if (ulFlags) return MAPI_E_UNKNOWN_FLAGS;
  try {
    return store_->beginBatch();
  } catch (...) {
    return hrFromException(std::current_exception());
  }
}

// true asks endBatch to commit. AbortBatch passes false for the same call.
HRESULT LocalMsgStore::CommitBatch(SLocalStoreBatchResult* lpResult) {
  try {
    return store_->endBatch(true, lpResult);
  } catch (...) {
    return hrFromException(std::current_exception());
  }
}

HRESULT LocalMsgStore::AbortBatch(SLocalStoreBatchResult* lpResult) {
  try {
    return store_->endBatch(false, lpResult);
  } catch (...) {
    return hrFromException(std::current_exception());
  }
}

HRESULT LocalMsgStore::StoreLogoff(ULONG* lpulFlags) {
  // No work is done. The caller is told the logoff is complete.
  if (lpulFlags) *lpulFlags = LOGOFF_COMPLETE;
  return S_OK;
}

HRESULT LocalMsgStore::NotifyNewMail(LPNOTIFICATION n) {
  // Only fnevNewMail notifications are accepted. Their fields are copied into an Event and queued
  // without checking the entry IDs.
  if (!n || n->ulEventType != fnevNewMail) return MAPI_E_INVALID_PARAMETER;
  return guarded(*store_, [&]() -> HRESULT {
    Event e;
    e.type = fnevNewMail;
    e.eid = bytesOf(n->info.newmail.cbEntryID, n->info.newmail.lpEntryID);
    e.parent = bytesOf(n->info.newmail.cbParentID, n->info.newmail.lpParentID);
    e.flags = n->info.newmail.ulFlags;
    e.messageClass = n->info.newmail.lpszMessageClass ? n->info.newmail.lpszMessageClass : "";
    e.messageFlags = n->info.newmail.ulMessageFlags;
    store_->queueEvent(std::move(e));
    return S_OK;
  });
}

HRESULT OpenLocalStore(const std::string& path, ULONG ulFlags, LPMDB* lppMDB) {
  if (!lppMDB || path.empty()) return MAPI_E_INVALID_PARAMETER;
  *lppMDB = nullptr;
  try {
    // LOCALSTORE_CREATE is passed on as the create switch. Any exception from opening becomes an
    // HRESULT below.
    auto store = LocalStore::open(path, (ulFlags & LOCALSTORE_CREATE) != 0);
    ComPtr<LocalMsgStore> s = MakeComObject<LocalMsgStore>(store);
    *lppMDB = s.Detach();
    return S_OK;
  } catch (...) {
    return hrFromException(std::current_exception());
  }
}

HRESULT OpenLocalStoreFromEntryID(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, LPMDB* lppMDB) {
  if (!lppMDB) return MAPI_E_INVALID_PARAMETER;
  *lppMDB = nullptr;
  auto path = pathFromStoreEntryId(bytesOf(cbEntryID, lpEntryID));
  // No path means the entry ID was not a store entry ID. An empty path means it parsed but held
  // nothing usable.
  if (!path) return MAPI_E_INVALID_ENTRYID;
  if (path->empty()) return MAPI_E_CORRUPT_STORE;
  return OpenLocalStore(*path, ulFlags, lppMDB);
}

}  // namespace pst

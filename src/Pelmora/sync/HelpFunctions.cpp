/*
 * Wraps a few MAPI steps the sync code shares: deleting one message, deciding from one property
 * read whether a folder's saves go to the server, reading or rewriting a message's stored values
 * through the local store's read and write interfaces without opening it, and sending UID commands
 * through the UID-aware queue interface when the queue has one. The functions keep no state
 * between calls.
 */
#include "Pelmora/sync/HelpFunctions.h"

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "queue/contract/QueueUidCommands.h"

void HrDeleteMessage(ComPtr<IMAPIFolder> folder, const SBinary& entryId, ULONG flags) {
  if (!folder) throw CMAPIException(MAPI_E_INVALID_PARAMETER, "HrDeleteMessage");
  // A copy, so the one-entry list can point at a non-const SBinary as ENTRYLIST requires.
  SBinary one = entryId;
  ENTRYLIST list{1, &one};
  HRESULT hr = folder->DeleteMessages(&list, 0, nullptr, flags);
  if (FAILED(hr)) throw CMAPIException(hr, "HrDeleteMessage");
}

bool SavesGoToServer(IMAPIFolder* folder, std::string* folderClass, bool whenBack) {
  IMAPIFolderPtr f(folder);
  // One read: every save asks.
  const ULONG subscribed = f.GetIDFromName(&PS_PUBLIC_STRINGS, K_IMAP_SUBSCRIBED, PT_LONG, MAPI_CREATE);
  const ULONG neverSync = f.GetIDFromName(&PS_PUBLIC_STRINGS, K_NEVER_SYNC, PT_LONG, MAPI_CREATE);
  ULONG count = 0;
  // The order of these tags fixes the indices 0 to 4 that value() and the class read below rely
  // on.
  CMapiBuffer values = f.GetProps(
      &count, {subscribed, PR_IMAPSTORE_NOT_ON_SERVER, neverSync, PR_IMAPSTORE_OFFLINE, PR_CONTAINER_CLASS_A});
  const auto* v = static_cast<const SPropValue*>(values.get());
  auto value = [&](ULONG i, ULONG tag, LONG missing) -> LONG {
    // A missing property comes back with PT_ERROR in its tag, so the tag check gives the default.
    // For example, a folder with no subscribed value reads -1 and counts as not on the server.
    if (!v || i >= count || v[i].ulPropTag != tag) return missing;
    return v[i].Value.l;
  };
  if (folderClass)
    *folderClass = v && count > 4 && v[4].ulPropTag == PR_CONTAINER_CLASS_A && v[4].Value.lpszA ? v[4].Value.lpszA : "";
  const LONG offline = value(3, PR_IMAPSTORE_OFFLINE, 0);
  // An offline value of IMAPSTORE_OFFLINE_FOLDER_MISSING passes only with whenBack; any other
  // nonzero offline value always fails.
  return value(0, subscribed, -1) != -1 && value(1, PR_IMAPSTORE_NOT_ON_SERVER, 0) == 0 &&
         value(2, neverSync, 0) == 0 && (offline == 0 || (whenBack && offline == IMAPSTORE_OFFLINE_FOLDER_MISSING));
}

const SPropValue* StoredValue(IMsgStore* inner, const std::vector<BYTE>& id, ULONG tag, CMapiBuffer& hold) {
  ComPtr<ILocalStoreRead> reader;
  if (!inner || FAILED(inner->QueryInterface(IID_ILocalStoreRead, reader.OutVoid())) || !reader) return nullptr;
  SizedSPropTagArray(1, tags) = {1, {tag}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  const HRESULT hr = reader->GetStoredProps(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                            reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
  // hold takes the buffer even when the call fails, so it is freed either way. The returned
  // pointer is valid only while hold keeps that buffer.
  hold = CMapiBuffer(values);
  return SUCCEEDED(hr) && count == 1 && values[0].ulPropTag == tag ? &values[0] : nullptr;
}

bool ChangeStoredInPlace(IMsgStore* store, const std::vector<BYTE>& entryId, const std::vector<ULONG>& tags,
                         ULONG compared, const InPlaceChange& decide) {
  ComPtr<ILocalStoreRead> reader;
  ComPtr<ILocalStoreWrite> writer;
  if (!store || compared > tags.size() || FAILED(store->QueryInterface(IID_ILocalStoreRead, reader.OutVoid())) ||
      FAILED(store->QueryInterface(IID_ILocalStoreWrite, writer.OutVoid())))
    return false;
  // CbNewSPropTagArray gives room for the count plus one slot per tag.
  std::vector<BYTE> asked(CbNewSPropTagArray(tags.size()));
  auto* list = reinterpret_cast<LPSPropTagArray>(asked.data());
  list->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), list->aulPropTag);
  auto* entry = reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId.data()));
  const auto cb = static_cast<ULONG>(entryId.size());
  // MAPI_E_OBJECT_CHANGED means a compared cell changed between the read and the write, so the
  // values are read and decided again. Any other failure ends the loop at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG count = 0;
    LPSPropValue read = nullptr;
    const HRESULT got = reader->GetStoredProps(cb, entry, list, 0, &count, &read);
    CMapiBuffer hold(read);
    if (FAILED(got) || count != tags.size()) return false;
    std::vector<SPropValue> set;
    std::vector<ULONG> remove;
    // decide sees exactly tags.size() cells, checked just above, in the order of tags.
    if (!decide(read, set, remove)) return false;
    std::vector<BYTE> removed(CbNewSPropTagArray(remove.size()));
    auto* removeList = reinterpret_cast<LPSPropTagArray>(removed.data());
    removeList->cValues = static_cast<ULONG>(remove.size());
    std::copy(remove.begin(), remove.end(), removeList->aulPropTag);
    const HRESULT hr =
        writer->SetStoredProps(cb, entry, compared, read, static_cast<ULONG>(set.size()), set.data(), removeList);
    if (SUCCEEDED(hr)) return true;
    if (hr != MAPI_E_OBJECT_CHANGED) return false;
  }
  return false;
}

HRESULT SetFlagUnder(IIMAPQueue* queue, LONG validity, LONG uid, const char* folder, const char* entryId,
                     const char* flags, bool on, const char* folderEntryId) {
  if (!queue) return E_POINTER;
  const VARIANT_BOOL onOff = on ? VARIANT_TRUE : VARIANT_FALSE;
  ComPtr<IQueueUidCommands> byUid;
  // UIDVALIDITY reaches the queue only through IQueueUidCommands. The plain command below has no
  // parameter for it, so validity is dropped there.
  if (SUCCEEDED(queue->QueryInterface(IID_IQueueUidCommands, byUid.OutVoid())) && byUid)
    return byUid->SetFlagUnder(validity, uid, folder, entryId, flags, onOff, folderEntryId);
  return queue->SetFlag(uid, folder, entryId, flags, onOff, folderEntryId);
}

HRESULT DeleteUidsUnder(IIMAPQueue* queue, LONG validity, const char* folder, const char* uids, const char* entryId,
                        const char* folderEntryId) {
  if (!queue) return E_POINTER;
  ComPtr<IQueueUidCommands> byUid;
  if (SUCCEEDED(queue->QueryInterface(IID_IQueueUidCommands, byUid.OutVoid())) && byUid)
    return byUid->DeleteUidsUnder(validity, folder, uids, entryId, folderEntryId);
  // As with SetFlagUnder, a queue without IQueueUidCommands gets the command without validity.
  return queue->DeleteUids(folder, uids, entryId, folderEntryId);
}

#include "Pelmora/sync/HelpFunctions.h"

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "queue/contract/QueueUidCommands.h"

void HrDeleteMessage(ComPtr<IMAPIFolder> folder, const SBinary& entryId, ULONG flags) {
  if (!folder) throw CMAPIException(MAPI_E_INVALID_PARAMETER, "HrDeleteMessage");
  SBinary one = entryId;
  ENTRYLIST list{1, &one};
  HRESULT hr = folder->DeleteMessages(&list, 0, nullptr, flags);
  if (FAILED(hr)) throw CMAPIException(hr, "HrDeleteMessage");
}

bool ChangeStoredInPlace(IMsgStore* store, const std::vector<BYTE>& entryId, const std::vector<ULONG>& tags,
                         ULONG compared, const InPlaceChange& decide) {
  ComPtr<ILocalStoreRead> reader;
  ComPtr<ILocalStoreWrite> writer;
  if (!store || compared > tags.size() || FAILED(store->QueryInterface(IID_ILocalStoreRead, reader.OutVoid())) ||
      FAILED(store->QueryInterface(IID_ILocalStoreWrite, writer.OutVoid())))
    return false;
  std::vector<BYTE> asked(CbNewSPropTagArray(tags.size()));
  auto* list = reinterpret_cast<LPSPropTagArray>(asked.data());
  list->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), list->aulPropTag);
  auto* entry = reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId.data()));
  const auto cb = static_cast<ULONG>(entryId.size());
  for (int attempt = 0; attempt < 3; ++attempt) {
    ULONG count = 0;
    LPSPropValue read = nullptr;
    const HRESULT got = reader->GetStoredProps(cb, entry, list, 0, &count, &read);
    CMapiBuffer hold(read);
    if (FAILED(got) || count != tags.size()) return false;
    std::vector<SPropValue> set;
    std::vector<ULONG> remove;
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
  return queue->DeleteUids(folder, uids, entryId, folderEntryId);
}

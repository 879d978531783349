/*
 * Passes a folder wrapper's IMAPIContainer calls to the inner container from GetInnerContainer and
 * wraps what comes back. Contents and hierarchy tables become CClientMapiTable objects, and opened
 * entries go through the logon's WrapObject. Search criteria are copied through the logon's
 * EntryIDTranslation in both directions. After building the contents table, GetContentsTable reads
 * the folder's named properties and may ask the store's sync engine to synchronise the folder;
 * errors in that step are traced and never change the result the caller gets.
 */
#include "Pelmora/store/ClientMapiContainer.h"

#include <memory>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiTable.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/WrapperSupport.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"

using wrapper_support::InnerEntryID;
using wrapper_support::MapiFree;

namespace {


// Returns an empty string when the read fails, returns nothing, is not PT_STRING8 or has a null
// pointer. The MAPI buffer is freed by hold only after its text has been copied into the returned
// std::string.
std::string ContainerClassOf(IMAPIProp* obj) {
  LPSPropValue value = nullptr;
  if (FAILED(HrGetOneProp(obj, PR_CONTAINER_CLASS, &value)) || !value) return {};
  std::unique_ptr<SPropValue, MapiFree> hold(value);
  return PROP_TYPE(value->ulPropTag) == PT_STRING8 && value->Value.lpszA ? value->Value.lpszA : "";
}

}  // namespace

HRESULT CClientMapiContainer::GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  // Both private bits are read here and then cleared from flags, so the inner folder only sees
  // standard flags; for example, MAPI_ASSOCIATED|IMAPSTORE_FORCE_SYNC gives force = true and flags
  // = MAPI_ASSOCIATED.
  bool localOnly = (ulFlags & IMAPSTORE_LOCAL_ONLY) != 0;
  bool force = (ulFlags & IMAPSTORE_FORCE_SYNC) != 0;
  ULONG flags = ulFlags & ~(IMAPSTORE_LOCAL_ONLY | IMAPSTORE_FORCE_SYNC);
  IMAPIContainer* inner = GetInnerContainer();
  if (!inner) return E_UNEXPECTED;

  HRESULT hr = S_OK;
  try {
    LPMAPITABLE table = nullptr;
    hr = inner->GetContentsTable(flags, &table);
    // On failure *lppTable stays null and no synchronisation is asked for.
    if (FAILED(hr)) return hr;
    *lppTable = new CClientMapiTable(Logon(), table, TableKind::Contents, "Contents Table", ContainerClassOf(inner));
  } catch (...) {
    return E_FAIL;
  }
  // A table of associated messages never triggers synchronisation; hr is the inner call's result
  // here.
  if (flags & MAPI_ASSOCIATED) return hr;

  // Opening a synchronised folder asks the engine to bring it up to date; nothing of this
  // reaches the caller.
  try {
    CClientLogon* logon = Logon();
    CClientMsgStore* store = logon ? logon->Store() : nullptr;
    if (!store) return hr;
    IMAPIPropPtr innerPtr(static_cast<IMAPIProp*>(inner));
    // A folder marked no-select or never-sync keeps its table but is never queued.
    if (innerPtr.GetNamedLongProp(K_FOLDER_NOSELECT, PT_LONG, 0) != 0) return hr;
    if (innerPtr.GetNamedLongProp(K_NEVER_SYNC, PT_LONG, 0) != 0) return hr;
    LONG lastUid = innerPtr.GetNamedLongProp(K_UID_LASTUID, PT_LONG, 0);
    // The defaults stand for absent properties: 0 for the last UID and -1 for UID validity.
    LONG uidValidity = innerPtr.GetNamedLongProp(K_UIDVALIDITY, PT_LONG, -1);
    std::string entryIdHex = wrapper_support::HexEntryIDOf(static_cast<IMAPIFolder*>(this));
    // Local-only callers stop here, after the properties are read but before the engine is
    // involved.
    if (localOnly) return hr;
    std::string name = store->SyncEngine().GetImapFolderName(inner);
    if (name.empty()) return hr;  // the IPM subtree

    IMAPIFolderPtr self(static_cast<IMAPIFolder*>(this));
    // Any value other than -1 counts as subscribed, and it is read through this wrapper rather
    // than the inner folder.
    bool subscribed = self.GetNamedLongProp(K_IMAP_SUBSCRIBED, PT_LONG, -1) != -1;
    bool offline = self.GetLongPropNoThrow(PR_IMAPSTORE_OFFLINE) != 0;
    // An offline folder is taken off the engine's pending list and never requested, even when
    // subscribed.
    if (offline) store->SyncEngine().UnmarkFolderPending(name);
    if (subscribed && !offline) store->SyncEngine().RequestFolderSync(name, lastUid, uidValidity, 1, entryIdHex, force);
  } catch (...) {
    // The table already stored in *lppTable is still returned with hr.
    TraceCaught("GetContentsTable: asking for the folder's synchronisation");
  }
  return hr;
}

HRESULT CClientMapiContainer::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  if (!lppTable) return MAPI_E_INVALID_PARAMETER;
  *lppTable = nullptr;
  IMAPIContainer* inner = GetInnerContainer();
  if (!inner) return E_UNEXPECTED;
  try {
    LPMAPITABLE table = nullptr;
    HRESULT hr = inner->GetHierarchyTable(ulFlags, &table);
    // The hierarchy wrapper carries no container class; on failure *lppTable stays null.
    if (SUCCEEDED(hr)) *lppTable = new CClientMapiTable(Logon(), table, TableKind::Hierarchy, "Hierrarchy");
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CClientMapiContainer::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                        ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  if (!lppUnk) return MAPI_E_INVALID_PARAMETER;
  *lppUnk = nullptr;
  IMAPIContainer* inner = GetInnerContainer();
  CClientLogon* logon = Logon();
  if (!inner || !logon) return E_UNEXPECTED;
  HRESULT hr = E_FAIL;
  try {
    // Converts the caller's entry ID into the inner store's form through the logon.
    InnerEntryID id(logon, cbEntryID, lpEntryID);
    ULONG cb = id.cb();
    LPENTRYID eid = id.eid();
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    // MAPI_BEST_ACCESS is added whatever the caller asked for.
    hr = inner->OpenEntry(cb, eid, lpInterface, ulFlags | MAPI_BEST_ACCESS, &type, &unk);
    // The type is reported even when the inner open failed.
    if (lpulObjType) *lpulObjType = type;
    if (SUCCEEDED(hr) && unk) {
      // opened owns the reference returned by the inner open and releases it at scope end unless
      // it is detached.
      ComPtr<IUnknown> opened = ComPtr<IUnknown>::Attach(unk);
      logon->GetQueue();  // made on the thread's first use
      IUnknown* out = nullptr;
      // If wrapping fails, its error becomes the result and opened releases the inner object.
      if (HRESULT wrapped = logon->WrapObject(type, unk, &out); FAILED(wrapped)) {
        hr = wrapped;
      } else {
        if (out == unk) opened.Detach();  // unwrapped: the opening's reference goes with it
        *lppUnk = out;                    // a wrapper holds its own reference on what it wraps
      }
    }
  } catch (...) {
    // An exception after a successful inner call becomes E_FAIL; an earlier failure code is kept.
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  TraceHr("CClientMapiContainer::OpenEntry", hr);
  return hr;
}

HRESULT CClientMapiContainer::SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                                ULONG ulSearchFlags) {
  IMAPIContainer* inner = GetInnerContainer();
  if (!inner) return E_UNEXPECTED;
  const EntryIDTranslation& translation = wrapper_support::TranslationOf(Logon());
  HRESULT hr = E_FAIL;
  try {
    std::unique_ptr<ENTRYLIST, MapiFree> list(translation.CopyEntryList(lpContainerList, nullptr));
    std::unique_ptr<SRestriction, MapiFree> restriction(translation.CopyRestriction(lpRestriction, nullptr));
    // Null inputs pass through as null; only a failed copy of a non-null input is reported as out
    // of memory.
    if ((lpContainerList && !list) || (lpRestriction && !restriction)) return MAPI_E_NOT_ENOUGH_MEMORY;
    hr = inner->SetSearchCriteria(restriction.get(), list.get(), ulSearchFlags);
  } catch (...) {
    hr = E_FAIL;
  }
  // MAPI_E_INVALID_ENTRYID is returned without tracing.
  if (hr != MAPI_E_INVALID_ENTRYID) TraceHr("CClientMapiContainer::SetSearchCriteria", hr);
  return hr;
}

HRESULT CClientMapiContainer::GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                                LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) {
  // Outputs are cleared first so that every early return leaves them null.
  if (lppRestriction) *lppRestriction = nullptr;
  if (lppContainerList) *lppContainerList = nullptr;
  IMAPIContainer* inner = GetInnerContainer();
  if (!inner) return E_UNEXPECTED;
  const EntryIDTranslation& translation = wrapper_support::TranslationOf(Logon());
  try {
    LPSRestriction innerRestriction = nullptr;
    LPENTRYLIST innerList = nullptr;
    HRESULT hr = inner->GetSearchCriteria(ulFlags, &innerRestriction, &innerList, lpulSearchState);
    // The inner buffers are freed on every path, because the caller receives separately allocated
    // translated copies.
    std::unique_ptr<SRestriction, MapiFree> holdRestriction(innerRestriction);
    std::unique_ptr<ENTRYLIST, MapiFree> holdList(innerList);
    if (FAILED(hr)) return hr;
    if (lppRestriction && innerRestriction) {
      *lppRestriction = translation.CopyRestriction(innerRestriction, nullptr);
      if (!*lppRestriction) return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (lppContainerList && innerList) {
      *lppContainerList = translation.CopyEntryList(innerList, nullptr);
      if (!*lppContainerList) {
        // When the list copy fails, the restriction already copied is freed, so the caller gets
        // neither.
        if (lppRestriction && *lppRestriction) {
          g_mapiAllocators.freeBuffer(*lppRestriction);
          *lppRestriction = nullptr;
        }
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
    }
    // Passes on the inner result, including a success warning.
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

/*
 * Presents an IMsgStore whose methods run on the held store_ pointer, so the proxy adds behaviour
 * around the calls but keeps no state of its own beyond lock_. Most methods follow one pattern:
 * send a trace line, check the arguments with HrValidateParameters, then call the matching method
 * on store_. A check that fails returns before the store is reached. Guarded turns an exception
 * from the store into an HRESULT. GetProps and OpenEntry also hold lock_, which makes those two
 * calls wait for each other on the same proxy. Reference counting and QueryInterface answers come
 * from the store as well.
 */
#include "Pelmora/store/MsgStoreProxy.h"

#include <string>

#include "Pelmora/base/Trace.h"
#include "Pelmora/store/PelmoraInterfaces.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapival.h"

namespace {

// Builds the message by concatenation. For example, TraceCall("GetProps") sends
// "CMsgStoreProxy::GetProps method called". CompareEntryIDs is the one forwarding method that
// never calls this.
void TraceCall(const char* method) { TraceToServerWindow(std::string("CMsgStoreProxy::") + method + " method called"); }

// The store's answer; an exception below gives MAPI_E_NO_SUPPORT.
template <class Call>
HRESULT Guarded(Call&& call) {
  // The call runs exactly once. A failing HRESULT from the store is returned unchanged; only a
  // thrown exception, of any type, is replaced.
  try {
    // Every caller passes a lambda that captures by reference, so the store writes straight into
    // the caller's own out-parameters.
    return call();
  } catch (...) {
    return MAPI_E_NO_SUPPORT;
  }
}

}  // namespace

HRESULT CMsgStoreProxy::QueryInterface(REFIID riid, void** ppv) {
  // A null ppv is rejected before any IID comparison, so nothing is ever written through it.
  if (!ppv) return E_INVALIDARG;
  // IMAPIProp and IUnknown are bases of IMsgStore, so the single cast to IMsgStore* serves all
  // three IIDs with the same pointer.
  if (riid == IID_IMsgStore || riid == IID_IMAPIProp || riid == IID_IUnknown) {
    *ppv = static_cast<IMsgStore*>(this);
    // This AddRef goes to the store, so the pointer handed out holds a reference on the store
    // itself.
    AddRef();
    return S_OK;
  }
  // The add-in's way to the inner store is the store's own.
  if (riid == IID_IInnerStoreAccess) return store_->QueryInterface(riid, ppv);
  *ppv = nullptr;
  // For any other IID, ppv is cleared so the caller never holds a stale pointer alongside
  // E_NOINTERFACE.
  return E_NOINTERFACE;
}

// The count is the store's. No lock: the store's last release takes the DLL-wide lock, which
// a logon holds while it takes a new reference.
ULONG CMsgStoreProxy::AddRef() {
  // An exception from the store's AddRef is kept from crossing the COM boundary. The 0 returned in
  // that case is not a real count.
  try {
    return store_->AddRef();
  } catch (...) {
    return 0;
  }
}

ULONG CMsgStoreProxy::Release() {
  // Nothing of the proxy is used after the store's Release returns, so the result is passed
  // straight back.
  try {
    return store_->Release();
  } catch (...) {
    return 0;
  }
}

HRESULT CMsgStoreProxy::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
  TraceCall("GetLastError");
  // The if-with-initializer scopes hr to the check. A failed validation returns its own HRESULT,
  // and neither the store nor Guarded is reached.
  if (HRESULT hr = HrValidateParameters(IMAPIProp_GetLastError, hResult, ulFlags, lppMAPIError); FAILED(hr)) return hr;
  return Guarded([&] { return store_->GetLastError(hResult, ulFlags, lppMAPIError); });
}

HRESULT CMsgStoreProxy::SaveChanges(ULONG ulFlags) {
  // SaveChanges has no HrValidateParameters step, so ulFlags reaches the store unchecked.
  TraceCall("SaveChanges");
  return Guarded([&] { return store_->SaveChanges(ulFlags); });
}

HRESULT CMsgStoreProxy::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                 LPSPropValue* lppPropArray) {
  TraceCall("GetProps");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_GetProps, lpPropTagArray, ulFlags, lpcValues, lppPropArray);
      FAILED(hr))
    return hr;
  // The lock is taken only after tracing and validation, so a rejected call never waits. It is
  // held until return, and its destructor still runs when Guarded has caught an exception.
  CriticalSectionLock hold(lock_);
  return Guarded([&] { return store_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray); });
}

HRESULT CMsgStoreProxy::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
  TraceCall("GetPropList");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_GetPropList, ulFlags, lppPropTagArray); FAILED(hr)) return hr;
  // GetPropList, OpenProperty, SetProps and DeleteProps hold no lock, so they can run alongside a
  // locked GetProps.
  return Guarded([&] { return store_->GetPropList(ulFlags, lppPropTagArray); });
}

HRESULT CMsgStoreProxy::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                     LPUNKNOWN* lppUnk) {
  TraceCall("OpenProperty");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_OpenProperty, ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
      FAILED(hr))
    return hr;
  return Guarded([&] { return store_->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk); });
}

HRESULT CMsgStoreProxy::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  TraceCall("SetProps");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_SetProps, cValues, lpPropArray, lppProblems); FAILED(hr)) return hr;
  return Guarded([&] { return store_->SetProps(cValues, lpPropArray, lppProblems); });
}

HRESULT CMsgStoreProxy::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  TraceCall("DeleteProps");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_DeleteProps, lpPropTagArray, lppProblems); FAILED(hr)) return hr;
  return Guarded([&] { return store_->DeleteProps(lpPropTagArray, lppProblems); });
}

HRESULT CMsgStoreProxy::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                               ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                               ULONG ulFlags, LPSPropProblemArray* lppProblems) {
  TraceCall("CopyTo");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_CopyTo, ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam,
                                        lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
      FAILED(hr))
    return hr;
  // All nine arguments, including the progress object and destination object, are passed through
  // unchanged. The proxy does not interpret lpDestObj.
  return Guarded([&] {
    return store_->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj,
                          ulFlags, lppProblems);
  });
}

HRESULT CMsgStoreProxy::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                  LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                  LPSPropProblemArray* lppProblems) {
  TraceCall("CopyProps");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_CopyProps, lpIncludeProps, ulUIParam, lpProgress, lpInterface,
                                        lpDestObj, ulFlags, lppProblems);
      FAILED(hr))
    return hr;
  return Guarded(
      [&] { return store_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems); });
}

HRESULT CMsgStoreProxy::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                        ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
  TraceCall("GetNamesFromIDs");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_GetNamesFromIDs, lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames,
                                        lpppPropNames);
      FAILED(hr))
    return hr;
  return Guarded(
      [&] { return store_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames); });
}

HRESULT CMsgStoreProxy::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                        LPSPropTagArray* lppPropTags) {
  TraceCall("GetIDsFromNames");
  if (HRESULT hr = HrValidateParameters(IMAPIProp_GetIDsFromNames, cPropNames, lppPropNames, ulFlags, lppPropTags);
      FAILED(hr))
    return hr;
  return Guarded([&] { return store_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags); });
}

HRESULT CMsgStoreProxy::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                               LPMAPIADVISESINK lpAdviseSink, ULONG* lpulConnection) {
  TraceCall("Advise");
  if (HRESULT hr =
          HrValidateParameters(IMsgStore_Advise, cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection);
      FAILED(hr))
    return hr;
  return Guarded([&] { return store_->Advise(cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection); });
}

HRESULT CMsgStoreProxy::Unadvise(ULONG ulConnection) {
  TraceCall("Unadvise");
  if (HRESULT hr = HrValidateParameters(IMsgStore_Unadvise, ulConnection); FAILED(hr)) return hr;
  return Guarded([&] { return store_->Unadvise(ulConnection); });
}

HRESULT CMsgStoreProxy::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                        LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) {
  // CompareEntryIDs is validated and guarded but sends no trace line.
  if (HRESULT hr = HrValidateParameters(IMsgStore_CompareEntryIDs, cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2,
                                        ulFlags, lpulResult);
      FAILED(hr))
    return hr;
  return Guarded(
      [&] { return store_->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2, ulFlags, lpulResult); });
}

HRESULT CMsgStoreProxy::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                  ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
  TraceCall("OpenEntry");
  // OpenEntry skips HrValidateParameters and goes straight to the lock. It therefore waits on any
  // GetProps running on this proxy, and the reverse.
  CriticalSectionLock hold(lock_);
  return Guarded([&] { return store_->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk); });
}

HRESULT CMsgStoreProxy::SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                         LPENTRYID lpEntryID) {
  TraceCall("SetReceiveFolder");
  if (HRESULT hr = HrValidateParameters(IMsgStore_SetReceiveFolder, lpszMessageClass, ulFlags, cbEntryID, lpEntryID);
      FAILED(hr))
    return hr;
  return Guarded([&] { return store_->SetReceiveFolder(lpszMessageClass, ulFlags, cbEntryID, lpEntryID); });
}

HRESULT CMsgStoreProxy::GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                         LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) {
  TraceCall("GetReceiveFolder");
  if (HRESULT hr = HrValidateParameters(IMsgStore_GetReceiveFolder, lpszMessageClass, ulFlags, lpcbEntryID, lppEntryID,
                                        lppszExplicitClass);
      FAILED(hr))
    return hr;
  return Guarded(
      [&] { return store_->GetReceiveFolder(lpszMessageClass, ulFlags, lpcbEntryID, lppEntryID, lppszExplicitClass); });
}

HRESULT CMsgStoreProxy::GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
  TraceCall("GetReceiveFolderTable");
  if (HRESULT hr = HrValidateParameters(IMsgStore_GetReceiveFolderTable, ulFlags, lppTable); FAILED(hr)) return hr;
  return Guarded([&] { return store_->GetReceiveFolderTable(ulFlags, lppTable); });
}

HRESULT CMsgStoreProxy::StoreLogoff(ULONG* lpulFlags) {
  TraceCall("StoreLogoff");
  if (HRESULT hr = HrValidateParameters(IMsgStore_StoreLogoff, lpulFlags); FAILED(hr)) return hr;
  // StoreLogoff is forwarded like the other methods; the flags the store writes into *lpulFlags
  // reach the caller through the captured reference.
  return Guarded([&] { return store_->StoreLogoff(lpulFlags); });
}

HRESULT CMsgStoreProxy::AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) {
  TraceCall("AbortSubmit");
  if (HRESULT hr = HrValidateParameters(IMsgStore_AbortSubmit, cbEntryID, lpEntryID, ulFlags); FAILED(hr)) return hr;
  // AbortSubmit and the four methods after it call the store without Guarded, so they return the
  // store's HRESULT exactly as given.
  return store_->AbortSubmit(cbEntryID, lpEntryID, ulFlags);
}

HRESULT CMsgStoreProxy::GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) {
  TraceCall("GetOutgoingQueue");
  if (HRESULT hr = HrValidateParameters(IMsgStore_GetOutgoingQueue, ulFlags, lppTable); FAILED(hr)) return hr;
  // The table pointer written by the store goes directly into the caller's lppTable.
  return store_->GetOutgoingQueue(ulFlags, lppTable);
}

HRESULT CMsgStoreProxy::SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) {
  TraceCall("SetLockState");
  if (HRESULT hr = HrValidateParameters(IMsgStore_SetLockState, lpMessage, ulLockState); FAILED(hr)) return hr;
  return store_->SetLockState(lpMessage, ulLockState);
}

HRESULT CMsgStoreProxy::FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) {
  TraceCall("FinishedMsg");
  if (HRESULT hr = HrValidateParameters(IMsgStore_FinishedMsg, ulFlags, cbEntryID, lpEntryID); FAILED(hr)) return hr;
  return store_->FinishedMsg(ulFlags, cbEntryID, lpEntryID);
}

HRESULT CMsgStoreProxy::NotifyNewMail(LPNOTIFICATION lpNotification) {
  TraceCall("NotifyNewMail");
  if (HRESULT hr = HrValidateParameters(IMsgStore_NotifyNewMail, lpNotification); FAILED(hr)) return hr;
  // The notification is checked by HrValidateParameters and then handed to the store as it is.
  return store_->NotifyNewMail(lpNotification);
}

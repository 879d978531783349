// What MAPI receives as the store of a logon: an IMsgStore that forwards every call to the
// IMsgStore face of the shared store object, adding a trace line per call, MAPI's argument
// check and a lock of its own around GetProps and OpenEntry. It has no reference count of its
// own: AddRef and Release are the store's, taken without the proxy's lock (the store's last
// release takes the DLL-wide lock). The store object owns its current proxy and destroys it
// with itself.
#pragma once

#include "platform/mapi/mapidefs.h"
#include "platform/win/sync.h"

class CMsgStoreProxy final : public IMsgStore {
 public:
  // store: the store object's IMsgStore face; not counted by the proxy.
  explicit CMsgStoreProxy(IMsgStore* store) : store_(store) {}
  ~CMsgStoreProxy() = default;
  CMsgStoreProxy(const CMsgStoreProxy&) = delete;
  CMsgStoreProxy& operator=(const CMsgStoreProxy&) = delete;

  // IID_IMsgStore, IID_IMAPIProp and IID_IUnknown give the proxy (a reference on the store);
  // IID_IInnerStoreAccess the store's access object.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Each call: trace, argument check where MAPI has one, the store's method; an exception
  // gives MAPI_E_NO_SUPPORT.
  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
  HRESULT SaveChanges(ULONG ulFlags) override;
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override;
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override;
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override;
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override;
  HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                 LPSPropProblemArray* lppProblems) override;
  HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                    LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) override;
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                          LPSPropTagArray* lppPropTags) override;
  HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                 ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                          ULONG ulFlags, ULONG* lpulResult) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
  HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                           LPTSTR* lppszExplicitClass) override;
  HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT StoreLogoff(ULONG* lpulFlags) override;
  HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) override;
  HRESULT GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) override;
  HRESULT FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
  HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) override;

 private:
  CriticalSection lock_;
  IMsgStore* store_;
};

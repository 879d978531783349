// The IMAPIContainer face of the folder wrappers: contents and hierarchy tables, opening the
// objects inside, and search criteria. Asking a synchronised folder for its contents table
// asks the synchronisation engine to bring the folder up to date with the server.
//
// The private GetContentsTable bits IMAPSTORE_FORCE_SYNC (synchronise even the folder
// requested last) and IMAPSTORE_LOCAL_ONLY (no request at all) are taken off before the call
// reaches the inner folder. Abstract: only the folder wrapper derives from it.
#pragma once

#include "Pelmora/ClientMapiProp.h"

class CClientMapiContainer : public IMAPIContainer, public CClientMapiProp {
 public:
  // IUnknown: IID_IUnknown, IID_IMAPIProp, IID_IMAPIContainer give the IMAPIContainer face.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return CClientMapiProp::AddRef(); }
  ULONG Release() override { return CClientMapiProp::Release(); }

  // IMAPIProp: the base's.
  HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
    return CClientMapiProp::GetLastError(hResult, ulFlags, lppMAPIError);
  }
  HRESULT SaveChanges(ULONG ulFlags) override { return CClientMapiProp::SaveChanges(ulFlags); }
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                   LPSPropValue* lppPropArray) override {
    return CClientMapiProp::GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
  }
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override {
    return CClientMapiProp::GetPropList(ulFlags, lppPropTagArray);
  }
  HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                       LPUNKNOWN* lppUnk) override {
    return CClientMapiProp::OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
  }
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::SetProps(cValues, lpPropArray, lppProblems);
  }
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::DeleteProps(lpPropTagArray, lppProblems);
  }
  HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
                 LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                 LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface,
                                   lpDestObj, ulFlags, lppProblems);
  }
  HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                    LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override {
    return CClientMapiProp::CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags,
                                      lppProblems);
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) override {
    return CClientMapiProp::GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
  }
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                          LPSPropTagArray* lppPropTags) override {
    return CClientMapiProp::GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
  }

  // IMAPIContainer
  // A table wrapper with a second inner table for the client's message flags; then, for a
  // synchronised online folder, CClientMsgStore::RequestFolderSync.
  HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  // Opened with MAPI_BEST_ACCESS and wrapped.
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  // Entry IDs and restriction put into the inner form; the inner result is reported.
  HRESULT SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) override;
  HRESULT GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction, LPENTRYLIST* lppContainerList,
                            ULONG* lpulSearchState) override;

  // The inner container, without a reference.
  virtual IMAPIContainer* GetInnerContainer() = 0;

 protected:
  CClientMapiContainer() = default;
  ~CClientMapiContainer() override = default;
};

/*
 * Gives an opened attachment its wrapper by handing each IMAPIProp call, arguments and results
 * unchanged, to the inner attachment it was made for. The constructor takes the inner attachment
 * and a reference on the logon's store object; the destructor gives both back.
 */
#include "Pelmora/store/ClientMapiAttach.h"

#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"

CClientMapiAttach::CClientMapiAttach(CClientLogon* logon, IAttach* inner)
    : inner_(inner), store_(logon ? logon->Store() : nullptr) {
  SetLogon(logon);
}

CClientMapiAttach::~CClientMapiAttach() {
  // The store reference goes first and the inner attachment last, the same order in which the
  // members would be destroyed anyway.
  store_.Reset();
  inner_.Reset();
}

HRESULT CClientMapiAttach::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
  return inner_->GetLastError(hResult, ulFlags, lppMAPIError);
}

HRESULT CClientMapiAttach::SaveChanges(ULONG ulFlags) { return inner_->SaveChanges(ulFlags); }

HRESULT CClientMapiAttach::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                    LPSPropValue* lppPropArray) {
  // Entry IDs among the returned values are not translated; the array comes from the inner
  // attachment and the caller frees it as usual.
  return inner_->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
}

HRESULT CClientMapiAttach::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
  return inner_->GetPropList(ulFlags, lppPropTagArray);
}

HRESULT CClientMapiAttach::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                        LPUNKNOWN* lppUnk) {
  // Whatever the inner attachment opens, such as an embedded message, is returned as it is, not
  // wrapped.
  return inner_->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, lppUnk);
}

HRESULT CClientMapiAttach::SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) {
  return inner_->SetProps(cValues, lpPropArray, lppProblems);
}

HRESULT CClientMapiAttach::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
  return inner_->DeleteProps(lpPropTagArray, lppProblems);
}

HRESULT CClientMapiAttach::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                  ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                  LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
  // lpDestObj is passed through unchanged, so the inner attachment copies into whatever object the
  // caller gave, wrapper or not.
  return inner_->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj,
                        ulFlags, lppProblems);
}

HRESULT CClientMapiAttach::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                     LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                     LPSPropProblemArray* lppProblems) {
  return inner_->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
}

HRESULT CClientMapiAttach::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                           ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
  return inner_->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags, lpcPropNames, lpppPropNames);
}

HRESULT CClientMapiAttach::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                           LPSPropTagArray* lppPropTags) {
  return inner_->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags);
}

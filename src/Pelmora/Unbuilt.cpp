// Members that one area of the provider calls while another area is still building them.
// Each definition here answers the failure its caller copes with and names the area that
// replaces it; no test relies on one. The file goes away once every area has landed.
#include <atomic>
#include <stdexcept>

#include "Pelmora/ClientAdviseSink.h"
#include "Pelmora/ClientLogon.h"
#include "Pelmora/ClientMapiAttach.h"
#include "Pelmora/ClientMapiFolder.h"
#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMapiProp.h"
#include "Pelmora/ClientMapiTable.h"
#include "Pelmora/ClientMsgStore.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapiguid.h"

// ---- The property wrapper base (the objects area replaces these with ClientMapiProp.cpp) ----
// The reference count is what every wrapper and the store object live by; it has no failure
// to answer, so it counts as the base will. Every property call is refused.
HRESULT CClientMapiProp::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IMAPIProp) return E_NOINTERFACE;
  *ppv = static_cast<IMAPIProp*>(this);
  AddRef();
  return S_OK;
}
ULONG CClientMapiProp::AddRef() { return refs_.fetch_add(1) + 1; }
ULONG CClientMapiProp::Release() {
  ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) OnFinalRelease();
  return left;
}
bool CClientMapiProp::TryAddRef() {
  ULONG seen = refs_.load();
  while (seen != 0)
    if (refs_.compare_exchange_weak(seen, seen + 1)) return true;
  return false;
}
void CClientMapiProp::OnFinalRelease() { delete this; }
HRESULT CClientMapiProp::GetLastError(HRESULT, ULONG, LPMAPIERROR*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::SaveChanges(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::GetPropList(ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::DeleteProps(LPSPropTagArray, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiProp::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                LPSPropProblemArray*) {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CClientMapiProp::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                   LPSPropProblemArray*) {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CClientMapiProp::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CClientMapiProp::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }

// ---- The wrappers (the objects area replaces these) -------------------------------------------
// A wrapper cannot be made yet: its constructor throws, and the caller reports the failure.

HRESULT CClientMapiContainer::GetContentsTable(ULONG, LPMAPITABLE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiContainer::GetHierarchyTable(ULONG, LPMAPITABLE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiContainer::OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiContainer::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiContainer::GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) { return MAPI_E_NO_SUPPORT; }

CClientMapiFolder::CClientMapiFolder(CClientLogon*, IMAPIFolder*) { throw std::runtime_error("folder wrapper"); }
CClientMapiFolder::~CClientMapiFolder() = default;
HRESULT CClientMapiFolder::SaveChanges(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::GetPropList(ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::CopyMessages(LPENTRYLIST, LPCIID, LPVOID, ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::DeleteMessages(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::SetReadFlags(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::SaveContentsSort(LPSSortOrderSet, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::CreateFolder(ULONG, LPTSTR, LPTSTR, LPCIID, ULONG, LPMAPIFOLDER*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::DeleteFolder(ULONG, LPENTRYID, ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiFolder::EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
void CClientMapiFolder::OnFinalRelease() {}

CClientMapiMessage::CClientMapiMessage(CClientLogon*, IMessage*) { throw std::runtime_error("message wrapper"); }
CClientMapiMessage::~CClientMapiMessage() = default;
HRESULT CClientMapiMessage::QueryInterface(REFIID, void**) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::SaveChanges(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::GetPropList(ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::GetAttachmentTable(ULONG, LPMAPITABLE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::GetRecipientTable(ULONG, LPMAPITABLE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::ModifyRecipients(ULONG, LPADRLIST) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::SubmitMessage(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::SetReadFlag(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiMessage::SendBySmtp() { return MAPI_E_NO_SUPPORT; }
void CClientMapiMessage::OnFinalRelease() {}

CClientMapiAttach::CClientMapiAttach(CClientLogon*, IAttach*) { throw std::runtime_error("attachment wrapper"); }
CClientMapiAttach::~CClientMapiAttach() = default;
HRESULT CClientMapiAttach::GetLastError(HRESULT, ULONG, LPMAPIERROR*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::SaveChanges(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::GetPropList(ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::DeleteProps(LPSPropTagArray, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG, LPSPropProblemArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiAttach::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }

CClientMapiTable::CClientMapiTable(CClientLogon*, IMAPITable*, TableKind, std::string, std::string) {
  throw std::runtime_error("table wrapper");
}
CClientMapiTable::~CClientMapiTable() = default;
ULONG CClientMapiTable::AddRef() { return 1; }
ULONG CClientMapiTable::Release() { return 1; }
HRESULT CClientMapiTable::QueryInterface(REFIID, void**) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::GetLastError(HRESULT, ULONG, LPMAPIERROR*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::Advise(ULONG, LPMAPIADVISESINK, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::Unadvise(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::GetStatus(ULONG*, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::SetColumns(LPSPropTagArray, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::QueryColumns(ULONG, LPSPropTagArray*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::GetRowCount(ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::SeekRow(BOOKMARK, LONG, LONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::SeekRowApprox(ULONG, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::QueryPosition(ULONG*, ULONG*, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::FindRow(LPSRestriction, BOOKMARK, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::Restrict(LPSRestriction, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::CreateBookmark(BOOKMARK*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::FreeBookmark(BOOKMARK) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::SortTable(LPSSortOrderSet, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::QuerySortOrder(LPSSortOrderSet*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::QueryRows(LONG, ULONG, LPSRowSet*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::Abort() { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::WaitForCompletion(ULONG, ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMapiTable::SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) { return MAPI_E_NO_SUPPORT; }

// ---- The synchronisation engine (the engine area replaces these) ------------------------------
// Without the engine a store logs on without polling, folder-list synchronisation, default
// annotations or upload, and no folder has an IMAP name.
void CClientMsgStore::SyncFolderList(bool, bool, bool) {}
void CClientMsgStore::AppendTopFolders() {}

// ---- Output handlers of the synchronisation engine's later parts --------------------------
// Until they are built every entry of theirs fails, so the polling thread offers it a few
// times and then drops it with a trace line.
#include "Pelmora/ClientMapiFolder.h"
#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMsgStore.h"

// Incoming messages (sync/IncomingMessages.cpp).
HRESULT CClientMsgStore::OnMessage(CoTaskMemPtr<char>, const CMapiBinary&, CoTaskMemPtr<char>, int,
                                   CoTaskMemPtr<char>) {
  return E_NOTIMPL;
}
// UIDs, flags and UIDVALIDITY (sync/UidsAndFlags.cpp).
HRESULT CClientMsgStore::OnUid(const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
HRESULT CClientMsgStore::OnFlags(const char*, const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
HRESULT CClientMsgStore::OnUidValidity(const CMapiBinary&, const char*, int) { return E_NOTIMPL; }
// Folder-list synchronisation (sync/FolderListSync.cpp).
void CClientMsgStore::SetDefaultAnnotations() {}

// ---- Folder wrapper and message wrapper (the objects area builds these) -------------------
LONG ImapRightsToAccess(const char*) { return 0; }
void CClientMapiFolder::UpdateAccessRights(const std::string&) {}
HRESULT CClientMapiMessage::ResubmitMessage(ULONG) { return MAPI_E_NO_SUPPORT; }

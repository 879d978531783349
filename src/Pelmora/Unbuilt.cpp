// Members that one area of the provider calls while another area is still building them.
// Each definition here answers the failure its caller copes with and names the area that
// replaces it; no test relies on one. The file goes away once every area has landed.

#include "Pelmora/ClientAdviseSink.h"
#include "Pelmora/ClientLogon.h"
#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMsgStore.h"

// ---- Logon object and store object (store logon area) -------------------------------------

// No queue connection: every sender skips its command.
ComPtr<IIMAPQueue> CClientLogon::GetQueue() { return {}; }
ComPtr<IQueueApp> CClientLogon::GetQueueApp() { return {}; }
HRESULT CClientLogon::WithQueue(const std::function<HRESULT(IIMAPQueue*)>&) { return E_POINTER; }
// No wrapper: the inner object itself goes to the caller.
HRESULT CClientLogon::WrapObject(ULONG, IUnknown* inner, IUnknown** out) {
  *out = inner;
  return S_OK;
}
HRESULT CClientMsgStore::SubmitToSpoolerContextStore(ULONG, LPENTRYID) { return MAPI_E_NO_SUPPORT; }

// The logon object's and the store object's own faces: nothing is supported yet. (Their type
// information comes with these definitions, which the sanitised build needs.)
HRESULT CClientLogon::QueryInterface(REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG CClientLogon::AddRef() { return static_cast<ULONG>(++refs_); }
ULONG CClientLogon::Release() { return static_cast<ULONG>(--refs_); }
HRESULT CClientLogon::GetLastError(HRESULT, ULONG, LPMAPIERROR*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientLogon::Logoff(ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientLogon::OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientLogon::CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientLogon::Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientLogon::Unadvise(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientLogon::OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) { return MAPI_E_NO_SUPPORT; }

HRESULT CClientMsgStore::QueryInterface(REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOINTERFACE;
}
HRESULT CClientMsgStore::SaveChanges(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::GetProps(LPSPropTagArray, ULONG, ULONG*, LPSPropValue*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::Unadvise(ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG, ULONG*) {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CClientMsgStore::OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::GetReceiveFolder(LPTSTR, ULONG, ULONG*, LPENTRYID*, LPTSTR*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::GetReceiveFolderTable(ULONG, LPMAPITABLE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::StoreLogoff(ULONG*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::AbortSubmit(ULONG, LPENTRYID, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::GetOutgoingQueue(ULONG, LPMAPITABLE*) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::SetLockState(LPMESSAGE, ULONG) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::FinishedMsg(ULONG, ULONG, LPENTRYID) { return MAPI_E_NO_SUPPORT; }
HRESULT CClientMsgStore::NotifyNewMail(LPNOTIFICATION) { return MAPI_E_NO_SUPPORT; }
void CClientMsgStore::OnFinalRelease() {}
CClientMsgStore::~CClientMsgStore() = default;

// The advise sink drops what it is told until the store logon area builds it.
CClientAdviseSink::CClientAdviseSink(CClientLogon* logon) : logon_(logon) {}
HRESULT CClientAdviseSink::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IMAPIAdviseSink)) return E_NOINTERFACE;
  *ppv = static_cast<IMAPIAdviseSink*>(this);
  AddRef();
  return S_OK;
}
ULONG CClientAdviseSink::AddRef() { return static_cast<ULONG>(++refs_); }
ULONG CClientAdviseSink::Release() {
  LONG left = --refs_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}
ULONG CClientAdviseSink::OnNotify(ULONG, LPNOTIFICATION) { return 0; }
void CClientAdviseSink::Attach(IMAPIAdviseSink*, ULONG eventMask, ULONG connection) {
  eventMask_ = eventMask;
  connection_ = connection;
}
void CClientAdviseSink::DropClientSink() {}

// ---- Synchronisation engine: commands of local changes, folder lookup, shared folders -----

// Nothing is queued: the server is not told, the local change goes on.
std::string CClientMsgStore::GetImapFolderName(IMAPIFolder*) { return {}; }
void CClientMsgStore::CreateImapFolder(IMAPIFolder*, IMAPIFolder*, const std::string&, const std::string&) {}
void CClientMsgStore::DeleteMessages(IMAPIFolder*, IMessage*, const std::string&) {}
void CClientMsgStore::SetReadFlags(IMessage*, const char*, bool) {}
void CClientMsgStore::DeleteImapFolder(IMAPIFolder*) {}
void CClientMsgStore::RenameImapFolder(IMAPIFolder*, const std::string&) {}
void CClientMsgStore::RequestFolderSync(const std::string&, LONG, LONG, LONG, const std::string&, bool) {}
void CClientMsgStore::UnmarkFolderPending(const std::string&) {}
HRESULT CClientMsgStore::FindFolderByImapName(const std::string&, IMAPIFolder** folder, bool) {
  if (folder) *folder = nullptr;
  return MAPI_E_NOT_FOUND;
}
HRESULT CClientMsgStore::LocalizeUserFolder() { return S_OK; }
void CClientMsgStore::ClearUserPostfix(IMsgStore*, IMAPIFolder*) {}
// The append of a saved message (synchronisation engine II).
void CClientMsgStore::AppendMessage(IMessage*) {}

// ---- Sending over SMTP (synchronisation engine II) ----------------------------------------
HRESULT CClientMapiMessage::SendBySmtp() { return E_NOTIMPL; }

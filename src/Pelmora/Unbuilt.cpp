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

// Members that one area of the provider calls while another area is still building them.
// Each definition here answers the failure its caller copes with and names the area that
// replaces it; no test relies on one. The file goes away once every area has landed.
#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMsgStore.h"
#include "platform/mapi/mapicode.h"

// ---- The synchronisation engine (the engine area replaces these) ------------------------------
// Without the engine a store logs on without polling, folder-list synchronisation, default
// annotations or upload, and no folder has an IMAP name.
void CClientMsgStore::StartPopThread() {}
void CClientMsgStore::StopPopThread() {}
void CClientMsgStore::SyncFolderList(bool, bool, bool) {}
void CClientMsgStore::SetDefaultAnnotations() {}
void CClientMsgStore::AppendTopFolders() {}
std::string CClientMsgStore::GetImapFolderName(IMAPIFolder*) { return {}; }

// Commands of local changes: nothing is queued, so the server is not told and the local change
// goes on.
void CClientMsgStore::CreateImapFolder(IMAPIFolder*, IMAPIFolder*, const std::string&, const std::string&) {}
void CClientMsgStore::DeleteMessages(IMAPIFolder*, IMessage*, const std::string&) {}
void CClientMsgStore::SetReadFlags(IMessage*, const char*, bool) {}
void CClientMsgStore::DeleteImapFolder(IMAPIFolder*) {}
void CClientMsgStore::RenameImapFolder(IMAPIFolder*, const std::string&) {}
void CClientMsgStore::RequestFolderSync(const std::string&, LONG, LONG, LONG, const std::string&, bool) {}
void CClientMsgStore::UnmarkFolderPending(const std::string&) {}
// Folder lookup: no folder is found by its IMAP name.
HRESULT CClientMsgStore::FindFolderByImapName(const std::string&, IMAPIFolder** folder, bool) {
  if (folder) *folder = nullptr;
  return MAPI_E_NOT_FOUND;
}
// Shared folder labels (the engine's third part): nothing to label.
HRESULT CClientMsgStore::LocalizeUserFolder() { return S_OK; }
void CClientMsgStore::ClearUserPostfix(IMsgStore*, IMAPIFolder*) {}
// The append of a saved message (the engine's second part): nothing reaches the server.
void CClientMsgStore::AppendMessage(IMessage*) {}

// ---- Sending over SMTP (the engine's second part) ----------------------------------------------
HRESULT CClientMapiMessage::SendBySmtp() { return E_NOTIMPL; }

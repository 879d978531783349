// The store object and its synchronisation engine: the store's members of the engine hand on
// to it, and the store answers what the engine needs (SyncHost) from its own fields and its
// logon object.
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMsgStore.h"

// ---- SyncHost ------------------------------------------------------------------------------

IMsgStore* CClientMsgStore::CSyncHost::InnerStore() { return store_.InnerStore(); }
// Each of these members answers straight from the store, whether or not a logon object exists,
// unlike the members below that go through Logon().
IMsgStore* CClientMsgStore::CSyncHost::StoreFace() { return store_.StoreFace(); }
IMAPISupport* CClientMsgStore::CSyncHost::Support() { return store_.Support(); }
IAddrBook* CClientMsgStore::CSyncHost::AddressBook() { return store_.AddressBook(); }
std::string CClientMsgStore::CSyncHost::Delimiter() { return store_.Delimiter(); }
bool CClientMsgStore::CSyncHost::ShowInbox() { return store_.ShowInbox(); }

// Without a logon object, every entry ID is taken to be in the local store's form, so callers
// never translate it.
EntryIDForm CClientMsgStore::CSyncHost::ClassifyEntryID(ULONG cb, const BYTE* bytes) {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->ClassifyEntryID(cb, bytes) : kInnerStoreForm;
}

// The result is always a new vector built from the bytes. Without a logon object it holds the
// input unchanged; otherwise it holds the logon's translation, copied out before the
// TranslatedEntryID goes.
std::vector<BYTE> CClientMsgStore::CSyncHost::OtherEntryIDForm(ULONG cb, const BYTE* bytes) {
  CClientLogon* logon = store_.Logon();
  if (!logon) return std::vector<BYTE>(bytes, bytes + cb);
  TranslatedEntryID other = logon->TranslateEntryID(cb, bytes);
  return std::vector<BYTE>(other.bytes(), other.bytes() + other.cb());
}

// Without a logon object the engine gets a null queue and must skip what needs a connection.
ComPtr<IIMAPQueue> CClientMsgStore::CSyncHost::Queue() {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->GetQueue() : ComPtr<IIMAPQueue>();
}

// The call runs only through the logon; without one it never runs and E_POINTER is returned.
HRESULT CClientMsgStore::CSyncHost::WithQueue(const std::function<HRESULT(IIMAPQueue*)>& call) {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->WithQueue(call) : E_POINTER;
}

ComPtr<IQueueApp> CClientMsgStore::CSyncHost::QueueApp() {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->GetQueueApp() : ComPtr<IQueueApp>();
}

// The store ID the queue program knows, or empty when there is no logon object.
std::string CClientMsgStore::CSyncHost::QueueStoreId() {
  CClientLogon* logon = store_.Logon();
  return logon ? logon->StoreId() : std::string();
}

// A new password is passed on only when a logon object exists; otherwise it is dropped.
void CClientMsgStore::CSyncHost::PasswordChanged(const std::string& password) {
  if (CClientLogon* logon = store_.Logon()) logon->SetPassword(password);
}

// What is opened through the store's face is the provider's folder wrapper.
void CClientMsgStore::CSyncHost::UpdateAccessRights(IMAPIFolder* folder, const std::string& user) {
  static_cast<CClientMapiFolder*>(folder)->UpdateAccessRights(user);
}

// Only a message that answers IID_ISmtpSubmit can be resubmitted; that answer's failure is
// returned as it is. The object behind the interface is then taken to be the provider's
// CClientMapiMessage.
HRESULT CClientMsgStore::CSyncHost::ResubmitMessage(IMessage* message) {
  ComPtr<ISmtpSubmit> wrapper;
  if (HRESULT hr = message->QueryInterface(IID_ISmtpSubmit, reinterpret_cast<void**>(wrapper.Out())); FAILED(hr))
    return hr;
  return static_cast<CClientMapiMessage*>(wrapper.get())->ResubmitMessage(0);
}

// Forwarded to the store, whose own member is shown here as sync_.SetDefaultAnnotations's caller
// path only through the engine's use of the host.
void CClientMsgStore::CSyncHost::SetDefaultAnnotations() { store_.SetDefaultAnnotations(); }
// When the polling thread ends, it lets go of the store's held contents table, so nothing of the
// thread keeps that table open afterwards.
void CClientMsgStore::CSyncHost::PopThreadEnding() { store_.importContents_.Release(); }

HRESULT CClientMsgStore::CSyncHost::OnUid(const CMapiBinary& entryId, const char* folderName, int uid) {
  return store_.OnUid(entryId, folderName, uid);
}

// The three texts are moved on, so after the call this host holds none of them and the store's
// handler owns them.
HRESULT CClientMsgStore::CSyncHost::OnMessage(CoTaskMemPtr<char> msgBody, const CMapiBinary& entryId,
                                              CoTaskMemPtr<char> folderName, int uid, CoTaskMemPtr<char> misc) {
  return store_.OnMessage(std::move(msgBody), entryId, std::move(folderName), uid, std::move(misc));
}

HRESULT CClientMsgStore::CSyncHost::OnFlags(const char* flagsText, const CMapiBinary& entryId, const char* folderName,
                                            int uid) {
  return store_.OnFlags(flagsText, entryId, folderName, uid);
}

HRESULT CClientMsgStore::CSyncHost::OnUidValidity(const CMapiBinary& entryId, const char* folderName,
                                                  int uidValidity) {
  return store_.OnUidValidity(entryId, folderName, uidValidity);
}

// The store's OnGeneralError forwards to the engine again, so a host call and a direct store call
// reach the same engine handler.
HRESULT CClientMsgStore::CSyncHost::OnGeneralError(const char* serverText, const char* folderName, int errorCode,
                                                   const char* failedCommand, const CMapiBinary& entryId) {
  return store_.OnGeneralError(serverText, folderName, errorCode, failedCommand, entryId);
}

HRESULT CClientMsgStore::CSyncHost::OnCheckAcls() { return store_.OnCheckAcls(); }

// ---- The store's members of the engine ---------------------------------------------------------

void CClientMsgStore::StartPopThread() {
  // A logon object that asks for no polling thread stops the start. Without a logon object the
  // thread still starts.
  if (CClientLogon* logon = Logon(); logon && logon->NoPollThread()) return;
  sync_.StartPopThread();
}
void CClientMsgStore::StopPopThread() { sync_.StopPopThread(); }
// One pass of the engine; 1 means the resynchronisation check ended it before anything was read.
int CClientMsgStore::DispatchQueueOutput() { return sync_.DispatchQueueOutput(); }
int CClientMsgStore::CheckResync() { return sync_.CheckResync(); }

HRESULT CClientMsgStore::OnGeneralError(const char* serverText, const char* folderName, int errorCode,
                                        const char* failedCommand, const CMapiBinary& entryId) {
  return sync_.OnGeneralError(serverText, folderName, errorCode, failedCommand, entryId);
}
HRESULT CClientMsgStore::OnCheckAcls() { return sync_.OnCheckAcls(); }

HRESULT CClientMsgStore::FindFolderByImapName(const std::string& name, IMAPIFolder** folder, bool inner) {
  return sync_.FindFolderByImapName(name, folder, inner);
}
void CClientMsgStore::CreateFolderPath(const std::string& name, const std::string& folderClass, int notSelectable,
                                       const std::string& rights, int outsideInbox) {
  sync_.CreateFolderPath(name, folderClass, notSelectable, rights, outsideInbox);
}
HRESULT CClientMsgStore::OpenIpmRoot(IMsgStore* store, IMAPIFolder** folder) { return sync_.OpenIpmRoot(store, folder); }

std::string CClientMsgStore::GetImapFolderName(IMAPIFolder* folder) { return sync_.GetImapFolderName(folder); }
void CClientMsgStore::CreateImapFolder(IMAPIFolder* parent, IMAPIFolder* newFolder, const std::string& displayName,
                                       const std::string& entryIdHex) {
  sync_.CreateImapFolder(parent, newFolder, displayName, entryIdHex);
}
void CClientMsgStore::DeleteMessages(IMAPIFolder* folder, IMessage* message, const std::string& folderEntryIdHex) {
  sync_.DeleteMessages(folder, message, folderEntryIdHex);
}
void CClientMsgStore::SetReadFlags(IMessage* message, const char* flag, bool on) {
  sync_.SetReadFlags(message, flag, on);
}
void CClientMsgStore::DeleteImapFolder(IMAPIFolder* folder) { sync_.DeleteImapFolder(folder); }
std::string CClientMsgStore::RenameImapFolder(IMAPIFolder* folder, const std::string& newDisplayName) {
  return sync_.RenameImapFolder(folder, newDisplayName);
}
// Every argument, including unused, reaches the engine unchanged; force asks for the folder even
// when it was the one asked for last.
void CClientMsgStore::RequestFolderSync(const std::string& name, LONG lastUid, LONG uidValidity, LONG unused,
                                        const std::string& entryIdHex, bool force) {
  sync_.RequestFolderSync(name, lastUid, uidValidity, unused, entryIdHex, force);
}
// The pending-folder set lives in the engine under its own lock; these four members only forward
// to it.
void CClientMsgStore::MarkFolderPending(const std::string& name) { sync_.MarkFolderPending(name); }
void CClientMsgStore::UnmarkFolderPending(const std::string& name) { sync_.UnmarkFolderPending(name); }
bool CClientMsgStore::IsFolderPending(const std::string& name) { return sync_.IsFolderPending(name); }
void CClientMsgStore::ClearPendingFolders() { sync_.ClearPendingFolders(); }
HRESULT CClientMsgStore::PromptCredentials() { return sync_.PromptCredentials(); }
void CClientMsgStore::PromptFolderRename(IMAPIFolder* folder) { sync_.PromptFolderRename(folder); }
void CClientMsgStore::ResendOutbox() { sync_.ResendOutbox(); }

// The engine takes the raw folder pointer; the caller's IMAPIFolderPtr keeps the folder alive for
// the call.
HRESULT CClientMsgStore::AddContactsFolderToAddressBook(const IMAPIFolderPtr& folder) {
  return sync_.AddContactsFolderToAddressBook(folder.get());
}
HRESULT CClientMsgStore::RemoveContactsFolderFromAddressBook(const IMAPIFolderPtr& folder) {
  return sync_.RemoveContactsFolderFromAddressBook(folder.get());
}
HRESULT CClientMsgStore::AddFolderToReminders(const IMAPIFolderPtr& folder) {
  return sync_.AddFolderToReminders(folder.get());
}

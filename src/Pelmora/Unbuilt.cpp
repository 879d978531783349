// Members that one area of the provider calls while another area is still building them.
// Each definition here answers the failure its caller copes with and names the area that
// replaces it; no test relies on one. The file goes away once every area has landed.

#include "Pelmora/ClientMsgStore.h"

// ---- Synchronisation engine, later parts ---------------------------------------------------

// Folder-list synchronisation (sync/FolderListSync.cpp): a store logs on without it.
void CClientMsgStore::SyncFolderList(bool, bool, bool) {}
void CClientMsgStore::SetDefaultAnnotations() {}
void CClientMsgStore::AppendTopFolders() {}

// Shared folder labels (sync/SharedFolderLabels.cpp): no folder is labelled.
HRESULT CClientMsgStore::LocalizeUserFolder() { return S_OK; }
void CClientMsgStore::ClearUserPostfix(IMsgStore*, IMAPIFolder*) {}

// The synchronous folder operations: each opens an IMAP connection of its own with the
// store's IMAP settings, works on it, logs out and answers; the worker's own connection and
// queue are not touched.
#include "queue/commands/CKSubscribeCmd.h"
#include "queue/commands/CommandArguments.h"
#include "queue/contract/FolderNames.h"
#include "queue/worker/FolderList.h"
#include "queue/worker/QueueWorker.h"
#include "settings/Settings.h"

namespace {

void CloseDirect(Imap4Client& client) {
  try {
    client.logout();
  } catch (...) {
    // A polite goodbye only: the connection goes either way.
  }
  client.disconnect();
}

}  // namespace

HRESULT QueueWorker::SubscribeDirect(const char* folder, bool subscribe) {
  Imap4Client client;
  if (!OpenDirectConnection(client)) return S_FALSE;
  std::string name = FolderNameUtf8(folder != nullptr ? folder : "");
  ChangeSubscription(client, name, subscribe);
  CloseDirect(client);
  return S_OK;
}

HRESULT QueueWorker::SetAclDirect(const char* folder, const char* user, const char* rights, bool remove) {
  std::string identifier = user != nullptr ? user : "";
  std::string letters = rights != nullptr ? rights : "";
  if (identifier.empty() || !IsSingleLine(identifier) || (!remove && !IsRightsText(letters))) return E_INVALIDARG;
  Imap4Client client;
  if (!OpenDirectConnection(client)) return S_FALSE;
  std::string name = FolderNameUtf8(folder != nullptr ? folder : "");
  if (remove)
    client.deleteAcl(name.c_str(), identifier.c_str());
  else
    client.setAcl(name.c_str(), identifier.c_str(), letters.c_str());
  CloseDirect(client);
  return S_OK;
}

HRESULT QueueWorker::GetAclDirect(const char* folder, std::string& acls) {
  acls = "error";
  Imap4Client client;
  if (!OpenDirectConnection(client)) return S_FALSE;
  std::string text;
  bool ok = FolderAclText(client, FolderNameUtf8(folder != nullptr ? folder : ""), &text);
  CloseDirect(client);
  if (!ok) return S_FALSE;
  acls = std::move(text);
  return S_OK;
}

HRESULT QueueWorker::GetFolderStatusDirect(bool hierarchical, bool quick, std::string& status) {
  status = "error";
  bool skipHeaderSearch = quick || ReadRegistryFlag(settings::kAnnotationsOnly);
  Imap4Client client;
  if (!OpenDirectConnection(client)) return S_FALSE;
  std::string list = hierarchical ? HierarchicalFolderList(client, skipHeaderSearch) : FlatFolderList(client);
  // A list the connection broke under lacks folders, which would be taken for gone.
  const bool whole = client.isConnected();
  CloseDirect(client);
  if (!whole) return S_FALSE;
  status = std::move(list);
  return S_OK;
}

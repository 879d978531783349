#include "queue/commands/CKFolderListCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/worker/FolderList.h"
#include "settings/Settings.h"

int CKFolderListCmd::Execute() {
  const bool skipHeaderSearch = (flags_ & DX_FL_QUICK) != 0 || ReadRegistryFlag(settings::kAnnotationsOnly);
  const std::string list = HierarchicalFolderList(*client_, skipHeaderSearch);
  // A list the connection broke under lacks folders, which would be taken for gone.
  if (!client_->isConnected()) return -1;
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  store.OutQueue().Add(MakeOutFolderListEntry(list, flags_));
  return 0;
}

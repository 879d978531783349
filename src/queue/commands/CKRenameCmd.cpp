#include "queue/commands/CKRenameCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"
#include "queue/worker/QueueWorker.h"

#include <vector>

int CKRenameCmd::Execute() {
  if (folderName_.empty() || newName_.empty() || !IsSingleLine(folderName_) || !IsSingleLine(newName_))
    return FailLocally("Invalid folder name");
  // The subscribed folders below the old name, found with the server's own delimiter; the
  // pattern may match more than that (a name can hold wildcards), so the prefix decides.
  std::string below = folderName_ + worker_->HierarchyDelimiter(false);
  std::vector<std::string> subscribed;
  if (client_->lsub("", (below + "*").c_str()) == 0) {
    int count = client_->numResponses();
    for (int i = 0; i < count; ++i) {
      Imap4Response* r = client_->response(i);
      if (r == nullptr || !r->isNamed("LSUB")) continue;
      auto* lsub = static_cast<Imap4LsubResponse*>(r);
      if (lsub->hasNoselect() && lsub->hasNoinferiors()) continue;
      if (lsub->mailbox().compare(0, below.size(), below) == 0) subscribed.push_back(lsub->mailbox());
    }
  }
  int result = client_->rename(folderName_.c_str(), newName_.c_str());
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  result = client_->subscribe(newName_.c_str());
  for (const std::string& name : subscribed)
    client_->subscribe((newName_ + name.substr(folderName_.size())).c_str());
  return result;
}

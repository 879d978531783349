#include "queue/commands/CKDeleteFolderCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

int CKDeleteFolderCmd::Execute() {
  if (folderName_.empty() || !IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = client_->deleteMailbox(folderName_.c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}

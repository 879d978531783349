#include "queue/commands/CKCreateFolderCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

int CKCreateFolderCmd::Execute() {
  if (folderName_.empty() || !IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = client_->create(folderName_.c_str());
  if (result != 0) return result;
  if (ServerAgreed()) return 0;
  Imap4Response* no = client_->findResponse("no");
  if (no != nullptr && static_cast<Imap4TextResponse*>(no)->text().find("already exists") != std::string::npos)
    return 0;
  return -1;
}

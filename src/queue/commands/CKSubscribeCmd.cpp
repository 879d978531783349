#include "queue/commands/CKSubscribeCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

int CKSubscribeCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = client_->subscribe(folderName_.c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}

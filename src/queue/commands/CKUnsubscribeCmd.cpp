#include "queue/commands/CKUnsubscribeCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

int CKUnsubscribeCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = client_->unsubscribe(folderName_.c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}

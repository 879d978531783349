#include "queue/commands/CKExpungeFolderCmd.h"

#include "imapclient/Imap4Client.h"

int CKExpungeFolderCmd::Execute() {
  int result = UseFolder();
  if (result != 0) return result;
  result = client_->expunge();
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}

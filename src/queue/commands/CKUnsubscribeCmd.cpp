/*
 * Unsubscribes the folder, unless its name could break the protocol line.
 */
#include "queue/commands/CKUnsubscribeCmd.h"

#include "queue/commands/CKSubscribeCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

int CKUnsubscribeCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  int result = ChangeSubscription(*client_, folderName_, false);
  if (result != 0) return result;
  // A call that went out but that the server refused gives -1, left for the classification.
  return ServerAgreed() ? 0 : -1;
}

/*
 * Checks the folder, identifier and rights locally before any server call, then sends SETACL or
 * DELETEACL.
 */
#include "queue/commands/CKSetAclCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

int CKSetAclCmd::Execute() {
  if (!IsSingleLine(folderName_)) return FailLocally("Invalid folder name");
  if (user_.empty() || !IsSingleLine(user_)) return FailLocally("Invalid user name");
  // Removal sends no rights, so they are checked only when granting.
  if (!remove_ && !IsRightsText(rights_)) return FailLocally("Invalid access rights");
  int result = remove_ ? client_->deleteAcl(folderName_.c_str(), user_.c_str())
                       : client_->setAcl(folderName_.c_str(), user_.c_str(), rights_.c_str());
  if (result != 0) return result;
  // A command that was sent still fails unless the server's tagged answer agreed.
  return ServerAgreed() ? 0 : -1;
}

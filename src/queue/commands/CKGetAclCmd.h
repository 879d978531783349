// Reads a folder's access-control list (DX_IN_GET_ACL) and answers it as DX_OUT_ACLS under
// the entry's token.
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKGetAclCmd : public CKFolderCmd {
 public:
  CKGetAclCmd(std::string queuedFolderName, std::int32_t token, std::string folderEntryId)
      : CKFolderCmd(DX_IN_GET_ACL, std::move(queuedFolderName), std::move(folderEntryId), token) {}
  int Execute() override;

  // "identifier CR LF rights CR LF" for every pair of every ACL answer of the last command.
  static std::string AclText(const Imap4Client& client);
};

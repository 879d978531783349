// Reads a folder's access-control list (DX_IN_GET_ACL) and answers it as DX_OUT_ACLS under
// the entry's token.
#pragma once

#include "queue/commands/CKFolderCmd.h"

#include <string>
#include <vector>

class CKGetAclCmd : public CKFolderCmd {
 public:
  CKGetAclCmd(std::string queuedFolderName, std::int32_t token, std::string folderEntryId)
      : CKFolderCmd(DX_IN_GET_ACL, std::move(queuedFolderName), std::move(folderEntryId), token) {}
  int Execute() override;

  struct AclPair {
    std::string identifier;
    std::string rights;
  };
  // Every pair of every ACL answer of the last command, in order.
  static std::vector<AclPair> AclPairs(const Imap4Client& client);
  // "identifier CR LF rights CR LF" for each of those pairs.
  static std::string AclText(const Imap4Client& client);
};

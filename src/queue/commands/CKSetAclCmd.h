// Grants or removes one identifier's rights on a folder (DX_IN_SET_ACL).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKSetAclCmd : public CKFolderCmd {
 public:
  CKSetAclCmd(std::string queuedFolderName, std::string user, std::string rights, bool remove,
              std::string folderEntryId)
      : CKFolderCmd(DX_IN_SET_ACL, std::move(queuedFolderName), std::move(folderEntryId)),
        user_(std::move(user)),
        rights_(std::move(rights)),
        remove_(remove) {}
  int Execute() override;

 private:
  // The identifier whose rights change; Execute refuses it when empty or multi-line.
  std::string user_;
  // Rights text; ignored when remove_ is set.
  std::string rights_;
  // True sends DELETEACL, false sends SETACL.
  bool remove_;
};

// Expunges a folder (DX_IN_EXPUNGE_FOLDER).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKExpungeFolderCmd : public CKFolderCmd {
 public:
  CKExpungeFolderCmd(std::string queuedFolderName, std::string folderEntryId)
      : CKFolderCmd(DX_IN_EXPUNGE_FOLDER, std::move(queuedFolderName), std::move(folderEntryId)) {}
  int Execute() override;
};

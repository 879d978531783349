// Deletes a folder (DX_IN_DELETE_FOLDER).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKDeleteFolderCmd : public CKFolderCmd {
 public:
  CKDeleteFolderCmd(std::string queuedFolderName, std::string folderEntryId)
      : CKFolderCmd(DX_IN_DELETE_FOLDER, std::move(queuedFolderName), std::move(folderEntryId)) {}
  int Execute() override;
};

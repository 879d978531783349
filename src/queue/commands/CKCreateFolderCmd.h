// Creates a folder (DX_IN_CREATE_FOLDER); a folder that already exists counts as created.
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKCreateFolderCmd : public CKFolderCmd {
 public:
  CKCreateFolderCmd(std::string queuedFolderName, std::string folderEntryId)
      : CKFolderCmd(DX_IN_CREATE_FOLDER, std::move(queuedFolderName), std::move(folderEntryId)) {}
  int Execute() override;
};

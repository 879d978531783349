// Renames a folder (DX_IN_RENAME_FOLDER) and carries the subscriptions of the folder and of
// the folders below it over to the new names.
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKRenameCmd : public CKFolderCmd {
 public:
  CKRenameCmd(std::string oldFolderName, const std::string& newFolderName, std::string folderEntryId)
      : CKFolderCmd(DX_IN_RENAME_FOLDER, std::move(oldFolderName), std::move(folderEntryId)),
        newName_(ToUtf8FolderName(newFolderName)) {}
  int Execute() override;

 private:
  std::string newName_;
};

// The hierarchical folder list asked through the queue (DX_IN_FOLDER_LIST): made on the
// worker's connection and handed to the store provider as a DX_OUT_FOLDER_LIST entry, with the
// request's flags.
#pragma once

#include "queue/commands/CKmailppCommand.h"

class CKFolderListCmd : public CKmailppCommand {
 public:
  explicit CKFolderListCmd(std::int32_t flags) : CKmailppCommand(DX_IN_FOLDER_LIST), flags_(flags) {}
  int Execute() override;

 private:
  std::int32_t flags_;
};

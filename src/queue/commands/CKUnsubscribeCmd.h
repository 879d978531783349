// Unsubscribes a folder (DX_IN_UNSUBSCRIBE).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKUnsubscribeCmd : public CKFolderCmd {
 public:
  // Hands CKFolderCmd the unsubscribe code and the queued folder name, with an empty third string.
  explicit CKUnsubscribeCmd(std::string queuedFolderName)
      : CKFolderCmd(DX_IN_UNSUBSCRIBE, std::move(queuedFolderName), std::string()) {}
  int Execute() override;
};

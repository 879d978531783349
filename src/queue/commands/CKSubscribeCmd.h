// Subscribes a folder (DX_IN_SUBSCRIBE).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKSubscribeCmd : public CKFolderCmd {
 public:
  explicit CKSubscribeCmd(std::string queuedFolderName)
      : CKFolderCmd(DX_IN_SUBSCRIBE, std::move(queuedFolderName), std::string()) {}
  int Execute() override;
};

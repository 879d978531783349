// Sets or clears flags of one message (DX_IN_SET_FLAG).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKSetFlagCmd : public CKFolderCmd {
 public:
  CKSetFlagCmd(std::int32_t uid, std::string queuedFolderName, std::string entryId, std::string flags, bool on,
               std::string folderEntryId);
  int Execute() override;

 private:
  std::uint32_t uid_;
  std::string entryId_;
  std::string flags_;
  bool on_;
};

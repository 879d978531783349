// Fetches listed messages of a folder into the output queue (DX_IN_FETCH_MESSAGES).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKFetchCmd : public CKFolderCmd {
 public:
  CKFetchCmd(std::string queuedFolderName, std::int32_t uidValidity, std::string folderEntryId,
             std::string uidSet);
  int Execute() override;

 private:
  std::uint32_t expectedUidValidity_;
  std::string uidSet_;
};

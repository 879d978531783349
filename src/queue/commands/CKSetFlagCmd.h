// Sets or clears flags of one message (DX_IN_SET_FLAG).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKSetFlagCmd : public CKFolderCmd {
 public:
  // toldValidity: the folder's UIDVALIDITY the UID is of, -1 when unknown.
  CKSetFlagCmd(std::int32_t uid, std::string queuedFolderName, std::string entryId, std::string flags, bool on,
               std::string folderEntryId, std::int32_t toldValidity = -1);
  int Execute() override;

 private:
  std::uint32_t uid_;
  std::string entryId_;
  std::string flags_;
  bool on_;
  std::int32_t toldValidity_;
};

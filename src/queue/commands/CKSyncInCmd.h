// Brings the store provider up to date with one server folder (DX_IN_SYNC_IN_FOLDER): the
// folder's UIDVALIDITY, every message that may be new, then the UIDs and flags of all
// messages of the folder.
#pragma once

#include "queue/commands/CKFolderCmd.h"

#include <vector>

class CKSyncInCmd : public CKFolderCmd {
 public:
  // Searches and range fetches go in steps of this many UIDs.
  static constexpr std::uint32_t kStep = 50;

  CKSyncInCmd(std::string queuedFolderName, std::int32_t lastSeen, std::int32_t uidValidity,
              std::string folderEntryId);
  int Execute() override;

  // Searches [start, end) in steps for undeleted messages; false when a search could not be
  // done (the caller then fetches the ranges directly). Every non-empty step adds one set.
  bool SearchNew(std::uint32_t start, std::uint32_t end, std::vector<std::string>* sets);

 private:
  std::int32_t lastSeen_;
  std::int32_t expectedUidValidity_;
};

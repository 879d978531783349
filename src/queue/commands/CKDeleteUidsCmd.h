// Deletes messages by UID, or with the set "force" every queued append and every server copy
// of one message (DX_IN_DELETE_UIDS).
#pragma once

#include "queue/commands/CKFolderCmd.h"

class CKDeleteUidsCmd : public CKFolderCmd {
 public:
  // toldValidity: the folder's UIDVALIDITY the UIDs are of, -1 when unknown.
  CKDeleteUidsCmd(std::string queuedFolderName, std::string uidSet, std::string folderEntryId,
                  std::string msgEntryId, std::int32_t toldValidity = -1);
  int Execute() override;
  // Given up for good: a deletion by entry ID still tells its end.
  void BeforeRemoval() override;
  // Drops the queued appends of the message (deleting their body files) and removes its
  // copies from the folder; 0, or the failure of the folder's side.
  int DropPendingAppends();

 private:
  // DX_OUT_DELETION_DONE for a deletion by entry ID: the store provider keeps the message's
  // note of its deletion until then, as an answer of its appends may come up to here.
  void TellDeletionDone();

  std::string uidSet_;
  std::string msgEntryId_;
  std::int32_t toldValidity_;
};

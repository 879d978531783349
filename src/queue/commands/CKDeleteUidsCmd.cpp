#include "queue/commands/CKDeleteUidsCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CommandArguments.h"


CKDeleteUidsCmd::CKDeleteUidsCmd(std::string queuedFolderName, std::string uidSet, std::string folderEntryId,
                                 std::string msgEntryId, std::int32_t toldValidity)
    : CKFolderCmd(DX_IN_DELETE_UIDS, std::move(queuedFolderName), std::move(folderEntryId)),
      uidSet_(std::move(uidSet)),
      msgEntryId_(std::move(msgEntryId)),
      toldValidity_(toldValidity) {}

int CKDeleteUidsCmd::DropPendingAppends() {
  // The store lock is held for the queue edit only, never while the server answers: an append
  // of the message queued meanwhile lands behind this command and runs after it.
  RemoveQueuedAppends(Store(), msgEntryId_.c_str());
  // A copy left on the server would come back with the next synchronisation: the deletion
  // counts as done only once the server agreed, and a retry finds no queued append left.
  int result = UseFolder();
  if (result != 0) return result;
  return RemoveCopiesByEntryId(msgEntryId_);
}

int CKDeleteUidsCmd::Execute() {
  if (uidSet_ == "force") return DropPendingAppends();
  std::vector<std::string> sets = SplitUidSet(uidSet_, kUidSetBytes);
  if (sets.empty()) return FailLocally("Invalid UID set");
  int result = UseFolder();
  if (result != 0) return result;
  // The UIDs belong to an older state of the folder: under them now are other messages.
  if (OtherValidity(toldValidity_)) return 0;
  // Piece by piece; a try that stops half way is repeated whole, which deletes nothing twice.
  for (const std::string& set : sets) {
    result = client_->uidStore(set.c_str(), "+FLAGS.SILENT", "\\Deleted");
    if (result != 0) return result;
    if (!ServerAgreed()) return -1;
    result = client_->uidExpunge(set.c_str());
    if (result != 0) return result;
    if (!ServerAgreed()) return -1;
  }
  return 0;
}

#include "queue/commands/CKDeleteUidsCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"


CKDeleteUidsCmd::CKDeleteUidsCmd(std::string queuedFolderName, std::string uidSet, std::string folderEntryId,
                                 std::string msgEntryId)
    : CKFolderCmd(DX_IN_DELETE_UIDS, std::move(queuedFolderName), std::move(folderEntryId)),
      uidSet_(std::move(uidSet)),
      msgEntryId_(std::move(msgEntryId)) {}

int CKDeleteUidsCmd::DropPendingAppends() {
  CDXMMapstore& store = Store();
  // Held across the IMAP calls too, so that no new append of the message slips in between.
  StoreLock lock(store.Lock());
  RemoveQueuedAppends(store, msgEntryId_.c_str());
  // A copy left on the server would come back with the next synchronisation: the deletion
  // counts as done only once the server agreed, and a retry finds no queued append left.
  int result = SelectFolder();
  if (result != 0) return result;
  return RemoveCopiesByEntryId(msgEntryId_);
}

int CKDeleteUidsCmd::Execute() {
  if (uidSet_ == "force") return DropPendingAppends();
  int result = SelectFolder();
  if (result != 0) return result;
  result = client_->uidStore(uidSet_.c_str(), "+FLAGS.SILENT", "\\Deleted");
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  result = client_->uidExpunge(uidSet_.c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}

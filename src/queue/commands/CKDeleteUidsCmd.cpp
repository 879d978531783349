#include "queue/commands/CKDeleteUidsCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"

#include <unistd.h>

#include <vector>

CKDeleteUidsCmd::CKDeleteUidsCmd(std::string queuedFolderName, std::string uidSet, std::string folderEntryId,
                                 std::string msgEntryId)
    : CKFolderCmd(DX_IN_DELETE_UIDS, std::move(queuedFolderName), std::move(folderEntryId)),
      uidSet_(std::move(uidSet)),
      msgEntryId_(std::move(msgEntryId)) {}

void CKDeleteUidsCmd::DropPendingAppends() {
  CDXMMapstore& store = Store();
  // Held across the IMAP calls too, so that no new append of the message slips in between.
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  std::vector<std::uint32_t> positions;
  std::vector<std::string> bodyFiles;
  for (std::uint32_t i = 0; i < in.Count(); ++i) {
    CDXlist entry = in.GetList(i);
    if (entry.Count() < 4) continue;
    std::int32_t code = entry.GetData(0).AsInt();
    if (code != DX_IN_APPEND && code != DX_IN_APPEND_BY_FILE) continue;
    if (entry.GetData(2).AsString() != msgEntryId_) continue;
    positions.push_back(i);
    if (code == DX_IN_APPEND_BY_FILE) bodyFiles.push_back(entry.GetData(3).AsString());
  }
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) in.Remove(*it);
  for (const std::string& path : bodyFiles) {
    if (!path.empty()) ::unlink(path.c_str());
  }
  if (SelectFolder() == 0) RemoveCopiesByEntryId(msgEntryId_);
}

int CKDeleteUidsCmd::Execute() {
  if (uidSet_ == "force") {
    DropPendingAppends();
    return 0;
  }
  int result = SelectFolder();
  if (result != 0) return result;
  result = client_->uidStore(uidSet_.c_str(), "+FLAGS.SILENT", "\\Deleted");
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  result = client_->uidExpunge(uidSet_.c_str());
  if (result != 0) return result;
  return ServerAgreed() ? 0 : -1;
}

#include "queue/commands/CKFetchCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/commands/CommandArguments.h"

CKFetchCmd::CKFetchCmd(std::string queuedFolderName, std::int32_t uidValidity, std::string folderEntryId,
                       std::string uidSet)
    : CKFolderCmd(DX_IN_FETCH_MESSAGES, std::move(queuedFolderName), std::move(folderEntryId)),
      expectedUidValidity_(static_cast<std::uint32_t>(uidValidity)),
      uidSet_(std::move(uidSet)) {}

int CKFetchCmd::Execute() {
  if (uidSet_.empty()) return 0;
  std::vector<std::string> sets = SplitUidSet(uidSet_, kUidSetBytes);
  if (sets.empty()) return FailLocally("Invalid UID set");
  int result = UseFolder();
  if (result != 0) return result;
  // The UIDs belong to an older state of the folder.
  if (expectedUidValidity_ != UidValidity()) return 0;
  ReadFetchLimit();
  for (const std::string& set : sets) {
    std::set<std::uint32_t> left;
    // Without the server's sizes the fetch goes as it is: the reader passes over what is larger.
    if (LeaveLargerMessages(set, &left) != 0 && !client_->isConnected()) return -1;
    const std::string rest = WithoutUids(set, left);
    if (rest.empty()) continue;
    result = FetchAndReport(rest.c_str());
    // One message the server does not hand out, with a refusal or by leaving it out of its
    // answer, holds back neither the others nor later work.
    if (client_->isConnected()) result = FetchUndeliveredAlone(rest, result);
    if (result != 0) return result;
  }
  return 0;
}

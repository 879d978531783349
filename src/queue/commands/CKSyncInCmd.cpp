#include "queue/commands/CKSyncInCmd.h"

#include "imapclient/Imap4Client.h"

#include <algorithm>
#include <string>

CKSyncInCmd::CKSyncInCmd(std::string queuedFolderName, std::int32_t lastSeen, std::int32_t uidValidity,
                         std::string folderEntryId)
    : CKFolderCmd(DX_IN_SYNC_IN_FOLDER, std::move(queuedFolderName), std::move(folderEntryId)),
      lastSeen_(lastSeen),
      expectedUidValidity_(uidValidity) {}

bool CKSyncInCmd::SearchNew(std::uint32_t start, std::uint32_t end, std::vector<std::string>* sets) {
  // UIDs start at 1: a set holding 0 is refused by standard servers.
  start = std::max<std::uint32_t>(start, 1);
  if (start >= end) return false;
  for (;;) {
    std::uint32_t stop = end - start > kStep ? start + kStep : end;
    std::string criteria = "NOT DELETED UID " + std::to_string(start) + ":" + std::to_string(stop);
    if (client_->uidSearch("UTF-8", criteria.c_str()) != 0) return false;
    // A refused search finds nothing for sure: fetch the ranges instead.
    if (!ServerAgreed()) return false;
    std::string set = SearchHits();
    if (!set.empty()) sets->push_back(std::move(set));
    if (stop == end) return true;
    start = stop;
  }
}

int CKSyncInCmd::Execute() {
  // A UID: 2^31 and above are as valid as any other.
  const auto lastSeen = static_cast<std::uint32_t>(lastSeen_);
  std::uint32_t start = lastSeen > 0 ? lastSeen - 1 : 0;
  int result = SelectFolder();
  if (result != 0) return result;

  bool sameValidity = expectedUidValidity_ == -1 ||
                      static_cast<std::uint32_t>(expectedUidValidity_) == UidValidity();
  bool nothingNew = sameValidity && UidNext() == lastSeen;
  if (!nothingNew) {
    if (!sameValidity) start = 0;
    ReportUidValidity();
    std::vector<std::string> sets;
    // A call that broke the connection decides how the command ended: a further call on the
    // dead connection would only say "not connected" in its place.
    if (SearchNew(start, UidNext(), &sets)) {
      for (const std::string& set : sets) {
        result = FetchAndReport(set.c_str());
        if (result != 0 && !client_->isConnected()) return result;
      }
    } else if (!client_->isConnected()) {
      return -1;
    } else {
      start = std::max<std::uint32_t>(start, 1);
      while (start < UidNext()) {
        std::uint32_t stop = UidNext() - start > kStep ? start + kStep : UidNext();
        result = FetchAndReport((std::to_string(start) + ":" + std::to_string(stop)).c_str());
        if (result != 0) break;
        start = stop;
      }
    }
  }

  if (!client_->isConnected()) return result;
  // The flag list tells the store provider which messages still exist: it goes out only
  // when the server answered it in full.
  std::string all = UidNext() >= 1 ? "1:" + std::to_string(UidNext()) : std::string("1:*");
  if (client_->uidFetch(all.c_str(), "(FLAGS UID)") == 0 && ServerAgreed()) ReportFlags();
  return result;
}

#include "queue/commands/CKDeleteUidsCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CKAppendCmd.h"
#include "queue/commands/CommandArguments.h"

#include <algorithm>
#include <cstdlib>
#include <optional>


CKDeleteUidsCmd::CKDeleteUidsCmd(std::string queuedFolderName, std::string uidSet, std::string folderEntryId,
                                 std::string msgEntryId, std::int32_t toldValidity)
    : CKFolderCmd(DX_IN_DELETE_UIDS, std::move(queuedFolderName), std::move(folderEntryId)),
      uidSet_(std::move(uidSet)),
      msgEntryId_(std::move(msgEntryId)),
      toldValidity_(toldValidity) {}

int CKDeleteUidsCmd::DropPendingAppends() {
  CDXMMapstore& store = Store();
  // An append that went up before it was dropped may have left a copy: its text is kept, so
  // that the copy is found now or known when it shows later.
  std::vector<OwnCopies::Text> sent;
  {
    StoreLock lock(store.Lock());
    CDXlist in = store.InQueue();
    for (std::uint32_t at : store.InQueuePositions(InQueueIndex::kAppend, msgEntryId_))
      if (at < in.Count())
        if (std::optional<OwnCopies::Text> text = CKAppendCmd::SentText(store, in.GetList(at)))
          sent.push_back(std::move(*text));
  }
  for (OwnCopies::Text& text : sent) store.Copies().Keep(text);
  // The store lock is held for the queue edit only, never while the server answers: an append
  // of the message queued meanwhile lands behind this command and runs after it.
  RemoveQueuedAppends(store, msgEntryId_.c_str());
  // The UIDs the server gave appends of the message that the store provider has not taken in
  // yet (it deletes by entry ID because it does not know them): those copies are its own.
  std::string answered;
  std::int32_t answeredValidity = -1;
  {
    StoreLock lock(store.Lock());
    CDXlist out = store.OutQueue();
    for (std::uint32_t i = 0; i < out.Count(); ++i) {
      CDXlist e = out.GetList(i);
      if (e.Count() < 6 || e.GetData(0).AsInt() != DX_OUT_UID || e.GetData(2).AsString() != msgEntryId_ ||
          e.GetData(3).AsString() != queuedFolderName_ || e.GetData(5).Length() != 4)
        continue;
      answered += (answered.empty() ? "" : ",") + std::to_string(static_cast<std::uint32_t>(e.GetData(4).AsInt()));
      answeredValidity = e.GetData(5).AsInt();
    }
  }
  // Only copies proven this store's go: a message that merely names the entry ID stays.
  const bool kept = store.Copies().AnyIn(queuedFolderName_) &&
                    !store.Copies().Group(queuedFolderName_, msgEntryId_).empty();
  if (!kept && answered.empty()) return 0;
  // A copy left on the server would come back with the next synchronisation: the deletion
  // counts as done only once the server agreed, and a retry finds no queued append left.
  int result = UseFolder();
  if (result != 0) return result;
  if (!answered.empty() && UidsHold(answeredValidity)) {
    result = DeleteUidSet(answered);
    if (result != 0) return result;
  }
  return kept ? DeleteOldCopies(msgEntryId_) : 0;
}

void CKDeleteUidsCmd::TellDeletionDone() {
  if (uidSet_ != "force" || msgEntryId_.empty()) return;
  const int mayShow = Store().Copies().MayStillShow(queuedFolderName_, msgEntryId_);
  // Told again, should the program end before the entry goes: the second tells nothing new.
  AppendOutput(
      MakeOutDeletionDoneEntry(msgEntryId_.c_str(), queuedFolderName_.c_str(), mayShow, folderEntryId_.c_str()));
}

void CKDeleteUidsCmd::BeforeRemoval() { TellDeletionDone(); }

int CKDeleteUidsCmd::Execute() {
  if (uidSet_ == "force") {
    const int result = DropPendingAppends();
    if (result == 0) TellDeletionDone();
    return result;
  }
  std::vector<std::string> sets = SplitUidSet(uidSet_, kUidSetBytes);
  if (sets.empty()) return FailLocally("Invalid UID set");
  int result = UseFolder();
  if (result != 0) return result;
  // Under another validity the UIDs name other messages now, if any.
  if (UidsNoLongerHold("A deletion", uidSet_, toldValidity_)) return 0;
  // Piece by piece; a try that stops half way is repeated whole, which deletes nothing twice.
  for (const std::string& set : sets) {
    result = DeleteUidSet(set);
    if (result != 0) return result;
  }
  // A copy of an upload whose copies are counted is gone.
  const std::vector<std::string> deleted = SplitUidSet(uidSet_, ~std::size_t{0});
  Store().Copies().Deleted(queuedFolderName_, uidValidity_, [&](std::uint32_t uid) {
    return std::any_of(deleted.begin(), deleted.end(), [uid](const std::string& range) {
      const std::size_t colon = range.find(':');
      const std::uint64_t first = std::strtoull(range.c_str(), nullptr, 10);
      const std::uint64_t last = colon == std::string::npos ? first : std::strtoull(range.c_str() + colon + 1, nullptr, 10);
      return uid >= first && uid <= last;
    });
  });
  return 0;
}

#include "queue/commands/CKSyncInCmd.h"

#include "imapclient/Imap4Client.h"
#include "queue/worker/QueueWorker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

CKSyncInCmd::CKSyncInCmd(std::string queuedFolderName, std::int32_t lastSeen, std::int32_t uidValidity,
                         std::string folderEntryId, bool afterRunning)
    : CKFolderCmd(DX_IN_SYNC_IN_FOLDER, std::move(queuedFolderName), std::move(folderEntryId)),
      lastSeen_(lastSeen),
      expectedUidValidity_(uidValidity),
      afterRunning_(afterRunning) {}

bool CKSyncInCmd::Pipelined() const { return worker_->Mode() == QueueWorker::PassMode::Pipelined; }

std::uint32_t CKSyncInCmd::SearchSpan(std::uint32_t end) {
  std::size_t digits = std::to_string(end).size();
  std::size_t steps = kSearchAnswerBytes / (digits + 1) / kStep;
  return static_cast<std::uint32_t>(std::max<std::size_t>(steps, 1) * kStep);
}

void CKSyncInCmd::CutIntoSteps(std::uint32_t first, std::uint32_t last, std::vector<std::string>* sets) const {
  std::vector<std::uint32_t> hits;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("SEARCH")) continue;
    auto* search = static_cast<Imap4SearchResponse*>(r);
    for (int k = 0; k < search->count(); ++k) hits.push_back(search->item(k));
  }
  for (std::uint32_t start = first;;) {
    std::uint32_t stop = last - start > kStep ? start + kStep : last;
    std::string set;
    // In the server's order, as a search of the step alone would have answered.
    for (std::uint32_t uid : hits) {
      if (uid < start || uid > stop) continue;
      if (!set.empty()) set += ',';
      set += std::to_string(uid);
    }
    if (!set.empty()) sets->push_back(std::move(set));
    if (stop == last) return;
    start = stop;
  }
}

void CKSyncInCmd::DropOwedAnswers() {
  while (client_->inFlight() > 0 && client_->collect() == 0) {
  }
}

bool CKSyncInCmd::SearchNew(std::uint32_t start, std::uint32_t end, std::vector<std::string>* sets) {
  // UIDs start at 1: a set holding 0 is refused by standard servers.
  start = std::max<std::uint32_t>(start, 1);
  if (start >= end) return false;
  const std::uint32_t span = Pipelined() ? SearchSpan(end) : kStep;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> owed;
  bool sent = false;  // the search reaching end went out
  for (;;) {
    while (!sent && owed.size() < InFlightLimit()) {
      std::uint32_t stop = end - start > span ? start + span : end;
      std::string criteria =
          "NOT DELETED UID " + std::to_string(start) + ":" + std::to_string(stop) + NotLargerCriteria();
      if (client_->sendUidSearch("UTF-8", criteria.c_str()) != 0) {
        DropOwedAnswers();
        return false;
      }
      owed.emplace_back(start, stop);
      sent = stop == end;
      start = stop;
    }
    if (owed.empty()) return true;
    auto [first, last] = owed.front();
    owed.pop_front();
    // A refused search finds nothing for sure: the caller fetches the ranges instead.
    if (client_->collect() != 0 || !ServerAgreed()) {
      DropOwedAnswers();
      return false;
    }
    CutIntoSteps(first, last, sets);
  }
}

// Writing a message out can take longer than receiving it (creating a body file above all), so
// the answers are written out here, one after the other in the order handed over, while the
// command reads the next ones. A failure stops the reporting and comes back to the command.
class CKSyncInCmd::Reporter {
 public:
  using Responses = std::vector<std::unique_ptr<Imap4Response>>;

  explicit Reporter(CKSyncInCmd& command) : command_(command), thread_([this] { Run(); }) {}
  ~Reporter() { Stop(); }
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Waits while kInFlight answers are still unreported, so that memory stays bounded.
  void Hand(Responses answer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < kInFlight || failure_; });
    if (failure_) {
      lock.unlock();
      Finish();
    }
    waiting_.push_back(std::move(answer));
    changed_.notify_all();
  }

  // Returns once everything handed over is reported; rethrows what stopped the reporting.
  void Finish() {
    Stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void Run() {
    for (;;) {
      Responses answer;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) return;
        answer = std::move(waiting_.front());
      }
      try {
        for (const auto& response : answer) command_.ReportMessage(response.get());
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        waiting_.clear();
        changed_.notify_all();
        return;
      }
      // Popped only now: a full queue holds the command back until this answer is written.
      std::lock_guard lock(mutex_);
      waiting_.pop_front();
      changed_.notify_all();
    }
  }

  CKSyncInCmd& command_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Responses> waiting_;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

void CKSyncInCmd::ReportMessage(Imap4Response* r) {
  if (r == nullptr || !r->isNamed("FETCH")) return;
  auto& fetch = *static_cast<Imap4FetchResponse*>(r);
  // The steps overlap by one UID: the second copy of a message is only waste to the provider,
  // which replaces a message by its UID.
  if (Pipelined() && fetch.uid() != 0 && reported_.count(fetch.uid()) != 0) return;
  if (ReportFetchedOrLeft(fetch) && fetch.uid() != 0 && Pipelined()) reported_.insert(fetch.uid());
}

void CKSyncInCmd::ReportMessages() {
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) ReportMessage(client_->response(i));
}

int CKSyncInCmd::FetchSets(const std::vector<std::string>& sets) {
  // Lockstep writes each answer out before the next command, as it always did.
  if (!Pipelined() || sets.size() < 2) return FetchSetsVia(sets, nullptr);
  std::optional<Reporter> reporter;
  try {
    reporter.emplace(*this);
  } catch (const std::system_error&) {
    // No thread to be had: each answer is written out before the next is read.
    return FetchSetsVia(sets, nullptr);
  }
  int result = FetchSetsVia(sets, &*reporter);
  reporter->Finish();
  return result;
}

int CKSyncInCmd::FetchSetsVia(const std::vector<std::string>& sets, Reporter* reporter) {
  int result = 0;
  // One flag per set sent, in order: in flight, or refused by the client before it went out.
  std::deque<bool> owed;
  std::size_t next = 0;
  while (next < sets.size() || !owed.empty()) {
    for (; next < sets.size() && owed.size() < InFlightLimit(); ++next) {
      bool sent = client_->sendUidFetch(sets[next].c_str(), kFetchItems) == 0;
      // A connection that broke takes the rest with it.
      if (!sent && !client_->isConnected()) return -1;
      owed.push_back(sent);
    }
    bool inFlight = owed.front();
    owed.pop_front();
    if (!inFlight) {
      result = -1;
      continue;
    }
    if (client_->collect() != 0) return -1;
    result = ServerAgreed() ? 0 : -1;
    if (reporter != nullptr)
      reporter->Hand(client_->takeResponses());
    else
      ReportMessages();
  }
  return result;
}

int CKSyncInCmd::FetchRanges(std::uint32_t start) {
  start = std::max<std::uint32_t>(start, 1);
  int result = 0;
  std::size_t owed = 0;
  for (;;) {
    for (; start < UidNext() && owed < InFlightLimit(); ++owed) {
      std::uint32_t stop = UidNext() - start > kStep ? start + kStep : UidNext();
      if (client_->sendUidFetch((std::to_string(start) + ":" + std::to_string(stop)).c_str(), kFetchItems) != 0) {
        DropOwedAnswers();
        return -1;
      }
      start = stop;
    }
    if (owed == 0) return result;
    --owed;
    if (client_->collect() != 0) return -1;
    ReportMessages();
    if (!ServerAgreed()) {
      DropOwedAnswers();
      return -1;
    }
  }
}

int CKSyncInCmd::Execute() {
  // A UID: 2^31 and above are as valid as any other.
  auto lastSeen = static_cast<std::uint32_t>(lastSeen_);
  // The counters must be the folder's as it is now: always a SELECT of its own.
  int result = SelectFolder();
  if (result != 0) return result;

  bool sameValidity = expectedUidValidity_ == -1 ||
                      static_cast<std::uint32_t>(expectedUidValidity_) == UidValidity();
  // Asked while an earlier synchronisation of the folder ran, from a state that could not hold
  // what that one brought: it is on its way to the store already. The flag list below still
  // names every message, so one the store lacks after all is asked for by UID.
  if (sameValidity && afterRunning_) lastSeen = std::max(lastSeen, worker_->FetchedThrough(FolderName(), UidValidity()));
  std::uint32_t start = lastSeen > 0 ? lastSeen - 1 : 0;
  bool nothingNew = sameValidity && UidNext() == lastSeen;
  if (!nothingNew) {
    if (!sameValidity) start = 0;
    ReportUidValidity();
    std::vector<std::string> sets;
    // Messages over the size limit are named rather than fetched; the searches for new ones
    // leave them out.
    ReadFetchLimit();
    std::set<std::uint32_t> left;
    const std::uint32_t first = std::max<std::uint32_t>(start, 1);
    if (first < UidNext() && LeaveLargerMessages(std::to_string(first) + ":" + std::to_string(UidNext()), &left) != 0 &&
        !client_->isConnected())
      return -1;
    // A call that broke the connection decides how the command ended: a further call on the
    // dead connection would only say "not connected" in its place.
    if (SearchNew(start, UidNext(), &sets)) {
      result = sets.empty() ? 0 : FetchSets(sets);
      if (result != 0 && !client_->isConnected()) return result;
    } else if (!client_->isConnected()) {
      return -1;
    } else {
      result = FetchRanges(start);
    }
    if (result == 0) worker_->NoteFetchedThrough(FolderName(), UidValidity(), UidNext());
  } else if (expectedUidValidity_ == -1) {
    // The store does not know the folder's UIDVALIDITY yet: without it a later change of the
    // folder on the server would go unnoticed and old UIDs would name new messages.
    ReportUidValidity();
  }

  if (!client_->isConnected()) return result;
  // A folder the server has not changed since its last listing (mod-sequences tell flag
  // changes, which the counters alone do not) is listed as it was, without asking again.
  const QueueWorker::FolderListing* known = worker_->KnownListing(FolderName());
  if (Pipelined() && HighestModSeq() != 0 && known && known->uidValidity == UidValidity() &&
      known->uidNext == UidNext() && known->exists == Exists() && known->modSeq == HighestModSeq()) {
    ReportFlags(known->messages);
    return result;
  }
  // The flag list tells the store provider which messages still exist: it goes out only
  // when the server answered it in full.
  std::string all = UidNext() >= 1 ? "1:" + std::to_string(UidNext()) : std::string("1:*");
  if (client_->uidFetch(all.c_str(), "(FLAGS UID)") == 0 && ServerAgreed()) {
    QueueWorker::FolderListing listing{UidValidity(), UidNext(), Exists(), HighestModSeq(), ListedMessages()};
    ReportFlags(listing.messages);
    if (listing.modSeq != 0) worker_->KeepListing(FolderName(), std::move(listing));
    // The folder answers: what the server refused of the new messages is a matter of those
    // messages. The list names them as lacking, and the store asks for them by UID (CKFetchCmd),
    // which names each one the server still refuses.
    return 0;
  }
  return result;
}

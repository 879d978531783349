#include "queue/commands/CKAppendCmd.h"

#include "imapclient/Imap4Client.h"
#include "imapclient/MemoryStreamBuffer.h"
#include "platform/win/ascii.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CommandArguments.h"
#include "queue/worker/QueueWorker.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

CKAppendCmd::CKAppendCmd(std::string queuedFolderName, std::string entryId, std::string body,
                         std::string flagString, std::string folderEntryId, std::int32_t appendFlags,
                         std::string date, std::int32_t commandCode)
    : CKFolderCmd(commandCode, std::move(queuedFolderName), std::move(folderEntryId)),
      entryId_(std::move(entryId)),
      flagsText_("(" + flagString + ")"),
      body_(std::move(body)),
      appendFlags_(appendFlags),
      date_(std::move(date)) {}

std::unique_ptr<StreamBuffer> CKAppendCmd::OpenBody() {
  // The message is text: it ends at its first zero byte.
  std::size_t length = std::strlen(body_.c_str());
  return std::make_unique<MemoryStreamBuffer>(body_.data(), static_cast<std::int64_t>(length));
}

bool CKAppendCmd::IsSuperseded() {
  // Element 0 is this command's own entry; any later append of the same message wins.
  std::vector<std::uint32_t> appends = Store().InQueuePositions(InQueueIndex::kAppend, entryId_);
  return !appends.empty() && appends.back() >= 1;
}

int CKAppendCmd::DeleteOldCopies(const std::string& entryId) { return RemoveCopiesByEntryId(entryId); }

bool CKAppendCmd::ParseAppendUid(std::string_view code, std::uint32_t* validity, std::uint32_t* uid) {
  if (!AsciiStartsWithNoCase(code, "APPENDUID ")) return false;
  std::size_t position = 10;
  std::uint32_t numbers[2];
  for (auto& number : numbers)
    if (!ReadCodeNumber(code, &position, &number)) return false;
  *validity = numbers[0];
  *uid = numbers[1];
  return true;
}

void CKAppendCmd::OnAppended(std::uint32_t uid) {
  ApplyAppendedUid(Store(), entryId_.c_str(), queuedFolderName_.c_str(), uid);
}

std::vector<std::string> CKAppendCmd::QueuedSearches(std::size_t limit) {
  std::vector<std::string> ids;
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  // Entry 0 is this command's own; a bounded look ahead keeps a long queue cheap.
  const std::uint32_t end = std::min<std::uint32_t>(in.Count(), 4 * static_cast<std::uint32_t>(limit) + 1);
  for (std::uint32_t i = 1; i < end && ids.size() < limit; ++i) {
    CDXlist e = in.GetList(i);
    if (e.Count() < 8) continue;
    const std::int32_t code = e.GetData(0).AsInt();
    if ((code != DX_IN_APPEND && code != DX_IN_APPEND_BY_FILE) || e.GetData(1).AsString() != queuedFolderName_)
      continue;
    CDXdata flags = e.GetData(6);
    if (flags.Length() != 4 || (flags.AsInt() & DX_AF_FORCE_SEARCH) == 0) continue;
    std::string id = e.GetData(2).AsString();
    if (id != entryId_) ids.push_back(std::move(id));
  }
  return ids;
}

int CKAppendCmd::FindEarlierCopies(std::string* uids) {
  const std::uint64_t selection = client_->selection(folderName_.c_str());
  // A retried head may have stored its copy since any earlier search.
  if (!worker_->HeadIsRetry() && worker_->TakeKnownCopies(selection, entryId_, uids)) return 0;
  // Each search reads the whole folder: the appends waiting behind share this one.
  constexpr std::size_t kSearchedTogether = 32;
  std::vector<std::string> ids = QueuedSearches(kSearchedTogether - 1);
  ids.insert(ids.begin(), entryId_);
  std::unordered_map<std::string, std::string> found;
  int result = FindCopiesByEntryIds(ids, &found);
  if (result != 0) return result;
  *uids = std::move(found[entryId_]);
  found.erase(entryId_);
  worker_->KeepKnownCopies(selection, std::move(found));
  return 0;
}

int CKAppendCmd::Execute() {
  if (!IsFlagList(flagsText_, true, true)) return FailLocally("Invalid flags");
  if (IsSuperseded()) {
    // An earlier try may have stored the message before its answer was lost; the later
    // append would then add a second copy beside it.
    if (worker_->HeadIsRetry()) {
      int selected = UseFolder();
      if (selected != 0) return selected;
      if (DeleteOldCopies(entryId_) != 0 && client_->errorCode() != CLIENT_ERROR_NONE) return FailTransiently();
    }
    return 0;
  }
  int selected = UseFolder();
  if (selected != 0) return selected;
  // After a failed try the server may hold the message already (the connection can drop
  // between storing it and answering), and an earlier append whose UID the store has not had
  // yet left a copy: such copies go once the new one is on the server, so the message exists
  // once and never not at all.
  std::string earlier;
  if ((appendFlags_ & DX_AF_FORCE_SEARCH) != 0 || worker_->HeadIsRetry()) {
    int found = 0;
    try {
      found = FindEarlierCopies(&earlier);
    } catch (...) {
      earlier.clear();
    }
    // A search that broke the connection (timed out, cut off) leaves it unusable: the APPEND
    // would fail on it as if refused for good, and the message would be lost. It waits for
    // the next connection, where the old copies are looked for again.
    if (found != 0 && client_->errorCode() != CLIENT_ERROR_NONE) return FailTransiently();
    if (found != 0) earlier.clear();
  }
  std::unique_ptr<StreamBuffer> body = OpenBody();
  if (!body) return FailLocally("The message body cannot be read");
  // An empty date is no date: the server would refuse the whole APPEND for it.
  int result = client_->append(folderName_.c_str(), flagsText_.c_str(), date_.empty() ? nullptr : date_.c_str(),
                               body.get());
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  std::uint32_t uid = 0;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("OK")) continue;
    std::uint32_t validity = 0, value = 0;
    if (ParseAppendUid(static_cast<Imap4OkResponse*>(r)->responseCode(), &validity, &value)) uid = value;
  }
  if (uid != 0) OnAppended(uid);
  if (!earlier.empty() && DeleteUidSet(earlier) != 0 && client_->errorCode() != CLIENT_ERROR_NONE) {
    // Tried again on a new connection, which finds the earlier copies and this one and
    // leaves the last one made.
    return FailTransiently();
  }
  return 0;
}

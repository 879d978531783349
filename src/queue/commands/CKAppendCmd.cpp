#include "queue/commands/CKAppendCmd.h"

#include "imapclient/Imap4Client.h"
#include "imapclient/MemoryStreamBuffer.h"
#include "platform/win/ascii.h"
#include "queue/CDXMMapstore.h"
#include "queue/InQueueIndex.h"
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

bool CKAppendCmd::ParseAppendUids(std::string_view code, std::size_t count, std::vector<std::uint32_t>* uids) {
  uids->clear();
  if (!AsciiStartsWithNoCase(code, "APPENDUID ")) return false;
  std::size_t position = 10;
  std::uint32_t validity = 0;
  if (!ReadCodeNumber(code, &position, &validity) || position >= code.size() || code[position] != ' ') return false;
  // Filled apart: a set refused half way is no answer for any of the messages.
  std::vector<std::uint32_t> named;
  for (;;) {
    std::uint32_t first = 0, last = 0;
    if (!ReadCodeNumber(code, &position, &first) || first == 0) return false;
    last = first;
    if (position < code.size() && code[position] == ':') {
      ++position;
      if (!ReadCodeNumber(code, &position, &last) || last < first) return false;
    }
    // A range longer than the messages sent is no answer to them, however it is written.
    if (last - first >= count - named.size()) return false;
    // RFC 4315 names the UIDs of the messages in their order: each one anew, ascending.
    if (!named.empty() && first <= named.back()) return false;
    for (std::uint64_t uid = first; uid <= last; ++uid) named.push_back(static_cast<std::uint32_t>(uid));
    if (position == code.size() || code[position] != ',') break;
    ++position;
  }
  if (position != code.size() || named.size() != count) return false;
  *uids = std::move(named);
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
  // After a failed try the server may hold the message already (the connection can drop
  // between storing it and answering), and an earlier append whose UID the store has not had
  // yet left a copy: such copies go once the new one is on the server, so the message exists
  // once and never not at all.
  const bool search = (appendFlags_ & DX_AF_FORCE_SEARCH) != 0 || worker_->HeadIsRetry();
  // With a large folder selected, the server goes through the folder's index after every
  // command that adds to it: a folder the connection has selected and left again (it was
  // there) takes appends unselected.
  const bool pipelined = worker_->Mode() == QueueWorker::PassMode::Pipelined;
  const bool checked = !search && pipelined && client_->unselected(folderName_.c_str());
  if (!checked) {
    int selected = UseFolder();
    if (selected != 0) return selected;
    if (!search && pipelined && client_->canUnselect()) client_->unselect();
  }
  std::string earlier;
  if (search) {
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
  const bool alone = worker_->TakeAlone(entryId_);
  if (!alone && earlier.empty() && (appendFlags_ & DX_AF_FORCE_SEARCH) == 0 && !worker_->HeadIsRetry() &&
      client_->canAppendMany()) {
    std::vector<std::unique_ptr<StreamBuffer>> bodies;
    std::vector<std::unique_ptr<CKAppendCmd>> followers = TakeFollowers(body->size(), &bodies);
    if (!followers.empty()) {
      const int together = AppendTogether(body.get(), followers, bodies);
      if (together != -2) return together;
      // One message the server would not take keeps back none of the others: each goes alone.
      for (const auto& f : followers) worker_->KeepAlone(f->entryId_);
      body = OpenBody();
      if (!body) return FailLocally("The message body cannot be read");
    }
  }
  // An empty date is no date: the server would refuse the whole APPEND for it.
  int result = client_->append(folderName_.c_str(), flagsText_.c_str(), date_.empty() ? nullptr : date_.c_str(),
                               body.get());
  if (result != 0) return result;
  if (!ServerAgreed()) {
    // The folder has gone since it was selected: the next try selects it, and its SELECT's
    // failure is the one told. A refusal of the message itself stands.
    if (checked && AsciiStartsWithNoCase(client_->taggedResponseCode(), "TRYCREATE")) {
      client_->forgetUnselected();
      return RunAgain("the folder is selected again");
    }
    return -1;
  }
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

namespace {
// Beyond these an APPEND of several messages gains nothing and holds the worker longer.
constexpr std::size_t kAppendedTogether = 32;
constexpr std::int64_t kLargestFollower = 1 << 20;
constexpr std::int64_t kBytesTogether = 8 << 20;
}  // namespace

std::vector<std::unique_ptr<CKAppendCmd>> CKAppendCmd::TakeFollowers(
    std::int64_t headSize, std::vector<std::unique_ptr<StreamBuffer>>* bodies) {
  std::vector<std::unique_ptr<CKAppendCmd>> followers;
  if (headSize < 0 || headSize > kLargestFollower) return followers;
  std::int64_t total = headSize;
  // The command's line, without the messages, must fit the client's buffer whatever the flags
  // and dates: the mailbox as modified UTF-7, quoted dates, each literal's size.
  auto lineBytes = [](const CKAppendCmd& c) { return c.flagsText_.size() + 2 * c.date_.size() + 32; };
  std::size_t line = 3 * folderName_.size() + 32 + lineBytes(*this);
  std::vector<std::unique_ptr<CKmailppCommand>> behind = worker_->CommandsBehindHead(kAppendedTogether - 1);
  followers.reserve(behind.size());
  // A follower the command could not carry would fail the head's APPEND with it.
  auto sendable = [](const std::string& date) {
    return std::all_of(date.begin(), date.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  };
  for (std::size_t i = 0; i < behind.size(); ++i) {
    auto* append = dynamic_cast<CKAppendCmd*>(behind[i].get());
    if (!append || append->queuedFolderName_ != queuedFolderName_ || append->folderEntryId_ != folderEntryId_ ||
        (append->appendFlags_ & DX_AF_FORCE_SEARCH) != 0 || !IsFlagList(append->flagsText_, true, true) ||
        !sendable(append->date_))
      break;
    // A later append of the same message supersedes this one, which then stays for its own
    // turn; the head's own message among them goes alone too.
    if (append->entryId_ == entryId_ || worker_->IsAlone(append->entryId_)) break;
    std::vector<std::uint32_t> positions = Store().InQueuePositions(InQueueIndex::kAppend, append->entryId_);
    if (positions.empty() || positions.back() != i + 1) break;
    std::unique_ptr<StreamBuffer> followerBody = append->OpenBody();
    const std::int64_t size = followerBody ? followerBody->size() : -1;
    if (size < 0 || size > kLargestFollower || total + size > kBytesTogether ||
        line + lineBytes(*append) > static_cast<std::size_t>(Imap4Client::kBufferSize))
      break;
    total += size;
    line += lineBytes(*append);
    behind[i].release();
    followers.emplace_back(append);
    bodies->push_back(std::move(followerBody));
  }
  return followers;
}

void CKAppendCmd::MarkFollowersSearched(const std::vector<std::unique_ptr<CKAppendCmd>>& followers, bool searched) {
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  for (std::size_t i = 0; i < followers.size() && i + 1 < in.Count(); ++i) {
    CDXdata flags = in.GetList(static_cast<std::uint32_t>(i + 1)).GetData(6);
    if (flags.Length() != 4) continue;
    const std::int32_t value = searched ? (followers[i]->appendFlags_ | DX_AF_FORCE_SEARCH) : followers[i]->appendFlags_;
    flags.Write(4, &value);
  }
}

int CKAppendCmd::AppendTogether(StreamBuffer* body, std::vector<std::unique_ptr<CKAppendCmd>>& followers,
                                std::vector<std::unique_ptr<StreamBuffer>>& bodies) {
  std::vector<Imap4Client::AppendPart> parts;
  parts.push_back({flagsText_.c_str(), date_.empty() ? nullptr : date_.c_str(), body});
  for (std::size_t i = 0; i < followers.size(); ++i) {
    const CKAppendCmd& f = *followers[i];
    parts.push_back({f.flagsText_.c_str(), f.date_.empty() ? nullptr : f.date_.c_str(), bodies[i].get()});
  }
  // The head counts as run again after an ending; the followers must too.
  MarkFollowersSearched(followers, true);
  const int result = client_->appendMany(folderName_.c_str(), parts);
  if (result != 0) return result;
  if (!ServerAgreed()) {
    MarkFollowersSearched(followers, false);
    return -2;
  }
  std::vector<std::uint32_t> uids;
  bool named = false;
  const int count = client_->numResponses();
  for (int i = 0; i < count && uids.empty(); ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("OK")) continue;
    const std::string& code = static_cast<Imap4OkResponse*>(r)->responseCode();
    named = named || AsciiStartsWithNoCase(code, "APPENDUID ");
    ParseAppendUids(code, parts.size(), &uids);
  }
  // UIDs that cannot be told apart could give two messages one UID: they find their copies
  // as after an ending, the followers being marked for it already.
  if (uids.empty() && named) return RunAgain("the answer did not name one UID for each message");
  if (!uids.empty()) {
    OnAppended(uids[0]);
    for (std::size_t i = 0; i < followers.size(); ++i) followers[i]->OnAppended(uids[i + 1]);
  }
  bodies.clear();
  worker_->DropBehindHead(static_cast<std::uint32_t>(followers.size()));
  for (auto& f : followers) f->OnRemoved();
  return 0;
}

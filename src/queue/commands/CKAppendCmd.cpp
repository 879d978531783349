#include "queue/commands/CKAppendCmd.h"

#include "imapclient/Imap4Client.h"
#include "imapclient/MemoryStreamBuffer.h"
#include "platform/win/ascii.h"
#include "queue/CDXMMapstore.h"
#include "queue/FileStreamBuffer.h"
#include "queue/InQueueIndex.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CommandArguments.h"
#include "queue/worker/QueueWorker.h"

#include <strings.h>
#include <sys/stat.h>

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

bool CKAppendCmd::ParseAppendUids(std::string_view code, std::size_t count, std::vector<std::uint32_t>* uids,
                                  std::uint32_t* validityOut) {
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
  if (validityOut) *validityOut = validity;
  return true;
}

void CKAppendCmd::OnAppended(std::uint32_t uid, std::int32_t validity) {
  ApplyAppendedUid(Store(), entryId_.c_str(), queuedFolderName_.c_str(), uid, validity);
}

int CKAppendCmd::SentBefore() const { return sent_ >= 0 ? sent_ : (head_ && worker_->HeadIsRetry() ? 1 : 0); }

void CKAppendCmd::CountSent(std::uint32_t position, int delta, std::int32_t validity) {
  if (delta > 0 && sent_ > 0 && sentValidity_ != -1 && validity != -1 && sentValidity_ != validity) sent_ = 0;
  sent_ = std::max(0, sent_ + delta);
  if (delta > 0) sentValidity_ = validity;
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  if (position >= in.Count()) return;
  CDXlist e = in.GetList(position);
  // An entry of an older version has no count to keep it in, nor perhaps the validity.
  if (e.Count() <= kAppendSent || e.GetData(kAppendSent).Length() != 4) return;
  e.GetData(kAppendSent).Write(4, &sent_);
  if (e.Count() > kAppendValidity && e.GetData(kAppendValidity).Length() == 4)
    e.GetData(kAppendValidity).Write(4, &sentValidity_);
}

namespace {

// A validity as an entry keeps it, as OwnCopies keeps it.
std::int64_t KeptValidity(std::int32_t validity) {
  return validity == -1 ? -1 : static_cast<std::int64_t>(static_cast<std::uint32_t>(validity));
}

}  // namespace

OwnCopies::Text* CKAppendCmd::OwnText() {
  if (own_) return &*own_;
  if (ownUnreadable_) return nullptr;
  std::unique_ptr<StreamBuffer> body = OpenBody();
  std::optional<TextDigest> digest = body ? DigestOfStream(*body) : std::nullopt;
  if (!digest) {
    ownUnreadable_ = true;
    return nullptr;
  }
  OwnCopies::Text text;
  text.folder = queuedFolderName_;
  text.entryId = entryId_;
  text.digest = *digest;
  text.size = static_cast<std::uint64_t>(body->size());
  text.ups = std::max(0, SentBefore());
  text.validity = KeptValidity(sentValidity_);
  own_ = std::move(text);
  return &*own_;
}

std::optional<OwnCopies::Text> CKAppendCmd::SentText(CDXMMapstore& store, const CDXlist& entry) {
  if (entry.Count() <= kAppendSent || entry.GetData(kAppendSent).Length() != 4) return std::nullopt;
  const std::int32_t sent = entry.GetData(kAppendSent).AsInt();
  if (sent <= 0) return std::nullopt;
  const std::int32_t code = entry.GetData(0).AsInt();
  OwnCopies::Text text;
  text.folder = entry.GetData(1).AsString();
  text.entryId = entry.GetData(2).AsString();
  text.ups = sent;
  if (entry.Count() > kAppendValidity && entry.GetData(kAppendValidity).Length() == 4)
    text.validity = KeptValidity(entry.GetData(kAppendValidity).AsInt());
  std::optional<TextDigest> digest;
  if (code == DX_IN_APPEND) {
    const std::string body = entry.GetData(3).AsString();
    text.size = body.size();
    digest = DigestOf(body);
  } else if (code == DX_IN_APPEND_BY_FILE) {
    const std::string path = entry.GetData(3).AsString();
    struct stat st {};
    if (!store.IsBodyFile(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    text.size = static_cast<std::uint64_t>(st.st_size);
    digest = DigestOfFile(path, text.size);
  }
  if (!digest) return std::nullopt;
  text.digest = *digest;
  return text;
}

bool CKAppendCmd::NeedsSearch() {
  if (SentBefore() > 0) return true;
  OwnCopies& copies = Store().Copies();
  return copies.AnyIn(queuedFolderName_) && !copies.Group(queuedFolderName_, entryId_).empty();
}

int CKAppendCmd::FindCopies(std::vector<OwnSearch>& searches, std::vector<OwnFound>* found) {
  found->clear();
  OwnCopies& copies = Store().Copies();
  OwnSearch mine{entryId_, {}};
  if (copies.AnyIn(queuedFolderName_)) mine.texts = copies.Group(queuedFolderName_, entryId_);
  if (SentBefore() > 0)
    if (OwnCopies::Text* text = OwnText()) mine.texts.push_back(*text);
  searches.push_back(std::move(mine));
  const std::uint64_t selection = client_->selection(folderName_.c_str());
  // A search for the appends behind this one found its copies already, unless this is a try
  // again, which may have stored one since.
  std::vector<QueueWorker::KnownCopy> known;
  if (!worker_->HeadIsRetry() && worker_->TakeKnownCopies(selection, entryId_, &known)) {
    OwnSearch& own = searches.front();
    for (const QueueWorker::KnownCopy& copy : known) {
      for (std::size_t t = own.texts.size(); t-- > 0;) {
        if ((own.texts[t].row == 0) != copy.own) continue;
        if (copy.own && !OwnCopies::Counts(own.texts[t], copy.uid, uidValidity_)) break;
        found->push_back({copy.uid, 0, t});
        break;
      }
    }
    return 0;
  }
  // Each search reads the whole folder: the appends waiting behind that need one share it.
  constexpr std::size_t kSearchedTogether = 32;
  std::vector<std::unique_ptr<CKmailppCommand>> behind = worker_->CommandsBehindHead(4 * kSearchedTogether);
  std::vector<CKAppendCmd*> others;
  for (auto& command : behind) {
    auto* append = dynamic_cast<CKAppendCmd*>(command.get());
    if (!append || append->queuedFolderName_ != queuedFolderName_ || append->entryId_ == entryId_) continue;
    if (others.size() + 1 >= kSearchedTogether) break;
    if (std::any_of(others.begin(), others.end(), [&](CKAppendCmd* o) { return o->entryId_ == append->entryId_; }))
      continue;
    if (!append->NeedsSearch()) continue;
    OwnSearch theirs{append->entryId_, {}};
    if (copies.AnyIn(queuedFolderName_)) theirs.texts = copies.Group(queuedFolderName_, append->entryId_);
    if (append->SentBefore() > 0)
      if (OwnCopies::Text* text = append->OwnText()) theirs.texts.push_back(*text);
    searches.push_back(std::move(theirs));
    others.push_back(append);
  }
  std::vector<OwnFound> all;
  const int result = FindOwnCopies(searches, &all);
  if (result != 0) return result;
  std::unordered_map<std::string, std::vector<QueueWorker::KnownCopy>> theirs;
  for (std::size_t i = 1; i < searches.size(); ++i) theirs[searches[i].entryId];
  for (const OwnFound& f : all) {
    if (f.search == 0)
      found->push_back(f);
    else
      theirs[searches[f.search].entryId].push_back({f.uid, searches[f.search].texts[f.text].row == 0});
  }
  worker_->KeepKnownCopies(selection, std::move(theirs));
  searches.resize(1);
  return 0;
}

void CKAppendCmd::SettleOwnText(std::uint32_t uid, std::int32_t validity) {
  OwnCopies& copies = Store().Copies();
  const bool older = copies.AnyIn(queuedFolderName_) && !copies.Group(queuedFolderName_, entryId_).empty();
  // The usual answer: one APPEND, its UID named, nothing kept of the message: nothing to keep.
  if (!older && SentBefore() <= 1 && uid != 0 && (!own_ || own_->uids.empty())) return;
  OwnCopies::Text* text = OwnText();
  if (!text) return;
  text->ups = std::max(0, SentBefore());
  text->validity = KeptValidity(sentValidity_);
  if (uid != 0) {
    if (validity != -1 && text->validity != -1 && text->validity != KeptValidity(validity)) text->uids.clear();
    if (std::find(text->uids.begin(), text->uids.end(), uid) == text->uids.end()) text->uids.push_back(uid);
    if (validity != -1) text->validity = KeptValidity(validity);
    // This APPEND went after every other that carried the text, whose copies the server
    // numbered before this one.
    text->below = uid;
  }
  if (text->ups == 0 && !older) return;
  copies.Keep(*text);
}

void CKAppendCmd::BeforeRemoval() {
  // Dropped after a failure for good: an earlier try may still have stored the text.
  if (SentBefore() > 0) SettleOwnText(0, -1);
}

int CKAppendCmd::Execute() {
  if (!IsFlagList(flagsText_, true, true)) return FailLocally("Invalid flags");
  head_ = true;
  sent_ = SentBefore();
  if (IsSuperseded()) {
    // A copy an earlier try stored is found by the later append's search, which the text kept
    // now asks for.
    if (SentBefore() > 0) SettleOwnText(0, -1);
    return 0;
  }
  // Copies of the message's texts that may be on the server, stored by an earlier try that
  // ended before its answer or by an earlier save whose UID never came: they go once the new
  // copy is on the server, so that the message exists once and never not at all. Only copies
  // proven this store's are looked for; a message that merely names the entry ID is somebody
  // else's.
  const bool search = NeedsSearch();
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
  // The folder the APPEND goes to: the one the connection selected last, also when it left it.
  const auto validity = static_cast<std::int32_t>(checked ? worker_->Selected().uidValidity : uidValidity_);
  std::vector<OwnSearch> searches;
  std::vector<OwnFound> earlier;
  if (search) {
    int found = 0;
    try {
      found = FindCopies(searches, &earlier);
    } catch (...) {
      earlier.clear();
    }
    // A search that broke the connection (timed out, cut off) leaves it unusable: the APPEND
    // would fail on it as if refused for good, and the message would be lost. It waits for
    // the next connection, where the copies are looked for again.
    if (found != 0 && client_->errorCode() != CLIENT_ERROR_NONE) return FailTransiently();
    if (found != 0) earlier.clear();
  }
  std::unique_ptr<StreamBuffer> body = OpenBody();
  if (!body) return FailLocally("The message body cannot be read");
  const bool alone = worker_->TakeAlone(entryId_);
  if (!alone && !search && SentBefore() == 0 && client_->canAppendMany()) {
    std::vector<std::unique_ptr<StreamBuffer>> bodies;
    std::vector<std::unique_ptr<CKAppendCmd>> followers = TakeFollowers(body->size(), &bodies);
    if (!followers.empty()) {
      const int together = AppendTogether(body.get(), followers, bodies, validity);
      if (together != -2) return together;
      // One message the server would not take keeps back none of the others: each goes alone.
      for (const auto& f : followers) worker_->KeepAlone(f->entryId_);
      body = OpenBody();
      if (!body) return FailLocally("The message body cannot be read");
    }
  }
  // Counted before it goes: a program that ends while the server stores it leaves the count.
  CountSent(0, 1, validity);
  // An empty date is no date: the server would refuse the whole APPEND for it.
  int result = client_->append(folderName_.c_str(), flagsText_.c_str(), date_.empty() ? nullptr : date_.c_str(),
                               body.get());
  if (result != 0) return result;
  if (!ServerAgreed()) {
    // Refused, the APPEND stored nothing.
    CountSent(0, -1, validity);
    // The folder has gone since it was selected: the next try selects it, and its SELECT's
    // failure is the one told. A refusal of the message itself stands.
    if (checked && AsciiStartsWithNoCase(client_->taggedResponseCode(), "TRYCREATE")) {
      client_->forgetUnselected();
      return RunAgain("the folder is selected again");
    }
    if (sent_ > 0) SettleOwnText(0, -1);
    return -1;
  }
  std::uint32_t uid = 0, uidValidity = 0;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("OK")) continue;
    std::uint32_t v = 0, value = 0;
    if (ParseAppendUid(static_cast<Imap4OkResponse*>(r)->responseCode(), &v, &value)) uid = value, uidValidity = v;
  }
  if (uid != 0) OnAppended(uid, static_cast<std::int32_t>(uidValidity));
  if (!earlier.empty() && DeleteOwnCopies(searches, earlier) != 0 && client_->errorCode() != CLIENT_ERROR_NONE) {
    // Tried again on a new connection, which finds the earlier copies and this one and
    // leaves the last one made.
    return FailTransiently();
  }
  if (!searches.empty())
    for (const OwnCopies::Text& t : searches.front().texts)
      if (t.row == 0 && own_) own_->gone = t.gone, own_->uids = t.uids;
  SettleOwnText(uid, uid != 0 ? static_cast<std::int32_t>(uidValidity) : -1);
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
        !IsFlagList(append->flagsText_, true, true) || !sendable(append->date_))
      break;
    // A later append of the same message supersedes this one, which then stays for its own
    // turn; the head's own message among them goes alone too, and so does one whose copies
    // are to be looked for first.
    if (append->entryId_ == entryId_ || worker_->IsAlone(append->entryId_) || append->sent_ != 0) break;
    if (append->NeedsSearch()) break;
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

int CKAppendCmd::AppendTogether(StreamBuffer* body, std::vector<std::unique_ptr<CKAppendCmd>>& followers,
                                std::vector<std::unique_ptr<StreamBuffer>>& bodies, std::int32_t folderValidity) {
  std::vector<Imap4Client::AppendPart> parts;
  parts.push_back({flagsText_.c_str(), date_.empty() ? nullptr : date_.c_str(), body});
  for (std::size_t i = 0; i < followers.size(); ++i) {
    const CKAppendCmd& f = *followers[i];
    parts.push_back({f.flagsText_.c_str(), f.date_.empty() ? nullptr : f.date_.c_str(), bodies[i].get()});
  }
  // Each counts its APPEND before it goes: after an ending, each looks for its copy.
  auto countAll = [&](int delta) {
    CountSent(0, delta, folderValidity);
    for (std::uint32_t i = 0; i < followers.size(); ++i) followers[i]->CountSent(i + 1, delta, folderValidity);
  };
  countAll(1);
  const int result = client_->appendMany(folderName_.c_str(), parts);
  if (result != 0) return result;
  if (!ServerAgreed()) {
    countAll(-1);
    return -2;
  }
  std::vector<std::uint32_t> uids;
  std::uint32_t validity = 0;
  bool named = false;
  const int count = client_->numResponses();
  for (int i = 0; i < count && uids.empty(); ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("OK")) continue;
    const std::string& code = static_cast<Imap4OkResponse*>(r)->responseCode();
    named = named || AsciiStartsWithNoCase(code, "APPENDUID ");
    ParseAppendUids(code, parts.size(), &uids, &validity);
  }
  // UIDs that cannot be told apart could give two messages one UID: they find their copies
  // as after an ending, each having counted its APPEND.
  if (uids.empty() && named) return RunAgain("the answer did not name one UID for each message");
  const auto v = static_cast<std::int32_t>(validity);
  if (!uids.empty()) {
    OnAppended(uids[0], v);
    for (std::size_t i = 0; i < followers.size(); ++i) followers[i]->OnAppended(uids[i + 1], v);
  }
  bodies.clear();
  SettleOwnText(uids.empty() ? 0 : uids[0], uids.empty() ? -1 : v);
  for (std::size_t i = 0; i < followers.size(); ++i)
    followers[i]->SettleOwnText(uids.empty() ? 0 : uids[i + 1], uids.empty() ? -1 : v);
  worker_->DropBehindHead(static_cast<std::uint32_t>(followers.size()));
  for (auto& f : followers) f->OnRemoved();
  return 0;
}

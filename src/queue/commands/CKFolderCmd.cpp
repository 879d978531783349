/*
 * Shared work of commands that act in one server folder: selecting it, fetching its messages into
 * the output queue, and finding and deleting copies this store uploaded. A command calls UseFolder
 * first. In pipelined mode it reuses the worker's record of the current selection, otherwise it
 * sends SELECT, and the UIDVALIDITY, UIDNEXT and counts it sets are what later fetches, proofs and
 * deletions are judged by. Fetch answers go through FetchAndReport or FetchEach to
 * ReportFetchedMessage or ReportLeft, each adding one output entry under the store lock. Copies
 * are looked for by the entry ID header, narrowed by size, then proven by digest before OwnCopies
 * counts or forgets their UIDs.
 */
#include "queue/commands/CKFolderCmd.h"

#include "imapclient/Imap4Client.h"
#include "platform/ui/msgbox.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "queue/CDXMMapstore.h"
#include "queue/QueueEntries.h"
#include "queue/commands/CommandArguments.h"
#include "queue/contract/FolderNames.h"
#include "queue/worker/QueueWorker.h"
#include "queue/worker/WorkerStrings.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <unordered_set>
#include <utility>

// folderName_ is the UTF-8 form sent to the server; queuedFolderName_ keeps the name as the queue
// gave it, and output entries, OwnCopies lookups and queue scans all use that form.
CKFolderCmd::CKFolderCmd(std::int32_t commandCode, std::string queuedFolderName, std::string folderEntryId,
                         std::int32_t token)
    : CKmailppCommand(commandCode, token),
      folderName_(ToUtf8FolderName(queuedFolderName)),
      folderEntryId_(std::move(folderEntryId)),
      queuedFolderName_(std::move(queuedFolderName)) {}

std::string CKFolderCmd::ToUtf8FolderName(const std::string& queued) { return FolderNameUtf8(queued); }

// The store lock is held for the single Add only, so no server exchange ever runs under it.
void CKFolderCmd::AppendOutput(const CDXlist& entry) {
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  store.OutQueue().Add(entry);
}

// The entry carries the command's token and code, both folder names and MessageEntryId(), which a
// subclass may override to name the message the failure concerns.
void CKFolderCmd::ReportError() {
  AppendOutput(MakeOutGeneralErrorEntry(static_cast<std::uint32_t>(token_), queuedFolderName_.c_str(),
                                         static_cast<QueueImapError>(errorCode_), errorText_.c_str(),
                                         static_cast<QueueInCommand>(commandCode_), folderEntryId_.c_str(),
                                         MessageEntryId()));
}

// Skips leading spaces, needs at least one digit and stops at the first non-digit. For " 42 7"
// from position 0 the value is 42 and the position becomes 3. A run past 4294967295 fails instead
// of wrapping. On failure neither output is touched.
bool CKFolderCmd::ReadCodeNumber(std::string_view code, std::size_t* position, std::uint32_t* value) {
  std::size_t i = *position;
  while (i < code.size() && code[i] == ' ') ++i;
  if (i == code.size() || code[i] < '0' || code[i] > '9') return false;
  std::uint64_t number = 0;
  for (; i < code.size() && code[i] >= '0' && code[i] <= '9'; ++i) {
    number = number * 10 + static_cast<std::uint64_t>(code[i] - '0');
    if (number > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<std::uint32_t>(number);
  *position = i;
  return true;
}

// The keyword is matched without regard to case and must be followed by a space and a number.
// Anything after the number is ignored. "UIDNEXT 4392" gives 4392; "UIDNEXT" alone fails the size
// test, and "UIDNEXTS 1" fails on the missing space.
bool CKFolderCmd::ParseCodeNumber(std::string_view code, const char* keyword, std::uint32_t* value) {
  std::size_t length = std::char_traits<char>::length(keyword);
  if (code.size() <= length || !AsciiStartsWithNoCase(code, keyword) || code[length] != ' ') return false;
  std::size_t position = length;
  return ReadCodeNumber(code, &position, value);
}

// selectRefused_ stays false when the call itself fails, and is true while the answer is read. It
// is cleared again only on success, so true afterwards means the server answered and refused.
// FolderOnServer relies on that.
int CKFolderCmd::SelectFolder() {
  selectRefused_ = false;
  int result = client_->select(folderName_.c_str());
  if (result != 0) return result;
  selectRefused_ = true;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr) continue;
    if (r->isNamed("OK")) {
      auto* ok = static_cast<Imap4OkResponse*>(r);
      if (!ok->isTagged()) {
        // These codes arrive on untagged OK lines. Their values land in the members even if the
        // SELECT is refused later.
        if (ParseCodeNumber(ok->responseCode(), "UIDVALIDITY", &uidValidity_)) continue;
        if (ParseCodeNumber(ok->responseCode(), "UIDNEXT", &uidNext_)) continue;
        std::string_view code = ok->responseCode();
        constexpr std::string_view kModSeq = "HIGHESTMODSEQ ";
        // The value must be digits only up to the end; anything else, including a trailing space,
        // leaves highestModSeq_ as it was.
        if (code.size() > kModSeq.size() && AsciiStartsWithNoCase(code, "HIGHESTMODSEQ") && code[kModSeq.size() - 1] == ' ') {
          std::uint64_t value = 0;
          bool digits = true;
          for (char ch : code.substr(kModSeq.size())) {
            // The bound is tested before each multiply-and-add, so the 64-bit value never wraps; a
            // longer number is dropped whole.
            if (ch < '0' || ch > '9' || value > (UINT64_MAX - 9) / 10) {
              digits = false;
              break;
            }
            value = value * 10 + static_cast<std::uint64_t>(ch - '0');
          }
          if (digits) highestModSeq_ = value;
          continue;
        }
      }
    } else if (r->isNamed("EXISTS")) {
      exists_ = static_cast<Imap4ExistsResponse*>(r)->number();
    } else if (r->isNamed("RECENT")) {
      recent_ = static_cast<Imap4ExistsResponse*>(r)->number();
    } else if (r->isNamed("BAD")) {
      return -1;
    } else if (r->isNamed("NO")) {
      auto* no = static_cast<Imap4NoResponse*>(r);
      // An ALERT code is shown to the user with the server's text whether the NO is tagged or not.
      if (AsciiEqualNoCase(no->responseCode(), "ALERT")) {
        std::string text = WorkerString(IDS_IMAP_ALERT);
        text += "\n";
        text += no->text();
        MessageBoxA(nullptr, text.c_str(), "ZEMTRA Arvolin", MB_ICONWARNING | MB_SYSTEMMODAL);
      }
      // A tagged NO ends the select at once; an untagged one falls through and only warns.
      if (no->isTagged()) return -1;
    }
  }
  // The tagged answer decides; an untagged NO alone is only a warning.
  if (client_->taggedStatus() != IMAP4_TAGGED_OK) return -1;
  selectRefused_ = false;
  // Recording the selection lets UseFolder of later commands in a pipelined pass skip the SELECT.
  // The folder's message count goes to the worker too.
  worker_->Selected() = {client_->selection(folderName_.c_str()), uidValidity_, uidNext_, exists_, recent_};
  worker_->NoteFolderCount(folderEntryId_, exists_);
  return 0;
}

// The recorded values are reused only in pipelined mode, for a non-zero selection that the client
// still reports for this folder name. In every other case SELECT runs again and the values are
// fresh.
int CKFolderCmd::UseFolder() {
  const QueueWorker::SelectedFolder& selected = worker_->Selected();
  // The UIDVALIDITY of a selected folder holds for the whole selection (RFC 3501 2.3.1.1).
  if (worker_->Mode() == QueueWorker::PassMode::Pipelined && selected.selection != 0 &&
      client_->selection(folderName_.c_str()) == selected.selection) {
    uidValidity_ = selected.uidValidity;
    uidNext_ = selected.uidNext;
    exists_ = selected.exists;
    recent_ = selected.recent;
    return 0;
  }
  return SelectFolder();
}

// kAnswered: this command's own SELECT was refused. kAskedAgain: a new SELECT fails. kThere: the
// validity is unchanged or was never learnt (0). kMadeAnew: it changed, for example worked under
// 100 and now 205, which is logged for the store.
CKmailppCommand::FolderCheck CKFolderCmd::FolderOnServer() {
  // Its own SELECT said so a moment ago.
  if (selectRefused_) return FolderCheck::kAnswered;
  const std::uint32_t workedUnder = uidValidity_;
  if (SelectFolder() != 0) return FolderCheck::kAskedAgain;
  if (workedUnder == 0 || workedUnder == uidValidity_) return FolderCheck::kThere;
  StoreDiagnostic(StoreDiagnosticName(folderName_) + " was deleted and made again on the server (UIDVALIDITY " +
                  std::to_string(workedUnder) + ", now " + std::to_string(uidValidity_) +
                  "): the command runs again in the folder as it is now");
  return FolderCheck::kMadeAnew;
}

// -1 for told means the UIDs came without a validity; the diagnostic states which of the two cases
// stopped the work.
bool CKFolderCmd::UidsNoLongerHold(const char* what, const std::string& uids, std::int32_t told) const {
  if (UidsHold(told)) return false;
  std::string line = std::string(what) + " of UID " + uids + " in " + StoreDiagnosticName(folderName_) +
                     " is not carried out on the server: ";
  line += told == -1 ? "the UIDVALIDITY it was learnt under is not known"
                     : "it was learnt under UIDVALIDITY " + std::to_string(static_cast<std::uint32_t>(told)) +
                           ", and the folder has " + std::to_string(uidValidity_) + " now";
  StoreDiagnostic(line);
  return true;
}

// The UID is followed directly by each flag with no separator: UID 7 with \Seen and \Flagged gives
// "7\Seen\Flagged". The text is empty without a UID or a flag list.
std::string CKFolderCmd::FlagsText(const Imap4FetchResponse& response) {
  const Imap4FetchFlags* flags = response.flags();
  if (response.uid() == 0 || flags == nullptr) return {};
  std::string text = std::to_string(response.uid());
  for (int i = 0; i < flags->count(); ++i) text += flags->flag(i);
  return text;
}

// A BODY[] answer with an empty section is the whole message; otherwise the RFC822 item is used.
// Either may be null.
const std::string* CKFolderCmd::MessageBytes(const Imap4FetchResponse& response) {
  if (response.body() != nullptr && response.bodySection().empty()) return response.body();
  return response.rfc822();
}

namespace {

// Short writes continue from where they stopped and EINTR retries; a zero-byte write or any other
// error gives false.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Three paths. A message the reader already spooled to a file is reported by that file. A large
// one held in memory is written to a new body file. A small one, or a large one whose file could
// not be written, goes inline. ProveFetched runs first so that its mark is part of the entry.
// False only when the answer holds no message bytes at all.
bool CKFolderCmd::ReportFetchedMessage(Imap4FetchResponse& response) {
  std::string flags = FlagsText(response);
  auto uid = static_cast<std::int32_t>(response.uid());
  if (Imap4SpooledLiteral* file = response.messageFile()) {
    // The reader kept the message in a body file of the store already.
    const std::string own = ProveFetched(response.uid(), {}, &file->path(), file->size());
    AppendOutput(MakeOutMessageByFileEntry(queuedFolderName_.c_str(), uid, flags.c_str(), file->path(),
                                           folderEntryId_.c_str(), own));
    // Taken only after the entry naming the file is queued.
    file->take();
    return true;
  }
  const std::string* bytes = MessageBytes(response);
  if (bytes == nullptr) return false;
  const std::string own = ProveFetched(response.uid(), *bytes, nullptr, bytes->size());
  // The literal's own length counts: RFC822.SIZE is the server's claim, not what arrived.
  if (bytes->size() >= kBodyFileThreshold) {
    // An empty path means the write failed; control falls through to the inline entry below.
    std::string path = Store().WriteBodyFile([&](int fd) { return WriteAll(fd, *bytes); });
    if (!path.empty()) {
      try {
        AppendOutput(MakeOutMessageByFileEntry(queuedFolderName_.c_str(), uid, flags.c_str(), path,
                                               folderEntryId_.c_str(), own));
      } catch (...) {
        ::unlink(path.c_str());
        throw;
      }
      return true;
    }
  }
  AppendOutput(MakeOutMessageEntry(queuedFolderName_.c_str(), uid, flags.c_str(), bytes->data(), bytes->size(),
                                   folderEntryId_.c_str(), own));
  return true;
}

// Each FETCH in the answer is reported before the tagged status is checked, so entries may be
// queued even when the command ends refused (-1). A non-zero client result passes through
// unchanged.
int CKFolderCmd::FetchAndReport(const char* set) {
  int result = client_->uidFetch(set, kFetchItems);
  if (result != 0) return result;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r != nullptr && r->isNamed("FETCH")) ReportFetchedOrLeft(*static_cast<Imap4FetchResponse*>(r));
  }
  return ServerAgreed() ? 0 : -1;
}

// A non-zero passed-over size means the reader skipped the literal as too large; the message is
// reported as left under the current fetch limit.
bool CKFolderCmd::ReportFetchedOrLeft(Imap4FetchResponse& response) {
  if (response.passedOverSize() == 0) return ReportFetchedMessage(response);
  ReportLeft(&response, response.uid(), response.passedOverSize(), fetchLimit_);
  return true;
}

// The worker's limit is read once per command and kept; 0 means no limit.
std::uint64_t CKFolderCmd::ReadFetchLimit() { return fetchLimit_ = worker_->FetchLimit(); }

// Empty when there is no limit, or when the limit is at least the largest message the reader takes
// anyway.
std::string CKFolderCmd::NotLargerCriteria() const {
  if (fetchLimit_ == 0 || fetchLimit_ >= Imap4ResponseReader::kLargestMessage) return {};
  return " NOT LARGER " + std::to_string(fetchLimit_);
}

// The header is built from the envelope: a Subject line and a From line for the first sender only.
// CR and LF become spaces so a value cannot start another header line. Name "N", mailbox "m" and
// host "h" give "From: N <m@h>"; with no name the address stands alone.
void CKFolderCmd::ReportLeft(const Imap4FetchResponse* response, std::uint32_t uid, std::uint64_t size,
                             std::uint64_t limit, const std::string& words) {
  // The header lines as the server has them: the store provider decodes them for its words.
  std::string header;
  if (const Imap4Envelope* envelope = response ? response->envelope() : nullptr) {
    auto line = [](const std::string& text) {
      std::string one;
      for (char c : text) one += c == '\r' || c == '\n' ? ' ' : c;
      return one;
    };
    if (envelope->subject) header += "Subject: " + line(*envelope->subject) + "\r\n";
    if (envelope->from && !envelope->from->empty()) {
      const Imap4Address& from = envelope->from->front();
      std::string address = from.mailbox.value_or("");
      if (from.host && !from.host->empty()) address += "@" + *from.host;
      std::string text = from.name && !from.name->empty() ? line(*from.name) : std::string();
      if (!address.empty()) text += text.empty() ? address : " <" + line(address) + ">";
      if (!text.empty()) header += "From: " + text + "\r\n";
    }
  }
  AppendOutput(
      MakeOutMessageLeftEntry(queuedFolderName_.c_str(), uid, size, limit, header, folderEntryId_.c_str(), words));
}

// A server SEARCH finds undeleted messages of the set above the limit. Their size and envelope are
// then fetched, and only those whose reported size confirms it are reported and added to left.
// With no limit, 0 is returned and left stays empty.
int CKFolderCmd::LeaveLargerMessages(const std::string& set, std::set<std::uint32_t>* left) {
  const std::string notLarger = NotLargerCriteria();
  if (notLarger.empty() || set.empty()) return 0;
  // The criteria use the set as given, so it must already fit one command; Execute passes pieces
  // cut by SplitUidSet.
  const std::string criteria = "NOT DELETED UID " + set + " LARGER " + std::to_string(fetchLimit_);
  int result = client_->uidSearch("US-ASCII", criteria.c_str());
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  for (const std::string& piece : SplitUidSet(SearchHits(), kUidSetBytes)) {
    result = FetchEach(piece, "(UID RFC822.SIZE ENVELOPE)", [&](const Imap4FetchResponse& fetch) {
      if (fetch.uid() == 0 || fetch.rfc822Size() <= fetchLimit_) return;
      ReportLeft(&fetch, fetch.uid(), fetch.rfc822Size(), fetchLimit_);
      left->insert(fetch.uid());
    });
    if (result != 0) return result;
  }
  return 0;
}

// Rewrites the set without the UIDs in left, splitting ranges around them. "1:10" with left {3,
// 10} gives "1:2,4:9": 3 emits 1:2 and moves first to 4, and 10, the range's end, emits 4:9 and
// ends it.
std::string CKFolderCmd::WithoutUids(const std::string& set, const std::set<std::uint32_t>& left) {
  if (left.empty()) return set;
  std::string out;
  auto add = [&](std::uint32_t first, std::uint32_t last) {
    if (first > last) return;
    if (!out.empty()) out += ',';
    out += std::to_string(first);
    if (last != first) out += ":" + std::to_string(last);
  };
  std::size_t at = 0;
  // Going up to size lets the item after the last comma be read; an empty item is dropped.
  while (at <= set.size()) {
    std::size_t end = std::min(set.find(',', at), set.size());
    const std::string item = set.substr(at, end - at);
    at = end + 1;
    std::size_t colon = item.find(':');
    char* stop = nullptr;
    const unsigned long a = std::strtoul(item.c_str(), &stop, 10);
    // "*" and anything but numbers stays as it was.
    if (item.empty() || stop == item.c_str() || (colon == std::string::npos && *stop != '\0') ||
        (colon != std::string::npos &&
         (item.find_first_not_of("0123456789", colon + 1) != std::string::npos || colon + 1 == item.size()))) {
      // Items that are not plain numbers or number ranges, such as "*", are copied as they are,
      // with no UID taken out.
      if (!item.empty()) {
        if (!out.empty()) out += ',';
        out += item;
      }
      continue;
    }
    std::uint32_t first = static_cast<std::uint32_t>(a), last = first;
    if (colon != std::string::npos)
      last = static_cast<std::uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
    // A reversed range such as "9:4" is read as 4:9 and comes out ascending.
    if (first > last) std::swap(first, last);
    for (auto gone = left.lower_bound(first); gone != left.end() && *gone <= last; ++gone) {
      if (*gone > first) add(first, *gone - 1);
      if (*gone == last) {
        first = last + 1;
        break;
      }
      first = *gone + 1;
    }
    // Removing UID 4294967295 at a range's end wraps first to 0; the test keeps that from emitting
    // 0:last.
    if (first <= last && first != 0) add(first, last);
  }
  return out;
}

void CKFolderCmd::ReportUidValidity() {
  AppendOutput(MakeOutUidValidityEntry(queuedFolderName_.c_str(), static_cast<int>(uidValidity_),
                                       folderEntryId_.c_str()));
}

// Gathers, per UID, the flag changes queued behind the head for this folder, in queue order. Only
// entries with a non-zero UID and a 4-byte validity field that still holds are taken. Field 4
// holds the flags separated by spaces; field 5 says set or clear.
std::map<std::uint32_t, std::vector<std::pair<std::string, bool>>> CKFolderCmd::QueuedFlagChanges() {
  std::map<std::uint32_t, std::vector<std::pair<std::string, bool>>> changes;
  CDXMMapstore& store = Store();
  StoreLock lock(store.Lock());
  CDXlist in = store.InQueue();
  const std::uint32_t count = in.Count();
  // Entry 0 is the running command itself.
  for (std::uint32_t i = 1; i < count; ++i) {
    CDXlist e = in.GetList(i);
    if (e.Count() < 6 || e.GetData(0).AsInt() != DX_IN_SET_FLAG || e.GetData(2).AsString() != queuedFolderName_)
      continue;
    const auto uid = static_cast<std::uint32_t>(e.GetData(1).AsInt());
    if (uid == 0) continue;
    // A change whose UID may name another message now will not be made (CKSetFlagCmd).
    if (e.Count() <= 7 || e.GetData(7).Length() != 4 || !UidsHold(e.GetData(7).AsInt())) continue;
    bool on = false;
    // Any non-zero byte in field 5 means the flags are set.
    for (std::byte b : e.GetData(5).Bytes()) on = on || b != std::byte{0};
    std::istringstream words(e.GetData(4).AsString());
    for (std::string word; words >> word;) changes[uid].emplace_back(word, on);
  }
  return changes;
}

// Reads the client's current responses, so it must run right after the FETCH that listed flags and
// before any other command replaces them.
std::vector<CKFolderCmd::ListedFlags> CKFolderCmd::ListedMessages() const {
  std::vector<ListedFlags> listing;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("FETCH")) continue;
    auto* fetch = static_cast<Imap4FetchResponse*>(r);
    if (fetch->uid() == 0 || fetch->flags() == nullptr) continue;
    ListedFlags& listed = listing.emplace_back();
    listed.first = fetch->uid();
    for (int f = 0; f < fetch->flags()->count(); ++f) listed.second.push_back(fetch->flags()->flag(f));
  }
  return listing;
}

void CKFolderCmd::ReportFlags() { ReportFlags(ListedMessages()); }

void CKFolderCmd::ReportFlags(const std::vector<ListedFlags>& listing) {
  // Flag changes queued behind this command were made after the folder was asked for: the list
  // tells what the server holds once they are done, so that it does not undo them where it
  // reaches the store provider before they reach the server.
  const auto queued = QueuedFlagChanges();
  std::string text;
  for (const ListedFlags& listed : listing) {
    std::vector<std::string> flags = listed.second;
    // Changes apply in queue order and match flags without regard to case. A set adds the queued
    // spelling only when absent, and a clear removes one match. Server "5 \Seen" with a queued
    // clear of \SEEN gives the line "5".
    if (auto changes = queued.find(listed.first); changes != queued.end()) {
      for (const auto& change : changes->second) {
        const auto& [flag, on] = change;
        auto at = std::find_if(flags.begin(), flags.end(),
                               [&change](const std::string& f) { return AsciiEqualNoCase(f, change.first); });
        if (on && at == flags.end()) flags.push_back(flag);
        if (!on && at != flags.end()) flags.erase(at);
      }
    }
    text += std::to_string(listed.first);
    for (const std::string& f : flags) text += f;
    text += "\r\n";
  }
  AppendOutput(MakeOutFlagsEntry(queuedFolderName_.c_str(), text.c_str(), folderEntryId_.c_str()));
}

// Every SEARCH response of the last command is joined with commas in the order given, unsorted;
// empty when nothing matched.
std::string CKFolderCmd::SearchHits() const {
  std::string set;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("SEARCH")) continue;
    auto* search = static_cast<Imap4SearchResponse*>(r);
    for (int k = 0; k < search->count(); ++k) {
      if (!set.empty()) set += ',';
      set += std::to_string(search->item(k));
    }
  }
  return set;
}

namespace {

// The entry ID as a quoted search string; false when it holds anything but printable ASCII.
bool QuoteSearchText(const std::string& text, std::string* quoted) {
  // Quotes and backslashes get a backslash: a"b becomes "a\"b". Control and non-ASCII bytes fail
  // instead.
  quoted->assign(1, '"');
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
    if (c == '"' || c == '\\') quoted->push_back('\\');
    quoted->push_back(static_cast<char>(c));
  }
  quoted->push_back('"');
  return true;
}

}  // namespace

// There are three server rounds. First a SEARCH on the entry ID header of every search. Then a
// fetch of each hit's size and header, to keep exact ID matches whose size equals one of their
// texts. Last a fetch of the candidates' whole bodies, whose digest must equal a text's. found
// indexes into searches and their texts, which is why the caller keeps both together.
int CKFolderCmd::FindOwnCopies(std::vector<OwnSearch>& searches, std::vector<OwnFound>* found) {
  found->clear();
  std::string criteria;
  std::size_t keys = 0;
  std::unordered_map<std::string, std::size_t> byId;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    // An empty ID would match every message that carries the header at all.
    std::string quoted;
    if (searches[i].texts.empty() || searches[i].entryId.empty() || !QuoteSearchText(searches[i].entryId, &quoted))
      continue;
    // A repeated entry ID keeps its first search only; later ones get no matches.
    if (!byId.emplace(searches[i].entryId, i).second) continue;
    // Prefix form: "OR OR a b c" matches any of a, b and c.
    criteria = (keys++ == 0 ? "" : "OR ") + criteria;
    criteria += (keys == 1 ? "" : " ") + std::string("HEADER \"") + kEntryIdHeader + "\" " + quoted;
  }
  if (keys == 0) return 0;
  int result = client_->uidSearch("US-ASCII", criteria.c_str());
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  const std::string hits = SearchHits();
  if (hits.empty()) return 0;
  // The header names the message exactly (a search matches substrings, "E2" in "E22"), and only
  // a message whose size is one of its texts' sizes is read whole.
  std::unordered_map<std::uint32_t, std::size_t> candidates;
  std::string set;
  result = FetchEach(hits, "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (X-ARVO-ENTRYID)])",
                     [&](const Imap4FetchResponse& fetch) {
                       if (fetch.uid() == 0 || fetch.body() == nullptr) return;
                       auto owner = byId.find(EntryIdHeaderOf(*fetch.body()));
                       if (owner == byId.end()) return;
                       const auto& texts = searches[owner->second].texts;
                       if (std::none_of(texts.begin(), texts.end(),
                                        [&](const OwnCopies::Text& t) { return t.size == fetch.rfc822Size(); }))
                         return;
                       // A UID belongs to one search only, and its body is fetched once.
                       if (!candidates.emplace(fetch.uid(), owner->second).second) return;
                       set += (set.empty() ? "" : ",") + std::to_string(fetch.uid());
                     });
  if (result != 0 || set.empty()) return result;
  OwnCopies& copies = Store().Copies();
  return FetchEach(set, "(UID BODY.PEEK[])", [&](const Imap4FetchResponse& fetch) {
    auto candidate = candidates.find(fetch.uid());
    if (candidate == candidates.end()) return;
    std::optional<TextDigest> digest;
    std::uint64_t size = 0;
    if (const Imap4SpooledLiteral* file = fetch.messageFile()) {
      size = file->size();
      digest = DigestOfFile(file->path(), size);
    } else if (const std::string* bytes = MessageBytes(fetch)) {
      size = bytes->size();
      digest = DigestOf(*bytes);
    }
    if (!digest) return;
    auto& texts = searches[candidate->second].texts;
    // The newest text first: a message saved twice alike has one text, counted where it is newest.
    for (std::size_t t = texts.size(); t-- > 0;) {
      OwnCopies::Text& text = texts[t];
      if (text.size != size || text.digest != *digest) continue;
      // A text already kept in the store (non-zero row) is judged by the store's Admit, which may
      // record the UID; an unkept one by OwnCopies::Counts. Either way the first digest match ends
      // the loop, counted or not.
      const bool counts = text.row != 0 ? copies.Admit(text, fetch.uid(), uidValidity_)
                                        : OwnCopies::Counts(text, fetch.uid(), uidValidity_);
      if (counts) found->push_back({fetch.uid(), candidate->second, t});
      break;
    }
  });
}

// A message counts as answered when it came as a file, as bytes, or was passed over as too large.
bool CKFolderCmd::Delivered(const Imap4FetchResponse& response) {
  return response.messageFile() != nullptr || MessageBytes(response) != nullptr || response.passedOverSize() != 0;
}

// After a batch fetch, each asked UID the answer did not deliver is fetched alone. If still
// missing, it is reported left with its size, envelope and the refusal's words. The batch result
// is returned unchanged when the set holds "*" or a range of 4096 UIDs or more. Otherwise 0 means
// every missing message was delivered or reported, even if the batch itself was refused.
int CKFolderCmd::FetchUndeliveredAlone(const std::string& set, int result) {
  std::set<std::uint32_t> came;
  for (int i = 0; i < client_->numResponses(); ++i) {
    Imap4Response* r = client_->response(i);
    if (r == nullptr || !r->isNamed("FETCH")) continue;
    auto* fetch = static_cast<Imap4FetchResponse*>(r);
    if (Delivered(*fetch)) came.insert(fetch->uid());
  }
  // The UIDs of the set; a range wider than a store's request of missing messages is not gone
  // through one by one.
  constexpr std::uint32_t kWidest = 4096;
  std::vector<std::uint32_t> asked;
  for (const std::string& piece : SplitUidSet(set, kUidSetBytes)) {
    std::size_t at = 0;
    while (at <= piece.size()) {
      const std::size_t end = std::min(piece.find(',', at), piece.size());
      const std::string item = piece.substr(at, end - at);
      at = end + 1;
      if (item.find('*') != std::string::npos) return result;
      const std::uint32_t first = static_cast<std::uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
      const std::size_t colon = item.find(':');
      const std::uint32_t last = colon == std::string::npos
                                     ? first
                                     : static_cast<std::uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
      // "1:4096" spans 4095 and is walked; "1:4097" spans 4096 and stops the walk.
      if (last - first >= kWidest) return result;
      for (std::uint64_t uid = first; uid <= last; ++uid) asked.push_back(static_cast<std::uint32_t>(uid));
    }
  }
  for (std::uint32_t uid : asked) {
    if (came.count(uid) != 0) continue;
    const std::string one = std::to_string(uid);
    const int alone = FetchAndReport(one.c_str());
    if (!client_->isConnected()) return -1;
    bool delivered = false;
    for (int i = 0; i < client_->numResponses() && !delivered; ++i) {
      Imap4Response* r = client_->response(i);
      delivered = r != nullptr && r->isNamed("FETCH") && static_cast<Imap4FetchResponse*>(r)->uid() == uid &&
                  Delivered(*static_cast<Imap4FetchResponse*>(r));
    }
    if (delivered) continue;
    // Left out of an answer the server agreed to, the message has no words of the server's.
    const std::string words = alone != 0 ? client_->taggedText() : std::string();
    bool named = false;
    // The refusal words are taken before this fetch replaces the client's answer. The size fetch
    // reports the message at most once.
    FetchEach(one, "(UID RFC822.SIZE ENVELOPE)", [&](const Imap4FetchResponse& fetch) {
      if (fetch.uid() != uid || named) return;
      ReportLeft(&fetch, uid, fetch.rfc822Size(), 0, words);
      named = true;
    });
    if (named) continue;
    if (!client_->isConnected()) return -1;
    // A server that refuses the message and will not even tell what it is refuses the folder,
    // not the message. One left out of an agreed answer that the server cannot tell about
    // either was expunged meanwhile: nothing to tell.
    if (alone != 0) return -1;
  }
  // 0 here also covers messages left out of agreed answers that could not be named, taken as
  // expunged meanwhile.
  return 0;
}

// The callback runs only after the server agreed; a refused fetch gives -1 and calls it for no
// response.
int CKFolderCmd::FetchEach(const std::string& set, const char* items,
                           const std::function<void(const Imap4FetchResponse&)>& each) {
  int result = client_->uidFetch(set.c_str(), items);
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  int count = client_->numResponses();
  for (int i = 0; i < count; ++i) {
    Imap4Response* r = client_->response(i);
    if (r != nullptr && r->isNamed("FETCH")) each(*static_cast<Imap4FetchResponse*>(r));
  }
  return 0;
}

// Each UID is sent once even when several texts matched it. After the server deletes them, the
// store forgets them through Deleted. Texts not kept in the store (row 0) have the UID taken from
// their own list and their gone count raised instead.
int CKFolderCmd::DeleteOwnCopies(std::vector<OwnSearch>& searches, const std::vector<OwnFound>& found) {
  if (found.empty()) return 0;
  std::string set;
  std::unordered_set<std::uint32_t> uids;
  for (const OwnFound& f : found) {
    if (!uids.insert(f.uid).second) continue;
    if (!set.empty()) set += ',';
    set += std::to_string(f.uid);
  }
  const int result = DeleteUidSet(set);
  if (result != 0) return result;
  Store().Copies().Deleted(queuedFolderName_, uidValidity_, [&](std::uint32_t uid) { return uids.count(uid) != 0; });
  for (const OwnFound& f : found) {
    OwnCopies::Text& text = searches[f.search].texts[f.text];
    if (text.row != 0 || std::erase(text.uids, f.uid) == 0) continue;
    ++text.gone;
  }
  return 0;
}

// Nothing is asked of the server unless the store records copies in this folder. The search holds
// every text grouped under the entry ID.
int CKFolderCmd::DeleteOldCopies(const std::string& entryId) {
  OwnCopies& copies = Store().Copies();
  if (!copies.AnyIn(queuedFolderName_)) return 0;
  std::vector<OwnSearch> searches{{entryId, copies.Group(queuedFolderName_, entryId)}};
  std::vector<OwnFound> found;
  const int result = FindOwnCopies(searches, &found);
  if (result != 0) return result;
  return DeleteOwnCopies(searches, found);
}

// Gives "latest <id>" or "earlier <id>" when the fetched message is proven a copy of one of this
// store's texts, else empty. It needs a UID, copies recorded in the folder, an entry ID header, a
// text of equal size, then an equal digest, tried newest first, and the store's Admit.
std::string CKFolderCmd::ProveFetched(std::uint32_t uid, std::string_view text, const std::string* path,
                                      std::uint64_t size) {
  OwnCopies& copies = Store().Copies();
  if (uid == 0 || !copies.AnyIn(queuedFolderName_)) return {};
  const std::string entryId = path ? EntryIdHeaderOfFile(*path) : EntryIdHeaderOf(text);
  if (entryId.empty()) return {};
  std::vector<OwnCopies::Text> group = copies.Group(queuedFolderName_, entryId);
  if (std::none_of(group.begin(), group.end(), [&](const OwnCopies::Text& t) { return t.size == size; })) return {};
  const std::optional<TextDigest> digest = path ? DigestOfFile(*path, size) : DigestOf(text);
  if (!digest) return {};
  // The first text whose size and digest match decides; if Admit refuses it, no older text is
  // tried.
  for (std::size_t i = group.size(); i-- > 0;) {
    if (group[i].size != size || group[i].digest != *digest) continue;
    if (!copies.Admit(group[i], uid, uidValidity_)) return {};
    // A later save of the message on its way up makes this text an older one.
    bool newer = false;
    {
      CDXMMapstore& store = Store();
      StoreLock lock(store.Lock());
      CDXlist in = store.InQueue();
      for (std::uint32_t at : store.InQueuePositions(InQueueIndex::kAppend, entryId))
        if (at < in.Count() && in.GetList(at).GetData(1).AsString() == queuedFolderName_) newer = true;
    }
    // "latest" needs both the newest text of the group and no append of the message to this folder
    // still queued.
    return (i + 1 == group.size() && !newer ? "latest " : "earlier ") + entryId;
  }
  return {};
}

// Marks the set deleted, then expunges by UID, so only these messages go and others already marked
// deleted stay. A refused mark gives -1.
int CKFolderCmd::DeleteUidSet(const std::string& uids) {
  int result = client_->uidStore(uids.c_str(), "+FLAGS.SILENT", "\\Deleted");
  if (result != 0) return result;
  if (!ServerAgreed()) return -1;
  result = client_->uidExpunge(uids.c_str());
  // A client failure passes through, and the server agreeing to the expunge gives 0.
  if (result != 0 || ServerAgreed()) return result;
  // Rights to mark messages deleted but not to expunge them: the copies stay marked, deleted
  // as far as this user may delete, and so on every machine of the store, which takes in no
  // message marked deleted; the folder's owner expunges them. Refused, the deletion would be
  // tried again at every synchronisation that lists them, and refused again.
  if (!RefusedForRights()) return -1;
  // Reported as done: a refusal for rights is logged and returns 0 rather than failing the
  // command.
  StoreDiagnostic("UID " + uids + " in " + StoreDiagnosticName(folderName_) +
                  " stays marked deleted: the server lets this user mark messages deleted, not expunge them");
  return 0;
}

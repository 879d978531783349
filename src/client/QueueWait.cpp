#include "client/QueueWait.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <regex>
#include <thread>

#include "Pelmora/base/StoreProps.h"
#include "client/ClientSupport.h"
#include "client/CommandWords.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "queue/contract/DravixLib.h"
#include "queue/proxy/QueueProxy.h"

namespace client {

namespace {

constexpr size_t kStoreIdOffset = 53;

}  // namespace

std::optional<std::string> StoreIdOfEntryId(const std::string& entryId) {
  if (entryId.size() <= kStoreIdOffset) return std::nullopt;
  size_t end = entryId.find('\0', kStoreIdOffset);
  if (end == std::string::npos || end == kStoreIdOffset) return std::nullopt;
  return entryId.substr(kStoreIdOffset, end - kStoreIdOffset);
}

std::string StoreIdOf(IMsgStore* store) {
  std::string id;
  ComPtr<IMsgStore> inner;
  if (SUCCEEDED(store->OpenProperty(PR_ENTRYID, &IID_IMsgStore, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out()))) &&
      inner)
    id = GetBinary(inner.get(), PR_STORE_ENTRYID);
  if (id.empty()) id = GetBinary(store, PR_STORE_ENTRYID);
  auto storeId = StoreIdOfEntryId(id);
  if (!storeId) throw ClientError("the store's entry ID names no local store, so it has no queue to wait for");
  return *storeId;
}

namespace {

// The store's computed texts under a multi-valued tag, and beside them a number under another.
std::vector<std::string> StoreTexts(IMsgStore* store, ULONG tag, ULONG numberTag = PR_NULL, long* number = nullptr) {
  std::vector<std::string> out;
  if (number) *number = 0;
  if (!store) return out;
  const bool withNumber = numberTag != PR_NULL;
  TagArray tags = withNumber ? TagArray{tag, numberTag} : TagArray{tag};
  ULONG count = 0;
  MapiMem<SPropValue> values;
  if (FAILED(store->GetProps(tags.get(), 0, &count, values.Out())) || !values || count != (withNumber ? 2u : 1u))
    return out;
  if (values.get()[0].ulPropTag == tag) {
    const SWStringArray& texts = values.get()[0].Value.MVszW;
    for (ULONG i = 0; i < texts.cValues; ++i)
      out.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(texts.lppszW[i])));
  }
  if (number && withNumber && values.get()[1].ulPropTag == numberTag) *number = values.get()[1].Value.l;
  return out;
}

}  // namespace

std::vector<std::string> StandingFailures(IMsgStore* store, long* reports) {
  return StoreTexts(store, PR_IMAPSTORE_SYNC_FAILURES, PR_IMAPSTORE_SYNC_FAILURE_REPORTS, reports);
}

std::vector<std::string> SendsCutShort(IMsgStore* store) { return StoreTexts(store, PR_IMAPSTORE_SENDS_CUT_SHORT); }

bool FolderListWaiting(IMsgStore* store) {
  MapiMem<SPropValue> value;
  return store && SUCCEEDED(HrGetOneProp(store, PR_IMAPSTORE_FOLDER_LIST_WAITING, value.Out())) &&
         value.get()->ulPropTag == PR_IMAPSTORE_FOLDER_LIST_WAITING && value.get()->Value.l != 0;
}

std::vector<std::string> StandingNotices(IMsgStore* store) {
  std::vector<std::string> out;
  MapiMem<SPropValue> value;
  if (!store || FAILED(HrGetOneProp(store, PR_IMAPSTORE_SYNC_NOTICES, value.Out())) ||
      value.get()->ulPropTag != PR_IMAPSTORE_SYNC_NOTICES)
    return out;
  const SWStringArray& texts = value.get()->Value.MVszW;
  for (ULONG i = 0; i < texts.cValues; ++i)
    out.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(texts.lppszW[i])));
  return out;
}

bool PasswordAsked(IMsgStore* store) {
  MapiMem<SPropValue> value;
  return store && SUCCEEDED(HrGetOneProp(store, PR_IMAPSTORE_PASSWORD_ASKED, value.Out())) &&
         value.get()->ulPropTag == PR_IMAPSTORE_PASSWORD_ASKED && value.get()->Value.l != 0;
}

namespace {
std::string& ProfileForWords() {
  static std::string profile;
  return profile;
}
}  // namespace

void NameProfileForWords(const std::string& profile) { ProfileForWords() = profile; }

namespace {
std::function<void(const std::string&)>& WaitTeller() {
  static std::function<void(const std::string&)> tell;
  return tell;
}
// Whether this silence was told already: one line for it, however many waits see it.
bool& SilenceTold() {
  static bool told = false;
  return told;
}
}  // namespace

void TellWaitsWith(std::function<void(const std::string&)> tell) { WaitTeller() = std::move(tell); }

std::string FailuresText(const std::vector<std::string>& failures) {
  if (failures.size() == 1) return failures[0];
  std::string text = std::to_string(failures.size()) + " failures:";
  for (size_t i = 0; i < failures.size(); ++i) text += " (" + std::to_string(i + 1) + ") " + failures[i];
  return text;
}

QueueWatch::QueueWatch(const std::string& storeId) : storeId_(storeId) {
  CoInitialize(nullptr);
  Attach();
}

// A queue program started again (the last one ended, or was ended) runs the store's queue once
// the store logs on to it again, which its polling thread does at its next pass: the queue is
// asked for again for a while before it counts as not there.
void QueueWatch::Attach() {
  const auto until = std::chrono::steady_clock::now() + kReattach;
  for (;;) {
    queue_.Reset();
    app_.Reset();
    Check(CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, reinterpret_cast<void**>(app_.Out())),
          "reaching the queue program");
    Bstr id = Bstr::FromAnsi(storeId_);
    if (SUCCEEDED(app_->LogonRunning(id, queue_.Out())) && queue_) return;
    if (std::chrono::steady_clock::now() >= until)
      throw ClientError("the queue program has no running queue for the store " + storeId_);
    std::this_thread::sleep_for(kPoll);
  }
}

HRESULT QueueWatch::Ask(const std::function<HRESULT(IIMAPQueue*)>& call) {
  HRESULT hr = call(queue_.get());
  if (FAILED(hr)) {
    Attach();
    hr = call(queue_.get());
  }
  return hr;
}

QueueWatch::~QueueWatch() {
  queue_.Reset();
  app_.Reset();
  CoUninitialize();
}

bool QueueWatch::ServerReachable() {
  QueueImapError result = E_IMAP_OFFLINE;
  Bstr id = Bstr::FromAnsi(storeId_), none = Bstr::FromAnsi("");
  BSTR text = nullptr;
  Check(app_->Test(DX_TEST_TRY_ONLINE, id, none, none, 0, &result, &text), "asking the queue program for the server");
  SysFreeString(text);
  return result == E_IMAP_NO_ERROR;
}

QueueState QueueWatch::Poll() {
  QueueState now;
  // Read before the queue: what a pass counted here handed on, the queue then shows.
  if (store_) {
    MapiMem<SPropValue> passes;
    if (SUCCEEDED(HrGetOneProp(store_, PR_IMAPSTORE_POLL_PASSES, passes.Out())) &&
        passes.get()->ulPropTag == PR_IMAPSTORE_POLL_PASSES)
      now.pollPasses = static_cast<std::uint32_t>(passes.get()->Value.l);
  }
  Check(Ask([&](IIMAPQueue* q) { return q->GetOutgoingQueueSize(&now.queued); }),
        "asking the store's queue for its commands");
  QueueOutCommand command = DX_OUT_NOTHING;
  Check(Ask([&](IIMAPQueue* q) {
          char* folder = nullptr;
          const HRESULT hr = q->Peek(0, &command, &folder);
          CoTaskMemFree(folder);
          return hr;
        }),
        "asking the store's queue for its output");
  now.output = command != DX_OUT_NOTHING;
  now.failures = StandingFailures(store_);
  outputWaiting_ = now.output;
  passwordAsked_ = PasswordAsked(store_);
  return now;
}

namespace {

struct Connection {
  int state = -1, offline = 0, unreachable = 0, changes = 0;
  std::string why;
};

// What follows for a server that does not answer.
constexpr const char* kWorkWaits = "; the work waits on this computer and goes to the server once it answers";

// A queue program of an earlier build does not know the call: it cannot say.
std::optional<Connection> ConnectionOf(IIMAPQueue* queue) {
  Connection c;
  char* text = nullptr;
  if (FAILED(queue->GetConnectionState(&c.state, &c.offline, &c.unreachable, &c.changes, &text))) return std::nullopt;
  c.why = text ? text : "";
  CoTaskMemFree(text);
  return c;
}

// A refused login is not tried again: the words say so, and how to give the new password.
std::string RefusedText(const Connection& c) {
  const std::string& profile = ProfileForWords();
  // As typed at a shell: a name of other characters than these goes in single quotes.
  const bool plain = !profile.empty() && std::all_of(profile.begin(), profile.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
  });
  std::string named = profile.empty() ? "PROFILE" : plain ? profile : "'";
  if (!plain && !profile.empty()) {
    for (char ch : profile) named += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    named += "'";
  }
  return c.why + "; the queue program does not try this password again: give the new one with: arvolin-client -p " +
         named + " service configure MSARV password=@stdin (the password on standard input)";
}

std::string WaitingText(const Connection& c) {
  if (c.state == 0 && c.unreachable == E_IMAP_LOGON_FAILED) return RefusedText(c);
  if (c.state == 0) {
    std::time_t since = std::time(nullptr) - c.offline;
    char clock[16] = "";
    std::tm local{};
    if (localtime_r(&since, &local)) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    return std::string("the queue program cannot reach the server since ") + clock + " and tries again every minute" +
           (c.why.empty() ? "" : ": " + c.why);
  }
  if (c.state < 0) return c.why.empty() ? "the queue program has not reached the server yet" : c.why;
  return c.why;
}

}  // namespace

std::string QueueWatch::WaitingOn() {
  std::optional<Connection> c = ConnectionOf(queue_.get());
  return c ? WaitingText(*c) : std::string();
}

std::string QueueWatch::Unreachable(bool confirm) {
  std::optional<Connection> c = ConnectionOf(queue_.get());
  if (!c) return {};
  const bool silent = c->unreachable == E_IMAP_TIMEOUT;
  // A connection or command of the worker waits for its server right now.
  if (silent && (c->state != 0 || c->offline == 0)) {
    const auto now = std::chrono::steady_clock::now();
    // The worker's words carry the silence so far: "... does not answer (nothing for N s)".
    std::smatch m;
    static const std::regex kNothingFor("^(.*) does not answer \\(nothing for (\\d+) s\\)");
    const bool counted = std::regex_search(c->why, m, kNothingFor);
    if (!silenceSeen_) {
      silenceSeen_ = now;
      silenceAtFirstSight_ = counted ? std::stoi(m[2]) : 0;
    }
    const int seconds =
        counted ? std::stoi(m[2])
                : silenceAtFirstSight_ +
                      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - *silenceSeen_).count());
    if (seconds >= kSilenceEndsWait) return c->why + kWorkWaits;
    // Once a wait: a far server is late with every answer, and the person needs the word once.
    if (confirm && !silenceTold_ && !SilenceTold() && WaitTeller()) {
      SilenceTold() = silenceTold_ = true;
      WaitTeller()((counted ? m[1].str() : std::string("the server")) + " has not answered for " +
                   std::to_string(seconds) + " s; the wait goes on (Ctrl-C ends it)");
    }
    return {};
  }
  silenceSeen_.reset();
  SilenceTold() = false;
  if (c->state == 0 && c->unreachable == E_IMAP_LOGON_FAILED) {
    // The store's provider asks for the password (or is about to, its report waiting): its
    // answer decides. Seen a while with nothing pending, the refusal stands.
    if (outputWaiting_ || passwordAsked_) {
      refusalSeen_.reset();
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (!refusalSeen_) refusalSeen_ = now;
    if (confirm && now - *refusalSeen_ < kRefusalStands) return {};
    return WaitingText(*c);
  }
  refusalSeen_.reset();
  if (answered_ || c->state != 0 || c->unreachable == E_IMAP_NO_ERROR) return {};
  // The worker tries again only every minute: a server back since its last try must not be
  // taken for one that is down (and the worker then tries at once).
  if (confirm && c->unreachable != E_IMAP_LOGON_FAILED && ServerReachable()) {
    answered_ = true;
    return {};
  }
  return WaitingText(*c) + (silent ? kWorkWaits : "");
}

std::optional<bool> QueueWatch::Offline() {
  std::optional<Connection> c = ConnectionOf(queue_.get());
  if (!c) return std::nullopt;
  return c->state == 0;
}

std::optional<int> QueueWatch::Changes() {
  std::optional<Connection> c = ConnectionOf(queue_.get());
  if (!c) return std::nullopt;
  return c->changes;
}

std::optional<QueueWatch::SmtpWait> QueueWatch::SmtpWaiting() {
  QueueSmtpStep step = DX_SMTP_NONE;
  SmtpWait wait;
  char* server = nullptr;
  if (FAILED(queue_->GetSmtpWait(&step, &wait.seconds, &wait.limit, &server))) return std::nullopt;
  wait.server = server ? server : "";
  CoTaskMemFree(server);
  if (step == DX_SMTP_NONE) return std::nullopt;
  wait.step = step;
  return wait;
}

std::optional<std::uint32_t> QueueWatch::BytesMoved() {
  unsigned int moved = 0;
  if (FAILED(queue_->GetBytesMoved(&moved))) return std::nullopt;
  return moved;
}

std::optional<long> QueueWatch::ServerCount(const std::string& folderEntryId) {
  int count = -1;
  // The queue program names folders by their entry ID as the provider gives it.
  if (FAILED(queue_->GetFolderCount(ToHex(folderEntryId).c_str(), &count)) || count < 0) return std::nullopt;
  return count;
}

namespace {

// Polls the queue until step, which sees every poll's state, says the wait is over (true), or
// until its idleness is proven (true): a pass of the store's polling thread begun after the
// queue was first seen idle, or kSettle without work where no pass is seen. False once the
// deadline (if any) has passed. step may throw to end the wait.
bool PollQueue(QueueWatch& queue, std::optional<std::chrono::steady_clock::time_point> deadline,
               const std::function<bool(const QueueState&)>& step, const std::function<bool()>& interrupted,
               QueueState& last) {
  auto idleSince = std::chrono::steady_clock::now();
  bool idle = false;
  std::optional<std::uint32_t> passesAtIdle;
  auto pause = QueueWatch::kFirstPoll;
  int queuedBefore = 0;
  for (;;) {
    QueueState now;
    try {
      now = queue.Poll();
      if (now.queued == 0 && queuedBefore > 0) pause = QueueWatch::kFirstPoll;
      queuedBefore = now.queued;
      last = now;
      if (step(now)) return true;
    } catch (const ClientError&) {
      // Ctrl-C cuts a call to the queue program short: its failure is the interruption.
      if (interrupted()) throw ClientError("interrupted");
      throw;
    }
    auto t = std::chrono::steady_clock::now();
    if (now.Idle()) {
      if (!idle) {
        idleSince = t;
        passesAtIdle = now.pollPasses;
      }
      idle = true;
      // Two passes on: the second began after the idle queue was first seen.
      const bool passed = passesAtIdle && now.pollPasses && *now.pollPasses - *passesAtIdle >= 2;
      if (passed || t - idleSince >= QueueWatch::kSettle) return true;
    } else {
      idle = false;
    }
    if (interrupted()) throw ClientError("interrupted");
    if (deadline && t >= *deadline) return false;
    // A proof under way waits for the thread's next passes: seen soon after they end.
    std::this_thread::sleep_for(idle && passesAtIdle ? QueueWatch::kProofPoll : pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, QueueWatch::kPoll);
  }
}

// ClientError when commands wait for a server that cannot be reached or does not answer.
void ThrowWhenUnreachable(QueueWatch& queue, const QueueState& now) {
  if (now.queued == 0) return;
  if (std::string why = queue.Unreachable(); !why.empty())
    throw ClientError("the store's queue cannot go on (" + Counted(static_cast<unsigned>(now.queued), "command", "commands") +
                      " waiting" + (now.output ? ", output waiting" : "") + "): " + why);
}

}  // namespace

void WaitIdle(QueueWatch& queue, std::optional<unsigned> timeoutSeconds,
              const std::function<void(const QueueState&)>& tick, const std::function<bool()>& interrupted) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutSeconds) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*timeoutSeconds);
  QueueState last;
  const bool idle = PollQueue(
      queue, deadline,
      [&](const QueueState& now) {
        if (!now.failures.empty()) throw ClientError(FailuresText(now.failures));
        tick(now);
        ThrowWhenUnreachable(queue, now);
        return false;
      },
      interrupted, last);
  if (idle) return;
  std::string why = queue.WaitingOn();
  throw ClientError("the store's queue was not idle after " + std::to_string(*timeoutSeconds) + " s (" +
                    Counted(static_cast<unsigned>(last.queued), "command", "commands") + " waiting" +
                    (last.output ? ", output waiting" : "") + ")" + (why.empty() ? "" : ": " + why));
}

void WaitUntil(QueueWatch& queue, const std::function<bool()>& done, const std::function<void(const QueueState&)>& tick,
               const std::function<bool()>& interrupted) {
  QueueState last;
  PollQueue(
      queue, std::nullopt,
      [&](const QueueState& now) {
        if (done()) return true;
        tick(now);
        ThrowWhenUnreachable(queue, now);
        return false;
      },
      interrupted, last);
}

bool WaitForAnswer(QueueWatch& queue, unsigned seconds, const std::function<bool()>& answered,
                   const std::function<bool()>& interrupted) {
  bool unreachable = false;
  QueueState last;
  const bool over = PollQueue(
      queue, std::chrono::steady_clock::now() + std::chrono::seconds(seconds),
      [&](const QueueState& now) {
        if (answered()) return true;
        unreachable = now.queued > 0 && !queue.Unreachable().empty();
        return unreachable;
      },
      interrupted, last);
  return over && !unreachable;
}

}  // namespace client

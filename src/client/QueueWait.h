// Waiting until a store's work has reached the server and come back: the store's queue in
// the queue program holds no command, its output holds nothing for the store's poller, and
// that stays so for longer than the poller's interval (so that an entry popped just now has
// been applied).
//
// The queue is found as the add-in finds it: the inner local store's PR_STORE_ENTRYID holds
// the store ID (the local store's path) as text from byte 53, and IQueueApp::LogonRunning
// with that ID attaches to the store's running queue.
//
// A wait ends with a failure while the store's provider tells of a failure of its
// synchronisation that still stands (a local save, a refusal of the server, a change that did
// not reach the queue program), and while the queue program reports that the server cannot be
// reached (refused, not found, TLS or login refused): the work it waits for would not come.
// One that gives up says what the queue program waits on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"

struct IIMAPQueue;
struct IQueueApp;

namespace client {

// The store ID of a local store's entry ID: the text from byte 53 up to its terminator;
// nullopt when the ID is shorter or the text has no terminator inside it.
std::optional<std::string> StoreIdOfEntryId(const std::string& entryId);

// The store ID of a logged-on store: through the inner store the provider hands out for
// OpenProperty(PR_ENTRYID, IID_IMsgStore), else from the store's own PR_STORE_ENTRYID.
std::string StoreIdOf(IMsgStore* store);

// The failures of the store's synchronisation that its provider has told of and that still
// stand, one text each, the one reported last last; none from a provider that keeps no such
// list. reports: how many it has reported (again or not) since the logon.
std::vector<std::string> StandingFailures(IMsgStore* store, long* reports = nullptr);
// The words for each message of the store's Outbox whose send was cut short: the server may
// or may not have taken it, and it waits for the person to submit it again.
std::vector<std::string> SendsCutShort(IMsgStore* store);
// Whether the folder list that the store's logon asked of the server has yet to be applied.
bool FolderListWaiting(IMsgStore* store);
// The provider's notices that stand (messages left on the server), UTF-8: no failures.
std::vector<std::string> StandingNotices(IMsgStore* store);
// The failures as the text of one error.
std::string FailuresText(const std::vector<std::string>& failures);
// Whether the store's provider is asking the person for the password after a refused login.
bool PasswordAsked(IMsgStore* store);
// The profile logged on, named in the words that tell how to give a new password.
void NameProfileForWords(const std::string& profile);
// Where a wait tells that it goes on waiting for a server that has been silent a while (one
// line, on the program's error stream); none: nothing is told.
void TellWaitsWith(std::function<void(const std::string&)> tell);

struct QueueState {
  int queued = 0;        // input commands not yet done
  bool output = false;   // an output entry waits for the store's poller
  std::vector<std::string> failures;  // standing failures of the store's synchronisation
  // The passes the store's polling thread had finished just before the queue was read; none
  // where the store cannot say.
  std::optional<std::uint32_t> pollPasses;
  bool Idle() const { return queued == 0 && !output; }
  // The same work: the polling thread's passes go on while nothing changes.
  friend bool operator==(const QueueState& a, const QueueState& b) {
    return a.queued == b.queued && a.output == b.output && a.failures == b.failures;
  }
};

// The store's running queue in the queue program. ClientError when the queue program or the
// store's queue cannot be reached.
class QueueWatch {
 public:
  explicit QueueWatch(const std::string& storeId);
  ~QueueWatch();
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // The store whose standing failures each poll reads; none: no failures are read.
  void WatchFailures(IMsgStore* store) { store_ = store; }
  QueueState Poll();
  // How many messages the server's folder held when the queue program last looked (its
  // worker's selection of the folder); nullopt while it has not looked, or cannot say.
  std::optional<long> ServerCount(const std::string& folderEntryId);
  // What the queue program waits on, in words: the server it cannot reach since when and why,
  // or the last failure of a command; empty when it is working or cannot say.
  std::string WaitingOn();
  // What WaitingOn says, while the queue program reports that the server cannot be reached
  // and a connection of its own confirms it (a login refusal needs no confirmation, nor does
  // the worker's own connection or command waiting in vain for the server now); empty
  // otherwise. Once the server answers such a connection, this wait trusts the worker's
  // next try (which comes at once) and says nothing more of an earlier failure. Without
  // confirm, the queue program's report alone: nothing waits for a server.
  // A server that is silent (the worker's connection or command waits for its answer) is no
  // reason to end a wait until the silence reaches kSilenceEndsWait: a far or busy server
  // answers after many seconds. Before that, the wait tells once that it goes on.
  std::string Unreachable(bool confirm = true);
  // Twice the silence after which the queue program calls a server one that does not answer:
  // it has said so by then for as long again, and a slow answer has had room to come.
  static constexpr int kSilenceEndsWait = 20;
  // The queued commands that would change the server (not the synchronisations); nullopt
  // from a queue program that cannot say.
  std::optional<int> Changes();
  // Whether the store's worker in the queue program is online or can reach its server now.
  bool ServerReachable();
  // Whether the worker knows itself offline (it then stops trying as its last client ends;
  // otherwise the queue program goes on with what waits for a few minutes); nullopt from a
  // queue program that cannot say.
  std::optional<bool> Offline();
  // The SMTP send through the store's queue that has waited longest for its server: what it
  // waits for (a QueueSmtpStep), for how many seconds so far and at most, and the server;
  // nullopt while none is under way, or from a queue program that cannot say.
  struct SmtpWait {
    int step = 0;
    int seconds = 0, limit = 0;
    std::string server;
  };
  std::optional<SmtpWait> SmtpWaiting();
  // The bytes the worker's connection has moved so far, modulo 2^32 (a change between two
  // looks is a transfer that moves); nullopt from a queue program that cannot say.
  std::optional<std::uint32_t> BytesMoved();

  // Idle is proven by a pass of the store's polling thread begun after the queue was seen idle
  // and ended with the queue still idle (whatever the thread held is handed on by then); where
  // no pass is seen (the store cannot say, or another process's thread polls it), it is
  // believed after this long without work. The thread polls its output every 50 ms.
  static constexpr auto kSettle = std::chrono::milliseconds(400);
  // A queue is looked at again after kFirstPoll, then twice as long each time up to kPoll; anew
  // once its commands are done (what they left for the poller goes within a pass or two). Most
  // waits are short: they end near when the work does, and a long one costs no more polls.
  static constexpr auto kFirstPoll = std::chrono::milliseconds(2);
  static constexpr auto kPoll = std::chrono::milliseconds(25);
  static constexpr auto kProofPoll = std::chrono::milliseconds(5);
  // How long a queue that is not running (a queue program started again) is asked for again: the
  // store logs on to the new program only once its polling thread has handed on what the ended
  // one left, which takes a while after a large folder's synchronisation was cut.
  static constexpr auto kReattach = std::chrono::seconds(10);

 private:
  void Attach();
  // The call on the store's queue; once more on the queue as it runs now when it fails.
  HRESULT Ask(const std::function<HRESULT(IIMAPQueue*)>& call);

  ComPtr<IQueueApp> app_;
  ComPtr<IIMAPQueue> queue_;
  IMsgStore* store_ = nullptr;
  std::string storeId_;
  bool answered_ = false;  // a trial connection reached the server during this watch
  // What the last poll saw: output waiting for the store's poller, the password asked for.
  bool outputWaiting_ = false, passwordAsked_ = false;
  // Since when the polls have seen a refused login with no answer to it pending.
  std::optional<std::chrono::steady_clock::time_point> refusalSeen_;
  // The silence of the worker's connection as the last poll saw it, and since when it is seen.
  std::optional<std::chrono::steady_clock::time_point> silenceSeen_;
  int silenceAtFirstSight_ = 0;
  bool silenceTold_ = false;  // this wait has told a silence
  // How long that must last before the refusal stands: the provider's polling thread and the
  // worker each take up to a pass (50 ms) to hand a refusal or an answer on.
  static constexpr auto kRefusalStands = std::chrono::seconds(1);
};

// Polls the queue until what it holds has been done and handed on (true), or answered() says
// what was waited for has come (true), for at most seconds (false). Failures that stand are
// the caller's to read; a server that cannot be reached while commands wait ends the wait
// (false): what waits for it gets no answer now.
bool WaitForAnswer(QueueWatch& queue, unsigned seconds, const std::function<bool()>& answered,
                   const std::function<bool()>& interrupted);

// Polls the queue until done() holds, or until it is idle and handed on (what was waited for
// will not come then); ClientError, as WaitIdle's, when the server cannot be reached or does
// not answer while commands wait, or when interrupted() becomes true.
void WaitUntil(QueueWatch& queue, const std::function<bool()>& done, const std::function<void(const QueueState&)>& tick,
               const std::function<bool()>& interrupted);

// Polls the queue until it has been idle for kSettle; tick sees every poll's state (and may
// throw to stop). ClientError when a failure stands, when the server cannot be reached while
// commands wait, when the time-out (if any) passes (saying what the queue program waits on)
// or when interrupted() becomes true.
void WaitIdle(QueueWatch& queue, std::optional<unsigned> timeoutSeconds,
              const std::function<void(const QueueState&)>& tick, const std::function<bool()>& interrupted);

}  // namespace client

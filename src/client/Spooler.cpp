#include "client/Spooler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/ClientSupport.h"
#include "client/QueueWait.h"
#include "platform/com/comobject.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/spooler.h"
#include "platform/win/codepage.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "queue/proxy/QueueProxy.h"
#include "settings/Settings.h"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// A message that could not be sent waits this long before it is tried again.
constexpr auto kRetry = std::chrono::minutes(1);

// Raised when the outgoing queue changes. A sink of its own, so that a notification still on
// its way finds it alive after the spooler has stopped.
class Wake final : public ComObject<IMAPIAdviseSink> {
 public:
  ULONG OnNotify(ULONG, LPNOTIFICATION) override {
    {
      std::lock_guard lock(lock_);
      raised_ = true;
    }
    cv_.notify_all();
    return 0;
  }
  // True when raised within ms; lowers it again.
  bool Wait(unsigned ms) {
    std::unique_lock lock(lock_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return raised_; });
    return std::exchange(raised_, false);
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// One spooler process per profile: a second would send each message again. The claim is a lock
// on a file of the user's, which ends with the process however it ends.
class ProfileClaim {
 public:
  explicit ProfileClaim(const std::string& profile) {
    std::string folder = PathJoin(GetSpecialFolder(CSIDL_LOCAL_APPDATA, true), "arvolin");
    ::mkdir(folder.c_str(), 0700);
    std::string file = PathJoin(folder, "spooler-" + ToHex(profile) + ".lock");
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw ClientError("cannot make " + file);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      throw ClientError("a spooler runs already for the profile \"" + profile + "\"");
    }
  }
  ~ProfileClaim() { ::close(fd_); }
  ProfileClaim(const ProfileClaim&) = delete;
  ProfileClaim& operator=(const ProfileClaim&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// The session's logoff logs the spooler's store off with the others.
Spooler::~Spooler() = default;

bool Spooler::InClientProcess() {
  DWORD low = 0;
  return GetOutlookVersion(&low) >= 10;
}

void Spooler::Open() {
  if (store_) return;
  Check(session_->OpenMsgStore(0, SizeOf(storeId_), AsEntryId(storeId_), nullptr, MDB_SPOOLER | MDB_WRITE,
                               store_.Out()),
        "logging the store on for the spooler");
  try {
    queueStoreId_ = StoreIdOf(store_.get());
  } catch (const ClientError&) {
    // A store without a queue program's queue: nobody to ask how a send goes.
  }
}

bool Spooler::SameEntry(const std::string& a, const std::string& b) {
  if (a == b) return true;
  ULONG same = 0;
  return SUCCEEDED(store_->CompareEntryIDs(SizeOf(a), AsEntryId(a), SizeOf(b), AsEntryId(b), 0, &same)) && same;
}

namespace {

// A wait for the server as a person reads it: "5 minutes", "15 s".
std::string WaitText(int seconds) {
  if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " s";
}

// While a send takes long, says once what its SMTP server has not answered yet and what
// happens meanwhile, as the queue program tells what the send waits for. The send itself is
// not touched: it goes on until the server answers or the queue program gives up.
class LateAnswer {
 public:
  // A server that has not answered a step of the send for this long is told of.
  static constexpr auto kLate = std::chrono::seconds(10);

  LateAnswer(const std::string& queueStoreId, std::string subject, std::string again, const Spooler::Report& report)
      : subject_(std::move(subject)), again_(std::move(again)), report_(report) {
    if (!queueStoreId.empty()) thread_ = std::thread([this, queueStoreId] { Watch(queueStoreId); });
  }
  ~LateAnswer() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  LateAnswer(const LateAnswer&) = delete;
  LateAnswer& operator=(const LateAnswer&) = delete;

 private:
  // False once the send is over.
  bool Pause(std::chrono::milliseconds time) {
    std::unique_lock hold(lock_);
    return !wake_.wait_for(hold, time, [this] { return done_; });
  }

  void Watch(const std::string& queueStoreId) {
    // Most sends are over before anyone needs to ask.
    if (!Pause(std::chrono::seconds(2))) return;
    try {
      QueueWatch queue(queueStoreId);
      for (;;) {
        if (std::optional<QueueWatch::SmtpWait> wait = queue.SmtpWaiting();
            wait && std::chrono::seconds(wait->seconds) >= kLate) {
          report_(Words(*wait));
          return;
        }
        if (!Pause(std::chrono::milliseconds(500))) return;
      }
    } catch (const ClientError&) {
      // The queue program cannot say; the send says how it went when it ends.
    }
  }

  std::string Words(const QueueWatch::SmtpWait& wait) const {
    const std::string server = "the SMTP server " + wait.server + " has not answered for " +
                               std::to_string(wait.seconds) + " s";
    const std::string waits = wait.limit > 0 ? "it waits up to " + WaitText(wait.limit) + " for " : "it waits for ";
    if (wait.step == DX_SMTP_ANSWER)
      return server + " after the text of \"" + subject_ + "\" went; the send goes on: " + waits +
             "the answer and then says whether the mail was sent; should none come, the mail stays in the Outbox, "
             "told as cut short (the server may have taken it), and goes again only when you submit it again";
    return server + ", before the text of \"" + subject_ + "\" went; the send goes on: " + waits +
           "the server; should it not answer, the mail has not gone: it stays in the Outbox and goes again " + again_;
  }

  std::string subject_, again_;
  const Spooler::Report& report_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// What becomes of a message the server did not take, and what the person may do, by the
// provider's failure.
std::string WhatFollows(HRESULT hr, const std::string& again) {
  const std::string stays = "; it stays in the Outbox and goes again " + again;
  switch (hr) {
    case MAPI_E_WAIT:  // refused for now
      return stays;
    case MAPI_E_NETWORK_ERROR:
      return "; check the account's smtp-server setting, or whether that server runs" + stays;
    case MAPI_E_LOGON_FAILED:
      return "; check the account's user and password (service configure)" + stays;
    case MAPI_E_NO_ACCESS:  // refused for good as it is
      return "; it stays in the Outbox: correct what the server refused and submit it again, or delete it";
    case MAPI_E_BUSY:
      return {};
    default:
      return "; it stays in the Outbox";
  }
}

}  // namespace

int Spooler::SendQueued(IMAPITable* queue, const Report& report, const std::set<std::string>& skip,
                        const Missed& missed, const std::string& again, const Report& went) {
  TagArray cols{PR_ENTRYID, WideTag(PR_SUBJECT)};
  Rows rows;
  Check(HrQueryAllRows(queue, cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the outgoing queue");
  int sent = 0;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    std::string id = BinaryOf(rows[i].lpProps[0]);
    if (skip.count(id)) continue;
    std::string subject = TextOf(rows[i].lpProps[1]);
    std::string words;
    bool cutShort = false;
    try {
      ComPtr<IUnknown> object;
      ULONG type = 0;
      Check(store_->OpenEntry(SizeOf(id), AsEntryId(id), nullptr, MAPI_MODIFY, &type, object.Out()),
            "opening a queued message");
      ComPtr<IMAPIProp> props;
      Check(object->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(props.Out())), "reading a queued message");
      TagArray tags{PR_MESSAGE_FLAGS};
      ULONG count = 0;
      MapiMem<SPropValue> flags;
      Check(props->GetProps(tags.get(), 0, &count, flags.Out()), "reading a queued message");
      // A queue may learn of a submission after the message was sent: only what is still
      // submitted goes out.
      if (!(LongOf(flags.get()[0]) & MSGFLAG_SUBMIT)) continue;
      ComPtr<ISmtpSubmit> submit;
      if (FAILED(object->QueryInterface(IID_ISmtpSubmit, reinterpret_cast<void**>(submit.Out()))))
        throw ClientError("the store's provider cannot send \"" + subject + "\"; it stays in the Outbox");
      HRESULT hr = S_OK;
      {
        LateAnswer late(queueStoreId_, subject, again, report);
        hr = submit->SendBySmtp();
      }
      if (FAILED(hr)) {
        // The provider's words for the failure (the SMTP server's answer) where it gives them;
        // its code only where it gives none.
        std::string why = LastErrorText(props.get(), hr);
        // Sent or not, nobody knows: it waits for the person, and the others go on.
        if (hr == kQueueOutcomeUnknown && !why.empty()) {
          cutShort = true;
          throw ClientError(why);
        }
        throw ClientError("sending \"" + subject + "\" failed: " + (why.empty() ? HrText(hr) : why) +
                          WhatFollows(hr, again));
      }
      submit.Reset();
      props.Reset();
      object.Reset();
      Check(store_->FinishedMsg(0, SizeOf(id), AsEntryId(id)), "finishing the sent message \"" + subject + "\"");
    } catch (const ClientError& e) {
      words = e.what();
    }
    if (!words.empty()) {
      missed(id, words, cutShort);
      continue;
    }
    report("sent \"" + subject + "\"");
    if (went) went(id);
    ++sent;
  }
  return sent;
}

bool Spooler::SubmittedUnqueued(const std::set<std::string>& handled) {
  MapiMem<SPropValue> outboxId;
  if (FAILED(HrGetOneProp(store_.get(), PR_IPM_OUTBOX_ENTRYID, outboxId.Out()))) return true;  // it cannot say: wait
  const std::string id = BinaryOf(*outboxId.get());
  ComPtr<IUnknown> object;
  ULONG type = 0;
  ComPtr<IMAPITable> contents;
  if (FAILED(store_->OpenEntry(SizeOf(id), AsEntryId(id), nullptr, 0, &type, object.Out())) ||
      FAILED(static_cast<IMAPIContainer*>(static_cast<IUnknown*>(object.get()))->GetContentsTable(0, contents.Out())))
    return true;
  TagArray cols{PR_ENTRYID, PR_MESSAGE_FLAGS};
  Rows rows;
  if (FAILED(HrQueryAllRows(contents.get(), cols.get(), nullptr, nullptr, 0, rows.Out()))) return true;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    if (!(LongOf(rows[i].lpProps[1]) & MSGFLAG_SUBMIT)) continue;
    const std::string message = BinaryOf(rows[i].lpProps[0]);
    if (std::none_of(handled.begin(), handled.end(), [&](const std::string& h) { return SameEntry(h, message); }))
      return true;
  }
  return false;
}

int Spooler::Pass(unsigned waitMs, const Report& report, const std::optional<std::string>& own) {
  Open();
  auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  std::set<std::string> handled;
  std::vector<std::string> cutShort, ownFailure;
  bool ownHandled = false;
  const Missed missed = [&](const std::string& id, const std::string& words, bool cut) {
    handled.insert(id);
    if (own && SameEntry(id, *own)) {
      ownHandled = true;
      ownFailure.push_back(words);
    } else if (own) {
      report("notice: " + words);
    } else if (cut) {
      cutShort.push_back(words);
    } else {
      throw ClientError(words);
    }
  };
  int sent = 0;
  for (;;) {
    SpoolerTakeSignals();
    ComPtr<IMAPITable> queue;
    Check(store_->GetOutgoingQueue(0, queue.Out()), "reading the outgoing queue");
    const size_t before = handled.size();
    const int now = SendQueued(queue.get(), report, handled, missed, "at the next spool", [&](const std::string& id) {
      if (own && SameEntry(id, *own)) ownHandled = true;
    });
    sent += now;
    // Waited for until a first message went or failed, or, with own, until it did; without
    // own, only while the Outbox holds a submitted message that the queue has not shown yet.
    const bool done = own ? ownHandled : now > 0 || handled.size() > before || !SubmittedUnqueued(handled);
    if (done || Clock::now() >= until) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    SpoolerWaitSignals(static_cast<ULONG>(std::min<long long>(left.count(), 200)));
  }
  if (!ownFailure.empty()) throw ClientError(FailuresText(ownFailure));
  if (!cutShort.empty()) throw ClientError(FailuresText(cutShort));
  return sent;
}

int Spooler::Serve(unsigned seconds, const Report& report, const Report& error, const std::function<bool()>& stop) {
  Open();
  ComPtr<Wake> wake = MakeComObject<Wake>();
  auto end = seconds ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
  auto retry = Clock::now() + kRetry;
  std::set<std::string> failed;
  const Missed missed = [&](const std::string& id, const std::string& words, bool) {
    failed.insert(id);
    error(words);
  };
  int sent = 0;
  for (;;) {
    ComPtr<IMAPITable> queue;
    Check(store_->GetOutgoingQueue(0, queue.Out()), "reading the outgoing queue");
    // Watched before it is read, so that nothing queued meanwhile is missed.
    ULONG connection = 0;
    bool watched = SUCCEEDED(queue->Advise(fnevTableModified, wake.get(), &connection));
    sent += SendQueued(queue.get(), report, failed, missed, "in a minute");
    bool done = false;
    // Short steps, so that an interruption ends the wait soon.
    while (!wake->Wait(100)) {
      if (stop() || Clock::now() >= end) {
        done = true;
        break;
      }
      if (!watched || Clock::now() >= retry) break;
    }
    if (watched) queue->Unadvise(connection);
    if (done) return sent;
    if (Clock::now() >= retry) {
      failed.clear();
      retry = Clock::now() + kRetry;
    }
  }
}

void RunSpoolerProcess(const std::string& profile, unsigned seconds, Output& out,
                       const std::function<bool()>& interrupted) {
  DWORD low = 0;
  DWORD major = GetOutlookVersion(&low);
  if (major == 0) throw ClientError("no client version is registered: give it with --client-version A.B.C.D");
  if (major >= 10)
    throw ClientError("a client of version " + std::to_string(major) +
                      " sends from its own process; the spooler process serves clients of version 9 and older");
  ProfileClaim claim(profile);
  if (!SpoolerListenToOtherProcesses())
    throw ClientError("the spooler cannot hear the client's processes: no runtime folder of this user's alone "
                      "(XDG_RUNTIME_DIR) takes its socket");
  ComPtr<IMAPISession> session;
  std::string name = Utf8ToAnsi(profile);
  Check(MAPILogonEx(0, name.data(), nullptr, MAPI_NEW_SESSION | MAPI_EXTENDED, session.Out()),
        "logging on to the profile \"" + profile + "\"");
  ComPtr<IMAPITable> stores;
  Check(session->GetMsgStoresTable(0, stores.Out()), "reading the stores");
  TagArray cols{PR_ENTRYID, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS};
  Rows rows;
  Check(HrQueryAllRows(stores.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the stores");
  if (rows.Count() == 0) throw ClientError("the profile \"" + profile + "\" has no store");
  ULONG pick = 0;
  for (ULONG i = 0; i < rows.Count(); ++i)
    if (LongOf(rows[i].lpProps[2]) & STATUS_DEFAULT_STORE) pick = i;
  int sent = 0;
  {
    Spooler spooler(session.get(), BinaryOf(rows[pick].lpProps[0]));
    out.Line("spooler: sending what is submitted to \"" + TextOf(rows[pick].lpProps[1]) + "\" (client version " +
             std::to_string(major) + ")");
    sent = spooler.Serve(
        seconds, [&](const std::string& line) { out.Line(line); },
        [&](const std::string& line) { out.Error(line); }, interrupted);
  }
  HRESULT hr = session->Logoff(0, 0, 0);
  out.Line("spooler stopped: " + std::to_string(sent) + " sent");
  Check(hr, "logging off");
}

}  // namespace client

#include "client/Spooler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/ClientSupport.h"
#include "client/QueueWait.h"
#include "platform/com/comobject.h"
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
}

int Spooler::SendQueued(IMAPITable* queue, const Report& report, std::set<std::string>* failed, const Report& error,
                        std::map<std::string, std::string>* cutShort) {
  TagArray cols{PR_ENTRYID, WideTag(PR_SUBJECT)};
  Rows rows;
  Check(HrQueryAllRows(queue, cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the outgoing queue");
  int sent = 0;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    std::string id = BinaryOf(rows[i].lpProps[0]);
    if ((failed && failed->count(id)) || (cutShort && cutShort->count(id))) continue;
    std::string subject = TextOf(rows[i].lpProps[1]);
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
      if (HRESULT hr = submit->SendBySmtp(); FAILED(hr)) {
        // The provider's words for the failure (the SMTP server's answer) where it gives them.
        std::string why = LastErrorText(props.get(), hr);
        // Sent or not, nobody knows: it waits for the person, and the others go on.
        if (hr == kQueueOutcomeUnknown && !why.empty()) {
          if (!cutShort) throw ClientError(why);
          cutShort->emplace(id, why);
          continue;
        }
        throw ClientError("sending \"" + subject + "\" failed: " + (why.empty() ? HrText(hr) : why + " (" + HrText(hr) + ")") +
                          "; it stays in the Outbox");
      }
      submit.Reset();
      props.Reset();
      object.Reset();
      Check(store_->FinishedMsg(0, SizeOf(id), AsEntryId(id)), "finishing the sent message \"" + subject + "\"");
    } catch (const ClientError& e) {
      if (!failed) throw;
      failed->insert(id);
      error(e.what());
      continue;
    }
    report("sent \"" + subject + "\"");
    ++sent;
  }
  return sent;
}

int Spooler::Pass(unsigned waitMs, const Report& report) {
  Open();
  auto until = Clock::now() + std::chrono::milliseconds(waitMs);
  std::map<std::string, std::string> cutShort;
  for (;;) {
    SpoolerTakeSignals();
    ComPtr<IMAPITable> queue;
    Check(store_->GetOutgoingQueue(0, queue.Out()), "reading the outgoing queue");
    int sent = SendQueued(queue.get(), report, nullptr, report, &cutShort);
    if (sent || Clock::now() >= until) {
      if (cutShort.empty()) return sent;
      std::vector<std::string> words;
      for (auto& [id, why] : cutShort) words.push_back(why);
      throw ClientError(FailuresText(words));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    SpoolerWaitSignals(static_cast<ULONG>(std::min<long long>(left.count(), 200)));
  }
}

int Spooler::Serve(unsigned seconds, const Report& report, const Report& error, const std::function<bool()>& stop) {
  Open();
  ComPtr<Wake> wake = MakeComObject<Wake>();
  auto end = seconds ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
  auto retry = Clock::now() + kRetry;
  std::set<std::string> failed;
  int sent = 0;
  for (;;) {
    ComPtr<IMAPITable> queue;
    Check(store_->GetOutgoingQueue(0, queue.Out()), "reading the outgoing queue");
    // Watched before it is read, so that nothing queued meanwhile is missed.
    ULONG connection = 0;
    bool watched = SUCCEEDED(queue->Advise(fnevTableModified, wake.get(), &connection));
    sent += SendQueued(queue.get(), report, &failed, error);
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

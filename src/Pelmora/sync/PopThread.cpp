// The output polling thread: one per polled local store in the process. It reads the output
// entries addressed to nobody in particular (token 0), hands each to its handler and only then
// removes it, so an entry whose handler failed is offered again (a few times, then dropped,
// and the person is told). Between passes it checks whether the folder synchronised last is due
// for another synchronisation.
//
// The thread shares only PopState with its engine outside a pass: its stop event (one per
// engine, never shared by name), its running flag and the key it registered. The store's
// shutdown and its last release stop the thread and wait for it before anything of the store
// goes; the thread holds no reference on the store, so the store's last release does not
// happen on it in the course of a pass of its own. A pass that runs on while another thread's
// last release waits for it may still open objects through the store: their references come
// and go without ending the store a second time.
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/time.h"
#include "settings/Settings.h"

struct CSyncEngine::PopState {
  std::shared_ptr<Event> stop = Event::Create(true, false);
  std::shared_ptr<Event> wake = Event::Create(false, false);
  std::atomic<bool> running{false};
  std::atomic<DWORD> threadId{0};
  std::vector<BYTE> key;  // the local store's PR_ENTRYID
  // Set when the store's final release came on this thread, in a pass: run once the pass is over.
  std::function<void()> destroy;
};

namespace {

SBinary KeyOf(const std::vector<BYTE>& key) {
  return SBinary{static_cast<ULONG>(key.size()), const_cast<BYTE*>(key.data())};
}

constexpr ULONGLONG kHandOnRetryTicks = 30ULL * 10000000;  // 30 s
constexpr ULONGLONG kFailedHandOverRetryTicks = 5ULL * 10000000;  // 5 s

ULONGLONG FileTimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<ULONGLONG>(FileTimeToTicks(now));
}

// What identifies an output entry across reads of it.
std::string EntryIdentity(int code, const char* entryId, const char* folder, int uid, const char* misc) {
  std::string id = std::to_string(code);
  for (const char* part : {entryId, folder, misc}) {
    id += '\n';
    if (part) id += part;
  }
  return id + '\n' + std::to_string(uid);
}

CMapiBinary EntryIdHolder(const char* text) {
  CMapiBinary holder;
  if (text && *text) holder.FromHexString(text);
  return holder;
}

// Polling threads whose engine went on the thread itself: each still runs its last steps (and
// its thread_local objects' ends) after that. They are joined once a later one comes in, and
// at the latest when this object goes at the process's end: made on first use, it goes before
// the static objects those threads use.
class EndedPollingThreads {
 public:
  static EndedPollingThreads& Get() {
    static EndedPollingThreads ended;
    return ended;
  }
  ~EndedPollingThreads() {
    std::lock_guard<std::mutex> hold(lock_);
    threads_.clear();  // each Thread joins as it goes
  }
  void Adopt(std::unique_ptr<Thread> thread) {
    std::vector<std::unique_ptr<Thread>> finished;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->Wait(0) == WAIT_OBJECT_0) {
          finished.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back(std::move(thread));
    }
    // Joined here, outside the lock: their bodies have returned, so only their last steps are
    // waited for.
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace

CSyncEngine::CSyncEngine(SyncHost& host) : host_(host) {}

CSyncEngine::~CSyncEngine() {
  StopPopThread();
  // On the engine's own polling thread (the store's last release came there) the thread goes
  // on after this: it is left to be joined, never to run on unjoined past the process's end.
  std::shared_ptr<PopState> state = pop_;
  if (popThread_ && state && state->threadId == GetCurrentThreadId())
    EndedPollingThreads::Get().Adopt(std::move(popThread_));
}

void CSyncEngine::StartPopThread() {
  CriticalSectionLock dll(DllLock());
  if (popThread_) return;  // one thread in the engine's life
  IMsgStore* inner = host_.InnerStore();
  if (!inner) return;
  CMapiBuffer eid;
  // Without the store's entry ID there is no key to keep a second thread off: none is started.
  if (FAILED(HrGetOneProp(inner, PR_ENTRYID, eid.OutProp())) || PROP_TYPE(eid->ulPropTag) != PT_BINARY) return;
  auto state = std::make_shared<PopState>();
  state->key.assign(eid->Value.bin.lpb, eid->Value.bin.lpb + eid->Value.bin.cb);
  // Another engine's thread polls this store until its store has ended: the store of a file
  // opened again at once. This thread takes over when that one is gone.
  bool waits = ProviderApp().RegisterPopThread(KeyOf(state->key));

  state->running = !waits;
  auto thread = std::make_unique<Thread>();
  if (!thread->Start([this, state, waits] {
        state->threadId = GetCurrentThreadId();
        if (waits) {
          auto stopped = [&] { return state->stop->Wait(0) == WAIT_OBJECT_0; };
          if (!ProviderApp().RegisterPopThreadOnceFree(KeyOf(state->key), stopped)) return;
          state->running = true;
        }
        // Saves that ended processes left waiting are handed on first; while some cannot be,
        // this is tried again now and then.
        ULONGLONG nextHandOn = 0;
        // So are this process's saves whose hand-over failed (the queue program was gone): a
        // failure stands until the save is handed on, whatever else reaches the queue.
        ULONGLONG nextRetry = 0;
        while (state->stop->Wait(0) != WAIT_OBJECT_0) {
          Pass pass = Pass::Failed;
          try {
            if (ComPtr<IIMAPQueue> queue = host_.Queue()) {
              queue.Reset();
              if (nextHandOn != ~0ULL && FileTimeNow() >= nextHandOn)
                nextHandOn = HandOnWaitingSaves(true) ? ~0ULL : FileTimeNow() + kHandOnRetryTicks;
              else if (FailedHandOversWait() && FileTimeNow() >= nextRetry) {
                // What is still left after a try waits its turn, handed on or not.
                HandOnWaitingSaves(false);
                nextRetry = FileTimeNow() + kFailedHandOverRetryTicks;
              }
              AskAgainAfterRestart();
              pass = RunPass();
              pollPasses_.fetch_add(1);
            }
          } catch (...) {
            TraceCaught("PopThread: a pass");
            pass = Pass::Failed;
          }
          // With entries waiting the next pass follows at once.
          if (pass != Pass::Handled) WaitForAnyEvent({state->stop.get(), state->wake.get()}, kIdlePauseMs);
        }
        try {
          importContents_.Release();
          output_.Acknowledge();
        } catch (...) {
          TraceCaught("PopThread: letting go of the queue at the end");
        }
        ProviderApp().UnregisterPopThread(KeyOf(state->key));
        state->running = false;
        // Last: it ends the engine this thread belongs to.
        if (std::function<void()> destroy = std::move(state->destroy)) destroy();
      })) {
    if (!waits) ProviderApp().UnregisterPopThread(KeyOf(state->key));
    state->running = false;
    return;
  }
  thread->SetPriority(THREAD_PRIORITY_IDLE);
  state->threadId = thread->Id();
  pop_ = state;
  popThread_ = std::move(thread);
}

void CSyncEngine::StopPopThread() {
  std::shared_ptr<PopState> state = pop_;
  if (!state) return;
  state->stop->Set();
  ProviderApp().WakePopThreadWaiters();
  // On the thread itself: it ends after the pass it is in.
  if (state->threadId == GetCurrentThreadId()) return;
  std::lock_guard<std::mutex> hold(joinLock_);
  if (popThread_) popThread_->Join();
}

bool CSyncEngine::DeferToPopThreadEnd(std::function<void()> destroy) {
  std::shared_ptr<PopState> state = pop_;
  if (!state || !state->running || state->threadId != GetCurrentThreadId()) return false;
  state->destroy = std::move(destroy);
  return true;
}

void CSyncEngine::PassSoon() {
  if (std::shared_ptr<PopState> state = pop_) state->wake->Set();
}

bool CSyncEngine::PopThreadRunning() const {
  std::shared_ptr<PopState> state = pop_;
  return state && state->running;
}

int CSyncEngine::DispatchQueueOutput() { return RunPass() == Pass::Resync ? 1 : 0; }

CSyncEngine::Pass CSyncEngine::RunPass() {
  if (!host_.InnerStore()) return Pass::Idle;
  if (CheckResync()) return Pass::Resync;
  QueueOutputEntry entry;
  if (FAILED(output_.Next(entry))) return Pass::Failed;
  if (entry.code == DX_OUT_NOTHING) return Pass::Idle;

  const QueueOutCommand code = entry.code;
  const unsigned int handle = entry.handle;
  const std::string folder = entry.folder ? entry.folder.get() : "";
  const int uid = entry.uid;
  const std::string identity =
      EntryIdentity(code, entry.entryId.get(), entry.folder.get(), entry.uid, entry.misc.get());
  HRESULT handled;
  try {
    handled = Dispatch(std::move(entry));
  } catch (...) {
    handled = E_FAIL;
  }
  Pass pass = Pass::Handled;
  if (handled == S_FALSE) {  // the handler marked what it handled itself
    failedEntry_.clear();
    failedTries_ = 0;
    NoteHandled(code, folder);
  } else {
    if (FAILED(handled)) {
      if (identity != failedEntry_) {
        failedEntry_ = identity;
        failedTries_ = 0;
      }
      const bool dropped = ++failedTries_ >= kHandlerTries;
      NoteHandlerFailure(code, folder, handled, dropped, uid);
      if (!dropped) {
        output_.Again();
        return Pass::Failed;
      }
      char line[160];
      std::snprintf(line, sizeof line, "PopThread: output entry %d dropped after %d failed tries (0x%08X)",
                    static_cast<int>(code), failedTries_, static_cast<unsigned>(handled));
      TraceToServerWindow(line);
      pass = Pass::Failed;
    } else {
      NoteHandled(code, folder);
    }
    failedEntry_.clear();
    failedTries_ = 0;
    output_.Handled(handle);
  }
  output_.Again();
  if (FAILED(output_.Settle())) return Pass::Failed;
  return pass;
}

namespace {

// The UIDVALIDITY an entry's text names; -1 for none, or for anything but a number.
int ValidityOf(const char* text) {
  if (!text || *text < '0' || *text > '9') return -1;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' && value <= 0xFFFFFFFFull ? static_cast<int>(static_cast<std::uint32_t>(value)) : -1;
}

}  // namespace

HRESULT CSyncEngine::Dispatch(QueueOutputEntry entry) {
  const CMapiBinary holder = EntryIdHolder(entry.entryId.get());
  const int uid = entry.uid;
  switch (entry.code) {
    case DX_OUT_UID:
      return host_.OnUid(holder, entry.folder.get(), uid, ValidityOf(entry.val.get()));
    case DX_OUT_MESSAGE:
    case DX_OUT_MESSAGE_BY_FILE: {
      MessageBody body;
      if (HRESULT hr = TakeMessageBody(entry, body); FAILED(hr)) return hr;
      return host_.OnMessage(std::move(body), holder, std::move(entry.folder), uid, std::move(entry.misc),
                             std::move(entry.val));
    }
    case DX_OUT_FLAGS:
      return host_.OnFlags(entry.val.get(), holder, entry.folder.get(), uid);
    case DX_OUT_FOLDER_UIDVALIDITY:
      return host_.OnUidValidity(holder, entry.folder.get(), uid);
    case DX_OUT_GENERAL_ERROR:
      return host_.OnGeneralError(entry.val.get(), entry.folder.get(), uid, entry.misc.get(), holder);
    case DX_OUT_CHECK_ACLS:
      return host_.OnCheckAcls();
    case DX_OUT_MESSAGE_LEFT:
      return OnMessageLeft(entry.folder.get(), uid, entry.misc.get(), entry.val.get());
    case DX_OUT_FOLDER_LIST:
      return OnFolderList(entry.val.get(), uid);
    case DX_OUT_DELETION_DONE:
      return OnDeletionDone(holder, entry.folder.get(), uid, entry.misc.get());
    default:  // 9 is dropped; the other codes are answers that this thread does not read
      return S_OK;
  }
}

int CSyncEngine::CheckResync() {
  try {
    LONG interval = ProviderApp().ResyncInterval();
    if (interval == 0) {
      const auto setting = static_cast<LONG>(ReadRegistryDword(settings::kResyncInterval));
      if (setting != 0) {
        interval = setting < 10 ? 10 : setting;
      } else {
        CMapiBuffer value;
        IMsgStore* inner = host_.InnerStore();
        interval = inner && SUCCEEDED(HrGetOneProp(inner, PR_IMAPSTORE_RESYNC_INTERVAL, value.OutProp()))
                       ? value->Value.l
                       : 60;
      }
      ProviderApp().SetResyncInterval(interval);
    }
    std::string name;
    ULONGLONG last;
    {
      std::lock_guard<std::mutex> hold(lastSyncLock_);
      name = lastSyncFolder_;
      last = lastSyncTime_;
    }
    if (last == 0) return 0;
    const ULONGLONG now = FileTimeNow();
    // Whole seconds, rounded; a clock set back gives a negative difference, which is taken as
    // a large one.
    const auto diff = static_cast<LONGLONG>(now - last);
    const LONGLONG seconds = (diff + (diff >= 0 ? 5000000 : -5000000)) / 10000000;
    if (static_cast<ULONG>(seconds) <= static_cast<ULONG>(interval)) return 0;
    if (name.empty()) return 0;
    ComPtr<IMAPIFolder> folder;
    HRESULT hr = FindFolderByImapName(name, folder.Out(), false);
    if (SUCCEEDED(hr) && folder) {
      ComPtr<IMAPITable> table;
      folder->GetContentsTable(IMAPSTORE_FORCE_SYNC, table.Out());
      std::lock_guard<std::mutex> hold(lastSyncLock_);
      if (lastSyncFolder_ == name) lastSyncTime_ = now;
      return 0;
    }
  } catch (...) {
    TraceCaught("a folder's synchronisation request");
  }
  // The folder is gone or cannot be reached: it is not looked for again, and the output
  // entries go on being read.
  SetLastSync({}, 0);
  return 0;
}

HRESULT CSyncEngine::OnCheckAcls() {
  try {
    IMsgStore* face = host_.StoreFace();
    if (!face) return MAPI_E_NOT_INITIALIZED;
    ComPtr<IMAPIFolder> root;
    if (HRESULT hr = OpenIpmRoot(face, root.Out()); FAILED(hr)) return hr;
    const std::string user = IMAPIPropPtr(face).GetNamedStringPropNoThrow(K_IMAP_USERNAME);
    host_.UpdateAccessRights(root.get(), user);
    root.Reset();
    host_.SetDefaultAnnotations();
    return S_OK;
  } catch (const CMAPIException& e) {
    return e.hr;
  } catch (...) {
    return E_FAIL;
  }
}

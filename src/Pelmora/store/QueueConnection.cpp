// The logon's connections to the queue program: each thread's own IQueueApp and IIMAPQueue,
// the store's logon at the program, and the way back after the program went away.
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/res/LogonStrings.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/StoreEntryID.h"
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/comerror.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/ui/msgbox.h"
#include "platform/win/folders.h"
#include "platform/win/path.h"
#include "queue/proxy/QueueProxy.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// ---- Each thread's objects ---------------------------------------------------------------------

std::mutex g_endedLock;
std::set<ULONGLONG> g_endedLogons;  // under g_endedLock
std::atomic<ULONGLONG> g_endedGeneration{0};

// One thread's objects of every logon it used. They are released on this thread: when the
// thread ends, when a logon that ended is noticed, or when a logon drops them.
struct ThreadCache {
  std::map<ULONGLONG, ThreadQueueObjects> entries;
  ULONGLONG seenGeneration = 0;

  void Prune() {
    ULONGLONG generation = g_endedGeneration.load();
    if (generation == seenGeneration) return;
    std::vector<ThreadQueueObjects> dropped;
    {
      std::lock_guard<std::mutex> hold(g_endedLock);
      for (auto it = entries.begin(); it != entries.end();) {
        if (g_endedLogons.count(it->first)) {
          dropped.push_back(std::move(it->second));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    seenGeneration = generation;
  }
};

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

// Failures that mean the program that served the object is gone (or its object withdrawn).
bool QueueProgramGone(HRESULT hr) {
  return hr == kQueueServerUnavailable || hr == RPC_E_DISCONNECTED || hr == CO_E_SERVER_EXEC_FAILURE;
}

void NoQueueProgramBox(HRESULT hr) {
  MessageBoxA(nullptr, NoQueueProgramText(hr).c_str(), kProductName, MB_SYSTEMMODAL | MB_ICONERROR);
}

// Why the queue program could not make the store's queue file, in words.
std::string NoRoomForQueueFile(const std::string& file) {
  std::string folder(PathFolder(file));
  struct statvfs disk {};
  std::string free = "?";
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &disk) == 0)
    free = std::to_string(static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize >> 20);
  std::string text;
  LoadLogonString(IDS_QUEUE_FILE_NO_ROOM, text);
  return FormatText(text, {std::to_string(kQueueFileMinimumBytes >> 20), file, free});
}

}  // namespace

ThreadQueueObjects& CThreadQueueCache::ForLogon(ULONGLONG logonSerial) {
  ThreadCache& cache = Cache();
  cache.Prune();
  return cache.entries[logonSerial];
}

void CThreadQueueCache::Drop(ULONGLONG logonSerial) {
  auto node = Cache().entries.extract(logonSerial);
  // node releases the objects here, on their own thread
}

void CThreadQueueCache::LogonEnded(ULONGLONG logonSerial) {
  std::lock_guard<std::mutex> hold(g_endedLock);
  g_endedLogons.insert(logonSerial);
  g_endedGeneration.fetch_add(1);
}

// ---- The logon's queue objects -------------------------------------------------------------------

ComPtr<IQueueApp> CClientLogon::GetQueueApp() {
  CriticalSectionLock hold(lock_);
  ThreadQueueObjects& mine = CThreadQueueCache::ForLogon(serial_);
  if (mine.app) return mine.app;
  ComPtr<IUnknown> unknown;
  HRESULT hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.OutVoid());
  if (SUCCEEDED(hr)) hr = OleRun(unknown.get());
  ComPtr<IQueueApp> app;
  if (SUCCEEDED(hr)) hr = unknown.As(IID_IQueueApp, &app);
  if (hr == kQueueCallInterrupted) {
    // The person ended the wait; the program may well be there.
    queueLogonInterrupted_ = true;
    return nullptr;
  }
  if (FAILED(hr)) {
    // Nothing is remembered: the next call tries again, without telling the person again.
    if (hr != E_NOINTERFACE && !noQueueProgramShown_.exchange(true)) NoQueueProgramBox(hr);
    // It stands, for whoever waits for the store's work, and says why no change goes on.
    if (store_)
      store_->SyncEngine().ReportFailure(CSyncEngine::LogonFailureKey("queue program"), NoQueueProgramText(hr), true);
    return nullptr;
  }
  noQueueProgramShown_ = false;
  if (store_) store_->SyncEngine().ResolveFailures(CSyncEngine::LogonFailureKey("queue program"));
  mine.app = app;
  return app;
}

ComPtr<IIMAPQueue> CClientLogon::GetQueue() {
  CriticalSectionLock hold(lock_);
  {
    ThreadQueueObjects& mine = CThreadQueueCache::ForLogon(serial_);
    if (mine.queueTried) return mine.queue;
  }
  // Held across the program's Logon, so that the thread's first call waits for it.
  queueLogonInterrupted_ = false;
  ComPtr<IIMAPQueue> queue = QueueLogon();
  ThreadQueueObjects& mine = CThreadQueueCache::ForLogon(serial_);
  mine.queue = queue;
  mine.queueTried = !queueLogonInterrupted_;
  return queue;
}

std::string CClientLogon::QueueStoreId() {
  if (!innerStore_) return {};
  CMapiBuffer entryId, provider;
  if (FAILED(HrGetOneProp(innerStore_.get(), PR_MDB_PROVIDER, provider.OutProp())) ||
      provider->Value.bin.cb != sizeof(MAPIUID) ||
      std::memcmp(provider->Value.bin.lpb, kPstProviderUid.ab, sizeof(MAPIUID)) != 0)
    return {};
  if (FAILED(HrGetOneProp(innerStore_.get(), PR_STORE_ENTRYID, entryId.OutProp()))) return {};
  // Only a path that ends inside the entry ID counts.
  return StorePathFromEntryID(entryId->Value.bin.cb, entryId->Value.bin.lpb).value_or(std::string());
}

std::string CClientLogon::QueueStorageFile(const std::string& storeId) {
  std::string folder = QueueStoreFolder(true);
  if (folder.empty()) return {};
  ::mkdir(folder.c_str(), 0700);
  IMsgStorePtr store(innerStore_.get());
  return QueueStoreFileName(folder, storeId, store.GetNamedStringPropNoThrow(K_IMAP_SERVER),
                            store.GetNamedStringPropNoThrow(K_IMAP_USERNAME));
}

ComPtr<IIMAPQueue> CClientLogon::QueueLogon() {
  try {
    if (!innerStore_) return nullptr;
    IMsgStorePtr store(innerStore_.get());
    std::string server = store.GetNamedStringPropNoThrow(K_IMAP_SERVER);
    std::string user = store.GetNamedStringPropNoThrow(K_IMAP_USERNAME);
    std::string password = GetStorePassword(innerStore_.get());
    std::string smtpServer = store.GetNamedStringProp(K_IMAP_SMTP_SERVER);
    LONG imapFlags = store.GetNamedLongProp(K_IMAP_SECURITY, PT_LONG, 0);
    LONG smtpFlags = store.GetNamedLongProp(K_IMAP_SMTP_SECURITY, PT_LONG, 0);
    std::string storeId = QueueStoreId();
    std::string file = QueueStorageFile(storeId);
    if (file.empty()) return nullptr;

    ComPtr<IQueueApp> app = GetQueueApp();
    if (!app) return nullptr;  // the person has been told
    HRESULT hr = E_POINTER;
    ComPtr<IIMAPQueue> queue;
    if (app) {
      Bstr imapServer = Bstr::FromAnsi(server), imapUser = Bstr::FromAnsi(user), secret = Bstr::FromAnsi(password),
           id = Bstr::FromAnsi(storeId), storage = Bstr::FromAnsi(file), smtp = Bstr::FromAnsi(smtpServer);
      int status = 0;
      hr = app->Logon(imapServer, imapUser, secret, imapFlags, id, storage, smtp, smtpFlags, imapUser, secret, &status,
                      queue.Out());
      if (SUCCEEDED(hr)) storeId_ = storeId;
    }
    if (SUCCEEDED(hr) && queue && store_) store_->SyncEngine().ResolveFailures(CSyncEngine::LogonFailureKey("queue file"));
    if (hr == kQueueCallInterrupted) {
      queueLogonInterrupted_ = true;
      return nullptr;
    }
    if (hr == STG_E_MEDIUMFULL && store_) {
      store_->SyncEngine().ReportFailure(CSyncEngine::LogonFailureKey("queue file"), NoRoomForQueueFile(file));
      return nullptr;
    }
    if (FAILED(hr) || !queue) {
      char text[512];
      std::snprintf(text, sizeof text, "%s in %s (%d)", _com_error(FAILED(hr) ? hr : E_POINTER).ErrorMessage(),
                    ".\\ClientLogon", 208);
      AfxMessageBox(text, MB_OK);
      return nullptr;
    }
    return queue;
  } catch (...) {
    return nullptr;
  }
}

ComPtr<IIMAPQueue> CClientLogon::ReconnectQueue() {
  CriticalSectionLock hold(lock_);
  CThreadQueueCache::Drop(serial_);
  ComPtr<IQueueApp> app = GetQueueApp();
  ComPtr<IIMAPQueue> queue;
  if (app && !storeId_.empty()) {
    Bstr id = Bstr::FromAnsi(storeId_);
    if (app->LogonRunning(id, queue.Out()) != S_OK) queue.Reset();
  }
  if (!queue) {
    queue = QueueLogon();
    // A program that did not know the store is a new instance: it gets the store's use count,
    // and the synchronisation asks it again for what the old one may not have done.
    if (queue && refHolder_) queueRefHeld_ = SUCCEEDED(refHolder_->Ref());
    if (queue && store_) store_->SyncEngine().QueueProgramRestarted();
  }
  ThreadQueueObjects& mine = CThreadQueueCache::ForLogon(serial_);
  mine.queue = queue;
  mine.queueTried = true;
  return queue;
}

HRESULT CClientLogon::WithQueue(const std::function<HRESULT(IIMAPQueue*)>& call) {
  ComPtr<IIMAPQueue> queue = GetQueue();
  if (!queue) return E_POINTER;
  HRESULT hr = call(queue.get());
  if (!QueueProgramGone(hr)) return hr;
  queue.Reset();
  ComPtr<IIMAPQueue> again = ReconnectQueue();
  if (!again) return hr;
  return call(again.get());
}

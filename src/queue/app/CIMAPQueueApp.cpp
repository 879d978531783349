#include "queue/app/CIMAPQueueApp.h"

#include "platform/win/codepage.h"
#include "queue/IMAPQueue.h"
#include "queue/worker/QueueWorker.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

std::atomic<CIMAPQueueApp*> gInstance{nullptr};

std::string Utf8FromBstr(BSTR text) { return Utf16ToUtf8(Utf16FromBstr(text)); }

}  // namespace

StoreKey StoreKey::FromBstr(BSTR id) {
  StoreKey k;
  k.wide = Utf16FromBstr(id);
  k.ansi = Utf16ToAnsi(k.wide);
  return k;
}

CIMAPQueueApp::CIMAPQueueApp() { gInstance.store(this); }

CIMAPQueueApp::~CIMAPQueueApp() {
  CIMAPQueueApp* self = this;
  gInstance.compare_exchange_strong(self, nullptr);
  CriticalSectionLock hold(lock_);
  quit_ = nullptr;
  shutdownDone_ = nullptr;
  status_ = nullptr;
  ShutdownLocked();
}

CIMAPQueueApp* CIMAPQueueApp::Instance() { return gInstance.load(); }

bool CIMAPQueueApp::HasStores() const {
  auto& self = const_cast<CIMAPQueueApp&>(*this);
  CriticalSectionLock hold(self.lock_);
  return !queues_.empty();
}

void CIMAPQueueApp::SetStatusCallback(std::function<void(QueueWorker&)> status) {
  CriticalSectionLock hold(lock_);
  status_ = std::move(status);
}

// Nothing of a new store is kept unless every step succeeded: an unbound object or a worker on
// an unusable store would fail or crash on the first command.
HRESULT CIMAPQueueApp::Logon(BSTR ImapServerName, BSTR ImapUserName, BSTR ImapPassword, int LogonFlags, BSTR StoreID,
                             BSTR StorageFileName, BSTR SmtpServerName, int SmtpFlags, BSTR SmtpUserName,
                             BSTR SmtpPassword, int* /*pStatus: never written*/, IIMAPQueue** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  CriticalSectionLock hold(lock_);
  StoreKey key;
  try {
    key = StoreKey::FromBstr(StoreID);
    if (auto found = queues_.find(key); found != queues_.end()) {
      found->second->AddRef();
      *pVal = found->second.get();
      return S_OK;
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }

  bool inserted = false;
  try {
    ComPtr<CIMAPQueue> queue = CIMAPQueue::Create();
    // File names here are UTF-8: the ANSI form of a name with "ü" would name another file.
    auto store = std::make_unique<CDXMMapstore>(Utf16ToUtf8(Utf16FromBstr(StorageFileName)));
    if (!store->IsOpen()) return store->OpenError();
    CDXMMapstore* storePtr = store.get();

    auto entry = std::make_unique<QueueWorker>();
    QueueWorker& worker = *entry;
    // Names and secrets reach the servers as UTF-8 (SASL asks for it, and servers store it
    // so): the ANSI form would lose or change every character beyond Windows-1252.
    worker.SetServer(Utf8FromBstr(ImapServerName).c_str(), Utf8FromBstr(ImapUserName).c_str(),
                     Utf8FromBstr(ImapPassword).c_str(), LogonFlags, 0);
    worker.SetServer(Utf8FromBstr(SmtpServerName).c_str(), Utf8FromBstr(SmtpUserName).c_str(),
                     Utf8FromBstr(SmtpPassword).c_str(), SmtpFlags, 1);
    worker.SetStore(std::move(store));
    worker.SetStoreID(key.ansi);
    if (status_) worker.SetStatusCallback(status_);
    if (!queue->Bind(storePtr, &worker)) return E_UNEXPECTED;

    workers_.emplace(key, std::move(entry));
    queues_.emplace(key, ComPtr<IIMAPQueue>(queue.get()));
    inserted = true;
    if (worker.Start() != 0) {
      queues_.erase(key);
      workers_.erase(key);  // stops nothing: no thread; closes the store
      return E_FAIL;
    }
    *pVal = queue.Detach();
    return S_OK;
  } catch (const store_exception& e) {
    if (inserted) {
      queues_.erase(key);
      workers_.erase(key);
    }
    return FAILED(e.Code()) ? e.Code() : E_FAIL;
  } catch (...) {
    if (inserted) {
      queues_.erase(key);
      workers_.erase(key);
    }
    return E_FAIL;
  }
}

HRESULT CIMAPQueueApp::Show() {
  if (show_) show_(true);
  return S_OK;
}

HRESULT CIMAPQueueApp::Hide() {
  if (show_) show_(false);
  return S_OK;
}

HRESULT CIMAPQueueApp::Rel() {
  CriticalSectionLock hold(lock_);
  try {
    // What the last client handed over just before it ended is carried out still.
    if (--useCount_ == 0)
      EndWhenDoneLocked(std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishMs));
  } catch (...) {
    // The count is down whatever happens; the program then ends when its time runs out.
  }
  return S_OK;
}

void CIMAPQueueApp::EndWhenDoneLocked(std::chrono::steady_clock::time_point deadline) {
  if (useCount_ > 0) return;  // a client came back: it keeps the program
  bool working = false;
  for (auto& [key, worker] : workers_) {
    // A worker that cannot reach its server keeps its commands for the next time.
    const int state = worker->IsOnline();
    if (worker->StayOnline() && state != 0 && worker->HasPendingCommand()) working = true;
  }
  if (working && later_ && std::chrono::steady_clock::now() < deadline) {
    later_(kFinishPollMs, [this, deadline] {
      CriticalSectionLock hold(lock_);
      EndWhenDoneLocked(deadline);
    });
    return;
  }
  ShutdownLocked();
  if (quit_) quit_();
}

HRESULT CIMAPQueueApp::Ref() {
  CriticalSectionLock hold(lock_);
  ++useCount_;
  return S_OK;
}

// The lock guards only the look-up: the network work of a test must not hold up the other
// methods (which may be called meanwhile from other threads).
HRESULT CIMAPQueueApp::Test(DXConnTest testType, BSTR server, BSTR user, BSTR Password, int Flags,
                            QueueImapError* pResult, BSTR* messageString) {
  try {
    switch (testType) {
      case DX_TEST_ONLINE:
      case DX_TEST_TRY_ONLINE: {
        if (!pResult) return E_POINTER;
        int state = -1;
        bool stayOnline = false;
        std::string trialServer;
        int trialFlags = 0;
        {
          CriticalSectionLock hold(lock_);
          auto found = workers_.find(StoreKey::FromBstr(server));
          if (found == workers_.end()) {
            *pResult = E_IMAP_OFFLINE;
            break;
          }
          state = found->second->IsOnline();
          stayOnline = found->second->StayOnline();
          trialServer = found->second->ServerName(0);
          trialFlags = found->second->LogonFlags(0);
        }
        if (testType == DX_TEST_ONLINE)
          *pResult = state == 0 ? E_IMAP_OFFLINE : E_IMAP_NO_ERROR;
        else if (state == 1)
          *pResult = E_IMAP_NO_ERROR;
        else
          *pResult = stayOnline && QueueWorker::TrialConnect(trialServer, trialFlags) ? E_IMAP_NO_ERROR : E_IMAP_OFFLINE;
        if (testType == DX_TEST_TRY_ONLINE && state == 0 && *pResult == E_IMAP_NO_ERROR) {
          // The server answers again: what waits for it goes now, not at the worker's next minute.
          CriticalSectionLock hold(lock_);
          if (auto found = workers_.find(StoreKey::FromBstr(server)); found != workers_.end())
            found->second->RetryNow();
        }
        break;
      }
      case DX_TEST_IMAP_CRED: {
        QueueWorker probe;
        std::string text;
        int code = probe.TestImapCredentials(Utf16FromBstr(server), Utf16FromBstr(user), Utf16FromBstr(Password),
                                             Flags, &text);
        if (pResult) *pResult = static_cast<QueueImapError>(code);
        if (messageString) *messageString = SysAllocStringFromAnsi(text);
        break;
      }
      case DX_TEST_SMTP_SERVER: {
        std::string text;
        int code = QueueWorker::TestSmtpServer(Utf16ToUtf8(Utf16FromBstr(server)), Utf16ToUtf8(Utf16FromBstr(user)),
                                               Utf16ToUtf8(Utf16FromBstr(Password)), Flags, &text);
        if (pResult) *pResult = static_cast<QueueImapError>(code);
        if (messageString) *messageString = SysAllocStringFromAnsi(text);
        break;
      }
      default: break;
    }
  } catch (...) {
    // A test that did not run is no answer: the caller must not read an unwritten result.
    if (pResult) *pResult = E_IMAP_UNKNOWN_ERROR;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const store_exception& e) {
      return FAILED(e.Code()) ? e.Code() : E_FAIL;
    } catch (...) {
      return E_FAIL;
    }
  }
  return S_OK;
}

HRESULT CIMAPQueueApp::LogonRunning(BSTR StoreID, IIMAPQueue** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  CriticalSectionLock hold(lock_);
  try {
    auto found = queues_.find(StoreKey::FromBstr(StoreID));
    if (found == queues_.end()) return S_FALSE;
    found->second->AddRef();
    *pVal = found->second.get();
    return S_OK;
  } catch (...) {
    return S_FALSE;
  }
}

HRESULT CIMAPQueueApp::Shutdown() {
  CriticalSectionLock hold(lock_);
  return ShutdownLocked();
}

// Every worker is stopped, each on its own: one that fails to stop must not leave the others'
// threads running as the program ends. The queues go with their workers, since their store
// files are closed now.
HRESULT CIMAPQueueApp::ShutdownLocked() {
  for (auto& [key, entry] : workers_) {
    try {
      entry->Stop();
    } catch (...) {
      // The program ends; the other workers still stop.
    }
  }
  workers_.clear();
  bool had = !queues_.empty();
  queues_.clear();
  if (had && shutdownDone_) shutdownDone_();
  return S_OK;
}

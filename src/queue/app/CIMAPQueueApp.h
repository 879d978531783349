// CIMAPQueueApp: the one entry object of the queue program (class QueueApp). Logs stores on
// (per store an IMAPQueue, a queue store file and a worker), lets clients attach to a running
// queue, runs connection tests, counts its users and shuts every queue down when the last
// one leaves. The tray dialog reads its workers under its lock.
#pragma once

#include "platform/com/comobject.h"
#include "platform/com/dispatchimpl.h"
#include "platform/win/sync.h"
#include "queue/contract/DravixTypeLib.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QueueWorker;

// A store ID: the narrow text in the ANSI code page orders the stores; the full text breaks
// ties, so that two IDs that narrow to the same bytes (characters the code page cannot hold)
// stay two stores.
struct StoreKey {
  std::string ansi;
  std::u16string wide;
  static StoreKey FromBstr(BSTR id);
  friend bool operator<(const StoreKey& a, const StoreKey& b) {
    return a.ansi != b.ansi ? a.ansi < b.ansi : a.wide < b.wide;
  }
  friend bool operator==(const StoreKey&, const StoreKey&) = default;
};

class CIMAPQueueApp : public ComObject<DispatchImpl<IQueueApp>, SupportErrorInfoImpl<&IID_IQueueApp>> {
 public:
  using Workers = std::map<StoreKey, std::unique_ptr<QueueWorker>>;  // the object owns each worker

  static ComPtr<CIMAPQueueApp> Create() { return MakeComObject<CIMAPQueueApp>(); }
  // The program's one object (set by the constructor), or null.
  static CIMAPQueueApp* Instance();

  HRESULT Logon(BSTR ImapServerName, BSTR ImapUserName, BSTR ImapPassword, int LogonFlags, BSTR StoreID,
                BSTR StorageFileName, BSTR SmtpServerName, int SmtpFlags, BSTR SmtpUserName, BSTR SmtpPassword,
                int* pStatus, IIMAPQueue** pVal) override;
  HRESULT Show() override;
  HRESULT Hide() override;
  HRESULT Rel() override;
  HRESULT Test(DXConnTest testType, BSTR server, BSTR user, BSTR Password, int Flags, QueueImapError* pResult,
               BSTR* messageString) override;
  HRESULT LogonRunning(BSTR StoreID, IIMAPQueue** pVal) override;
  HRESULT Shutdown() override;
  HRESULT Ref() override;

  // Guards the workers map and the use count. Worker threads only try it.
  CriticalSection& Lock() { return lock_; }
  const Workers& WorkersMap() const { return workers_; }  // under Lock()
  int UseCount() const { return useCount_; }
  bool HasStores() const;

  // What the program plugs in: the end of the program (the quit message), the dialog's
  // show/hide, and the workers' status report (given to the workers of stores logged on
  // from then on; a running worker's report is never changed under it).
  void SetQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }
  void SetShowHandler(std::function<void(bool show)> show) { show_ = std::move(show); }
  void SetStatusCallback(std::function<void(QueueWorker&)> status);
  // Called after Shutdown has stopped the workers: the IMAPQueue objects handed out before
  // must not be reached any more (the bus face withdraws them).
  void SetShutdownHandler(std::function<void()> done) { shutdownDone_ = std::move(done); }
  // Runs a task on the program's thread once the milliseconds have passed. Without it the
  // program ends with its last client at once, whatever is left to do.
  void SetLaterHandler(std::function<void(unsigned ms, std::function<void()>)> later) { later_ = std::move(later); }

  // After the last client has gone the program carries on until every store's commands are
  // done, or its worker cannot reach the server, or this much time has passed.
  static constexpr unsigned kFinishMs = 300000;
  static constexpr unsigned kFinishPollMs = 200;

 protected:
  CIMAPQueueApp();
  ~CIMAPQueueApp() override;
  template <class T, class... Args>
  friend ComPtr<T> MakeComObject(Args&&... args);

 private:
  HRESULT ShutdownLocked();
  // With no client left: ends the program once nothing more can be done before the deadline.
  void EndWhenDoneLocked(std::chrono::steady_clock::time_point deadline);

  CriticalSection lock_;
  Workers workers_;
  int useCount_ = 0;
  std::map<StoreKey, ComPtr<IIMAPQueue>> queues_;
  std::function<void()> quit_;
  std::function<void(bool)> show_;
  std::function<void(QueueWorker&)> status_;
  std::function<void()> shutdownDone_;
  std::function<void(unsigned, std::function<void()>)> later_;
};

// What the IMAPQueue object needs of its store's worker: the two calls that act at once
// instead of queueing. The worker implements it; tests give their own.
#pragma once

#include "queue/contract/DravixLib.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

// Lets calls that reach a worker from other threads (the synchronous operations, run off the
// bus thread) keep it alive: each holds the gate shared while it uses the worker, and the
// worker closes it, waiting for them, before it goes. Outlives the worker.
class WorkerGate {
 public:
  // A use of the worker; false (and nothing held) once the gate is closed.
  class Use {
   public:
    explicit Use(WorkerGate& gate) : lock_(gate.mutex_) {
      if (!gate.open_) lock_.unlock();
    }
    explicit operator bool() const { return lock_.owns_lock(); }

   private:
    std::shared_lock<std::shared_mutex> lock_;
  };
  // Waits for the uses under way; no later one starts.
  void Close() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::shared_mutex mutex_;
  bool open_ = true;
};

class QueueWorkerLink {
 public:
  virtual ~QueueWorkerLink() { gate_->Close(); }
  const std::shared_ptr<WorkerGate>& Gate() const { return gate_; }
  // Replaces the IMAP settings at once (SetCredentials with type 0); queues nothing.
  virtual void SetImapCredentials(const char* server, const char* user, const char* password, int logonFlags) = 0;
  // Sends one message now through the store's SMTP settings; errorText gets the send's error
  // text (empty when none).
  virtual QueueSmtpError SendSmtp(const char* from, const char* toList, const char* message, std::string& errorText) = 0;
  // An entry was added to the input queue: a worker resting with nothing to do takes it up now
  // instead of at the end of its rest.
  virtual void InputQueued() {}

  // The synchronous folder operations, each on an IMAP connection of its own: S_FALSE when it
  // could not connect or log in (with "error" as the answer text), S_OK otherwise.
  virtual HRESULT SubscribeDirect(const char* /*folder*/, bool /*subscribe*/) { return E_NOTIMPL; }
  virtual HRESULT SetAclDirect(const char* /*folder*/, const char* /*user*/, const char* /*rights*/, bool /*remove*/) {
    return E_NOTIMPL;
  }
  virtual HRESULT GetAclDirect(const char* /*folder*/, std::string& /*acls*/) { return E_NOTIMPL; }
  // The FolderList document, hierarchical or flat; quick leaves out the folder configuration
  // messages.
  virtual HRESULT GetFolderStatusDirect(bool /*hierarchical*/, bool /*quick*/, std::string& /*status*/) {
    return E_NOTIMPL;
  }
  // The messages of the folder at its last selection for a command of that folder entry ID;
  // -1 when unknown.
  virtual int FolderCount(const std::string& /*folderEntryId*/) const { return -1; }
  // Why the store's commands may wait: the connection state (-1 not tried, 0 offline, 1
  // online), the seconds it has been offline (0 unless it is), the QueueImapError of a server
  // that cannot be reached (IIMAPQueue::GetConnectionState; else 0), the last failure in words.
  virtual HRESULT ConnectionState(int& /*state*/, int& /*offlineSeconds*/, int& /*unreachable*/,
                                  std::string& /*lastError*/) const {
    return E_NOTIMPL;
  }
  // The bytes the worker's connection has moved so far (IIMAPQueue::GetBytesMoved).
  virtual std::uint64_t BytesMoved() const { return 0; }
  // The input commands that would change the server: all but synchronisations and reads.
  virtual int QueuedChanges() { return 0; }
  // Whether the head entry of the input queue may be under way now (the worker is online).
  virtual bool HeadMayRun() const { return true; }
  // The SMTP send under way that has waited longest for its server's reply
  // (IIMAPQueue::GetSmtpWait): what it waits for, for how long so far and in all, and where.
  struct SmtpWait {
    QueueSmtpStep step = DX_SMTP_NONE;
    int seconds = 0;
    int limit = 0;
    std::string server;
  };
  virtual SmtpWait SmtpWaiting() const { return {}; }

 private:
  std::shared_ptr<WorkerGate> gate_ = std::make_shared<WorkerGate>();
};

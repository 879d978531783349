// A queue program inside the test process: a class registered in the COM class table under
// CLSID_QueueApp, so that the provider's CoCreateInstance reaches it before the bus. It keeps
// every call it receives, in order, with the calling thread, so that a test sees exactly what a
// change queued; a few answers can be set to show how the provider copes with failures.
//
// Calls are kept as texts: the method's name, then its arguments joined by '|', e.g.
//   "Logon|imap.example.org|alice|secret|69634|/data/work.pst|/appdata/ZEMTRA/work.pst.dat|smtp.example.org|4098|alice|secret"
//   "SetFolderProp|Calendar|1|IPF.Appointment.default"
// Entry IDs and numbers appear as the provider passed them. Pop answers "nothing" unless the
// test queued an output entry; the synchronous folder list is an empty document.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "queue/contract/DravixLib.h"

namespace store_test {

struct RecordedCall {
  std::string text;
  unsigned long thread;  // GetCurrentThreadId of the caller
  int object;            // which queue program (1, 2, ...) or queue object (101, 102, ...) took it
};

// One output entry that Pop hands out to a reader asking with its token.
struct OutputEntry {
  int token = 0;  // 0: the entries the store's polling thread reads; else a command's answer
  QueueOutCommand command = DX_OUT_NOTHING;
  std::string entryId, folder, misc, body, value;
  int uid = 0;
};

// Objects made through the class keep it alive: a thread's cached queue objects may go only
// when the thread ends.
class RecordingQueue : public std::enable_shared_from_this<RecordingQueue> {
 public:
  // A recording queue program registered in the class table; Unregister (or the end of the
  // last holder) takes it out again.
  static std::shared_ptr<RecordingQueue> Register();
  RecordingQueue() = default;
  ~RecordingQueue();
  RecordingQueue(const RecordingQueue&) = delete;
  RecordingQueue& operator=(const RecordingQueue&) = delete;
  void Unregister();

  std::vector<RecordedCall> Calls() const;
  // The texts only, optionally of the calls whose text starts with prefix.
  std::vector<std::string> Texts(const std::string& prefix = {}) const;
  int Count(const std::string& prefix) const;
  void Clear();

  // Answers the next calls give.
  std::atomic<HRESULT> createResult{S_OK};  // of CoCreateInstance (the class factory)
  std::atomic<HRESULT> refResult{S_OK};
  std::atomic<HRESULT> logonResult{S_OK};
  // The next n calls on any queue object answer the program's absence.
  std::atomic<int> goneCalls{0};
  // Calls on queue objects whose text starts with prefix answer hr, recorded all the same
  // (S_OK ends it).
  void RefuseCalls(std::string prefix, HRESULT hr);
  HRESULT RefusalOf(const std::string& text) const;
  // LogonRunning finds the stores logged on through this object since the last Forget.
  void ForgetStores();
  void QueueOutput(OutputEntry entry);
  // While output is held, a reader that would get an entry waits for ReleaseOutput; so a pass
  // of a store's polling thread stops before its handler runs.
  void HoldOutput();
  void ReleaseOutput();
  bool ReaderHeld() const;
  // While calls are held, a call whose text starts with prefix waits inside the queue program
  // for ReleaseCalls; so a thread stops in the middle of its work with what it opened still open.
  void HoldCalls(std::string prefix);
  void ReleaseCalls();
  bool CallHeld() const;

  // Used by the recording objects. Each records its own end ("~QueueApp", "~IMAPQueue") on
  // the thread that lets go of it.
  void Record(std::string text, int object);
  int NextAppId() { return ++apps_; }
  int NextQueueId() { return ++queues_; }
  // Whether every queue program object that took a Ref (a logon's own) has been let go: the
  // logons that counted a store have all ended.
  bool CountingObjectsEnded() const;
  bool KnowsStore(const std::string& storeId);
  void AddStore(const std::string& storeId);
  bool TakeGone();
  bool PopOutput(int token, OutputEntry& out);
  // The first entry left, whatever its token.
  bool PopOutput(OutputEntry& out);
  bool PeekOutput(int token, OutputEntry& out);

 private:
  // The first entry for token, after a hold on the output is released.
  std::deque<OutputEntry>::iterator FindOutput(std::unique_lock<std::mutex>& hold, int token);

  mutable std::mutex lock_;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> stores_;
  std::deque<OutputEntry> output_;
  std::condition_variable outputReleased_;
  bool outputHeld_ = false;
  int heldReaders_ = 0;
  std::string callHold_;
  std::string refused_;
  HRESULT refusal_ = S_OK;
  std::condition_variable callsReleased_;
  int heldCalls_ = 0;
  std::atomic<int> apps_{0};
  std::atomic<int> queues_{100};
  unsigned long cookie_ = 0;
  bool registered_ = false;
};

}  // namespace store_test

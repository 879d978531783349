// Locks, events, threads and clocks.
#pragma once

#include "platform/win/error.h"
#include "platform/win/wintypes.h"

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// WAIT_TIMEOUT (258) is in error.h.

// A lock the owning thread may take again (each Enter needs its Leave). Also a standard
// Lockable, so std::lock_guard / std::unique_lock work on it.
class CriticalSection {
 public:
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex m_;
};

// Holds a CriticalSection for one scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionLock() { cs_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& cs_;
};

// A manual- or auto-reset event. A named event is shared within the process: a second Create
// with the same name opens the first (its reset mode and initial state are then ignored).
class Event {
 public:
  static std::shared_ptr<Event> Create(bool manualReset, bool initialState, std::string_view name = {},
                                       bool* alreadyExisted = nullptr);
  // The named event, or null when none of that name is alive.
  static std::shared_ptr<Event> Open(std::string_view name);

  void Set();
  void Reset();
  // WAIT_OBJECT_0 when signalled (an auto-reset event is reset again by the wait that takes
  // it), WAIT_TIMEOUT after timeoutMs (INFINITE waits for ever).
  DWORD Wait(DWORD timeoutMs = INFINITE);
  bool IsSet() const;
  bool ManualReset() const { return manual_; }

  Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}

 private:
  friend DWORD WaitForAnyEvent(std::initializer_list<Event*> events, DWORD timeoutMs);
  const bool manual_;
  bool signalled_;  // guarded by the process-wide event lock
};

// WAIT_OBJECT_0 + the index of the first signalled event, or WAIT_TIMEOUT.
DWORD WaitForAnyEvent(std::initializer_list<Event*> events, DWORD timeoutMs);

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// A thread with a numeric ID (GetCurrentThreadId inside it gives the same value). The
// destructor joins a thread that is still running.
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body; false when a thread is already running or cannot be created.
  bool Start(std::function<void()> body);
  DWORD Id() const { return id_; }
  bool Running() const;
  // WAIT_OBJECT_0 once the body has returned, WAIT_TIMEOUT otherwise.
  DWORD Wait(DWORD timeoutMs = INFINITE);
  void Join();
  // Accepted and remembered; scheduling is left to the system.
  bool SetPriority(int priority);
  int Priority() const { return priority_; }

 private:
  std::thread thread_;
  std::shared_ptr<Event> finished_;
  DWORD id_ = 0;
  int priority_ = THREAD_PRIORITY_NORMAL;
};

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
void Sleep(DWORD ms);
// Milliseconds since an arbitrary start; the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// The main thread's loop: serves the bus connection (every call of QueueApp and IMAPQueue
// runs here, one at a time) and runs tasks posted from other threads, until a quit arrives.
#pragma once

#include "platform/win/wintypes.h"

#include <atomic>
#include <chrono>
#include <map>
#include <deque>
#include <functional>
#include <mutex>

namespace sdbus {
class IConnection;
}

class MessageLoop {
 public:
  // bus may be null (a loop for posted tasks only).
  explicit MessageLoop(sdbus::IConnection* bus);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // Runs until PostQuit; answers its exit code. Runs on the calling thread.
  int Run();
  // Thread-safe.
  void Post(std::function<void()> task);
  // Runs task on the loop's thread once delayMs have passed (only from the loop's thread).
  void PostDelayed(unsigned delayMs, std::function<void()> task);
  void PostQuit(int exitCode);
  // Async-signal-safe: ends the loop with exit code 0.
  void PostQuitFromSignal();
  DWORD ThreadId() const { return threadId_; }

 private:
  void Wake();
  bool RunPosted();

  sdbus::IConnection* bus_;
  int wakeFd_ = -1;
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool quit_ = false;
  std::atomic<bool> signalled_{false};
  int exitCode_ = 0;
  DWORD threadId_ = 0;
};

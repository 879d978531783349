/*
 * Runs one thread's event loop on poll. An eventfd wakes the loop when another thread posts a task
 * or a quit, a time-ordered multimap holds delayed tasks, and when a bus connection is given, its
 * queued requests are dispatched and its descriptor and timeout join the poll. Each turn runs the
 * posted tasks first, then the timers that are due, then the bus, and then sleeps until the
 * earliest of the wake fd, the bus fd, the next timer or the bus timeout. One mutex guards the
 * posted tasks, the quit flag and the exit code.
 */
#include "queue/app/MessageLoop.h"

#include "platform/win/sync.h"

#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <system_error>

MessageLoop::MessageLoop(sdbus::IConnection* bus) : bus_(bus) {
  // The fd is non-blocking so that RunPosted can read until the counter is empty without stalling.
  // The counter adds up writes, so many Wake calls need only one read.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MessageLoop::~MessageLoop() { close(wakeFd_); }

void MessageLoop::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

void MessageLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void MessageLoop::PostDelayed(unsigned delayMs, std::function<void()> task) {
  timers_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(task));
}

void MessageLoop::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the first quit sets the code, so a later PostQuit(1) from a lost bus does not replace
    // an earlier exit code.
    if (!quit_) exitCode_ = exitCode;
    quit_ = true;
  }
  Wake();
}

void MessageLoop::PostQuitFromSignal() {
  // Only an atomic store and a write happen here, with no lock taken from the signal handler.
  // RunPosted later turns the flag into PostQuit(0).
  signalled_.store(true);
  Wake();
}

// Runs the tasks posted so far; false once a quit has been posted.
bool MessageLoop::RunPosted() {
  std::uint64_t drained;
  while (read(wakeFd_, &drained, sizeof drained) > 0) {
  }
  if (signalled_.load()) PostQuit(0);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Quit is checked before each task, so tasks posted after a quit never run.
      if (quit_) return false;
      if (tasks_.empty()) return true;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

int MessageLoop::Run() {
  threadId_ = GetCurrentThreadId();
  for (;;) {
    if (!RunPosted()) break;
    while (!timers_.empty() && timers_.begin()->first <= std::chrono::steady_clock::now()) {
      auto task = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      task();
    }
    int timeoutMs = -1;
    if (!timers_.empty()) {
      // The delay is rounded up so that poll does not wake a millisecond early and spin. A timer
      // that is already overdue gives a timeout of 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (bus_) {
      // Handle everything the connection has queued before sleeping on it.
      try {
        while (bus_->processPendingRequest()) {
          std::lock_guard<std::mutex> hold(lock_);
          if (quit_) break;
        }
      } catch (const sdbus::Error&) {
        PostQuit(1);  // the bus is gone: nobody can reach the program any more
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (quit_) break;
      }
      auto pd = bus_->getEventLoopPollData();
      fds[1] = {pd.fd, pd.events, 0};
      count = 2;
      if (auto rel = pd.getRelativeTimeout()) {
        // The bus timeout is in microseconds; adding 999 rounds it up to whole milliseconds, e.g.
        // 1500 µs becomes 2 ms, and the shorter of the bus and timer waits wins.
        int busMs = static_cast<int>((rel->count() + 999) / 1000);
        timeoutMs = timeoutMs < 0 ? busMs : std::min(timeoutMs, busMs);
      }
    }
    // EINTR from a signal goes round the loop again so that the signalled flag is seen. Any other
    // poll failure ends the loop with the exit code held so far.
    if (poll(fds, count, timeoutMs) < 0 && errno != EINTR) break;
  }
  std::lock_guard<std::mutex> hold(lock_);
  return exitCode_;
}

/*
 * Implements process-local events, threads and clocks on the C++ standard library and Linux calls.
 * Every Event shares one mutex and one condition variable, so Set wakes all waiters and each
 * re-checks its own events. WaitForAnyEvent is the only wait path, and Event::Wait is that call
 * with a single event. Named events sit in a map of weak pointers, so a name lasts only while some
 * shared_ptr to its event does. Thread pairs a std::thread with a manual-reset finished event that
 * the body's wrapper sets, and Wait and Running read that event.
 */
#include "platform/win/sync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <time.h>

namespace {

// One lock and one condition for all events keeps waits on several events simple; events
// are few and rarely contended.
std::mutex g_eventLock;
std::condition_variable g_eventChanged;
// Keys compare with std::less<>, so find takes a string_view without building a std::string first.
std::map<std::string, std::weak_ptr<Event>, std::less<>> g_namedEvents;  // guarded by g_eventLock

template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lk, DWORD timeoutMs, Pred ready) {
  if (timeoutMs == INFINITE) {
    g_eventChanged.wait(lk, ready);
    return true;
  }
  // wait_for with a predicate returns the predicate's last result, so false means the time ran out
  // with nothing signalled.
  return g_eventChanged.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace

std::shared_ptr<Event> Event::Create(bool manualReset, bool initialState, std::string_view name, bool* existed) {
  if (existed) *existed = false;
  if (name.empty()) return std::make_shared<Event>(manualReset, initialState);
  std::lock_guard g(g_eventLock);
  auto it = g_namedEvents.find(name);
  if (it != g_namedEvents.end()) {
    if (auto e = it->second.lock()) {
      if (existed) *existed = true;
      return e;
    }
  }
  auto e = std::make_shared<Event>(manualReset, initialState);
  g_namedEvents[std::string(name)] = e;
  // Drop names whose events are gone.
  for (auto i = g_namedEvents.begin(); i != g_namedEvents.end();) {
    // The sweep runs after the insert, so the map does not keep names of destroyed events; the new
    // entry is alive and stays.
    i = i->second.expired() ? g_namedEvents.erase(i) : std::next(i);
  }
  return e;
}

std::shared_ptr<Event> Event::Open(std::string_view name) {
  std::lock_guard g(g_eventLock);
  auto it = g_namedEvents.find(name);
  return it == g_namedEvents.end() ? nullptr : it->second.lock();
}

void Event::Set() {
  {
    std::lock_guard g(g_eventLock);
    signalled_ = true;
  }
  g_eventChanged.notify_all();
}

void Event::Reset() {
  std::lock_guard g(g_eventLock);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard g(g_eventLock);
  return signalled_;
}

DWORD Event::Wait(DWORD timeoutMs) { return WaitForAnyEvent({this}, timeoutMs); }

DWORD WaitForAnyEvent(std::initializer_list<Event*> events, DWORD timeoutMs) {
  std::unique_lock lk(g_eventLock);
  DWORD hit = WAIT_TIMEOUT;
  auto ready = [&] {
    DWORD i = 0;
    for (Event* e : events) {
      if (e && e->signalled_) {
        // An auto-reset event is taken inside the predicate, under the lock, so only one waiter
        // consumes each Set. Events are checked in list order, so the earliest signalled one wins.
        if (!e->manual_) e->signalled_ = false;
        hit = WAIT_OBJECT_0 + i;
        return true;
      }
      ++i;
    }
    return false;
  };
  WaitUntil(lk, timeoutMs, ready);
  return hit;
}

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  // A joinable thread, even one whose body has finished, refuses a restart until it is joined.
  if (thread_.joinable()) return false;
  finished_ = Event::Create(true, false);
  auto started = Event::Create(true, false);
  DWORD id = 0;
  try {
    thread_ = std::thread([body = std::move(body), finished = finished_, started, &id] {
      id = GetCurrentThreadId();
      started->Set();
      body();
      finished->Set();
    });
  } catch (const std::system_error&) {
    finished_.reset();  // no thread to wait for: Wait answers at once
    return false;
  }
  // Start blocks until the new thread has stored its ID, so the local id that the lambda writes
  // through a reference is set before it is copied into id_.
  started->Wait();
  id_ = id;
  return true;
}

bool Thread::Running() const { return thread_.joinable() && finished_ && !finished_->IsSet(); }

DWORD Thread::Wait(DWORD timeoutMs) {
  // No finished event means the thread never started or could not be created, and that counts as
  // done.
  if (!finished_) return WAIT_OBJECT_0;
  return finished_->Wait(timeoutMs);
}

void Thread::Join() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a thread ending itself cannot join itself
    } else {
      thread_.join();
    }
  }
}

bool Thread::SetPriority(int priority) {
  priority_ = priority;
  return true;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

ULONGLONG GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 5 s and 250000000 ns give 5250 ms.
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

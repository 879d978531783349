/*
 * Keeps subscriptions, pending deliveries and one worker thread in a State guarded by a single
 * mutex and condition variable. Notify picks the matching subscriptions under the lock. It calls
 * NOTIFY_SYNC sinks itself after releasing the lock, and for the others it copies the batch once
 * into a shared Buffer that every queued Pending entry refers to. The worker takes entries in
 * order and skips those whose subscription is gone. It calls each sink with the lock released
 * while `delivering` names the connection. Unsubscribe and Drain wait on the same condition
 * variable for that marker to clear.
 */
#include "platform/mapi/runtime/notify.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapiutil.h"

namespace mapirt {

namespace {

// key must equal Notify's key exactly; mask is tested against each notification's ulEventType.
struct Subscription {
  std::string key;
  ULONG mask;
  bool sync;
  ComPtr<IMAPIAdviseSink> sink;
};

// Frees the duplicated notification array when the last Pending entry that shares it is destroyed.
struct Buffer {
  LPNOTIFICATION p = nullptr;
  ~Buffer() { MAPIFreeBuffer(p); }
};

// count is the whole batch's size; each sink's mask filters the batch when it is delivered.
struct Pending {
  ULONG connection;
  std::shared_ptr<Buffer> notes;
  ULONG count;
};

// The notifications of a batch that a sink's mask takes, as one array.
std::vector<NOTIFICATION> Selected(ULONG mask, ULONG count, const NOTIFICATION* notes) {
  std::vector<NOTIFICATION> out;
  for (ULONG i = 0; i < count; ++i)
    if (notes[i].ulEventType & mask) out.push_back(notes[i]);
  return out;
}

}  // namespace

struct NotificationHub::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<ULONG, Subscription> subs;
  // Connection numbers start at 1 and are never reused, so a `delivering` value of 0 means no call
  // is in progress.
  ULONG next = 1;
  std::deque<Pending> queue;
  ULONG delivering = 0;  // connection whose sink the engine's thread is calling
  bool stop = false;
  std::thread thread;
  std::thread::id threadId;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !queue.empty(); });
      // When stopping, entries still queued are delivered first; the thread exits only once the
      // queue is empty.
      if (queue.empty()) return;
      Pending p = std::move(queue.front());
      queue.pop_front();
      auto it = subs.find(p.connection);
      if (it == subs.end()) {
        // A skipped entry still wakes waiters, because Drain waits for the queue to empty.
        changed.notify_all();
        continue;
      }
      ComPtr<IMAPIAdviseSink> sink = it->second.sink;
      auto selected = Selected(it->second.mask, p.count, p.notes->p);
      delivering = p.connection;
      lock.unlock();
      if (!selected.empty()) sink->OnNotify(static_cast<ULONG>(selected.size()), selected.data());
      // The sink is dropped before relocking, so a final Release on this copy happens outside the
      // lock.
      sink.Reset();
      lock.lock();
      delivering = 0;
      changed.notify_all();
    }
  }
};

NotificationHub& NotificationHub::Instance() {
  static NotificationHub hub;
  return hub;
}

NotificationHub::NotificationHub() : s_(std::make_unique<State>()) {
  s_->thread = std::thread([s = s_.get()] { s->Run(); });
  s_->threadId = s_->thread.get_id();
}

NotificationHub::~NotificationHub() {
  {
    std::lock_guard lock(s_->mutex);
    s_->stop = true;
  }
  s_->changed.notify_all();
  s_->thread.join();
}

HRESULT NotificationHub::Subscribe(std::string key, ULONG eventMask, ULONG flags, LPMAPIADVISESINK sink,
                                   ULONG* connection) {
  if (!sink || !connection || key.empty() || !eventMask) return MAPI_E_INVALID_PARAMETER;
  std::lock_guard lock(s_->mutex);
  ULONG c = s_->next++;
  s_->subs[c] = Subscription{std::move(key), eventMask, (flags & NOTIFY_SYNC) != 0, ComPtr<IMAPIAdviseSink>(sink)};
  *connection = c;
  return S_OK;
}

HRESULT NotificationHub::Unsubscribe(ULONG connection) {
  ComPtr<IMAPIAdviseSink> release;
  {
    std::unique_lock lock(s_->mutex);
    auto it = s_->subs.find(connection);
    if (it == s_->subs.end()) return MAPI_E_NOT_FOUND;
    release = std::move(it->second.sink);
    s_->subs.erase(it);
    // A call from inside OnNotify on the worker thread would wait for itself, so it returns
    // without waiting.
    if (std::this_thread::get_id() != s_->threadId)
      s_->changed.wait(lock, [&] { return s_->delivering != connection; });
  }
  return S_OK;
}

HRESULT NotificationHub::Notify(const std::string& key, ULONG count, const NOTIFICATION* notifications) {
  if (!count || !notifications) return MAPI_E_INVALID_PARAMETER;
  std::vector<std::pair<ComPtr<IMAPIAdviseSink>, ULONG>> now;
  std::vector<ULONG> later;
  {
    std::lock_guard lock(s_->mutex);
    for (auto& [c, sub] : s_->subs) {
      // Here Selected only tests whether any notification of the batch matches the mask.
      if (sub.key != key || Selected(sub.mask, count, notifications).empty()) continue;
      if (sub.sync) {
        now.emplace_back(sub.sink, sub.mask);
      } else {
        later.push_back(c);
      }
    }
  }
  if (!later.empty()) {
    auto copy = std::make_shared<Buffer>();
    // If the copy fails, the call returns before any NOTIFY_SYNC sink is called.
    if (HRESULT hr = mapi::DupNotifications(count, notifications, &copy->p); FAILED(hr)) return hr;
    std::lock_guard lock(s_->mutex);
    for (ULONG c : later) s_->queue.push_back({c, copy, count});
    s_->changed.notify_all();
  }
  for (auto& [sink, mask] : now) {
    auto selected = Selected(mask, count, notifications);
    sink->OnNotify(static_cast<ULONG>(selected.size()), selected.data());
  }
  return S_OK;
}

void NotificationHub::Drain() {
  // A call from the worker thread would wait on its own delivery, so it returns at once.
  if (std::this_thread::get_id() == s_->threadId) return;
  std::unique_lock lock(s_->mutex);
  s_->changed.wait(lock, [&] { return s_->queue.empty() && s_->delivering == 0; });
}

}  // namespace mapirt

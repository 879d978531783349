/*
 * Delivers MAPI notifications to advise sinks subscribed under a key, both within the process and
 * from other processes through PeerLink. Notify calls NOTIFY_SYNC sinks on the notifier's thread
 * and queues the others for one engine thread, Run, which calls one sink at a time outside the
 * lock. Packets from other processes are decoded and queued the same way. Unsubscribe waits until
 * no other thread is inside that sink, and Drain waits until the queue is empty and nothing is
 * being delivered. All shared state sits under State::mutex, and the single condition variable is
 * signalled after every change.
 */
#include "platform/mapiruntime/notify.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapispi.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/notify_peers.h"
#include "platform/mapiruntime/notify_wire.h"

namespace mapirt {

namespace {

struct Subscription {
  std::string key;
  ULONG mask;
  bool sync;
  ComPtr<IMAPIAdviseSink> sink;
};

// Frees the notification array when the last Pending that shares it goes.
struct Buffer {
  LPNOTIFICATION p = nullptr;
  ~Buffer() { MAPIFreeBuffer(p); }
};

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

// Said once a process: without the link an older client's spooler sees submissions only when
// it looks again.
void TellPeersUnreachable(const std::string& why) {
  // Reported once per process, whatever the reason and however often it recurs.
  static std::once_flag told;
  std::call_once(told, [&] {
    std::fprintf(stderr, "MAPI: notifications do not travel between this user's processes: %s\n", why.c_str());
  });
}

}  // namespace

struct NotificationHub::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<ULONG, Subscription> subs;
  // Connection numbers start at 1, so delivering == 0 means nothing is being delivered.
  ULONG next = 1;
  std::deque<Pending> queue;
  ULONG delivering = 0;  // connection whose sink the engine's thread is calling
  // A multimap, because several threads may be calling the same connection's sink at once.
  std::multimap<ULONG, std::thread::id> syncCalls;  // synchronous calls in progress
  bool stop = false;
  std::thread thread;
  std::thread::id threadId;
  // Last, so that it stops delivering from other processes before the rest goes.
  PeerLink peers;

  // A packet from another process, for the subscribers here.
  void Received(std::string_view packet) {
    std::string key;
    auto notes = std::make_shared<Buffer>();
    ULONG count = 0;
    // Undecodable packets are dropped. A packet is queued only for subscribers whose key matches
    // and whose mask takes at least one notification.
    if (FAILED(DecodeNotifications(packet, &key, &count, &notes->p))) return;
    std::lock_guard lock(mutex);
    for (auto& [c, sub] : subs)
      if (sub.key == key && !Selected(sub.mask, count, notes->p).empty()) queue.push_back({c, notes, count});
    changed.notify_all();
  }

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || !queue.empty(); });
      // The wait only ends with an empty queue when stop is set, so the queue is always emptied
      // before the thread returns.
      if (queue.empty()) return;
      Pending p = std::move(queue.front());
      queue.pop_front();
      auto it = subs.find(p.connection);
      // The connection was unsubscribed after queuing. Signalling lets Drain see the shrinking
      // queue.
      if (it == subs.end()) {
        changed.notify_all();
        continue;
      }
      // The copied reference keeps the sink alive if Unsubscribe releases it mid-call. delivering
      // is set before unlocking so that Unsubscribe waits.
      ComPtr<IMAPIAdviseSink> sink = it->second.sink;
      auto selected = Selected(it->second.mask, p.count, p.notes->p);
      delivering = p.connection;
      lock.unlock();
      if (!selected.empty()) sink->OnNotify(static_cast<ULONG>(selected.size()), selected.data());
      // The final release of the sink happens outside the lock.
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
  // threadId lets Unsubscribe and Drain recognise calls made from inside a delivery.
  s_->threadId = s_->thread.get_id();
}

NotificationHub::~NotificationHub() {
  {
    std::lock_guard lock(s_->mutex);
    // Setting stop under the lock means Run cannot miss the signal. Run delivers what is still
    // queued before join returns.
    s_->stop = true;
  }
  s_->changed.notify_all();
  s_->thread.join();
}

HRESULT NotificationHub::Subscribe(std::string key, ULONG eventMask, ULONG flags, LPMAPIADVISESINK sink,
                                   ULONG* connection) {
  if (!sink || !connection || key.empty() || !eventMask) return MAPI_E_INVALID_PARAMETER;
  // From the first subscription on, the other processes' notifications are taken too.
  ListenToOtherProcesses();
  std::lock_guard lock(s_->mutex);
  // Connection numbers only increase and are never reused.
  ULONG c = s_->next++;
  s_->subs[c] = Subscription{std::move(key), eventMask, (flags & NOTIFY_SYNC) != 0, ComPtr<IMAPIAdviseSink>(sink)};
  *connection = c;
  return S_OK;
}

bool NotificationHub::ListenToOtherProcesses() {
  std::string why;
  if (s_->peers.Listen([s = s_.get()](std::string_view packet) { s->Received(packet); }, &why)) return true;
  TellPeersUnreachable(why);
  return false;
}


HRESULT NotificationHub::Unsubscribe(ULONG connection) {
  // The sink is released when this function returns, after the lock is gone.
  ComPtr<IMAPIAdviseSink> release;
  {
    std::unique_lock lock(s_->mutex);
    auto it = s_->subs.find(connection);
    if (it == s_->subs.end()) return MAPI_E_NOT_FOUND;
    release = std::move(it->second.sink);
    s_->subs.erase(it);
    // A call in progress on another thread is waited for; one on this thread is the caller's.
    auto busy = [&] {
      // The engine thread unsubscribing from inside OnNotify does not wait for itself.
      if (std::this_thread::get_id() != s_->threadId && s_->delivering == connection) return true;
      auto [from, to] = s_->syncCalls.equal_range(connection);
      for (auto it = from; it != to; ++it)
        if (it->second != std::this_thread::get_id()) return true;
      return false;
    };
    s_->changed.wait(lock, [&] { return !busy(); });
  }
  return S_OK;
}

HRESULT NotificationHub::Notify(const std::string& key, ULONG count, const NOTIFICATION* notifications) {
  if (!count || !notifications) return MAPI_E_INVALID_PARAMETER;
  struct Now {
    ULONG connection;
    ComPtr<IMAPIAdviseSink> sink;
    ULONG mask;
  };
  std::vector<Now> now;
  auto self = std::this_thread::get_id();
  // The engine's thread gets a copy: the notifier's buffers are the notifier's.
  auto copy = std::make_shared<Buffer>();
  // One copy is shared by every queued subscriber of this batch.
  if (HRESULT hr = mapi::DupNotifications(count, notifications, &copy->p); FAILED(hr)) return hr;
  {
    std::lock_guard lock(s_->mutex);
    for (auto& [c, sub] : s_->subs) {
      if (sub.key != key || Selected(sub.mask, count, notifications).empty()) continue;
      if (sub.sync) {
        now.push_back({c, sub.sink, sub.mask});
        // Recorded before the lock is released, so an Unsubscribe on another thread waits for this
        // call.
        s_->syncCalls.emplace(c, self);
      } else {
        s_->queue.push_back({c, copy, count});
      }
    }
    s_->changed.notify_all();
  }
  // The batch is sent to other processes even when no subscriber here took it. An empty encoding
  // is not sent.
  if (std::string packet = EncodeNotifications(key, count, notifications); !packet.empty()) {
    if (std::string why; s_->peers.Send(packet, &why) < 0) TellPeersUnreachable(why);
  }
  for (auto& n : now) {
    auto selected = Selected(n.mask, count, notifications);
    // Synchronous sinks receive the notifier's own array, outside the lock.
    n.sink->OnNotify(static_cast<ULONG>(selected.size()), selected.data());
    n.sink.Reset();
    std::lock_guard lock(s_->mutex);
    // Only one entry for this thread is erased, since the same thread may be inside nested calls
    // for the same connection.
    for (auto it = s_->syncCalls.lower_bound(n.connection); it != s_->syncCalls.end() && it->first == n.connection; ++it)
      if (it->second == self) {
        s_->syncCalls.erase(it);
        break;
      }
    s_->changed.notify_all();
  }
  return S_OK;
}

void NotificationHub::Drain() {
  // On the engine thread waiting would never end, so the call returns at once. Synchronous calls
  // in progress are not waited for.
  if (std::this_thread::get_id() == s_->threadId) return;
  std::unique_lock lock(s_->mutex);
  s_->changed.wait(lock, [&] { return s_->queue.empty() && s_->delivering == 0; });
}

}  // namespace mapirt

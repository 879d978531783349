// Advise sinks: the callback sink of HrAllocAdviseSink and the connection list that objects
// use to deliver notifications.
#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapihelpers.h"


namespace {

// Each OnNotify is passed to the callback with the stored context, and the callback's result is
// cast to ULONG.
class CallbackSink final : public ComObject<IMAPIAdviseSink> {
 public:
  CallbackSink(LPNOTIFCALLBACK callback, LPVOID context) : callback_(callback), context_(context) {}
  ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
    return static_cast<ULONG>(callback_(context_, cNotif, lpNotifications));
  }

 private:
  LPNOTIFCALLBACK callback_;
  LPVOID context_;
};

}  // namespace

// *lppAdviseSink is nulled before the callback check, so a rejected call still leaves it null.
SCODE HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink) {
  if (!lppAdviseSink) return MAPI_E_INVALID_PARAMETER;
  *lppAdviseSink = nullptr;
  if (!lpfnCallback) return MAPI_E_INVALID_PARAMETER;
  *lppAdviseSink = MakeComObject<CallbackSink>(lpfnCallback, lpvContext).Detach();
  return S_OK;
}

namespace mapi {

AdviseSinkList::~AdviseSinkList() { Clear(); }

// A null sink is not stored and gets 0. Otherwise the list holds a reference until Remove or
// Clear. An empty key makes the entry match notifications for every key.
ULONG AdviseSinkList::Add(ULONG ulEventMask, LPMAPIADVISESINK sink, std::vector<BYTE> key) {
  if (!sink) return 0;
  sink->AddRef();
  std::lock_guard lock(mutex_);
  ULONG id = next_++;
  entries_.emplace(id, Entry{ulEventMask, sink, std::move(key)});
  return id;
}

// The sink is released after the lock is dropped, so a Release that runs code calling back into
// this list cannot deadlock.
HRESULT AdviseSinkList::Remove(ULONG ulConnection) {
  LPMAPIADVISESINK sink = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(ulConnection);
    if (it == entries_.end()) return MAPI_E_NOT_FOUND;
    sink = it->second.sink;
    entries_.erase(it);
  }
  sink->Release();
  return S_OK;
}

// Entries are swapped out under the lock and released outside it, for the same reason as in
// Remove.
void AdviseSinkList::Clear() {
  std::map<ULONG, Entry> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(entries_);
  }
  for (auto& [id, e] : gone) e.sink->Release();
}

bool AdviseSinkList::Empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

// Under the lock, each entry whose key is empty or equal to key gets a copy of the notifications
// whose event type shares a bit with its mask. With types 0x4 and 0x8 and a mask of 0x4, that
// entry receives one notification. The AddRef keeps each sink alive while it is called outside the
// lock. The answer is the number of sinks called.
size_t AdviseSinkList::Notify(const NOTIFICATION* notifications, ULONG count, const std::vector<BYTE>& key) {
  struct Target {
    LPMAPIADVISESINK sink;
    std::vector<NOTIFICATION> wanted;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, e] : entries_) {
      if (!e.key.empty() && e.key != key) continue;
      Target t{e.sink, {}};
      for (ULONG i = 0; i < count; ++i)
        if (notifications[i].ulEventType & e.mask) t.wanted.push_back(notifications[i]);
      if (t.wanted.empty()) continue;
      e.sink->AddRef();
      targets.push_back(std::move(t));
    }
  }
  for (auto& t : targets) {
    t.sink->OnNotify(static_cast<ULONG>(t.wanted.size()), t.wanted.data());
    t.sink->Release();
  }
  return targets.size();
}

}  // namespace mapi

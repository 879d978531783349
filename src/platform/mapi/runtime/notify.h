// The support objects' notification engine: Subscribe registers a sink under a notification
// key and an event mask, Notify hands notifications to every sink of the same key whose mask
// holds their event. Sinks subscribed with NOTIFY_SYNC are called on the notifying thread
// before Notify returns; the others are called on the engine's own thread, one call at a
// time, in the order Notify was called, with copies of the notifications. After Unsubscribe
// returns, the sink is never called again (Unsubscribe waits for a call in progress, unless
// it is made from inside that call).
#pragma once

#include <memory>

#include "platform/mapi/runtime/common.h"

namespace mapirt {

class NotificationHub {
 public:
  static NotificationHub& Instance();

  HRESULT Subscribe(std::string key, ULONG eventMask, ULONG flags, LPMAPIADVISESINK sink, ULONG* connection);
  HRESULT Unsubscribe(ULONG connection);  // MAPI_E_NOT_FOUND for an unknown connection
  HRESULT Notify(const std::string& key, ULONG count, const NOTIFICATION* notifications);
  // Waits until every notification queued so far has been delivered (tests, logoff).
  void Drain();

  NotificationHub();
  ~NotificationHub();
  NotificationHub(const NotificationHub&) = delete;
  NotificationHub& operator=(const NotificationHub&) = delete;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace mapirt

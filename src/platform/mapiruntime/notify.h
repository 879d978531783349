// The support objects' notification engine: Subscribe registers a sink under a notification
// key and an event mask, Notify hands notifications to every sink of the same key whose mask
// holds their event. Sinks subscribed with NOTIFY_SYNC are called on the notifying thread
// before Notify returns; the others are called on the engine's own thread, one call at a
// time, in the order Notify was called, with copies of the notifications. After Unsubscribe
// returns, the sink is never called again (Unsubscribe waits for a call in progress, unless
// it is made from inside that call).
//
// Notifications that can leave their process (notify_wire.h) also reach the subscribers of the
// user's other processes (notify_peers.h): the MAPI spooler of an older mail client runs in a
// process of its own and learns of submitted messages this way. In the receiving process they
// are delivered on the engine's thread, NOTIFY_SYNC or not.
#pragma once

#include <memory>

#include "platform/mapiruntime/common.h"

namespace mapirt {

class NotificationHub {
 public:
  static NotificationHub& Instance();

  HRESULT Subscribe(std::string key, ULONG eventMask, ULONG flags, LPMAPIADVISESINK sink, ULONG* connection);
  HRESULT Unsubscribe(ULONG connection);  // MAPI_E_NOT_FOUND for an unknown connection
  HRESULT Notify(const std::string& key, ULONG count, const NOTIFICATION* notifications);
  // Starts taking the notifications of the user's other processes (the first subscription
  // does so too); false when this process cannot.
  bool ListenToOtherProcesses();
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

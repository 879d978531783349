/*
 * Collects SpoolerNotify flags from support objects in one shared word for the spooler. Raising
 * ORs flags in and wakes every waiter; taking or waiting returns what has built up and clears it,
 * so each raised flag is handed over once.
 */
#include "platform/mapi/spooler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/mapiruntime/notify.h"
#include "platform/mapiruntime/spooler_signal.h"

namespace {
std::mutex g_lock;
std::condition_variable g_raised;
ULONG g_flags = 0;
}  // namespace

namespace mapirt {
void RaiseSpoolerSignal(ULONG flags) {
  {
    std::lock_guard lock(g_lock);
    g_flags |= flags;
  }
  g_raised.notify_all();
}
}  // namespace mapirt

ULONG SpoolerTakeSignals() {
  std::lock_guard lock(g_lock);
  ULONG f = g_flags;
  g_flags = 0;
  return f;
}

ULONG SpoolerWaitSignals(ULONG timeoutMs) {
  std::unique_lock lock(g_lock);
  // Returns early once any flag is set; a timeout with nothing raised yields zero.
  g_raised.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_flags != 0; });
  ULONG f = g_flags;
  g_flags = 0;
  return f;
}

bool SpoolerListenToOtherProcesses() { return mapirt::NotificationHub::Instance().ListenToOtherProcesses(); }

#include "queue/worker/QueueWorker.h"

int QueueWorker::Reconnect() {
  // Held for the whole run, so the tray's connect waits for it.
  CriticalSectionLock lock(lock_);
  if (state_.load() == 1) client_.disconnect();
  const int code = LogInWithSettings(client_, nullptr);
  if (code == 0) client_.setTrace(false);
  return code;
}

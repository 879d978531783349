#include "queue/worker/QueueWorker.h"

int QueueWorker::Reconnect() {
  // Held for the whole run, so the tray's connect waits for it.
  CriticalSectionLock lock(lock_);
  if (state_.load() == 1) client_.disconnect();
  const int flags = LogonFlags(0);
  int code = Connect(ServerName(0), flags, client_);
  if (code == 0) code = Login(UserName(0), Password(0), static_cast<int>(static_cast<std::uint32_t>(flags) >> 16), client_);
  if (code == 0) client_.setTrace(false);
  return code;
}

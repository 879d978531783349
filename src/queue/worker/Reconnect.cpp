#include "queue/worker/QueueWorker.h"

int QueueWorker::Reconnect() {
  // Held for the whole run, so the tray's connect waits for it.
  CriticalSectionLock lock(lock_);
  if (state_.load() == 1) client_.disconnect();
  int code = Connect(imapServer_, imapFlags_, client_);
  if (code == 0)
    code = Login(imapUser_, imapPassword_, static_cast<int>(static_cast<std::uint32_t>(imapFlags_) >> 16), client_);
  if (code == 0) client_.setTrace(false);
  return code;
}

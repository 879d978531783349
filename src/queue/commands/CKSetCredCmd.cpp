#include "queue/commands/CKSetCredCmd.h"

#include "queue/worker/QueueWorker.h"

#include <algorithm>

CKSetCredCmd::~CKSetCredCmd() {
  // The clear password lives no longer than the command.
  std::fill(password_.begin(), password_.end(), '\0');
}

int CKSetCredCmd::Execute() {
  return worker_->SetServer(server_.c_str(), user_.c_str(), password_.c_str(), flags_, index_);
}

// What the IMAPQueue object needs of its store's worker: the two calls that act at once
// instead of queueing. The worker implements it; tests give their own.
#pragma once

#include "queue/contract/DravixLib.h"

#include <string>

class QueueWorkerLink {
 public:
  virtual ~QueueWorkerLink() = default;
  // Replaces the IMAP settings at once (SetCredentials with type 0); queues nothing.
  virtual void SetImapCredentials(const char* server, const char* user, const char* password, int logonFlags) = 0;
  // Sends one message now through the store's SMTP settings; errorText gets the send's error
  // text (empty when none).
  virtual QueueSmtpError SendSmtp(const char* from, const char* toList, const char* message, std::string& errorText) = 0;
};

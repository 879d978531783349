// Connects the worker's IMAP connection again with the current settings (DX_IN_RECONNECT,
// queued when they change).
#pragma once

#include "queue/commands/CKmailppCommand.h"

class CKReconnectCommand : public CKmailppCommand {
 public:
  CKReconnectCommand() : CKmailppCommand(DX_IN_RECONNECT) {}
  int Execute() override;
};

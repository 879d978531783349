// Builds the command object for one input entry.
#pragma once

#include <memory>

class CDXlist;
class CKmailppCommand;

enum class CommandAvailability {
  Built,       // the command object was made
  NotYet,      // a known code whose command this build does not carry yet: keep the entry
  Unrunnable,  // no command for this code, or items that cannot be read: drop the entry
};

// Reads the entry's items; store lock held by the caller.
std::unique_ptr<CKmailppCommand> BuildCommand(const CDXlist& entry, CommandAvailability* availability);

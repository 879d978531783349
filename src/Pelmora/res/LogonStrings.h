// The logon's texts in the provider's string tables (module "pelmora", whose other ids are
// res/PelmoraStrings.h's: an id is either's, never both's).
#pragma once

#include <string>

#include "platform/com/hresult.h"

enum : unsigned {
  IDS_NO_QUEUE_PROGRAM = 19,         // the queue program cannot be reached
  IDS_CLIENT_TOO_OLD = 42,           // a client older than the supported versions
  IDS_CLIENT_NEEDS_UPDATE = 43,      // a supported client without its update
  IDS_CONFIGURED_RESTART = 76,       // "%s": the product's name
  IDS_QUEUE_FILE_NO_ROOM = 326,      // "%s", "%s", "%s": MiB needed, the file, MiB free
  IDS_NO_SESSION_BUS = 328,          // the reasons that follow IDS_NO_QUEUE_PROGRAM
  IDS_QUEUE_NOT_REGISTERED = 329,
  IDS_QUEUE_NOT_STARTED = 330,
  IDS_QUEUE_NOT_ANSWERING = 346,     // any other reason
};

// The text of id in the user's language (the lookup order of LoadLocalizedString); text stays
// unchanged when no table has it.
void LoadLogonString(unsigned id, std::string& text);

// The text of IDS_NO_QUEUE_PROGRAM, followed by why, as far as the failure of the queue
// program's creation (hr) tells, and what the person can do about it.
std::string NoQueueProgramText(HRESULT hr);

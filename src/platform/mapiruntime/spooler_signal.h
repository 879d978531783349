// Raises SpoolerNotify flags for the spooler (spooler.h).
#pragma once

#include "platform/win/wintypes.h"

namespace mapirt {
void RaiseSpoolerSignal(ULONG flags);
}

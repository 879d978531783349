// Small MAPI routines of the provider that several parts share.
#pragma once

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"

// Deletes the one message of entryId from folder (DeleteMessages with a one-entry list, no
// window, no progress, the given flags). Throws CMAPIException when that fails. The folder
// reference is taken over and released whatever happens.
void HrDeleteMessage(ComPtr<IMAPIFolder> folder, const SBinary& entryId, ULONG flags);

// Small MAPI routines of the provider that several parts share.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "MapiWrapper/MapiHolders.h"

#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "queue/contract/DravixLib.h"

// Deletes the one message of entryId from folder (DeleteMessages with a one-entry list, no
// window, no progress, the given flags). Throws CMAPIException when that fails. The folder
// reference is taken over and released whatever happens.
void HrDeleteMessage(ComPtr<IMAPIFolder> folder, const SBinary& entryId, ULONG flags);

// Whether saves in the folder go to the server: it is on the server (K_IMAP_SUBSCRIBED other
// than -1), neither a local-only nor a never synchronised folder, and not offline; with
// whenBack also while it is offline only because the server did not have it, whose saves go
// up once the server has it again. folderClass: its PR_CONTAINER_CLASS (empty when none).
bool SavesGoToServer(IMAPIFolder* folder, std::string* folderClass = nullptr, bool whenBack = false);

// One value of a message as the local store holds it, read without opening the message; null
// when it has none or the store cannot be read so. hold keeps the value.
const SPropValue* StoredValue(IMsgStore* inner, const std::vector<BYTE>& id, ULONG tag, CMapiBuffer& hold);

// Changes a few stored values of a message without opening it, where the store can (the local
// store): an opened message reads every value it has, a large body among them. decide gets the
// cells of tags as the file holds them (a missing value as PT_ERROR) and fills in what to write
// and what to remove, or answers false to leave the message as it is. The first `compared` cells
// must still be what was read when the change is written, in the same step; if they are not, it
// reads and decides again, three times at most. True once written; false where the store cannot,
// the message is not there, decide declined, or the values kept changing.
using InPlaceChange =
    std::function<bool(const SPropValue* read, std::vector<SPropValue>& set, std::vector<ULONG>& remove)>;
bool ChangeStoredInPlace(IMsgStore* store, const std::vector<BYTE>& entryId, const std::vector<ULONG>& tags,
                         ULONG compared, const InPlaceChange& decide);

// The commands that name messages by UID, with the folder's UIDVALIDITY the UIDs were learnt
// under (-1 when it is not known: the queue program then changes nothing on the server). A queue
// without IQueueUidCommands is given the plain commands.
HRESULT SetFlagUnder(IIMAPQueue* queue, LONG validity, LONG uid, const char* folder, const char* entryId,
                     const char* flags, bool on, const char* folderEntryId);
HRESULT DeleteUidsUnder(IIMAPQueue* queue, LONG validity, const char* folder, const char* uids, const char* entryId,
                        const char* folderEntryId);

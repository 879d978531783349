// The commands that name messages by UID, carrying the folder's UIDVALIDITY under which the
// caller learnt those UIDs. A UID names a message only under its validity: once the folder has
// been made anew on the server, the same number names another message. The queue program
// stores the validity with the queued command and, after selecting the folder, carries the
// command out only while the folder still has it; under another one, or when the caller did
// not know it (-1), nothing on the server changes and the skip is traced. Offered by the queue
// objects inside the program and by their proxies in a client; a queue object without it is
// reached through IIMAPQueue's SetFlag and DeleteUids, which carry only what the program last
// heard of the folder's validity.
#pragma once

#include "platform/com/comobject.h"
#include "queue/contract/DravixLib.h"

// {B3C1E2F4-7A2D-4C59-9E51-6D0F4A8B2C17}
inline constexpr IID IID_IQueueUidCommands{0xB3C1E2F4, 0x7A2D, 0x4C59, {0x9E, 0x51, 0x6D, 0x0F, 0x4A, 0x8B, 0x2C, 0x17}};

struct IQueueUidCommands : IUnknown {
  // SetFlag of a UID learnt under UidValidity.
  virtual HRESULT SetFlagUnder(int UidValidity, int UID, const char* FolderName, const char* EntryID,
                               const char* Flags, VARIANT_BOOL OnOff, const char* FolderEntryID) = 0;
  // DeleteUids of UIDs learnt under UidValidity ("force" names no UID: it goes whatever the
  // validity).
  virtual HRESULT DeleteUidsUnder(int UidValidity, const char* FolderName, const char* uids, const char* MsgEntryID,
                                  const char* FolderEntryID) = 0;
};
ARVOLIN_COM_INTERFACE(IQueueUidCommands, IID_IQueueUidCommands, IUnknown);

// Free functions of the synchronisation engine. The engine's state and its operations are
// members of the store object (ClientMsgStore.h); its sources live in this folder, one a
// concern: the polling thread, incoming messages, UIDs and flags, server errors and folder
// lookup, the append, the folder commands, the folder-list synchronisation, the shared folder
// labels and the contacts folders in the address book.
#pragma once

#include <string>

#include "platform/win/wintypes.h"

class CClientMsgStore;

// The IMAP flags of a message's flag text, as ParseImapFlags reports them.
enum ImapFlagBits : ULONG {
  kImapSeen = 0x01,
  kImapAnswered = 0x02,
  kImapFlagged = 0x04,
  kImapDeleted = 0x08,
  kImapDraft = 0x10,
  kImapRecent = 0x20,
};

// The UID (the text's leading decimal number) and the flags found anywhere in the text
// (case-sensitive).
void ParseImapFlags(LONG* uid, ULONG* mask, const char* flagText);

// The IMAP internal-date text of an append; zone in minutes east of UTC.
std::string ImapInternalDate(int year, int month, int day, int hour, int minute, int second, int zone);

// The polling thread's start routine: the store's PopThread; 0.
DWORD PopThreadProc(CClientMsgStore* store);

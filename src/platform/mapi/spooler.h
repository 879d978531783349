// The spooler's side of the runtime. Nothing in this system is a transport: the mail client
// plays the MAPI spooler itself. It logs a store on for the spooler (IMAPISession::OpenMsgStore
// with MDB_SPOOLER, which calls the provider's SpoolerLogon), reads the store's outgoing queue
// (IMsgStore::GetOutgoingQueue), sends each message, then calls IMsgStore::FinishedMsg, whose
// provider hands the message to IMAPISupport::DoSentMail. What providers signal to the
// spooler with IMAPISupport::SpoolerNotify is collected here.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapispi.h"

// {619C4C7B-7752-4F52-9FBA-BA47B2932BCD}: answered by a store provider's message object.
inline constexpr IID IID_ISmtpSubmit{0x619C4C7B, 0x7752, 0x4F52, {0x9F, 0xBA, 0xBA, 0x47, 0xB2, 0x93, 0x2B, 0xCD}};

// Sending a submitted message: nothing in the system is a MAPI transport, so the spooler hands
// each submitted message of a store to the store's provider, which sends it over SMTP through
// the queue program; the spooler then finishes it as for any transport (FinishedMsg).
struct ISmtpSubmit : IUnknown {
  virtual HRESULT SendBySmtp() = 0;
};

// Starts taking the notifications of the user's other processes, through which the store
// providers of a mail client of version 9 and older tell the spooler, a process of its own,
// of each submitted message. False when this process cannot: there is no runtime folder of
// the user's alone ($XDG_RUNTIME_DIR, else /tmp/arvolin-<uid>), or its socket path would be
// too long.
bool SpoolerListenToOtherProcesses();

// The SpoolerNotify flags raised since the last call (NOTIFY_READYTOSEND, NOTIFY_NEWMAIL, ...),
// cleared by the call.
ULONG SpoolerTakeSignals();
// As SpoolerTakeSignals, waiting at most timeoutMs for a first flag; 0 on time-out.
ULONG SpoolerWaitSignals(ULONG timeoutMs);

// The spooler's side of the runtime. Nothing in this system is a transport: the mail client
// plays the MAPI spooler itself. It logs a store on for the spooler (IMAPISession::OpenMsgStore
// with MDB_SPOOLER, which calls the provider's SpoolerLogon), reads the store's outgoing queue
// (IMsgStore::GetOutgoingQueue), sends each message, then calls IMsgStore::FinishedMsg, whose
// provider hands the message to IMAPISupport::DoSentMail. What providers signal to the
// spooler with IMAPISupport::SpoolerNotify is collected here.
#pragma once

#include "platform/mapi/mapispi.h"

// The SpoolerNotify flags raised since the last call (NOTIFY_READYTOSEND, NOTIFY_NEWMAIL, ...),
// cleared by the call.
ULONG SpoolerTakeSignals();
// As SpoolerTakeSignals, waiting at most timeoutMs for a first flag; 0 on time-out.
ULONG SpoolerWaitSignals(ULONG timeoutMs);

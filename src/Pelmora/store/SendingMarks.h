// The mark a message carries while one of its SMTP transactions is under way: written with the
// handed mark before the text goes, taken away with the server's answer. A mark found when the
// process that wrote it runs no more tells a send cut short between the text and the answer
// (the client or the queue program ended, the connection broke): the server may or may not have
// taken it. Such a message stays in the Outbox; it is never sent again by itself nor finished,
// the person is told, and submitting it again sends it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapidefs.h"

struct SendingMark {
  LONG group = 0;                  // the recipients' bit of PR_IMAPSTORE_SMTP_HANDED
  long long pid = 0;               // the sending process; 0: known to be cut short
  unsigned long long started = 0;  // that process's start (clock ticks since boot)
  FILETIME at{};                   // when the transaction began

  // This process's mark for group, begun now.
  static SendingMark Own(LONG group);
  // Whether the process that wrote it still runs (and so may be sending it right now).
  bool SenderRuns() const;
};

// The message's mark, when it has one.
std::optional<SendingMark> ReadSendingMark(IMessage* message);
// Set or taken away on the message; the caller saves.
void WriteSendingMark(IMessage* message, const SendingMark& mark);
void ClearSendingMark(IMessage* message);

// "sending "SUBJECT" was cut short at 10:41; the server may or may not have taken it; submit it
// again to send it" (the day too when it was not today). UTF-8.
std::string CutShortText(const std::string& subject, const FILETIME& at);

// The words for each message of the local store's Outbox whose send was cut short.
std::vector<std::string> CutShortSends(IMsgStore* inner);

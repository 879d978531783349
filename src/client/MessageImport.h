// An Internet message file made into a MAPI message through the mail library: envelope,
// bodies, recipients and attachments become the message's properties, as a mail client
// files a message it received.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/mapi/mapidefs.h"

namespace client {

struct ImportedMessage {
  std::string subject;  // UTF-8
  int recipients = 0;
  int attachments = 0;
};

// Fills msg (not saved) from the message text, which stays unchanged until this returns. ab,
// when given, makes one-off entry IDs for the sender and the recipients. ClientError when a
// property cannot be written. dropPages, when given, is called once the body is taken from the
// text: the text's pages may leave memory then (they are read again where needed).
ImportedMessage ImportMessage(IMessage* msg, IAddrBook* ab, std::string_view text,
                              const std::function<void()>& dropPages = {});

// A text of the mail library in UTF-8, whatever charset it came in; bytes that are not valid
// in their charset (or in UTF-8 when none is named) are read as Windows-1252.
std::string MailTextToUtf8(const std::string& text, const std::string& charset);

}  // namespace client

// Sending a submitted message over SMTP. Nothing in the system is a MAPI transport: the mail
// client's spooler hands each submitted message of the store to its wrapper (ISmtpSubmit),
// which sends it through the queue program at once and lets the spooler finish it (the sent
// copy then moves to Sent Items, and from there to the server as any saved message).
//
// Recipients that take rich content get the message with the whole item as TNEF; the others
// get plain Internet mail. Each group is one SMTP transaction, so every recipient receives it
// once. Blind copies travel in the envelope only: the text that goes out names no Bcc.
//
// At most once: a group is marked handed, with the transaction under way (SendingMarks.h),
// before its text goes. The server's answer settles it: taken, the group is never sent again;
// refused, its mark goes. Without an answer nobody knows, and the message waits for the person.
#include <cstdio>
#include <cstring>

#include "MapiWrapper/MapiAllocators.h"
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/SendingMarks.h"
#include "mail/Message.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"
#include "platform/win/messageid.h"
#include "queue/proxy/QueueProxy.h"

namespace {

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

void TraceSend(const char* what, const std::string& detail) {
  char line[512];
  std::snprintf(line, sizeof line, "SendBySmtp: %s%s", what, detail.c_str());
  TraceToServerWindow(line);
}

// A server that answered but would not take the login, the sender, a recipient or the message
// refused it; one that refused for now asks to be tried again later; the rest is a connection
// that could not be had (or a failure of the queue program's own).
HRESULT SendFailure(QueueSmtpError result) {
  switch (result) {
    case E_SMTP_TRY_LATER:
      return MAPI_E_WAIT;
    case E_SMTP_SERVER_AUTH_FAILED:
      return MAPI_E_LOGON_FAILED;
    case E_SMTP_FROM_FAILED:
    case E_SMTP_RCPT_FAILED:
    case E_SMTP_MESSAGE_FAILED:
      return MAPI_E_NO_ACCESS;
    case E_SMTP_UNKNOWN_ERROR:
      return MAPI_E_CALL_FAILED;
    case E_SMTP_OUTCOME_UNKNOWN:
      return kQueueOutcomeUnknown;
    default:
      return MAPI_E_NETWORK_ERROR;
  }
}

}  // namespace

HRESULT CClientMapiMessage::SendBySmtp() {
  std::string why;
  HRESULT hr = Send(why);
  NoteFailureWords(hr, why);
  return hr;
}

HRESULT CClientMapiMessage::Send(std::string& why) {
  CClientLogon* logon = Logon();
  if (!logon || !store_ || !inner_) return MAPI_E_NOT_INITIALIZED;
  try {
    IMessagePtr msg(inner_.get());

    // A message the client submitted without a sender goes out as the account's identity.
    std::string from = msg.GetStringPropNoThrow(PR_SENDER_EMAIL_ADDRESS);
    if (from.empty()) {
      IMsgStorePtr inner(store_->InnerStore());
      from = inner.GetNamedStringPropNoThrow(K_IMAP_SENDEREMAIL);
      const std::string senderName = inner.GetNamedStringPropNoThrow(K_IMAP_SENDERNAME);
      if (from.empty()) {
        why = "neither the message nor the account names a sender's e-mail address";
        return MAPI_E_INVALID_PARAMETER;
      }
      msg.SetStringProp(PR_SENDER_EMAIL_ADDRESS, from.c_str());
      msg.SetStringProp(PR_SENDER_ADDRTYPE, "SMTP");
      msg.SetStringProp(PR_SENDER_NAME, (senderName.empty() ? from : senderName).c_str());
      Check(inner_->SaveChanges(KEEP_OPEN_READWRITE));
    }

    ComPtr<IMAPITable> table;
    Check(inner_->GetRecipientTable(0, table.Out()));
    // The address is read in either form: messages made from Internet mail carry it as UTF-16.
    CMapiRowSet rows(
        QueryAllRows(table.get(), {PR_EMAIL_ADDRESS, PR_EMAIL_ADDRESS_W, PR_SEND_RICH_INFO, PR_RECIPIENT_TYPE}));
    std::string groups[2];  // rich, plain: each address followed by CR LF
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SRow& row = rows.rows->aRow[i];
      // Rows of other kinds, such as an appointment's organizer who does not attend, are kept
      // with the item but receive nothing.
      if (PROP_TYPE(row.lpProps[3].ulPropTag) == PT_LONG) {
        const LONG kind = row.lpProps[3].Value.l & ~MAPI_P1;
        if (kind != MAPI_TO && kind != MAPI_CC && kind != MAPI_BCC) continue;
      }
      std::string address;
      if (PROP_TYPE(row.lpProps[0].ulPropTag) == PT_STRING8 && row.lpProps[0].Value.lpszA)
        address = row.lpProps[0].Value.lpszA;
      else if (PROP_TYPE(row.lpProps[1].ulPropTag) == PT_UNICODE && row.lpProps[1].Value.lpszW)
        address = Utf16ToUtf8(row.lpProps[1].Value.lpszW);
      if (address.empty()) continue;
      const bool rich = PROP_TYPE(row.lpProps[2].ulPropTag) == PT_BOOLEAN && row.lpProps[2].Value.b;
      groups[rich ? 0 : 1] += address + "\r\n";
    }
    if (groups[0].empty() && groups[1].empty()) return MAPI_E_NO_RECIPIENTS;
    // A send of this message begun before and never answered: the server may have taken it.
    // It goes again only when the person submits it again.
    if (std::optional<SendingMark> sending = ReadSendingMark(inner_.get())) {
      if (sending->SenderRuns()) {
        why = "another process is sending it right now";
        return MAPI_E_BUSY;
      }
      why = Utf8ToAnsi(CutShortText(msg.GetTextUtf8NoThrow(PR_SUBJECT), sending->at));
      TraceSend("cut short before; left for the person: ", why);
      return kQueueOutcomeUnknown;
    }
    // A group the server took already (the message could not be finished after its send) goes
    // no more: the message is only finished.
    LONG handed = msg.GetLongPropNoThrow(PR_IMAPSTORE_SMTP_HANDED);
    for (int g = 0; g < 2; ++g)
      if (handed & (1 << g)) groups[g].clear();
    if (groups[0].empty() && groups[1].empty()) {
      TraceSend("handed to the SMTP server before; left to be finished", {});
      return S_OK;
    }

    CFieldTable* fieldTable = logon->FieldTableFor(inner_.get());
    // One identifier for the mail: the same for every group it goes to and for the copy that
    // stays, kept with the message in the save before it goes.
    std::string messageId = msg.GetTextUtf8NoThrow(PR_INTERNET_MESSAGE_ID);
    if (messageId.empty()) {
      messageId = NewInternetMessageId();
      Check(msg.HrSetTextUtf8(PR_INTERNET_MESSAGE_ID, messageId));
    }
    // Every group is converted before the first is sent, so that a message that cannot be
    // converted reaches no one.
    std::string texts[2];
    for (int g = 0; g < 2; ++g) {
      if (groups[g].empty()) continue;
      CMailMAPI converter(fieldTable);
      converter.attachTnef = g == 0 ? 1 : 0;
      mail::Message out;
      if (HRESULT hr = converter.ExportMessage(msg, nullptr, out, TRUE); FAILED(hr)) {
        TraceSend("the message could not be converted", {});
        return hr;
      }
      out.bccRecipients() = mail::AddressList();
      out.serializeTo(texts[g]);
    }
    auto trace = [](const char* what, HRESULT hr) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      TraceSend(what, code);
    };
    for (int g = 0; g < 2; ++g) {
      if (groups[g].empty()) continue;
      // Durably before it goes: should the answer not come back, it is not sent again by itself.
      SendingMark sending = SendingMark::Own(1 << g);
      msg.SetLongProp(PR_IMAPSTORE_SMTP_HANDED, handed | (1 << g));
      WriteSendingMark(inner_.get(), sending);
      Check(inner_->SaveChanges(KEEP_OPEN_READWRITE));
      QueueSmtpError result = E_SMTP_UNKNOWN_ERROR;
      std::string errorText;
      HRESULT called = logon->WithQueue([&](IIMAPQueue* queue) {
        char* text = nullptr;
        HRESULT hr = queue->SendSmtp(from.c_str(), groups[g].c_str(), texts[g].c_str(), &text, &result);
        CoTaskMemPtr<char> hold(text);
        errorText = text ? text : "";
        return hr;
      });
      if (SUCCEEDED(called) && result == E_SMTP_OUTCOME_UNKNOWN) called = kQueueOutcomeUnknown;
      if (called == kQueueOutcomeUnknown) {
        // Known now to be cut short, whether or not this process goes on.
        sending.pid = 0;
        sending.started = 0;
        try {
          WriteSendingMark(inner_.get(), sending);
          if (HRESULT saved = inner_->SaveChanges(KEEP_OPEN_READWRITE); FAILED(saved))
            trace("a send cut short keeps the mark of its sender: ", saved);
        } catch (const CMAPIException& e) {
          trace("a send cut short keeps the mark of its sender: ", e.hr);
        }
        why = Utf8ToAnsi(CutShortText(msg.GetTextUtf8NoThrow(PR_SUBJECT), sending.at));
        if (!errorText.empty()) why += " (" + errorText + ")";
        TraceSend("no answer: ", why);
        return kQueueOutcomeUnknown;
      }
      // Answered either way: the transaction is over.
      const bool taken = SUCCEEDED(called) && result == E_SMTP_NO_ERROR;
      // Not taken: it goes again at the next try.
      if (!taken) msg.SetLongProp(PR_IMAPSTORE_SMTP_HANDED, handed);
      HRESULT settled = S_OK;
      try {
        ClearSendingMark(inner_.get());
        settled = inner_->SaveChanges(KEEP_OPEN_READWRITE);
      } catch (const CMAPIException& e) {
        settled = e.hr;
      }
      if (FAILED(settled)) trace("the answer of the SMTP server could not be noted on the message: ", settled);
      if (!taken) {
        Check(called);
        TraceSend("the SMTP server refused the message: ", errorText);
        why = errorText;
        return SendFailure(result);
      }
      handed |= 1 << g;
    }
    return S_OK;
  } catch (const CMAPIException& e) {
    return FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

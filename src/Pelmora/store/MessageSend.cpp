// Sending a submitted message over SMTP. Nothing in the system is a MAPI transport: the mail
// client's spooler hands each submitted message of the store to its wrapper (ISmtpSubmit),
// which sends it through the queue program at once and lets the spooler finish it (the sent
// copy then moves to Sent Items, and from there to the server as any saved message).
//
// Recipients that take rich content get the message with the whole item as TNEF; the others
// get plain Internet mail. Each group is one SMTP transaction, so every recipient receives it
// once. Blind copies travel in the envelope only: the text that goes out names no Bcc.
#include <cstdio>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "mail/Message.h"
#include "platform/com/taskmem.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace {

void Check(HRESULT hr) {
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
}

void TraceSend(const char* what, const std::string& detail) {
  char line[512];
  std::snprintf(line, sizeof line, "SendBySmtp: %s%s", what, detail.c_str());
  TraceToServerWindow(line);
}

}  // namespace

HRESULT CClientMapiMessage::SendBySmtp() {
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
      if (from.empty()) return MAPI_E_INVALID_PARAMETER;
      msg.SetStringProp(PR_SENDER_EMAIL_ADDRESS, from.c_str());
      msg.SetStringProp(PR_SENDER_ADDRTYPE, "SMTP");
      msg.SetStringProp(PR_SENDER_NAME, (senderName.empty() ? from : senderName).c_str());
      Check(inner_->SaveChanges(KEEP_OPEN_READWRITE));
    }

    ComPtr<IMAPITable> table;
    Check(inner_->GetRecipientTable(0, table.Out()));
    // The address is read in either form: messages made from Internet mail carry it as UTF-16.
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_EMAIL_ADDRESS, PR_EMAIL_ADDRESS_W, PR_SEND_RICH_INFO}));
    std::string groups[2];  // rich, plain: each address followed by CR LF
    for (ULONG i = 0; i < rows.Count(); ++i) {
      const SRow& row = rows.rows->aRow[i];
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

    CFieldTable* fieldTable = logon->FieldTableFor(inner_.get());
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
    for (int g = 0; g < 2; ++g) {
      if (groups[g].empty()) continue;
      QueueSmtpError result = E_SMTP_UNKNOWN_ERROR;
      std::string errorText;
      Check(logon->WithQueue([&](IIMAPQueue* queue) {
        char* text = nullptr;
        HRESULT hr = queue->SendSmtp(from.c_str(), groups[g].c_str(), texts[g].c_str(), &text, &result);
        CoTaskMemPtr<char> hold(text);
        errorText = text ? text : "";
        return hr;
      }));
      if (result != E_SMTP_NO_ERROR) {
        TraceSend("the SMTP server refused the message: ", errorText);
        return MAPI_E_NETWORK_ERROR;
      }
    }
    return S_OK;
  } catch (const CMAPIException& e) {
    return FAILED(e.hr) ? e.hr : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

// Bodies by message class: groupware items leave as Kolab item messages (header
// "X-Kolab-Type", the account as sender, a text part of one line, the document as
// "<kind>.xml"), meeting messages that are sent as iCalendar, task requests and what has no
// other form as "winmail.dat" with "X-MS-TNEF-Correlator", signed mail as its untouched signed
// entity.
#include <strings.h>

#include "MapiWrapper/MapiNames.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/KolabXmlConverter.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/conversion/MailMAPIInternal.h"
#include "Pelmora/conversion/MeetingICalendar.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace {

struct GroupwareClass {
  const char* messageClass;
  const char* kind;
  bool tnefAfter;
  const char* what;  // for the text part
};
constexpr GroupwareClass kGroupware[] = {{"IPM.Contact", "contact", false, "a contact"},
                                         {"IPM.StickyNote", "note", false, "a note"},
                                         {"IPM.Activity", "journal", false, "a journal entry"},
                                         {"IPM.Task", "task", true, "a task"},
                                         {"IPM.Appointment", "event", true, "an appointment"}};

}  // namespace

void CMailMAPI::TakeIdentityFrom(IMAPIProp* store) {
  if (!store) return;
  IMAPIPropPtr settings(store);
  // One read of the store: every save asks.
  auto tag = [&](LPCWSTR name) { return settings.GetIDFromName(&PS_PUBLIC_STRINGS, name, PT_STRING8, MAPI_CREATE); };
  const ULONG tags[] = {tag(K_IMAP_SENDEREMAIL), tag(K_IMAP_USERNAME), tag(K_IMAP_SERVER), tag(K_IMAP_SENDERNAME)};
  ULONG count = 0;
  CMapiBuffer values = settings.GetProps(&count, {tags[0], tags[1], tags[2], tags[3]});
  const auto* v = static_cast<const SPropValue*>(values.get());
  auto text = [&](ULONG i) -> std::string {
    if (!v || i >= count || v[i].ulPropTag != tags[i] || !v[i].Value.lpszA) return {};
    return v[i].Value.lpszA;
  };
  std::string address = text(0);
  if (address.empty()) {
    address = text(1);
    const std::string server = text(2);
    if (!address.empty() && address.find('@') == std::string::npos && !server.empty()) address += "@" + server;
  }
  identityAddress = address;
  identityName = AnsiToUtf8(text(3));
}

// The whole item as "winmail.dat". An item without entry ID, or one the codec cannot write,
// throws: the export then fails rather than leave the server with an empty message. An
// embedded message has no entry ID of its own; its search key, if any, correlates it.
void CMailMAPI::WriteTnefSection(const IMessagePtr& message, mail::Message& out, IAddrBook* addressBook) {
  CMapiBinary entryId;
  HRESULT hr = S_OK;
  message.TryGetBinaryProp(entryId, PR_ENTRYID, hr);
  if (FAILED(hr) || entryId.cb == 0) {
    if (depth_ == 0) throw CMAPIException(MAPI_E_INVALID_ENTRYID, "CMailMAPI::WriteBodyParts");
    hr = S_OK;
    message.TryGetBinaryProp(entryId, PR_SEARCH_KEY, hr);
    if (FAILED(hr)) entryId = CMapiBinary();
  }
  if (entryId.cb > 0) out.mimeMessage().headers().setFieldBody("X-MS-TNEF-Correlator", entryId.ToHexString());
  std::shared_ptr<const mimepp::MemoryFile> bytes;
  CheckHr(EncodeTNEF(message, addressBook, bytes));
  mail::Attachment tnef;
  tnef.mediaType("application", "ms-tnef");
  tnef.fileName("winmail.dat");
  tnef.content(std::move(bytes));
  out.attachments().add(std::move(tnef));
}

int CMailMAPI::WriteBodyParts(const std::string& messageClass, const IMessagePtr& message, mail::Message& out,
                              IAddrBook* addressBook, BOOL forSending) {
  if (forceTnef) {
    WriteTnefSection(message, out, addressBook);
    return 1;
  }
  for (const GroupwareClass& g : kGroupware) {
    if (!AsciiEqualNoCase(messageClass, g.messageClass)) continue;
    std::string identifier;
    CMapiBinary searchKey;
    HRESULT hr = S_OK;
    message.TryGetBinaryProp(searchKey, PR_SEARCH_KEY, hr);
    if (SUCCEEDED(hr)) identifier = BinToDisplayString(searchKey.cb, searchKey.lpb);

    std::string document;
    try {
      document = CKolabXmlConverter(message, fieldTable, addressBook).WriteKolabXml();
    } catch (const CMAPIException& e) {
      e.Trace("CMailMAPI::WriteBodyParts");
      document.clear();
    }
    if (document.empty()) {
      TraceToServerWindow(std::string("WriteBodyParts: no document for a ") + g.kind + "; TNEF carries it");
      WriteTnefSection(message, out, addressBook);
      return 1;
    }
    mail::Attachment xml;
    xml.mediaType("application", std::string("x-vnd.kolab.") + g.kind);
    xml.fileName(std::string(g.kind) + ".xml");
    xml.description(g.kind);
    xml.transferEncoding = 81;
    xml.content(document);
    out.mimeMessage().headers().setFieldBody("X-Kolab-Type", std::string("application/x-vnd.kolab.") + g.kind);
    out.subject(mail::Text(identifier, "us-ascii"));
    // As other Kolab clients write it: from the account, with a line for mail programs.
    if (!identityAddress.empty()) out.originator(mail::Address(identityAddress, identityName, "UTF-8"));
    out.memoText(mail::Text(std::string("This is a Kolab groupware item (") + g.what +
                                "); a client that reads Kolab items shows it as such.\r\n",
                            "us-ascii"));
    out.attachments().add(std::move(xml));
    if (g.tnefAfter) {
      // The document carries the item; a copy in TNEF is added when one can be made.
      try {
        WriteTnefSection(message, out, addressBook);
      } catch (const CMAPIException& e) {
        e.Trace("CMailMAPI::WriteBodyParts");
      }
    }
    return 1;
  }
  if (AsciiEqualNoCase(messageClass, "IPM.TaskRequest")) {
    forceTnef = 1;
    WriteTnefSection(message, out, addressBook);
    return 1;
  }
  if (AsciiEqualNoCase(messageClass, "IPM.Note.SMIME.MultipartSigned"))
    return WriteSignedBody(message, out, addressBook);

  std::string method;
  std::string calendar = BuildMeetingICalendar(message, method);
  if (calendar.empty()) return 0;
  if (!forSending) {
    WriteTnefSection(message, out, addressBook);
    return 1;
  }
  out.mimeMessage().headers().setFieldBody("Content-Type", "text/calendar;METHOD=" + method + ";charset=\"UTF-8\"");
  out.memoText(mail::Text(calendar, "UTF-8"));
  out.memoTextEncoding = 66;
  return 1;
}

int CMailMAPI::WriteSignedBody(const IMessagePtr& message, mail::Message& out, IAddrBook* /*addressBook*/) {
  ComPtr<IMAPITable> table;
  CheckHr(message->GetAttachmentTable(0, table.Out()));
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_MIME_TAG, PR_ATTACH_SIZE, PR_ATTACH_METHOD}));
  for (ULONG i = 0; i < rows.Count(); ++i) {
    CMapiBuffer tag = rows.GetCell(i, 1);
    if (tag.type() != PT_STRING8 || !tag->Value.lpszA) continue;
    std::string mime = tag->Value.lpszA;
    if (!AsciiEqualNoCase(mime, "multipart/signed") && !AsciiEqualNoCase(mime, "multipart/encrypted")) continue;
    CMapiBuffer num = rows.GetCell(i, 0);
    if (num.type() != PT_LONG) continue;
    // A signed part that cannot be read fails the export: without it the message is empty.
    ComPtr<IAttach> attach;
    CheckHr(message->OpenAttach(static_cast<ULONG>(num->Value.l), nullptr, MAPI_BEST_ACCESS, attach.Out()));
    out.rawBody = mailmapi_detail::ReadAttachmentBytes(attach.get());
    out.isRawBody = true;
  }
  return 1;
}

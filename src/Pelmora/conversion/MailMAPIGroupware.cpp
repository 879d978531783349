// Groupware item import: a contact, appointment, task, note or journal entry arrives as a
// message whose "application/x-vnd.kolab.<kind>" attachment holds the item's document. The
// document is read into the message; a contact's derived fields are filled in. Messages
// that are no groupware item have S/MIME marked here and go on to the mail import.
#include <strings.h>

#include <cctype>
#include <memory>

#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/ContactNames.h"
#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/KolabXmlConverter.h"
#include "Pelmora/conversion/LidProps.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/ascii.h"

namespace {

bool IsGroupwareWord(const std::string& word) {
  static const char* const kWords[] = {"contact", "stickynote", "journal", "task", "activity", "appointment"};
  for (const char* w : kWords)
    if (word == w) return true;
  return false;
}

bool IsItemDocument(const mail::Attachment& a) {
  if (!AsciiEqualNoCase(a.type(), "application")) return false;
  static const char* const kSubtypes[] = {"x-vnd.kolab.contact", "x-vnd.kolab.note", "x-vnd.kolab.task",
                                          "x-vnd.kolab.event", "x-vnd.kolab.journal"};
  for (const char* s : kSubtypes)
    if (AsciiEqualNoCase(a.subtype(), s)) return true;
  return false;
}

// The contact's texts are wide in the store; these read and write them as UTF-8.
ULONG AddressLid(const IMessagePtr& message, LONG id) {
  return message.GetIDFromName(&PSETID_Address, id, PT_UNICODE, MAPI_CREATE);
}

std::string ReadText(const IMessagePtr& message, ULONG tag) {
  return ReadItemText(message.GetMapiProp(), CHANGE_PROP_TYPE(tag, PT_UNICODE));
}

void WriteText(const IMessagePtr& message, ULONG tag, const std::string& utf8) {
  CheckHr(WriteItemText(message.GetMapiProp(), tag, utf8));
}

struct AddressFields {
  ULONG street, postalCode, city, state, country;
};

// Writes the formatted block of one address and, when it is the mailing address, copies it
// into the mailing fields.
void CompleteAddress(const IMessagePtr& message, const AddressFields& fields, LONG formattedLid, bool mailing) {
  std::string street = ReadText(message, fields.street);
  std::string postalCode = ReadText(message, fields.postalCode);
  std::string city = ReadText(message, fields.city);
  std::string state = ReadText(message, fields.state);
  std::string country = ReadText(message, fields.country);
  std::string block = street + "\r\n" + postalCode + " " + city + " " + state + "\r\n" + country;
  WriteText(message, AddressLid(message, formattedLid), block);
  if (!mailing) return;
  WriteText(message, PR_STREET_ADDRESS, street);
  WriteText(message, PR_POSTAL_CODE, postalCode);
  WriteText(message, PR_LOCALITY, city);
  WriteText(message, PR_STATE_OR_PROVINCE, state);
  WriteText(message, PR_COUNTRY, country);
  WriteText(message, PR_POSTAL_ADDRESS, block);
}

}  // namespace

void CompleteContactAddresses(const IMessagePtr& message) {
  ULONG fileUnder = AddressLid(message, 0x8005);
  std::string given = ReadText(message, PR_GIVEN_NAME);
  std::string middle = ReadText(message, PR_MIDDLE_NAME);
  std::string surname = ReadText(message, PR_SURNAME);
  std::string fileAs = ReadText(message, fileUnder);
  if (fileAs.empty()) {
    fileAs = contact_names::FileAs(given, middle, surname);
    WriteText(message, fileUnder, fileAs);
  }

  // A contact is listed by its subject, which the document does not carry: its full name, as
  // the machine that made it lists it, else the name of its parts; a file-as name made up here
  // would list it under another name than the one it has elsewhere.
  const std::string formatted = contact_names::FullName(given, middle, surname);
  std::string displayName = ReadText(message, PR_DISPLAY_NAME);
  std::string shown = !displayName.empty() ? displayName : !formatted.empty() ? formatted : fileAs;
  if (ReadText(message, PR_SUBJECT).empty() && !shown.empty()) WriteText(message, PR_SUBJECT_W, shown);
  if (displayName.empty() && !shown.empty()) WriteText(message, PR_DISPLAY_NAME_W, shown);

  LONG choice = 0;
  if (!GetLidLongProp(message, PSETID_Address, 0x8022, choice)) choice = 0;

  CompleteAddress(message,
                  {AddressLid(message, 0x8045), AddressLid(message, 0x8048), AddressLid(message, 0x8046),
                   AddressLid(message, 0x8047), AddressLid(message, 0x8049)},
                  0x801B, choice == 2);
  CompleteAddress(message,
                  {PR_OTHER_ADDRESS_STREET, PR_OTHER_ADDRESS_POSTAL_CODE, PR_OTHER_ADDRESS_CITY,
                   PR_OTHER_ADDRESS_STATE_OR_PROVINCE, PR_OTHER_ADDRESS_COUNTRY},
                  0x801C, choice == 3);
  CompleteAddress(message,
                  {PR_HOME_ADDRESS_STREET, PR_HOME_ADDRESS_POSTAL_CODE, PR_HOME_ADDRESS_CITY,
                   PR_HOME_ADDRESS_STATE_OR_PROVINCE, PR_HOME_ADDRESS_COUNTRY},
                  0x801A, choice == 1);
  if (choice == 0) {
    for (ULONG tag : {PR_STREET_ADDRESS, PR_POSTAL_CODE, PR_LOCALITY, PR_STATE_OR_PROVINCE, PR_COUNTRY,
                      PR_POSTAL_ADDRESS})
      WriteText(message, tag, "");
  }
}

namespace {

// The kind's word: "IPF.Contact" and "contact" are both "contact".
std::string KindWord(const std::string& kindText) {
  std::string word = AsciiToLower(kindText);
  size_t dot = word.find('.');
  if (dot != std::string::npos) word = word.substr(dot + 1);
  return word;
}

}  // namespace

bool NamesGroupwareKind(const std::string& kindText) { return IsGroupwareWord(KindWord(kindText)); }

int CMailMAPI::ImportGroupwareItem(const std::string& kindText, const IMessagePtr& message, mail::Message& parsed,
                                   IAddrBook* addressBook) {
  const std::string word = KindWord(kindText);
  mail::AttachmentList& attachments = parsed.attachments();
  if (!IsGroupwareWord(word)) {
    if (parsed.isRawBody) {
      IMessagePtr writer(message);
      writer.SetStringProp(PR_MESSAGE_CLASS, "IPM.Note.SMIME.MultipartSigned");
      for (int i = 0; i < attachments.count();) {
        mail::Attachment* a = attachments.get(i);
        if (AsciiEqualNoCase(a->type(), "multipart") &&
            (AsciiEqualNoCase(a->subtype(), "signed") || AsciiEqualNoCase(a->subtype(), "encrypted"))) {
          std::string tag = a->type() + "/" + a->subtype();
          CheckHr(writer.AddBinaryAttachment(a->content().data(), static_cast<ULONG>(a->content().size()), "",
                                             nullptr, tag.c_str()));
          std::unique_ptr<mail::Attachment> consumed(a);
          attachments.remove(i);
          continue;
        }
        ++i;
      }
    }
    return 0;
  }

  for (int i = 0; i < attachments.count(); ++i) {
    mail::Attachment* a = attachments.get(i);
    if (!IsItemDocument(*a)) continue;
    std::string document(a->content().c_str());
    // A document that cannot be read fails the import: a half-read item saved as if it had
    // arrived would later be uploaded over the server's copy.
    CKolabXmlConverter reader(message, fieldTable, addressBook);
    int read = reader.ReadKolabXml(document.c_str());
    if (read != 0) {
      TraceToServerWindow("ImportGroupwareItem: the item's document cannot be read");
      throw CMAPIException(MAPI_E_CORRUPT_DATA, "CMailMAPI::ImportGroupwareItem");
    }
    if (reader.keptPartsDropped)
      TraceToServerWindow("ImportGroupwareItem: parts of another client's document beyond " +
                          std::to_string(CKolabXmlConverter::kKeptPartsMax) + " bytes are not kept");
    std::unique_ptr<mail::Attachment> consumed(a);
    attachments.remove(i);
    if (word == "contact") CompleteContactAddresses(message);
    return 1;
  }
  return 1;
}

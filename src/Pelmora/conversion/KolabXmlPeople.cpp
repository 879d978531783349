// The coded parts of a Kolab XML document that are about people: a contact's three e-mail
// slots, and the attendees and organizer of an appointment or task.
//
// Other clients write and read the format's "smtp-address" child for attendees and the
// organizer, and the words "true"/"false" for "request-response"; both forms are read. Each
// attendee's "request-response" is kept on its recipient row (PR_RESPONSE_REQUESTED), and an
// organizer who does not attend has a row of its own, so that both are written back as read. The
// contact's "email" elements carry, besides "smtp-address" and "display-name", the address
// type, the display text and the slot number, which other readers skip.
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/KolabXmlConverter.h"
#include "Pelmora/conversion/KolabXmlNodes.h"
#include "Pelmora/conversion/PropertySets.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"

using namespace kolab_xml;

namespace {

// Slot 1's properties in PSETID_Address; slot n adds 0x10 * (n - 1).
constexpr LONG kEmailDisplayName = 0x8080;
constexpr LONG kEmailAddressType = 0x8082;
constexpr LONG kEmailAddress = 0x8083;
constexpr LONG kEmailDisplayText = 0x8084;
constexpr LONG kEmailEntryId = 0x8085;
constexpr LONG kEmailList = 0x8028;       // PT_MV_LONG: slot indices in use
constexpr LONG kEmailArrayType = 0x8029;  // PT_LONG: bit mask of slots in use

// PR_RECIPIENT_FLAGS and PR_RECIPIENT_TRACKSTATUS values of attendee rows.
constexpr LONG kRecipSendable = 0x1;
constexpr LONG kRecipOrganizer = 0x2;
constexpr LONG kRespOrganized = 1;

struct RoleWord {
  LONG value;
  const char* word;
};
constexpr RoleWord kRoles[] = {{1, "required"}, {2, "optional"}, {3, "resource"}};
constexpr RoleWord kStatuses[] = {{0, "none"}, {2, "tentative"}, {3, "accepted"}, {4, "declined"}};

template <size_t N>
const char* WordOf(const RoleWord (&table)[N], LONG v) {
  for (const auto& r : table)
    if (r.value == v) return r.word;
  return nullptr;
}
template <size_t N>
bool ValueOf(const RoleWord (&table)[N], const std::string& word, LONG& out) {
  for (const auto& r : table)
    if (AsciiEqualNoCase(word, r.word)) {
      out = r.value;
      return true;
    }
  return false;
}

// "1" unless the address's entry says it takes no rich text.
std::string RichTextOf(IAddrBook* book, const CMapiBuffer& entryId) {
  if (!book || entryId.type() != PT_BINARY) return "1";
  ULONG type = 0;
  IUnknown* unknown = nullptr;
  if (FAILED(book->OpenEntry(entryId->Value.bin.cb, reinterpret_cast<LPENTRYID>(entryId->Value.bin.lpb), nullptr,
                             MAPI_BEST_ACCESS, &type, &unknown)) ||
      !unknown)
    return "1";
  ComPtr<IUnknown> hold = ComPtr<IUnknown>::Attach(unknown);
  IMAPIProp* prop = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(&prop))) || !prop) return "1";
  ComPtr<IMAPIProp> propHold = ComPtr<IMAPIProp>::Attach(prop);
  CMapiBuffer rich = ReadItemProp(prop, PR_SEND_RICH_INFO);
  return rich.type() == PT_BOOLEAN && !rich->Value.b ? "0" : "1";
}

}  // namespace

// --- Contact e-mail slots ----------------------------------------------------------------------

void CKolabXmlConverter::WriteContactEmails(xmlNode* root) {
  IMAPIProp* item = mapiProp.get();
  if (!item) return;
  for (int slot = 1; slot <= 3; ++slot) {
    LONG off = 0x10 * (slot - 1);
    std::string name = ReadItemText(item, NamedTag(PSETID_Address, kEmailDisplayName + off, PT_UNICODE));
    std::string display = ReadItemText(item, NamedTag(PSETID_Address, kEmailDisplayText + off, PT_UNICODE));
    std::string address = ReadItemText(item, NamedTag(PSETID_Address, kEmailAddress + off, PT_UNICODE));
    std::string type = ReadItemText(item, NamedTag(PSETID_Address, kEmailAddressType + off, PT_UNICODE));
    if (address.empty() && name.empty() && display.empty()) continue;
    std::string rich = RichTextOf(addressBook, ReadItemProp(item, NamedTag(PSETID_Address, kEmailEntryId + off, PT_BINARY)));

    std::string entry = std::to_string(slot);
    xmlNode* email = AddElement(root, "email", nullptr);
    auto child = [&](const char* element, const std::string& text) -> xmlNode* {
      if (text.empty()) return nullptr;
      xmlNode* n = AddElement(email, element, text);
      SetAttribute(n, "entry", entry);
      return n;
    };
    child("adress-type", type);
    if (xmlNode* smtp = child("smtp-address", address)) SetAttribute(smtp, "rich-text", rich);
    child("display-name", name);
    child("email-display", display);
  }
}

void CKolabXmlConverter::ReadContactEmails(xmlNode* root, xmlXPathContext* context) {
  if (!root || !root->name) return;
  Result found = Select(context, "/" + std::string(reinterpret_cast<const char*>(root->name)) + "/email");
  const xmlNodeSet* nodes = Nodes(found);
  if (Count(nodes) == 0) return;

  std::deque<EmailRecord> candidates;
  for (int i = 0; i < nodes->nodeNr; ++i) {
    EmailRecord r;
    r.element = nodes->nodeTab[i];
    bool seen = false;
    for (xmlNode* c = nodes->nodeTab[i]->children; c; c = c->next) {
      std::string* field = SameName(c, "adress-type")     ? &r.addressType
                           : SameName(c, "display-name")  ? &r.displayName
                           : SameName(c, "email-display") ? &r.displayText
                           : SameName(c, "smtp-address")  ? &r.address
                                                          : nullptr;
      if (!field) continue;
      seen = true;
      *field = Text(c);
      if (field == &r.address) r.richText = AsciiEqualNoCase(Attribute(c, "rich-text"), "1");
      std::string entry = Attribute(c, "entry");
      if (!entry.empty()) r.entry = static_cast<LONG>(kolab_xml::Number(entry));
    }
    if (!seen) continue;
    if (r.entry != 0)
      candidates.push_front(std::move(r));
    else
      candidates.push_back(std::move(r));
  }

  std::vector<LONG> used;
  LONG mask = 0;
  for (int slot = 1; slot <= 3; ++slot) {
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      if (it->entry != slot && it->entry != 0) continue;
      WriteContactEmailSlot(*it, slot);
      if (it->element) {
        use_.Holds(it->element);
        for (const xmlNode* c = it->element->children; c; c = c->next) {
          if (SameName(c, "smtp-address"))
            use_.Key(c);
          else if (SameName(c, "adress-type") || SameName(c, "display-name") || SameName(c, "email-display"))
            use_.Took(c);
        }
      }
      candidates.erase(it);
      used.push_back(slot - 1);
      mask |= 1 << (slot - 1);
      break;
    }
  }
  IMAPIProp* item = mapiProp.get();
  if (!used.empty()) {
    SPropValue list{NamedTag(PSETID_Address, kEmailList, PT_MV_LONG), 0, {}};
    list.Value.MVl = {static_cast<ULONG>(used.size()), used.data()};
    if (list.ulPropTag) HrSetOneProp(item, &list);
  }
  SPropValue arrayType{NamedTag(PSETID_Address, kEmailArrayType, PT_LONG), 0, {}};
  arrayType.Value.l = mask;
  if (arrayType.ulPropTag) HrSetOneProp(item, &arrayType);
}

void CKolabXmlConverter::WriteContactEmailSlot(const EmailRecord& record, int slot) {
  IMAPIProp* item = mapiProp.get();
  if (!item || slot < 1 || slot > 3) return;
  LONG off = 0x10 * (slot - 1);
  const std::string& name = record.displayName.empty() ? record.address : record.displayName;
  const std::string& display = record.displayText.empty() ? record.address : record.displayText;
  if (!name.empty()) WriteItemText(item, NamedTag(PSETID_Address, kEmailDisplayName + off, PT_UNICODE), name);
  if (!display.empty()) WriteItemText(item, NamedTag(PSETID_Address, kEmailDisplayText + off, PT_UNICODE), display);
  WriteItemText(item, NamedTag(PSETID_Address, kEmailAddress + off, PT_UNICODE), record.address);
  if (record.address.empty()) return;
  // The address type of the document is not taken: what is stored is an SMTP address.
  WriteItemText(item, NamedTag(PSETID_Address, kEmailAddressType + off, PT_UNICODE), "SMTP");
  std::string id;
  if (FAILED(CreateSmtpOneOff(addressBook, name, record.address, record.richText ? 0 : MAPI_SEND_NO_RICH_INFO, id)))
    return;
  SPropValue v{NamedTag(PSETID_Address, kEmailEntryId + off, PT_BINARY), 0, {}};
  v.Value.bin = {static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(id.data())};
  if (v.ulPropTag) HrSetOneProp(item, &v);
}

// --- Attendees and organizer -------------------------------------------------------------------

void CKolabXmlConverter::WriteAttendees(xmlNode* root) {
  if (!message_) return;
  std::unique_ptr<CRecipientArray> recipients;
  try {
    recipients = message_.rawGetRecipients();
  } catch (const CMAPIException&) {
    return;
  }
  if (!recipients) return;
  bool requested = true;
  message_.TryGetBoolProp(PR_RESPONSE_REQUESTED, requested);
  bool organizerWritten = false;
  for (int i = 0; i < recipients->GetSize(); ++i) {
    const CAttendeeInfo& r = *recipients->GetAt(i);
    const std::string& name = r.displayName;
    const std::string& address = r.address;
    // The organizer's row without the sendable flag is an organizer who does not attend.
    if (!((r.flags & kRecipOrganizer) && !(r.flags & kRecipSendable))) {
      xmlNode* attendee = AddElement(root, "attendee", nullptr);
      if (!name.empty()) AddElement(attendee, "display-name", name);
      if (!address.empty()) AddElement(attendee, "smtp-address", address);
      if (const char* role = WordOf(kRoles, r.recipientType)) AddElement(attendee, "role", role);
      if (const char* status = WordOf(kStatuses, r.trackStatus)) AddElement(attendee, "status", status);
      AddElement(attendee, "request-response", r.responseRequested.value_or(requested) ? "true" : "false");
      if (!r.responseTime.empty()) AddElement(attendee, "response-time", r.responseTime);
    }
    if ((r.flags & kRecipOrganizer) && !organizerWritten) {
      organizerWritten = true;
      xmlNode* organizer = AddElement(root, "organizer", nullptr);
      AddElement(organizer, "display-name", name);
      AddElement(organizer, "smtp-address", address);
    }
  }
}

namespace {

// The address element of a person: "smtp-address", or "email" as older documents have it.
const xmlNode* PersonAddressElement(const xmlNode* person) {
  const xmlNode* email = nullptr;
  for (const xmlNode* c = person->children; c; c = c->next) {
    if (SameName(c, "smtp-address")) return c;
    if (SameName(c, "email") && !email) email = c;
  }
  return email;
}

std::string PersonAddress(const xmlNode* person) {
  const xmlNode* address = PersonAddressElement(person);
  return address ? Trimmed(Text(address)) : std::string();
}

const xmlNode* PersonNameElement(const xmlNode* person) {
  for (const xmlNode* c = person->children; c; c = c->next)
    if (SameName(c, "display-name")) return c;
  return nullptr;
}

// "true"/"false" (or "1"/"0" as older documents have it); nothing for another word.
std::optional<bool> BoolWord(const std::string& word) {
  if (AsciiEqualNoCase(word, "true") || word == "1") return true;
  if (AsciiEqualNoCase(word, "false") || word == "0") return false;
  return std::nullopt;
}

}  // namespace

void CKolabXmlConverter::ReadAttendees(const xmlNodeSet* attendees, const xmlNodeSet* organizers) {
  const xmlNode* organizerNode = Count(organizers) == 1 ? organizers->nodeTab[0] : nullptr;
  std::string organizer = organizerNode ? PersonAddress(organizerNode) : std::string();
  bool responseRead = false, organizerAttends = false;
  for (int i = 0; i < Count(attendees); ++i) {
    const xmlNode* node = attendees->nodeTab[i];
    CAttendeeInfo r;
    r.recipientType = 1;
    r.trackStatus = 0;
    r.responseRequested = true;  // the format's default
    r.address = PersonAddress(node);
    const std::string& address = r.address;
    std::vector<const xmlNode*> taken;
    for (const xmlNode* c = node->children; c; c = c->next) {
      if (SameName(c, "display-name")) {
        r.displayName = Text(c);
      } else if (SameName(c, "response-time")) {
        r.responseTime = Trimmed(Text(c));
      } else if (SameName(c, "status")) {
        ValueOf(kStatuses, Trimmed(Text(c)), r.trackStatus);
      } else if (SameName(c, "role")) {
        ValueOf(kRoles, Trimmed(Text(c)), r.recipientType);
      } else if (!SameName(c, "request-response")) {
        continue;
      } else {
        // Each attendee's answer stays with the attendee; the first also sets the item's flag.
        // A word of neither kind means the format's default.
        std::optional<bool> answer = BoolWord(Trimmed(Text(c)));
        if (answer) r.responseRequested = answer;
        if (answer && !responseRead && message_) {
          SPropValue v{PR_RESPONSE_REQUESTED, 0, {}};
          v.Value.b = *answer ? 1 : 0;
          HrSetOneProp(message_.get(), &v);
          responseRead = true;
        }
      }
      taken.push_back(c);
    }
    // Only an address can make an attendee the organizer.
    bool isOrganizer = !address.empty() && AsciiEqualNoCase(address, organizer);
    r.flags = isOrganizer ? kRecipSendable | kRecipOrganizer : kRecipSendable;
    if (!message_ || FAILED(message_.AddSmtpRecipient(addressBook, r))) continue;
    organizerAttends = organizerAttends || isOrganizer;
    use_.Holds(node);
    for (const xmlNode* c : taken) use_.Took(c);
    use_.Key(PersonAddressElement(node));
  }
  if (!organizerNode) return;
  const xmlNode* nameElement = PersonNameElement(organizerNode);
  std::string organizerName = nameElement ? Text(nameElement) : std::string();
  if (!organizerAttends) {
    // An organizer who does not attend is a row of its own that receives nothing.
    if (!message_ || (organizer.empty() && organizerName.empty())) return;
    CAttendeeInfo r;
    r.displayName = organizerName;
    r.address = organizer;
    r.recipientType = MAPI_ORIG;
    r.flags = kRecipOrganizer;
    r.trackStatus = kRespOrganized;
    if (FAILED(message_.AddSmtpRecipient(addressBook, r))) return;
  }
  use_.Holds(organizerNode);
  use_.Took(nameElement);
  use_.Key(PersonAddressElement(organizerNode));
}

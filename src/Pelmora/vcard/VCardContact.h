// Fills an Outlook contact message from one vCard object (a versit tree, VObjectTree.h): the
// standard vCard properties and the vendor extensions X-DRUV-* (and X-ARVO-* telephone types)
// that carry the contact fields vCard has no place for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/vcard/VObjectTree.h"
#include "platform/mapi/mapidefs.h"

// 0 when the contact was filled; E_INVALIDARG when the object's name is not exactly "VCARD";
// -1 (0xFFFFFFFF) without an object. Does not save the message. A failed write of a value
// that the contact cannot do without (a default, a telephone number, the message class ...)
// ends the import with CMAPIException; what was written before stays.
HRESULT ImportVCardContact(CGenMapiPropPtr& message, VObject* vcard, IAddrBook* addressBook);

// The telephone slot 0 to 18 of a TEL property from its parameters; 19 when none applies.
int TelTypeToPhoneSlot(VObject* tel);

struct Iso8601Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  char zone = 'Z';  // 'Z', '+' or '-'
  int offsetHours = 0, offsetMinutes = 0;
};
// The fields of an ISO 8601 date-time in basic or extended form; nullopt when the text does
// not follow the grammar.
std::optional<Iso8601Fields> ParseIso8601(const std::string& text);
// The UTC FILETIME of a date property's text; nullopt when it is no date (or before 1601).
std::optional<FILETIME> VCardDateToFileTime(VObject* property);

// The children of object with that name (without regard to case), in document order.
std::vector<VObject*> CollectVCardProps(VObject* object, const char* name);

// The property's wide value narrowed to 8-bit text: "text" keeps each character up to U+00FF
// as its byte (U+2028 becoming LF and U+2029 CR); "ANSI" converts to the ANSI code page.
// Characters the ANSI code page cannot hold become "?" in both.
std::string VCardText(VObject* property);
std::string VCardAnsi(VObject* property);

// The fields of groupware items by the names of the installation's "fields.ini" (the names
// the Kolab XML map files use), so that a person creates a contact with GivenName=Ann rather
// than with property tags. Each line names a property by tag, by PR_ name, or as a named
// property (a property set and a number or a name), and the type of its value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/PropText.h"
#include "platform/mapi/mapidefs.h"

struct CXmlMaps;

namespace client {

struct ItemField {
  std::string name;    // as fields.ini names it
  ULONG tag = 0;       // with the stored type; the ID is 0 for a named property until resolved
  std::string type;    // the type word of the line ("PT_UNICODE", "PT_DATE", ...)
  bool named = false;
  GUID guid{};
  LONG id = 0;                 // MNID_ID
  std::u16string stringName;   // MNID_STRING when not empty
  // A time that a map file writes beside a date field as the item's own time of that date
  // ("CommonEndDate;TaskDueDate due-date"): a date alone is kept as that day 00:00 UTC, which
  // the server's document carries as the date.
  bool ownTimeOfDate = false;
};

class ItemFields {
 public:
  // Reads the file; ClientError when it cannot be read. Lines that name no property or no
  // known type are left out.
  static ItemFields Load(const std::string& path);
  // The fields file of the installation (the registry value "InstallPath"), with what its
  // map files say of the fields.
  static ItemFields LoadInstalled();

  const ItemField* Find(const std::string& name) const;
  // The field's tag on obj, named properties looked up and created there; with create false,
  // 0 for a named property the store does not know.
  ULONG Resolve(IMAPIProp* obj, const ItemField& field, bool create = true) const;
  // The names of a section ("common", "contact", "event", ...) in the file's order.
  const std::vector<std::string>& Section(const std::string& section) const;
  // Adds the field's value typed as text: a field with a scale of its own a value of its scale
  // (FieldScales.h), PT_DATE a calendar date (the moment the local day begins; a day the zone
  // skipped is none), PT_CUSTOM a date (the same) or a time, a date alone for an own time of a
  // date that day 00:00 UTC, PT_MY_BINARY the text's own bytes, the rest as PropValues. The
  // reason when the text is none of these.
  static std::optional<std::string> AddValue(PropValues& values, ULONG tag, const ItemField& field,
                                             const std::string& text);

  // Marks the own times of dates that the map files name (see ItemField::ownTimeOfDate).
  void NoteOwnTimesOfDates(const CXmlMaps& maps);

  std::map<std::string, ItemField> fields;
  std::map<std::string, std::vector<std::string>> sections;
};

}  // namespace client

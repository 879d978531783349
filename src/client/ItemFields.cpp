/*
 * Loads the installation's fields.ini into a map from field name to ItemField, plus the names of
 * each [section] in file order. ParseLine reads each definition into either a fixed property tag
 * or a named property (a GUID with a number or a string), and StoredType maps its type word to a
 * MAPI type. LoadInstalled then marks date-time fields from the XML map files. For a given MAPI
 * object, Resolve produces the field's tag, and AddValue turns typed text into a value under that
 * tag, chosen by the field's type word.
 */
#include "client/ItemFields.h"

#include <fstream>

#include "MapiWrapper/MapiNames.h"
#include "Pelmora/conversion/LocalDays.h"
#include "Pelmora/conversion/XmlMaps.h"
#include "client/ClientSupport.h"
#include "client/FieldScales.h"
#include "platform/win/codepage.h"
#include "platform/win/path.h"
#include "platform/win/time.h"
#include "settings/Settings.h"

namespace client {

namespace {

// The MAPI type a field's values are stored in; 0 for a type word the client does not know.
ULONG StoredType(const std::string& type) {
  // PT_DATE and PT_CUSTOM are stored as PT_SYSTIME and PT_MY_BINARY as PT_BINARY. The original
  // word is kept in ItemField::type so that AddValue can still tell them apart.
  static const std::map<std::string, ULONG> types = {
      {"PT_UNICODE", PT_UNICODE},   {"PT_STRING8", PT_STRING8},     {"PT_LONG", PT_LONG},
      {"PT_I2", PT_I2},             {"PT_BOOLEAN", PT_BOOLEAN},     {"PT_DOUBLE", PT_DOUBLE},
      {"PT_SYSTIME", PT_SYSTIME},   {"PT_BINARY", PT_BINARY},       {"PT_MV_UNICODE", PT_MV_UNICODE},
      {"PT_MV_STRING8", PT_MV_STRING8}, {"PT_MV_LONG", PT_MV_LONG}, {"PT_DATE", PT_SYSTIME},
      {"PT_CUSTOM", PT_SYSTIME},    {"PT_MY_BINARY", PT_BINARY},
  };
  // Case-sensitive lookup. The 0 for an unknown word makes ParseLine drop the line.
  auto it = types.find(type);
  return it == types.end() ? 0 : it->second;
}

std::optional<ItemField> ParseLine(const std::string& definition) {
  ItemField f;
  std::string where;
  size_t semi = definition.find(';');
  if (semi != std::string::npos) {
    // GUID;&hIIII;TYPE or GUID;"name";TYPE
    size_t second = definition.rfind(';');
    // rfind takes the last semicolon, so with more than two the middle part keeps the extra ones:
    // a quoted string name may contain ';'.
    if (second == semi) return std::nullopt;
    if (!GuidFromString(definition.substr(0, semi), f.guid)) return std::nullopt;
    std::string kind = definition.substr(semi + 1, second - semi - 1);
    f.type = definition.substr(second + 1);
    f.named = true;
    if (kind.size() > 2 && kind.compare(0, 2, "&h") == 0) {
      // "&h8233" gives the number 0x8233.
      f.id = static_cast<LONG>(std::strtol(kind.c_str() + 2, nullptr, 16));
    } else if (kind.size() >= 2 && kind.front() == '"' && kind.back() == '"') {
      // The surrounding quotes are removed and the name is converted to UTF-16 for MNID_STRING.
      f.stringName = Utf8ToUtf16(kind.substr(1, kind.size() - 2));
    } else {
      return std::nullopt;
    }
  } else {
    size_t colon = definition.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    where = definition.substr(0, colon);
    f.type = definition.substr(colon + 1);
    // "&h" plus eight hex digits, for example "&h3001001F", is a tag written in hex and is read
    // without the prefix. Any other text before the colon is passed to ParsePropTag as it stands.
    if (where.size() == 10 && where.compare(0, 2, "&h") == 0) {
      auto tag = ParsePropTag(where.substr(2));
      if (!tag) return std::nullopt;
      f.tag = *tag;
    } else {
      auto tag = ParsePropTag(where);
      if (!tag) return std::nullopt;
      f.tag = *tag;
    }
  }
  ULONG stored = StoredType(f.type);
  if (!stored) return std::nullopt;
  // The type word decides the type bits, replacing whatever the tag carried. A named property's
  // tag is still 0, so it holds only the type until Resolve supplies the ID.
  f.tag = CHANGE_PROP_TYPE(f.tag, stored);
  return f;
}

}  // namespace

ItemFields ItemFields::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ClientError("cannot read the item fields file " + path);
  ItemFields table;
  std::string line, section;
  while (std::getline(in, line)) {
    // Files written with CRLF line ends read the same as LF ones.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // The section name runs from after '[' to ']', or to the end of the line without one. Lines
      // before any header belong to section "".
      section = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // Lines without '=' or with an empty name are skipped, as are lines whose definition fails to
    // parse.
    if (eq == std::string::npos || eq == 0) continue;
    auto field = ParseLine(line.substr(eq + 1));
    if (field) field->name = line.substr(0, eq);
    // When a name repeats, the first definition is kept, and the later line adds nothing to its
    // section either.
    if (field && table.fields.emplace(line.substr(0, eq), *field).second)  // first wins
      table.sections[section].push_back(line.substr(0, eq));
  }
  return table;
}

ItemFields ItemFields::LoadInstalled() {
  std::string folder = GetInstallPath();
  if (folder.empty())
    throw ClientError("the installation folder is not known (registry value InstallPath under HKEY_LOCAL_MACHINE\\" +
                      std::string(kSettingsKey) + ")");
  ItemFields table = Load(PathJoin(folder, "fields.ini"));
  // Without map files no field is marked as an own time of a date.
  if (std::shared_ptr<const CXmlMaps> maps = LoadXmlMaps()) table.NoteOwnTimesOfDates(*maps);
  return table;
}

void ItemFields::NoteOwnTimesOfDates(const CXmlMaps& maps) {
  // Any map entry named after a PT_DATE field flags each of its extra names that is a PT_SYSTIME
  // field.
  for (const auto& [kind, entries] : maps.kindEntries)
    for (const auto& [name, entry] : entries) {
      const ItemField* date = Find(name);
      if (!date || date->type != "PT_DATE") continue;
      for (const std::string& extra : entry.extraNames)
        if (auto own = fields.find(extra); own != fields.end() && own->second.type == "PT_SYSTIME")
          own->second.ownTimeOfDate = true;
    }
}

const ItemField* ItemFields::Find(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

const std::vector<std::string>& ItemFields::Section(const std::string& section) const {
  // A static empty list, so a reference can be returned for an unknown section.
  static const std::vector<std::string> none;
  auto it = sections.find(section);
  return it == sections.end() ? none : it->second;
}

ULONG ItemFields::Resolve(IMAPIProp* obj, const ItemField& field, bool create) const {
  // Fixed tags need no lookup on obj.
  if (!field.named) return field.tag;
  MAPINAMEID name{};
  // Local copies because MAPINAMEID points at non-const data.
  GUID guid = field.guid;
  name.lpguid = &guid;
  std::u16string stringName = field.stringName;
  if (!stringName.empty()) {
    name.ulKind = MNID_STRING;
    name.Kind.lpwstrName = stringName.data();
  } else {
    name.ulKind = MNID_ID;
    name.Kind.lID = field.id;
  }
  LPMAPINAMEID names[] = {&name};
  MapiMem<SPropTagArray> tags;
  HRESULT hr = obj->GetIDsFromNames(1, names, create ? MAPI_CREATE : 0, tags.Out());
  // A lookup that is not allowed to create anything reports any failure or unknown name as 0,
  // where a creating lookup throws.
  if (!create && (FAILED(hr) || !tags || tags->cValues != 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR)) return 0;
  Check(hr, "looking up a named property");
  if (!tags || tags->cValues != 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR)
    throw ClientError("the store has no ID for a named property");
  // The store's ID comes back with its own type bits; they are replaced by the type the fields
  // file gives.
  return CHANGE_PROP_TYPE(tags->aulPropTag[0], PROP_TYPE(field.tag));
}

std::optional<std::string> ItemFields::AddValue(PropValues& values, ULONG tag, const ItemField& field,
                                                const std::string& typed) {
  std::string text = typed;
  // A scaled value is normalised first, so "high" reaches the code below as "2".
  if (std::optional<std::string> refused = TakeScaledValue(field.name, text)) return refused;
  if (field.type == "PT_MY_BINARY") {
    // The text's bytes are stored as they are, without a date or number check.
    values.AddBinary(tag, text);
    return std::nullopt;
  }
  const std::optional<SYSTEMTIME> date = ParseCalendarDate(text);
  if (field.type == "PT_DATE" && !date) return "not a date (YYYY-MM-DD): \"" + text + "\"";
  // PT_CUSTOM text that is not a date skips this branch and reaches values.Add as a time.
  if (date && (field.type == "PT_DATE" || field.type == "PT_CUSTOM")) {
    // The same moment the conversion gives the date on every other machine.
    const std::optional<FILETIME> start = LocalDayStart(*date);
    if (!start) return "not a date of this time zone: \"" + text + "\"";
    // A day the clocks skipped altogether begins where the next one does: no item holds it here.
    const std::optional<SYSTEMTIME> back = LocalDateOf(*start);
    // Converting the day's start back must land on the same date. If not, the zone skipped that
    // day, and the start found belongs to the following day.
    if (!back || back->wDay != date->wDay || back->wMonth != date->wMonth || back->wYear != date->wYear)
      return text + " is a day that the local time zone skipped (its clocks went from the day before to the day "
                    "after): no date here is that day";
    values.AddTime(tag, *start);
    return std::nullopt;
  }
  if (date && field.ownTimeOfDate) {
    FILETIME midnight{};
    // The parsed date is taken as UTC with no zone shift, so it is stored as that day 00:00 UTC.
    SystemTimeToFileTime(&*date, &midnight);
    values.AddTime(tag, midnight);
    return std::nullopt;
  }
  // Any other field type, or date-like text for one, is parsed by PropValues, and its refusal is
  // returned unchanged.
  return values.Add(tag, text);
}

}  // namespace client

/*
 * Reads the field table file into defs, one CFieldDef per definition line, and later gives the
 * named definitions their tags on a store. LoadFieldTable splits the file into lines for
 * ParseFieldLine, which reads either a plain "name=PR_X:type" or "name=&hTAG:type" line or a named
 * "name=guid;id;type" line. A named definition keeps propTag 0 until ResolveNamedFields runs on
 * it.
 */
#include "Pelmora/conversion/FieldTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MapiWrapper/MapiNames.h"
#include "platform/win/codepage.h"

namespace {

struct TypeName {
  const char* name;
  USHORT type;
};

// Names are compared exactly; PT_MV_STRING8 and PT_MV_TSTRING both give 0x101E, and the pseudo
// types give their own values for StoredType to map.
constexpr TypeName kTypeNames[] = {
    {"PT_TSTRING", 0x001E},   {"PT_UNICODE", 0x001F},     {"PT_I2", 0x0002},          {"PT_LONG", 0x0003},
    {"PT_R4", 0x0004},        {"PT_DOUBLE", 0x0005},      {"PT_CURRENCY", 0x0006},    {"PT_APPTIME", 0x0007},
    {"PT_ERROR", 0x000A},     {"PT_BOOLEAN", 0x000B},     {"PT_SYSTIME", 0x0040},     {"PT_BINARY", 0x0102},
    {"PT_MV_I2", 0x1002},     {"PT_MV_LONG", 0x1003},     {"PT_MV_R4", 0x1004},       {"PT_MV_DOUBLE", 0x1005},
    {"PT_MV_CURRENCY", 0x1006}, {"PT_MV_APPTIME", 0x1007}, {"PT_MV_I8", 0x1014},      {"PT_MV_STRING8", 0x101E},
    {"PT_MV_TSTRING", 0x101E}, {"PT_MV_UNICODE", 0x101F},  {"PT_MV_SYSTIME", 0x1040},  {"PT_MV_CLSID", 0x1048},
    {"PT_MV_BINARY", 0x1102}, {"PT_APPEND", PT_APPEND},   {"PT_MY_BINARY", PT_MY_BINARY}, {"PT_DATE", PT_DATE},
    {"PT_CUSTOM", PT_CUSTOM},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// A hexadecimal number as "%x" reads it: leading digits only, 0 without any.
ULONG Hex(std::string_view s) {
  std::string text(s);
  return static_cast<ULONG>(std::strtoul(text.c_str(), nullptr, 16));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX by position; false (guid untouched) when a
// digit is missing or not hexadecimal.
bool ReadGuid(std::string_view s, GUID& guid) {
  // The string positions of the 32 digits: the hyphens at 8, 13, 18 and 23 are skipped, not
  // checked.
  static constexpr int kDigitAt[32] = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                       19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  if (s.size() < 36) return false;
  BYTE nibbles[32];
  for (int k = 0; k < 32; ++k) {
    int d = HexDigit(s[static_cast<size_t>(kDigitAt[k])]);
    if (d < 0) return false;
    nibbles[k] = static_cast<BYTE>(d);
  }
  // Joins nibbles high first: digits "12345678" give Data1 0x12345678.
  auto take = [&](int from, int count) {
    ULONG v = 0;
    for (int k = from; k < from + count; ++k) v = v << 4 | nibbles[k];
    return v;
  };
  guid.Data1 = take(0, 8);
  guid.Data2 = static_cast<USHORT>(take(8, 4));
  guid.Data3 = static_cast<USHORT>(take(12, 4));
  // The last 16 digits give Data4, two per byte, across the hyphen after the fourth group.
  for (int k = 0; k < 8; ++k) guid.Data4[k] = static_cast<BYTE>(take(16 + 2 * k, 2));
  return true;
}

USHORT TypeFromName(std::string_view text) {
  for (const auto& t : kTypeNames)
    if (text == t.name) return t.type;
  // 0 is PT_UNSPECIFIED, also for an empty or misspelt type.
  return 0;
}

ULONG TagFromName(std::string_view name) {
  // g_propTagNames ends with a row whose tag is 0; an unknown name yields tag 0.
  for (const PropTagName* row = g_propTagNames; row->tag != 0; ++row)
    if (name == row->name) return row->tag;
  return 0;
}

}  // namespace

USHORT StoredType(USHORT fieldType) {
  switch (fieldType) {
    case PT_APPEND:
      return PT_STRING8;
    case PT_CUSTOM:
    case PT_DATE:
      return PT_SYSTIME;
    case PT_MY_BINARY:
      return PT_BINARY;
    default:
      return fieldType;
  }
}

int CFieldTable::LoadFieldTable(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return 0;
  // Lines are read in pieces of at most 1022 characters; each piece counts as a line.
  char buf[1023];
  while (std::fgets(buf, sizeof buf, file.get())) {
    std::string_view line(buf);
    // '#' is tested before the line end is cut, so it also skips later pieces of a long line that
    // start with it; an empty line parses nameless and is dropped below.
    if (line.empty() || line.front() == '#') continue;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') continue;
    auto def = std::make_unique<CFieldDef>();
    ParseFieldLine(*def, line);
    // The first definition of a name wins; later ones are dropped.
    if (def->name.empty() || defs.count(def->name)) continue;
    std::string name = def->name;
    defs.emplace(std::move(name), std::move(def));
  }
  // 1 even when the file held no definitions.
  return 1;
}

void CFieldTable::ParseFieldLine(CFieldDef& def, std::string_view line) {
  // Reset first, so every early return leaves a nameless definition that LoadFieldTable drops.
  def = CFieldDef{};
  if (line.find('=') == std::string_view::npos) return;
  std::optional<std::string_view> typePart;
  // The text after the first colon is the type of a plain line; a named line takes its type from
  // its last ';' part instead.
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    typePart = line.substr(colon + 1);
    line = line.substr(0, colon);
  }
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // The name is the first word before '='; e.g. "subject=PR_SUBJECT:PT_TSTRING" gives name
  // "subject", value "PR_SUBJECT" and type 0x001E.
  std::string_view before = SkipBlanks(line.substr(0, eq));
  std::string_view value = line.substr(eq + 1);
  size_t wordEnd = 0;
  while (wordEnd < before.size() && !IsBlank(before[wordEnd])) ++wordEnd;
  def.name = std::string(before.substr(0, wordEnd));

  std::string_view typeText;
  if (value.find(';') != std::string_view::npos) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
      size_t semi = value.find(';', from);
      parts.push_back(value.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
      if (semi == std::string_view::npos) break;
      from = semi + 1;
    }
    // When the GUID does not read it stays all zero, so the definition counts as plain, with tag
    // 0.
    ReadGuid(SkipBlanks(parts[0]), def.guid);
    if (parts.size() >= 3) {
      std::string_view id = SkipBlanks(parts[1]);
      if (!id.empty() && id.front() == '"') {
        id.remove_prefix(1);
        def.stringName = AnsiToUtf16(id.substr(0, id.find('"')));
      } else if (id.size() > 2) {
        def.namedId = static_cast<LONG>(Hex(id.substr(2)));
      }
    }
    typeText = SkipBlanks(parts.back());
  } else {
    if (value.starts_with("PR_"))
      def.propTag = TagFromName(value);
    else if (value.starts_with("&h") || value.starts_with("&H"))
      def.propTag = Hex(value.substr(2));
    if (!typePart) return;
    typeText = SkipBlanks(*typePart);
  }
  def.type = TypeFromName(typeText);
}

void CFieldTable::ResolveNamedFields(const CGenMapiPropPtr& prop) {
  for (auto& [name, def] : defs) {
    if (!def->IsNamed()) continue;
    // IDs are asked for under the stored type, so a PT_DATE field asks for PT_SYSTIME.
    USHORT lookup = StoredType(def->type);
    if (!def->stringName.empty()) {
      ULONG tag = prop.GetIDFromName(&def->guid, def->stringName.c_str(), lookup, 0);
      // A name the store does not know yet comes back with another type: no usable tag.
      def->propTag = PROP_TYPE(tag) == lookup ? tag : 0;
    } else {
      try {
        // A numeric ID is created when new; a failure only leaves this definition untagged.
        def->propTag = prop.GetIDFromName(&def->guid, def->namedId, lookup, MAPI_CREATE);
      } catch (const CMAPIException&) {
        def->propTag = 0;
      }
    }
  }
}

const CFieldDef* CFieldTable::FindField(std::string_view name) const {
  // std::less<> lets the string_view be compared without building a string.
  auto it = defs.find(name);
  return it == defs.end() ? nullptr : it->second.get();
}

// The field table: for each field name of the Kolab XML map files, the property that holds the
// value and the value type that selects its text form. Read from the installation's
// "fields.ini" when a logon first converts an item; named properties are then resolved on that
// logon's store, and afterwards the table is only read, from any thread.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapidefs.h"

// Pseudo types that exist only in the field table (see CPropValueConverter).
constexpr USHORT PT_APPEND = 0x4711;     // stored as PT_STRING8, appended after ";"
constexpr USHORT PT_MY_BINARY = 0x4712;  // stored as PT_BINARY, the text's own bytes
constexpr USHORT PT_DATE = 0x4713;       // stored as PT_SYSTIME, a local calendar date
constexpr USHORT PT_CUSTOM = 0x4714;     // stored as PT_SYSTIME, appointment start or end

struct CFieldDef {
  std::string name;
  ULONG propTag = 0;  // 0 when no property was found
  LONG namedId = 0;   // MNID_ID of a named property
  USHORT type = 0;    // PT_UNSPECIFIED when the line names no known type
  GUID guid{};        // all zero for a plain property
  std::u16string stringName;  // MNID_STRING of a named property

  bool IsNamed() const { return guid != GUID_NULL; }
};

class CFieldTable {
 public:
  CFieldTable() = default;
  CFieldTable(const CFieldTable&) = delete;
  CFieldTable& operator=(const CFieldTable&) = delete;
  virtual ~CFieldTable() = default;

  // Reads the file's definitions; 1 when it could be opened, 0 when not (table unchanged).
  int LoadFieldTable(const std::string& path);
  // Fills def from one definition line (without its line end).
  static void ParseFieldLine(CFieldDef& def, std::string_view line);
  // Sets the tag of every named definition on prop's store: numeric IDs are created when new
  // (a failure leaves the tag 0), string names are only looked up (an unknown one leaves the
  // tag 0; a failing look-up throws CMAPIException).
  void ResolveNamedFields(const CGenMapiPropPtr& prop);
  // The definition of exactly this name, or null.
  const CFieldDef* FindField(std::string_view name) const;

  // Ordered byte by byte, so names are case-sensitive.
  std::map<std::string, std::unique_ptr<CFieldDef>, std::less<>> defs;
};

// The value type under which a field's property is stored: the pseudo types' MAPI types,
// every other type itself.
USHORT StoredType(USHORT fieldType);

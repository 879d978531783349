// Property tags and values as a person types and reads them.
//
// A tag is a PR_ name of the published table ("PR_SUBJECT") or eight hexadecimal digits with
// or without "0x" ("0x0037001E"). A value is typed as text in the form of its type:
//   PT_STRING8, PT_UNICODE   the text (PT_STRING8 must fit the ANSI code page)
//   PT_LONG, PT_I2, PT_I8    a decimal number or 0x and hexadecimal digits
//   PT_BOOLEAN               true/false, yes/no, 1/0
//   PT_DOUBLE, PT_R4         a finite decimal number
//   PT_SYSTIME               YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], local time unless it ends in Z
//                            or an offset from UTC (+01:00, -00:44:30)
//   PT_BINARY                hexadecimal digits
//   PT_MV_*                  the elements separated by commas (PT_MV_STRING8, PT_MV_UNICODE,
//                            PT_MV_LONG)
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/mapi/mapidefs.h"

namespace client {

std::optional<ULONG> ParsePropTag(const std::string& text);
// The PR_ name of a tag, else its eight hexadecimal digits.
std::string PropTagName(ULONG tag);

// Property values built from texts, with storage of their own that stays where it is for the
// object's life. Values marked secret are wiped when the object goes.
class PropValues {
 public:
  PropValues() = default;
  PropValues(const PropValues&) = delete;
  PropValues& operator=(const PropValues&) = delete;
  ~PropValues();

  // Adds tag with the value typed as text; the reason when the text does not fit the type.
  std::optional<std::string> Add(ULONG tag, const std::string& text, bool secret = false);
  void AddString(ULONG tag, const std::string& utf8);  // PT_STRING8 or PT_UNICODE by the tag
  void AddLong(ULONG tag, LONG value);
  void AddBool(ULONG tag, bool value);
  void AddBinary(ULONG tag, const std::string& bytes);
  void AddTime(ULONG tag, const FILETIME& time);

  ULONG Count() const { return static_cast<ULONG>(values_.size()); }
  LPSPropValue Data() { return values_.data(); }
  bool Has(ULONG tag) const;

 private:
  char* Keep(std::string bytes, bool secret = false);

  std::vector<SPropValue> values_;
  std::deque<std::string> bytes_;
  std::deque<std::vector<LPVOID>> arrays_;
  std::vector<std::string*> secrets_;
};

// A value as show prints it. Binary values longer than limit bytes are cut ("... (N bytes)").
std::string FormatPropValue(const SPropValue& value, size_t limit = 64);

// YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM[:SS]|-HH:MM[:SS]]: local time unless Z or an offset; a date
// alone is local midnight.
std::optional<FILETIME> ParseTime(const std::string& text);
// UTC: 2031-03-04T08:00:00Z.
std::string FormatTime(const FILETIME& utc);
// The local time with the offset of its zone then, as ParseTime reads it back:
// 2031-03-04T09:00:00+01:00 (-00:44:30 where the offset had seconds).
std::string FormatLocalTime(const FILETIME& utc);

}  // namespace client

/*
 * Converts between MAPI property tags and values and the text a person types or reads, the forms
 * listed in the header. ParsePropTag and PropTagName go between tags and names or hexadecimal
 * digits; ParseTime, FormatTime and FormatLocalTime go between text and FILETIME. PropValues::Add
 * parses text by the tag's type into an SPropValue, and its pointers lead into strings and arrays
 * the object keeps, so Data() stays valid while the object lives. FormatPropValue goes the other
 * way for display.
 */
#include "client/PropText.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "MapiWrapper/MapiNames.h"
#include "client/ClientSupport.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace client {

namespace {

// Only spaces and tabs are stripped; a text of nothing else gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Blank text gives no elements, but every comma otherwise splits, so "a,,b" gives three elements
// with an empty middle one and "a," gives "a" and "".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  if (Trim(text).empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The text must be whole after trimming: a decimal number, or "0x" then hexadecimal digits; the
// result must then lie in min..max. "0x" alone is too short to count as hexadecimal and fails as a
// decimal.
std::optional<long long> ParseInteger(const std::string& text, long long min, long long max) {
  std::string t = Trim(text);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v;
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  if (hex) {
    unsigned long long u = std::strtoull(t.c_str() + 2, &end, 16);
    // Hexadecimal digits are a bit pattern: 0xFFFFFFFF is the 32-bit -1.
    if (max == 0x7FFFFFFFLL && u <= 0xFFFFFFFFULL)
      v = static_cast<LONG>(static_cast<ULONG>(u));
    else if (max == 0x7FFFLL && u <= 0xFFFFULL)
      v = static_cast<short>(static_cast<unsigned short>(u));
    else
      v = static_cast<long long>(u);
  } else {
    // An overflowing decimal sets errno to ERANGE, which the check below turns into no value.
    v = std::strtoll(t.c_str(), &end, 10);
  }
  // A text with trailing characters such as "12abc" leaves end on 'a' and is refused. For a 16-bit
  // range, "0xFFFF" gave -1 above and passes, while "0x10000" stays 65536 and fails max.
  if (errno || !end || *end || v < min || v > max) return std::nullopt;
  return v;
}

// Matched without regard to case after trimming, so " Yes " is true; any other word gives no
// value.
std::optional<bool> ParseBool(const std::string& text) {
  std::string t = Trim(text);
  for (const char* yes : {"true", "yes", "1", "on"})
    if (AsciiEqualNoCase(t, yes)) return true;
  for (const char* no : {"false", "no", "0", "off"})
    if (AsciiEqualNoCase(t, no)) return false;
  return std::nullopt;
}

}  // namespace

// A PR_ prefix (any case) means a name from the table, which ends at a row with tag 0. An exact
// spelling is preferred over a match that differs only in case. No trimming is done here.
std::optional<ULONG> ParsePropTag(const std::string& text) {
  if (text.size() > 3 && AsciiEqualNoCase(text.substr(0, 3), "PR_")) {
    for (const ::PropTagName* row = g_propTagNames; row->tag; ++row)
      if (text == row->name) return row->tag;
    for (const ::PropTagName* row = g_propTagNames; row->tag; ++row)
      if (AsciiEqualNoCase(text, row->name)) return row->tag;
    return std::nullopt;
  }
  std::string hex = text;
  // Otherwise exactly eight hexadecimal digits must remain, so "0x37001E" is refused for being six
  // digits long.
  if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex = hex.substr(2);
  if (hex.size() != 8) return std::nullopt;
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  ULONG tag = static_cast<ULONG>(std::strtoul(hex.c_str(), nullptr, 16));
  // A property ID of 0 is refused, so "0x0000001E" gives no tag.
  if (PROP_ID(tag) == 0) return std::nullopt;
  return tag;
}

std::string PropTagName(ULONG tag) {
  std::string name = GetPropTagName(tag);
  if (name.rfind("PR_", 0) == 0) return name;
  // A text read in its wide form goes by the name of the property.
  if (PROP_TYPE(tag) == PT_UNICODE || PROP_TYPE(tag) == PT_MV_UNICODE) {
    name = GetPropTagName(CHANGE_PROP_TYPE(tag, PROP_TYPE(tag) == PT_UNICODE ? PT_STRING8 : PT_MV_STRING8));
    if (name.rfind("PR_", 0) == 0) return name;
  }
  char buf[16];
  // An unnamed tag prints as "0x" and eight uppercase digits, a form ParsePropTag reads back.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(tag));
  return buf;
}

std::optional<FILETIME> ParseTime(const std::string& text) {
  std::string t = Trim(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  // The date must take exactly ten characters, so "2031-3-4" (eight) is refused.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return std::nullopt;
  std::string rest = t.substr(10);
  bool utc = false;
  long offset = 0;  // seconds east of UTC that the text gives
  if (!rest.empty() && rest.back() == 'Z') {
    utc = true;
    rest.pop_back();
  } else if (const size_t sign = rest.find_last_of("+-"); sign != std::string::npos && sign > 0) {
    int oh = 0, om = 0, os = 0, n = 0;
    const std::string zone = rest.substr(sign + 1);
    const bool read = (std::sscanf(zone.c_str(), "%2d:%2d:%2d%n", &oh, &om, &os, &n) == 3 ||
                       std::sscanf(zone.c_str(), "%2d:%2d%n", &oh, &om, &n) == 2) &&
                      static_cast<size_t>(n) == zone.size() && oh <= 23 && om <= 59 && os <= 59;
    if (!read) return std::nullopt;
    // The offset is seconds east of UTC. For "2031-03-04T09:00+01:00" the zone is "01:00", the
    // offset is 3600 and rest becomes "T09:00".
    offset = (rest[sign] == '-' ? -1 : 1) * (oh * 3600L + om * 60L + os);
    utc = true;
    rest.resize(sign);
  }
  if (!rest.empty()) {
    int n = 0;
    if (rest[0] != 'T' && rest[0] != ' ') return std::nullopt;
    // One or two digits each for hour and minute; seconds, when present, must end the text.
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &h, &mi, &n) != 2) return std::nullopt;
    size_t at = 1 + static_cast<size_t>(n);
    if (at < rest.size()) {
      int m = 0;
      if (std::sscanf(rest.c_str() + at, ":%2d%n", &s, &m) != 1 || at + static_cast<size_t>(m) != rest.size())
        return std::nullopt;
    }
  }
  // Days up to 31 are let through here; the month's own length is checked after the conversion
  // below. Years before 1601 cannot be expressed as a FILETIME.
  if (y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide for a local time whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::tm check = tm;
  time_t seconds = utc ? timegm(&tm) : mktime(&tm);
  // A day the month does not have (02-30) comes back as another date.
  if (tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon) return std::nullopt;
  // The offset is taken away to reach UTC: 09:00 at +01:00 gives 08:00Z. 11644473600 is the
  // seconds from 1601 to 1970, and a tick is 100 ns.
  std::int64_t ticks = (static_cast<std::int64_t>(seconds) - offset + 11644473600LL) * 10000000LL;
  return TicksToFileTime(ticks);
}

// The time is printed as it is, marked Z, with no conversion to a zone.
std::string FormatTime(const FILETIME& utc) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&utc, &st)) return "(invalid time)";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

// The zone's offset is found by turning both the UTC time and its local form into FILETIMEs and
// subtracting them: local 09:00 against UTC 08:00 gives 3600 seconds, printed "+01:00"; -2670
// seconds prints "-00:44:30".
std::string FormatLocalTime(const FILETIME& utc) {
  SYSTEMTIME st{}, local{};
  FILETIME whole{}, back{};
  if (!FileTimeToSystemTime(&utc, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &local) ||
      !SystemTimeToFileTime(&st, &whole) || !SystemTimeToFileTime(&local, &back))
    return "(invalid time)";
  const long long offset = (FileTimeToTicks(back) - FileTimeToTicks(whole)) / 10000000LL;
  const long long size = offset < 0 ? -offset : offset;
  char zone[16];
  if (size % 60 != 0)
    std::snprintf(zone, sizeof zone, "%c%02lld:%02lld:%02lld", offset < 0 ? '-' : '+', size / 3600, size / 60 % 60,
                  size % 60);
  else
    std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", offset < 0 ? '-' : '+', size / 3600, size / 60 % 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u%s", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond, zone);
  return buf;
}

// The writes go through a volatile pointer so the compiler cannot drop them as dead stores.
PropValues::~PropValues() {
  for (std::string* s : secrets_) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  }
}

// A deque keeps the addresses of its elements when one is appended, so the pointers handed out
// earlier, and those in secrets_, stay valid.
char* PropValues::Keep(std::string bytes, bool secret) {
  bytes_.push_back(std::move(bytes));
  if (secret) secrets_.push_back(&bytes_.back());
  return bytes_.back().data();
}

// Only the property ID is compared, so a PT_STRING8 and a PT_UNICODE tag of the same ID count as
// the same property.
bool PropValues::Has(ULONG tag) const {
  for (const SPropValue& v : values_)
    if (PROP_ID(v.ulPropTag) == PROP_ID(tag)) return true;
  return false;
}

// Unlike Add, this takes no lost-character flag from the conversion, so it never refuses a text,
// and it never marks a value secret.
void PropValues::AddString(ULONG tag, const std::string& utf8) {
  SPropValue v{};
  v.ulPropTag = tag;
  if (PROP_TYPE(tag) == PT_UNICODE) {
    std::u16string wide = Utf8ToUtf16(utf8);
    // The terminating zero is kept too: size + 1 UTF-16 units, stored as bytes.
    std::string raw(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(char16_t));
    v.Value.lpszW = reinterpret_cast<LPWSTR>(Keep(std::move(raw)));
  } else {
    v.Value.lpszA = Keep(Utf8ToAnsi(utf8));
  }
  values_.push_back(v);
}

void PropValues::AddLong(ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  values_.push_back(v);
}

void PropValues::AddBool(ULONG tag, bool value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.b = value;
  values_.push_back(v);
}

void PropValues::AddBinary(ULONG tag, const std::string& bytes) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.bin.cb = static_cast<ULONG>(bytes.size());
  v.Value.bin.lpb = reinterpret_cast<LPBYTE>(Keep(bytes));
  values_.push_back(v);
}

void PropValues::AddTime(ULONG tag, const FILETIME& time) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.ft = time;
  values_.push_back(v);
}

// On a refused text the reason is returned and nothing is appended to values_, since the append
// comes only after the switch.
std::optional<std::string> PropValues::Add(ULONG tag, const std::string& text, bool secret) {
  SPropValue v{};
  v.ulPropTag = tag;
  switch (PROP_TYPE(tag)) {
    case PT_STRING8: {
      bool lost = false;
      std::string ansi = Utf16ToAnsi(Utf8ToUtf16(text), &lost);
      if (lost) return "the text holds characters that an 8-bit text property cannot keep";
      v.Value.lpszA = Keep(std::move(ansi), secret);
      break;
    }
    case PT_UNICODE: {
      std::u16string wide = Utf8ToUtf16(text);
      std::string raw(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(char16_t));
      v.Value.lpszW = reinterpret_cast<LPWSTR>(Keep(std::move(raw), secret));
      break;
    }
    case PT_LONG: {
      auto n = ParseInteger(text, -2147483648LL, 2147483647LL);
      if (!n) return "not a 32-bit number: \"" + text + "\"";
      v.Value.l = static_cast<LONG>(*n);
      break;
    }
    case PT_I2: {
      auto n = ParseInteger(text, -32768, 32767);
      if (!n) return "not a 16-bit number: \"" + text + "\"";
      v.Value.i = static_cast<short>(*n);
      break;
    }
    case PT_I8: {
      auto n = ParseInteger(text, INT64_MIN, INT64_MAX);
      if (!n) return "not a number: \"" + text + "\"";
      v.Value.li.QuadPart = *n;
      break;
    }
    case PT_BOOLEAN: {
      auto b = ParseBool(text);
      if (!b) return "not true or false: \"" + text + "\"";
      v.Value.b = *b;
      break;
    }
    case PT_DOUBLE:
    case PT_FLOAT: {
      errno = 0;
      char* end = nullptr;
      std::string t = Trim(text);
      double d = std::strtod(t.c_str(), &end);
      // strtod accepts "inf" and "nan"; the finite check below refuses them. A double such as 1e39
      // is finite but becomes infinite as a float, so it is refused for PT_FLOAT.
      if (t.empty() || errno || *end) return "not a number: \"" + text + "\"";
      // No reader of the item, here or on the server, can use a value that is no number.
      const bool finite = PROP_TYPE(tag) == PT_DOUBLE ? std::isfinite(d) : std::isfinite(static_cast<float>(d));
      if (!finite) return "not a finite number: \"" + text + "\"";
      if (PROP_TYPE(tag) == PT_DOUBLE)
        v.Value.dbl = d;
      else
        v.Value.flt = static_cast<float>(d);
      break;
    }
    case PT_SYSTIME: {
      auto ft = ParseTime(text);
      if (!ft) return "not a time (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][Z]): \"" + text + "\"";
      v.Value.ft = *ft;
      break;
    }
    case PT_BINARY: {
      std::string bytes;
      if (!FromHex(Trim(text), bytes)) return "not hexadecimal bytes: \"" + text + "\"";
      v.Value.bin.cb = static_cast<ULONG>(bytes.size());
      v.Value.bin.lpb = reinterpret_cast<LPBYTE>(Keep(std::move(bytes), secret));
      break;
    }
    case PT_MV_STRING8:
    case PT_MV_UNICODE: {
      std::vector<LPVOID> items;
      for (const std::string& item : SplitList(text)) {
        if (PROP_TYPE(tag) == PT_MV_UNICODE) {
          std::u16string wide = Utf8ToUtf16(item);
          items.push_back(Keep(std::string(reinterpret_cast<const char*>(wide.c_str()),
                                           (wide.size() + 1) * sizeof(char16_t))));
        } else {
          bool lost = false;
          std::string ansi = Utf16ToAnsi(Utf8ToUtf16(item), &lost);
          if (lost) return "the text holds characters that an 8-bit text property cannot keep";
          items.push_back(Keep(std::move(ansi)));
        }
      }
      // The count and pointer array are written through the MVszA member for both types; for
      // PT_MV_UNICODE the pointers lead to kept UTF-16 buffers.
      arrays_.push_back(std::move(items));
      v.Value.MVszA.cValues = static_cast<ULONG>(arrays_.back().size());
      v.Value.MVszA.lppszA = reinterpret_cast<LPSTR*>(arrays_.back().data());
      break;
    }
    // The numbers are packed side by side in one kept string. A single bad element refuses the
    // whole list, and blank text gives zero values.
    case PT_MV_LONG: {
      std::string packed;
      for (const std::string& item : SplitList(text)) {
        auto n = ParseInteger(item, -2147483648LL, 2147483647LL);
        if (!n) return "not a list of 32-bit numbers: \"" + text + "\"";
        LONG l = static_cast<LONG>(*n);
        packed.append(reinterpret_cast<const char*>(&l), sizeof l);
      }
      v.Value.MVl.cValues = static_cast<ULONG>(packed.size() / sizeof(LONG));
      v.Value.MVl.lpl = reinterpret_cast<LONG*>(Keep(std::move(packed)));
      break;
    }
    default: return "values of this property type cannot be typed as text";
  }
  values_.push_back(v);
  return std::nullopt;
}

std::string FormatPropValue(const SPropValue& value, size_t limit) {
  char buf[64];
  switch (PROP_TYPE(value.ulPropTag)) {
    case PT_STRING8:
    case PT_UNICODE: return "\"" + TextOf(value) + "\"";
    case PT_LONG:
      // Shown both signed and as its 32-bit pattern: -1 prints "-1 (0xffffffff)".
      std::snprintf(buf, sizeof buf, "%ld (0x%lx)", static_cast<long>(value.Value.l),
                    static_cast<unsigned long>(static_cast<ULONG>(value.Value.l)));
      return buf;
    case PT_I2: return std::to_string(value.Value.i);
    case PT_I8: return std::to_string(value.Value.li.QuadPart);
    case PT_BOOLEAN: return value.Value.b ? "true" : "false";
    case PT_DOUBLE: std::snprintf(buf, sizeof buf, "%g", value.Value.dbl); return buf;
    case PT_FLOAT: std::snprintf(buf, sizeof buf, "%g", static_cast<double>(value.Value.flt)); return buf;
    case PT_SYSTIME: return FormatTime(value.Value.ft);
    case PT_BINARY: {
      std::string bytes = BinaryOf(value);
      // With the default limit of 64, a 100-byte value prints its first 64 bytes, then "... (100
      // bytes)".
      if (bytes.size() <= limit) return ToHex(bytes);
      return ToHex(bytes.substr(0, limit)) + "... (" + std::to_string(bytes.size()) + " bytes)";
    }
    case PT_ERROR: return "(error " + HrText(static_cast<HRESULT>(value.Value.err)) + ")";
    case PT_OBJECT: return "(object)";
    case PT_MV_STRING8:
    case PT_MV_UNICODE: {
      std::string out = "[";
      for (ULONG i = 0; i < value.Value.MVszA.cValues; ++i) out += (i ? ", \"" : "\"") + TextOf(value, i) + "\"";
      return out + "]";
    }
    case PT_MV_LONG: {
      std::string out = "[";
      for (ULONG i = 0; i < value.Value.MVl.cValues; ++i)
        out += (i ? ", " : "") + std::to_string(value.Value.MVl.lpl[i]);
      return out + "]";
    }
    case PT_MV_BINARY: return "(" + std::to_string(value.Value.MVbin.cValues) + " binary values)";
    default:
      // A type not handled above prints only its type number in four hexadecimal digits.
      std::snprintf(buf, sizeof buf, "(a value of type 0x%04lx)", static_cast<unsigned long>(PROP_TYPE(value.ulPropTag)));
      return buf;
  }
}

}  // namespace client

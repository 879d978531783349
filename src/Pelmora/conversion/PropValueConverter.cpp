/*
 * Reads and writes the properties of one MAPI item as texts, with one reader and one writer per
 * value type. Each reader fetches its property through OneProp, which frees the fetched value when
 * it goes out of scope. GetText and SetValue pick the method from the field definition's type, and
 * all of them work on the protected mapiProp. With no item, readers answer empty and SetOne
 * answers MAPI_E_INVALID_PARAMETER. Calendar fields consult the appointment's all-day flag, whose
 * named tag AllDayTag maps on demand, and choose between a local-date form and a UTC form. Free
 * functions map kinds to message classes and build the field table from the install folder.
 */
#include "Pelmora/conversion/PropValueConverter.h"

#include <strings.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "MapiWrapper/MapiNames.h"
#include "Pelmora/conversion/LocalDays.h"
#include "Pelmora/conversion/PropertySets.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"
#include "settings/Settings.h"

namespace {

// The id within PSETID_Appointment that AllDayTag maps to a PT_BOOLEAN tag.
constexpr LONG kAllDayEvent = 0x8215;  // PidLidAppointmentSubType

// One row of the kind/class table. Both lookups walk kKinds in order and answer from the first row
// that matches.
struct KindClass {
  const char* kind;
  const char* messageClass;
};
constexpr KindClass kKinds[] = {
    {"contact", "IPM.Contact"}, {"event", "IPM.Appointment"}, {"journal", "IPM.Activity"},
    {"note", "IPM.StickyNote"}, {"task", "IPM.Task"},
};

// The value of one property, freed when it goes.
class OneProp {
 public:
  // A null object or a zero tag leaves the value null without any call, and so does a failed
  // fetch. Every reader therefore sees such a property as missing.
  OneProp(IMAPIProp* obj, ULONG tag) {
    if (obj && tag && FAILED(HrGetOneProp(obj, tag, &value_))) value_ = nullptr;
  }
  ~OneProp() {
    if (value_) MAPIFreeBuffer(value_);
  }
  // Copying is refused because two copies would free the same buffer twice.
  OneProp(const OneProp&) = delete;
  OneProp& operator=(const OneProp&) = delete;
  // The value when it is there and of this type, else null.
  const SPropValue* As(ULONG type) const {
    // Checks the type in the returned tag. A value whose type differs from the union member the
    // caller means to read is treated as missing.
    return value_ && PROP_TYPE(value_->ulPropTag) == type ? value_ : nullptr;
  }
  const SPropValue* get() const { return value_; }

 private:
  LPSPropValue value_ = nullptr;
};

// The null check gives writers on a converter without an item an error code instead of a call.
HRESULT SetOne(IMAPIProp* obj, SPropValue& v) {
  if (!obj) return MAPI_E_INVALID_PARAMETER;
  return HrSetOneProp(obj, &v);
}

// Formats one long through a printf pattern; a long's decimal text fits the 32-byte buffer.
std::string Format(const char* fmt, long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Pads month and day to two digits and leaves the year unpadded. This is the PT_DATE form, and
// SetDate parses it back.
std::string DateText(const SYSTEMTIME& st) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  return buf;
}

// The items of a blank-terminated list: each item up to the next blank, an empty item (two
// blanks in a row) included; the last item may stand without its blank. Nothing for a text
// that begins with a blank.
std::optional<std::vector<std::string>> BlankItems(const std::string& text) {
  // Callers return early on an empty text; front() needs at least one character.
  if (text.front() == ' ') return std::nullopt;
  std::vector<std::string> items;
  size_t from = 0;
  // Example: "1 2 " gives {"1","2"}, because after the last blank from reaches size and no empty
  // item is added. "1  2" gives {"1","","2"}.
  while (from < text.size()) {
    size_t blank = text.find(' ', from);
    if (blank == std::string::npos) {
      items.push_back(text.substr(from));
      break;
    }
    items.push_back(text.substr(from, blank - from));
    from = blank + 1;
  }
  return items;
}

// The values of a ";"-terminated list: empty values are skipped, a ";" at the very start
// ends the list at once, and a last value without its ";" still counts.
std::vector<std::string> SemicolonValues(const std::string& text) {
  std::vector<std::string> values;
  // Example: "a;;b;" gives {"a","b"}, and ";a" gives nothing.
  if (!text.empty() && text.front() == ';') return values;
  size_t from = 0;
  while (from < text.size()) {
    size_t semi = text.find(';', from);
    std::string value = text.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
    if (!value.empty()) values.push_back(std::move(value));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  return values;
}

std::string HexOf(const SBinary& b) { return BinToHexString(b.cb, b.lpb); }

}  // namespace

// --- Reading -----------------------------------------------------------------------------------

std::string CPropValueConverter::GetBoolText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  return v.As(PT_BOOLEAN) ? Format("%ld", v.get()->Value.b) : std::string();
}

std::string CPropValueConverter::GetLongText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  return v.As(PT_LONG) ? Format("%ld", v.get()->Value.l) : std::string();
}

std::string CPropValueConverter::GetDoubleText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  if (!v.As(PT_DOUBLE)) return {};
  // To the nearest hundredth: 0.29 is held as 0.28999..., which truncated would lose one.
  double scaled = std::round(v.get()->Value.dbl * 100);
  // Values no int holds have no text.
  if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) return {};
  // The range check makes the cast exact. A NaN fails both comparisons, so it also reads as empty.
  return Format("%ld", static_cast<long>(scaled));
}

std::string CPropValueConverter::GetStringText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  return v.As(PT_STRING8) ? std::string(v.get()->Value.lpszA) : std::string();
}

std::string CPropValueConverter::GetUnicodeText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  // An 8-bit value, as a tag carrying PT_STRING8 returns, goes through AnsiToUtf8, so the result
  // is UTF-8 either way.
  if (const SPropValue* w = v.As(PT_UNICODE)) return Utf16ToUtf8(w->Value.lpszW);
  if (const SPropValue* a = v.As(PT_STRING8)) return AnsiToUtf8(a->Value.lpszA);
  return {};
}

std::string CPropValueConverter::GetSysTimeText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  std::string text;
  if (v.As(PT_SYSTIME)) FileTimeToText(v.get(), text);
  return text;
}

std::string CPropValueConverter::GetBinaryText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  return v.As(PT_BINARY) ? HexOf(v.get()->Value.bin) : std::string();
}

std::string CPropValueConverter::GetRawBinaryText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  return v.As(PT_BINARY) ? BinToDisplayString(v.get()->Value.bin.cb, v.get()->Value.bin.lpb) : std::string();
}

std::string CPropValueConverter::GetMvLongText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  std::string text;
  if (const SPropValue* p = v.As(PT_MV_LONG))
    for (ULONG k = 0; k < p->Value.MVl.cValues; ++k) text += Format("%ld", p->Value.MVl.lpl[k]) + ' ';
  return text;
}

std::string CPropValueConverter::GetMvBinaryText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  std::string text;
  if (const SPropValue* p = v.As(PT_MV_BINARY))
    for (ULONG k = 0; k < p->Value.MVbin.cValues; ++k) text += HexOf(p->Value.MVbin.lpbin[k]) + ' ';
  return text;
}

std::string CPropValueConverter::GetMvStringText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  std::string text;
  if (const SPropValue* p = v.As(PT_MV_STRING8))
    for (ULONG k = 0; k < p->Value.MVszA.cValues; ++k) text += std::string(p->Value.MVszA.lppszA[k]) + ';';
  return text;
}

std::string CPropValueConverter::GetMvUnicodeText(const CFieldDef& def) {
  OneProp v(mapiProp.get(), def.propTag);
  std::string text;
  if (const SPropValue* p = v.As(PT_MV_UNICODE))
    for (ULONG k = 0; k < p->Value.MVszW.cValues; ++k) text += Utf16ToUtf8(p->Value.MVszW.lppszW[k]) + ';';
  return text;
}

// endDate picks LastLocalDateBefore, so an end stored at the local midnight that begins the next
// day reads as the day before. A helper with no answer gives the empty text.
std::string CPropValueConverter::GetDate(const CFieldDef& def, bool endDate) {
  OneProp v(mapiProp.get(), def.propTag);
  if (!v.As(PT_SYSTIME)) return {};
  // An all-day appointment ends at the local midnight after its last day.
  std::optional<SYSTEMTIME> date = endDate ? LastLocalDateBefore(v.get()->Value.ft) : LocalDateOf(v.get()->Value.ft);
  return date ? DateText(*date) : std::string();
}

std::string CPropValueConverter::GetDateText(const CFieldDef& def) { return GetDate(def, false); }
std::string CPropValueConverter::GetEndDateText(const CFieldDef& def) { return GetDate(def, true); }

// Only CalStart and CalEnd have this form; any other name reads empty. When the all-day flag is
// missing, of another type or false, the value reads in the UTC time form.
std::string CPropValueConverter::GetCalendarText(const CFieldDef& def) {
  bool start = def.name == "CalStart";
  if (!start && def.name != "CalEnd") return {};
  OneProp flag(mapiProp.get(), AllDayTag());
  if (flag.As(PT_BOOLEAN) && flag.get()->Value.b) return start ? GetDateText(def) : GetEndDateText(def);
  return GetSysTimeText(def);
}

// --- Writing -----------------------------------------------------------------------------------

int CPropValueConverter::SetBoolText(const CFieldDef& def, const std::string& text) {
  // atol reads the leading number. "1" and "2" store true, while "0", "-1" and a text with no
  // number store false.
  SPropValue v{def.propTag, 0, {}};
  v.Value.b = std::atol(text.c_str()) > 0 ? 1 : 0;
  HRESULT hr = SetOne(mapiProp.get(), v);
  // Unlike most writers, a failure here throws instead of answering a code. On success the HRESULT
  // itself is returned.
  if (FAILED(hr)) throw CMAPIException(hr, "CPropValueConverter::SetBoolText");
  return hr;
}

int CPropValueConverter::SetLongText(const CFieldDef& def, const std::string& text) {
  SPropValue v{def.propTag, 0, {}};
  v.Value.l = static_cast<LONG>(std::atol(text.c_str()));
  HRESULT hr = SetOne(mapiProp.get(), v);
  if (FAILED(hr)) throw CMAPIException(hr, "CPropValueConverter::SetLongText");
  return hr;
}

int CPropValueConverter::SetDoubleText(const CFieldDef& def, const std::string& text) {
  int n = 0;
  // Only a leading integer is read, and a text without one stores 0. For example "12.5" reads 12
  // and stores 0.12.
  if (std::sscanf(text.c_str(), "%d", &n) != 1) n = 0;
  SPropValue v{def.propTag, 0, {}};
  v.Value.dbl = n / 100.0;  // the double nearest to n hundredths, as typing it would give
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetStringText(const CFieldDef& def, const std::string& text) {
  SPropValue v{def.propTag, 0, {}};
  // The 8-bit text is stored as given, with no code-page conversion; lpszA points into text for
  // the call. Any failure answers 1 rather than the HRESULT.
  v.Value.lpszA = const_cast<char*>(text.c_str());
  return FAILED(SetOne(mapiProp.get(), v)) ? 1 : 0;
}

int CPropValueConverter::SetUnicodeText(const CFieldDef& def, const std::string& text) {
  SPropValue v{def.propTag, 0, {}};
  std::u16string wide = Utf8ToUtf16(text);
  std::string narrow;
  // A field whose tag is 8-bit gets the text converted to the ANSI code page; otherwise the UTF-16
  // form is stored. The pointers point into narrow or wide, which live until the write returns.
  if (PROP_TYPE(def.propTag) == PT_STRING8) {
    narrow = Utf8ToAnsi(text);
    v.Value.lpszA = narrow.data();
  } else {
    v.Value.lpszW = wide.data();
  }
  return FAILED(SetOne(mapiProp.get(), v)) ? 1 : 0;
}

// Reads the current value with the same tag and stores the old text, then ';', then the new text.
// When there is no old text or it is empty, the new text is stored alone. For example, stored "a"
// with text "b" gives "a;b". Tags that are not PT_UNICODE take the 8-bit path.
int CPropValueConverter::SetAppendText(const CFieldDef& def, const std::string& text) {
  OneProp old(mapiProp.get(), def.propTag);
  SPropValue v{def.propTag, 0, {}};
  std::u16string wide;
  std::string narrow;
  if (PROP_TYPE(def.propTag) == PT_UNICODE) {
    const SPropValue* o = old.As(PT_UNICODE);
    wide = o ? std::u16string(o->Value.lpszW) : std::u16string();
    if (!wide.empty()) wide += u';';
    wide += Utf8ToUtf16(text);
    v.Value.lpszW = wide.data();
  } else {
    const SPropValue* o = old.As(PT_STRING8);
    narrow = o ? std::string(o->Value.lpszA) : std::string();
    if (!narrow.empty()) narrow += ';';
    narrow += text;
    v.Value.lpszA = narrow.data();
  }
  return FAILED(SetOne(mapiProp.get(), v)) ? 1 : 0;
}

int CPropValueConverter::SetSysTimeText(const CFieldDef& def, const std::string& text) {
  // A 10-character text is a date alone, so its time fields stay 0, which is midnight UTC. Fields
  // that sscanf does not fill stay 0 and go to SystemTimeToFileTime as they are; a failed
  // conversion answers 1.
  int f[6] = {0, 0, 0, 0, 0, 0};
  if (text.size() == 10)
    std::sscanf(text.c_str(), "%d-%d-%d", &f[0], &f[1], &f[2]);
  else
    std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  // Each field must fit a WORD before the casts. A negative number or one above 65535 answers 1
  // without writing.
  for (int x : f)
    if (x < 0 || x > 0xFFFF) return 1;
  // wDayOfWeek and the milliseconds are left 0.
  SYSTEMTIME st{static_cast<WORD>(f[0]), static_cast<WORD>(f[1]), 0, static_cast<WORD>(f[2]),
                static_cast<WORD>(f[3]), static_cast<WORD>(f[4]), static_cast<WORD>(f[5]), 0};
  SPropValue v{def.propTag, 0, {}};
  if (!SystemTimeToFileTime(&st, &v.Value.ft)) return 1;
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetBinaryText(const CFieldDef& def, const std::string& text) {
  CMapiBinary bin;
  bin.FromHexString(text.c_str());
  SPropValue v{def.propTag, 0, {}};
  v.Value.bin = bin.AsSBinary();
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetRawBinaryText(const CFieldDef& def, const std::string& text) {
  SPropValue v{def.propTag, 0, {}};
  // The text's own bytes are stored, with no hexadecimal decoding and no terminator.
  v.Value.bin = SBinary{static_cast<ULONG>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetMvLongText(const CFieldDef& def, const std::string& text) {
  // An empty text leaves the property as it is and answers 0. A text that begins with a blank
  // answers 1. An item that is not a number stores 0.
  if (text.empty()) return 0;
  auto items = BlankItems(text);
  if (!items) return 1;
  std::vector<LONG> numbers;
  for (const auto& item : *items) numbers.push_back(static_cast<LONG>(std::atol(item.c_str())));
  SPropValue v{def.propTag, 0, {}};
  v.Value.MVl = {static_cast<ULONG>(numbers.size()), numbers.data()};
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetMvBinaryText(const CFieldDef& def, const std::string& text) {
  if (text.empty()) return 0;
  auto items = BlankItems(text);
  if (!items) return 1;
  // values is sized once, before any SBinary is taken from it, so its elements never move while
  // bins holds them.
  std::vector<CMapiBinary> values(items->size());
  std::vector<SBinary> bins;
  for (size_t k = 0; k < items->size(); ++k) {
    values[k].FromHexString((*items)[k].c_str());
    bins.push_back(values[k].AsSBinary());
  }
  SPropValue v{def.propTag, 0, {}};
  v.Value.MVbin = {static_cast<ULONG>(bins.size()), bins.data()};
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetMvStringText(const CFieldDef& def, const std::string& text) {
  std::vector<std::string> values = SemicolonValues(text);
  // A text with no non-empty value writes nothing and answers 0.
  if (values.empty()) return 0;
  std::vector<LPSTR> ptrs;
  for (auto& s : values) ptrs.push_back(s.data());
  SPropValue v{def.propTag, 0, {}};
  v.Value.MVszA = {static_cast<ULONG>(ptrs.size()), ptrs.data()};
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetMvUnicodeText(const CFieldDef& def, const std::string& text) {
  std::vector<std::string> values = SemicolonValues(text);
  if (values.empty()) return 0;
  // All of wide is built before any pointer is taken, because growing the vector could move its
  // strings.
  std::vector<std::u16string> wide;
  for (const auto& s : values) wide.push_back(Utf8ToUtf16(s));
  std::vector<LPWSTR> ptrs;
  for (auto& w : wide) ptrs.push_back(w.data());
  SPropValue v{def.propTag, 0, {}};
  v.Value.MVszW = {static_cast<ULONG>(ptrs.size()), ptrs.data()};
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetDate(const CFieldDef& def, const std::string& text, bool endDate) {
  // Accepts only a 10-character text with year 1601 to 30827, month 1 to 12 and day 1 to 31. A day
  // the month lacks is left to LocalDayStart, whose empty answer gives 1.
  if (text.size() != 10) return 1;
  int y = 0, m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || y < 1601 || y > 30827 || m < 1 || m > 12 || d < 1 ||
      d > 31)
    return 1;
  SYSTEMTIME date{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0};
  std::optional<FILETIME> start = LocalDayStart(date);
  // An all-day appointment ends where the day after its last day begins.
  if (start && endDate) start = LocalDayStart(NextCalendarDate(date));
  if (!start) return 1;
  SPropValue v{def.propTag, 0, {}};
  v.Value.ft = *start;
  return SetOne(mapiProp.get(), v);
}

int CPropValueConverter::SetDateText(const CFieldDef& def, const std::string& text) { return SetDate(def, text, false); }
int CPropValueConverter::SetEndDateText(const CFieldDef& def, const std::string& text) {
  return SetDate(def, text, true);
}

// Always answers 0, whatever the writes return. A time text writes the UTC form and leaves the
// all-day flag as it is. A 10-character date writes the local-day moment and then sets the flag.
// Other names answer 0 without writing.
int CPropValueConverter::SetCalendarText(const CFieldDef& def, const std::string& text) {
  bool start = def.name == "CalStart";
  if (!start && def.name != "CalEnd") return 0;
  if (text.size() != 10) {
    SetSysTimeText(def, text);
    return 0;
  }
  if (start)
    SetDateText(def, text);
  else
    SetEndDateText(def, text);
  SPropValue flag{AllDayTag(), 0, {}};
  flag.Value.b = 1;
  SetOne(mapiProp.get(), flag);
  return 0;
}

// MAPI_CREATE maps the name when the item does not have it yet. A tag that comes back with a type
// other than PT_BOOLEAN answers 0.
ULONG CPropValueConverter::AllDayTag() {
  if (!mapiProp) return 0;
  ULONG tag = mapiProp.GetIDFromName(&PSETID_Appointment, kAllDayEvent, PT_BOOLEAN, MAPI_CREATE);
  return PROP_TYPE(tag) == PT_BOOLEAN ? tag : 0;
}

// --- Dispatch ----------------------------------------------------------------------------------

std::string CPropValueConverter::GetText(const CFieldDef& def) {
  // Dispatches on def.type, the table's value type, not on the type carried in def.propTag.
  switch (def.type) {
    case PT_BOOLEAN: return GetBoolText(def);
    case PT_MV_LONG: return GetMvLongText(def);
    case PT_MV_STRING8: return GetMvStringText(def);
    case PT_MV_UNICODE: return GetMvUnicodeText(def);
    case PT_LONG: return GetLongText(def);
    case PT_SYSTIME: return GetSysTimeText(def);
    case PT_STRING8: return GetStringText(def);
    case PT_UNICODE: return GetUnicodeText(def);
    case PT_DOUBLE: return GetDoubleText(def);
    case PT_BINARY: return GetBinaryText(def);
    case PT_MY_BINARY: return GetRawBinaryText(def);
    case PT_MV_BINARY: return GetMvBinaryText(def);
    case PT_DATE: return GetDateText(def);
    case PT_CUSTOM: return GetCalendarText(def);
    default: return {};
  }
}

// Answers differ by type. The boolean and long writers return the HRESULT or throw. The string,
// Unicode and append writers answer 1 on failure. The calendar writer always answers 0. The others
// return the HRESULT, or 1 for a text they cannot use.
int CPropValueConverter::SetValue(const CFieldDef& def, const std::string& text) {
  switch (def.type) {
    case PT_BOOLEAN: return SetBoolText(def, text);
    case PT_MV_LONG: return SetMvLongText(def, text);
    case PT_MV_STRING8: return SetMvStringText(def, text);
    case PT_MV_UNICODE: return SetMvUnicodeText(def, text);
    case PT_LONG: return SetLongText(def, text);
    case PT_SYSTIME: return SetSysTimeText(def, text);
    case PT_STRING8: return SetStringText(def, text);
    case PT_UNICODE: return SetUnicodeText(def, text);
    case PT_DOUBLE: return SetDoubleText(def, text);
    case PT_BINARY: return SetBinaryText(def, text);
    case PT_APPEND: return SetAppendText(def, text);
    case PT_MY_BINARY: return SetRawBinaryText(def, text);
    case PT_MV_BINARY: return SetMvBinaryText(def, text);
    case PT_DATE: return SetDateText(def, text);
    case PT_CUSTOM: return SetCalendarText(def, text);
    default: return 1;
  }
}

// --- Kinds, classes, dates and the table -------------------------------------------------------

std::string CPropValueConverter::MessageClassToKind() {
  // A class value that is not 8-bit reads as no kind. The :: calls the free function, not this
  // member.
  OneProp v(mapiProp.get(), PR_MESSAGE_CLASS);
  return v.As(PT_STRING8) ? ::MessageClassToKind(v.get()->Value.lpszA) : std::string();
}

// An unknown kind writes "IPM.Note".
void CPropValueConverter::SetMessageClass(const std::string& kind) {
  std::string cls = KindToMessageClass(kind);
  SPropValue v{PR_MESSAGE_CLASS, 0, {}};
  v.Value.lpszA = cls.data();
  SetOne(mapiProp.get(), v);
}

std::string KindToMessageClass(std::string_view kind) {
  for (const auto& k : kKinds)
    if (AsciiEqualNoCase(kind, k.kind)) return k.messageClass;
  return "IPM.Note";
}

std::string MessageClassToKind(std::string_view messageClass) {
  for (const auto& k : kKinds)
    if (AsciiEqualNoCase(messageClass, k.messageClass)) return k.kind;
  return {};
}

// A null zone means the computer's current time zone.
int LocalDateToUtc(const SYSTEMTIME& local, SYSTEMTIME& utc) {
  return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ? 1 : 0;
}

// The install folder is joined with std::filesystem::path, so it may end with or without a
// separator. Names are resolved only after the file is loaded.
std::unique_ptr<CFieldTable> CreateFieldTable(const CGenMapiPropPtr& prop) {
  std::string install = GetInstallPath();
  if (install.empty()) return nullptr;
  auto table = std::make_unique<CFieldTable>();
  table->LoadFieldTable((std::filesystem::path(install) / "fields.ini").string());
  table->ResolveNamedFields(prop);
  return table;
}

void DeleteFieldTable(std::unique_ptr<CFieldTable>& table) { table.reset(); }

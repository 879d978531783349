// Text and variant forms of property values, byte blocks, GUIDs and times.
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiNames.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace {

// One layout for both FileTimeToText and TextToFileTime, so text written by one is read back by
// the other; it carries whole seconds only.
constexpr const char* kTimeFormat = "%d-%02d-%02dT%02d:%02d:%02dZ";

// 100-nanosecond FILETIME ticks in a day: 86,400 s × 10,000,000.
constexpr std::int64_t kTicksPerDay = 864000000000LL;

// FILETIME ticks of 1899-12-30, day 0 of automation dates.
std::int64_t VariantEpochTicks() {
  static const std::int64_t ticks = [] {
    SYSTEMTIME st{1899, 12, 0, 30, 0, 0, 0, 0};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return FileTimeToTicks(ft);
  }();
  return ticks;
}

// Automation dates count days from 1899-12-30; before it the time of day still counts forward.
bool SystemTimeToVariantTime(const SYSTEMTIME& st, DATE& out) {
  // Milliseconds are dropped, so the result counts whole seconds.
  SYSTEMTIME whole = st;
  whole.wMilliseconds = 0;
  FILETIME ft{};
  if (!SystemTimeToFileTime(&whole, &ft)) return false;
  std::int64_t offset = FileTimeToTicks(ft) - VariantEpochTicks();
  std::int64_t days = offset / kTicksPerDay;
  std::int64_t rest = offset % kTicksPerDay;
  // Floors the division so rest lies within one day. Example: 6 hours before the epoch gives days
  // -1 and rest 0.75 day, and out = -1 - 0.75 = -1.75.
  if (rest < 0) {
    rest += kTicksPerDay;
    --days;
  }
  double fraction = static_cast<double>(rest) / static_cast<double>(kTicksPerDay);
  out = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
  return true;
}

// The text of a date as the platform's variant conversion gives it for the default user
// locale: M/D/YYYY, then h:mm:ss AM/PM unless the time is midnight; a time alone when the
// date part is zero.
std::string DateText(DATE date) {
  // Reverses that rule: whole days come from truncation and the time of day from the absolute
  // fraction. For -1.75, whole is -1 and seconds 64,800, giving "12/29/1899 6:00:00 PM".
  double whole = std::trunc(date);
  long seconds = std::lround(std::fabs(date - whole) * 86400.0);
  // Rounding a fraction just under 1 would give 86,400 and roll into the next day; it is held at
  // 23:59:59.
  if (seconds >= 86400) seconds = 86399;
  SYSTEMTIME st{};
  FILETIME ft = TicksToFileTime(VariantEpochTicks() + static_cast<std::int64_t>(whole) * kTicksPerDay +
                                static_cast<std::int64_t>(seconds) * 10000000LL);
  if (!FileTimeToSystemTime(&ft, &st)) return {};
  char buf[64];
  std::string text;
  // Date 0.5 has no date part and prints "12:00:00 PM"; date 1.0 is midnight and prints only
  // "12/31/1899".
  if (whole != 0) {
    std::snprintf(buf, sizeof buf, "%u/%u/%u", unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wYear});
    text = buf;
  }
  if (seconds != 0 || whole == 0) {
    unsigned h = st.wHour;
    // Hour 0 prints as 12 AM and hour 13 as 1 PM.
    std::snprintf(buf, sizeof buf, "%u:%02u:%02u %s", h % 12 == 0 ? 12 : h % 12, unsigned{st.wMinute},
                  unsigned{st.wSecond}, h < 12 ? "AM" : "PM");
    if (!text.empty()) text += ' ';
    text += buf;
  }
  return text;
}

// Currency counts ten-thousandths. The magnitude is negated in unsigned arithmetic so the most
// negative value also converts; trailing zeros of the fraction go, so -12345 gives "-1.2345",
// 15000 gives "1.5" and 20000 gives "2".
std::string CurrencyText(LONGLONG value) {
  bool negative = value < 0;
  auto magnitude = negative ? -static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu", negative ? "-" : "", magnitude / 10000);
  std::string text = buf;
  if (unsigned long long frac = magnitude % 10000) {
    std::snprintf(buf, sizeof buf, ".%04llu", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text;
}

// The variant as text, as a conversion to VT_BSTR without flags gives it.
std::string VariantText(const VARIANT& v) {
  char buf[64];
  // Types not listed give empty text; any nonzero VT_BOOL prints "-1", and reals print with 7 or
  // 15 significant digits.
  switch (v.vt) {
    case VT_EMPTY:
      return {};
    case VT_I4:
      std::snprintf(buf, sizeof buf, "%" PRId32, v.lVal);
      return buf;
    case VT_R4:
      std::snprintf(buf, sizeof buf, "%.7G", static_cast<double>(v.fltVal));
      return buf;
    case VT_R8:
      std::snprintf(buf, sizeof buf, "%.15G", v.dblVal);
      return buf;
    case VT_CY:
      return CurrencyText(v.llVal);
    case VT_DATE:
      return DateText(v.date);
    case VT_BOOL:
      return v.boolVal ? "-1" : "0";
    case VT_BSTR:
      return AnsiFromBstr(v.bstrVal);
    default:
      return {};
  }
}

void SetBstr(VARIANT* out, std::u16string_view text) {
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocStringFromUtf16(text);
}

// -1 marks a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// out is initialized first, so it is VT_EMPTY when value is null or its type is not handled. PT_I2
// widens to VT_I4; errors and failed time conversions become fixed text rather than an empty
// variant.
void PropValueToVariant(const SPropValue* value, VARIANT* out) {
  if (!out) return;
  VariantInit(out);
  if (!value) return;
  const _PV& pv = value->Value;
  switch (PROP_TYPE(value->ulPropTag)) {
    case PT_I2:
      out->vt = VT_I4;
      out->lVal = pv.i;
      break;
    case PT_LONG:
      out->vt = VT_I4;
      out->lVal = pv.l;
      break;
    case PT_R4:
      out->vt = VT_R4;
      out->fltVal = pv.flt;
      break;
    case PT_DOUBLE:
      out->vt = VT_R8;
      out->dblVal = pv.dbl;
      break;
    case PT_CURRENCY:
      out->vt = VT_CY;
      out->llVal = pv.cur.int64;
      break;
    case PT_APPTIME:
      out->vt = VT_DATE;
      out->date = pv.at;
      break;
    case PT_ERROR:
      SetBstr(out, u"<Empty (PT_ERROR)>");
      break;
    case PT_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = static_cast<VARIANT_BOOL>(pv.b);
      break;
    case PT_STRING8:
      SetBstr(out, AnsiToUtf16(pv.lpszA ? pv.lpszA : ""));
      break;
    case PT_UNICODE:
      SetBstr(out, pv.lpszW ? std::u16string_view(pv.lpszW) : std::u16string_view());
      break;
    case PT_SYSTIME: {
      SYSTEMTIME st{};
      DATE date = 0;
      if (FileTimeToSystemTime(&pv.ft, &st) && SystemTimeToVariantTime(st, date)) {
        out->vt = VT_DATE;
        out->date = date;
      } else {
        SetBstr(out, u"Conversion to bstr failed");
      }
      break;
    }
    case PT_BINARY:
      SetBstr(out, AnsiToUtf16(BinToHexString(pv.bin.cb, pv.bin.lpb)));
      break;
    // Values are joined with ';' and a null entry adds nothing between its separators: {"a", null,
    // "b"} gives "a;;b".
    case PT_MV_STRING8: {
      std::string joined;
      for (ULONG i = 0; i < pv.MVszA.cValues; ++i) {
        if (i) joined += ';';
        if (pv.MVszA.lppszA && pv.MVszA.lppszA[i]) joined += pv.MVszA.lppszA[i];
      }
      SetBstr(out, AnsiToUtf16(joined));
      break;
    }
    default:
      break;
  }
}

// PT_STRING8 text comes back as stored; every other type goes through the variant and VariantText.
std::string CMapiBuffer::ToString() const {
  if (!buffer_) return {};
  if (PROP_TYPE(prop()->ulPropTag) == PT_STRING8) return prop()->Value.lpszA ? prop()->Value.lpszA : "";
  VARIANT v;
  PropValueToVariant(prop(), &v);
  std::string text = VariantText(v);
  VariantClear(&v);
  return text;
}

// Only the two string types give text, both converted to UTF-8; other types give empty text.
std::string CMapiBuffer::Utf8() const {
  if (!buffer_) return {};
  if (type() == PT_UNICODE) return prop()->Value.lpszW ? Utf16ToUtf8(prop()->Value.lpszW) : "";
  if (type() == PT_STRING8) return prop()->Value.lpszA ? AnsiToUtf8(prop()->Value.lpszA) : "";
  return {};
}

// Two uppercase digits per byte, high nibble first: {0x0A, 0xFF} gives "0AFF". Null bytes give
// empty text whatever cb is.
std::string BinToHexString(ULONG cb, const BYTE* bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (!bytes) return text;
  text.reserve(std::size_t{cb} * 2);
  for (ULONG i = 0; i < cb; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Bytes are shown as text only when every one is printable in the current locale; one other byte
// turns the whole block into hex.
std::string BinToDisplayString(ULONG cb, const BYTE* bytes) {
  if (!bytes || cb == 0) return {};
  for (ULONG i = 0; i < cb; ++i) {
    if (!std::isprint(bytes[i])) return BinToHexString(cb, bytes);
  }
  return std::string(reinterpret_cast<const char*>(bytes), cb);
}

// Takes exactly 36 characters with dashes at 8, 13, 18 and 23 and no braces. The first three
// groups are read as numbers in text order, the last eight bytes as written:
// "00112233-4455-6677-8899-AABBCCDDEEFF" gives Data1 0x00112233, Data2 0x4455, Data3 0x6677. out
// is unchanged on failure.
bool GuidFromString(const std::string& text, GUID& out) {
  if (text.size() != 36) return false;
  BYTE b[16];
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[k++] = static_cast<BYTE>(hi << 4 | lo);
    i += 2;
  }
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
            static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  g.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  out = g;
  return true;
}

// Returns 1 for a missing or non-PT_SYSTIME value or a failed conversion, and 0 after writing text
// such as "2006-01-01T00:00:00Z".
int FileTimeToText(const SPropValue* value, std::string& out) {
  if (!value || PROP_TYPE(value->ulPropTag) != PT_SYSTIME) return 1;
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&value->Value.ft, &st)) return 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, kTimeFormat, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  out = buf;
  return 0;
}

// Returns 1 only for null text. Fields sscanf does not fill stay 0; a field outside 0 to 0xFFFF
// returns 0 without writing, and a null value or a time SystemTimeToFileTime rejects also leaves
// value unchanged.
int TextToFileTime(const char* text, SPropValue* value) {
  if (!text) return 1;
  int f[6] = {0, 0, 0, 0, 0, 0};
  std::sscanf(text, kTimeFormat, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  for (int x : f) {
    if (x < 0 || x > 0xFFFF) return 0;
  }
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(f[0]);
  st.wMonth = static_cast<WORD>(f[1]);
  st.wDay = static_cast<WORD>(f[2]);
  st.wHour = static_cast<WORD>(f[3]);
  st.wMinute = static_cast<WORD>(f[4]);
  st.wSecond = static_cast<WORD>(f[5]);
  FILETIME ft{};
  if (value && SystemTimeToFileTime(&st, &ft)) value->Value.ft = ft;
  return 0;
}

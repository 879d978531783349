/*
 * Parses and formats IMAP date-time text of the form day-Mon-yyyy hh:mm:ss +hhmm, keeping the zone
 * as signed minutes.
 */
#include "imapclient/ImapDate.h"

#include <algorithm>
#include <cstdio>


#include "platform/win/ascii.h"

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// day "-" month "-" year SP time SP zone, each part after optional spaces.
std::optional<ImapDateTime> ParseImapDateTime(std::string_view s) {
  std::size_t i = 0;
  auto spaces = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  // Appends one decimal digit within lo-hi to *out; the narrow first-digit ranges reject hours
  // from 30 and minutes or seconds from 60 at once.
  auto digit = [&](char lo, char hi, int* out) {
    if (i >= s.size() || s[i] < lo || s[i] > hi) return false;
    *out = *out * 10 + (s[i++] - '0');
    return true;
  };
  auto literal = [&](char ch) {
    if (i >= s.size() || s[i] != ch) return false;
    ++i;
    return true;
  };
  ImapDateTime v{};
  v.year = v.month = v.day = 0;
  int zh = 0, zm = 0;
  spaces();
  if (!digit('0', '9', &v.day)) return std::nullopt;
  // The second day digit is optional, so "5-" and "05-" both parse.
  digit('0', '9', &v.day);
  if (!literal('-')) return std::nullopt;
  spaces();
  if (i + 3 > s.size()) return std::nullopt;
  for (int m = 0; m < 12; ++m)
    if (AsciiEqualNoCase(s.substr(i, 3), kMonths[m])) v.month = m + 1;
  if (v.month == 0) return std::nullopt;
  i += 3;
  if (!literal('-')) return std::nullopt;
  spaces();
  for (int k = 0; k < 4; ++k)
    if (!digit('0', '9', &v.year)) return std::nullopt;
  spaces();
  // Hours 24-29 pass these digit checks and are refused by the range test below.
  if (!digit('0', '2', &v.hour) || !digit('0', '9', &v.hour) || !literal(':')) return std::nullopt;
  if (!digit('0', '5', &v.minute) || !digit('0', '9', &v.minute) || !literal(':')) return std::nullopt;
  if (!digit('0', '5', &v.second) || !digit('0', '9', &v.second)) return std::nullopt;
  spaces();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
  int sign = s[i++] == '-' ? -1 : 1;
  if (!digit('0', '2', &zh) || !digit('0', '9', &zh)) return std::nullopt;
  if (!digit('0', '5', &zm) || !digit('0', '9', &zm)) return std::nullopt;
  // For example, "-0730" gives -(7*60+30) = -450.
  v.zone = sign * (zh * 60 + zm);
  // Minutes, seconds and zone minutes are already bounded by their digit ranges; this test adds
  // year, day, hour and a zone of at most twelve hours either way.
  if (v.year < 1970 || v.year > 2100 || v.day < 1 || v.day > 31 || v.hour > 23 || v.zone < -720 || v.zone > 720)
    return std::nullopt;
  return v;
}

std::string FormatImapDateTime(ImapDateTime v) {
  // Each field is clamped into the range the parser accepts, so out-of-range values still yield
  // text that parses.
  const int year = std::clamp(v.year, 1970, 2100);
  const int month = std::clamp(v.month, 1, 12);
  const int day = std::clamp(v.day, 1, 31);
  const int zone = std::clamp(v.zone, -720, 720);
  const int z = zone < 0 ? -zone : zone;
  char text[32];
  // %2d pads a one-digit day with a space, which the parser's leading spaces() skips.
  std::snprintf(text, sizeof text, "%2d-%s-%04d %02d:%02d:%02d %c%02d%02d", day, kMonths[month - 1], year,
                std::clamp(v.hour, 0, 23), std::clamp(v.minute, 0, 59), std::clamp(v.second, 0, 59),
                zone < 0 ? '-' : '+', z / 60, z % 60);
  return text;
}

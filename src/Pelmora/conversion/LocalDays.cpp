/*
 * Converts between calendar dates and the UTC FILETIMEs at which local days begin, using the
 * platform's current time zone through a null zone argument. ParseCalendarDate accepts only strict
 * "YYYY-MM-DD" text that converts. LastLocalDateBefore steps back one 100 ns tick, so an end at
 * local midnight names the day before it.
 */
#include "Pelmora/conversion/LocalDays.h"

#include <cstdio>

#include "platform/win/time.h"

namespace {

// For example, 2000 is a leap year and 1900 is not.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[(m - 1) % 12];
}

SYSTEMTIME DateOnly(const SYSTEMTIME& t) { return SYSTEMTIME{t.wYear, t.wMonth, 0, t.wDay, 0, 0, 0, 0}; }

}  // namespace

std::optional<SYSTEMTIME> ParseCalendarDate(std::string_view text) {
  int y = 0, m = 0, d = 0, used = 0;
  const std::string t(text);
  // The length, %n and dash checks reject loose forms. For example, "2024-03-5 " stops at 9
  // characters, and "2024/03/05" fails at the first '/'.
  if (t.size() != 10 || std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3 || used != 10 ||
      t[4] != '-' || t[7] != '-')
    return std::nullopt;
  SYSTEMTIME date{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0};
  FILETIME check{};
  // The platform rejects dates that do not exist, such as 2023-02-29.
  if (!SystemTimeToFileTime(&date, &check)) return std::nullopt;
  return date;
}

SYSTEMTIME NextCalendarDate(const SYSTEMTIME& date) {
  SYSTEMTIME next = DateOnly(date);
  // For example, 2023-12-31 becomes 2024-01-01, and 2024-02-28 becomes 2024-02-29.
  if (next.wDay < DaysInMonth(next.wYear, next.wMonth)) {
    ++next.wDay;
  } else if (next.wMonth < 12) {
    ++next.wMonth;
    next.wDay = 1;
  } else {
    ++next.wYear;
    next.wMonth = next.wDay = 1;
  }
  return next;
}

std::optional<FILETIME> LocalDayStart(const SYSTEMTIME& date) {
  // The platform reads a skipped midnight with the offset before the change (the moment the
  // day begins) and a repeated one as its first occurrence.
  const SYSTEMTIME midnight = DateOnly(date);
  SYSTEMTIME utc{};
  FILETIME out{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &midnight, &utc) || !SystemTimeToFileTime(&utc, &out))
    return std::nullopt;
  return out;
}

std::optional<SYSTEMTIME> LocalDateOf(const FILETIME& utc) {
  SYSTEMTIME st{}, local{};
  if (!FileTimeToSystemTime(&utc, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) return std::nullopt;
  return DateOnly(local);
}

std::optional<SYSTEMTIME> LastLocalDateBefore(const FILETIME& end) {
  return LocalDateOf(TicksToFileTime(FileTimeToTicks(end) - 1));
}

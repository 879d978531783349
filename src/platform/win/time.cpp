/*
 * Converts between FILETIME ticks (100 ns since 1601), Unix seconds and SYSTEMTIME fields with
 * integer calendar arithmetic, and applies local offsets taken from localtime_r. The broken-down
 * conversions go through Unix seconds: SystemTimeToUnix checks and flattens a SYSTEMTIME, and
 * UnixToSystemTime expands seconds with floor division so times before 1970 land on the right day.
 * The per-date local conversions look up the offset at the moment converted, while
 * FileTimeToLocalFileTime and its inverse shift by the offset in force now.
 */
#include "platform/win/time.h"

#include "platform/win/error.h"

#include <chrono>
#include <ctime>

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMs = 10000;

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before. Trace 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Moving negative years down by 399 makes the division round down, so each era is a 400-year
  // block of 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970-01-01 and day -1 gives 1969-12-31. Months are again
// counted from March and mapped back before the year is adjusted.
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool DaysInMonthOk(unsigned y, unsigned m, unsigned d) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Seconds since 1970 of a valid SYSTEMTIME, milliseconds apart.
bool SystemTimeToUnix(const SYSTEMTIME& st, std::int64_t& secs) {
  // wDayOfWeek is neither checked nor used; years outside 1601..30827 and impossible dates such as
  // February 30 fail.
  if (st.wYear < 1601 || st.wYear > 30827 || !DaysInMonthOk(st.wYear, st.wMonth, st.wDay) || st.wHour > 23 ||
      st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  secs = DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  return true;
}

SYSTEMTIME UnixToSystemTime(std::int64_t secs, unsigned ms) {
  // Floor division: secs = -1 gives days = -1 and rem = 86399, which is 23:59:59 on 1969-12-31.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  // Sunday is 0. days % 7 is negative before 1970, and adding 11 (4 plus 7) keeps the sum
  // non-negative: day -1 gives 3, a Wednesday.
  st.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<WORD>(rem / 3600);
  st.wMinute = static_cast<WORD>(rem / 60 % 60);
  st.wSecond = static_cast<WORD>(rem % 60);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (!fileTime || !systemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t ticks = FileTimeToTicks(*fileTime);
  if (ticks < 0) {  // the platform refuses values with the top bit set
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t rel = ticks - kFileTimeUnixEpoch;
  // This division also rounds down: rel = -1 tick gives secs = -1 and ms = 999.
  std::int64_t secs = rel >= 0 ? rel / kTicksPerSecond : (rel - (kTicksPerSecond - 1)) / kTicksPerSecond;
  auto ms = static_cast<unsigned>((rel - secs * kTicksPerSecond) / kTicksPerMs);
  *systemTime = UnixToSystemTime(secs, ms);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  std::int64_t secs = 0;
  if (!systemTime || !fileTime || !SystemTimeToUnix(*systemTime, secs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *fileTime = TicksToFileTime(kFileTimeUnixEpoch + secs * kTicksPerSecond + systemTime->wMilliseconds * kTicksPerMs);
  return TRUE;
}

int LocalUtcOffsetSeconds(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // If localtime_r fails the offset is taken as 0, so the time is treated as UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
  std::int64_t secs = 0;
  // Only the process's own zone is supported, so a non-null zone fails.
  if (lpTimeZone || !utc || !local || !SystemTimeToUnix(*utc, secs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The offset is read at the UTC moment itself, so each date gets the rule in force on that date.
  if (!localtime_r(&t, &tm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = UnixToSystemTime(secs + tm.tm_gmtoff, utc->wMilliseconds);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
  std::int64_t localSecs = 0;
  if (lpTimeZone || !local || !utc || !SystemTimeToUnix(*local, localSecs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Try the offsets in force a day either side of the wall-clock reading; the first whose
  // UTC moment maps back to the same reading wins (earliest occurrence on a repeated hour).
  // Offsets keep their seconds, as the other way does: local mean times have them.
  std::int64_t best = localSecs - LocalUtcOffsetSeconds(localSecs - 86400);
  bool found = false;
  for (std::int64_t probe : {localSecs - 86400, localSecs + 86400}) {
    std::int64_t cand = localSecs - LocalUtcOffsetSeconds(probe);
    // Example, with offsets falling back from +2h to +1h at 01:00 UTC: local 02:30 gives the
    // candidates 00:30 and 01:30 UTC. Both map back to 02:30, and the smaller, 00:30, is kept.
    if (cand + LocalUtcOffsetSeconds(cand) == localSecs && (!found || cand < best)) {
      best = cand;
      found = true;
    }
  }
  *utc = UnixToSystemTime(best, local->wMilliseconds);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* out) {
  if (!out) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Dividing nanoseconds by 100 truncates to whole ticks.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  *out = TicksToFileTime(kFileTimeUnixEpoch + ticks);
}

void GetSystemTime(SYSTEMTIME* out) {
  if (!out) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, out);
}

void GetLocalTime(SYSTEMTIME* out) {
  if (!out) return;
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  // The local time thus uses the offset at this moment, through the per-date conversion.
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, out);
}

namespace {
std::int64_t CurrentOffsetTicks() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The offset of the current second, in 100-ns ticks: 3600 s becomes 36000000000.
  return static_cast<std::int64_t>(LocalUtcOffsetSeconds(now.count())) * 10000000LL;
}
}  // namespace

// Shifts the whole value by the current offset, whatever date it holds.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) {
  if (!lpFileTime || !lpLocalFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpLocalFileTime = TicksToFileTime(FileTimeToTicks(*lpFileTime) + CurrentOffsetTicks());
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, FILETIME* lpFileTime) {
  if (!lpLocalFileTime || !lpFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpFileTime = TicksToFileTime(FileTimeToTicks(*lpLocalFileTime) - CurrentOffsetTicks());
  return TRUE;
}

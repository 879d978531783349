// FILETIME and SYSTEMTIME arithmetic, and local time by the C library's zone rules (tzdata,
// chosen by TZ). The local conversions apply the rules in force on the date converted, not
// only the current year's, so historic and future dates get their own offsets.
#pragma once

#include "platform/win/wintypes.h"

#include <cstdint>

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// Time zones are the process's own (TZ); lpTimeZone must be null, any other value fails with
// ERROR_INVALID_PARAMETER.
struct TIME_ZONE_INFORMATION;
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);
// A local time that a clock change skips is read with the offset in force before the change;
// one that occurs twice is read as the first occurrence.
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* lpTimeZone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc);

void GetSystemTime(SYSTEMTIME* out);
void GetLocalTime(SYSTEMTIME* out);
void GetSystemTimeAsFileTime(FILETIME* out);

// The platform's whole-value conversions: they apply the offset in force now (daylight saving
// time included) to any date, as the platform does, not the offset of the date converted.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, FILETIME* lpFileTime);

// Offset of local time from UTC in seconds (east positive) at the given Unix time: the local
// mean times of the zone database have seconds (Monrovia -0:44:30 until 1972).
int LocalUtcOffsetSeconds(std::int64_t unixSeconds);

// Conversions between FILETIME and a 64-bit tick count.
inline std::int64_t FileTimeToTicks(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME TicksToFileTime(std::int64_t ticks) {
  auto u = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

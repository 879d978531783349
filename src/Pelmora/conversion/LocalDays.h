// Dates of whole days against the UTC times that items keep them as. A day is a date of the
// local calendar, never 24 hours: it begins at its local midnight (where a clock change skips
// midnight, at the first moment the date has; where the change repeats midnight, at the first
// of the two), and a run of days ends where the day after its last day begins. So a day is 23
// or 25 hours long (23.5 or 24.5 in some zones) when the clocks change on it.
//
// The item conversion, the meeting requests and the mail client all go through here, so that
// a date typed on one machine and one read from the server on another give the same instant,
// and the same dates come back from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win/wintypes.h"

// Dates are SYSTEMTIMEs of year, month and day, the other fields 0.

// "YYYY-MM-DD" of a date that exists (1601 to 30827); nothing for any other text.
std::optional<SYSTEMTIME> ParseCalendarDate(std::string_view text);
// The date after the given one, by the calendar.
SYSTEMTIME NextCalendarDate(const SYSTEMTIME& date);
// The UTC time at which the local day of the date begins; nothing for a date the system cannot
// convert.
std::optional<FILETIME> LocalDayStart(const SYSTEMTIME& date);
// The local date of a UTC time.
std::optional<SYSTEMTIME> LocalDateOf(const FILETIME& utc);
// The last local day of a span that ends at the UTC time end: the date of the span's last
// moment, so that an end at a local midnight gives the day before it.
std::optional<SYSTEMTIME> LastLocalDateBefore(const FILETIME& end);

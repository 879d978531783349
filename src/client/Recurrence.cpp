/*
 * Turns an iCalendar-style recurrence rule into a CRecurrencePattern, writes it to an item, and
 * reads a pattern back as words. WriteRecurrence reads the item's times (for a task, the common
 * start and end), moves the start to local time and hands it to ParseRecurrenceRule.
 * ParseRecurrenceRule checks each key and how the keys combine, fills the pattern and walks the
 * days from the start to prove that at least one occurrence is left. The pattern is then written
 * with the task's recurring flag. RecurrenceText reads the pattern back (for a task, only when
 * that flag is set) and DescribeRecurrence words it.
 */
#include "client/Recurrence.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/RecurrencePattern.h"
#include "client/ClientSupport.h"
#include "client/CommandWords.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/time.h"

namespace client {

namespace {

// Numeric IDs of named properties within their property sets; NamedTag turns each into a tag for
// the item at hand.
constexpr LONG kTaskRecurring = 0x8126;  // PSETID_Task
constexpr LONG kCommonStart = 0x8516;    // PSETID_Common
constexpr LONG kCommonEnd = 0x8517;
// Upper bounds that Number enforces for INTERVAL and COUNT.
constexpr LONG kMaxInterval = 999;
constexpr LONG kMaxCount = 99999;

// Indexed by day of week from 0 for Sunday, as SYSTEMTIME's wDayOfWeek and the bit positions of
// the day masks (bit d is day d).
const char* const kDayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
const char* const kDayShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
// Index 5 is "last", matching ordinal 5 of Day and of BYSETPOS=-1; index 0 stays empty.
const char* const kOrdinals[6] = {"", "first", "second", "third", "fourth", "last"};

// Every separator yields a piece, so "a;;b" gives "a", "", "b" and empty text gives one empty
// piece; the rule loop skips empty pieces, while ParseDay and Date reject them.
std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// strtol must stop at the terminator, so "12x" fails with end at 'x'; empty text is tested apart
// because strtol would return 0 for it. A value strtol clamps on overflow lies beyond max and
// fails the range test.
LONG Number(const std::string& key, const std::string& text, LONG min, LONG max) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < min || v > max)
    throw ClientError("Recurrence: " + key + "=" + text + " is not a number from " + std::to_string(min) + " to " +
                      std::to_string(max));
  return static_cast<LONG>(v);
}

// YYYYMMDD or YYYY-MM-DD, a time after it ignored.
SYSTEMTIME Date(const std::string& key, const std::string& text) {
  // %n must reach the end of the date part, so nothing may follow the digits. The round trip
  // through FILETIME rejects dates the calendar lacks, such as 2023-02-30. The returned SYSTEMTIME
  // keeps wDayOfWeek at 0 and time at midnight.
  int y = 0, m = 0, d = 0, n = 0;
  std::string day = text.substr(0, text.find('T'));
  bool ok = (std::sscanf(day.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &n) == 3 && static_cast<size_t>(n) == day.size()) ||
            (day.size() == 8 && std::sscanf(day.c_str(), "%4d%2d%2d%n", &y, &m, &d, &n) == 3 && n == 8);
  SYSTEMTIME st{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0};
  FILETIME ft{};
  SYSTEMTIME back{};
  if (!ok || y < 1601 || y > 4500 || !SystemTimeToFileTime(&st, &ft) || !FileTimeToSystemTime(&ft, &back) ||
      back.wDay != d)
    throw ClientError("Recurrence: " + key + "=" + text + " is not a date (YYYY-MM-DD)");
  return st;
}

struct Day {
  int ordinal = 0;  // 0 none, 1 to 4, 5 last
  int day = 0;      // 0 Sunday
};

// The last two characters are the day code and anything before them the ordinal,
// case-insensitively: "2TU" gives ordinal 2 on day 2, "-1FR" ordinal 5 on day 5, "+3WE" ordinal 3;
// "-2MO" fails the 1 to 4 range.
Day ParseDay(const std::string& text) {
  std::string t = AsciiToUpper(text);
  Day d;
  if (t.size() < 2) throw ClientError("Recurrence: BYDAY=" + text + " is not a day (MO, TU, ... or 2TU, -1FR)");
  std::string code = t.substr(t.size() - 2), number = t.substr(0, t.size() - 2);
  auto it = std::find_if(std::begin(kDayCodes), std::end(kDayCodes), [&](const char* c) { return code == c; });
  if (it == std::end(kDayCodes)) throw ClientError("Recurrence: BYDAY=" + text + " is not a day (MO, TU, ... SU)");
  d.day = static_cast<int>(it - std::begin(kDayCodes));
  if (!number.empty()) {
    if (number == "-1") {
      d.ordinal = 5;
    } else {
      if (number[0] == '+') number.erase(0, 1);
      d.ordinal = static_cast<int>(Number("BYDAY", number, 1, 4));
    }
  }
  return d;
}

std::string DateText(const SYSTEMTIME& st) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
  return buf;
}

// Mask 0x41 (bits 0 and 6) gives "Sat, Sun", since Sunday is listed after Saturday.
std::string DayList(ULONG days) {
  std::string out;
  for (int d : {1, 2, 3, 4, 5, 6, 0})  // the week from Monday, as the calendar shows it
    if (days & (1u << d)) out += (out.empty() ? "" : ", ") + std::string(kDayShort[d]);
  return out;
}

// An interval of 0 or 1 gives the single word; 3 with "weeks" gives "every 3 weeks".
std::string Every(LONG interval, const char* one, const char* unit) {
  return interval <= 1 ? one : "every " + std::to_string(interval) + " " + unit;
}

// Looks up the named property on this item and gives its tag with the type replaced; 0 when the
// lookup fails or yields an error type. MAPI_CREATE in flags lets the write path create the name.
ULONG NamedTag(IMAPIProp* item, const GUID& set, LONG id, ULONG type, ULONG flags) {
  MAPINAMEID name{};
  GUID guid = set;
  name.lpguid = &guid;
  name.ulKind = MNID_ID;
  name.Kind.lID = id;
  LPMAPINAMEID names[] = {&name};
  LPSPropTagArray tags = nullptr;
  ULONG tag = 0;
  if (SUCCEEDED(item->GetIDsFromNames(1, names, flags, &tags)) && tags && tags->cValues == 1 &&
      PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
    tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
  MAPIFreeBuffer(tags);
  return tag;
}

// False when the name has no tag on the item or the property cannot be read; out is set only on
// success.
bool ReadUtc(IMAPIProp* item, const GUID& set, LONG id, SYSTEMTIME& out) {
  ULONG tag = NamedTag(item, set, id, PT_SYSTIME, 0);
  if (!tag) return false;
  MapiMem<SPropValue> v;
  return SUCCEEDED(HrGetOneProp(item, tag, v.Out())) && FileTimeToSystemTime(&v->Value.ft, &out);
}

// rfind from position 0 tests a prefix, so "IPM.Task" and its subclasses count as tasks.
bool IsTask(IMessage* item) { return GetText(item, PR_MESSAGE_CLASS).rfind("IPM.Task", 0) == 0; }

// With the default year 2000, February has 29 days, so a yearly series on 29 February passes the
// check in ParseRecurrenceRule.
int DaysInMonth(int month, int year = 2000) {  // a leap year unless given
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[(month - 1) % 12];
}

// FILETIME counts 100-ns intervals: 86,400 seconds times 10,000,000 per second.
constexpr std::int64_t kTicksPerDay = 864000000000LL;

// Days since 1601-01-01 of a date, and the date (with its day of the week) of such a day.
std::int64_t DayOf(const SYSTEMTIME& date) {
  // Only year, month and day are used, so the result is a whole day count whatever the time or
  // stored day of week.
  SYSTEMTIME day{date.wYear, date.wMonth, 0, date.wDay, 0, 0, 0, 0};
  FILETIME ft{};
  SystemTimeToFileTime(&day, &ft);
  return FileTimeToTicks(ft) / kTicksPerDay;
}
// FileTimeToSystemTime fills wDayOfWeek, which IsOccurrence and IsNthOfMonth rely on.
SYSTEMTIME DateOfDay(std::int64_t day) {
  FILETIME ft = TicksToFileTime(day * kTicksPerDay);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

// Whether the date is the n-th (1 to 4, 5 the last) of its month's days of the mask.
bool IsNthOfMonth(const SYSTEMTIME& d, ULONG mask, LONG n) {
  if (!(mask & (1u << d.wDayOfWeek))) return false;
  auto inMask = [&](int day) { return (mask & (1u << ((d.wDayOfWeek + 7 * 5 + day - d.wDay) % 7))) != 0; };
  if (n == 5) {
    for (int day = d.wDay + 1; day <= DaysInMonth(d.wMonth, d.wYear); ++day)
      if (inMask(day)) return false;
    return true;
  }
  LONG before = 0;
  for (int day = 1; day < d.wDay; ++day) before += inMask(day) ? 1 : 0;
  return before + 1 == n;
}

// Whether the pattern has the date as an occurrence of the series that starts on start, as
// readers of the item count them: from the start on, a day of the month only in months that
// have it.
bool IsOccurrence(const CRecurrencePattern& p, const SYSTEMTIME& d, std::int64_t day, const SYSTEMTIME& start,
                  std::int64_t first) {
  const LONG every = p.interval < 1 ? 1 : p.interval;
  const LONG months = (d.wYear - start.wYear) * 12 + d.wMonth - start.wMonth;
  switch (p.kind) {
    case RECUR_DAILY:
      return p.IsWeekdaysOnly() ? d.wDayOfWeek >= 1 && d.wDayOfWeek <= 5 : (day - first) % every == 0;
    case RECUR_WEEKLY: {
      if (!(p.Days() & (1u << d.wDayOfWeek))) return false;
      const std::int64_t monday = day - (d.wDayOfWeek + 6) % 7, firstMonday = first - (start.wDayOfWeek + 6) % 7;
      return (monday - firstMonday) / 7 % every == 0;
    }
    case RECUR_MONTHLY: return months % every == 0 && d.wDay == p.dayNumber;
    case RECUR_MONTHLY_NTH: return months % every == 0 && IsNthOfMonth(d, p.Days(), p.weekOfMonth);
    case RECUR_YEARLY: return d.wMonth == p.month + 1 && d.wDay == p.dayNumber;
    case RECUR_YEARLY_NTH: return d.wMonth == p.month + 1 && IsNthOfMonth(d, p.Days(), p.weekOfMonth);
    // 0x41 is Sunday and Saturday, 0x3E Monday to Friday; dayNumber holds the ordinal for these
    // two kinds.
    case RECUR_YEARLY_NTH_WEEKENDDAY: return d.wMonth == p.month + 1 && IsNthOfMonth(d, 0x41, p.dayNumber);
    case RECUR_YEARLY_NTH_WORKDAY: return d.wMonth == p.month + 1 && IsNthOfMonth(d, 0x3E, p.dayNumber);
    default: return true;
  }
}

// Whether the series has an occurrence that its end and its left-out dates leave: the days from
// its start are walked until the first such one (the last day a rule can name at the most).
enum class Occurrences { Some, AllLeftOut, None };
// Without UNTIL the walk may run to 4500-12-31, the last year Date accepts. Deleted dates become
// day numbers the same way DayOf does, by dividing midnight ticks by a day.
Occurrences Occurs(const CRecurrencePattern& p, const SYSTEMTIME& startTime) {
  const std::int64_t first = DayOf(startTime);
  const SYSTEMTIME start = DateOfDay(first);
  const std::int64_t last = p.endsByDate ? DayOf(p.rangeEnd) : DayOf(SYSTEMTIME{4500, 12, 0, 31, 0, 0, 0, 0});
  std::set<std::int64_t> left;
  for (ULONGLONG ticks : p.deletedDates) left.insert(static_cast<std::int64_t>(ticks) / kTicksPerDay);
  LONG seen = 0;
  for (std::int64_t day = first; day <= last; ++day) {
    if (!IsOccurrence(p, DateOfDay(day), day, start, first)) continue;
    if (!left.count(day)) return Occurrences::Some;
    // Only a COUNT series stops here: with COUNT=2 and both of its first dates in EXDATE, seen
    // reaches 2 and the result is AllLeftOut. A series without end always finds a day outside its
    // finitely many left-out dates.
    if (++seen >= p.occurrences && !p.noEnd && !p.endsByDate) break;
  }
  return seen == 0 ? Occurrences::None : Occurrences::AllLeftOut;
}

}  // namespace

void ParseRecurrenceRule(const std::string& ruleText, const SYSTEMTIME& start, CRecurrencePattern& p) {
  std::string rule = ruleText;
  // The "RRULE:" prefix is optional and matched in any case.
  if (AsciiToUpper(rule.substr(0, 6)) == "RRULE:") rule.erase(0, 6);
  std::string freq;
  std::optional<LONG> interval, count, monthDay, month, setPos;
  std::optional<SYSTEMTIME> until;
  std::vector<Day> days;
  std::vector<SYSTEMTIME> excluded;
  std::map<std::string, std::string> given;  // each key once: a second one would be dropped unseen
  for (const std::string& part : Split(rule, ';')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string::npos) throw ClientError("Recurrence: " + Quoted(part) + " is not KEY=VALUE");
    std::string key = AsciiToUpper(part.substr(0, eq)), value = part.substr(eq + 1);
    // EXDATE may repeat: the map keeps only its first value, but every EXDATE adds its dates to
    // excluded.
    if (auto [at, first] = given.emplace(key, value); !first && key != "EXDATE")
      throw ClientError("Recurrence: " + key + " is given twice (" + key + "=" + at->second + " and " + key + "=" +
                        value + "): give it once");
    if (key == "FREQ") {
      freq = AsciiToUpper(value);
    } else if (key == "INTERVAL") {
      interval = Number(key, value, 1, kMaxInterval);
    } else if (key == "COUNT") {
      count = Number(key, value, 1, kMaxCount);
    } else if (key == "UNTIL") {
      until = Date(key, value);
    } else if (key == "BYDAY") {
      for (const std::string& d : Split(value, ',')) days.push_back(ParseDay(d));
    } else if (key == "BYMONTHDAY") {
      monthDay = Number(key, value, 1, 31);
    } else if (key == "BYMONTH") {
      month = Number(key, value, 1, 12);
    } else if (key == "BYSETPOS") {
      // -1 maps to 5, the "last" ordinal; other values must be 1 to 4.
      setPos = value == "-1" ? 5 : Number(key, value, 1, 4);
    } else if (key == "EXDATE") {
      for (const std::string& d : Split(value, ',')) excluded.push_back(Date(key, d));
    } else if (key == "WKST") {
      // The week's first day changes nothing the item can hold.
    } else {
      throw ClientError("Recurrence: " + Quoted(key) +
                        " is not understood (FREQ, INTERVAL, COUNT, UNTIL, BYDAY, BYMONTHDAY, BYMONTH, BYSETPOS, EXDATE)");
    }
  }
  if (count && until) throw ClientError("Recurrence: COUNT and UNTIL cannot both end a series");

  // The pattern's times stay: they are the item's.
  p.isRecurring = true;
  p.kind = 0;
  p.interval = interval.value_or(1);
  p.days = 0;
  p.weekOfMonth = p.dayNumber = p.month = p.occurrences = 0;
  p.noEnd = p.endsByDate = false;
  // Left-out dates and changed occurrences of an earlier pattern are dropped; EXDATE is the only
  // source of the new ones.
  p.deletedDates.clear();
  p.exceptions.clear();
  p.deletedCount = p.exceptionCount = 0;
  ULONG mask = 0;
  int ordinal = 0;
  for (const Day& d : days) {
    mask |= 1u << d.day;
    // Days without an ordinal do not conflict, so "MO,2TU" takes ordinal 2 for both days.
    if (d.ordinal && ordinal && d.ordinal != ordinal)
      throw ClientError("Recurrence: the days of BYDAY share one ordinal (2MO,2TU, not 2MO,3TU)");
    if (d.ordinal) ordinal = d.ordinal;
  }
  // BYSETPOS supplies the ordinal for plain days: BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1 is the last
  // weekday.
  if (setPos) {
    if (ordinal) throw ClientError("Recurrence: BYSETPOS and days with an ordinal do not go together");
    ordinal = static_cast<int>(*setPos);
  }
  // Only the start's date goes through FILETIME and back, to learn its day of week, which a weekly
  // series without BYDAY falls on.
  SYSTEMTIME day{start.wYear, start.wMonth, 0, start.wDay, 0, 0, 0, 0};
  FILETIME ft{};
  if (SystemTimeToFileTime(&day, &ft)) FileTimeToSystemTime(&ft, &day);
  int startDay = day.wDayOfWeek;
  auto noDayOrdinals = [&](const char* freqName) {
    if (ordinal) throw ClientError(std::string("Recurrence: a ") + freqName + " series takes days without an ordinal");
  };
  if (freq == "DAILY") {
    noDayOrdinals("daily");
    p.kind = RECUR_DAILY;
    if (mask) {
      // A daily series can hold only every day or Monday to Friday exactly.
      if (mask != 0x3E) throw ClientError("Recurrence: a daily series is every day or every weekday (BYDAY=MO,TU,WE,TH,FR)");
      if (p.interval != 1) throw ClientError("Recurrence: a series on every weekday has no INTERVAL");
      p.AddWeekdays();
    }
  } else if (freq == "WEEKLY") {
    noDayOrdinals("weekly");
    p.kind = RECUR_WEEKLY;
    p.AddDays(mask ? mask : 1u << startDay);
  } else if (freq == "MONTHLY" || freq == "YEARLY") {
    bool yearly = freq == "YEARLY";
    if (yearly && p.interval != 1) throw ClientError("Recurrence: a yearly series repeats every year (no INTERVAL)");
    if (!yearly && month) throw ClientError("Recurrence: BYMONTH belongs to a yearly series");
    if (monthDay && mask) throw ClientError("Recurrence: BYMONTHDAY and BYDAY do not go together");
    // Stored 0-based, from BYMONTH or else the start's month; monthly kinds get it too.
    p.month = static_cast<LONG>(month.value_or(start.wMonth)) - 1;
    if (mask) {
      if (!ordinal) throw ClientError("Recurrence: a monthly or yearly series on a weekday says which one (2TU, -1FR)");
      // Only BYSETPOS over exactly the weekdays or the weekend makes the workday or weekend-day
      // kinds, with the ordinal in dayNumber:
      // FREQ=YEARLY;BYMONTH=3;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1 is the first workday of March.
      // "2MO,2TU" style ordinals go to the nth kinds.
      if (yearly && setPos && (mask == 0x3E || mask == 0x41) ) {
        p.kind = mask == 0x3E ? RECUR_YEARLY_NTH_WORKDAY : RECUR_YEARLY_NTH_WEEKENDDAY;
        p.dayNumber = ordinal;
      } else {
        p.kind = yearly ? RECUR_YEARLY_NTH : RECUR_MONTHLY_NTH;
        p.AddDays(mask);
        p.weekOfMonth = ordinal;
      }
    } else {
      if (ordinal) throw ClientError("Recurrence: BYSETPOS needs the days of BYDAY");
      p.kind = yearly ? RECUR_YEARLY : RECUR_MONTHLY;
      p.dayNumber = monthDay.value_or(start.wDay);
    }
  } else if (freq.empty()) {
    throw ClientError("Recurrence: FREQ is missing (DAILY, WEEKLY, MONTHLY or YEARLY)");
  } else {
    throw ClientError("Recurrence: FREQ=" + freq + " is not DAILY, WEEKLY, MONTHLY or YEARLY");
  }
  // These catch DAILY and WEEKLY rules, which the monthly branch never sees.
  if (month && freq != "YEARLY") throw ClientError("Recurrence: BYMONTH belongs to a yearly series");
  if (monthDay && freq != "MONTHLY" && freq != "YEARLY")
    throw ClientError("Recurrence: BYMONTHDAY belongs to a monthly or yearly series");

  // Day 30 of February or 31 of April fails; a monthly series on day 31 is not checked, since
  // other months have that day.
  if ((p.kind == RECUR_YEARLY) && p.dayNumber > DaysInMonth(p.month + 1))
    throw ClientError(std::string("Recurrence: ") + kMonths[p.month] + " has no day " + std::to_string(p.dayNumber) +
                      ", so a yearly series on it never occurs");
  if (count) {
    p.occurrences = *count;
  } else if (until) {
    p.endsByDate = true;
    p.rangeEnd = *until;
  } else {
    p.noEnd = true;
  }
  // Sorting by date lets a repeated date be dropped by comparing it with the last one kept, so
  // deletedCount always equals the number of entries.
  std::sort(excluded.begin(), excluded.end(), [](const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return std::tie(a.wYear, a.wMonth, a.wDay) < std::tie(b.wYear, b.wMonth, b.wDay);
  });
  for (const SYSTEMTIME& day : excluded) {
    FILETIME ft{};
    SystemTimeToFileTime(&day, &ft);
    auto ticks = static_cast<ULONGLONG>(FileTimeToTicks(ft));
    if (!p.deletedDates.empty() && p.deletedDates.back() == ticks) continue;
    p.deletedDates.push_back(ticks);
    ++p.deletedCount;
  }
  // Checked before the walk, which for such an UNTIL would find no days and report None with a
  // less precise message.
  if (until && DayOf(*until) < DayOf(start))
    throw ClientError("Recurrence: UNTIL=" + DateText(*until) + " is before the series starts on " + DateText(start) +
                      ", so it never occurs");
  switch (Occurs(p, start)) {
    case Occurrences::Some: break;
    case Occurrences::AllLeftOut:
      throw ClientError("Recurrence: the series never occurs: EXDATE leaves out every one of its days");
    case Occurrences::None:
      throw ClientError("Recurrence: the series never occurs: no day of the rule lies between its start " +
                        DateText(start) + " and UNTIL=" + DateText(p.rangeEnd));
  }
}

std::string DescribeRecurrence(const CRecurrencePattern& p) {
  std::string text;
  // Ordinals 1 to 5 become words and any other number "n."; a month outside 0 to 11 shows as "?".
  auto nth = [](LONG n) { return n >= 1 && n <= 5 ? std::string(kOrdinals[n]) : std::to_string(n) + "."; };
  std::string monthName = p.month >= 0 && p.month < 12 ? kMonths[p.month] : "?";
  switch (p.kind) {
    case RECUR_DAILY:
      text = p.IsWeekdaysOnly() ? "every weekday" : Every(p.interval, "daily", "days");
      break;
    case RECUR_WEEKLY:
      // The blob keeps a daily series on weekdays as a weekly one.
      text = p.interval <= 1 && p.IsWeekdaysOnly() ? "every weekday"
                                                   : Every(p.interval, "weekly", "weeks") + " on " + DayList(p.Days());
      break;
    case RECUR_MONTHLY:
      text = Every(p.interval, "monthly", "months") + " on day " + std::to_string(p.dayNumber);
      break;
    case RECUR_MONTHLY_NTH:
      text = Every(p.interval, "monthly", "months") + " on the " + nth(p.weekOfMonth) + " " + DayList(p.Days());
      break;
    case RECUR_YEARLY:
      text = "yearly on " + std::to_string(p.dayNumber) + " " + monthName;
      break;
    case RECUR_YEARLY_NTH:
      text = "yearly on the " + nth(p.weekOfMonth) + " " + DayList(p.Days()) + " of " + monthName;
      break;
    case RECUR_YEARLY_NTH_WEEKENDDAY:
      text = "yearly on the " + nth(p.dayNumber) + " weekend day of " + monthName;
      break;
    case RECUR_YEARLY_NTH_WORKDAY:
      text = "yearly on the " + nth(p.dayNumber) + " workday of " + monthName;
      break;
    default:
      text = "a series of a kind this client does not name";
  }
  // The three endings follow the same priority as the parse: no end first, then a date, else a
  // count.
  if (p.noEnd)
    text += ", without end";
  else if (p.endsByDate)
    text += ", until " + DateText(p.end);
  else
    text += ", " + std::to_string(p.occurrences) + (p.occurrences == 1 ? " time" : " times");
  std::string left;
  for (ULONGLONG d : p.deletedDates) {
    // A deleted date that a changed occurrence replaces is not listed as left out; it is counted
    // among the changed ones instead.
    bool changed = std::any_of(p.exceptions.begin(), p.exceptions.end(),
                               [d](const CRecurrenceException& x) { return x.instanceDate == d; });
    FILETIME ft = TicksToFileTime(static_cast<std::int64_t>(d));
    SYSTEMTIME st{};
    if (changed || !FileTimeToSystemTime(&ft, &st)) continue;
    left += (left.empty() ? "" : ", ") + DateText(st);
  }
  if (!left.empty()) text += ", except " + left;
  if (!p.exceptions.empty())
    text += ", " + std::to_string(p.exceptions.size()) + (p.exceptions.size() == 1 ? " occurrence" : " occurrences") +
            " changed";
  return text;
}

void WriteRecurrence(IMessage* item, const std::string& rule) {
  IMessagePtr msg(item);
  CRecurrencePattern p;
  // The times are read before the rule is parsed, because the parse keeps them and derives default
  // days, months and the occurrence walk from the start.
  bool task = IsTask(item);
  try {
    p.ReadMessageTimes(msg);
    if (task) {
      // A task's times are the common start and end, as the server's copy carries them.
      p.start = p.end = SYSTEMTIME{};
      ReadUtc(item, PSETID_Common, kCommonStart, p.start);
      if (!ReadUtc(item, PSETID_Common, kCommonEnd, p.end)) p.end = p.start;
    } else if (p.end.wYear == 0) {
      p.end = p.start;
    }
    if (!rule.empty()) {
      if (p.start.wYear == 0)
        throw ClientError(std::string("a recurrence starts at the item's start: give ") +
                          (task ? "CommonStart" : "CalStart") + " with it");
      SYSTEMTIME local{};
      // A null time zone means the current one, so the day of week and day of month are those
      // shown to the person; on failure the UTC start is used.
      if (!SystemTimeToTzSpecificLocalTime(nullptr, &p.start, &local)) local = p.start;
      ParseRecurrenceRule(rule, local, p);
    } else {
      // An empty rule still writes the properties, now marked not recurring, which clears an
      // earlier series.
      p.isRecurring = false;
    }
    p.WriteRecurrenceProps(msg);
    if (task) {
      // MAPI_CREATE creates the named flag if the item lacks it; with no tag the flag is skipped.
      SPropValue flag{NamedTag(item, PSETID_Task, kTaskRecurring, PT_BOOLEAN, MAPI_CREATE), 0, {}};
      flag.Value.b = p.isRecurring ? 1 : 0;
      if (flag.ulPropTag) Check(HrSetOneProp(item, &flag), "marking the task as recurring");
    }
  } catch (const CMAPIException& e) {
    // Only MAPI exceptions are caught here; ClientError from the parse passes through unchanged.
    throw ClientError(std::string("the recurrence cannot be written: ") +
                      (e.hr == MAPI_E_INVALID_PARAMETER ? "the item cannot hold this series" : HrText(e.hr)));
  }
}

std::optional<std::string> RecurrenceText(IMessage* item) {
  IMessagePtr msg(item);
  CRecurrencePattern p;
  bool flag = false;
  if (IsTask(item)) {
    ULONG tag = NamedTag(item, PSETID_Task, kTaskRecurring, PT_BOOLEAN, 0);
    // A task without the flag set is reported as not recurring before its pattern is read.
    if (!tag || !msg.TryGetBoolProp(tag, flag) || !flag) return std::nullopt;
  }
  try {
    p.ReadRecurrenceProps(msg);
  } catch (const CMAPIException& e) {
    // A pattern that cannot be read yields a text in parentheses instead of throwing, so a listing
    // can go on.
    return "(the recurrence cannot be read: " + HrText(e.hr) + ")";
  }
  if (!p.isRecurring) return std::nullopt;
  return DescribeRecurrence(p);
}

}  // namespace client

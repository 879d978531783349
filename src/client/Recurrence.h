// The recurrence of appointments and tasks as a person types and reads it: a rule in the form
// of iCalendar's RRULE ("FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10;EXDATE=2026-12-24") written into the
// item's recurrence properties through the recurrence codec the provider uses, and the series
// read back in words ("weekly on Mon, Wed, 10 times, except 2026-12-24").
#pragma once

#include <optional>
#include <string>

#include "platform/mapi/mapidefs.h"

class CRecurrencePattern;

namespace client {

// Fills the pattern's kind, interval, days, range and left-out dates from the rule; start is
// the first occurrence's local time, for what the rule leaves to it (the day of the week,
// month or year). ClientError naming what is wrong.
void ParseRecurrenceRule(const std::string& rule, const SYSTEMTIME& start, CRecurrencePattern& p);

// The series in words.
std::string DescribeRecurrence(const CRecurrencePattern& p);

// Writes the rule into the item (not saved); an empty rule makes it a single occurrence. The
// item's start (an appointment's CalStart, a task's CommonStart) must be set already.
void WriteRecurrence(IMessage* item, const std::string& rule);

// The item's series in words; nothing when it does not recur.
std::optional<std::string> RecurrenceText(IMessage* item);

}  // namespace client

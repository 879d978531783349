// The recurrence element: recurring appointments and tasks of a real local store written as
// documents and read back into new items, for every kind of pattern with each kind of range
// and with deleted and changed occurrences; and recurrence elements as other clients write
// them. The zone is pinned to Europe/Berlin.
#include <algorithm>

#include "KolabTestSupport.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/RecurrencePattern.h"

namespace {

using namespace kolab_test;
using conversion_test::Utc;

// Turns the Utc value of a calendar date into the tick count that deletedDates and instanceDate
// hold, so the case table can name occurrences by day.
ULONGLONG Day(int y, int m, int d) {
  FILETIME ft = Utc(y, m, d);
  return static_cast<ULONGLONG>(FileTimeToTicks(ft));
}

// Reverses Day: formats a tick count as YYYY-MM-DD, the form of an exclusion element, so expected
// XML and described patterns can name deleted days.
std::string DayText(ULONGLONG ticks) {
  FILETIME ft = TicksToFileTime(static_cast<std::int64_t>(ticks));
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  return buf;
}

// The parts of a pattern that the document carries, as text.
std::string Describe(const CRecurrencePattern& p) {
  // Collects the fields a document carries, so two patterns compare equal by comparing their
  // texts; times and changed occurrences are left out.
  std::string out = "kind " + std::to_string(p.kind) + " every " + std::to_string(p.interval) + " days " +
                    std::to_string(p.Days()) + " day " + std::to_string(p.dayNumber) + " week " +
                    std::to_string(p.weekOfMonth) + " month " + std::to_string(p.month);
  // The ending is chosen in this order: noEnd first, then endsByDate (printed from end, not
  // rangeEnd), else the occurrence count.
  if (p.noEnd)
    out += " endless";
  else if (p.endsByDate)
    out += " until " + std::to_string(p.end.wYear) + "-" + std::to_string(p.end.wMonth) + "-" + std::to_string(p.end.wDay);
  else
    out += " count " + std::to_string(p.occurrences);
  // " deleted" is always appended, so a pattern without deleted dates ends in "deleted", as the
  // expected strings of ReadingForeignElements do.
  out += " deleted";
  for (ULONGLONG d : p.deletedDates) out += " " + DayText(d);
  return out;
}

class Recurrence : public KolabFixture {
 protected:
  PinnedZone zone{"Europe/Berlin"};

  // A fresh pattern filled from the item's stored recurrence properties; tests read isRecurring
  // from it to tell whether the item recurs at all.
  CRecurrencePattern ReadPattern(const IMessagePtr& m) {
    CRecurrencePattern p;
    p.ReadRecurrenceProps(m);
    return p;
  }
};

// days is a weekday bitmask with Sunday as bit 0, so 0x02|0x08|0x20 is Monday, Wednesday and
// Friday; month counts from 0, so 8 is September and 2 is March.
struct PatternCase {
  const char* name;
  LONG kind;
  LONG interval;
  ULONG days;
  LONG dayNumber;
  LONG weekOfMonth;
  LONG month;
  FILETIME start;  // UTC
  ULONGLONG deleted, changed;  // local days of occurrences
  const char* element;         // the recurrence element's start, up to the range
};

// Each deleted and changed day is a real occurrence of its pattern: daily every 3 days from
// January 8 gives the 11th and 14th; week 5 of every second month from January 26 gives the last
// Fridays March 29 and May 31.
const PatternCase kPatterns[] = {
    {"daily", RECUR_DAILY, 3, 0, 0, 0, 0, Utc(2024, 1, 8, 8), Day(2024, 1, 14), Day(2024, 1, 11),
     "<recurrence cycle=\"daily\">\n    <interval>3</interval>\n"},
    {"weekly", RECUR_WEEKLY, 2, 0x02 | 0x08 | 0x20, 0, 0, 0, Utc(2024, 1, 8, 8), Day(2024, 1, 24), Day(2024, 1, 10),
     "<recurrence cycle=\"weekly\">\n    <interval>2</interval>\n    <day>monday</day>\n    <day>wednesday</day>\n"
     "    <day>friday</day>\n"},
    {"monthly by date", RECUR_MONTHLY, 1, 0, 8, 0, 0, Utc(2024, 1, 8, 8), Day(2024, 3, 8), Day(2024, 2, 8),
     "<recurrence cycle=\"monthly\" type=\"daynumber\">\n    <interval>1</interval>\n    <daynumber>8</daynumber>\n"},
    {"monthly by weekday", RECUR_MONTHLY_NTH, 2, 0x20, 0, 5, 0, Utc(2024, 1, 26, 8), Day(2024, 5, 31),
     Day(2024, 3, 29),
     "<recurrence cycle=\"monthly\" type=\"weekday\">\n    <interval>2</interval>\n    <daynumber>5</daynumber>\n"
     "    <day>friday</day>\n"},
    {"yearly", RECUR_YEARLY, 1, 0, 24, 0, 8, Utc(2024, 9, 24, 8), Day(2026, 9, 24), Day(2025, 9, 24),
     "<recurrence cycle=\"yearly\" type=\"monthday\">\n    <month>september</month>\n    <interval>1</interval>\n"
     "    <daynumber>24</daynumber>\n"},
    {"yearly by weekday", RECUR_YEARLY_NTH, 1, 0x04, 0, 2, 2, Utc(2024, 3, 12, 8), Day(2026, 3, 10),
     Day(2025, 3, 11),
     "<recurrence cycle=\"yearly\" type=\"weekday\">\n    <month>march</month>\n    <interval>1</interval>\n"
     "    <daynumber>2</daynumber>\n    <day>tuesday</day>\n"},
};

// Each pattern is run with all three endings, so the test below covers 6 times 3 cases.
enum class Range { Count, Date, None };

TEST_F(Recurrence, PatternsRoundTrip) {
  for (const auto& c : kPatterns) {
    for (Range range : {Range::Count, Range::Date, Range::None}) {
      SCOPED_TRACE(std::string(c.name) + (range == Range::Count ? " count" : range == Range::Date ? " date" : " none"));
      IMessagePtr a = NewItem("IPM.Appointment");
      SetTime(a, Tag("CalStart"), c.start);
      // 36000000000 ticks of 100 ns are 3600 seconds.
      SetTime(a, Tag("CalEnd"), TicksToFileTime(FileTimeToTicks(c.start) + 36000000000LL));  // an hour
      CRecurrencePattern r;
      // The item's start and end are taken in first; the pattern fields set after it are the ones
      // written.
      r.ReadMessageTimes(a);
      r.isRecurring = true;
      r.kind = c.kind;
      r.interval = c.interval;
      r.AddDays(c.days);
      r.dayNumber = c.dayNumber;
      r.weekOfMonth = c.weekOfMonth;
      r.month = c.month;
      if (range == Range::Count) r.occurrences = 12;
      if (range == Range::None) r.noEnd = true;
      // The SYSTEMTIME fields run year, month, weekday, day, so this is 2030-06-30, the text the
      // date range must show.
      if (range == Range::Date) r.endsByDate = true, r.rangeEnd = SYSTEMTIME{2030, 6, 0, 30, 0, 0, 0, 0};
      // A changed occurrence is also among the deleted dates, as the mail client keeps it.
      r.deletedDates = {std::min(c.deleted, c.changed), std::max(c.deleted, c.changed)};
      // The counts are set along with their vectors and match their sizes: two deleted dates, one
      // exception.
      r.deletedCount = 2;
      CRecurrenceException changed;
      changed.instanceDate = c.changed;
      changed.overrideFlags = ARO_SUBJECT;
      changed.subject = "moved";
      r.exceptions = {changed};
      r.exceptionCount = 1;
      r.WriteRecurrenceProps(a);
      // The recurrence is saved before Write reads the item.
      ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

      std::string xml = Write(a);
      EXPECT_NE(xml.find(c.element), std::string::npos) << xml;
      std::string rangeText = range == Range::Count  ? "<range type=\"number\">12</range>"
                              : range == Range::Date ? "<range type=\"date\">2030-06-30</range>"
                                                     : "<range type=\"none\"/>";
      // Only the deleted day is an exclusion, and it comes right after the range, closing the
      // element.
      EXPECT_NE(xml.find(rangeText + "\n    <exclusion>" + DayText(c.deleted) + "</exclusion>\n  </recurrence>"),
                std::string::npos)
          << xml;
      EXPECT_EQ(xml.find(DayText(c.changed)), std::string::npos);  // a changed occurrence is no deletion
      EXPECT_EQ(XmllintErrors(xml), "");

      IMessagePtr b = ReadNew(xml);
      // Both patterns are read from stored items, so the comparison is of what was stored, not of
      // r.
      CRecurrencePattern before = ReadPattern(a), after = ReadPattern(b);
      ASSERT_TRUE(after.isRecurring);
      // The document has no changed occurrences: only the deleted one arrives.
      before.deletedDates = {c.deleted};
      EXPECT_EQ(Describe(after), Describe(before));
      EXPECT_EQ(Value(b, "CalStart"), Value(a, "CalStart"));
      std::string again = Write(b);
      // Writing the read item again gives the same recurrence text, so a second round trip changes
      // nothing.
      EXPECT_EQ(again.substr(again.find("<recurrence")), xml.substr(xml.find("<recurrence")));
    }
  }
}

// A yearly pattern on the n-th weekend day or workday of a month keeps its kind between two
// items of this system.
TEST_F(Recurrence, NthWeekendDayAndWorkday) {
  // May 4, 2024 is a Saturday, the first weekend day of May; month 4 is May, counted from 0.
  for (LONG kind : {RECUR_YEARLY_NTH_WEEKENDDAY, RECUR_YEARLY_NTH_WORKDAY}) {
    IMessagePtr a = NewItem("IPM.Appointment");
    SetTime(a, Tag("CalStart"), Utc(2024, 5, 4, 8));
    CRecurrencePattern r;
    r.ReadMessageTimes(a);
    r.isRecurring = true;
    r.kind = kind;
    r.interval = 1;
    r.dayNumber = 1;
    r.month = 4;
    r.occurrences = 3;
    r.WriteRecurrenceProps(a);
    std::string xml = Write(a);
    EXPECT_NE(xml.find(kind == RECUR_YEARLY_NTH_WORKDAY ? "type=\"workday\"" : "type=\"weekendday\""),
              std::string::npos);
    // Reading the document back must give the same kind, day number and month as the written item.
    EXPECT_EQ(Describe(ReadPattern(ReadNew(xml))), Describe(ReadPattern(a)));
  }
}

TEST_F(Recurrence, TaskRoundTrip) {
  IMessagePtr b = ReadNew(
      "<task version='1.0'><summary>Report</summary><start-date>2024-02-05</start-date>"
      "<due-date>2024-02-05</due-date><recurrence cycle='weekly'><interval>1</interval><day>monday</day>"
      "<range type='number'>4</range><exclusion>2024-02-12</exclusion></recurrence></task>");
  CRecurrencePattern p = ReadPattern(b);
  // days 2 is the Monday bit, so one Monday a week, four times, with February 12 deleted.
  EXPECT_EQ(Describe(p), "kind 2 every 1 days 2 day 0 week 0 month 0 count 4 deleted 2024-02-12");
  // Reading a recurring task also sets this boolean of the task property set.
  EXPECT_EQ(Stored(b.GetMapiProp(), Named(PSETID_Task, 0x8126, PT_BOOLEAN)), "true");
  std::string xml = Write(b);
  EXPECT_NE(xml.find("<recurrence cycle=\"weekly\">\n    <interval>1</interval>\n    <day>monday</day>\n"
                     "    <range type=\"number\">4</range>\n    <exclusion>2024-02-12</exclusion>\n"),
            std::string::npos)
      << xml;
}

// Recurrence elements as other clients write them.
TEST_F(Recurrence, ReadingForeignElements) {
  // All cases share the same one-hour event on Monday, January 8, so only the recurrence element
  // differs.
  const char* start = "<start-date>2024-01-08T08:00:00Z</start-date><end-date>2024-01-08T09:00:00Z</end-date>";
  // Year day 32 is January's 31 days plus one, read as month 1 (February) day 1; 400 fits no year
  // and leaves the item without recurrence; an unknown month name reads as month 0; the daily case
  // sorts its exclusions, keeps the duplicate and drops "soon".
  struct Case {
    const char* element;
    const char* pattern;  // "" when the item must stay without recurrence
  } cases[] = {
      {"<recurrence cycle='yearly' type='yearday'><daynumber>32</daynumber><range type='none'/></recurrence>",
       "kind 5 every 1 days 0 day 1 week 0 month 1 endless deleted"},
      {"<recurrence cycle='yearly' type='yearday'><daynumber>400</daynumber></recurrence>", ""},
      {"<recurrence cycle='yearly' type='monthday'><month>Brumaire</month><daynumber>3</daynumber></recurrence>",
       "kind 5 every 1 days 0 day 3 week 0 month 0 endless deleted"},
      {"<recurrence cycle='YEARLY'><month>DECEMBER</month><daynumber>24</daynumber>"
       "<range type='date'>2030-12-24</range></recurrence>",
       "kind 5 every 1 days 0 day 24 week 0 month 11 until 2030-12-24 deleted"},
      {"<recurrence cycle='monthly'><interval>2</interval><daynumber>15</daynumber></recurrence>",
       "kind 3 every 2 days 0 day 15 week 0 month 0 endless deleted"},
      {"<recurrence cycle='monthly' type='WEEKDAY'><daynumber>1</daynumber><day>Monday</day>"
       "<range type='number'>6</range></recurrence>",
       "kind 4 every 1 days 2 day 0 week 1 month 0 count 6 deleted"},
      // Interval 0 repeats nothing: it counts as every day.
      {"<recurrence cycle='daily'>\n\t<interval> 0 </interval>\n\t<range type='number'>2</range>\n"
       "\t<exclusion>2006-07-20</exclusion><exclusion>2006-07-13</exclusion><exclusion>2006-07-20</exclusion>"
       "<exclusion>soon</exclusion></recurrence>",
       "kind 1 every 1 days 0 day 0 week 0 month 0 count 2 deleted 2006-07-13 2006-07-20 2006-07-20"},
      {"<recurrence cycle='hourly'><interval>1</interval></recurrence>", ""},
      {"<recurrence><interval>1</interval></recurrence>", ""},
  };
  for (const auto& c : cases) {
    IMessagePtr b = ReadNew(std::string("<event version='1.0'>") + start + c.element + "</event>");
    CRecurrencePattern p = ReadPattern(b);
    // A non-recurring item maps to "", so both kinds of case are checked by one comparison.
    EXPECT_EQ(p.isRecurring ? Describe(p) : std::string(), c.pattern) << c.element;
  }
  // A recurrence in a note's document is read all the same, on the times the item has.
  IMessagePtr note = NewItem(nullptr);
  SetTime(note, Tag("CalStart"), Utc(2024, 1, 8, 8));
  // Read returns 0 on success; the item has no message class, and the pattern is based on the
  // CalStart set above.
  ASSERT_EQ(Read(note, "<note version='1.0'><recurrence cycle='daily'><range type='number'>3</range></recurrence></note>"), 0);
  EXPECT_TRUE(ReadPattern(note).isRecurring);
}

TEST_F(Recurrence, NotRecurringWritesNoElement) {
  IMessagePtr a = NewItem("IPM.Appointment");
  SetTime(a, Tag("CalStart"), Utc(2024, 1, 8, 8));
  // An item without recurrence properties gets no recurrence element.
  EXPECT_EQ(Write(a).find("recurrence"), std::string::npos);
  // The flag set but the pattern unreadable: the rest of the document still comes.
  SetBool(a, Named(PSETID_Appointment, 0x8223, PT_BOOLEAN), true);
  // Only the recurring flag and the long at 0x8231 are set, with no stored pattern behind them.
  SetLong(a, Named(PSETID_Appointment, 0x8231, PT_LONG), 2);
  std::string xml = Write(a);
  EXPECT_EQ(xml.find("recurrence"), std::string::npos);
  // The failed pattern leaves out only its own element; the start date is still written.
  EXPECT_NE(xml.find("<start-date>"), std::string::npos);
}

}  // namespace

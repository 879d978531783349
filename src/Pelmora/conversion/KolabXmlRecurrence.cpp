// The "recurrence" element of appointments and tasks, through the recurrence record and its
// codec (RecurrencePattern.h):
//
//   <recurrence cycle="daily|weekly|monthly|yearly" [type="daynumber|weekday|monthday|
//               yearday|weekendday|workday"]>
//     <month>, <interval>, <daynumber>, <day>...   as the kind needs them
//     <range type="none|number|date">[count or YYYY-MM-DD]</range>
//     <exclusion>YYYY-MM-DD</exclusion>...         deleted occurrences, not changed ones
//   </recurrence>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/KolabXmlConverter.h"
#include "Pelmora/conversion/KolabXmlNodes.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/RecurrencePattern.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/time.h"

using namespace kolab_xml;

namespace {

// Each of these ids is turned into a tag through NamedTag with its property set. A tag of 0 means
// the name could not be resolved; WriteRecurrenceXml then returns early, and ReadRecurrenceXml
// does not set the task flag.
constexpr LONG kEventRecurring = 0x8223;  // PSETID_Appointment, PidLidRecurring
constexpr LONG kTaskRecurring = 0x8126;   // PSETID_Task, PidLidTaskFRecurring
constexpr LONG kCommonStart = 0x8516;     // PSETID_Common
constexpr LONG kCommonEnd = 0x8517;

// Index d stands for bit 1 << d of a day mask, with Sunday as bit 0 and Saturday as bit 6.
// WriteDayElements and ReadDayElements both rely on this order.
const char* const kDayNames[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
// The names are lower-case because MonthIndex lowers its text before comparing. Index 0 is
// January.
const char* const kMonthNames[12] = {"january", "february", "march",     "april",   "may",      "june",
                                     "july",    "august",   "september", "october", "november", "december"};

// For example, 2024, 3, 5 gives "2024-03-05". Month and day are padded to two digits; the year is
// not padded.
std::string DateText(WORD y, WORD m, WORD d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d", y, m, d);
  return buf;
}

// Writes one "day" element per set bit, from Sunday to Saturday. For example, mask 0x22 (bits 1
// and 5) writes monday, then friday.
void WriteDayElements(xmlNode* rec, ULONG days) {
  for (int d = 0; d < 7; ++d)
    if (days & (1u << d)) AddElement(rec, "day", kDayNames[d]);
}

// Each name is trimmed and matched without regard to case. An unknown name adds nothing, and a
// repeated name sets the same bit again, so the result is 0 when no element matches.
ULONG ReadDayElements(xmlXPathContext* context, const std::string& base) {
  ULONG days = 0;
  Result r = Select(context, base + "/day");
  const xmlNodeSet* set = Nodes(r);
  for (int i = 0; i < Count(set); ++i) {
    std::string name = Trimmed(Text(set->nodeTab[i]));
    for (int d = 0; d < 7; ++d)
      if (AsciiEqualNoCase(name, kDayNames[d])) days |= 1u << d;
  }
  return days;
}

// 0 January to 11 December; an unknown name is January.
LONG MonthIndex(const std::string& text) {
  // For example, " March " is trimmed and lowered to "march", which gives 2.
  std::string lower = AsciiToLower(Trimmed(text));
  for (LONG m = 0; m < 12; ++m)
    if (lower == kMonthNames[m]) return m;
  return 0;
}

// The kind of a cycle and type; 0 for a cycle that is none of the four. byDayOfYear is set
// for the yearly "yearday" form.
LONG CycleKind(const std::string& cycle, const std::string& type, bool& byDayOfYear) {
  // The flag is cleared first, so a value left by the caller never survives a cycle that is not
  // yearly.
  byDayOfYear = false;
  if (AsciiEqualNoCase(cycle, "daily")) return RECUR_DAILY;
  if (AsciiEqualNoCase(cycle, "weekly")) return RECUR_WEEKLY;
  // A monthly cycle with any type other than "weekday", or with no type, counts as day-of-month.
  if (AsciiEqualNoCase(cycle, "monthly")) return AsciiEqualNoCase(type, "weekday") ? RECUR_MONTHLY_NTH : RECUR_MONTHLY;
  if (!AsciiEqualNoCase(cycle, "yearly")) return 0;
  if (AsciiEqualNoCase(type, "weekday")) return RECUR_YEARLY_NTH;
  if (AsciiEqualNoCase(type, "weekendday")) return RECUR_YEARLY_NTH_WEEKENDDAY;
  if (AsciiEqualNoCase(type, "workday")) return RECUR_YEARLY_NTH_WORKDAY;
  // A yearly cycle with no type, "monthday" or an unknown type reaches this line and becomes
  // RECUR_YEARLY, with byDayOfYear false.
  byDayOfYear = AsciiEqualNoCase(type, "yearday");
  return RECUR_YEARLY;
}

// The number of the first element at path; fallback when there is none or it is empty.
LONG NumberAt(xmlXPathContext* context, const std::string& path, LONG fallback) {
  std::string text = Trimmed(Text(First(context, path)));
  // For example, " 3 " gives 3, while a missing or blank element gives the fallback.
  return text.empty() ? fallback : static_cast<LONG>(Number(text));
}

bool ReadUtcTime(IMAPIProp* item, ULONG tag, SYSTEMTIME& out) {
  CMapiBuffer v = ReadItemProp(item, tag);
  // Returns false when the property is missing, has another type, or cannot be converted to a
  // calendar time.
  return v.type() == PT_SYSTIME && FileTimeToSystemTime(&v->Value.ft, &out);
}

}  // namespace

void CKolabXmlConverter::WriteRecurrenceXml(xmlNode* root) {
  bool event = itemKind == "event";
  if (!event && itemKind != "task") return;
  ULONG flagTag = event ? NamedTag(PSETID_Appointment, kEventRecurring, PT_BOOLEAN)
                        : NamedTag(PSETID_Task, kTaskRecurring, PT_BOOLEAN);
  bool recurring = false;
  // A recurring flag that cannot be read counts as not recurring, so no element is written.
  if (!flagTag || !mapiProp.TryGetBoolProp(flagTag, recurring) || !recurring) return;
  CRecurrencePattern p;
  try {
    p.ReadRecurrenceProps(mapiProp);
  } catch (const CMAPIException&) {
    return;
  }
  // This check keeps p.kind within the indexes of the two tables below.
  if (!p.isRecurring || p.kind < RECUR_DAILY || p.kind > RECUR_YEARLY_NTH_WORKDAY) return;

  // Both tables are indexed by p.kind. A null entry in kTypes means the element gets no type
  // attribute, as for the daily and weekly kinds.
  static const char* const kCycles[] = {"", "daily", "weekly", "monthly", "monthly",
                                        "yearly", "yearly", "yearly", "yearly"};
  static const char* const kTypes[] = {nullptr, nullptr, nullptr, "daynumber", "weekday",
                                       "monthday", "weekday", "weekendday", "workday"};
  // The element is built detached and is attached to root only after all its children have been
  // written.
  xmlNode* rec = xmlNewNode(nullptr, BAD_CAST "recurrence");
  SetAttribute(rec, "cycle", kCycles[p.kind]);
  if (kTypes[p.kind]) SetAttribute(rec, "type", kTypes[p.kind]);
  // This depends on every yearly kind being numbered at or above RECUR_YEARLY, as the tables show
  // for indexes 5 to 8.
  bool yearly = p.kind >= RECUR_YEARLY;
  if (yearly) AddElement(rec, "month", p.MonthName());
  AddElement(rec, "interval", std::to_string(p.interval));
  switch (p.kind) {
    case RECUR_WEEKLY:
      WriteDayElements(rec, p.Days());
      break;
    case RECUR_MONTHLY_NTH:
    case RECUR_YEARLY_NTH:
      // For the n-th weekday forms, daynumber carries the week of the month, and the day elements
      // name the weekdays.
      AddElement(rec, "daynumber", std::to_string(p.weekOfMonth));
      WriteDayElements(rec, p.Days());
      break;
    case RECUR_MONTHLY:
    case RECUR_YEARLY:
    case RECUR_YEARLY_NTH_WEEKENDDAY:
    case RECUR_YEARLY_NTH_WORKDAY:
      // For these kinds daynumber is a day of the month or year, or the n of the weekend-day or
      // workday forms. No day elements are written here.
      AddElement(rec, "daynumber", std::to_string(p.dayNumber));
      break;
    default:
      break;
  }

  // Exactly one range element is written: "none", "date" with the last day, or "number" with the
  // occurrence count.
  xmlNode* range = nullptr;
  if (p.noEnd) {
    range = AddElement(rec, "range", nullptr);
    SetAttribute(range, "type", "none");
  } else if (p.endsByDate) {
    // The series' last day as the blob gives it (local); the clip end is only an estimate
    // for series this system wrote.
    range = AddElement(rec, "range", DateText(p.end.wYear, p.end.wMonth, p.end.wDay));
    SetAttribute(range, "type", "date");
  } else {
    range = AddElement(rec, "range", std::to_string(p.occurrences));
    SetAttribute(range, "type", "number");
  }

  // When the deleted count equals the exception count, every deletion is taken to belong to a
  // changed occurrence, and no exclusions are written.
  if (p.deletedCount != p.exceptionCount) {
    for (ULONGLONG d : p.deletedDates) {
      // A deleted date that matches an exception's instanceDate is a changed occurrence, not a
      // removed one, so it is skipped.
      bool changed = std::any_of(p.exceptions.begin(), p.exceptions.end(),
                                 [d](const CRecurrenceException& x) { return x.instanceDate == d; });
      // The ticks are turned back into a calendar date. A date the platform cannot convert is
      // dropped.
      FILETIME ft = TicksToFileTime(static_cast<std::int64_t>(d));
      SYSTEMTIME st{};
      if (changed || !FileTimeToSystemTime(&ft, &st)) continue;
      AddElement(rec, "exclusion", DateText(st.wYear, st.wMonth, st.wDay));
    }
  }
  // rec joins the tree only here, so it is attached only when the pattern was accepted.
  xmlAddChild(root, rec);
}

// Builds a pattern from the first recurrence node only and writes it onto the item. The elements
// it used are recorded in use_ only after that write succeeds.
void CKolabXmlConverter::ReadRecurrenceXml(const xmlNodeSet* nodes, const std::string& base,
                                           xmlXPathContext* context) {
  if (Count(nodes) == 0 || !mapiProp) return;
  xmlNode* rec = nodes->nodeTab[0];
  // A cycle attribute must be present. The raw value is freed at once and is read again through
  // Attribute.
  xmlChar* cycleAttr = xmlGetProp(rec, BAD_CAST "cycle");
  if (!cycleAttr) return;
  xmlFree(cycleAttr);
  bool byDayOfYear = false;
  LONG kind = CycleKind(Attribute(rec, "cycle"), Attribute(rec, "type"), byDayOfYear);
  if (kind == 0) return;

  CRecurrencePattern p;
  // An event's times come from the message. For a task they are replaced just below.
  p.ReadMessageTimes(mapiProp);
  bool task = itemKind == "task";
  if (task) {
    // A task's times are the common start and end.
    ReadUtcTime(mapiProp.get(), NamedTag(PSETID_Common, kCommonStart, PT_SYSTIME), p.start);
    // A task without an end gets a span of zero length, ending at its start.
    if (!ReadUtcTime(mapiProp.get(), NamedTag(PSETID_Common, kCommonEnd, PT_SYSTIME), p.end)) p.end = p.start;
  }
  p.isRecurring = true;
  p.kind = kind;
  p.interval = NumberAt(context, base + "/interval", 1);
  // A missing, empty, zero or negative interval becomes 1.
  if (p.interval < 1) p.interval = 1;

  if (xmlNode* range = First(context, base + "/range")) {
    std::string type = Attribute(range, "type");
    std::string text = Trimmed(Text(range));
    // A range with any other type changes nothing, so the pattern keeps its defaults.
    if (type == "none") {
      p.noEnd = true;
    } else if (type == "number") {
      // A negative count is clamped to 0.
      p.occurrences = std::max<LONG>(0, static_cast<LONG>(Number(text)));
      p.endsByDate = false;
    } else if (type == "date") {
      int y = 0, m = 0, d = 0;
      // For example, "2024-12-31" gives 2024, 12 and 31. Any part that sscanf does not read stays
      // 0.
      std::sscanf(text.c_str(), "%d-%d-%d", &y, &m, &d);
      // The SYSTEMTIME fields are, in order: year, month, day of week, day, hour, minute, second
      // and milliseconds.
      p.rangeEnd = SYSTEMTIME{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0};
      p.endsByDate = true;
    }
  } else {
    // No range: the format's empty range, a series without end.
    p.noEnd = true;
  }

  // One daynumber carries different meanings by kind: day of month, week of month, day of year, or
  // the n of the weekend-day and workday forms.
  LONG dayNumber = NumberAt(context, base + "/daynumber", 0);
  switch (kind) {
    case RECUR_DAILY:
    case RECUR_WEEKLY:
      // Both the daily and weekly kinds take the day elements. With none present, AddDays receives
      // 0.
      p.AddDays(ReadDayElements(context, base));
      break;
    case RECUR_MONTHLY:
      p.dayNumber = dayNumber;
      break;
    case RECUR_MONTHLY_NTH:
      p.AddDays(ReadDayElements(context, base));
      p.weekOfMonth = dayNumber;
      break;
    case RECUR_YEARLY:
      if (byDayOfYear) {
        // A day of year that the pattern cannot hold ends the import. Nothing is written to the
        // item and nothing is recorded as used.
        if (!p.SetDayOfYear(dayNumber)) return;
      } else {
        p.dayNumber = dayNumber;
        // An unknown or missing month name gives January.
        p.month = MonthIndex(Text(First(context, base + "/month")));
      }
      break;
    case RECUR_YEARLY_NTH:
      p.AddDays(ReadDayElements(context, base));
      p.weekOfMonth = dayNumber;
      p.month = MonthIndex(Text(First(context, base + "/month")));
      break;
    default:  // the n-th weekend day or workday
      p.AddDays(ReadDayElements(context, base));
      p.dayNumber = dayNumber;
      p.month = MonthIndex(Text(First(context, base + "/month")));
      break;
  }

  std::vector<SYSTEMTIME> excluded;
  Result found = Select(context, base + "/exclusion");
  const xmlNodeSet* exclusions = Nodes(found);
  for (int i = 0; i < Count(exclusions); ++i) {
    int y = 0, m = 0, d = 0;
    // Text that does not hold three numbers is skipped.
    if (std::sscanf(Trimmed(Text(exclusions->nodeTab[i])).c_str(), "%04d-%02d-%02d", &y, &m, &d) != 3) continue;
    SYSTEMTIME day{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0};
    FILETIME ft{};
    // The year is checked against the FILETIME range first. A date the platform cannot convert,
    // such as February 30, is then dropped.
    if (y < 1601 || y > 30827 || !SystemTimeToFileTime(&day, &ft)) continue;
    excluded.push_back(day);
  }
  // The dates are sorted by year, month and day. Duplicates are kept, and each one adds a deleted
  // date.
  std::stable_sort(excluded.begin(), excluded.end(), [](const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return std::tie(a.wYear, a.wMonth, a.wDay) < std::tie(b.wYear, b.wMonth, b.wDay);
  });
  for (const SYSTEMTIME& day : excluded) {
    FILETIME ft{};
    SystemTimeToFileTime(&day, &ft);
    // Midnight of the date is stored as ticks without any time-zone shift. This matches how
    // WriteRecurrenceXml turns them back into dates.
    p.deletedDates.push_back(static_cast<ULONGLONG>(FileTimeToTicks(ft)));
    ++p.deletedCount;
  }

  try {
    p.WriteRecurrenceProps(mapiProp);
  } catch (const CMAPIException&) {
    // A pattern the item cannot hold is left out (and kept as it was); the rest of the
    // document stands.
    return;
  }
  // The element, its two attributes and its children with the listed names are recorded as used.
  // Children with other names are not.
  use_.Holds(rec);
  use_.TookAttribute(rec, "cycle");
  use_.TookAttribute(rec, "type");
  for (const xmlNode* c = rec->children; c; c = c->next)
    for (const char* name : {"interval", "range", "daynumber", "month", "day", "exclusion"})
      if (SameName(c, name)) use_.Took(c);
  if (task) {
    SPropValue flag{NamedTag(PSETID_Task, kTaskRecurring, PT_BOOLEAN), 0, {}};
    flag.Value.b = 1;
    // The task's own recurring flag is set here. A tag of 0 skips the write, and the write's
    // result is not checked.
    if (flag.ulPropTag) HrSetOneProp(mapiProp.get(), &flag);
  }
}

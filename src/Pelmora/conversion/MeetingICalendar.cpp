/*
 * Builds an iCalendar text (one VCALENDAR holding one VEVENT) from a meeting request or meeting
 * response message. BuildMeetingICalendar picks a row of kClasses by message class and reads the
 * start and end from named properties. It then writes the event's properties and the organizer and
 * attendee lines, and appends RRULE and EXDATE lines from RecurrenceLines, which uses Frequency
 * and the day helpers. Text values pass through EscapeICalText and then FoldICalLine, which breaks
 * lines at 76 bytes without splitting a UTF-8 character. A CMAPIException anywhere gives an empty
 * result, and the caller's method is left untouched.
 */
#include "Pelmora/conversion/MeetingICalendar.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "MapiWrapper/GlobalObjectId.h"
#include "MapiWrapper/MapiNames.h"
#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/LocalDays.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/RecurrencePattern.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace {

// Byte budget of one physical line, which FoldICalLine fills before it inserts CRLF and a blank.
constexpr size_t kLineBytes = 76;
// FILETIME ticks are 100 ns, so a minute is 60 × 10,000,000 ticks and a day is 1440 × 600,000,000
// = 864,000,000,000 ticks.
constexpr std::int64_t kTicksPerMinute = 600000000LL;
constexpr std::int64_t kTicksPerDay = 1440 * kTicksPerMinute;

// PSETID_Appointment
constexpr LONG kStartWhole = 0x820D;
constexpr LONG kEndWhole = 0x820E;
constexpr LONG kProposedStart = 0x8250;
constexpr LONG kProposedEnd = 0x8251;
constexpr LONG kLocation = 0x8208;
constexpr LONG kSequence = 0x8201;
constexpr LONG kIntendedBusyStatus = 0x8224;
constexpr LONG kAllDayEvent = 0x8215;  // PidLidAppointmentSubType
// PSETID_Common
constexpr LONG kPrivate = 0x8506;
// PSETID_Meeting
constexpr LONG kGlobalObjectId = 0x0003;
constexpr LONG kCleanGlobalObjectId = 0x0023;

// method becomes METHOD, partStat is the sender's PARTSTAT in a reply, proposedTimes makes the
// proposed start and end be tried first, and request selects the organizer-plus-attendee-list
// layout.
struct MeetingClass {
  const char* messageClass;
  const char* method;
  const char* partStat;
  bool proposedTimes;
  bool request;
};
constexpr MeetingClass kClasses[] = {
    {"IPM.Schedule.Meeting.Request", "REQUEST", "ACCEPTED", false, true},
    {"IPM.Schedule.Meeting.Resp.Neg", "REPLY", "DECLINED", false, false},
    {"IPM.Schedule.Meeting.Resp.Pos", "REPLY", "ACCEPTED", false, false},
    {"IPM.Schedule.Meeting.Resp.Tent", "REPLY", "TENTATIVE", true, false},
};

// MAPI_CREATE maps the name if it is not mapped yet; a mapped tag of another type gives 0, so no
// tag of the wrong type reaches the reads below.
ULONG Named(const IMessagePtr& m, const GUID& set, LONG id, ULONG type) {
  ULONG tag = m.GetIDFromName(&set, id, type, MAPI_CREATE);
  return PROP_TYPE(tag) == type ? tag : 0;
}

// Any read that does not come back as PT_SYSTIME gives nullopt, which callers treat as the time
// being absent.
std::optional<std::int64_t> Time(IMAPIProp* obj, ULONG tag) {
  CMapiBuffer v = ReadItemProp(obj, tag);
  if (v.type() == PT_SYSTIME) return FileTimeToTicks(v->Value.ft);
  return std::nullopt;
}

// The UTC basic form YYYYMMDDTHHMMSSZ; an empty string if the ticks cannot be converted.
std::string UtcText(std::int64_t ticks) {
  FILETIME ft = TicksToFileTime(ticks);
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%4d%02d%02dT%02d%02d%02dZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

// An address as a calendar user address: no control character can end the line early.
std::string AddressText(const std::string& address) {
  std::string out;
  for (char c : address)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

// ";CN=" and the row's name as a quoted parameter value, where the row names the person by
// more than the address; a quoted value holds no double quote or control character.
std::string CommonName(const CAttendeeInfo* row) {
  // A missing row, or a display name equal to the address ignoring ASCII case, adds no CN.
  if (!row || AsciiEqualNoCase(row->displayName, row->address)) return {};
  std::string name;
  for (char c : row->displayName)
    if (c != '"' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
  return name.empty() ? std::string() : ";CN=\"" + name + "\"";
}

std::string Escaped(std::string text) {
  EscapeICalText(text);
  return text;
}

// The RRULE's frequency part by kind; "" for a kind it cannot express.
std::string Frequency(const CRecurrencePattern& p) {
  std::string interval = std::to_string(p.interval);
  // A pattern ordinal of 5 means the last one, so dayNumber 5 gives BYSETPOS=-1 and 2 gives 2.
  auto ordinal = [](LONG n) { return n == 5 ? std::string("-1") : std::to_string(n); };
  switch (p.kind) {
    case RECUR_DAILY:
      return "DAILY;INTERVAL=" + interval;
    case RECUR_WEEKLY:
      return "WEEKLY;INTERVAL=" + interval + ";BYDAY=" + p.BuildByDayList(-1);
    case RECUR_MONTHLY:
      return "MONTHLY;INTERVAL=" + interval + ";BYMONTHDAY=" + std::to_string(p.dayNumber);
    case RECUR_MONTHLY_NTH:
      return "MONTHLY;INTERVAL=" + interval + ";BYDAY=" + p.BuildByDayList(p.weekOfMonth);
    case RECUR_YEARLY:
      // The pattern's month counts from 0, so month 0 is written as BYMONTH=1.
      return "YEARLY;INTERVAL=" + interval + ";BYMONTH=" + std::to_string(p.month + 1) +
             ";BYMONTHDAY=" + std::to_string(p.dayNumber);
    case RECUR_YEARLY_NTH:
      return "YEARLY;INTERVAL=" + interval + ";BYMONTH=" + std::to_string(p.month + 1) +
             ";BYDAY=" + p.BuildByDayList(p.weekOfMonth);
    case RECUR_YEARLY_NTH_WEEKENDDAY:
    case RECUR_YEARLY_NTH_WORKDAY:
      // The n-th of the weekend days or workdays of the month.
      return "YEARLY;INTERVAL=" + interval + ";BYMONTH=" + std::to_string(p.month + 1) +
             (p.kind == RECUR_YEARLY_NTH_WORKDAY ? ";BYDAY=MO,TU,WE,TH,FR" : ";BYDAY=SU,SA") +
             ";BYSETPOS=" + ordinal(p.dayNumber);
    default:
      return {};
  }
}

bool EarlierDate(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  // Compares year, month and day only; it is the comparator that std::max uses below.
  return std::tie(a.wYear, a.wMonth, a.wDay) < std::tie(b.wYear, b.wMonth, b.wDay);
}

// "YYYYMMDD" of a date.
std::string DateValue(const SYSTEMTIME& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.wYear, d.wMonth, d.wDay);
  return buf;
}

// Days since 1601 of a local calendar date.
std::optional<std::int64_t> DayNumber(WORD y, WORD m, WORD d) {
  // wDayOfWeek is 0 here; an invalid date gives nullopt, and integer division truncates the ticks
  // to whole days.
  SYSTEMTIME st{y, m, 0, d, 0, 0, 0, 0};
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  return FileTimeToTicks(ft) / kTicksPerDay;
}

// The recurrence lines (RRULE, EXDATE) of a recurring item; "" when it has none. The series of
// an all-day item is one of dates.
std::string RecurrenceLines(const IMessagePtr& message, std::int64_t startUtc, bool allDay) {
  CRecurrencePattern p;
  try {
    // A pattern that cannot be read is treated as no recurrence, not as a failure of the whole
    // calendar.
    p.ReadRecurrenceProps(message);
  } catch (const CMAPIException&) {
    return {};
  }
  std::string frequency = p.isRecurring ? Frequency(p) : std::string();
  auto firstDay = DayNumber(p.start.wYear, p.start.wMonth, p.start.wDay);
  // Empty for a non-recurring item, a kind Frequency cannot express, or an invalid first date.
  if (frequency.empty() || !firstDay) return {};
  // The rule repeats DTSTART's UTC time: an instance on local day n lies whole days after it.
  auto instanceOn = [&](std::int64_t day) { return UtcText(startUtc + (day - *firstDay) * kTicksPerDay); };

  // The pattern's dates are local wall-clock midnights.
  auto dateOf = [](ULONGLONG ticks) {
    FILETIME ft = TicksToFileTime(static_cast<std::int64_t>(ticks));
    SYSTEMTIME st{};
    return FileTimeToSystemTime(&ft, &st) ? DateValue(st) : std::string();
  };

  std::string lines = "RRULE:FREQ=" + frequency;
  // An end date gives UNTIL, as a bare date for all-day items or as the last day's instance time;
  // otherwise COUNT is written unless the series has no end.
  if (p.endsByDate) {
    if (allDay)
      lines += ";UNTIL=" + DateValue(p.end);
    else if (auto lastDay = DayNumber(p.end.wYear, p.end.wMonth, p.end.wDay))
      lines += ";UNTIL=" + instanceOn(*lastDay);
  } else if (!p.noEnd) {
    lines += ";COUNT=" + std::to_string(p.occurrences);
  }
  lines += "\r\n";
  // EXDATE is written only when some deleted dates are not changed exceptions: a deleted date that
  // matches an exception's instance date was moved or edited, not removed.
  if (p.deletedCount != p.exceptionCount) {
    std::string dates;
    for (ULONGLONG d : p.deletedDates) {
      bool changed = std::any_of(p.exceptions.begin(), p.exceptions.end(),
                                 [d](const CRecurrenceException& x) { return x.instanceDate == d; });
      if (changed) continue;
      dates += (dates.empty() ? "" : ",") +
               (allDay ? dateOf(d) : instanceOn(static_cast<std::int64_t>(d) / kTicksPerDay));
    }
    if (!dates.empty()) lines += (allDay ? "EXDATE;VALUE=DATE:" : "EXDATE:") + dates + "\r\n";
  }
  return lines;
}

}  // namespace

// Escapes backslash, comma and semicolon; LF, CR and CR LF each become the two characters \n;
// control characters other than tab are dropped. For example, "a;b" CR LF "c" becomes a\;b\nc.
// Returns whether anything changed.
bool EscapeICalText(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\n': out += "\\n"; break;
      case '\r':
        // CR LF and a lone CR are both one line end.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      default:
        if ((static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) || c == '\t') out += c;
        break;
    }
  }
  bool changed = out != text;
  text = std::move(out);
  return changed;
}

// used is the byte count already on the line ahead of text. With used 8 and 100 ASCII bytes, the
// output is 68 bytes, CRLF and a blank, then the 32 remaining bytes, which fit in the 75 bytes of
// room. No CRLF is added at the end.
std::string FoldICalLine(const std::string& text, size_t used) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t room = used < kLineBytes ? kLineBytes - used : 0;
    if (text.size() - at <= room) {
      out.append(text, at, std::string::npos);
      break;
    }
    size_t cut = at + room;
    // Back to the start of the character that would be split.
    while (cut > at && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // Happens when used is already 76 or more, or when the room ends inside the first character.
    if (cut == at) {
      // Not even one character fits: take one whole character all the same.
      cut = at + 1;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    out.append(text, at, cut - at);
    out += "\r\n ";
    at = cut;
    // The next line starts with the blank byte, which leaves 75 bytes of room.
    used = 1;  // the continuation's blank
  }
  return out;
}

// Returns an empty string for an unknown class, missing times or a MAPI failure; method is set
// only when the text is complete.
std::string BuildMeetingICalendar(const IMessagePtr& message, std::string& method) {
  IMAPIProp* item = message.GetMapiProp();
  if (!item) return {};
  try {
    std::string messageClass = message.GetStringPropNoThrow(PR_MESSAGE_CLASS);
    const MeetingClass* kind = nullptr;
    for (const auto& k : kClasses)
      if (AsciiEqualNoCase(messageClass, k.messageClass)) kind = &k;
    if (!kind) return {};

    std::optional<std::int64_t> start, end;
    // A tentative reply's proposed times are used only if both are present; the all-day flag is
    // read only on the fallback path, so proposed times are never all-day.
    if (kind->proposedTimes) {
      start = Time(item, Named(message, PSETID_Appointment, kProposedStart, PT_SYSTIME));
      end = Time(item, Named(message, PSETID_Appointment, kProposedEnd, PT_SYSTIME));
    }
    bool allDay = false;
    if (!start || !end) {
      start = Time(item, Named(message, PSETID_Appointment, kStartWhole, PT_SYSTIME));
      end = Time(item, Named(message, PSETID_Appointment, kEndWhole, PT_SYSTIME));
      message.TryGetBoolProp(Named(message, PSETID_Appointment, kAllDayEvent, PT_BOOLEAN), allDay);
    }
    if (!start || !end) return {};

    std::string ics = "BEGIN:VCALENDAR\r\nPRODID:-//ZEMTRA//ZEMTRA Arvolin// 1.1.0106\r\nVERSION:2.0\r\n";
    ics += "METHOD:" + std::string(kind->method) + "\r\nBEGIN:VEVENT\r\n";
    // The used figure counts the property name and colon ahead of the value, for example 8 for
    // "SUMMARY:".
    ics += "SUMMARY:" + FoldICalLine(Escaped(ReadItemText(item, PR_SUBJECT_W)), 8) + "\r\n";
    std::string body = ReadBodyText(item);
    if (!body.empty()) ics += "DESCRIPTION:" + FoldICalLine(Escaped(body), 12) + "\r\n";
    bool isPrivate = false;
    // CLASS appears only when the private flag can be read.
    if (message.TryGetBoolProp(Named(message, PSETID_Common, kPrivate, PT_BOOLEAN), isPrivate))
      ics += isPrivate ? "CLASS:PRIVATE\r\n" : "CLASS:PUBLIC\r\n";
    std::string location = Escaped(ReadItemText(item, Named(message, PSETID_Appointment, kLocation, PT_UNICODE)));
    if (!location.empty()) ics += "LOCATION:" + FoldICalLine(location, 10) + "\r\n";
    // Whole days are dates, which each reader keeps in its own zone, not this zone's midnights.
    const std::optional<SYSTEMTIME> firstDay = allDay ? LocalDateOf(TicksToFileTime(*start)) : std::nullopt;
    const std::optional<SYSTEMTIME> lastDay = allDay ? LastLocalDateBefore(TicksToFileTime(*end)) : std::nullopt;
    // An all-day item whose local dates cannot both be found falls back to UTC times, and this
    // reassigned flag also selects the recurrence form.
    allDay = firstDay && lastDay;
    if (allDay)
      ics += "DTSTART;VALUE=DATE:" + DateValue(*firstDay) + "\r\nDTEND;VALUE=DATE:" +
             DateValue(NextCalendarDate(std::max(*firstDay, *lastDay, EarlierDate))) + "\r\n";
    else
      ics += "DTSTART:" + UtcText(*start) + "\r\nDTEND:" + UtcText(*end) + "\r\n";

    // The stamp is taken from creation time, then last modification time, then the current system
    // time.
    std::optional<std::int64_t> stamp = Time(item, PR_CREATION_TIME);
    if (!stamp) stamp = Time(item, PR_LAST_MODIFICATION_TIME);
    if (!stamp) {
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      stamp = FileTimeToTicks(now);
    }
    ics += "DTSTAMP:" + UtcText(*stamp) + "\r\n";
    LONG sequence = 0;
    message.TryGetLongProp(Named(message, PSETID_Appointment, kSequence, PT_LONG), sequence);
    ics += "SEQUENCE:" + std::to_string(sequence) + "\r\nTRANSP:OPAQUE\r\n";

    // The meeting's own ID names it in every request and update; an occurrence's the same.
    std::string uid;
    // The clean ID is tried before the plain one, and the first binary value found is used; the
    // entry ID in hex is the last resort.
    for (LONG id : {kCleanGlobalObjectId, kGlobalObjectId}) {
      CMapiBuffer v = ReadItemProp(item, Named(message, PSETID_Meeting, id, PT_BINARY));
      if (v.type() == PT_BINARY) {
        uid = UidOfGlobalObjectId(
            std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb));
        break;
      }
    }
    if (uid.empty()) {
      CMapiBuffer v = ReadItemProp(item, PR_ENTRYID);
      if (v.type() == PT_BINARY) uid = BinToHexString(v->Value.bin.cb, v->Value.bin.lpb);
    }
    ics += "UID:" + FoldICalLine(Escaped(uid), 4) + "\r\n";

    std::unique_ptr<CRecipientArray> recipients = message.rawGetRecipients();
    std::string sender = AddressText(message.GetStringPropNoThrow(PR_SENDER_EMAIL_ADDRESS));
    // An appointment from the server keeps its organizer as a row of its own, so such a row is
    // in requests as in responses; the kind of message decides the layout.
    const CAttendeeInfo* organizerRow = nullptr;
    // The last row with bit 0x2 set is taken as the organizer.
    for (int i = 0; i < recipients->GetSize(); ++i)
      if (recipients->GetAt(i)->flags & 0x2) organizerRow = recipients->GetAt(i);  // recipOrganizer, attending or not
    if (kind->request) {
      std::string organizer = organizerRow ? AddressText(organizerRow->address) : std::string();
      if (organizer.empty()) organizer = sender;
      // The default of 2 writes ACCEPTED; only an intended busy status of 1 writes TENTATIVE.
      LONG intended = 2;
      message.TryGetLongProp(Named(message, PSETID_Appointment, kIntendedBusyStatus, PT_LONG), intended);
      const std::string organizerName =
          organizerRow && !AddressText(organizerRow->address).empty() ? CommonName(organizerRow) : std::string();
      ics += FoldICalLine("ORGANIZER" + organizerName + ":MAILTO:" + organizer, 0) + "\r\n";
      ics += FoldICalLine(std::string("ATTENDEE;ROLE=CHAIR;PARTSTAT=") + (intended == 1 ? "TENTATIVE" : "ACCEPTED") +
                              organizerName + ":MAILTO:" + organizer,
                          0) +
             "\r\n";
      // Addresses are compared in lower case, so the organizer and any repeated address are listed
      // once; rows without a usable address are skipped.
      std::set<std::string> listed = {AsciiToLower(organizer)};
      for (int i = 0; i < recipients->GetSize(); ++i) {
        const CAttendeeInfo* row = recipients->GetAt(i);
        std::string address = AddressText(row->address);
        if (address.empty() || !listed.insert(AsciiToLower(address)).second) continue;
        ics += FoldICalLine("ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL" + CommonName(row) + ":MAILTO:" + address, 0) + "\r\n";
      }
    } else {
      // A response goes to the organizer: without its row, the one it is addressed to.
      const CAttendeeInfo* organizer = organizerRow;
      // Without an organizer row, the first recipient stands in; with no recipients, no ORGANIZER
      // line is written.
      if (!organizer && recipients->GetSize() > 0) organizer = recipients->GetAt(0);
      if (organizer)
        ics += FoldICalLine("ORGANIZER" + CommonName(organizer) + ":MAILTO:" + AddressText(organizer->address), 0) +
               "\r\n";
      ics += FoldICalLine(std::string("ATTENDEE;PARTSTAT=") + kind->partStat + ":MAILTO:" + sender, 0) + "\r\n";
    }

    // Uses allDay as reassigned above, so the recurrence dates match the form of DTSTART.
    ics += RecurrenceLines(message, *start, allDay);
    ics += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    method = kind->method;
    return ics;
  } catch (const CMAPIException&) {
    // Half a calendar object is not sent: the export takes its other path.
    return {};
  }
}

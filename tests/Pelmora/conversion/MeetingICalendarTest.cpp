// Meeting requests and responses as iCalendar, built from meeting messages of a real local
// store and read back with libical as another client reads them: the same times, the rule,
// UNTIL and EXDATE on instances the rule makes, across daylight-saving changes. The zone is
// pinned to Europe/Berlin.
#include <libical/ical.h>

#include <ctime>
#include <set>

#include "KolabTestSupport.h"
#include "MapiWrapper/GlobalObjectId.h"
#include "Pelmora/conversion/MeetingICalendar.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/RecurrencePattern.h"

namespace {

using namespace kolab_test;
using conversion_test::Utc;

struct Calendar {
  explicit Calendar(const std::string& text) : root(icalparser_parse_string(text.c_str())) {
    event = root ? icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT) : nullptr;
  }
  ~Calendar() {
    if (root) icalcomponent_free(root);
  }
  Calendar(const Calendar&) = delete;
  Calendar& operator=(const Calendar&) = delete;

  std::vector<icalproperty*> All(icalproperty_kind kind) const {
    std::vector<icalproperty*> out;
    for (icalproperty* p = icalcomponent_get_first_property(event, kind); p;
         p = icalcomponent_get_next_property(event, kind))
      out.push_back(p);
    return out;
  }
  // The instances the rule makes from DTSTART, as UTC text, at most limit of them.
  std::vector<std::string> Instances(size_t limit = 1000) const {
    std::vector<std::string> out;
    icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
    icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(rule), icalcomponent_get_dtstart(event));
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && out.size() < limit;
         t = icalrecur_iterator_next(it))
      out.push_back(icaltime_as_ical_string(t));
    icalrecur_iterator_free(it);
    return out;
  }

  icalcomponent* root;
  icalcomponent* event;
};

std::string TimeString(icaltimetype t) { return icaltime_as_ical_string(t); }

class Meeting : public KolabFixture {
 protected:
  PinnedZone zone{"Europe/Berlin"};

  ULONG Appointment(LONG id, ULONG type) { return Named(PSETID_Appointment, id, type); }

  IMessagePtr Request(FILETIME start, FILETIME end, const char* cls = "IPM.Schedule.Meeting.Request") {
    IMessagePtr m = NewItem(cls);
    SetTime(m, Appointment(0x820D, PT_SYSTIME), start);
    SetTime(m, Appointment(0x820E, PT_SYSTIME), end);
    SetTime(m, PR_CREATION_TIME, Utc(2024, 1, 2, 3, 4, 5));
    m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "org@example.org");
    SetWide(m, PR_SUBJECT_W, "Meeting");
    BYTE uid[] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5};
    EXPECT_EQ(m.HrSetBinaryProp(Named(PSETID_Meeting, 0x0003, PT_BINARY), sizeof uid, uid), S_OK);
    return m;
  }
  void AddAttendee(IMessagePtr& m, const char* address, LONG flags = 1) {
    CAttendeeInfo r;
    r.displayName = address;
    r.address = address;
    r.recipientType = MAPI_TO;
    r.flags = flags;
    ASSERT_EQ(m.AddSmtpRecipient(book.get(), r), S_OK);
  }
  // A weekly pattern as the mail client keeps it: deleted dates (local midnights) include the
  // changed occurrences.
  void Recur(IMessagePtr& m, LONG kind, ULONG days, LONG interval, const std::vector<SYSTEMTIME>& deleted,
             const std::vector<SYSTEMTIME>& changed, LONG count, const SYSTEMTIME* until = nullptr) {
    CRecurrencePattern p;
    p.ReadMessageTimes(m);
    p.isRecurring = true;
    p.kind = kind;
    p.interval = interval;
    p.AddDays(days);
    p.occurrences = count;
    if (until) p.endsByDate = true, p.rangeEnd = *until;
    if (!until && count == 0) p.noEnd = true;
    auto ticks = [](const SYSTEMTIME& d) {
      FILETIME ft{};
      SystemTimeToFileTime(&d, &ft);
      return static_cast<ULONGLONG>(FileTimeToTicks(ft));
    };
    for (const auto& d : deleted) p.deletedDates.push_back(ticks(d)), ++p.deletedCount;
    for (const auto& d : changed) {
      CRecurrenceException x;
      x.instanceDate = ticks(d);
      p.exceptions.push_back(x);
      ++p.exceptionCount;
    }
    p.WriteRecurrenceProps(m);
  }
};

SYSTEMTIME D(int y, int m, int d) { return SYSTEMTIME{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0}; }

TEST_F(Meeting, PlainRequest) {
  IMessagePtr m = Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9, 30));
  SetWide(m, PR_SUBJECT_W, "Plan");
  AddAttendee(m, "ann@example.org");
  AddAttendee(m, "bob@example.org");
  std::string method = "unchanged";
  std::string ics = BuildMeetingICalendar(m, method);
  EXPECT_EQ(method, "REQUEST");
  EXPECT_EQ(ics,
            "BEGIN:VCALENDAR\r\n"
            "PRODID:-//ZEMTRA//ZEMTRA Arvolin// 1.1.0106\r\n"
            "VERSION:2.0\r\n"
            "METHOD:REQUEST\r\n"
            "BEGIN:VEVENT\r\n"
            "SUMMARY:Plan\r\n"
            "DTSTART:20240506T080000Z\r\n"
            "DTEND:20240506T093000Z\r\n"
            "DTSTAMP:20240102T030405Z\r\n"
            "SEQUENCE:0\r\n"
            "TRANSP:OPAQUE\r\n"
            "UID:040000008200E00074C5\r\n"
            "ORGANIZER:MAILTO:org@example.org\r\n"
            "ATTENDEE;ROLE=CHAIR;PARTSTAT=ACCEPTED:MAILTO:org@example.org\r\n"
            "ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:MAILTO:ann@example.org\r\n"
            "ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:MAILTO:bob@example.org\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

// An appointment's global object ID names the meeting in each request sent for it, through
// the copies a request is sent from and through its document on the server; another client's
// appointment is named by its uid, as that client's own invitations name it.
TEST_F(Meeting, TheUidComesFromTheAppointmentsGlobalObjectId) {
  const std::string id = NewGlobalObjectId(Utc(2024, 1, 2));
  IMessagePtr a = NewItem("IPM.Appointment");
  SetWide(a, PR_SUBJECT_W, "Plan");
  SetTime(a, Tag("CalStart"), Utc(2024, 5, 6, 8));
  SetTime(a, Tag("CalEnd"), Utc(2024, 5, 6, 9));
  for (const char* field : {"GlobalObjectId", "CleanGlobalObjectId"})
    ASSERT_EQ(a.HrSetBinaryProp(Tag(field), static_cast<ULONG>(id.size()), reinterpret_cast<const BYTE*>(id.data())),
              S_OK);
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  // Each request goes from a copy of its own, as the mail client sends it.
  auto uidOfRequest = [&](const IMessagePtr& appointment) {
    IMessagePtr copy = NewItem(nullptr);
    EXPECT_EQ(appointment->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.get(), 0, nullptr), S_OK);
    copy.SetStringProp(PR_MESSAGE_CLASS, "IPM.Schedule.Meeting.Request");
    copy.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "org@example.org");
    AddAttendee(copy, "ann@example.org");
    EXPECT_EQ(copy->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string method;
    Calendar cal(BuildMeetingICalendar(copy, method));
    return cal.event ? std::string(icalcomponent_get_uid(cal.event)) : std::string("no calendar");
  };
  const std::string uid = uidOfRequest(a);
  EXPECT_EQ(uid, UidOfGlobalObjectId(id));
  EXPECT_EQ(uidOfRequest(a), uid);

  // Through the document: the same ID on the item read from it.
  std::string xml = Write(a);
  EXPECT_EQ(Etree(xml, "print(root.findtext('x-meeting-uid'))\n"), uid + "\n") << xml;
  IMessagePtr b = ReadNew(xml);
  EXPECT_EQ(Value(b, "CleanGlobalObjectId"), Value(a, "CleanGlobalObjectId"));
  EXPECT_EQ(uidOfRequest(b), uid);

  // Another client's appointment: the meeting is its uid, and its document stays as it was.
  IMessagePtr foreign = ReadNew("<event version='1.0'><uid>KOrganizer-1234.567</uid><summary>x</summary>"
                                "<start-date>2024-05-06T08:00:00Z</start-date><end-date>2024-05-06T09:00:00Z</end-date>"
                                "</event>");
  EXPECT_EQ(uidOfRequest(foreign), "KOrganizer-1234.567");
  EXPECT_EQ(Write(foreign).find("x-meeting-uid"), std::string::npos);
}

TEST_F(Meeting, RecurringRequestReadByLibical) {
  IMessagePtr m = Request(Utc(2024, 3, 4, 9), Utc(2024, 3, 4, 10));  // Monday 10:00 in Berlin (winter)
  std::string subject = "Review; Q1, «draft» \\ Ωμέγα — " + std::string(80, 'x');
  SetWide(m, PR_SUBJECT_W, subject);
  SetWide(m, PR_BODY_W, "Agenda:\r\n1. Zahlen\n2. Plan\ttab");
  SetWide(m, Appointment(0x8208, PT_UNICODE), "Raum 3, Süd");
  SetBool(m, Named(PSETID_Common, 0x8506, PT_BOOLEAN), true);
  SetLong(m, Appointment(0x8201, PT_LONG), 4);
  AddAttendee(m, "ann@example.org");
  // Every 2 weeks on Monday and Wednesday, 10 times; 18 March deleted, 3 April changed (in
  // summer time).
  Recur(m, RECUR_WEEKLY, 0x02 | 0x08, 2, {D(2024, 3, 18), D(2024, 4, 3)}, {D(2024, 4, 3)}, 10);
  std::string method;
  std::string ics = BuildMeetingICalendar(m, method);
  EXPECT_NE(ics.find("\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10\r\n"), std::string::npos) << ics;

  Calendar cal(ics);
  ASSERT_TRUE(cal.event) << ics;
  EXPECT_EQ(icalcomponent_count_errors(cal.root), 0) << ics;
  EXPECT_EQ(icalcomponent_get_method(cal.root), ICAL_METHOD_REQUEST);
  EXPECT_EQ(icalcomponent_get_summary(cal.event), subject);
  EXPECT_STREQ(icalcomponent_get_description(cal.event), "Agenda:\n1. Zahlen\n2. Plan\ttab");
  EXPECT_STREQ(icalcomponent_get_location(cal.event), "Raum 3, Süd");
  EXPECT_EQ(TimeString(icalcomponent_get_dtstart(cal.event)), "20240304T090000Z");
  EXPECT_EQ(TimeString(icalcomponent_get_dtend(cal.event)), "20240304T100000Z");
  EXPECT_EQ(icalcomponent_get_sequence(cal.event), 4);
  EXPECT_EQ(icalproperty_get_class(icalcomponent_get_first_property(cal.event, ICAL_CLASS_PROPERTY)),
            ICAL_CLASS_PRIVATE);

  std::vector<std::string> instances = cal.Instances();
  ASSERT_EQ(instances.size(), 10u);
  // Only the deleted occurrence is excluded, at the rule's own instance.
  auto exdates = cal.All(ICAL_EXDATE_PROPERTY);
  ASSERT_EQ(exdates.size(), 1u) << ics;
  EXPECT_EQ(TimeString(icalproperty_get_exdate(exdates[0])), "20240318T090000Z");
  EXPECT_NE(std::find(instances.begin(), instances.end(), "20240318T090000Z"), instances.end());

  // Every physical line holds at most 76 bytes and no broken UTF-8 sequence.
  size_t from = 0;
  while (from < ics.size()) {
    size_t end = ics.find("\r\n", from);
    EXPECT_LE(end - from, 76u) << ics.substr(from, end - from);
    size_t first = ics[from] == ' ' ? from + 1 : from;
    EXPECT_NE(static_cast<unsigned char>(ics[first]) & 0xC0, 0x80u) << ics.substr(from, end - from);
    from = end + 2;
  }
}

// A daily series from winter into summer that ends by date: UNTIL is the last instance the
// rule makes, EXDATE an instance on the deleted day, both in UTC.
// The description is the body as the sender wrote it, in whichever form the store holds it: wide,
// or 8-bit in the code page the message names (as imports wrote it) or in the ANSI code page.
TEST_F(Meeting, DescriptionFromTheBodyInEveryForm) {
  const std::string text = "Zoë Łukasiewicz: Привет 日本 🎉";
  struct Case {
    std::string bytes;  // held 8-bit; "" for the wide text
    LONG codePage;
    std::string description;
  } cases[] = {{"", 0, text},
               {"", 65001, text},
               {text, 65001, text},
               {"\xf0\xd2\xc9\xd7\xc5\xd4", 20866, "Привет"},
               {"Zo\xeb", 0, "Zoë"}};
  for (const Case& c : cases) {
    IMessagePtr m = Request(Utc(2024, 3, 4, 9), Utc(2024, 3, 4, 10));
    if (c.bytes.empty()) {
      SetWide(m, PR_BODY_W, text);
    } else {
      m.SetBody(c.bytes.c_str());
    }
    if (c.codePage) SetLong(m, PR_INTERNET_CPID, c.codePage);
    std::string method;
    Calendar cal(BuildMeetingICalendar(m, method));
    ASSERT_TRUE(cal.event);
    EXPECT_EQ(icalcomponent_get_description(cal.event), c.description) << c.codePage;
  }
}

TEST_F(Meeting, UntilAndExdateAcrossDaylightSaving) {
  IMessagePtr m = Request(Utc(2024, 3, 28, 8, 30), Utc(2024, 3, 28, 8, 45));  // 09:30 in Berlin
  SYSTEMTIME until = D(2024, 4, 2);
  Recur(m, RECUR_DAILY, 0, 1, {D(2024, 4, 1)}, {}, 0, &until);
  std::string method;
  std::string ics = BuildMeetingICalendar(m, method);
  EXPECT_NE(ics.find("\r\nRRULE:FREQ=DAILY;INTERVAL=1;UNTIL=20240402T083000Z\r\n"), std::string::npos) << ics;
  EXPECT_NE(ics.find("\r\nEXDATE:20240401T083000Z\r\n"), std::string::npos) << ics;

  Calendar cal(ics);
  ASSERT_TRUE(cal.event);
  EXPECT_EQ(icalcomponent_count_errors(cal.root), 0) << ics;
  std::vector<std::string> instances = cal.Instances();
  EXPECT_EQ(instances, (std::vector<std::string>{"20240328T083000Z", "20240329T083000Z", "20240330T083000Z",
                                                 "20240331T083000Z", "20240401T083000Z", "20240402T083000Z"}));
  EXPECT_TRUE(icaltime_is_utc(icalproperty_get_rrule(cal.All(ICAL_RRULE_PROPERTY)[0]).until));
}

// An all-day meeting is whole days for every reader, whatever its zone: its days, the days of
// its series and a left-out one are dates, also across the clock changes of the sender's zone.
TEST_F(Meeting, AllDayMeetingsAreDates) {
  // Sunday 30 March 2031, when the clocks go forward, weekly until 20 April without 6 April.
  IMessagePtr m = Request(Utc(2031, 3, 29, 23), Utc(2031, 3, 30, 22));
  SetBool(m, Appointment(0x8215, PT_BOOLEAN), true);
  SYSTEMTIME until = D(2031, 4, 20);
  Recur(m, RECUR_WEEKLY, 0x01, 1, {D(2031, 4, 6)}, {}, 0, &until);
  std::string method;
  std::string ics = BuildMeetingICalendar(m, method);
  Calendar cal(ics);
  ASSERT_TRUE(cal.event) << ics;
  EXPECT_EQ(icalcomponent_count_errors(cal.root), 0) << ics;
  EXPECT_EQ(TimeString(icalcomponent_get_dtstart(cal.event)), "20310330") << ics;
  EXPECT_EQ(TimeString(icalcomponent_get_dtend(cal.event)), "20310331") << ics;
  EXPECT_EQ(cal.Instances(), (std::vector<std::string>{"20310330", "20310406", "20310413", "20310420"})) << ics;
  std::vector<icalproperty*> exdates = cal.All(ICAL_EXDATE_PROPERTY);
  ASSERT_EQ(exdates.size(), 1u) << ics;
  EXPECT_EQ(TimeString(icalproperty_get_exdate(exdates[0])), "20310406") << ics;

  // Friday to Sunday 26 October, when they go back.
  IMessagePtr trip = Request(Utc(2031, 10, 23, 22), Utc(2031, 10, 26, 23));
  SetBool(trip, Appointment(0x8215, PT_BOOLEAN), true);
  Calendar tripCal(BuildMeetingICalendar(trip, method));
  ASSERT_TRUE(tripCal.event);
  EXPECT_EQ(TimeString(icalcomponent_get_dtstart(tripCal.event)), "20311024");
  EXPECT_EQ(TimeString(icalcomponent_get_dtend(tripCal.event)), "20311027");
}

TEST_F(Meeting, YearlyRules) {
  struct Case {
    LONG kind;
    ULONG days;
    LONG dayNumber, weekOfMonth, month;
    const char* rule;
  } cases[] = {
      {RECUR_MONTHLY, 0, 6, 0, 0, "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=6;COUNT=3"},
      {RECUR_MONTHLY_NTH, 0x04, 0, 5, 0, "RRULE:FREQ=MONTHLY;INTERVAL=1;BYDAY=-1TU;COUNT=3"},
      {RECUR_YEARLY, 0, 6, 0, 4, "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=5;BYMONTHDAY=6;COUNT=3"},
      {RECUR_YEARLY_NTH, 0x02, 0, 1, 4, "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=5;BYDAY=1MO;COUNT=3"},
      {RECUR_YEARLY_NTH_WORKDAY, 0, 1, 0, 4, "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=5;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1;COUNT=3"},
      {RECUR_YEARLY_NTH_WEEKENDDAY, 0, 5, 0, 4, "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=5;BYDAY=SU,SA;BYSETPOS=-1;COUNT=3"},
  };
  for (const auto& c : cases) {
    IMessagePtr m = Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9));
    CRecurrencePattern p;
    p.ReadMessageTimes(m);
    p.isRecurring = true;
    p.kind = c.kind;
    p.interval = 1;
    p.AddDays(c.days);
    p.dayNumber = c.dayNumber;
    p.weekOfMonth = c.weekOfMonth;
    p.month = c.month;
    p.occurrences = 3;
    p.WriteRecurrenceProps(m);
    std::string method;
    std::string ics = BuildMeetingICalendar(m, method);
    EXPECT_NE(ics.find(std::string("\r\n") + c.rule + "\r\n"), std::string::npos) << ics;
    Calendar cal(ics);
    ASSERT_TRUE(cal.event) << c.rule;
    EXPECT_EQ(icalcomponent_count_errors(cal.root), 0) << c.rule;
    EXPECT_EQ(cal.Instances().size(), 3u) << c.rule;
  }
}

TEST_F(Meeting, Responses) {
  IMessagePtr tentative = Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9), "ipm.schedule.meeting.resp.tent");
  tentative.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "me@example.org");
  AddAttendee(tentative, "boss@example.org", 3);
  std::string method;
  std::string ics = BuildMeetingICalendar(tentative, method);
  EXPECT_EQ(method, "REPLY");
  EXPECT_NE(ics.find("DTSTART:20240506T080000Z\r\n"), std::string::npos);
  EXPECT_NE(ics.find("ORGANIZER:MAILTO:boss@example.org\r\nATTENDEE;PARTSTAT=TENTATIVE:MAILTO:me@example.org\r\n"),
            std::string::npos)
      << ics;
  // A proposed new time replaces the meeting's own.
  SetTime(tentative, Appointment(0x8250, PT_SYSTIME), Utc(2024, 5, 7, 12));
  SetTime(tentative, Appointment(0x8251, PT_SYSTIME), Utc(2024, 5, 7, 13));
  ics = BuildMeetingICalendar(tentative, method);
  EXPECT_NE(ics.find("DTSTART:20240507T120000Z\r\nDTEND:20240507T130000Z\r\n"), std::string::npos);

  // Without the organizer's row a response names the one it goes to, and stays a response.
  IMessagePtr declined = Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9), "IPM.Schedule.Meeting.Resp.Neg");
  AddAttendee(declined, "boss@example.org");
  ics = BuildMeetingICalendar(declined, method);
  EXPECT_NE(ics.find("\r\nORGANIZER:MAILTO:boss@example.org\r\nATTENDEE;PARTSTAT=DECLINED:MAILTO:org@example.org\r\n"
                     "END:VEVENT\r\n"),
            std::string::npos)
      << ics;

  for (const char* cls : {"IPM.Note", "IPM.Appointment", "IPM.Schedule.Meeting.Canceled"}) {
    method = "unchanged";
    EXPECT_EQ(BuildMeetingICalendar(Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9), cls), method), "") << cls;
    EXPECT_EQ(method, "unchanged");
  }
  // No start: no calendar.
  IMessagePtr nostart = NewItem("IPM.Schedule.Meeting.Request");
  EXPECT_EQ(BuildMeetingICalendar(nostart, method), "");
}

// A request invites every recipient but its organizer, once each, whether or not the organizer
// has a row of its own (as an appointment from the server keeps it); the organizer is the row's
// address, else the sender.
TEST_F(Meeting, RequestsInviteEveryoneButTheOrganizerOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, LONG>> rows;  // address, recipient flags
    const char* organizer;
    std::vector<const char*> invited;
  } cases[] = {
      {"the organizer attends",
       {{"org@example.org", 3}, {"ann@example.org", 1}, {"Ann@Example.ORG", 1}, {"bob@example.org", 1}},
       "org@example.org",
       {"ann@example.org", "bob@example.org"}},
      {"another organizer, not attending", {{"ann@example.org", 1}, {"boss@example.org", 2}}, "boss@example.org",
       {"ann@example.org"}},
      {"no organizer row, the sender among the recipients", {{"ORG@example.org", 1}, {"ann@example.org", 1}},
       "org@example.org",
       {"ann@example.org"}},
  };
  for (const Case& c : cases) {
    IMessagePtr m = Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9));
    for (const auto& [address, flags] : c.rows) AddAttendee(m, address, flags);
    std::string method;
    std::string ics = BuildMeetingICalendar(m, method);
    EXPECT_EQ(method, "REQUEST");
    std::string people = std::string("ORGANIZER:MAILTO:") + c.organizer +
                         "\r\nATTENDEE;ROLE=CHAIR;PARTSTAT=ACCEPTED:MAILTO:" + c.organizer + "\r\n";
    for (const char* address : c.invited)
      people += std::string("ATTENDEE;RSVP=TRUE;TYPE=INDIVIDUAL:MAILTO:") + address + "\r\n";
    EXPECT_NE(ics.find("\r\n" + people + "END:VEVENT\r\n"), std::string::npos) << c.what << "\n" << ics;
  }
}

// A message that has not been saved has no creation time: DTSTAMP is the current time, in UTC.
TEST_F(Meeting, StampOfNow) {
  IMessagePtr m = NewItem("IPM.Schedule.Meeting.Request");
  SetTime(m, Appointment(0x820D, PT_SYSTIME), Utc(2024, 5, 6, 8));
  SetTime(m, Appointment(0x820E, PT_SYSTIME), Utc(2024, 5, 6, 9));
  std::string method;
  std::string ics = BuildMeetingICalendar(m, method);
  Calendar cal(ics);
  ASSERT_TRUE(cal.event) << ics;
  icaltimetype stamp = icalcomponent_get_dtstamp(cal.event);
  ASSERT_TRUE(icaltime_is_utc(stamp));
  EXPECT_LE(std::llabs(static_cast<long long>(icaltime_as_timet(stamp)) - static_cast<long long>(std::time(nullptr))), 60);
}

// A recipient table that cannot be read gives no half calendar.
TEST_F(Meeting, UnreadableRecipientsGiveNothing) {
  IMessagePtr m = Request(Utc(2024, 5, 6, 8), Utc(2024, 5, 6, 9));
  auto hooked = MakeComObject<wrapper_test::HookedMessage>(ComPtr<IMessage>(m.get()));
  hooked->recipientTableError = MAPI_E_NO_SUPPORT;
  std::string method = "unchanged";
  EXPECT_EQ(BuildMeetingICalendar(wrapper_test::Hooked(hooked), method), "");
  EXPECT_EQ(method, "unchanged");
}

TEST(ICalText, Escaping) {
  struct Case {
    const char* in;
    const char* out;
    bool changed;
  } cases[] = {
      {"plain", "plain", false},
      {"a;b,c\\d", "a\\;b\\,c\\\\d", true},
      {"one\r\ntwo\nthree\rfour", "one\\ntwo\\nthree\\nfour", true},
      {"tab\tbell\x07 end", "tab\tbell end", true},
      {"Grüße € 日本", "Grüße € 日本", false},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(EscapeICalText(text), c.changed) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(ICalText, Folding) {
  std::string hundred(100, 's');
  EXPECT_EQ(FoldICalLine(hundred, 8), std::string(68, 's') + "\r\n " + std::string(32, 's'));
  std::string line76(76, 'a');
  EXPECT_EQ(FoldICalLine(line76, 0), line76);
  EXPECT_EQ(FoldICalLine("", 8), "");
  // Continuation lines count their blank: 1 + 75 bytes.
  EXPECT_EQ(FoldICalLine(std::string(76 + 80, 'b'), 0),
            std::string(76, 'b') + "\r\n " + std::string(75, 'b') + "\r\n " + std::string(5, 'b'));
  // "ä" (two bytes) across the boundary moves to the next line whole.
  std::string text = std::string(67, 'x') + "ä" + "yz";
  EXPECT_EQ(FoldICalLine(text, 8), std::string(67, 'x') + "\r\n ä" + "yz");
  // Four-byte characters only.
  std::string clefs;
  for (int i = 0; i < 40; ++i) clefs += "𝄞";
  std::string folded = FoldICalLine(clefs, 0);
  EXPECT_EQ(folded.substr(0, 76 + 3), clefs.substr(0, 76) + "\r\n ");
  std::string unfolded;
  for (size_t at = 0; at < folded.size();) {
    size_t brk = folded.find("\r\n ", at);
    unfolded += folded.substr(at, brk == std::string::npos ? std::string::npos : brk - at);
    at = brk == std::string::npos ? folded.size() : brk + 3;
  }
  EXPECT_EQ(unfolded, clefs);
}

}  // namespace

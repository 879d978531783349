// The recurrence codec: patterns written to messages of a real local store and read back,
// blobs built by hand from the published layout, malformed blobs refused, and records no blob
// can hold refused before anything is written. The zone is pinned to Europe/Berlin.
#include <cstring>
#include <string>
#include <vector>

#include "Pelmora/conversion/ConversionTestSupport.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/RecurrencePattern.h"
#include "platform/win/time.h"

namespace {

using conversion_test::PinnedZone;
using conversion_test::StoreFixture;

// FILETIME ticks are 100 ns, so one minute is 60 × 10,000,000 = 600,000,000 ticks.
constexpr ULONGLONG kTicksPerMinute = 600000000ULL;

// The day of week, seconds and milliseconds are left 0; SystemTimeToFileTime ignores the day of
// week.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0) {
  return SYSTEMTIME{static_cast<WORD>(y), static_cast<WORD>(mo), 0, static_cast<WORD>(d),
                    static_cast<WORD>(h), static_cast<WORD>(mi), 0, 0};
}

// Minutes since the FILETIME epoch, the unit the blob uses for dates. An impossible date fails the
// current test through EXPECT_TRUE instead of throwing.
ULONG Minutes(int y, int mo, int d, int h = 0, int mi = 0) {
  SYSTEMTIME st = St(y, mo, d, h, mi);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return static_cast<ULONG>(FileTimeToTicks(ft) / static_cast<std::int64_t>(kTicksPerMinute));
}

// A blob put together field by field.
struct Blob {
  // Bytes in blob order; every number is appended little-endian.
  std::vector<BYTE> b;
  // Low byte first, then high byte, e.g. 0x3004 becomes 04 30.
  Blob& U16(ULONG v) {
    b.push_back(static_cast<BYTE>(v));
    b.push_back(static_cast<BYTE>(v >> 8));
    return *this;
  }
  Blob& U32(ULONG v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
    return *this;
  }
  // Two 16-bit lengths (size + 1, then size) followed by the characters without a terminator:
  // "Lunch" gives 6, 5, then five bytes.
  Blob& Text(const std::string& s) {
    U16(static_cast<ULONG>(s.size() + 1)).U16(static_cast<ULONG>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The header up to the pattern's own fields.
  Blob& Header(ULONG frequency, ULONG patternType, ULONG firstDateTime, ULONG period) {
    // 22 bytes: version words at 0 and 2, frequency at 4, pattern type at 6, a zero word at 8,
    // first date-time at 10, period at 14 and a zero at 18. Pattern-specific fields start at 22.
    return U16(0x3004).U16(0x3004).U16(frequency).U16(patternType).U16(0).U32(firstDateTime).U32(period).U32(0);
  }
  // The tail with no deleted or changed occurrences.
  Blob& Tail(ULONG endType, ULONG count, ULONG startDate, ULONG endDate, ULONG startOffset, ULONG endOffset) {
    // End type, count, first day of week 1, empty deleted and changed lists (two zero counts),
    // start and end dates, two 0x3006 versions, start and end minute offsets, a zero 16-bit
    // exception count, then two zero 32-bit words: 54 bytes.
    return U32(endType).U32(count).U32(1).U32(0).U32(0).U32(startDate).U32(endDate).U32(0x3006).U32(0x3006)
        .U32(startOffset).U32(endOffset).U16(0).U32(0).U32(0);
  }
  // Reads back what U32 wrote at a byte offset, lowest byte first.
  ULONG At32(size_t at) const {
    return static_cast<ULONG>(b[at]) | static_cast<ULONG>(b[at + 1]) << 8 | static_cast<ULONG>(b[at + 2]) << 16 |
           static_cast<ULONG>(b[at + 3]) << 24;
  }
  WORD At16(size_t at) const { return static_cast<WORD>(b[at] | b[at + 1] << 8); }
};

// Each test gets a message in a real store, and the zone is pinned so local times are Berlin's
// (UTC+2 in summer).
class Recurrence : public StoreFixture {
 protected:
  PinnedZone zone{"Europe/Berlin"};

  // Resolves a named property in the given set to a tag, creating the name if the store does not
  // have it yet.
  ULONG Tag(const GUID& set, LONG id, ULONG type) { return message.GetIDFromName(&set, id, type, MAPI_CREATE); }

  // Copies the recurrence blob (binary 0x8216 of the appointment set) so tests can inspect it byte
  // by byte with Blob.
  std::vector<BYTE> StoredBlob() {
    CMapiBinary bin = message.GetBinaryProp(Tag(PSETID_Appointment, 0x8216, PT_BINARY));
    return std::vector<BYTE>(bin.lpb, bin.lpb + bin.cb);
  }

  // A record as the Kolab XML reader makes it: the item's times (UTC) and the pattern.
  CRecurrencePattern Record(LONG kind, LONG interval) {
    CRecurrencePattern r;
    // Berlin is UTC+2 in July, so the expected local start is 11:30. The end, 11:00 UTC, is 13:00
    // local.
    r.start = St(2006, 7, 10, 9, 30);  // 11:30 in Berlin
    r.end = St(2006, 7, 10, 11, 0);
    r.isRecurring = true;
    r.kind = kind;
    r.interval = interval;
    return r;
  }

  // Reads into a fresh record so nothing from r can leak into the result.
  CRecurrencePattern WriteAndRead(CRecurrencePattern& r) {
    r.WriteRecurrenceProps(message);
    CRecurrencePattern back;
    back.ReadRecurrenceProps(message);
    return back;
  }
};

TEST_F(Recurrence, PatternsRoundTrip) {
  struct Case {
    const char* what;
    LONG kind;
    LONG interval;
    ULONG days;
    LONG dayNumber;
    LONG weekOfMonth;
    LONG month;
    int range;  // 0 count, 1 end date, 2 no end
  } cases[] = {
      {"daily every 3 days, 10 times", RECUR_DAILY, 3, 0, 0, 0, 0, 0},
      {"daily until a date", RECUR_DAILY, 1, 0, 0, 0, 0, 1},
      {"weekly on Monday and Wednesday every 2 weeks", RECUR_WEEKLY, 2, 0x0A, 0, 0, 0, 0},
      {"weekly on five days, no end", RECUR_WEEKLY, 1, 0x3E | 0x40, 0, 0, 0, 2},
      {"monthly on the 15th every 2 months until a date", RECUR_MONTHLY, 2, 0, 15, 0, 0, 1},
      {"monthly on the second Tuesday, no end", RECUR_MONTHLY_NTH, 1, 0x04, 0, 2, 0, 2},
      {"monthly on the last Friday, 6 times", RECUR_MONTHLY_NTH, 1, 0x20, 0, 5, 0, 0},
      {"yearly on 24 September", RECUR_YEARLY, 1, 0, 24, 0, 8, 0},
      {"yearly on 29 December until a date", RECUR_YEARLY, 1, 0, 29, 0, 11, 1},
      {"yearly on the first Sunday of March, no end", RECUR_YEARLY_NTH, 1, 0x01, 0, 1, 2, 2},
      {"yearly on the second weekend day of May", RECUR_YEARLY_NTH_WEEKENDDAY, 1, 0, 2, 0, 4, 0},
      {"yearly on the last workday of January", RECUR_YEARLY_NTH_WORKDAY, 1, 0, 5, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CRecurrencePattern r = Record(c.kind, c.interval);
    r.days = c.days;
    r.dayNumber = c.dayNumber;
    r.weekOfMonth = c.weekOfMonth;
    r.month = c.month;
    // Only the counted range sets occurrences. The no-end cases still expect 10 back at the check
    // below, because the count is written to the blob regardless.
    if (c.range == 0) r.occurrences = 10;
    if (c.range == 1) {
      r.endsByDate = true;
      r.rangeEnd = St(2008, 12, 31);
    }
    r.noEnd = c.range == 2;
    // One deleted and one changed occurrence.
    r.deletedDates = {Minutes(2006, 7, 17) * kTicksPerMinute, Minutes(2006, 7, 24) * kTicksPerMinute};
    r.deletedCount = 2;
    CRecurrenceException x;
    x.instanceDate = Minutes(2006, 7, 24) * kTicksPerMinute;
    x.startDateTime = Minutes(2006, 7, 25, 14);
    x.endDateTime = Minutes(2006, 7, 25, 15);
    x.originalStartDate = Minutes(2006, 7, 24, 11, 30);
    x.overrideFlags = ARO_SUBJECT | ARO_LOCATION | ARO_BUSYSTATUS | ARO_REMINDER;
    x.subject = "Moved";
    x.location = "Room 4";
    x.busyStatus = 1;
    x.reminderSet = 1;
    r.exceptions = {x};
    r.exceptionCount = 1;

    CRecurrencePattern back = WriteAndRead(r);
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(back.isRecurring);
    EXPECT_EQ(back.kind, c.kind);
    // The weekend-day and workday yearly patterns come back with an empty day mask; all others
    // keep theirs.
    EXPECT_EQ(back.Days(), c.kind == RECUR_YEARLY_NTH_WEEKENDDAY || c.kind == RECUR_YEARLY_NTH_WORKDAY ? 0u : c.days);
    EXPECT_EQ(back.dayNumber, c.dayNumber);
    EXPECT_EQ(back.weekOfMonth, c.weekOfMonth);
    EXPECT_EQ(back.month, c.month);
    // Yearly blobs carry no interval of their own.
    EXPECT_EQ(back.interval, c.kind >= RECUR_YEARLY ? 1 : c.interval);
    EXPECT_EQ(back.noEnd, c.range == 2);
    EXPECT_EQ(back.endsByDate, c.range == 1);
    if (c.range != 1) {
      EXPECT_EQ(back.occurrences, 10);
    }
    // The first occurrence in local time: 11:30 to 13:00 on 10 July 2006.
    EXPECT_EQ(back.start.wYear, 2006);
    EXPECT_EQ(back.start.wMonth, 7);
    EXPECT_EQ(back.start.wDay, 10);
    EXPECT_EQ(back.start.wHour, 11);
    EXPECT_EQ(back.start.wMinute, 30);
    EXPECT_EQ(back.end.wHour, 13);
    EXPECT_EQ(back.end.wMinute, 0);
    EXPECT_EQ(back.deletedDates, r.deletedDates);
    EXPECT_EQ(back.deletedCount, 2);
    ASSERT_EQ(back.exceptions.size(), 1u);
    EXPECT_EQ(back.exceptionCount, 1);
    const CRecurrenceException& y = back.exceptions[0];
    EXPECT_EQ(y.instanceDate, x.instanceDate);
    EXPECT_EQ(y.startDateTime, x.startDateTime);
    EXPECT_EQ(y.endDateTime, x.endDateTime);
    EXPECT_EQ(y.originalStartDate, x.originalStartDate);
    EXPECT_EQ(y.overrideFlags, x.overrideFlags);
    EXPECT_EQ(y.subject, "Moved");
    EXPECT_EQ(y.location, "Room 4");
    EXPECT_EQ(y.busyStatus, 1u);
    EXPECT_EQ(y.reminderSet, 1u);
  }
}

TEST_F(Recurrence, WrittenFields) {
  // Every weekday: a week pattern inside a daily one.
  CRecurrencePattern weekdays = Record(RECUR_DAILY, 1);
  // A daily record with the Monday-to-Friday mask is written as a weekday pattern (type 1) inside
  // a daily frequency and read back as weekly.
  weekdays.AddWeekdays();
  weekdays.occurrences = 5;
  weekdays.WriteRecurrenceProps(message);
  Blob b{StoredBlob()};
  // Expected header: frequency 0x200A, pattern type 1, first date-time 8640 minutes (six days),
  // period 1 and mask 0x3E at 22. The named long 0x8231 is then expected to hold 1.
  EXPECT_EQ(b.At16(4), 0x200A);
  EXPECT_EQ(b.At16(6), 1);
  EXPECT_EQ(b.At32(10), 8640u);
  EXPECT_EQ(b.At32(14), 1u);
  EXPECT_EQ(b.At32(22), 0x3Eu);
  EXPECT_EQ(message.GetLongProp(Tag(PSETID_Appointment, 0x8231, PT_LONG)), 1);
  CRecurrencePattern back;
  back.ReadRecurrenceProps(message);
  EXPECT_EQ(back.kind, RECUR_WEEKLY);
  EXPECT_EQ(back.Days(), 0x3Eu);
  EXPECT_EQ(back.interval, 1);

  CRecurrencePattern everyThird = Record(RECUR_DAILY, 3);
  everyThird.occurrences = 4;
  everyThird.WriteRecurrenceProps(message);
  b = Blob{StoredBlob()};
  // A plain daily pattern has type 0. The period is 3 × 1440 = 4320 minutes, and the first
  // date-time is 2880 (two days).
  EXPECT_EQ(b.At16(6), 0);
  EXPECT_EQ(b.At32(10), 2880u);
  EXPECT_EQ(b.At32(14), 4320u);
  // Counted from the first day, local midnight: 10 July + (4 x 3 x 1440) / 1440 + 1 days.
  EXPECT_EQ(b.At32(22), 0x2022u);
  // The count is written as given, 4.
  EXPECT_EQ(b.At32(26), 4u);

  CRecurrencePattern yearly = Record(RECUR_YEARLY, 2);
  yearly.month = 2;
  yearly.dayNumber = 1;
  yearly.noEnd = true;
  yearly.WriteRecurrenceProps(message);
  b = Blob{StoredBlob()};
  // Month 2 (0-based, March) on day 1 puts the first date 59 days in: 59 × 1440 = 84960.
  EXPECT_EQ(b.At32(10), 84960u);
  // Yearly blobs always store 12 months as the period, so interval 2 is not kept. This is why
  // yearly read-backs give interval 1.
  EXPECT_EQ(b.At32(14), 12u);  // whatever the interval
  // No end writes end type 0x2023 and still stores the count, 10.
  EXPECT_EQ(b.At32(26), 0x2023u);
  EXPECT_EQ(b.At32(30), 10u);
  size_t endDateAt = 26 + 16 + 4 + 4;  // EndType, count, FirstDOW, two empty lists, StartDate
  // A no-end pattern gets this fixed end date, the same one the hand-built blob uses below.
  EXPECT_EQ(b.At32(endDateAt), 0x5AE980DFu);

  // With the first occurrence in March the first date-time is 0. In April it is 44640, which is 31
  // × 1440, March's length in minutes.
  for (auto [monthOfStart, first] : {std::pair{3, 0u}, std::pair{4, 44640u}}) {
    CRecurrencePattern monthly = Record(RECUR_MONTHLY, 2);
    monthly.start = St(2007, monthOfStart, 10, 8);
    monthly.end = St(2007, monthOfStart, 10, 9);
    monthly.dayNumber = 10;
    monthly.occurrences = 3;
    monthly.WriteRecurrenceProps(message);
    EXPECT_EQ(Blob{StoredBlob()}.At32(10), first) << monthOfStart;
  }

  // The clip start is the local midnight of the first day, stored as UTC.
  FILETIME ft{};
  // The last record written is the April 2007 one, so its clip start is local midnight of 10 April
  // in Berlin (UTC+2): 9 April, 22:00 UTC.
  LPSPropValue v = nullptr;
  ASSERT_EQ(HrGetOneProp(message.GetMapiProp(), Tag(PSETID_Appointment, 0x8235, PT_SYSTIME), &v), S_OK);
  ft = v->Value.ft;
  MAPIFreeBuffer(v);
  SYSTEMTIME clip{};
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &clip));
  EXPECT_EQ(clip.wDay, 9);
  EXPECT_EQ(clip.wHour, 22);

  CRecurrencePattern subject = Record(RECUR_WEEKLY, 1);
  // Monday only (bit 1); one changed occurrence that overrides just the subject.
  subject.days = 0x02;
  subject.occurrences = 2;
  CRecurrenceException x;
  x.instanceDate = Minutes(2006, 7, 17) * kTicksPerMinute;
  x.overrideFlags = ARO_SUBJECT;
  x.subject = "Hello";
  subject.exceptions = {x};
  subject.exceptionCount = 1;
  subject.WriteRecurrenceProps(message);
  b = Blob{StoredBlob()};
  // After the header, EndType, count, FirstDOW, no deletions, one changed date, StartDate,
  // EndDate, two versions, two offsets and ExceptionCount: the first ExceptionInfo.
  size_t info = 26 + 4 * 4 + 4 + 4 + 4 * 6 + 2;
  // An ExceptionInfo starts with three 32-bit times (12 bytes). The flags follow at +12, then the
  // subject's lengths 6 and 5, then its text from +18 to +23.
  EXPECT_EQ(b.At16(info + 12), ARO_SUBJECT);
  EXPECT_EQ(b.At16(info + 14), 6);
  EXPECT_EQ(b.At16(info + 16), 5);
  EXPECT_EQ(std::string(b.b.begin() + static_cast<long>(info) + 18, b.b.begin() + static_cast<long>(info) + 23), "Hello");
}

TEST_F(Recurrence, NotRecurringWritesOnlyTimesAndFlags) {
  CRecurrencePattern r = Record(RECUR_DAILY, 1);
  r.occurrences = 2;
  // Writes a recurring pattern first, so the blob exists and the non-recurring write can be shown
  // to leave it untouched.
  r.WriteRecurrenceProps(message);
  std::vector<BYTE> blob = StoredBlob();
  CRecurrencePattern off = Record(0, 0);
  off.isRecurring = false;
  off.WriteRecurrenceProps(message);
  bool recurring = true;
  // Only the recurring flag and the two longs are expected to change. The old blob stays byte for
  // byte as it was.
  ASSERT_TRUE(message.TryGetBoolProp(Tag(PSETID_Appointment, 0x8223, PT_BOOLEAN), recurring));
  EXPECT_FALSE(recurring);
  EXPECT_EQ(message.GetLongProp(Tag(PSETID_Common, 0x8510, PT_LONG)), 369);
  EXPECT_EQ(message.GetLongProp(Tag(PSETID_Appointment, 0x8231, PT_LONG)), 1);
  EXPECT_EQ(StoredBlob(), blob);
  CRecurrencePattern back;
  back.ReadRecurrenceProps(message);
  EXPECT_FALSE(back.isRecurring);
}

// Blobs as other writers make them, built from the published layout.
TEST(RecurrenceBlob, HandBuilt) {
  // A daily blob with PatternType 1 is every weekday.
  Blob weekdays;
  // Offsets 570 and 630 minutes are 9:30 and 10:30. ParseBlob yields them as they are, with no
  // zone shift.
  weekdays.Header(0x200A, 1, 8640, 1).U32(0x3E).Tail(0x2022, 5, Minutes(2006, 7, 10), Minutes(2006, 7, 14), 570, 630);
  CRecurrencePattern r;
  ASSERT_TRUE(r.ParseBlob(weekdays.b.data(), weekdays.b.size(), 1));
  EXPECT_EQ(r.kind, RECUR_WEEKLY);
  EXPECT_EQ(r.Days(), 0x3Eu);
  EXPECT_EQ(r.interval, 1);
  EXPECT_EQ(r.occurrences, 5);
  EXPECT_EQ(r.start.wHour, 9);
  EXPECT_EQ(r.start.wMinute, 30);
  EXPECT_EQ(r.end.wHour, 10);
  EXPECT_EQ(r.end.wMinute, 30);

  // A yearly blob's first date 59 days in: March.
  Blob march;
  // The third argument is 4 for yearly blobs here, 1 and 2 for daily and weekly ones.
  march.Header(0x200D, 2, 59 * 1440, 12).U32(1).Tail(0xFFFFFFFF, 3, Minutes(2007, 3, 1), Minutes(2009, 3, 1), 0, 1440);
  CRecurrencePattern y;
  ASSERT_TRUE(y.ParseBlob(march.b.data(), march.b.size(), 4));
  EXPECT_EQ(y.kind, RECUR_YEARLY);
  EXPECT_EQ(y.month, 2);
  EXPECT_EQ(y.dayNumber, 1);
  EXPECT_FALSE(y.noEnd);  // EndType 0xFFFFFFFF ends after a count
  EXPECT_FALSE(y.endsByDate);
  EXPECT_EQ(y.end.wHour, 24);  // an offset of a whole day is not carried into the date

  // A yearly nth blob with every day in its mask is a day of the month.
  Blob third;
  // Week 3 with all seven days in the mask becomes day 3 of the month. Month stays 0, since the
  // first date is 0, and 0x2023 means no end.
  third.Header(0x200D, 3, 0, 12).U32(0x7F).U32(3).Tail(0x2023, 10, Minutes(2007, 1, 3), 0x5AE980DF, 0, 60);
  CRecurrencePattern t;
  ASSERT_TRUE(t.ParseBlob(third.b.data(), third.b.size(), 4));
  EXPECT_EQ(t.kind, RECUR_YEARLY);
  EXPECT_EQ(t.dayNumber, 3);
  EXPECT_EQ(t.month, 0);
  EXPECT_TRUE(t.noEnd);

  // Changed occurrences carrying the fields this record does not know of: each is stepped
  // over by its size, so the fields after it are read where they are.
  Blob flags;
  // One deleted date (17 July) and one changed date (24 July). The versions are 0x3006 and 0x3009,
  // the offsets 600 and 660, and there is one ExceptionInfo.
  flags.Header(0x200B, 1, 0, 1).U32(0x02);
  flags.U32(0x2022).U32(3).U32(1).U32(1).U32(Minutes(2006, 7, 17)).U32(1).U32(Minutes(2006, 7, 24));
  flags.U32(Minutes(2006, 7, 10)).U32(Minutes(2006, 7, 24)).U32(0x3006).U32(0x3009).U32(600).U32(660).U16(1);
  flags.U32(Minutes(2006, 7, 24, 12)).U32(Minutes(2006, 7, 24, 13)).U32(Minutes(2006, 7, 24, 10));
  // Besides the fields this record knows, the flags include bit 0x0200, which has no data in the
  // blob.
  flags.U16(ARO_SUBJECT | ARO_MEETINGTYPE | ARO_LOCATION | ARO_ATTACHMENT | ARO_SUBTYPE | ARO_APPTCOLOR | 0x0200);
  // Fields in flag order: subject, meeting type 0x55, location, then attachment 1, sub-type 1 and
  // colour 7.
  flags.Text("Lunch").U32(0x55).Text("Canteen").U32(1).U32(1).U32(7);
  // Two zero 32-bit words close the blob.
  flags.U32(0).U32(0);
  CRecurrencePattern f;
  ASSERT_TRUE(f.ParseBlob(flags.b.data(), flags.b.size(), 2));
  ASSERT_EQ(f.exceptions.size(), 1u);
  EXPECT_EQ(f.exceptions[0].subject, "Lunch");
  EXPECT_EQ(f.exceptions[0].location, "Canteen");
  EXPECT_EQ(f.exceptions[0].subType, 1u);
  EXPECT_EQ(f.exceptions[0].meetingType, 0x55u);
  EXPECT_EQ(f.exceptions[0].appointmentColor, 7u);
  EXPECT_EQ(f.exceptions[0].instanceDate, Minutes(2006, 7, 24) * kTicksPerMinute);
  ASSERT_EQ(f.deletedDates.size(), 1u);
  EXPECT_EQ(f.deletedDates[0], Minutes(2006, 7, 17) * kTicksPerMinute);
  // Written back, the same fields come out.
  f.clipStart = St(2006, 7, 10);
  f.clipEnd = St(2006, 7, 24);
  std::vector<BYTE> again;
  ASSERT_TRUE(f.BuildBlob(again));
  CRecurrencePattern g;
  ASSERT_TRUE(g.ParseBlob(again.data(), again.size(), 2));
  ASSERT_EQ(g.exceptions.size(), 1u);
  EXPECT_EQ(g.exceptions[0].location, "Canteen");
  EXPECT_EQ(g.exceptions[0].meetingType, 0x55u);
  EXPECT_EQ(g.exceptions[0].subType, 1u);
}

TEST(RecurrenceBlob, MalformedBlobsAreRefused) {
  Blob good;
  good.Header(0x200B, 1, 0, 1).U32(0x02);
  good.U32(0x2022).U32(3).U32(1).U32(1).U32(Minutes(2006, 7, 17)).U32(1).U32(Minutes(2006, 7, 24));
  good.U32(Minutes(2006, 7, 10)).U32(Minutes(2006, 7, 24)).U32(0x3006).U32(0x3006).U32(600).U32(660).U16(1);
  good.U32(1).U32(2).U32(3).U16(ARO_SUBJECT | ARO_LOCATION).Text("abc").Text("def");
  // lastRead is the end of the last ExceptionInfo; the two trailing zero words follow it.
  size_t lastRead = good.b.size();
  good.U32(0).U32(0);

  CRecurrencePattern seed;
  seed.interval = 77;
  // Day 3 (Wednesday) sets bit 0x08. This seed lets each refused parse be checked for leaving the
  // record unchanged.
  seed.AddDay(3);
  // Every cut before the last ExceptionInfo's end is refused and leaves the record as it was.
  for (size_t n = 0; n < lastRead; ++n) {
    CRecurrencePattern r = seed;
    EXPECT_FALSE(r.ParseBlob(good.b.data(), n, 2)) << n;
    EXPECT_EQ(r.interval, 77);
    EXPECT_EQ(r.Days(), 0x08u);
    EXPECT_TRUE(r.deletedDates.empty() && r.exceptions.empty());
  }
  CRecurrencePattern whole;
  EXPECT_TRUE(whole.ParseBlob(good.b.data(), good.b.size(), 2));

  struct Case {
    const char* what;
    Blob blob;
    LONG type;
  } cases[] = {
      {"deleted count beyond the blob", Blob().Header(0x200B, 1, 0, 1).U32(2).U32(0x2022).U32(1).U32(1).U32(0x40000000),
       2},
      {"changed count beyond the blob",
       Blob().Header(0x200B, 1, 0, 1).U32(2).U32(0x2022).U32(1).U32(1).U32(0).U32(0x3FFFFFFF), 2},
      {"subject longer than the blob",
       Blob().Header(0x200A, 0, 0, 1440).U32(0x2022).U32(1).U32(1).U32(0).U32(1).U32(5).U32(1).U32(2).U32(0x3006)
           .U32(0x3006).U32(0).U32(60).U16(1).U32(1).U32(2).U32(3).U16(ARO_SUBJECT).U16(0xFFFF).U16(0xFFFE),
       1},
      {"yearly first date a year in", Blob().Header(0x200D, 2, 335 * 1440, 12).U32(1).Tail(0x2022, 1, 0, 0, 0, 0), 4},
      {"yearly first date far beyond the year", Blob().Header(0x200D, 2, 0xFFFFFFF0, 12).U32(1).Tail(0x2022, 1, 0, 0, 0, 0),
       4},
      {"header only", Blob().Header(0x200A, 0, 0, 1440), 1},
      {"no recurrence type", Blob().Header(0x200A, 0, 0, 1440).Tail(0x2022, 1, 0, 0, 0, 0), 5},
  };
  // Each case is refused and the kind stays 0, so a failed parse sets no pattern.
  for (const auto& c : cases) {
    CRecurrencePattern r;
    EXPECT_FALSE(r.ParseBlob(c.blob.b.data(), c.blob.b.size(), c.type)) << c.what;
    EXPECT_EQ(r.kind, 0) << c.what;
  }
}

TEST_F(Recurrence, MalformedBlobOnTheItemFailsTheRead) {
  ULONG blobTag = Tag(PSETID_Appointment, 0x8216, PT_BINARY);
  // The first eight bytes of a header only: the versions, frequency 0x200B and pattern type 1.
  BYTE junk[] = {0x04, 0x30, 0x04, 0x30, 0x0B, 0x20, 0x01, 0x00};
  ASSERT_EQ(message.HrSetBinaryProp(blobTag, sizeof junk, junk), S_OK);
  SPropValue flag{Tag(PSETID_Appointment, 0x8223, PT_BOOLEAN), 0, {}};
  flag.Value.b = 1;
  ASSERT_EQ(HrSetOneProp(message.GetMapiProp(), &flag), S_OK);
  message.SetLongProp(Tag(PSETID_Appointment, 0x8231, PT_LONG), 2);
  CRecurrencePattern r;
  try {
    // With the flag set and type 2, the read reaches the blob and throws MAPI_E_CORRUPT_DATA,
    // leaving kind 0.
    r.ReadRecurrenceProps(message);
    ADD_FAILURE() << "a malformed blob was read";
  } catch (const CMAPIException& e) {
    EXPECT_EQ(e.hr, MAPI_E_CORRUPT_DATA);
  }
  EXPECT_EQ(r.kind, 0);
}

TEST_F(Recurrence, RecordsAtTheEdges) {
  // An interval of 0 repeats every period instead of dividing by zero.
  for (LONG kind : {RECUR_DAILY, RECUR_WEEKLY, RECUR_MONTHLY, RECUR_YEARLY}) {
    CRecurrencePattern r = Record(kind, 0);
    r.days = 0x02;
    r.dayNumber = 10;
    r.endsByDate = true;
    r.rangeEnd = St(2007, 7, 10);
    CRecurrencePattern back = WriteAndRead(r);
    EXPECT_EQ(back.kind, kind);
    // Interval 0 is written as 1 for every kind tried.
    EXPECT_EQ(back.interval, 1) << kind;
  }
  // A huge count keeps the clip end within range.
  CRecurrencePattern huge = Record(RECUR_MONTHLY, 99);
  huge.dayNumber = 1;
  huge.occurrences = 2000000000;
  // 107,136,000 minutes is 74,400 days, about 204 years after July 2006, which gives a clip end in
  // 2210 while the count itself reads back whole.
  EXPECT_EQ(huge.EstimatedSpanMinutes(), 107136000);
  CRecurrencePattern hugeBack = WriteAndRead(huge);
  EXPECT_EQ(hugeBack.occurrences, 2000000000);
  EXPECT_EQ(huge.clipEnd.wYear, 2210);

  // Hundreds of deleted dates make a blob larger than any fixed buffer.
  CRecurrencePattern many = Record(RECUR_DAILY, 1);
  many.noEnd = true;
  // 400 daily dates from 11 July take 400 × 4 = 1600 bytes alone, so the blob must exceed 1600.
  for (int k = 0; k < 400; ++k) many.deletedDates.push_back((Minutes(2006, 7, 11) + 1440ULL * k) * kTicksPerMinute);
  many.deletedCount = 400;
  CRecurrencePattern manyBack = WriteAndRead(many);
  EXPECT_GT(StoredBlob().size(), 1600u);
  EXPECT_EQ(manyBack.deletedDates, many.deletedDates);

  // A text longer than its 16-bit length, or a month outside the year: refused, nothing written.
  ULONG typeTag = Tag(PSETID_Appointment, 0x8231, PT_LONG);
  // A known type value set beforehand shows that a refused write changes neither it nor the blob.
  message.SetLongProp(typeTag, 2);
  std::vector<BYTE> before = StoredBlob();
  CRecurrencePattern tooLong = Record(RECUR_DAILY, 1);
  tooLong.occurrences = 3;
  CRecurrenceException x;
  x.overrideFlags = ARO_SUBJECT;
  // 70,000 characters do not fit the 16-bit length field, whose largest value is 65,535.
  x.subject.assign(70000, 'x');
  tooLong.exceptions = {x};
  tooLong.exceptionCount = 1;
  CRecurrencePattern badMonth = Record(RECUR_YEARLY, 1);
  // Months are 0-based, so 12 lies outside the year.
  badMonth.month = 12;
  for (CRecurrencePattern* r : {&tooLong, &badMonth}) {
    try {
      r->WriteRecurrenceProps(message);
      ADD_FAILURE() << "an unwritable record was written";
    } catch (const CMAPIException& e) {
      EXPECT_EQ(e.hr, MAPI_E_INVALID_PARAMETER);
    }
    EXPECT_EQ(message.GetLongProp(typeTag), 2);
    EXPECT_EQ(StoredBlob(), before);
  }
}

TEST(RecurrenceRecord, DaysMonthsAndTexts) {
  struct Day {
    int n;
    bool ok;
    LONG month;
    LONG day;
  } days[] = {{1, true, 0, 1},    {31, true, 0, 31},   {32, true, 1, 1},    {59, true, 1, 28}, {60, true, 2, 1},
              {365, true, 11, 31}, {366, true, 11, 31}, {0, false, 7, 7},   {367, false, 7, 7}, {-5, false, 7, 7}};
  for (const auto& d : days) {
    CRecurrencePattern r;
    r.month = 7;
    r.dayNumber = 7;
    EXPECT_EQ(r.SetDayOfYear(d.n), d.ok) << d.n;
    EXPECT_EQ(r.month, d.month) << d.n;
    EXPECT_EQ(r.dayNumber, d.day) << d.n;
  }

  CRecurrencePattern r;
  r.month = 8;
  // Month 8 is September because months are 0-based; 12 gives the "Illegal month" text.
  EXPECT_EQ(r.MonthName(), "september");
  r.month = 12;
  EXPECT_EQ(r.MonthName(), "Illegal month");
  EXPECT_EQ(r.BuildByDayList(2), "");
  r.AddDay(1);
  r.AddDay(3);
  // Day 9 is outside Sunday (0) to Saturday (6) and is ignored.
  r.AddDay(9);  // no such day
  // A week number prefixes each day, −1 gives no prefix, and week 5 is written as −1 (the last).
  EXPECT_EQ(r.BuildByDayList(2), "2MO,2WE");
  EXPECT_EQ(r.BuildByDayList(-1), "MO,WE");
  EXPECT_EQ(r.DayNameList(), "Monday,Wednesday");
  CRecurrencePattern sunday;
  sunday.AddDay(0);
  EXPECT_EQ(sunday.BuildByDayList(5), "-1SU");
  EXPECT_TRUE(CRecurrencePattern{}.DayNameList().empty());

  CRecurrencePattern w;
  w.AddWeekdays();
  EXPECT_TRUE(w.IsWeekdaysOnly());
  w.AddWeekendDays();
  EXPECT_TRUE(w.IsEveryDay());
  EXPECT_FALSE(w.IsWeekdaysOnly());
  CRecurrencePattern we;
  we.AddWeekendDays();
  EXPECT_TRUE(we.IsWeekendOnly());

  CRecurrencePattern d;
  // 0x21 ends by date and still keeps the count 4; 0x23 means no end.
  d.SetRange(0x21, 4);
  EXPECT_TRUE(d.endsByDate);
  EXPECT_EQ(d.occurrences, 4);
  d.SetRange(0x23, 0);
  EXPECT_TRUE(d.noEnd);

  CRecurrencePattern text;
  text.isRecurring = true;
  text.kind = RECUR_WEEKLY;
  text.interval = 2;
  text.AddDay(1);
  text.AddDay(5);
  text.occurrences = 10;
  text.startWhole = St(2006, 7, 10, 9, 5);
  text.endWhole = St(2006, 7, 10, 10, 0);
  // The text is built from startWhole and endWhole; the times are written as HH:MM.
  EXPECT_EQ(text.DescribeRecurrence(), "Weekly Monday,Friday Every 2 Weeks\r\nEnds after 10 times\r\nStart=09:05, End=10:00");
  text.isRecurring = false;
  EXPECT_EQ(text.DescribeRecurrence(), "");

  CRecurrencePattern reset = text;
  reset.deletedDates = {1};
  // Reset clears the kind and day mask but leaves the deleted dates in place.
  reset.Reset();
  EXPECT_EQ(reset.kind, 0);
  EXPECT_EQ(reset.Days(), 0u);
  EXPECT_EQ(reset.deletedDates.size(), 1u);
}

}  // namespace

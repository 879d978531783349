// FILETIME/SYSTEMTIME conversions and mail::Date, with the zone pinned to Europe/Berlin.
#include "mail/MailTypes.h"
#include "mail/Message.h"
#include "platform/win/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Each TEST_F on this fixture runs with TZ set to Europe/Berlin, so local times follow its rules:
// UTC+1 in winter and UTC+2 in summer.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    // tzset has the C library take up the new TZ value before any conversion in the test runs.
    tzset();
  }
};

// Builds a FILETIME from UTC calendar fields. EXPECT rather than ASSERT because gtest allows
// ASSERT only in functions returning void; on failure the zeroed FILETIME is returned.
FILETIME Utc(int y, int mo, int d, int h, int mi, int s) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

// Ticks count 100-nanosecond steps from 1601-01-01 UTC. The third row is 951782400 s after the
// Unix epoch, 2000-02-29, plus 1234567 ticks, which is 123.4567 ms, so wMilliseconds reads 123.
TEST(FileTime, KnownValuesBothWays) {
  struct Row {
    std::int64_t ticks;
    WORD y, mo, dow, d, h, mi, s, ms;
  };
  const Row rows[] = {
      {0, 1601, 1, 1, 1, 0, 0, 0, 0},                              // a Monday
      {kFileTimeUnixEpoch, 1970, 1, 4, 1, 0, 0, 0, 0},             // a Thursday
      {kFileTimeUnixEpoch + 951782400LL * 10000000 + 1234567, 2000, 2, 2, 29, 0, 0, 0, 123},
      {127966464000000000LL, 2006, 7, 4, 6, 8, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SYSTEMTIME st{};
    FILETIME ft = TicksToFileTime(r.ticks);
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, r.y);
    EXPECT_EQ(st.wMonth, r.mo);
    EXPECT_EQ(st.wDayOfWeek, r.dow) << r.ticks;
    EXPECT_EQ(st.wDay, r.d);
    EXPECT_EQ(st.wHour, r.h);
    EXPECT_EQ(st.wMilliseconds, r.ms);
    FILETIME back{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
    // SYSTEMTIME holds whole milliseconds, so the round trip drops the rest: 1234567 extra ticks
    // come back as 1230000, less 1234567 % 10000 = 4567.
    EXPECT_EQ(FileTimeToTicks(back), r.ticks - r.ticks % 10000);
  }
  // Fields run year, month, day of week, day: this is 29 February 2023, a day that year lacks.
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  FILETIME ft{};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
  // Negative ticks fall before 1601 and cannot be shown as a SYSTEMTIME.
  FILETIME neg = TicksToFileTime(-1);
  EXPECT_FALSE(FileTimeToSystemTime(&neg, &bad));
}

// A null zone means the process zone taken from TZ. 08:00 UTC reads 10:00 in July (+2) and 09:00
// in January (+1), and the January value maps back to 08:00.
TEST_F(BerlinTime, LocalConversionsUseTheRulesOfTheDate) {
  SYSTEMTIME utc{}, local{}, back{};
  FILETIME summer = Utc(2006, 7, 6, 8, 0, 0);
  FileTimeToSystemTime(&summer, &utc);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  EXPECT_EQ(local.wHour, 10);
  FILETIME winter = Utc(2006, 1, 6, 8, 0, 0);
  FileTimeToSystemTime(&winter, &utc);
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  EXPECT_EQ(local.wHour, 9);
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &back));
  EXPECT_EQ(back.wHour, 8);
  // 02:30 on 26 March 2006 does not exist; 02:30 on 29 October 2006 occurs twice.
  SYSTEMTIME gap{2006, 3, 0, 26, 2, 30, 0, 0}, twice{2006, 10, 0, 29, 2, 30, 0, 0};
  // The missing 02:30 is taken at the winter offset +1 and gives 01:30 UTC.
  TzSpecificLocalTimeToSystemTime(nullptr, &gap, &back);
  EXPECT_EQ(back.wHour, 1);
  // The doubled 02:30 is taken at the summer offset +2, its first occurrence, and gives 00:30 UTC.
  TzSpecificLocalTimeToSystemTime(nullptr, &twice, &back);
  EXPECT_EQ(back.wHour, 0);
}

TEST_F(BerlinTime, DateSetValuesAndFileTime) {
  mail::Date d;
  // The last argument is the offset in minutes: 10:00 at +120 is 08:00 UTC.
  d.setValues(2006, 7, 6, 10, 0, 0, 120);
  FILETIME ft{};
  d.GetAsFileTime(&ft);
  EXPECT_EQ(FileTimeToTicks(ft), FileTimeToTicks(Utc(2006, 7, 6, 8, 0, 0)));
  EXPECT_EQ(d.displayString(), "Thu, 06 Jul 2006");

  d.setValues(2006, 1, 6, 10, 0, 0);  // the local zone is filled in
  EXPECT_EQ(d.zone(), 60);
  d.setValues(2006, 7, 6, 10, 0, 0);
  EXPECT_EQ(d.zone(), 120);

  // Month 13 makes the date invalid, and GetAsFileTime then yields zero ticks.
  d.setValues(2006, 13, 6, 10, 0, 0, 0);
  d.GetAsFileTime(&ft);
  EXPECT_EQ(FileTimeToTicks(ft), 0);
}

// SetValue takes a UTC FILETIME and stores local fields with their offset; GetAsFileTime must undo
// it exactly in winter and summer, and for 2038-06-01, past the 32-bit time_t limit of January
// 2038.
TEST_F(BerlinTime, SetValueGivesBackTheSameFileTime) {
  for (FILETIME f : {Utc(2006, 7, 6, 8, 0, 0), Utc(2006, 1, 6, 8, 0, 0), Utc(1990, 3, 25, 1, 30, 15),
                     Utc(2038, 6, 1, 12, 0, 59)}) {
    mail::Date d;
    d.SetValue(f);
    FILETIME back{};
    d.GetAsFileTime(&back);
    EXPECT_EQ(FileTimeToTicks(back), FileTimeToTicks(f));
  }
  mail::Date d;
  FILETIME summer = Utc(2006, 7, 6, 8, 0, 0);
  d.SetValue(summer);
  EXPECT_EQ(d.hour(), 10);
  EXPECT_EQ(d.zone(), 120);
}

// The local store keeps times to the tenth of a microsecond. A UTC time that is not a whole
// millisecond must still give the zone's offset in whole minutes, east of UTC too, and come
// back to the second.
TEST(DateSetValue, SubMillisecondTicksGiveTheZoneOffset) {
  struct Row {
    const char* tz;
    int hour, minute, zone;
    const char* dateField;
  };
  const Row rows[] = {
      {"Europe/Berlin", 10, 0, 120, "Thu, 06 Jul 2006 10:00:00 +0200"},
      {"Asia/Kolkata", 13, 30, 330, "Thu, 06 Jul 2006 13:30:00 +0530"},
      {"America/New_York", 4, 0, -240, "Thu, 06 Jul 2006 04:00:00 -0400"},
  };
  // This test is not on the fixture and sets TZ itself, so the prior value is saved here and
  // restored after the loop.
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  for (const auto& r : rows) {
    setenv("TZ", r.tz, 1);
    tzset();
    // Extra ticks from one up to 9999999, just under a second, so none of them lands on a whole
    // second.
    for (std::int64_t extra : {1LL, 5000LL, 9999LL, 1234567LL, 9999999LL}) {
      SCOPED_TRACE(std::string(r.tz) + " +" + std::to_string(extra) + " ticks");
      FILETIME f = TicksToFileTime(FileTimeToTicks(Utc(2006, 7, 6, 8, 0, 0)) + extra);
      mail::Date d;
      d.SetValue(f);
      EXPECT_EQ(d.zone(), r.zone);
      EXPECT_EQ(d.hour(), r.hour);
      EXPECT_EQ(d.minute(), r.minute);
      FILETIME back{};
      d.GetAsFileTime(&back);
      // Date keeps whole seconds: at 10000000 ticks per second, all the extra ticks are lost on
      // the way back.
      EXPECT_EQ(FileTimeToTicks(back), FileTimeToTicks(f) - FileTimeToTicks(f) % 10000000);
      mail::Message m;
      m.date(d);
      std::string out;
      m.serializeTo(out);
      // The CRLF on both sides makes the Date header match only as a whole line, with the offset
      // written as +HHMM, e.g. 330 minutes as +0530.
      EXPECT_NE(out.find(std::string("\r\nDate: ") + r.dateField + "\r\n"), std::string::npos) << out;
    }
  }
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Assignment copies the date's own values and zone, while the object from dateTime() keeps its
// 1999 value.
TEST_F(BerlinTime, CopyTakesTheValuesOnly) {
  mail::Date a;
  mail::Date b;
  b.dateTime().setValues(1999, 1, 1, 0, 0, 0, 0);
  a.setValues(2010, 5, 4, 3, 2, 1, -300);
  b = a;
  EXPECT_EQ(b.year(), 2010);
  EXPECT_EQ(b.zone(), -300);
  EXPECT_EQ(b.dateTime().year(), 1999);
}

}  // namespace

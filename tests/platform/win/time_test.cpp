// Local time both ways, in every zone of the machine's zone database: a UTC moment read as local
// time and that reading taken back to UTC give the same moment (the first of the two where the
// reading comes twice), also where the offset of the date had seconds (the local mean times
// before about 1900, Monrovia until 1972, Dublin until 1916).
#include "platform/win/time.h"
#include "support/PinnedZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Zone = test_support::PinnedZone;

SYSTEMTIME AtUnix(std::int64_t secs) {
  FILETIME ft = TicksToFileTime(kFileTimeUnixEpoch + secs * 10000000);
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  return st;
}

std::int64_t UnixOf(const SYSTEMTIME& st) {
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return (FileTimeToTicks(ft) - kFileTimeUnixEpoch) / 10000000;
}

std::string Text(const SYSTEMTIME& st) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

// What the zone's moment u is read as, and what that reading gives back, agree: the reading comes
// back from the moment given for it, which is u or, for a reading that comes twice, an earlier
// moment. An empty text when they agree, else what went wrong.
std::string RoundTrip(std::int64_t u) {
  const SYSTEMTIME utc = AtUnix(u);
  SYSTEMTIME local{}, back{}, again{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return "no local time for " + Text(utc);
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &back)) return "no UTC for " + Text(local);
  SystemTimeToTzSpecificLocalTime(nullptr, &back, &again);
  const std::int64_t b = UnixOf(back);
  if (Text(again) == Text(local) && b <= u) return {};
  return Text(utc) + "Z reads as " + Text(local) + ", which gives " + Text(back) + "Z (" + Text(again) + ")";
}

std::vector<std::string> ZonesOfTheDatabase() {
  std::vector<std::string> zones;
  std::ifstream tab("/usr/share/zoneinfo/zone1970.tab");
  for (std::string line; std::getline(tab, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string codes, place, name;
    fields >> codes >> place >> name;
    if (!name.empty()) zones.push_back(name);
  }
  return zones;
}

// Every zone walked from 1800 to 2040 a week at a time; at each change of its offset the moment
// of the change is sought and the moments around it are taken both ways, and so is every walked
// moment of a year's first week.
TEST(LocalTime, BothWaysAgreeForEveryMomentOfEveryZone) {
  const std::vector<std::string> zones = ZonesOfTheDatabase();
  ASSERT_GT(zones.size(), 300u) << "the zone database lists its zones in /usr/share/zoneinfo/zone1970.tab";
  const std::int64_t from = -5364662400LL /* 1800-01-01 */, to = 2208988800LL /* 2040-01-01 */, week = 7 * 86400;
  auto offset = [](std::int64_t u) {
    std::time_t t = static_cast<std::time_t>(u);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  for (const std::string& name : zones) {
    SCOPED_TRACE(name);
    Zone zone(name.c_str());
    int failures = 0;
    auto check = [&](std::int64_t u) {
      const std::string wrong = RoundTrip(u);
      if (!wrong.empty() && ++failures <= 3) ADD_FAILURE() << wrong;
    };
    long before = offset(from);
    for (std::int64_t u = from; u < to; u += week) {
      const long now = offset(u + week);
      if (now != before) {
        // The change lies in (u, u + week]: its first moment of the new offset.
        std::int64_t lo = u, hi = u + week;
        while (hi - lo > 1) {
          const std::int64_t mid = lo + (hi - lo) / 2;
          (offset(mid) == before ? lo : hi) = mid;
        }
        for (std::int64_t d : {-3601, -1, 0, 1, 1799, 3600, 86399}) check(hi + d);
        before = now;
      }
      if ((u - from) / week % 52 == 0) check(u + 12 * 3600 + 1234);
    }
  }
}

// A reading that no moment has, skipped by a change, is read with the offset before the change;
// one that comes twice as its first moment; a day that the zone skipped altogether begins where
// the next day does.
TEST(LocalTime, SkippedAndRepeatedReadings) {
  struct Case {
    const char* zone;
    SYSTEMTIME local;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", {2006, 3, 0, 26, 2, 30, 0, 0}, "2006-03-26 01:30:00"},
      {"Europe/Berlin", {2006, 10, 0, 29, 2, 30, 0, 0}, "2006-10-29 00:30:00"},
      // -0:44:30 until 1972: midnight of 1965-03-10 is 00:44:30 UTC.
      {"Africa/Monrovia", {1965, 3, 0, 10, 0, 0, 0, 0}, "1965-03-10 00:44:30"},
      {"Africa/Monrovia", {1970, 7, 0, 26, 0, 0, 0, 0}, "1970-07-26 00:44:30"},
      // Dublin Mean Time, -0:25:21, until 1916.
      {"Europe/Dublin", {1910, 6, 0, 1, 0, 0, 0, 0}, "1910-06-01 00:25:21"},
      // Samoa skipped 2011-12-30, going from -10 to +14.
      {"Pacific/Apia", {2011, 12, 0, 30, 0, 0, 0, 0}, "2011-12-30 10:00:00"},
  };
  for (const Case& c : cases) {
    Zone zone(c.zone);
    SYSTEMTIME utc{};
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &utc));
    EXPECT_EQ(Text(utc), c.utc) << c.zone << " " << Text(c.local);
  }
}

}  // namespace

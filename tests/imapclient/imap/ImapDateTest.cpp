/*
 * Tests the IMAP date-time reader and writer against tables. Parsing must accept padded, unpadded
 * and mixed-case forms and reject malformed or out-of-range text. Formatting must clamp each field
 * into its range and produce text the parser accepts again.
 */
#include "imapclient/ImapDate.h"

#include <gtest/gtest.h>

namespace {

TEST(ImapDateTime, ReadsTheFormsServersSend) {
  struct Case {
    const char* text;
    // An empty optional means the text must be rejected; otherwise every field of the result is
    // compared.
    std::optional<ImapDateTime> want;
  } cases[] = {
      {"17-Jul-1996 02:44:25 -0700", ImapDateTime{1996, 7, 17, 2, 44, 25, -420}},
      {" 1-Jan-2006 10:00:00 +0100", ImapDateTime{2006, 1, 1, 10, 0, 0, 60}},
      {"1-Jan-2006 10:00:00 +0100", ImapDateTime{2006, 1, 1, 10, 0, 0, 60}},        // unpadded day
      {"01-JAN-2006 10:00:00 +0000", ImapDateTime{2006, 1, 1, 10, 0, 0, 0}},        // zero-padded, capitals
      {"5-dec-2100 23:59:59 -1200", ImapDateTime{2100, 12, 5, 23, 59, 59, -720}},   // lower case, limits
      {"  9-Mar-2020   08:07:06   +0530", ImapDateTime{2020, 3, 9, 8, 7, 6, 330}},  // runs of spaces
      {"9-Mar-2020 08:07:06 +0530\" FLAGS", ImapDateTime{2020, 3, 9, 8, 7, 6, 330}},
      {"31-Feb-2006 23:59:59 -0730", ImapDateTime{2006, 2, 31, 23, 59, 59, -450}},
      {"1-Jan-1969 10:00:00 +0000", std::nullopt},
      {"1-Jan-2101 10:00:00 +0000", std::nullopt},
      {"1-Foo-2006 10:00:00 +0000", std::nullopt},
      {"1-Ja", std::nullopt},
      {"1-Jan-06 10:00:00 +0000", std::nullopt},
      {"1-Jan-2006 24:00:00 +0000", std::nullopt},
      {"1-Jan-2006 10:60:00 +0000", std::nullopt},
      {"1-Jan-2006 10:00:00 +1300", std::nullopt},
      {"1-Jan-2006 10:00:00 0100", std::nullopt},
      {"1-Jan-2006 10:00:00", std::nullopt},
      {"0-Jan-2006 10:00:00 +0000", std::nullopt},
      {"1 Jan 2006 10:00:00 +0000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ImapDateTime> got = ParseImapDateTime(c.text);
    // ASSERT rather than EXPECT, because the field checks below dereference both optionals and
    // would be invalid when only one of them holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->year, c.want->year);
    EXPECT_EQ(got->month, c.want->month);
    EXPECT_EQ(got->day, c.want->day);
    EXPECT_EQ(got->hour, c.want->hour);
    EXPECT_EQ(got->minute, c.want->minute);
    EXPECT_EQ(got->second, c.want->second);
    // The zone is in signed minutes, so "-0700" reads as -420 and "+0530" as 330.
    EXPECT_EQ(got->zone, c.want->zone);
  }
}

TEST(ImapDateTime, WritesValuesClampedIntoTheirRangesAndReadsThemBack) {
  struct Case {
    ImapDateTime value;
    const char* text;
  } cases[] = {
      {{2006, 3, 5, 14, 7, 9, 60}, " 5-Mar-2006 14:07:09 +0100"},
      {{2006, 3, 5, 14, 7, 9, -90}, " 5-Mar-2006 14:07:09 -0130"},
      {{1950, 0, 7, 0, 0, 0, 0}, " 7-Jan-1970 00:00:00 +0000"},
      {{2300, 13, 32, 24, 60, 60, 800}, "31-Dec-2100 23:59:59 +1200"},
      {{2024, 2, 30, -1, -5, -1, -720}, "30-Feb-2024 00:00:00 -1200"},
      {{2024, 12, 0, 9, 30, 0, -800}, " 1-Dec-2024 09:30:00 -1200"},
  };
  for (const Case& c : cases) {
    // Each field is clamped on its own, so {2300, 13, 32, 24, 60, 60, 800} becomes 2100, December,
    // 31, 23:59:59 and +1200. A day of 0 becomes 1, the day is not checked against the month (as
    // "30-Feb-2024" shows), and a one-digit day is padded with a space.
    std::string text = FormatImapDateTime(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(ParseImapDateTime(text).has_value()) << text;
  }
}

}  // namespace

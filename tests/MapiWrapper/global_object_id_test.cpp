// Global object IDs of calendar items: the IDs a mail client makes, the clean form, and the
// iCalendar UIDs they give and come from.
#include <gtest/gtest.h>

#include "MapiWrapper/GlobalObjectId.h"

namespace {

const std::string kClassId("\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16);

TEST(GlobalObjectId, NewIdsHaveTheLayoutAndDiffer) {
  const FILETIME created{0x89ABCDEF, 0x01D9F00D};
  std::string a = NewGlobalObjectId(created), b = NewGlobalObjectId(created);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_TRUE(IsGlobalObjectId(a));
  EXPECT_EQ(a.substr(0, 16), kClassId);
  EXPECT_EQ(a.substr(16, 4), std::string(4, '\0'));                  // the series, no instance
  EXPECT_EQ(a.substr(20, 8), std::string("\xEF\xCD\xAB\x89\x0D\xF0\xD9\x01", 8));  // the creation time
  EXPECT_EQ(a.substr(36, 4), std::string("\x10\x00\x00\x00", 4));
  EXPECT_NE(a, b);
  // Its UID is its hexadecimal form, which gives the same ID back.
  std::string uid = UidOfGlobalObjectId(a);
  EXPECT_EQ(uid.rfind("040000008200E00074C5B7101A82E008", 0), 0u) << uid;
  EXPECT_EQ(GlobalObjectIdOfUid(uid), a);
}

TEST(GlobalObjectId, UidsAndIdsBothWays) {
  struct Case {
    std::string uid;      // an iCalendar UID of another client
    bool wrapped;         // the ID wraps the text
  } cases[] = {
      {"KOrganizer-1234.567", true},
      {"20100630T090000Z-4711@example.org", true},
      {"ABCD", true},  // hexadecimal, but no ID
      {"040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5A6B70000000000000000100000000102030405060708090A0B0C0D0E0F10",
       false},
  };
  for (const Case& c : cases) {
    std::string id = GlobalObjectIdOfUid(c.uid);
    EXPECT_TRUE(IsGlobalObjectId(id)) << c.uid;
    EXPECT_EQ(id.find("vCal-Uid") != std::string::npos, c.wrapped) << c.uid;
    EXPECT_EQ(UidOfGlobalObjectId(id), c.uid);
  }
  EXPECT_EQ(GlobalObjectIdOfUid(""), "");

  // An occurrence's ID names the meeting of its series.
  std::string series = NewGlobalObjectId(FILETIME{1, 2});
  std::string occurrence = series;
  occurrence.replace(16, 4, std::string("\x07\xE8\x05\x06", 4));
  EXPECT_EQ(UidOfGlobalObjectId(occurrence), UidOfGlobalObjectId(series));
  EXPECT_EQ(CleanGlobalObjectId(occurrence), series);
  // Bytes of another shape are written as they are.
  EXPECT_EQ(UidOfGlobalObjectId(std::string("\x04\x00\x00\x00\x82", 5)), "0400000082");
  EXPECT_FALSE(IsGlobalObjectId(series.substr(0, 50)));
}

}  // namespace

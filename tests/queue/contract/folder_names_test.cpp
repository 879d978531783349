// Folder names across the queue interface: names of the ANSI code page keep the bytes they
// always had (queued entries and stored files hold them so), any other name travels whole.
#include "queue/contract/FolderNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(QueueFolderNames, CodePageNamesKeepTheirBytesAndEveryOtherNameComesBackWhole) {
  const std::string mark = "\xEF\xBB\xBF";
  struct Case {
    std::string utf8;
    std::string queued;
  } const cases[] = {
      {"INBOX.Projects", "INBOX.Projects"},
      {"INBOX.Entw\xC3\xBCrfe", "INBOX.Entw\xFCrfe"},
      {"\xE2\x82\xAC uro & R&D", "\x80 uro & R&D"},
      {"INBOX.Проекты", mark + "INBOX.Проекты"},
      {"INBOX.Контакт", mark + "INBOX.Контакт"},
      {"INBOX.日本/Ωμέγα 🎉", mark + "INBOX.日本/Ωμέγα 🎉"},
      {"", ""},
      // A code-page name that begins as the mark does is marked too, so it is never misread.
      {"\xC3\xAF\xC2\xBB\xC2\xBFx", mark + "\xC3\xAF\xC2\xBB\xC2\xBFx"},
  };
  std::set<std::string> queued;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(QueueFolderName(c.utf8), c.queued);
    EXPECT_EQ(FolderNameUtf8(c.queued), c.utf8);
    queued.insert(c.queued);
  }
  EXPECT_EQ(queued.size(), std::size(cases)) << "two names never share a queued form";
}

// What travels behind the mark is always well-formed UTF-8, as the server's encoding needs it.
TEST(QueueFolderNames, MalformedUtf8TravelsAsReplacementCharacters) {
  const std::string queued = QueueFolderName("INBOX.\xFF\xFE");
  EXPECT_EQ(queued, "\xEF\xBB\xBFINBOX.\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(FolderNameUtf8("\xEF\xBB\xBF" "a\xC0"), "a\xEF\xBF\xBD");
}

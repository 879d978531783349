// The uploads whose copies are not all accounted for: what counts as one of their copies, when a
// message's texts may go, that they outlast the program, and the header they are named by.
#include "queue/OwnCopies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/pst/sqlite_db.h"
#include "queue/store/StoreTestUtil.h"

namespace {

OwnCopies::Text TextOf(const std::string& entryId, const std::string& text, int ups) {
  OwnCopies::Text t;
  t.folder = "INBOX.Drafts";
  t.entryId = entryId;
  t.digest = DigestOf(text);
  t.size = text.size();
  t.ups = ups;
  return t;
}

// A text that went up twice (sent again after an ending) has two copies at the most: a third
// message of the same text is somebody's copy of it, and so is any under another UIDVALIDITY
// than the one of the folder it went to.
// A copy counted once counts again. The count holds across a restart of the program.
TEST(OwnCopiesTest, CopiesCountOnlyAsManyAsMayHaveGoneUpUnderTheirValidity) {
  TempDir dir;
  const std::string path = dir.File("queue.dat.uploads");
  {
    OwnCopies copies(path);
    EXPECT_FALSE(copies.AnyIn("INBOX.Drafts"));
    OwnCopies::Text sent = TextOf("E1", "the text", 2);
    sent.validity = 77;
    copies.Keep(sent);
    ASSERT_NE(sent.row, 0);
    EXPECT_TRUE(copies.AnyIn("INBOX.Drafts"));
    EXPECT_FALSE(copies.AnyIn("INBOX"));
    EXPECT_FALSE(copies.Admit(sent, 7, 78)) << "another validity than its folder's";
    EXPECT_TRUE(copies.Admit(sent, 7, 77));
    EXPECT_FALSE(copies.Admit(sent, 8, 78)) << "another validity than its copies'";
    EXPECT_TRUE(copies.Admit(sent, 8, 77));
    EXPECT_FALSE(copies.Admit(sent, 9, 77)) << "a third copy of a text that went up twice";
    EXPECT_TRUE(copies.Admit(sent, 7, 77)) << "a copy counted once counts again";
  }
  OwnCopies again(path);
  std::vector<OwnCopies::Text> group = again.Group("INBOX.Drafts", "E1");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].uids, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(group[0].validity, 77);
  EXPECT_FALSE(again.Admit(group[0], 9, 77));
}

// A message's texts go once each is accounted for: every copy that may have gone up known by
// UID or deleted, none of an older text left, one at the most of the newest. Deleting a copy
// counts it as gone; the same text kept again takes over the counts it had.
TEST(OwnCopiesTest, AMessagesTextsGoOnceEveryCopyIsAccountedFor) {
  TempDir dir;
  OwnCopies copies(dir.File("queue.dat.uploads"));
  OwnCopies::Text older = TextOf("E1", "first text", 1);
  older.validity = 77;
  copies.Keep(older);
  ASSERT_TRUE(copies.Admit(older, 4, 77));
  OwnCopies::Text newer = TextOf("E1", "second text", 2);
  newer.uids = {5};
  newer.validity = 77;
  copies.Keep(newer);
  ASSERT_EQ(copies.Group("INBOX.Drafts", "E1").size(), 2u);

  // The older copy gone; the newer text may still have a second copy somewhere.
  copies.Deleted("INBOX.Drafts", 77, [](std::uint32_t uid) { return uid == 4; });
  std::vector<OwnCopies::Text> group = copies.Group("INBOX.Drafts", "E1");
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0].gone, 1);
  EXPECT_TRUE(group[0].uids.empty());

  // Its second copy found: two copies of the newest, one of which is to go.
  ASSERT_TRUE(copies.Admit(group[1], 6, 77));
  copies.Settle("INBOX.Drafts", "E1");
  EXPECT_EQ(copies.Count(), 2u);
  copies.Deleted("INBOX.Drafts", 77, [](std::uint32_t uid) { return uid == 5; });
  EXPECT_EQ(copies.Count(), 0u);
  EXPECT_FALSE(copies.AnyIn("INBOX.Drafts"));

  // Kept twice, a text is one text with the counts of both.
  OwnCopies::Text once = TextOf("E2", "a text", 1);
  once.uids = {9};
  once.validity = 77;
  copies.Keep(once);
  EXPECT_EQ(copies.Count(), 0u) << "one copy, known by its UID: nothing to keep";
  OwnCopies::Text unanswered = TextOf("E3", "a text", 1);
  unanswered.validity = 77;
  copies.Keep(unanswered);
  OwnCopies::Text retried = TextOf("E3", "a text", 2);
  retried.uids = {10};
  retried.validity = 77;
  copies.Keep(retried);
  group = copies.Group("INBOX.Drafts", "E3");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].ups, 2);
  EXPECT_EQ(group[0].uids, (std::vector<std::uint32_t>{10}));

  copies.RemoveIfEmpty();
  EXPECT_TRUE(std::filesystem::exists(dir.File("queue.dat.uploads"))) << "a text is still kept";
}

// Only a copy that an APPEND of the text could have stored counts. An APPEND cut on its way
// and sent again, the second answered with UID 10: the first's copy, if it stored one, was
// numbered before 10, so an exact copy numbered after it is somebody else's (a program that
// copied the message), however many copies may still be missing. A text whose folder's
// validity is not known counts no copy in a folder whose validity is.
TEST(OwnCopiesTest, ACopyCountsOnlyWhereAnAppendOfTheTextCouldHaveStoredIt) {
  struct Case {
    const char* what;
    std::int64_t textValidity;
    std::uint32_t below;
    std::vector<std::uint32_t> known;
    std::uint32_t uid;
    std::int64_t folderValidity;
    bool counts;
  } cases[] = {
      {"the retry's own copy", 77, 10, {10}, 10, 77, true},
      {"numbered before the retry's copy", 77, 10, {10}, 9, 77, true},
      {"numbered after the retry's copy", 77, 10, {10}, 11, 77, false},
      {"no APPEND answered: anywhere", 77, 0, {}, 11, 77, true},
      {"unknown validity, in a folder of a known one", -1, 0, {}, 4, 77, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnCopies::Text text = TextOf("E1", "the text", 2);
    text.validity = c.textValidity;
    text.below = c.below;
    text.uids = c.known;
    EXPECT_EQ(OwnCopies::Counts(text, c.uid, c.folderValidity), c.counts);
  }

  // The bound is kept with the text, and a file of texts kept before it came takes it on.
  TempDir dir;
  const std::string path = dir.File("queue.dat.uploads");
  {
    pst::Database old(path, true);
    old.exec(
        "CREATE TABLE texts(row INTEGER PRIMARY KEY, folder TEXT NOT NULL, entry_id TEXT NOT NULL, "
        "digest BLOB NOT NULL, size INTEGER NOT NULL, ups INTEGER NOT NULL, gone INTEGER NOT NULL, "
        "uids TEXT NOT NULL, validity INTEGER NOT NULL, kept INTEGER NOT NULL)");
    const TextDigest digest = DigestOf("older");
    old.prepare("INSERT INTO texts VALUES(1, 'INBOX.Drafts', 'E0', ?1, 5, 2, 0, '3', 77, strftime('%s','now'))")
        .bindBlob(1, digest.data(), digest.size())
        .run();
  }
  {
    OwnCopies copies(path);
    std::vector<OwnCopies::Text> kept = copies.Group("INBOX.Drafts", "E0");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].below, 0u);
    EXPECT_TRUE(copies.Admit(kept[0], 12, 77)) << "a text kept without a bound";
    OwnCopies::Text retried = TextOf("E1", "the text", 2);
    retried.validity = 77;
    retried.uids = {10};
    retried.below = 10;
    copies.Keep(retried);
  }
  OwnCopies again(path);
  std::vector<OwnCopies::Text> group = again.Group("INBOX.Drafts", "E1");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].below, 10u);
  EXPECT_FALSE(again.Admit(group[0], 11, 77));
  EXPECT_TRUE(again.Admit(group[0], 8, 77));
}

TEST(OwnCopiesTest, TheEntryIdIsReadFromTheHeaderBlockOnly) {
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {
      {"Subject: a\r\nX-ARVO-ENTRYID: 00AB12\r\n\r\nbody\r\n", "00AB12"},
      {"x-arvo-entryid:   00AB12  \r\n\r\n", "00AB12"},
      {"X-ARVO-ENTRYID: 00AB\r\n 12\r\nSubject: folded\r\n\r\n", "00AB 12"},
      {"Subject: a\n\nX-ARVO-ENTRYID: 00AB12\n", ""},
      {"X-ARVO-ENTRYIDS: 00AB12\r\n\r\n", ""},
      {"Subject: no header of ours\r\n\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryIdHeaderOf(c.text), c.id) << c.text;
}

}  // namespace

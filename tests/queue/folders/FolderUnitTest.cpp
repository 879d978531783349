/*
 * Tests helpers that need no server. It checks conversion between folder kinds and folder classes,
 * checks on text supplied by callers (single lines, rights, printable ASCII, flag lists) and the
 * checking, compacting and splitting of UID sets into length-limited pieces. The last test stores
 * SMTP credentials through the queue object. It checks that the password is absent as plain text
 * from queue.dat, that running the entry hands it to the worker's slot 1, and that an entry whose
 * sealed password cannot be opened is refused.
 */
#include "WorkerTestSupport.h"
#include "queue/IMAPQueue.h"
#include "queue/commands/CKmailppCommand.h"
#include "queue/commands/CommandArguments.h"
#include "queue/commands/FolderKind.h"

#include <gtest/gtest.h>

#include <set>

#include <cstdlib>
#include <string>

TEST(FolderKind, KindsAndClassesConvertBothWays) {
  struct Row {
    const char* kind;
    const char* folderClass;
  } rows[] = {{"mail", "IPF.Note"},          {"event", "IPF.Appointment"}, {"journal", "IPF.Journal"},
              {"task", "IPF.Task"},          {"note", "IPF.StickyNote"},   {"contact", "IPF.Contact"}};
  for (const Row& row : rows) {
    for (bool mark : {false, true}) {
      std::string kind = std::string(row.kind) + (mark ? ".default" : "");
      std::string folderClass = std::string(row.folderClass) + (mark ? ".default" : "");
      // isDefault starts as the opposite of the expected mark, which shows that FolderKindToClass
      // writes it in both cases.
      bool isDefault = !mark;
      EXPECT_EQ(FolderKindToClass(kind, &isDefault), row.folderClass) << kind;
      EXPECT_EQ(isDefault, mark) << kind;
      EXPECT_EQ(FolderClassToKind(folderClass), kind) << folderClass;
    }
  }
}

TEST(FolderKind, UnlistedAndOddTexts) {
  bool isDefault = true;
  // isDefault is cleared even when no class matches.
  EXPECT_EQ(FolderKindToClass("Event", &isDefault), "") << "kinds are compared with regard to case";
  EXPECT_FALSE(isDefault);
  // Only an exact ".default" ending sets the mark. With ".defaults" the text before the dot still
  // picks the class, and the mark stays false.
  EXPECT_EQ(FolderKindToClass("event.defaults", &isDefault), "IPF.Appointment");
  EXPECT_FALSE(isDefault);
  EXPECT_EQ(FolderKindToClass(".default", &isDefault), "") << "a leading dot is part of the kind";
  EXPECT_EQ(FolderKindToClass("", &isDefault), "");

  EXPECT_EQ(FolderClassToKind("ipf.APPOINTMENT"), "event") << "class names ignore case";
  EXPECT_EQ(FolderClassToKind("XYZ.Contact"), "contact") << "the part before the first dot is not examined";
  EXPECT_EQ(FolderClassToKind("IPF.Contact.Default"), "contact") << "only \"default\" marks the default";
  EXPECT_EQ(FolderClassToKind("Note"), "mail") << "without a dot the whole text is the class name";
  EXPECT_EQ(FolderClassToKind("IPF.Unknown"), "");
  EXPECT_EQ(FolderClassToKind(""), "");
}

TEST(CommandArguments, CallerTextChecks) {
  EXPECT_TRUE(IsSingleLine("INBOX.Mit Leerzeichen"));
  EXPECT_FALSE(IsSingleLine("a\r\nb"));
  EXPECT_FALSE(IsSingleLine("a\nb"));
  EXPECT_FALSE(IsSingleLine(std::string("a\0b", 3)));

  // Accepted rights are lowercase letters and digits with at most one leading "+" or "-", and the
  // empty text also passes. Capitals, spaces, quotes, parentheses, line ends and "-+" are refused.
  for (const char* good : {"lrswipkxtecdan", "", "lr", "+w", "-d", "0123"}) EXPECT_TRUE(IsRightsText(good)) << good;
  for (const char* bad : {"LRS", "lr s", "lr\r\n", "l\"r", "-+l", "lr)"}) EXPECT_FALSE(IsRightsText(bad)) << bad;

  EXPECT_TRUE(IsPrintableAscii("IPF.Contact"));
  EXPECT_FALSE(IsPrintableAscii("IPF.Note\r\nBcc: x@y"));
  EXPECT_FALSE(IsPrintableAscii("IPF.\xC3\xA4"));
}

TEST(CommandArguments, FlagLists) {
  // Flags are separated by exactly one space, and the whole list may sit in one pair of
  // parentheses. The second argument allows the parentheses and the third an empty list, as the
  // four checks below show.
  for (const char* good : {"\\Seen", "\\Seen \\Answered", "$Label1 \\Flagged", "(\\Seen \\Draft)", "()"})
    EXPECT_TRUE(IsFlagList(good, true, true)) << good;
  for (const char* bad : {"\\Seen  \\Answered", " \\Seen", "\\", "(\\Seen", "\\Seen)", "\\Se\"en", "\\*", "a]b",
                          "\\Seen\r\n", "((\\Seen))", "\\Se%n"})
    EXPECT_FALSE(IsFlagList(bad, true, true)) << bad;
  EXPECT_TRUE(IsFlagList("", false, true));
  EXPECT_FALSE(IsFlagList("", false, false));
  EXPECT_FALSE(IsFlagList("()", true, false));
  EXPECT_FALSE(IsFlagList("(\\Seen)", false, true)) << "parentheses only where a list may stand in them";
}

TEST(CommandArguments, UidSetsAreCheckedCompactedAndSplit) {
  struct Case {
    const char* set;
    std::vector<std::string> pieces;
  };
  // Valid sets come back sorted, with neighbouring UIDs merged into ranges ("1,2,3,5" becomes
  // "1:3,5"; "9:5" is read as 5 to 9). Items with "*" keep their order after the numeric ones.
  // Zero, empty items, leading zeros or spaces, values over 4294967295 and three-part ranges yield
  // no pieces at all.
  const Case cases[] = {
      {"7", {"7"}},
      {"1,2,3,5", {"1:3,5"}},
      {"9:5,6,2,1", {"1:2,5:9"}},
      {"4294967295,4294967294", {"4294967294:4294967295"}},
      {"1:*,3,*", {"3,1:*,*"}},
      {"", {}},
      {"0", {}},
      {"0:4", {}},
      {"1,,2", {}},
      {"1:", {}},
      {" 1", {}},
      {"01", {}},
      {"4294967296", {}},
      {"1,abc", {}},
      {"1:2:3", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitUidSet(c.set, 4096), c.pieces) << c.set;

  // Ten thousand single UIDs: pieces within the limit that hold exactly the set.
  std::string odd;
  std::set<std::uint32_t> expected;
  // The odd UIDs from 1 to 19999 are 10000 values, and no two are adjacent, so nothing merges.
  // Their 44445 digits plus 9999 commas make 54444 characters, which needs at least 14 pieces of
  // 4096.
  for (std::uint32_t uid = 1; uid < 20000; uid += 2) {
    odd += (odd.empty() ? "" : ",") + std::to_string(uid);
    expected.insert(uid);
  }
  std::vector<std::string> pieces = SplitUidSet(odd, 4096);
  ASSERT_GT(pieces.size(), 1u);
  std::set<std::uint32_t> found;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), 4096u);
    // Every item here is a single number, because the odd UIDs never form a range.
    for (std::size_t at = 0; at < piece.size();) {
      std::size_t comma = piece.find(',', at);
      found.insert(static_cast<std::uint32_t>(std::stoul(piece.substr(at, comma - at))));
      at = comma == std::string::npos ? piece.size() : comma + 1;
    }
  }
  EXPECT_EQ(found, expected);
}

TEST(SetCredentialsCommand, SmtpPasswordReachesTheWorkerButNeverTheFileInClear) {
  arvolin::testing::TempFolder keys("arvolin-folders-key");
  ::setenv("ARVOLIN_KEYFILE", (keys.path() + "/key").c_str(), 1);
  workertest::Harness harness("127.0.0.1", "imapuser", "imappass", DX_SECURITY_NONE);
  ComPtr<CIMAPQueue> queue = CIMAPQueue::Create();
  ASSERT_TRUE(queue->Bind(&harness.store(), &harness.worker()));
  const std::string secret = "Sm7p-Secret-Pass";
  // Slot 1 holds the SMTP logon; the last check confirms that slot 0 keeps the IMAP logon given to
  // the harness.
  ASSERT_EQ(queue->SetCredentials("smtp.example.org", "mailer", secret.c_str(), 0x10003, 1), S_OK);

  std::string file = arvolin::testing::readFileBytes(harness.folder() + "/queue.dat");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.find(secret), std::string::npos);

  std::unique_ptr<CKmailppCommand> command = harness.worker().CreateCommand();
  ASSERT_NE(command, nullptr);
  // Only running the queued command copies the credentials into the worker. DropHeadCommand then
  // removes the entry.
  EXPECT_EQ(command->Execute(), 0);
  harness.worker().DropHeadCommand();
  EXPECT_EQ(harness.worker().ServerName(1), "smtp.example.org");
  EXPECT_EQ(harness.worker().UserName(1), "mailer");
  EXPECT_EQ(harness.worker().Password(1), secret);
  EXPECT_EQ(harness.worker().LogonFlags(1), 0x10003);
  EXPECT_EQ(harness.worker().Password(0), "imappass") << "the IMAP side is not touched";

  // An entry whose sealed password cannot be opened can never run: it is dropped.
  ASSERT_EQ(queue->SetCredentials("smtp.example.org", "mailer", secret.c_str(), 0x10003, 1), S_OK);
  ::setenv("ARVOLIN_KEYFILE", (keys.path() + "/other-key").c_str(), 1);
  bool unrunnable = false;
  EXPECT_EQ(harness.worker().CreateCommand(&unrunnable), nullptr);
  EXPECT_TRUE(unrunnable);
  ::unsetenv("ARVOLIN_KEYFILE");
}

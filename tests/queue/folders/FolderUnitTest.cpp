#include "WorkerTestSupport.h"
#include "queue/IMAPQueue.h"
#include "queue/commands/CKmailppCommand.h"
#include "queue/commands/CommandArguments.h"
#include "queue/commands/FolderKind.h"

#include <gtest/gtest.h>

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
      bool isDefault = !mark;
      EXPECT_EQ(FolderKindToClass(kind, &isDefault), row.folderClass) << kind;
      EXPECT_EQ(isDefault, mark) << kind;
      EXPECT_EQ(FolderClassToKind(folderClass), kind) << folderClass;
    }
  }
}

TEST(FolderKind, UnlistedAndOddTexts) {
  bool isDefault = true;
  EXPECT_EQ(FolderKindToClass("Event", &isDefault), "") << "kinds are compared with regard to case";
  EXPECT_FALSE(isDefault);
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

  for (const char* good : {"lrswipkxtecdan", "", "lr", "+w", "-d", "0123"}) EXPECT_TRUE(IsRightsText(good)) << good;
  for (const char* bad : {"LRS", "lr s", "lr\r\n", "l\"r", "-+l", "lr)"}) EXPECT_FALSE(IsRightsText(bad)) << bad;

  EXPECT_TRUE(IsPrintableAscii("IPF.Contact"));
  EXPECT_FALSE(IsPrintableAscii("IPF.Note\r\nBcc: x@y"));
  EXPECT_FALSE(IsPrintableAscii("IPF.\xC3\xA4"));
}

TEST(SetCredentialsCommand, SmtpPasswordReachesTheWorkerButNeverTheFileInClear) {
  arvolin::testing::TempFolder keys("arvolin-folders-key");
  ::setenv("ARVOLIN_KEYFILE", (keys.path() + "/key").c_str(), 1);
  workertest::Harness harness("127.0.0.1", "imapuser", "imappass", DX_SECURITY_NONE);
  ComPtr<CIMAPQueue> queue = CIMAPQueue::Create();
  ASSERT_TRUE(queue->Bind(&harness.store(), &harness.worker()));
  const std::string secret = "Sm7p-Secret-Pass";
  ASSERT_EQ(queue->SetCredentials("smtp.example.org", "mailer", secret.c_str(), 0x10003, 1), S_OK);

  std::string file = arvolin::testing::readFileBytes(harness.folder() + "/queue.dat");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.find(secret), std::string::npos);

  std::unique_ptr<CKmailppCommand> command = harness.worker().CreateCommand();
  ASSERT_NE(command, nullptr);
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

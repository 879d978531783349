// What the client reads from a person: words, property tags and values, times, the fields of
// fields.ini, and the store ID inside a local store's entry ID.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ClientWorld.h"
#include "client/ClientSupport.h"
#include "client/ItemFields.h"
#include "client/PropText.h"
#include "client/QueueWait.h"
#include "client/Recurrence.h"
#include "client/Words.h"
#include "platform/mapi/mapitags.h"
#include "Pelmora/conversion/RecurrencePattern.h"

namespace client_test {
namespace {

using namespace client;

// A script line is split as the shell splits the same words in double quotes: a backslash
// escapes only a quote or a backslash.
TEST(ClientWords, ScriptLinesSplitAsTheCommandLine) {
  using Commands = std::vector<std::vector<std::string>>;
  struct {
    const char* line;
    Commands commands;
  } cases[] = {
      {R"(put "Sent Items" a\b "say \"hi\"" Subject="two words"  x)",
       {{"put", "Sent Items", R"(a\b)", R"(say "hi")", "Subject=two words", "x"}}},
      {R"(new note Notes "Body=C:\temp\new" Name=\\server\share)",
       {{"new", "note", "Notes", R"(Body=C:\temp\new)", R"(Name=\server\share)"}}},
      {R"(a\"b 'it''s' 'x\y "z"' "a\tb\\")", {{R"(a"b)", "its", R"(x\y "z")", R"(a\tb\)"}}},
      {R"(ls Inbox ; ls "Sent Items" ";" x;y ;)", {{"ls", "Inbox"}, {"ls", "Sent Items", ";", "x;y"}}},
      {"  \t ", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    auto commands = SplitCommands(c.line, &error);
    ASSERT_TRUE(commands) << c.line << ": " << error;
    EXPECT_EQ(*commands, c.commands) << c.line;
  }
  std::string error;
  for (const char* open : {R"(ls "Inbox)", "ls 'Inbox", R"(ls "a\")"}) {
    EXPECT_FALSE(SplitCommands(open, &error)) << open;
    EXPECT_NE(error.find("is not closed"), std::string::npos) << error;
  }
  std::string name, value;
  EXPECT_TRUE(SplitAssignment("PR_SUBJECT=a=b", name, value));
  EXPECT_EQ(name + "|" + value, "PR_SUBJECT|a=b");
  EXPECT_FALSE(SplitAssignment("=x", name, value));
}

TEST(ClientPropText, TagsByNameOrHexadecimal) {
  struct {
    const char* text;
    std::optional<ULONG> tag;
  } cases[] = {
      {"PR_SUBJECT", PR_SUBJECT}, {"pr_subject", PR_SUBJECT}, {"0x0037001E", 0x0037001E}, {"6602001e", 0x6602001E},
      {"PR_NO_SUCH_THING", std::nullopt}, {"0x1234", std::nullopt}, {"0x0000001E", std::nullopt},
      {"0x6602001G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePropTag(c.text), c.tag) << c.text;
}

TEST(ClientPropText, ValuesTypedAsTextByTheTagsType) {
  struct {
    ULONG tag;
    const char* text;
    bool ok;
    std::string shown;  // as show prints the stored value
  } cases[] = {
      {PR_SUBJECT, "Grüße €", true, "\"Grüße €\""},
      {PR_SUBJECT, "日本", false, ""},  // not in the ANSI code page
      {PR_SUBJECT_W, "日本", true, "\"日本\""},
      {PR_IMPORTANCE, "2", true, "2 (0x2)"},
      {PR_IMPORTANCE, "0xFFFFFFFF", true, "-1 (0xffffffff)"},
      {PR_IMPORTANCE, "4294967296", false, ""},
      {PR_IMPORTANCE, "12abc", false, ""},
      {PROP_TAG(PT_I2, 0x6601), "-32769", false, ""},
      {PROP_TAG(PT_I2, 0x6601), "0xFFFF", true, "-1"},
      {PR_READ_RECEIPT_REQUESTED, "yes", true, "true"},
      {PR_READ_RECEIPT_REQUESTED, "maybe", false, ""},
      {PROP_TAG(PT_DOUBLE, 0x6601), "0.25", true, "0.25"},
      {PROP_TAG(PT_DOUBLE, 0x6601), "", false, ""},
      {PR_CLIENT_SUBMIT_TIME, "2024-06-01T12:30Z", true, "2024-06-01T12:30:00Z"},
      {PR_CLIENT_SUBMIT_TIME, "2024-02-30", false, ""},
      {PR_CLIENT_SUBMIT_TIME, "2024-06-01T25:00Z", false, ""},
      {PR_SEARCH_KEY, "00ff10", true, "00FF10"},
      {PR_SEARCH_KEY, "0f1", false, ""},
      {PROP_TAG(PT_MV_UNICODE, 0x6601), "Friends, Work", true, "[\"Friends\", \"Work\"]"},
      {PROP_TAG(PT_MV_LONG, 0x6601), "1, 2,3", true, "[1, 2, 3]"},
      {PROP_TAG(PT_MV_LONG, 0x6601), "1, two", false, ""},
      {PROP_TAG(PT_OBJECT, 0x6601), "x", false, ""},
  };
  for (const auto& c : cases) {
    PropValues v;
    auto error = v.Add(c.tag, c.text);
    EXPECT_EQ(!error, c.ok) << std::hex << c.tag << " " << c.text << ": " << error.value_or("");
    if (c.ok && !error) {
      EXPECT_EQ(FormatPropValue(v.Data()[0]), c.shown) << c.text;
    }
  }
}

TEST(ClientPropText, ATimeWithoutZIsLocal) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto local = ParseTime("2024-07-01T14:00");
  auto utc = ParseTime("2024-07-01T12:00:00Z");
  auto midnight = ParseTime("2024-01-15");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(local && utc && midnight);
  EXPECT_EQ(FormatTime(*local), FormatTime(*utc));
  EXPECT_EQ(FormatTime(*midnight), "2024-01-14T23:00:00Z");
}

TEST(ClientFields, TheInstallationsFieldsFileNamesTagsAndNamedProperties) {
  ItemFields fields = ItemFields::Load(SourceFile("data/fields.ini"));
  const ItemField* given = fields.Find("GivenName");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->tag, 0x3A06001Fu);
  const ItemField* birthday = fields.Find("Birthday");
  ASSERT_TRUE(birthday);
  EXPECT_EQ(birthday->type, "PT_DATE");
  EXPECT_EQ(birthday->tag, CHANGE_PROP_TYPE(PR_BIRTHDAY, PT_SYSTIME));
  const ItemField* mail = fields.Find("Email1Address");
  ASSERT_TRUE(mail && mail->named);
  EXPECT_EQ(mail->id, 0x8083);
  EXPECT_EQ(mail->guid.Data1, 0x00062004u);
  const ItemField* categories = fields.Find("Categories");
  ASSERT_TRUE(categories && categories->named);
  EXPECT_EQ(categories->stringName, u"Keywords");
  EXPECT_EQ(PROP_TYPE(categories->tag), PT_MV_UNICODE);
  EXPECT_FALSE(fields.Find("givenname")) << "names are case-sensitive";
  EXPECT_THROW(ItemFields::Load("/nonexistent/fields.ini"), ClientError);
}

TEST(ClientQueueWait, TheStoreIdAtByte53NeedsItsTerminator) {
  std::string head(53, 'x');
  EXPECT_EQ(StoreIdOfEntryId(head + "/home/ann/mail.pst" + std::string(1, '\0')), "/home/ann/mail.pst");
  EXPECT_EQ(StoreIdOfEntryId(head + "/home/ann/mail.pst"), std::nullopt);
  EXPECT_EQ(StoreIdOfEntryId(head + std::string(1, '\0')), std::nullopt);
  EXPECT_EQ(StoreIdOfEntryId(std::string(40, 'x')), std::nullopt);
}

// A recurrence typed as a rule goes through the item's recurrence blob and comes back in words;
// a rule the item cannot hold is refused with the reason.
TEST(ClientRecurrence, RulesThroughTheBlobReadBackInWords) {
  // Monday 2026-12-07, 09:00 to 10:00 local (the blob keeps local wall-clock times).
  const SYSTEMTIME start{2026, 12, 1, 7, 9, 0, 0, 0}, end{2026, 12, 1, 7, 10, 0, 0, 0};
  struct {
    const char* rule;
    LONG blobType;
    const char* words;
  } cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10;EXDATE=2026-12-24,20261209", 2,
       "weekly on Mon, Wed, 10 times, except 2026-12-09, 2026-12-24"},
      {"RRULE:freq=weekly;interval=2", 2, "every 2 weeks on Mon, without end"},
      {"FREQ=DAILY;INTERVAL=3;UNTIL=20270131T000000Z", 1, "every 3 days, until 2027-01-31"},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=5", 1, "every weekday, 5 times"},
      {"FREQ=MONTHLY;BYMONTHDAY=15;COUNT=1", 3, "monthly on day 15, 1 time"},
      {"FREQ=MONTHLY;INTERVAL=2", 3, "every 2 months on day 7, without end"},
      {"FREQ=MONTHLY;BYDAY=-1FR", 3, "monthly on the last Fri, without end"},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1;COUNT=3", 3,
       "monthly on the first Mon, Tue, Wed, Thu, Fri, 3 times"},
      {"FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=24", 4, "yearly on 24 December, without end"},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", 4, "yearly on the fourth Thu of November, without end"},
      {"FREQ=YEARLY", 4, "yearly on 7 December, without end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    CRecurrencePattern p;
    p.start = start;
    p.end = end;
    ParseRecurrenceRule(c.rule, start, p);
    p.clipStart = SYSTEMTIME{2026, 12, 0, 7, 0, 0, 0, 0};
    p.clipEnd = SYSTEMTIME{2030, 12, 0, 7, 0, 0, 0, 0};
    std::vector<BYTE> blob;
    ASSERT_TRUE(p.BuildBlob(blob));
    CRecurrencePattern back;
    ASSERT_TRUE(back.ParseBlob(blob.data(), blob.size(), c.blobType));
    back.isRecurring = true;
    EXPECT_EQ(DescribeRecurrence(back), c.words);
  }
  struct {
    const char* rule;
    const char* why;
  } refused[] = {
      {"BYDAY=MO", "FREQ is missing"},
      {"FREQ=HOURLY", "FREQ=HOURLY is not DAILY, WEEKLY, MONTHLY or YEARLY"},
      {"FREQ=WEEKLY;BYDAY=XX", "BYDAY=XX is not a day"},
      {"FREQ=WEEKLY;BYDAY=2MO", "a weekly series takes days without an ordinal"},
      {"FREQ=MONTHLY;BYDAY=TU", "says which one (2TU, -1FR)"},
      {"FREQ=MONTHLY;BYDAY=2MO,3TU", "share one ordinal"},
      {"FREQ=DAILY;BYDAY=MO,WE", "every day or every weekday"},
      {"FREQ=YEARLY;INTERVAL=2", "a yearly series repeats every year"},
      {"FREQ=WEEKLY;COUNT=0", "COUNT=0 is not a number from 1"},
      {"FREQ=WEEKLY;COUNT=3;UNTIL=20270101", "COUNT and UNTIL cannot both"},
      {"FREQ=WEEKLY;UNTIL=2027-02-30", "UNTIL=2027-02-30 is not a date"},
      {"FREQ=WEEKLY;EXDATE=soon", "EXDATE=soon is not a date"},
      {"FREQ=WEEKLY;BYHOUR=9", "\"BYHOUR\" is not understood"},
      {"FREQ=WEEKLY;BYMONTH=3", "BYMONTH belongs to a yearly series"},
  };
  for (const auto& c : refused) {
    CRecurrencePattern p;
    try {
      ParseRecurrenceRule(c.rule, start, p);
      ADD_FAILURE() << c.rule << " was taken";
    } catch (const ClientError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.rule << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace client_test

// What the client reads from a person: words, property tags and values, times, the fields of
// fields.ini, and the store ID inside a local store's entry ID.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "ClientWorld.h"
#include "client/ClientSupport.h"
#include "client/ItemFields.h"
#include "client/ItemView.h"
#include "client/Listings.h"
#include "client/PropText.h"
#include "client/QueueWait.h"
#include "client/Recurrence.h"
#include "client/Words.h"
#include "support/PinnedZone.h"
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

using Zone = test_support::PinnedZone;

TEST(ClientPropText, ATimeWithoutZIsLocal) {
  Zone berlin("Europe/Berlin");
  auto local = ParseTime("2024-07-01T14:00");
  auto utc = ParseTime("2024-07-01T12:00:00Z");
  auto midnight = ParseTime("2024-01-15");
  ASSERT_TRUE(local && utc && midnight);
  EXPECT_EQ(FormatTime(*local), FormatTime(*utc));
  EXPECT_EQ(FormatTime(*midnight), "2024-01-14T23:00:00Z");
}

// show prints times in the local zone with the offset of their date, seconds and all, and what
// it prints is read back as the same moment, in any zone.
TEST(ClientPropText, LocalTimesWithTheirOffsetReadBackAsTheSameMoment) {
  struct {
    const char* zone;
    const char* utc;
    const char* shown;
  } cases[] = {
      {"Europe/Berlin", "2031-03-30T07:30:00Z", "2031-03-30T09:30:00+02:00"},
      {"Europe/Berlin", "2031-03-29T23:00:00Z", "2031-03-30T00:00:00+01:00"},
      {"America/New_York", "2031-01-05T03:00:00Z", "2031-01-04T22:00:00-05:00"},
      {"Asia/Kolkata", "2031-01-05T03:00:00Z", "2031-01-05T08:30:00+05:30"},
      {"Africa/Monrovia", "1965-03-10T00:44:30Z", "1965-03-10T00:00:00-00:44:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    std::optional<FILETIME> moment;
    std::string shown;
    {
      Zone zone(c.zone);
      moment = ParseTime(c.utc);
      ASSERT_TRUE(moment);
      shown = FormatLocalTime(*moment);
    }
    EXPECT_EQ(shown, c.shown);
    Zone elsewhere("Asia/Tokyo");
    std::optional<FILETIME> back = ParseTime(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(FormatTime(*back), c.utc);
  }
  for (const char* wrong : {"2031-03-30+01:00", "2031-03-30T09:30+1", "2031-03-30T09:30+25:00", "2031-03-30T09:30+01:00Z"})
    EXPECT_FALSE(ParseTime(wrong)) << wrong;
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

// A listing kept by one process is the next one's, item for item; a kept listing that cannot be
// read is refused in words rather than taken for none (a number would then count the folder
// anew and name another item); a store's listings go with its file.
TEST(ClientListings, TheLastListingOfAFolderIsTheNextProcesssAndADamagedOneIsRefused) {
  const std::string store = "/stores/work.pst", inbox = std::string("in\0box", 6), other = "other folder";
  const std::vector<ListedItem> items = {{std::string("\x01\0\xff", 3), "Grüße, 日本"}, {"e2", ""}, {"e3", "a b\nc"}};
  ASSERT_FALSE(Listings(store).Keep(inbox, items));
  ASSERT_FALSE(Listings(store).Keep(other, {{"x", "X"}}));
  auto same = [](const std::vector<ListedItem>* a, const std::vector<ListedItem>& b) {
    if (!a || a->size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if ((*a)[i].entryId != b[i].entryId || (*a)[i].subject != b[i].subject) return false;
    return true;
  };
  Listings next(store);
  EXPECT_TRUE(same(next.Find(inbox, "Inbox"), items));
  EXPECT_EQ(Listings("/stores/home.pst").Find(inbox, "Inbox"), nullptr) << "another store's folder was never listed";
  ASSERT_FALSE(next.Keep(inbox, {items[2]}));
  EXPECT_TRUE(same(Listings(store).Find(inbox, "Inbox"), {items[2]})) << "listed again: numbered anew";

  // Damage every kept listing of the store: the next process refuses to number by it.
  for (const auto& file : std::filesystem::recursive_directory_iterator(std::string(std::getenv("XDG_STATE_HOME")) +
                                                                        "/arvolin/listings"))
    if (file.is_regular_file()) std::ofstream(file.path(), std::ios::app) << "zz\n";
  try {
    Listings(store).Find(inbox, "Inbox");
    ADD_FAILURE() << "a damaged listing was taken";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("the numbers of the last ls of \"Inbox\" kept in "), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("are damaged; ls \"Inbox\" again"), std::string::npos) << e.what();
  }
  Listings::Forget(store);
  EXPECT_EQ(Listings(store).Find(inbox, "Inbox"), nullptr);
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
      // Rules under which the item never occurs, and a key given twice.
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "February has no day 30, so a yearly series on it never occurs"},
      {"FREQ=YEARLY;BYMONTH=4;BYMONTHDAY=31", "April has no day 31"},
      {"FREQ=WEEKLY;UNTIL=2026-12-06", "UNTIL=2026-12-06 is before the series starts on 2026-12-07, so it never"},
      {"FREQ=WEEKLY;BYDAY=TU,WE;UNTIL=2026-12-07", "no day of the rule lies between its start 2026-12-07 and UNTIL"},
      {"FREQ=WEEKLY;BYDAY=MO;COUNT=2;EXDATE=2026-12-07,2026-12-14", "EXDATE leaves out every one of its days"},
      {"FREQ=MONTHLY;BYDAY=-1MO;UNTIL=2026-12-27", "no day of the rule lies between"},
      {"FREQ=WEEKLY;COUNT=2;COUNT=9", "COUNT is given twice (COUNT=2 and COUNT=9): give it once"},
      {"FREQ=WEEKLY;BYDAY=MO;byday=TU", "BYDAY is given twice"},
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
  // Rules that occur, if only in some years or months, or once.
  for (const char* rule : {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=1",
                           "FREQ=WEEKLY;UNTIL=2026-12-07", "FREQ=WEEKLY;BYDAY=MO;COUNT=2;EXDATE=2026-12-07",
                           "FREQ=MONTHLY;BYDAY=-1MO;UNTIL=2026-12-28", "FREQ=WEEKLY;EXDATE=2026-12-07;EXDATE=2026-12-14"}) {
    CRecurrencePattern p;
    EXPECT_NO_THROW(ParseRecurrenceRule(rule, start, p)) << rule;
  }
}

// Values of fields with a scale of their own: the words and the numbers within the scale are
// taken, a percent as its share, and any other value is refused in words that say what the field
// takes; show prints the words. A day the zone skipped is no date of it.
TEST(ClientFields, ValuesOutsideAFieldsScaleAreRefusedInWordsOfTheScale) {
  ItemFields fields = ItemFields::Load(SourceFile("data/fields.ini"));
  struct {
    const char* field;
    const char* text;
    const char* stored;  // as FormatPropValue prints the value; "" when refused
    const char* why;     // the refusal, or show's text of the stored value
  } cases[] = {
      {"Sensitivity", "private", "2 (0x2)", "private"},
      {"Sensitivity", "Public", "0 (0x0)", "normal"},
      {"Sensitivity", "3", "3 (0x3)", "confidential"},
      {"Sensitivity", "7", "", "\"7\" is none of its values: normal (0), personal (1), private (2) or confidential (3)"},
      {"Sensitivity", "secret", "", "is none of its values: normal (0)"},
      {"BusyStatus", "out-of-office", "3 (0x3)", "out-of-office"},
      {"TaskStatus", "waiting", "3 (0x3)", "waiting-on-someone-else"},
      {"TaskStatus", "5", "", "is none of its values: not-started (0)"},
      {"Importance", "high", "2 (0x2)", "high"},
      {"AppointmentColor", "red", "1 (0x1)", "important"},
      {"NoteColor", "pink", "2 (0x2)", "pink"},
      {"Gender", "female", "1", "female"},
      {"PercentComplete", "50%", "0.5", "50%"},
      {"PercentComplete", "0.25", "0.25", "25%"},
      {"PercentComplete", "1", "1", "100%"},
      {"PercentComplete", "0 %", "0", "0%"},
  };
  const char* shares[] = {"nan", "inf", "-inf", "1.5", "-0.1", "150", "50", "101%", "0x1p-1", "half", ""};
  auto add = [&](const char* name, const std::string& text, PropValues& v) {
    const ItemField* field = fields.Find(name);
    EXPECT_TRUE(field) << name;
    return field ? ItemFields::AddValue(v, field->tag, *field, text) : std::optional<std::string>("no field");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.text);
    PropValues v;
    const std::optional<std::string> refused = add(c.field, c.text, v);
    if (!*c.stored) {
      ASSERT_TRUE(refused);
      EXPECT_NE(refused->find(c.why), std::string::npos) << *refused;
      continue;
    }
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(FormatPropValue(v.Data()[0]), c.stored);
    EXPECT_EQ(FieldValueText(v.Data()[0], *fields.Find(c.field)), c.why);
  }
  for (const char* share : shares) {
    PropValues v;
    const std::optional<std::string> refused = add("PercentComplete", share, v);
    ASSERT_TRUE(refused) << share;
    EXPECT_NE(refused->find("is not a share from 0 to 1 or a percent from 0% to 100%"), std::string::npos) << *refused;
  }
  // A value of a type without a scale that no reader can use.
  for (const char* number : {"nan", "inf", "-inf", "1e999"}) {
    PropValues v;
    EXPECT_TRUE(v.Add(PROP_TAG(PT_DOUBLE, 0x6601), number)) << number;
  }
  // 30 December 2011 is no day of Samoa: its clocks went from the 29th to the 31st.
  Zone apia("Pacific/Apia");
  PropValues v;
  const std::optional<std::string> skipped = add("Birthday", "2011-12-30", v);
  ASSERT_TRUE(skipped);
  EXPECT_NE(skipped->find("2011-12-30 is a day that the local time zone skipped"), std::string::npos) << *skipped;
  EXPECT_FALSE(add("CalStart", "2011-12-31", v));
}

}  // namespace
}  // namespace client_test

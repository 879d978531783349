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
#include "client/Words.h"
#include "platform/mapi/mapitags.h"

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

}  // namespace
}  // namespace client_test

// The add-in's settings records: their text form round-trips any text, empty fields included,
// reads what earlier versions wrote, and the records live in one hidden message of the
// session's default store (written through the MAPI runtime and the pass-through provider).
#include <gtest/gtest.h>

#include "MapiWrapper/MapiPtrs.h"
#include "addin/CorvalisSetting.h"
#include "platform/mapiruntime/runtime_fixture.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

namespace {

// Builds a record from hex text for both identifiers, so each case below can be written as one
// literal line.
CAddinSettingEntry Record(const std::string& keyHex, const std::string& secondHex, std::string name,
                          std::vector<std::string> values) {
  CAddinSettingEntry e;
  e.key.FromHexString(keyHex.c_str());
  e.secondId.FromHexString(secondHex.c_str());
  e.name = std::move(name);
  e.values = std::move(values);
  return e;
}

// Compares the identifiers by their hex text, and the name and values field by field; the deleted
// flag and any other members are not compared.
void ExpectSame(const CAddinSettingEntry& a, const CAddinSettingEntry& b) {
  EXPECT_EQ(a.key.ToHexString(), b.key.ToHexString());
  EXPECT_EQ(a.secondId.ToHexString(), b.secondId.ToHexString());
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.values, b.values);
}

TEST(SettingsRecord, AnyTextRoundTripsWithEmptyFieldsInPlace) {
  // The cases put the separators ';' and ',' and the characters '|', backslash, CR and LF into
  // names and values, along with empty identifiers, an empty name, no values, and empty values at
  // both ends of the list.
  const CAddinSettingEntry cases[] = {
      Record("0102", "A0B1", "plain", {"one", "two"}),
      Record("0102", "", "no second id", {"v"}),
      Record("", "", "no key", {}),
      Record("FF", "00", "", {"", "middle", ""}),
      Record("10", "20", "semi;colon", {"a;b", "c,d", "e|f", "back\\slash", "\\;", "line\r\nbreak", ","}),
      Record("11", "22", "trailing\\", {"\\", ";;", ",,"}),
  };
  for (const CAddinSettingEntry& c : cases) {
    SCOPED_TRACE(c.ToText());
    CAddinSettingEntry read;
    // Pre-filling name and values checks that FromText replaces them, even when the text gives an
    // empty name or no values.
    read.name = "left over";
    read.values = {"left over"};
    read.FromText(c.ToText());
    ExpectSame(c, read);
    // CR and LF inside a value must be escaped, because the body keeps one record per line.
    EXPECT_EQ(std::string::npos, c.ToText().find_first_of("\r\n")) << "one record, one line";
  }
}

TEST(SettingsRecord, LinesOfEarlierVersionsReadAsTheyWereMeant) {
  struct Case {
    const char* line;
    CAddinSettingEntry expected;
  } cases[] = {
      {"0A0B;;Name;x,y,", Record("0A0B", "", "Name", {"x", "y"})},
      {"0A;0B;Name;", Record("0A", "0B", "Name", {})},
      {"0A;0B;Name;last", Record("0A", "0B", "Name", {"last"})},
      {"0A;0B", Record("0A", "0B", "", {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CAddinSettingEntry read;
    read.FromText(c.line);
    ExpectSame(c.expected, read);
  }
}

TEST(SettingsBody, OnlyNamedLiveRecordsAreWrittenAndALaterLineReplacesItsKey) {
  CAddinSettings settings;
  // Key 02 has no name and key 03 is marked deleted, so neither appears in the body. The second 01
  // keeps the first one's place before 04. Lines are joined by CRLF, and none follows the last.
  settings.SetEntry(Record("01", "", "first", {"a", ""}));
  settings.SetEntry(Record("02", "FF", "", {"unnamed"}));
  CAddinSettingEntry gone = Record("03", "", "deleted", {});
  gone.deleted = 1;
  settings.SetEntry(gone);
  settings.SetEntry(Record("04", "", "second", {}));
  settings.SetEntry(Record("01", "", "first again", {"b"}));  // same key: replaced in place
  EXPECT_EQ("01;;first again;b,\r\n04;;second;", settings.BodyText());

  CAddinSettings read;
  // A later line with key 01 replaces the earlier record in its place, so two entries remain and
  // 01 stays first.
  read.ParseBody(settings.BodyText() + "\r\n01;;first at last;c,\r\n");
  ASSERT_EQ(2u, read.entries.size());
  ExpectSame(Record("01", "", "first at last", {"c"}), read.entries[0]);
  ExpectSame(Record("04", "", "second", {}), read.entries[1]);
  CAddinSettingEntry found;
  EXPECT_TRUE(read.Find("04", found));
  EXPECT_EQ("second", found.name);
  // Key 03 was never written to the body, so it cannot be found after parsing.
  EXPECT_FALSE(read.Find("03", found));

  CAddinSettings empty;
  empty.ParseBody("");
  EXPECT_TRUE(empty.entries.empty());
}

class SettingsMessageTest : public rt_test::RuntimeTest {
 protected:
  // Every test of this fixture logs on to the profile "Mail", whose store is the pass-through
  // provider on mail.pst.
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("Mail"), nullptr, 0, 0), S_OK);
    AddPassthru("Mail", "mail.pst");
    session = Logon("Mail");
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    session.Reset();
    RuntimeTest::TearDown();
  }
  // The settings messages in the default receive folder.
  int SettingsMessages() {
    IMAPISessionPtr s(session.get());
    IMAPIFolderPtr folder = s.OpenDefaultStore().GetReceiveFolder("");
    IMAPITablePtr table = folder._rawAssociatedTable();
    CMapiRowSet rows(QueryAllRows(table.get(), {PR_SUBJECT}));
    // Returns the count of all hidden messages in the receive folder, but only when one of them
    // carries the settings subject, and 0 otherwise; so 1 means the settings message is the only
    // one.
    return rows.FindRowByString(0, kSettingsSubject) >= 0 ? static_cast<int>(rows.Count()) : 0;
  }
  ComPtr<IMAPISession> session;
};

TEST_F(SettingsMessageTest, RecordsLiveInOneHiddenMessageWithAnIdentityThatStays) {
  CAddinSettings written;
  written.SetEntry(Record("0102", "", "calendar", {"INBOX.Calendar", "", "a;b,c"}));
  written.Save(session.get());
  written.SetEntry(Record("0304", "05", "contacts", {"x"}));
  written.Save(session.get());
  EXPECT_EQ(1, SettingsMessages()) << "the second save rewrites the first message";

  CAddinSettings first, second;
  first.Load(session.get());
  ASSERT_EQ(2u, first.entries.size());
  ExpectSame(written.entries[0], first.entries[0]);
  ExpectSame(written.entries[1], first.entries[1]);
  EXPECT_NE(0u, first.settingsId.dwLowDateTime | first.settingsId.dwHighDateTime) << "the first load gives it one";
  // A second, independent load must read back the same identity that the first load gave.
  second.Load(session.get());
  EXPECT_EQ(first.settingsId.dwLowDateTime, second.settingsId.dwLowDateTime);
  EXPECT_EQ(first.settingsId.dwHighDateTime, second.settingsId.dwHighDateTime);
}

TEST_F(SettingsMessageTest, TheSwitchesAreReadAndWrittenOnlyWhereTheKeyExists) {
  CAddinSettings settings;
  settings.storeInIni = 1;
  settings.pump = 9;
  settings.Save(session.get());
  HKEY key = nullptr;
  // With no key, the switches are not written, and Save does not create the key.
  EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key)) << "no key is made";

  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
  DWORD pump = 3;
  RegSetValueExA(key, "Pump", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pump), sizeof pump);
  RegCloseKey(key);
  // Once the key exists, the expectations below are storeInIni 1, taken from the settings, and
  // pump 3, the value put into the key rather than the 9 held in memory.
  settings.Save(session.get());
  CAddinSettings read;
  // The preset 5 shows that Load overwrites storeInIni rather than keeping it.
  read.storeInIni = 5;
  read.Load(session.get());
  EXPECT_EQ(1u, read.storeInIni);
  EXPECT_EQ(3u, read.pump);
}

}  // namespace

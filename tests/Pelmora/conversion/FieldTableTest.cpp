// The field table: the line grammar, the file reader, named properties resolved on a real
// local store, and the installation's own "fields.ini".
#include <fstream>
#include <set>

#include "Pelmora/conversion/FieldTable.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/ConversionTestSupport.h"

namespace {

using conversion_test::InstallRegistry;
using conversion_test::StoreFixture;
using conversion_test::TempDir;

constexpr GUID kPublicStrings{0x00020329, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

TEST(FieldLine, Forms) {
  struct Case {
    const char* line;
    const char* name;
    ULONG tag;
    USHORT type;
    bool named;
    LONG id;
    const char16_t* stringName;
  } cases[] = {
      {"Subject=PR_SUBJECT:PT_TSTRING", "Subject", 0x0037001E, 0x001E, false, 0, u""},
      {"Subject=PR_SUBJECT: PT_TSTRING", "Subject", 0x0037001E, 0x001E, false, 0, u""},
      {"Subject=PR_SUBJECT", "Subject", 0x0037001E, 0, false, 0, u""},
      // The property text ends in a blank and names no property.
      {"Subject=PR_SUBJECT : PT_TSTRING", "Subject", 0, 0x001E, false, 0, u""},
      {"Subject=PR_NO_SUCH_NAME:PT_TSTRING", "Subject", 0, 0x001E, false, 0, u""},
      {"Notes=&h1000001E:PT_TSTRING", "Notes", 0x1000001E, 0x001E, false, 0, u""},
      {"Notes=&H1000001E:PT_TSTRING", "Notes", 0x1000001E, 0x001E, false, 0, u""},
      {"Body=&h1000001F:PT_UNICODE", "Body", 0x1000001F, 0x001F, false, 0, u""},
      {"Kids=&h3A58101F:PT_MV_UNICODE", "Kids", 0x3A58101F, 0x101F, false, 0, u""},
      {"  Padded  more words=&h00360003:PT_LONG", "Padded", 0x00360003, 0x0003, false, 0, u""},
      {"Other=Subject:PT_TSTRING", "Other", 0, 0x001E, false, 0, u""},
      // Nothing may follow the type name.
      {"Long=&h00360003:PT_LONG ", "Long", 0x00360003, 0, false, 0, u""},
      {"Long=&h00360003:pt_long", "Long", 0x00360003, 0, false, 0, u""},
      {"Email1=00062004-0000-0000-C000-000000000046;&h8083;PT_TSTRING", "Email1", 0, 0x001E, true, 0x8083, u""},
      {"Email1= 00062004-0000-0000-c000-000000000046; &h8083; PT_UNICODE", "Email1", 0, 0x001F, true, 0x8083, u""},
      {"X=00020329-0000-0000-C000-000000000046;\"Keywords\";PT_MV_STRING8", "X", 0, 0x101E, true, 0, u"Keywords"},
      {"Start=00062002-0000-0000-C000-000000000046;&h820D;PT_CUSTOM", "Start", 0, PT_CUSTOM, true, 0x820D, u""},
      {"Due=00062003-0000-0000-C000-000000000046;&h8105;PT_DATE", "Due", 0, PT_DATE, true, 0x8105, u""},
      // A single ";" leaves no ID; the type is what follows it.
      {"Y=00062002-0000-0000-C000-000000000046;PT_LONG", "Y", 0, 0x0003, true, 0, u""},
      {"NoEquals", "", 0, 0, false, 0, u""},
  };
  for (const auto& c : cases) {
    CFieldDef def;
    def.propTag = 0xDEAD;  // every line starts from a clean definition
    CFieldTable::ParseFieldLine(def, c.line);
    EXPECT_EQ(def.name, c.name) << c.line;
    EXPECT_EQ(def.propTag, c.tag) << c.line;
    EXPECT_EQ(def.type, c.type) << c.line;
    EXPECT_EQ(def.IsNamed(), c.named) << c.line;
    EXPECT_EQ(def.namedId, c.id) << c.line;
    EXPECT_EQ(def.stringName, c.stringName) << c.line;
  }
  CFieldDef def;
  CFieldTable::ParseFieldLine(def, "Email1=00062004-0000-0000-C000-000000000046;&h8083;PT_TSTRING");
  EXPECT_EQ(def.guid, PSETID_Address);
}

TEST(FieldFile, LinesAndPieces) {
  TempDir dir;
  std::string longName(1100, 'L');
  {
    std::ofstream f(dir.file("fields.ini"));
    f << "# comment=&h00370003:PT_LONG\n"
      << "\n"
      << "[contact]\n"
      << "First=&h00370003:PT_LONG\n"
      << "First=&h00360003:PT_LONG\n"
      << "Crlf=&h00360003:PT_LONG\r\n"
      // A line over 1022 characters is read in pieces: the second piece is a line of its own.
      << std::string(1022, ' ') << "Piece=&h00170003:PT_LONG\n"
      << "Last=&h00170003:PT_LONG";  // no line end
  }
  CFieldTable table;
  ASSERT_EQ(table.LoadFieldTable(dir.file("fields.ini")), 1);
  ASSERT_NE(table.FindField("First"), nullptr);
  EXPECT_EQ(table.FindField("First")->propTag, 0x00370003u);  // the first line of a name wins
  ASSERT_NE(table.FindField("Crlf"), nullptr);
  EXPECT_EQ(table.FindField("Crlf")->type, PT_LONG);
  ASSERT_NE(table.FindField("Piece"), nullptr);
  ASSERT_NE(table.FindField("Last"), nullptr);
  EXPECT_EQ(table.FindField("Last")->type, PT_LONG);
  EXPECT_EQ(table.FindField("first"), nullptr);  // names are case-sensitive
  EXPECT_EQ(table.FindField("comment"), nullptr);
  EXPECT_EQ(table.defs.size(), 4u);

  CFieldTable missing;
  EXPECT_EQ(missing.LoadFieldTable(dir.file("absent.ini")), 0);
  EXPECT_TRUE(missing.defs.empty());
}

class FieldResolve : public StoreFixture {};

TEST_F(FieldResolve, NamedFieldsOnTheStore) {
  TempDir dir;
  {
    std::ofstream f(dir.file("fields.ini"));
    f << "Start=00062002-0000-0000-C000-000000000046;&h820D;PT_CUSTOM\n"
      << "Due=00062003-0000-0000-C000-000000000046;&h8105;PT_DATE\n"
      << "Note=00062008-0000-0000-C000-000000000046;&h8530;PT_APPEND\n"
      << "Raw=00062008-0000-0000-C000-000000000046;&h8531;PT_MY_BINARY\n"
      << "Loc=00062002-0000-0000-C000-000000000046;&h8208;PT_UNICODE\n"
      << "Cats=00020329-0000-0000-C000-000000000046;\"Keywords\";PT_MV_UNICODE\n"
      << "Plain=&h0037001F:PT_UNICODE\n";
  }
  CFieldTable table;
  ASSERT_EQ(table.LoadFieldTable(dir.file("fields.ini")), 1);
  table.ResolveNamedFields(message);
  // Each named property is resolved as the type its value is stored in.
  EXPECT_EQ(PROP_TYPE(table.FindField("Start")->propTag), PT_SYSTIME);
  EXPECT_EQ(PROP_TYPE(table.FindField("Due")->propTag), PT_SYSTIME);
  EXPECT_EQ(PROP_TYPE(table.FindField("Note")->propTag), PT_STRING8);
  EXPECT_EQ(PROP_TYPE(table.FindField("Raw")->propTag), PT_BINARY);
  EXPECT_EQ(PROP_TYPE(table.FindField("Loc")->propTag), PT_UNICODE);
  EXPECT_GE(PROP_ID(table.FindField("Start")->propTag), 0x8000u);
  EXPECT_EQ(table.FindField("Start")->propTag,
            message.GetIDFromName(&PSETID_Appointment, 0x820D, PT_SYSTIME, 0));
  EXPECT_EQ(table.FindField("Plain")->propTag, 0x0037001Fu);
  // A string name is only looked up: unknown to a new store, it gives no tag.
  EXPECT_EQ(table.FindField("Cats")->propTag, 0u);

  message.GetIDFromName(&kPublicStrings, u"Keywords", PT_MV_UNICODE, MAPI_CREATE);
  table.ResolveNamedFields(message);
  EXPECT_EQ(table.FindField("Cats")->propTag,
            message.GetIDFromName(&kPublicStrings, u"Keywords", PT_MV_UNICODE, 0));
}

// The installation's "fields.ini": every line defines a field, every field resolves on a real
// store, and texts are wide.
TEST_F(FieldResolve, ShippedFieldsIni) {
  std::string path = InstallRegistry::TreeDataFolder() + "/fields.ini";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::set<std::string> names;
  std::string line;
  int definitions = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    CFieldDef def;
    CFieldTable::ParseFieldLine(def, line);
    EXPECT_FALSE(def.name.empty()) << line;
    EXPECT_NE(def.type, 0) << line;
    EXPECT_TRUE(def.IsNamed() || def.propTag != 0) << line;
    EXPECT_TRUE(names.insert(def.name).second) << "defined twice: " << line;
    ++definitions;
  }
  EXPECT_GT(definitions, 100);

  // The mail client registers the category name in every store it opens.
  message.GetIDFromName(&kPublicStrings, u"Keywords", PT_MV_UNICODE, MAPI_CREATE);
  InstallRegistry registry(InstallRegistry::TreeDataFolder());
  std::unique_ptr<CFieldTable> table = CreateFieldTable(message);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->defs.size(), static_cast<size_t>(definitions));
  for (const auto& [name, def] : table->defs) {
    USHORT stored = StoredType(def->type);
    EXPECT_NE(def->propTag, 0u) << name;
    EXPECT_EQ(PROP_TYPE(def->propTag), stored) << name;
    EXPECT_NE(stored, PT_STRING8) << name << " is not wide text";
    EXPECT_NE(stored, PT_MV_STRING8) << name << " is not wide text";
  }
  for (const char* field : {"Subject", "Body", "GivenName", "Email1Address", "WorkStreet", "CalStart", "CalEnd",
                            "BusyStatus", "PercentComplete", "TaskStatus", "NoteColor", "LogStart", "Categories"})
    EXPECT_NE(table->FindField(field), nullptr) << field;

  DeleteFieldTable(table);
  EXPECT_FALSE(table);
  DeleteFieldTable(table);  // an empty slot is fine
}

TEST_F(FieldResolve, CreateFieldTableWithoutInstallation) {
  InstallRegistry registry("");
  EXPECT_EQ(CreateFieldTable(message), nullptr);
  TempDir empty;
  registry.Write(empty.path());
  std::unique_ptr<CFieldTable> table = CreateFieldTable(message);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->defs.empty());
}

}  // namespace

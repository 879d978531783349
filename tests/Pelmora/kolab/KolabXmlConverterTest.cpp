// The Kolab XML converter over the installation's maps and fields.ini: items of the five kinds
// written and read back with every mapped field, documents in the shapes other clients write,
// the map-driven writer's and reader's rules, and server documents that try to make the
// parser read files or expand entities. The zone is pinned to Europe/Berlin.
#include <chrono>
#include <fstream>

#include "KolabTestSupport.h"
#include "Pelmora/conversion/PropertySets.h"
#include "platform/mapi/mapiguid.h"

namespace {

using namespace kolab_test;
using conversion_test::Utc;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The document without its last-modification-date, which the store sets on every save.
std::string WithoutModificationDate(std::string xml) {
  size_t at = xml.find("<last-modification-date>");
  if (at != std::string::npos) xml.erase(at, xml.find('\n', at) - at);
  return xml;
}

class KolabXml : public KolabFixture {
 protected:
  PinnedZone zone{"Europe/Berlin"};

  // Writes the item, reads the document into a new item and checks that every mapped field
  // arrived with the same value and that the new item writes the same document.
  std::string RoundTrip(const IMessagePtr& a, const std::string& kind) {
    EXPECT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string xml = Write(a);
    EXPECT_EQ(XmllintErrors(xml), "") << xml;
    IMessagePtr b = ReadNew(xml);
    EXPECT_EQ(b.GetStringPropNoThrow(PR_MESSAGE_CLASS), KindToMessageClass(kind));
    for (const auto& [name, entry] : *LoadXmlMaps()->Entries(kind)) {
      if (name == "LastModificationTime") continue;
      EXPECT_EQ(Value(b, name.c_str()), Value(a, name.c_str())) << kind << " " << name;
      EXPECT_NE(Value(b, name.c_str()), "<none>") << kind << " " << name;
    }
    EXPECT_EQ(WithoutModificationDate(Write(b)), WithoutModificationDate(xml));
    return xml;
  }
};

TEST_F(KolabXml, ContactRoundTrip) {
  IMessagePtr a = NewItem("IPM.Contact");
  FillMappedFields(a, "contact");
  std::string xml = RoundTrip(a, "contact");
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contact version=\"1.0\">", 0), 0u) << xml;
  EXPECT_NE(xml.find("<uid>kolab-uid-42@example.org</uid>"), std::string::npos);
  EXPECT_NE(xml.find("<sensitivity>private</sensitivity>"), std::string::npos);
  EXPECT_NE(xml.find("<categories>Arbeit,Privé,Проект</categories>"), std::string::npos);
  EXPECT_NE(xml.find("<gender>male</gender>"), std::string::npos);
  EXPECT_NE(xml.find("<preferred-address>other</preferred-address>"), std::string::npos);
  EXPECT_NE(xml.find("<birthday>1980-02-29</birthday>"), std::string::npos);
  EXPECT_NE(xml.find("Zeile 1&#13;\nZeile 2"), std::string::npos);  // the CR survives parsing
  EXPECT_NE(xml.find("Жук 日本 𝄞"), std::string::npos);
  // One name element, one element per phone and per kind of address, each with its type.
  EXPECT_EQ(Occurrences(xml, "<name>"), 1u);
  EXPECT_EQ(Occurrences(xml, "<phone>"), 18u);
  EXPECT_EQ(Occurrences(xml, "<address>"), 3u);
  EXPECT_EQ(Occurrences(xml, "<type>business</type>"), 1u);
  EXPECT_NE(xml.find("<type>mobile</type>"), std::string::npos);
  // The uid reaches the item's own property as well.
  IMessagePtr b = ReadNew(xml);
  EXPECT_EQ(Value(b, "KolabUid"), "W:kolab-uid-42@example.org");
}

TEST_F(KolabXml, EventRoundTrip) {
  IMessagePtr a = NewItem("IPM.Appointment");
  FillMappedFields(a, "event");
  std::string xml = RoundTrip(a, "event");
  EXPECT_NE(xml.find("<start-date>2024-03-10T08:00:00Z</start-date>"), std::string::npos);
  EXPECT_NE(xml.find("<show-time-as>outofoffice</show-time-as>"), std::string::npos);
  EXPECT_NE(xml.find("<color-label>olive</color-label>"), std::string::npos);
  EXPECT_NE(xml.find("<alarm>25</alarm>"), std::string::npos);
  IMessagePtr b = ReadNew(xml);
  EXPECT_EQ(Value(b, "ReminderSet"), "true");
}

TEST_F(KolabXml, AllDayEvent) {
  IMessagePtr a = NewItem("IPM.Appointment");
  SetTime(a, Tag("CalStart"), Utc(2024, 7, 3, 22));  // local midnights of 4 and 6 July
  SetTime(a, Tag("CalEnd"), Utc(2024, 7, 5, 22));
  SetBool(a, Tag("AllDayEvent"), true);
  std::string xml = Write(a);
  EXPECT_NE(xml.find("<start-date>2024-07-04</start-date>"), std::string::npos);
  EXPECT_NE(xml.find("<end-date>2024-07-05</end-date>"), std::string::npos);  // the last day
  IMessagePtr b = ReadNew(xml);
  EXPECT_EQ(Value(b, "AllDayEvent"), "true");
  EXPECT_EQ(Value(b, "CalStart"), "2024-07-03T22:00:00Z");
  EXPECT_EQ(Value(b, "CalEnd"), "2024-07-05T22:00:00Z");
}

TEST_F(KolabXml, TaskRoundTrip) {
  IMessagePtr a = NewItem("IPM.Task");
  FillMappedFields(a, "task");
  std::string xml = RoundTrip(a, "task");
  EXPECT_NE(xml.find("<priority>5</priority>"), std::string::npos);
  EXPECT_NE(xml.find("<completed>42</completed>"), std::string::npos);
  EXPECT_NE(xml.find("<status>waiting-on-someone-else</status>"), std::string::npos);
  EXPECT_NE(xml.find("<start-date>2024-04-01</start-date>"), std::string::npos);
  EXPECT_NE(xml.find("<due-date>2024-04-15</due-date>"), std::string::npos);
  // The task's own dates hold the local day at midnight as if it were UTC.
  IMessagePtr b = ReadNew(xml);
  EXPECT_EQ(Value(b, "TaskStartDate"), "2024-04-01T00:00:00Z");
  EXPECT_EQ(Value(b, "TaskDueDate"), "2024-04-15T00:00:00Z");
}

// A task's start and due keep their time of day when they have one, from another client's
// document or from the task's own fields as the mail client sets them.
TEST_F(KolabXml, TaskDatesKeepTheirTimes) {
  struct Case {
    const char* document;  // read first when not empty
    const char* ownDue;    // else TaskDueDate set on a new task
    const char* due;       // the due-date written
  } cases[] = {
      {"<task version='1.0'><due-date>2011-04-15T15:00:00Z</due-date></task>", nullptr, "2011-04-15T15:00:00Z"},
      {"<task version='1.0'><due-date>2011-04-15</due-date></task>", nullptr, "2011-04-15"},
      {"<task version='1.0'><due-date>2011-04-15T23:30:00Z</due-date></task>", nullptr, "2011-04-15T23:30:00Z"},
      {"", "2031-09-30T12:00:00Z", "2031-09-30T12:00:00Z"},
      {"", "2031-09-30T00:00:00Z", "2031-09-30"},
  };
  for (const Case& c : cases) {
    IMessagePtr t;
    if (*c.document) {
      t = ReadNew(c.document);
    } else {
      t = NewItem("IPM.Task");
      SPropValue v{Tag("TaskDueDate"), 0, {}};
      TextToFileTime(c.ownDue, &v);
      ASSERT_EQ(HrSetOneProp(t.GetMapiProp(), &v), S_OK);
    }
    std::string xml = Write(t);
    EXPECT_EQ(Etree(xml, "print(root.findtext('due-date'))\n"), std::string(c.due) + "\n") << xml;
    EXPECT_EQ(Value(ReadNew(xml), "TaskDueDate"), Value(t, "TaskDueDate")) << xml;
  }
  IMessagePtr started = ReadNew("<task version='1.0'><start-date>2011-04-01T07:15:00Z</start-date></task>");
  EXPECT_NE(Write(started).find("<start-date>2011-04-01T07:15:00Z</start-date>"), std::string::npos);
}

TEST_F(KolabXml, NoteAndJournalRoundTrip) {
  IMessagePtr note = NewItem("IPM.StickyNote");
  FillMappedFields(note, "note");
  EXPECT_NE(RoundTrip(note, "note").find("<background-color>#ffc0e0</background-color>"), std::string::npos);
  IMessagePtr journal = NewItem("IPM.Activity");
  FillMappedFields(journal, "journal");
  EXPECT_NE(RoundTrip(journal, "journal").find("<end-date>2024-01-05T14:05:00Z</end-date>"), std::string::npos);
}

TEST_F(KolabXml, EmptyItemWritesOnlyItsRoot) {
  IMessagePtr a = NewItem("IPM.StickyNote");
  std::string xml = Write(a);
  EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<note version=\"1.0\"/>\n");
}

// Texts a document cannot hold are left out rather than making the document unreadable.
TEST_F(KolabXml, ControlCharactersLeaveTheDocumentWellFormed) {
  IMessagePtr a = NewItem("IPM.StickyNote");
  SetWide(a, Tag("Subject"), std::string("bell\x07 escape\x1b tab\t end"));
  std::string xml = Write(a);
  EXPECT_EQ(XmllintErrors(xml), "") << xml;
  EXPECT_EQ(Value(ReadNew(xml), "Subject"), "W:bell escape tab\t end");
}

TEST_F(KolabXml, AlarmOnlyWhileTheReminderIsSet) {
  IMessagePtr a = NewItem("IPM.Appointment");
  SetLong(a, Tag("ReminderDelta"), 15);
  EXPECT_EQ(Write(a).find("<alarm>"), std::string::npos);
  SetBool(a, Tag("ReminderSet"), false);
  EXPECT_EQ(Write(a).find("<alarm>"), std::string::npos);
  SetBool(a, Tag("ReminderSet"), true);
  EXPECT_NE(Write(a).find("<alarm>15</alarm>"), std::string::npos);
}

// Documents as other clients write them: elements in another order, unknown elements,
// optional ones missing or empty, CDATA, tabs and CR LF, attributes on the root.
TEST_F(KolabXml, ForeignEvent) {
  IMessagePtr b = ReadNew(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<event version=\"1.0\" xmlns:x=\"urn:example\">\r\n"
      "\t<x-custom app=\"kde\" name=\"x\" value=\"y\"/>\r\n"
      "\t<end-date>2010-06-30T10:00:00Z</end-date>\r\n"
      "\t<summary><![CDATA[Budget <Q3> & Plan]]></summary>\r\n"
      "\t<location></location>\r\n"
      "\t<advanced-alarms><alarm type=\"display\"/></advanced-alarms>\r\n"
      "\t<start-date>2010-06-30T09:00:00Z</start-date>\r\n"
      "\t<uid>KOrganizer-1234.567</uid>\r\n"
      "\t<categories>Arbeit, Reise ,</categories>\r\n"
      "\t<body>Line one\r\nLine two</body>\r\n"
      "\t<alarm> 10 </alarm>\r\n"
      "\t<product-id>KOrganizer 3.5</product-id>\r\n"
      "</event>\r\n");
  EXPECT_EQ(b.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Appointment");
  EXPECT_EQ(Value(b, "Subject"), "W:Budget <Q3> & Plan");
  EXPECT_EQ(Value(b, "Location"), "<none>");  // empty: absent
  EXPECT_EQ(Value(b, "CalStart"), "2010-06-30T09:00:00Z");
  EXPECT_EQ(Value(b, "CalEnd"), "2010-06-30T10:00:00Z");
  EXPECT_EQ(Value(b, "AllDayEvent"), "<none>");
  EXPECT_EQ(Value(b, "KolabUid"), "W:KOrganizer-1234.567");
  EXPECT_EQ(Value(b, "SearchKey"), BinToHexString(19, reinterpret_cast<const BYTE*>("KOrganizer-1234.567")));
  EXPECT_EQ(Value(b, "Categories"), "Arbeit|Reise|");
  EXPECT_EQ(Value(b, "Body"), "W:Line one\nLine two");  // XML reads CR LF as LF
  EXPECT_EQ(Value(b, "ReminderDelta"), "10");
  EXPECT_EQ(Value(b, "ReminderSet"), "true");
  // Defaults of missing elements.
  EXPECT_EQ(Value(b, "Sensitivity"), "0");
  EXPECT_EQ(Value(b, "BusyStatus"), "2");
  EXPECT_EQ(Value(b, "AppointmentColor"), "0");
}

TEST_F(KolabXml, ForeignContact) {
  IMessagePtr b = ReadNew(
      "<?xml version='1.0' encoding='UTF-8'?>"
      "<contact version='1.0'><uid>c1</uid>"
      "<address><x-kde-type>4</x-kde-type><country>Deutschland</country><type>business</type>"
      "<street>Hauptstraße 1</street><locality>München</locality></address>"
      "<name><last-name>Ömer</last-name><given-name>Łukasz</given-name><full-name>Łukasz Ömer</full-name></name>"
      "<phone><number>+49 89 1</number><type>business1</type></phone>"
      "<phone><type>mobile</type><number>+49 170 2</number></phone>"
      "<phone><type>car</type><number></number></phone>"
      "<gender>female</gender><birthday>1975-12-24</birthday><children>Anna, Jörg</children>"
      "<sensitivity>confidential</sensitivity><preferred-address>business</preferred-address>"
      "<x-custom app='KADDRESSBOOK' name='X-IMAddress' value='a@b'/>"
      "<latitude>48.1</latitude></contact>");
  EXPECT_EQ(b.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Contact");
  EXPECT_EQ(Value(b, "GivenName"), "W:Łukasz");
  EXPECT_EQ(Value(b, "Surname"), "W:Ömer");
  EXPECT_EQ(Value(b, "DisplayName"), "W:Łukasz Ömer");
  EXPECT_EQ(Value(b, "WorkStreet"), "W:Hauptstraße 1");
  EXPECT_EQ(Value(b, "WorkCity"), "W:München");
  EXPECT_EQ(Value(b, "WorkCountry"), "W:Deutschland");
  EXPECT_EQ(Value(b, "HomeStreet"), "<none>");
  EXPECT_EQ(Value(b, "BusinessPhone"), "W:+49 89 1");
  EXPECT_EQ(Value(b, "MobilePhone"), "W:+49 170 2");
  EXPECT_EQ(Value(b, "CarPhone"), "<none>");
  EXPECT_EQ(Value(b, "Gender"), "1");
  EXPECT_EQ(Value(b, "Birthday"), "1975-12-23T23:00:00Z");
  EXPECT_EQ(Value(b, "ChildrensNames"), "Anna|Jörg|");
  EXPECT_EQ(Value(b, "Sensitivity"), "3");
  EXPECT_EQ(Value(b, "PostalAddressId"), "2");
}

TEST_F(KolabXml, ForeignTaskNoteAndJournal) {
  IMessagePtr task = ReadNew(
      "<task version=\"1.0\"><summary>Steuer</summary><priority>1</priority><completed>50</completed>"
      "<status>in-progress</status><due-date>2010-07-01T22:30:00Z</due-date><parent>t0</parent></task>");
  EXPECT_EQ(Value(task, "Importance"), "2");
  EXPECT_EQ(Value(task, "PercentComplete"), std::to_string(0.5));
  EXPECT_EQ(Value(task, "TaskStatus"), "1");
  // A due date with a time counts by its local day (22:30 UTC is 2 July in Berlin).
  EXPECT_EQ(Value(task, "CommonEndDate"), "2010-07-01T22:00:00Z");
  EXPECT_EQ(Value(task, "Sensitivity"), "0");

  IMessagePtr note = ReadNew(
      "<note version=\"1.0\"><summary>Ideen</summary><background-color>#000000</background-color>"
      "<foreground-color>#ffff00</foreground-color><knotes-richtext>true</knotes-richtext></note>");
  EXPECT_EQ(note.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.StickyNote");
  EXPECT_EQ(Value(note, "NoteColor"), "3");  // a colour that is none of the five reads as yellow

  IMessagePtr journal = ReadNew(
      "<journal version=\"1.0\"><summary>Anruf</summary><start-date>2010-01-02T03:04:05Z</start-date></journal>");
  EXPECT_EQ(journal.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Activity");
  EXPECT_EQ(Value(journal, "LogStart"), "2010-01-02T03:04:05Z");
  EXPECT_EQ(Value(journal, "LogEnd"), "<none>");
}

// Categories live in a name the store may not know yet; the first item that brings some
// makes it known, and later conversions read it.
TEST_F(KolabXml, CategoriesInANewStore) {
  ASSERT_EQ(Field("Categories").propTag, 0u);
  IMessagePtr b = ReadNew("<note version=\"1.0\"><categories>Ideen,Privat</categories></note>");
  ULONG keywords = store.GetIDFromName(&PS_PUBLIC_STRINGS, u"Keywords", PT_MV_UNICODE, 0);
  ASSERT_EQ(PROP_TYPE(keywords), PT_MV_UNICODE);
  EXPECT_EQ(Stored(b.GetMapiProp(), keywords), "Ideen|Privat|");
  EXPECT_NE(Write(b).find("<categories>Ideen,Privat</categories>"), std::string::npos);
}

TEST_F(KolabXml, ClassesWithoutDocument) {
  EXPECT_EQ(Write(NewItem("IPM.Note")), "");
  EXPECT_EQ(Write(NewItem("IPM.Contact.Custom")), "");
  EXPECT_EQ(Write(NewItem(nullptr)), "");

  IMessagePtr m = NewItem("IPM.Note");
  EXPECT_EQ(Read(m, "not xml at all"), 1);
  EXPECT_EQ(Read(m, "<contact version='1.0'><uid>x"), 1);
  EXPECT_EQ(Read(m, "<memo version='1.0'/>"), 1);  // a kind without a map
  EXPECT_EQ(m.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Note");
  EXPECT_EQ(Value(m, "KolabUid"), "<none>");
}

// A root named Event finds the event map but no element under /event: only defaults apply.
TEST_F(KolabXml, RootNameInCapitals) {
  IMessagePtr b = ReadNew("<Event version='1.0'><summary>x</summary><show-time-as>free</show-time-as></Event>");
  EXPECT_EQ(b.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Appointment");
  EXPECT_EQ(Value(b, "Subject"), "<none>");
  EXPECT_EQ(Value(b, "BusyStatus"), "2");
}

// Server documents read no file and expand no entity.
TEST_F(KolabXml, EntitiesAreNeitherLoadedNorExpanded) {
  std::ofstream(dir.file("secret.txt")) << "SECRET-CONTENT";
  IMessagePtr b = ReadNew("<?xml version='1.0'?><!DOCTYPE note [<!ENTITY x SYSTEM 'file://" + dir.file("secret.txt") +
                          "'><!ENTITY y 'inner'>]><note version='1.0'><summary>a&x;b&y;c</summary></note>");
  EXPECT_EQ(Value(b, "Subject"), "W:abc");

  std::string laughs = "<?xml version='1.0'?><!DOCTYPE note [<!ENTITY a 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'>";
  std::string previous = "a";
  for (char e = 'b'; e <= 'k'; ++e) {
    laughs += std::string("<!ENTITY ") + e + " '";
    for (int k = 0; k < 10; ++k) laughs += "&" + previous + ";";
    laughs += "'>";
    previous = std::string(1, e);
  }
  laughs += "]><note version='1.0'><summary>&k;</summary><body>kept?</body></note>";
  IMessagePtr m = NewItem(nullptr);
  auto begin = std::chrono::steady_clock::now();
  int result = Read(m, laughs);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  // Either refused as a whole or read without the entity's text.
  if (result == 0) {
    EXPECT_EQ(Value(m, "Subject"), "<none>");
  } else {
    EXPECT_EQ(result, 1);
  }
}

// The writer's and reader's rules, on maps of the test's own.
class OwnMaps : public KolabFixture {
 protected:
  void SetUp() override {
    KolabFixture::SetUp();
    std::ofstream(install.file("fields.ini"))
        << "Subject=&h0037001F:PT_UNICODE\nStreet=&h3A5D001F:PT_UNICODE\nCity=&h3A59001F:PT_UNICODE\n"
           "Sens=PR_SENSITIVITY:PT_LONG\nCopy=&h3A06001F:PT_UNICODE\nCity2=&h3A27001F:PT_UNICODE\n";
    std::ofstream(install.file("map_xml_note.txt"))
        << "Subject;Copy summary\n[\nStreet address;street;type=home\nCity address;locality;type=home\n]\n"
           "[\nCity2 address;locality;type=work\n]\nSens sensitivity;<0:public,2:private>;*private\n";
    own.Write(install.path());
    FreeXmlMaps();
    table = CreateFieldTable(store);
  }
  TempDir install;
  InstallRegistry own{install.path()};
};

TEST_F(OwnMaps, GroupsValueMapsAndDefaults) {
  IMessagePtr a = NewItem("IPM.StickyNote");
  SetWide(a, Tag("City"), "Köln");  // the group's first field is empty: City makes the chain
  SetWide(a, Tag("City2"), "Köln");
  SetLong(a, Tag("Sens"), 1);       // no key: an empty element
  std::string xml = Write(a);
  EXPECT_NE(xml.find("<address>\n    <locality>Köln</locality>\n    <type>home</type>\n  </address>\n"
                     "  <address>\n    <locality>Köln</locality>\n    <type>work</type>\n  </address>\n"
                     "  <sensitivity/>\n"),
            std::string::npos)
      << xml;

  // Reading: both names of an entry receive its text; an empty element and a missing one take
  // the default; a word outside the map gives the first pair's key.
  IMessagePtr b = ReadNew("<note><summary>s</summary><sensitivity></sensitivity></note>");
  EXPECT_EQ(Value(b, "Subject"), "W:s");
  EXPECT_EQ(Value(b, "Copy"), "W:s");
  EXPECT_EQ(Value(b, "Sens"), "2");
  EXPECT_EQ(Value(ReadNew("<note/>"), "Sens"), "2");
  EXPECT_EQ(Value(ReadNew("<note><sensitivity>secret</sensitivity></note>"), "Sens"), "0");
}

TEST_F(OwnMaps, KindWithoutMap) {
  EXPECT_EQ(Write(NewItem("IPM.Contact")), "");
  IMessagePtr m = NewItem("IPM.Note");
  EXPECT_EQ(Read(m, "<contact version='1.0'/>"), 1);
  EXPECT_EQ(m.GetStringPropNoThrow(PR_MESSAGE_CLASS), "IPM.Note");
}

}  // namespace

// The Kolab XML converter over the installation's maps and fields.ini: items of the five kinds
// written and read back with every mapped field, documents in the shapes other clients write,
// the map-driven writer's and reader's rules, and server documents that try to make the
// parser read files or expand entities. The zone is pinned to Europe/Berlin.
#include <chrono>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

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

// Python's xml.etree on several written documents in one run: for each document, the repr()
// of the text of the element at its path, a line each.
std::string TextsRead(const std::vector<std::pair<std::string, std::string>>& documents) {
  std::string all = "<documents>";
  for (const auto& [xml, path] : documents) {
    size_t body = xml.rfind("<?xml", 0) == 0 ? xml.find("?>") + 2 : 0;
    all += "<document path='" + path + "'>" + xml.substr(body) + "</document>";
  }
  return Etree(all + "</documents>", "for d in root: print(repr(d[0].findtext(d.get('path'))))\n");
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
  EXPECT_NE(xml.find("<color-label>needs-preparation</color-label>"), std::string::npos);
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
  EXPECT_EQ(Value(ReadNew(xml), "Subject"), "W:bell  escape  tab\t end");
}

// Such a character becomes a blank, so that the words on either side of it stay apart for
// every other reader of the item.
TEST_F(KolabXml, CharactersADocumentCannotHoldBecomeBlanks) {
  struct Case {
    const char* field;
    const char* element;
    const char* text;
    const char* read;  // the element's text, as another reader finds it
  } cases[] = {
      {"Body", "body", "page one\fpage two", "page one page two"},
      {"Body", "body", "one\vtwo\x1b[1mthree", "one two [1mthree"},
      {"Subject", "summary", "Plan\001\002B", "Plan  B"},
      {"Subject", "summary", "not a character: \xEF\xBF\xBE\xEF\xBF\xBF.", "not a character:   ."},
      {"Subject", "summary", "tab\tand\x7f delete stay", "tab\tand\x7f delete stay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IMessagePtr a = NewItem("IPM.Appointment");
    SetWide(a, Tag(c.field), c.text);
    std::string xml = Write(a);
    EXPECT_EQ(XmllintErrors(xml), "") << xml;
    const std::string read = c.read;
    const std::string hex = BinToHexString(static_cast<ULONG>(read.size()), reinterpret_cast<const BYTE*>(read.data()));
    EXPECT_EQ(Etree(xml, std::string("print(root.findtext('") + c.element + "') == bytes.fromhex('" + hex +
                             "').decode())\n"),
              "True\n")
        << xml;
    EXPECT_EQ(Value(ReadNew(xml), c.field), std::string("W:") + c.read);
  }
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

// Documents of other clients, read, written again unchanged, then after a change of one field:
// every element and attribute the document held is written back, their extensions included,
// but the changed field and, after the change, the modification date. A document read from
// such a write keeps them as well.
TEST_F(KolabXml, ForeignDocumentsKeepEverythingButTheChangedField) {
  struct Case {
    const char* document;
    const char* field;  // changed to "changed here"
    const char* lost;   // Lost() after the change
  } cases[] = {
      {"<?xml version='1.0' encoding='UTF-8'?>\n"
       "<event version='1.0' xmlns:x='urn:example:x' x:origin='kde'>\n"
       " <product-id>KOrganizer 3.5.9, Kolab resource</product-id>\n"
       " <uid>KOrganizer-1234.567</uid>\n"
       " <creation-date>2010-06-01T08:00:00Z</creation-date>\n"
       " <last-modification-date>2010-06-02T09:30:00Z</last-modification-date>\n"
       " <sensitivity>public</sensitivity>\n"
       " <summary>Budget</summary>\n"
       " <location>Room 4</location>\n"
       " <organizer><display-name>Boss</display-name><smtp-address>boss@example.org</smtp-address></organizer>\n"
       " <start-date>2010-06-30T09:00:00Z</start-date>\n"
       " <end-date>2010-06-30T10:00:00Z</end-date>\n"
       " <alarm>15</alarm>\n"
       " <advanced-alarms><alarm type='display'><enabled>1</enabled><start-offset>-15</start-offset></alarm>"
       "</advanced-alarms>\n"
       " <attendee><display-name>Ann</display-name><smtp-address>ann@example.org</smtp-address>"
       "<status>accepted</status><request-response>false</request-response><invitation-sent>true</invitation-sent>"
       "<role>required</role></attendee>\n"
       " <attendee><display-name>Bob</display-name><smtp-address>bob@example.org</smtp-address>"
       "<status>tentative</status><request-response>true</request-response><role>optional</role>"
       "<delegated-from>carl@example.org</delegated-from></attendee>\n"
       " <recurrence cycle='weekly'><interval>1</interval><day>wednesday</day><range type='number'>5</range>"
       "<x-kde-anchor>1</x-kde-anchor></recurrence>\n"
       " <show-time-as>busy</show-time-as>\n"
       " <color-label>none</color-label>\n"
       " <x-custom app='KORGANIZER' name='X-Foo' value='bar'/>\n"
       " <x-kde-flags>12</x-kde-flags>\n"
       " <x:extra>namespaced &amp; escaped</x:extra>\n"
       " <pilot-sync-status>1</pilot-sync-status>\n"
       "</event>\n",
       "Subject", "last-modification-date 2010-06-02T09:30:00Z\nsummary Budget\n"},
      {"<contact version='1.0'>"
       "<product-id>KAddressBook 3.3, Kolab resource</product-id><uid>KAB-1</uid>"
       "<creation-date>2010-01-01T10:00:00Z</creation-date>"
       "<last-modification-date>2010-01-02T10:00:00Z</last-modification-date><sensitivity>public</sensitivity>"
       "<name><given-name>Ann</given-name><last-name>Lee</last-name><full-name>Ann Lee</full-name>"
       "<x-phonetic>an li</x-phonetic></name>"
       "<organization>Lee &amp; Söhne</organization><job-title>Engineer</job-title>"
       "<phone><type>mobile</type><number>+49 170 1</number></phone>"
       "<phone><type>mobile</type><number>+49 170 2</number></phone>"
       "<phone><type>x-satellite</type><number>+881 1</number></phone>"
       "<address><type>business</type><street>Ring 1</street><locality>Köln</locality>"
       "<x-kde-type>4</x-kde-type></address>"
       "<address><type>home</type><street>Weg 2</street><x-kde-type>1</x-kde-type></address>"
       "<address><type>x-holiday</type><locality>Nice</locality></address>"
       "<email><display-name>Ann</display-name><smtp-address>ann@example.org</smtp-address></email>"
       "<email><smtp-address>a2@example.org</smtp-address></email>"
       "<email><smtp-address>a3@example.org</smtp-address></email>"
       "<email><smtp-address>a4@example.org</smtp-address></email>"
       "<preferred-address>business</preferred-address><latitude>50.94</latitude><longitude>6.96</longitude>"
       "<picture>kolab-picture.png</picture>"
       "<x-custom app='KADDRESSBOOK' name='X-IMAddress' value='ann@jabber.example.org'/></contact>",
       "Title", "last-modification-date 2010-01-02T10:00:00Z\njob-title Engineer\n"},
      {"<task version='1.0'><product-id>Horde::Kolab</product-id><uid>horde-task-1</uid>"
       "<creation-date>2011-04-01T08:00:00Z</creation-date>"
       "<last-modification-date>2011-04-02T08:00:00Z</last-modification-date><sensitivity>private</sensitivity>"
       "<summary>Taxes</summary>"
       "<organizer><display-name>Boss</display-name><smtp-address>boss@example.org</smtp-address></organizer>"
       "<attendee><display-name>Ann</display-name><smtp-address>ann@example.org</smtp-address>"
       "<status>none</status><request-response>true</request-response><role>required</role></attendee>"
       "<due-date>2011-04-15T15:00:00Z</due-date><priority>1</priority><completed>50</completed>"
       "<status>in-progress</status><parent>horde-task-0</parent>"
       "<horde-alarm-methods>notify</horde-alarm-methods></task>",
       "Subject", "last-modification-date 2011-04-02T08:00:00Z\nsummary Taxes\n"},
      {"<note version='1.0'><uid>knotes-1</uid><creation-date>2010-03-01T08:00:00Z</creation-date>"
       "<last-modification-date>2010-03-02T08:00:00Z</last-modification-date><sensitivity>public</sensitivity>"
       "<summary>Ideas</summary><body>Buy milk</body><background-color>#ffff00</background-color>"
       "<foreground-color>#000000</foreground-color><knotes-richtext>false</knotes-richtext></note>",
       "Body", "last-modification-date 2010-03-02T08:00:00Z\nbody Buy milk\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    IMessagePtr b = ReadNew(c.document);
    std::string same = Write(b);
    EXPECT_EQ(XmllintErrors(same), "") << same;
    EXPECT_EQ(Lost(c.document, same), "") << same;

    SetWide(b, Tag(c.field), "changed here");
    ASSERT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string changed = Write(b);
    EXPECT_EQ(Lost(c.document, changed), c.lost) << changed;
    EXPECT_NE(changed.find(">changed here<"), std::string::npos) << changed;
    EXPECT_EQ(Lost(changed, Write(ReadNew(changed))), "");
  }
}

// Words and numbers of the value maps as other clients write them: any case, words of the
// format this client has no choice of its own for, and values it cannot hold (a colour outside
// its five, a priority between its three steps). Each reads as the nearest value here; after an
// edit of another field it goes back as written, also once more from a second machine that
// read that write; after a change of the field itself the map's own word is written.
TEST_F(KolabXml, MapValuesOfOtherClientsSurviveAnEditOfAnotherField) {
  struct Case {
    const char* kind;
    const char* element;  // another client's text of it
    const char* text;
    const char* field;
    const char* stored;   // what it reads as here
    LONG changedTo;       // the field then changed here ...
    const char* changed;  // ... is written as the map says
  } cases[] = {
      {"event", "sensitivity", "Private", "Sensitivity", "2", 0, "public"},
      {"event", "sensitivity", "CONFIDENTIAL", "Sensitivity", "3", 2, "private"},
      {"event", "show-time-as", "OutOfOffice", "BusyStatus", "3", 1, "tentative"},
      {"event", "show-time-as", "Free", "BusyStatus", "0", 2, "busy"},
      {"event", "color-label", "important", "AppointmentColor", "1", 7, "needs-preparation"},
      {"event", "color-label", "Phone-Call", "AppointmentColor", "10", 2, "business"},
      {"event", "color-label", "Red", "AppointmentColor", "1", 0, "none"},
      {"event", "color-label", "olive", "AppointmentColor", "7", 1, "important"},
      {"event", "color-label", "x-kde-purple", "AppointmentColor", "0", 8, "birthday"},
      {"task", "sensitivity", "Confidential", "Sensitivity", "3", 0, "public"},
      {"task", "status", "Completed", "TaskStatus", "2", 1, "in-progress"},
      {"task", "status", "Waiting-On-Someone-Else", "TaskStatus", "3", 4, "deferred"},
      {"task", "priority", "2", "Importance", "2", 1, "3"},
      {"task", "priority", "4", "Importance", "0", 2, "1"},
      {"task", "priority", " 4 ", "Importance", "0", 1, "3"},
      {"note", "background-color", "#ff0000", "NoteColor", "3", 0, "#c0e0ff"},
      {"note", "background-color", "#C0E0FF", "NoteColor", "0", 2, "#ffc0e0"},
      {"note", "background-color", "#FFFF00", "NoteColor", "3", 4, "#ffffff"},
      {"contact", "sensitivity", "Private", "Sensitivity", "2", 3, "confidential"},
      {"contact", "preferred-address", "Business", "PostalAddressId", "2", 1, "home"},
      {"contact", "gender", "Female", "Gender", "1", 2, "male"},
      {"contact", "gender", "unknown", "Gender", "0", 1, "female"},
  };
  std::vector<std::pair<std::string, std::string>> written;  // document, element
  std::string expected;
  for (const Case& c : cases) {
    const std::string document = std::string("<") + c.kind + " version='1.0'><uid>u-1</uid><summary>s</summary><" +
                                 c.element + ">" + c.text + "</" + c.element + "></" + c.kind + ">";
    SCOPED_TRACE(document);
    IMessagePtr b = ReadNew(document);
    EXPECT_EQ(Value(b, c.field), c.stored);

    // Another field changes here; a second machine reads that and writes it again.
    const char* other = std::string(c.kind) == "contact" ? "Title" : "Subject";
    SetWide(b, Tag(other), "edited here");
    ASSERT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string edited = Write(b);
    IMessagePtr second = ReadNew(edited);
    EXPECT_EQ(Value(second, c.field), c.stored);
    written.push_back({edited, c.element});
    written.push_back({Write(second), c.element});
    expected += "'" + std::string(c.text) + "'\n'" + c.text + "'\n";

    // The field itself changes here.
    SPropValue v{Tag(c.field), 0, {}};
    if (PROP_TYPE(v.ulPropTag) == PT_I2)
      v.Value.i = static_cast<short>(c.changedTo);
    else
      v.Value.l = c.changedTo;
    ASSERT_EQ(HrSetOneProp(b.GetMapiProp(), &v), S_OK);
    ASSERT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string changed = Write(b);
    EXPECT_EQ(Value(ReadNew(changed), c.field), std::to_string(c.changedTo));
    written.push_back({changed, c.element});
    expected += "'" + std::string(c.changed) + "'\n";
  }
  EXPECT_EQ(TextsRead(written), expected);
}

// Percent complete of another client, and as typed here, reaches the server as the nearest
// whole percent, and another client's value goes back as it came.
TEST_F(KolabXml, PercentCompleteKeepsItsValue) {
  std::vector<std::pair<std::string, std::string>> written;
  std::string expected;
  for (const char* percent : {"29", "57", "58"}) {
    IMessagePtr b = ReadNew(std::string("<task version='1.0'><summary>s</summary><completed>") + percent +
                            "</completed></task>");
    SetWide(b, Tag("Subject"), "edited here");
    ASSERT_EQ(b->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    written.push_back({Write(b), "completed"});
    expected += "'" + std::string(percent) + "'\n";
  }
  for (double typed : {0.29, 0.57, 0.58}) {
    IMessagePtr t = NewItem("IPM.Task");
    SPropValue v{Tag("PercentComplete"), 0, {}};
    v.Value.dbl = typed;
    ASSERT_EQ(HrSetOneProp(t.GetMapiProp(), &v), S_OK);
    std::string xml = Write(t);
    written.push_back({xml, "completed"});
    expected += "'" + std::to_string(std::lround(typed * 100)) + "'\n";
    LPSPropValue back = nullptr;
    ASSERT_EQ(HrGetOneProp(ReadNew(xml).GetMapiProp(), Tag("PercentComplete"), &back), S_OK);
    EXPECT_EQ(back->Value.dbl, typed);
    MAPIFreeBuffer(back);
  }
  EXPECT_EQ(TextsRead(written), expected);
}

// What nothing takes is kept within a bound: a part beyond it is left out, the rest kept.
TEST_F(KolabXml, KeptPartsAreBounded) {
  std::string big(70000, 'x');
  IMessagePtr b = ReadNew("<note version='1.0'><summary>s</summary><x-big>" + big + "</x-big><x-small>1</x-small></note>");
  std::string xml = Write(b);
  EXPECT_EQ(xml.find(big), std::string::npos);
  EXPECT_NE(xml.find("<x-small>1</x-small>"), std::string::npos) << xml;
  // A document read again without extensions leaves none behind.
  ASSERT_EQ(Read(b, "<note version='1.0'><summary>t</summary></note>"), 0);
  EXPECT_EQ(Write(b).find("x-small"), std::string::npos);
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

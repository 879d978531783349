// Groupware items on the whole road with other Kolab clients: documents in the shapes other
// clients write are appended to Cyrus with Python's imaplib, imported by the provider through
// dravix, listed and changed with arvolin-client, and the server's copy is read back with
// Python's email package and xml.etree. Items made here carry what other clients and mail
// programs expect, and mail with embedded items keeps them on every way out.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RoadWorld.h"
#include "servers/smtp/SmtpTestServer.h"
#include "support/XmlReadBack.h"

namespace client_test {
namespace {

using test_support::Etree;
using test_support::Lost;

// An item message as other Kolab clients write it.
std::string ItemMessage(const std::string& kind, const std::string& uid, const std::string& xml) {
  // Builds the raw message with CRLF line ends: a multipart/mixed body whose boundary is "kolab",
  // holding a plain text part and a part named kolab.xml that carries the XML unchanged. The
  // Subject is the uid, and both the X-Kolab-Type header and the attachment's content type end in
  // the kind, so "event" gives application/x-vnd.kolab.event. Any XML that contains the line
  // "--kolab" would end the part early.
  return "From: Ann Lee <ann@example.org>\r\nSubject: " + uid +
         "\r\nX-Kolab-Type: application/x-vnd.kolab." + kind +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"kolab\"\r\n\r\n--kolab\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nThis is a Kolab Groupware object.\r\n--kolab\r\n"
         "Content-Type: application/x-vnd.kolab." +
         kind + "; name=\"kolab.xml\"\r\nContent-Disposition: attachment; filename=\"kolab.xml\"\r\n\r\n" + xml +
         "\r\n--kolab--\r\n";
}

// An event with elements that only some clients write: an x-custom entry, an element in its own
// namespace, a KDE anchor inside the recurrence, an alarm block and attendee flags. The Lost check
// in ForeignItemsKeepEverythingButTheChangedField allows only the modification date and the
// location to differ, so each of these has to come back from the server as written.
const char kEvent[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<event version='1.0' xmlns:x='urn:example:x' x:origin='kde'>\n"
    " <product-id>KOrganizer 3.5.9, Kolab resource</product-id>\n"
    " <uid>KOrganizer-1234.567</uid>\n"
    " <creation-date>2030-06-01T08:00:00Z</creation-date>\n"
    " <last-modification-date>2030-06-02T09:30:00Z</last-modification-date>\n"
    " <summary>Budget</summary>\n"
    " <location>Room 4</location>\n"
    " <organizer><display-name>Boss</display-name><smtp-address>boss@example.org</smtp-address></organizer>\n"
    " <start-date>2030-06-26T09:00:00Z</start-date>\n"
    " <end-date>2030-06-26T10:00:00Z</end-date>\n"
    " <advanced-alarms><alarm type='display'><enabled>1</enabled></alarm></advanced-alarms>\n"
    " <attendee><display-name>Ann</display-name><smtp-address>ann@example.org</smtp-address>"
    "<status>accepted</status><request-response>false</request-response><invitation-sent>true</invitation-sent>"
    "<role>required</role></attendee>\n"
    " <attendee><display-name>Bob</display-name><smtp-address>bob@example.org</smtp-address>"
    "<status>tentative</status><request-response>true</request-response><role>optional</role></attendee>\n"
    " <recurrence cycle='weekly'><interval>1</interval><day>wednesday</day><range type='number'>5</range>"
    "<x-kde-anchor>1</x-kde-anchor></recurrence>\n"
    " <x-custom app='KORGANIZER' name='X-Foo' value='bar'/>\n"
    " <x:extra>namespaced</x:extra>\n"
    "</event>\n";

// A contact with values outside the common set: a phone of type x-satellite, an address carrying
// x-kde-type, coordinates, a non-ASCII locality and an x-custom entry. Its full name "Ann Lee" is
// what the listing has to show, and its job title is the one field the test changes.
const char kContact[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<contact version='1.0'><product-id>KAddressBook 3.3, Kolab resource</product-id><uid>KAB-1</uid>"
    "<last-modification-date>2030-01-02T10:00:00Z</last-modification-date>"
    "<name><given-name>Ann</given-name><last-name>Lee</last-name><full-name>Ann Lee</full-name></name>"
    "<job-title>Engineer</job-title>"
    "<phone><type>mobile</type><number>+49 170 1</number></phone>"
    "<phone><type>x-satellite</type><number>+881 1</number></phone>"
    "<address><type>business</type><street>Ring 1</street><locality>Köln</locality><x-kde-type>4</x-kde-type>"
    "</address>"
    "<email><display-name>Ann</display-name><smtp-address>ann@example.org</smtp-address></email>"
    "<latitude>50.94</latitude><longitude>6.96</longitude>"
    "<x-custom app='KADDRESSBOOK' name='X-IMAddress' value='ann@jabber.example.org'/></contact>\n";

// A task in the shape one other client writes: a parent uid, a percent value in completed, a
// priority and an element specific to that client. The test changes only the share done, so
// completed goes from 50 to 75 while due-date has to stay.
const char kTask[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<task version='1.0'><product-id>Horde::Kolab</product-id><uid>horde-task-1</uid>"
    "<last-modification-date>2030-04-02T08:00:00Z</last-modification-date><summary>Taxes</summary>"
    "<organizer><display-name>Boss</display-name><smtp-address>boss@example.org</smtp-address></organizer>"
    "<attendee><display-name>Ann</display-name><smtp-address>ann@example.org</smtp-address>"
    "<request-response>false</request-response><role>required</role></attendee>"
    "<due-date>2030-04-15T15:00:00Z</due-date><priority>1</priority><completed>50</completed>"
    "<status>in-progress</status><parent>horde-task-0</parent>"
    "<horde-alarm-methods>notify</horde-alarm-methods></task>\n";

// Another client's items whose people are named in other scripts: an organizer with an
// address in a Cyrillic domain, attendees in Cyrillic and Japanese (and one whose name the
// 8-bit code page holds), a contact whose e-mail entries carry Cyrillic names.
const char kPeopleEvent[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<event version='1.0'><product-id>KOrganizer 3.5.9, Kolab resource</product-id><uid>KOrganizer-people-1</uid>"
    "<last-modification-date>2030-06-02T09:30:00Z</last-modification-date><summary>Review</summary>"
    "<location>Room 4</location>"
    "<organizer><display-name>Ольга Орлова</display-name><smtp-address>организатор@пример.рф</smtp-address>"
    "</organizer>"
    "<start-date>2030-06-26T09:00:00Z</start-date><end-date>2030-06-26T10:00:00Z</end-date>"
    "<attendee><display-name>Борис Петров</display-name><smtp-address>boris@example.org</smtp-address>"
    "<status>accepted</status><request-response>false</request-response><role>required</role></attendee>"
    "<attendee><display-name>山田 太郎</display-name><smtp-address>taro@example.jp</smtp-address>"
    "<status>tentative</status><request-response>true</request-response><role>required</role></attendee>"
    "<attendee><display-name>Jörg Müller</display-name><smtp-address>joerg@example.de</smtp-address>"
    "<status>none</status><request-response>true</request-response><role>optional</role></attendee>"
    "</event>\n";

// The task carries the same organizer as the event and one Japanese attendee. Its location "Room
// 4" is the field that the edit in PeopleNamedInAnyScriptKeepTheirNames replaces, so any other
// loss shows up in the Lost output.
const char kPeopleTask[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<task version='1.0'><product-id>Horde::Kolab</product-id><uid>horde-people-1</uid>"
    "<last-modification-date>2030-04-02T08:00:00Z</last-modification-date><summary>Report</summary>"
    "<location>Room 4</location>"
    "<organizer><display-name>Ольга Орлова</display-name><smtp-address>организатор@пример.рф</smtp-address>"
    "</organizer>"
    "<attendee><display-name>山田 太郎</display-name><smtp-address>taro@example.jp</smtp-address>"
    "<request-response>false</request-response><role>required</role></attendee>"
    "<due-date>2030-04-15T15:00:00Z</due-date><status>in-progress</status></task>\n";

// The two e-mail entries differ only in display name and address. The second display name holds
// parentheses, which MailToPeopleNamesThemInTheirOwnScript expects Python's email package to read
// back as a quoted name.
const char kPeopleContact[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<contact version='1.0'><product-id>KAddressBook 3.3, Kolab resource</product-id><uid>KAB-people-1</uid>"
    "<last-modification-date>2030-01-02T10:00:00Z</last-modification-date>"
    "<name><given-name>Борис</given-name><last-name>Петров</last-name><full-name>Борис Петров</full-name></name>"
    "<job-title>Инженер</job-title>"
    "<email><display-name>Борис Петров</display-name><smtp-address>boris@example.org</smtp-address></email>"
    "<email><display-name>Борис (дома)</display-name><smtp-address>boris@home.example.org</smtp-address></email>"
    "</contact>\n";

// Adds profile, item and SMTP helpers to RoadWorld. SendingDesk fills smtp_ and alice_, and the
// tests that send mail read both members only after calling it.
class KolabRoadTest : public RoadWorld {
 protected:
  // A profile whose account has a sender address and name.
  void AddAlice(const std::string& profile, const CyrusAccount& alice, const std::vector<std::string>& more = {}) {
    std::vector<std::string> all = {"0x6611001E=alice@example.org", "0x6610001E=Alice Lee"};
    all.insert(all.end(), more.begin(), more.end());
    AddAccount(profile, alice, all);
  }
  // Another client's item appended to a server folder.
  void Append(const CyrusAccount& account, const std::string& folder, const std::string& kind, const std::string& uid,
              const std::string& xml) {
    // The file name comes from the uid, so two appends in one test need different uids, or the
    // second would overwrite the first file before Peer reads it.
    std::string path = File(uid + ".eml");
    // The ofstream is a temporary, so it flushes and closes at the end of this statement, before
    // Peer opens the path on the next line.
    std::ofstream(path, std::ios::binary) << ItemMessage(kind, uid, xml);
    // The peer appends the file to the named server folder directly, so the client here learns of
    // the item only at its next session.
    Peer(account, {"append", folder, path});
  }
  // alice's profile "Desk", sending through aiosmtpd, after its first logon.
  void SendingDesk() {
    std::string error;
    // The SMTP server has to be running before the profile below points at its host. If it does
    // not start, the fatal assertion returns from this helper, and the callers catch that with
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(smtp_.start({}, &error)) << error;
    alice_ = cyrus_->addUser("alice");
    // Besides the sender settings, this profile gets the SMTP host and one more flag, so submit
    // commands in later sessions reach smtp_.
    AddAlice("Desk", alice_, {"0x6706001E=" + smtp_.host(), "0x67070003=1"});
    // A session with no commands only logs on, so the first logon is done before the test appends
    // or sends anything.
    ASSERT_EQ(Session("Desk", {}).status, 0);
  }
  // The newest item document of a server folder, with its message's From and text lines.
  struct Document {
    // xml is the document file that Peer wrote. header is Peer's printed output, which the tests
    // search for "From: " and "Text: " lines.
    std::string xml, header;
  };
  // Returns the newest item document in the folder, as the comment on Document says, so tests call
  // it after the change they want to inspect.
  Document ServerDocument(const CyrusAccount& account, const std::string& folder) {
    std::string path = File("read-back.xml");
    // The old read-back file is removed first. If Peer writes no document, Read then cannot return
    // the one left over from an earlier call as if it were the current one.
    std::filesystem::remove(path);
    Document d;
    d.header = Peer(account, {"document", folder, path});
    d.xml = Read(path);
    return d;
  }

  // Stays unstarted unless SendingDesk runs. messageCount and message(n), numbered from 1, give
  // what it has received.
  arvolin::testing::SmtpTestServer smtp_;
  // Is set only by SendingDesk. Tests that do not call SendingDesk make their own local account.
  CyrusAccount alice_;
};

// Documents of other clients keep, through an import, a change made with the client and the
// write back, every field and element but the changed field; the contact is listed by its
// full name, the items keep their modification dates until they change, and the written message
// is from the account and says what it is.
TEST_F(KolabRoadTest, ForeignItemsKeepEverythingButTheChangedField) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  // This logon runs before the appends, so the three items reach the client as changes made
  // elsewhere and not as part of a first import.
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Append(alice, "INBOX.Calendar", "event", "KOrganizer-1234.567", kEvent);
  Append(alice, "INBOX.Contacts", "contact", "KAB-1", kContact);
  Append(alice, "INBOX.Tasks", "task", "horde-task-1", kTask);
  const Lines looks = {"ls Calendar", "ls Contacts", "ls Tasks"};
  // The listing runs twice. The first run only has to succeed, and the assertions use the result
  // of the second run.
  ASSERT_EQ(Session("Desk", looks).status, 0);
  Result listed = Session("Desk", looks);
  ASSERT_EQ(listed.status, 0) << listed.all();
  // The contact counts as listed only if its full name appears. "Ann Lee" is also in the item's
  // From header, but listed.out holds only the client's output.
  EXPECT_TRUE(Has(listed.out, "Ann Lee")) << listed.out;

  // Items maps each quoted subject to the requested fields, which is why lookups use keys like
  // "\"Budget\"". The modification date has to equal the one in kEvent, since nothing has changed
  // the item here yet.
  auto calendar = Items("Desk", "Calendar", {"Subject", "LastModificationTime", "Location"});
  ASSERT_EQ(calendar.size(), 1u);
  EXPECT_EQ(calendar["\"Budget\""]["LastModificationTime"], "2030-06-02T09:30:00Z");
  auto contacts = Items("Desk", "Contacts", {"Subject", "DisplayName", "LastModificationTime"});
  ASSERT_EQ(contacts.size(), 1u) << listed.out;
  EXPECT_EQ(contacts["\"Ann Lee\""]["DisplayName"], "\"Ann Lee\"");
  EXPECT_EQ(contacts["\"Ann Lee\""]["LastModificationTime"], "2030-01-02T10:00:00Z");

  // The contact is addressed by position 1 and the others by subject. The task's share 0.75 has to
  // reach the server as completed 75.
  Result changed = Session("Desk", {"set Calendar Budget \"Location=Room 5\"", "set Contacts 1 Title=Lead",
                                    "set Tasks Taxes PercentComplete=0.75"});
  ASSERT_EQ(changed.status, 0) << changed.all();

  // Each folder pairs the document another client wrote with the lines that Lost has to report.
  // Those lines list the elements whose text changed or disappeared: the modification date and the
  // edited field, and nothing else.
  struct Check {
    const char* folder;
    const char* original;
    const char* lost;
    const char* now;  // an xml.etree expression on the new document, printed
  } checks[] = {
      {"INBOX.Calendar", kEvent, "last-modification-date 2030-06-02T09:30:00Z\nlocation Room 4\n",
       "root.findtext('location')"},
      {"INBOX.Contacts", kContact, "last-modification-date 2030-01-02T10:00:00Z\njob-title Engineer\n",
       "root.findtext('job-title')"},
      {"INBOX.Tasks", kTask, "last-modification-date 2030-04-02T08:00:00Z\ncompleted 50\n",
       "root.findtext('completed') + ' ' + root.findtext('due-date')"},
  };
  // now[i] goes with checks[i]: the printed result of that row's etree expression. For the task,
  // "75 2030-04-15T15:00:00Z" shows the new share of work next to a due date that was kept.
  const char* now[] = {"Room 5\n", "Lead\n", "75 2030-04-15T15:00:00Z\n"};
  for (size_t i = 0; i < std::size(checks); ++i) {
    SCOPED_TRACE(checks[i].folder);
    // ServerDocument overwrites the same read-back file on every pass, so each row reads its own
    // folder's newest document.
    Document d = ServerDocument(alice, checks[i].folder);
    EXPECT_EQ(Lost(checks[i].original, d.xml), checks[i].lost) << d.xml;
    EXPECT_EQ(Etree(d.xml, std::string("print(") + checks[i].now + ")\n"), now[i]) << d.xml;
    // The rewritten message carries the account's sender name and address from AddAlice, not the
    // "Ann Lee" From of the message the other client appended.
    EXPECT_TRUE(Has(d.header, "From: Alice Lee <alice@example.org>\n")) << d.header;
    EXPECT_TRUE(Has(d.header, "Text: This is a Kolab groupware item")) << d.header;
    // One message per folder means the write-back replaced the other client's message and did not
    // add a second copy next to it.
    EXPECT_EQ(SplitLines(Peer(alice, {"messages", checks[i].folder})).size(), 1u);
  }
}

// Values of the value maps as other clients write them (in any case, words this client has no
// choice of its own for, values it cannot hold) and percent complete, on the whole road: an
// edit of another field here sends them back as written, a change of the field itself as the
// map words it, and a second machine reads each as the same value; percent complete typed here
// reaches the server as the nearest whole percent.
TEST_F(KolabRoadTest, ValuesOfOtherClientsSurviveAnEditOfAnotherField) {
  // Desk and Laptop are two profiles on the same account, so anything Laptop reads can only have
  // come through the server.
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  auto item = [&](const std::string& folder, const std::string& kind, const std::string& summary,
                  const std::string& elements) {
    // The uid takes the summary's first word. "Red note" gives other-note-Red. For "Offsite", find
    // returns npos, so substr keeps the whole summary and the uid is other-event-Offsite.
    const std::string uid = "other-" + kind + "-" + summary.substr(0, summary.find(' '));
    Append(alice, folder, kind, uid,
           "<?xml version='1.0' encoding='UTF-8'?>\n<" + kind + " version='1.0'><product-id>Other</product-id><uid>" +
               uid + "</uid><summary>" + summary + "</summary>" + elements +
               (kind == "event" ? "<start-date>2031-05-06T08:00:00Z</start-date><end-date>2031-05-06T09:00:00Z"
                                  "</end-date>"
                                : "") +
               "</" + kind + ">\n");
  };
  // Offsite's values are mixed-case words that another client wrote. It is edited only in its
  // location, so all three have to come back from the server unchanged.
  item("INBOX.Calendar", "event", "Offsite",
       "<sensitivity>Private</sensitivity><show-time-as>OutOfOffice</show-time-as><color-label>important</color-label>");
  // Review's values are changed here through the map. Its show-time-as is not edited, so "Free"
  // has to stay as written.
  item("INBOX.Calendar", "event", "Review",
       "<sensitivity>CONFIDENTIAL</sensitivity><show-time-as>Free</show-time-as><color-label>Red</color-label>");
  // Taxes keeps completed 29 while only its location changes. The laptop has to read this as
  // PercentComplete 0.29.
  item("INBOX.Tasks", "task", "Taxes",
       "<sensitivity>Confidential</sensitivity><status>Completed</status><priority>2</priority>"
       "<completed>29</completed>");
  // Report's importance is set here. The server expectation below shows priority 4 becoming '1',
  // while completed 58 is kept.
  item("INBOX.Tasks", "task", "Report", "<status>In-Progress</status><priority>4</priority><completed>58</completed>");
  // The red note's color is not edited. The laptop expects NoteColor 3 for it, which the comment
  // there calls none of the five.
  item("INBOX.Notes", "note", "Red note", "<background-color>#ff0000</background-color>");
  // The blue note's color is uppercase hex from the other client. Setting NoteColor=2 has to
  // replace it with '#ffc0e0'.
  item("INBOX.Notes", "note", "Blue note", "<background-color>#C0E0FF</background-color>");
  const Lines looks = {"ls Calendar", "ls Tasks", "ls Notes"};
  ASSERT_EQ(Session("Desk", looks).status, 0);
  // One session makes every edit and creates the two typed tasks. Typed29 and Typed57 check that
  // typed shares round to whole percents: 0.29 gives '29' and 0.57 gives '57'.
  Result edited = Session("Desk", {"set Calendar Offsite \"Location=Room 5\"",
                                   "set Calendar Review Sensitivity=2 AppointmentColor=7",
                                   "set Tasks Taxes Location=Home", "set Tasks Report Importance=2",
                                   "set Notes \"Red note\" \"Body=edited here\"",
                                   "set Notes \"Blue note\" NoteColor=2",
                                   "new task Tasks Subject=Typed29 PercentComplete=0.29",
                                   "new task Tasks Subject=Typed57 PercentComplete=0.57"});
  ASSERT_EQ(edited.status, 0) << edited.all();

  // The server's documents, read with Python's XML parser.
  auto server = [&](const std::string& folder, const Lines& paths) {
    // The Peer command "paths" takes the folder and then the element names to print for each
    // document, one line per item starting with its summary.
    Lines args = {"paths", folder};
    args.insert(args.end(), paths.begin(), paths.end());
    Lines lines = SplitLines(Peer(alice, args));
    // The lines are sorted so that the checks do not depend on the order of messages in the
    // folder. The expected Lines are written in sorted order as well.
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Offsite keeps the other client's words and case and gains only its new location. Review's
  // edited fields come back as the map words them: Sensitivity 2 as 'private' and AppointmentColor
  // 7 as 'needs-preparation'.
  EXPECT_EQ(server("INBOX.Calendar", {"sensitivity", "show-time-as", "color-label", "location"}),
            (Lines{"Offsite | sensitivity='Private' | show-time-as='OutOfOffice' | color-label='important' | "
                   "location='Room 5'",
                   "Review | sensitivity='private' | show-time-as='Free' | color-label='needs-preparation' | "
                   "location=None"}));
  // The typed tasks have no status or priority, since none was set for them. The imported ones
  // keep their status words exactly, such as 'In-Progress' with its capitals.
  EXPECT_EQ(server("INBOX.Tasks", {"status", "priority", "completed", "location"}),
            (Lines{"Report | status='In-Progress' | priority='1' | completed='58' | location=None",
                   "Taxes | status='Completed' | priority='2' | completed='29' | location='Home'",
                   "Typed29 | status=None | priority=None | completed='29' | location=None",
                   "Typed57 | status=None | priority=None | completed='57' | location=None"}));
  // The note whose color was not edited keeps '#ff0000', while the blue one now holds the color
  // that the map gives for NoteColor 2.
  EXPECT_EQ(server("INBOX.Notes", {"background-color", "body"}),
            (Lines{"Blue note | background-color='#ffc0e0' | body=None",
                   "Red note | background-color='#ff0000' | body='edited here'"}));

  // The second machine reads each as this one holds it.
  ASSERT_EQ(Session("Laptop", looks).status, 0);
  // As with Desk, the laptop lists twice before anything is read from it.
  ASSERT_EQ(Session("Laptop", looks).status, 0);
  // Items prints numeric fields as "decimal (0xhex)", so the expected values below read like "2
  // (0x2)".
  const std::vector<std::string> calendar = {"Subject", "Sensitivity", "BusyStatus", "AppointmentColor"};
  auto laptop = Items("Laptop", "Calendar", calendar);
  // Offsite's words have to read on the laptop as the same numbers Desk holds. The last check on
  // this block compares the laptop's calendar with Desk's as a whole.
  EXPECT_EQ(laptop["\"Offsite\""],
            (std::map<std::string, std::string>{{"Subject", "\"Offsite\""}, {"Sensitivity", "2 (0x2)"},
                                                {"BusyStatus", "3 (0x3)"}, {"AppointmentColor", "1 (0x1)"}}));
  EXPECT_EQ(laptop["\"Review\""]["AppointmentColor"], "7 (0x7)");
  // Comparing the whole maps also covers Review, whose only explicit check here is
  // AppointmentColor 7.
  EXPECT_EQ(laptop, Items("Desk", "Calendar", calendar));
  const std::vector<std::string> tasks = {"Subject", "Sensitivity", "TaskStatus", "Importance", "PercentComplete"};
  auto laptopTasks = Items("Laptop", "Tasks", tasks);
  auto deskTasks = Items("Desk", "Tasks", tasks);
  // Taxes shows its other client's completed 29 as the share 0.29, and its status and importance
  // as numbers that have to match Desk's.
  EXPECT_EQ(laptopTasks["\"Taxes\""],
            (std::map<std::string, std::string>{{"Subject", "\"Taxes\""}, {"Sensitivity", "3 (0x3)"},
                                                {"TaskStatus", "2 (0x2)"}, {"Importance", "2 (0x2)"},
                                                {"PercentComplete", "0.29"}}));
  EXPECT_EQ(laptopTasks["\"Taxes\""], deskTasks["\"Taxes\""]);
  // Report's completed 58 reads as 0.58 on the laptop.
  EXPECT_EQ(laptopTasks["\"Report\""]["PercentComplete"], "0.58");
  EXPECT_EQ(laptopTasks["\"Report\""], deskTasks["\"Report\""]);
  // Typed values come back as typed: 0.29 was stored as 29 and reads back as 0.29.
  EXPECT_EQ(laptopTasks["\"Typed29\""]["PercentComplete"], "0.29");
  EXPECT_EQ(laptopTasks["\"Typed57\""]["PercentComplete"], "0.57");
  const std::vector<std::string> notes = {"Subject", "NoteColor"};
  auto laptopNotes = Items("Laptop", "Notes", notes);
  EXPECT_EQ(laptopNotes["\"Red note\""]["NoteColor"], "3 (0x3)");  // none of the five: yellow
  EXPECT_EQ(laptopNotes["\"Blue note\""]["NoteColor"], "2 (0x2)");
  EXPECT_EQ(laptopNotes, Items("Desk", "Notes", notes));

  // An edit on the second machine keeps the first client's words as well.
  Result again = Session("Laptop", {"ls Calendar", "set Calendar Offsite \"Location=Room 6\""});
  ASSERT_EQ(again.status, 0) << again.all();
  // After sorting, "Offsite" comes before "Review", so front() is always the Offsite line.
  EXPECT_EQ(server("INBOX.Calendar", {"sensitivity", "show-time-as", "color-label", "location"}).front(),
            "Offsite | sensitivity='Private' | show-time-as='OutOfOffice' | color-label='important' | "
            "location='Room 6'");
}

// What the client makes carries what other clients need: a task's due time, and an
// appointment's global object ID, the same on a second machine and in a copy.
TEST_F(KolabRoadTest, ItemsMadeHereCarryTheirDueTimeAndTheirMeetingId) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  // The copy into Archive happens in the same session, after mkdir with --class IPF.Appointment
  // made Archive a calendar folder.
  Result made = Session("Desk", {"new appointment Calendar Subject=Meet CalStart=2031-03-04T09:00Z "
                                 "CalEnd=2031-03-04T10:00Z",
                                 "new task Tasks Subject=Report TaskDueDate=2031-09-30T12:00Z",
                                 "mkdir Archive --class IPF.Appointment", "copy Calendar Meet Archive"});
  ASSERT_EQ(made.status, 0) << made.all();

  Document task = ServerDocument(alice, "INBOX.Tasks");
  // The due time typed as 2031-09-30T12:00Z has to appear on the server with seconds, as
  // 2031-09-30T12:00:00Z.
  EXPECT_EQ(Etree(task.xml, "print(root.findtext('due-date'))\n"), "2031-09-30T12:00:00Z\n") << task.xml;
  Document event = ServerDocument(alice, "INBOX.Calendar");
  std::string meeting = Etree(event.xml, "print(root.findtext('x-meeting-uid'))\n");
  // rfind with position 0 is a starts-with test: it returns 0 only if the meeting uid begins with
  // this fixed hex text.
  EXPECT_EQ(meeting.rfind("040000008200E00074C5B7101A82E008", 0), 0u) << event.xml;

  ASSERT_EQ(Session("Laptop", {"ls Calendar"}).status, 0);
  // Items is read only after the second listing session, as in the tests above.
  ASSERT_EQ(Session("Laptop", {"ls Calendar"}).status, 0);
  const std::vector<std::string> names = {"Subject", "GlobalObjectId", "CleanGlobalObjectId"};
  auto desk = Items("Desk", "Calendar", names);
  ASSERT_EQ(desk.size(), 1u);
  // The client's CleanGlobalObjectId has to begin with the same fixed text as the server's
  // x-meeting-uid.
  EXPECT_EQ(desk["\"Meet\""]["CleanGlobalObjectId"].rfind("040000008200E00074C5B7101A82E008", 0), 0u);
  // Both ids have to be equal on the laptop and in the Archive copy, because the whole maps are
  // compared with Desk's.
  EXPECT_EQ(Items("Laptop", "Calendar", names), desk);
  EXPECT_EQ(Items("Desk", "Archive", names), desk);
}

// A mail that holds an appointment leaves with it, to the server as to an SMTP recipient.
TEST_F(KolabRoadTest, EmbeddedItemsLeaveWithTheirMail) {
  // If SendingDesk fails, ASSERT_NO_FATAL_FAILURE stops the test here, before smtp_ or alice_ are
  // used.
  ASSERT_NO_FATAL_FAILURE(SendingDesk());
  CyrusAccount& alice = alice_;
  arvolin::testing::SmtpTestServer& smtp = smtp_;
  const std::string event =
      "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>e-7</uid><summary>Review</summary>"
      "<start-date>2031-05-06T08:00:00Z</start-date><end-date>2031-05-06T09:00:00Z</end-date></event>\n";
  // The mail forwards an item message as a message/rfc822 part between "outer" boundaries, so the
  // event sits two MIME levels down.
  std::ofstream(File("fwd.eml"), std::ios::binary)
      << "From: Ann Lee <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: Fwd: review\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
         "Content-Type: text/plain\r\n\r\nThe review, see the item.\r\n--outer\r\n"
         "Content-Type: message/rfc822\r\n\r\n"
      << ItemMessage("event", "e-7", event) << "\r\n--outer--\r\n";
  Peer(alice, {"append", "INBOX.Inbox", File("fwd.eml")});
  // This logon brings the forwarded mail in. The next session lists again before copying and
  // submitting it.
  ASSERT_EQ(Session("Desk", {"ls Inbox"}).status, 0);
  // One session copies the mail to Drafts, which writes it back to the server, and submits it,
  // which sends it over SMTP. Those are the two ways out checked below.
  Result sent = Session("Desk", {"ls Inbox", "copy Inbox \"Fwd: review\" Drafts", "submit Inbox \"Fwd: review\""});
  ASSERT_EQ(sent.status, 0) << sent.all();

  std::string drafts = Peer(alice, {"messages", "INBOX.Drafts"});
  EXPECT_TRUE(Has(drafts, "Fwd: review")) << drafts;
  // The peer's listing of Drafts has to name the nested part as a Kolab event with its file name,
  // so the draft's copy keeps the embedded item.
  EXPECT_TRUE(Has(drafts, "application/x-vnd.kolab.event;event.xml")) << drafts;
  // Exactly one message reached SMTP, which is what makes message(1) the submitted mail.
  ASSERT_EQ(smtp.messageCount(), 1);
  // The sent mail has to carry both the Kolab content type and the event's summary, so the item
  // left with the mail and not only as a reference to it.
  std::string mailed = smtp.message(1);
  EXPECT_TRUE(Has(mailed, "application/x-vnd.kolab.event")) << mailed;
  EXPECT_TRUE(Has(mailed, "<summary>Review</summary>")) << mailed;
}

// A meeting request sent from an appointment that came from the server, whose organizer is one of
// its attendees: each reader of what was sent (python-icalendar, libical) sees the organizer
// as the chair and every other attendee invited once.
TEST_F(KolabRoadTest, ARequestFromASynchronisedAppointmentInvitesItsAttendees) {
  ASSERT_NO_FATAL_FAILURE(SendingDesk());
  CyrusAccount& alice = alice_;
  arvolin::testing::SmtpTestServer& smtp = smtp_;
  // Every attendee is written with status none and role required, so the roles and answers checked
  // below come from the client and not from the document.
  auto attendee = [](const std::string& name, const std::string& address) {
    return "<attendee><display-name>" + name + "</display-name><smtp-address>" + address +
           "</smtp-address><status>none</status><role>required</role></attendee>";
  };
  // The organizer, Alice, is also the first attendee, which is the case this test checks: she has
  // to show once, as chair.
  Append(alice, "INBOX.Calendar", "event", "e-9",
         "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>e-9</uid><summary>Budget</summary>"
         "<organizer><display-name>Alice Lee</display-name><smtp-address>alice@example.org</smtp-address>"
         "</organizer>" +
             attendee("Alice Lee", "alice@example.org") + attendee("Bob", "bob@example.org") +
             attendee("Carl", "carl@example.org") +
             "<start-date>2031-05-06T08:00:00Z</start-date><end-date>2031-05-06T09:00:00Z</end-date></event>\n");
  ASSERT_EQ(Session("Desk", {"ls Calendar"}).status, 0);
  // The appointment is copied to Drafts and turned into a meeting request by setting its message
  // class there. The copy then is what gets submitted.
  Result sent = Session("Desk", {"ls Calendar", "copy Calendar Budget Drafts",
                                 "set Drafts Budget PR_MESSAGE_CLASS=IPM.Schedule.Meeting.Request",
                                 "submit Drafts Budget"});
  ASSERT_EQ(sent.status, 0) << sent.all();
  ASSERT_EQ(smtp.messageCount(), 1);
  // The sent message is saved as a file so that the Python peer can read the calendar in it.
  std::ofstream(File("request.eml"), std::ios::binary) << smtp.message(1);

  // The peer, using python-icalendar, prints the method, the organizer and one line per attendee.
  // Alice appears once, as CHAIR and ACCEPTED, and Bob and Carl each appear once with RSVP TRUE. A
  // "-" stands for a parameter that is absent.
  EXPECT_EQ(Peer(alice, {"file-calendar", File("request.eml"), File("request.ics")}),
            "method: REQUEST\n"
            "organizer: alice@example.org\n"
            "attendee: alice@example.org role=CHAIR partstat=ACCEPTED rsvp=-\n"
            "attendee: bob@example.org role=- partstat=- rsvp=TRUE\n"
            "attendee: carl@example.org role=- partstat=- rsvp=TRUE\n");

  const std::string text = Read(File("request.ics"));
  // libical parses the .ics file that the peer wrote. A null result means the text could not be
  // parsed at all.
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  ASSERT_TRUE(calendar) << text;
  EXPECT_EQ(icalcomponent_count_errors(calendar), 0) << text;
  EXPECT_EQ(icalcomponent_get_method(calendar), ICAL_METHOD_REQUEST);
  icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
  std::string seen;
  // The event or the organizer may be missing, so both lookups are checked for null before use,
  // and a missing organizer leaves seen without that line.
  if (icalproperty* organizer = event ? icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY) : nullptr)
    seen += std::string("organizer ") + icalproperty_get_organizer(organizer) + "\n";
  for (icalproperty* p = event ? icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY) : nullptr; p;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
    icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER);
    // Only the role CHAIR is marked, so required and optional attendees print alike. A missing
    // ROLE parameter counts as not chair.
    seen += std::string("attendee ") + icalproperty_get_attendee(p) +
            (role && icalparameter_get_role(role) == ICAL_ROLE_CHAIR ? " chair" : "") + "\n";
  }
  // The strings returned by the libical getters belong to the parsed component, so they are copied
  // into seen before it is freed.
  icalcomponent_free(calendar);
  EXPECT_EQ(seen,
            "organizer MAILTO:alice@example.org\nattendee MAILTO:alice@example.org chair\n"
            "attendee MAILTO:bob@example.org\nattendee MAILTO:carl@example.org\n")
      << text;
}


// All-day appointments on and around both clock changes of a year, in a zone east of UTC and
// in one west of it whose clocks change at midnight: made here, and written by another client
// and edited here, the server holds their first and last days; here and on a second machine
// they begin and end at the local midnights of those days.
TEST_F(KolabRoadTest, AllDayAppointmentsKeepTheirDaysAcrossClockChanges) {
  // first and last are the appointment's days, next is the day after last, and start and end are
  // the expected client times. As an example, Berlin's 2031-03-30 starts at 23:00Z on the 29th,
  // which is midnight at UTC+1, and ends at 22:00Z on the 30th, midnight at UTC+2, so that day is
  // 23 hours long.
  struct Case {
    const char* first;
    const char* last;
    const char* next;   // the day after the last: where the client's end lies
    const char* start;  // the local midnights, in UTC
    const char* end;
  };
  // Each zone uses its own server user and its own pair of profiles, so the zones' calendars never
  // mix.
  struct Zone {
    const char* name;
    const char* user;
    std::vector<Case> cases;
  } zones[] = {
      {"Europe/Berlin",
       "alice",
       {{"2031-03-29", "2031-03-29", "2031-03-30", "2031-03-28T23:00:00Z", "2031-03-29T23:00:00Z"},
        {"2031-03-30", "2031-03-30", "2031-03-31", "2031-03-29T23:00:00Z", "2031-03-30T22:00:00Z"},
        {"2031-03-31", "2031-03-31", "2031-04-01", "2031-03-30T22:00:00Z", "2031-03-31T22:00:00Z"},
        {"2031-03-28", "2031-03-30", "2031-03-31", "2031-03-27T23:00:00Z", "2031-03-30T22:00:00Z"},
        {"2031-10-25", "2031-10-25", "2031-10-26", "2031-10-24T22:00:00Z", "2031-10-25T22:00:00Z"},
        {"2031-10-26", "2031-10-26", "2031-10-27", "2031-10-25T22:00:00Z", "2031-10-26T23:00:00Z"},
        {"2031-10-27", "2031-10-27", "2031-10-28", "2031-10-26T23:00:00Z", "2031-10-27T23:00:00Z"},
        {"2031-10-24", "2031-10-26", "2031-10-27", "2031-10-23T22:00:00Z", "2031-10-26T23:00:00Z"}}},
      // Midnight is skipped in March (the day begins at 01:00) and comes twice in November
      // (the day begins at the first).
      {"America/Havana",
       "bob",
       {{"2031-03-08", "2031-03-08", "2031-03-09", "2031-03-08T05:00:00Z", "2031-03-09T05:00:00Z"},
        {"2031-03-09", "2031-03-09", "2031-03-10", "2031-03-09T05:00:00Z", "2031-03-10T04:00:00Z"},
        {"2031-03-10", "2031-03-10", "2031-03-11", "2031-03-10T04:00:00Z", "2031-03-11T04:00:00Z"},
        {"2031-03-07", "2031-03-09", "2031-03-10", "2031-03-07T05:00:00Z", "2031-03-10T04:00:00Z"},
        {"2031-11-01", "2031-11-01", "2031-11-02", "2031-11-01T04:00:00Z", "2031-11-02T04:00:00Z"},
        {"2031-11-02", "2031-11-02", "2031-11-03", "2031-11-02T04:00:00Z", "2031-11-03T05:00:00Z"},
        {"2031-11-03", "2031-11-03", "2031-11-04", "2031-11-03T05:00:00Z", "2031-11-04T05:00:00Z"},
        {"2031-10-31", "2031-11-02", "2031-11-03", "2031-10-31T04:00:00Z", "2031-11-03T05:00:00Z"}}},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.name);
    // TZ is set before this zone's profiles and sessions, so every local midnight below is
    // computed in that zone.
    env_["TZ"] = zone.name;
    CyrusAccount account = cyrus_->addUser(zone.user);
    const std::string desk = std::string("Desk-") + zone.user, laptop = std::string("Laptop-") + zone.user;
    // AddAlice is reused for the second user, so bob's profiles carry the same sender settings as
    // alice's.
    AddAlice(desk, account);
    AddAlice(laptop, account);
    ASSERT_EQ(Session(desk, {}).status, 0);
    Lines made, edits;
    std::set<std::string> wanted;  // the server's lines: summary, start-date, end-date
    std::map<std::string, const Case*> bySubject;
    // Each case produces one appointment made here and one written by another client. Both carry
    // the days in their subject, such as "here 2031-03-28 2031-03-30".
    for (const Case& c : zone.cases) {
      const std::string days = std::string(c.first) + " " + c.last;
      // The client takes an all-day end as the start of the day after the last day, so CalEnd is
      // c.next. For 2031-03-28 to 2031-03-30, CalEnd is 2031-03-31.
      made.push_back("new appointment Calendar \"Subject=here " + days + "\" CalStart=" + c.first + " CalEnd=" + c.next +
                     " AllDayEvent=yes");
      // The other client's document gives the last day itself as end-date, not the day after it.
      Append(account, "INBOX.Calendar", "event", std::string("there-") + c.first + "-" + c.last,
             "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>there-" + std::string(c.first) + "-" +
                 c.last + "</uid><summary>there " + days + "</summary><start-date>" + c.first +
                 "</start-date><end-date>" + c.last + "</end-date></event>\n");
      // The other client's items are changed only in location, so their dates must survive the
      // write-back.
      edits.push_back("set Calendar \"there " + days + "\" Location=Moved");
      for (const char* who : {"here ", "there "}) {
        // The expected server line is the summary followed by start-date and end-date, and both
        // equal the days in the summary. "here 2031-03-28 2031-03-30" therefore expects "here
        // 2031-03-28 2031-03-30 2031-03-28 2031-03-30".
        wanted.insert(who + days + " " + days);
        // Items keys subjects in quotes, so the lookup keys carry the quotes too.
        bySubject["\"" + std::string(who) + days + "\""] = &c;
      }
    }
    // This session only lists the calendar, bringing in the appended items before the edits name
    // them.
    ASSERT_EQ(Session(desk, {"ls Calendar"}).status, 0);
    made.insert(made.end(), edits.begin(), edits.end());
    // The new appointments and the edits run in one session. The edits come after the creations,
    // because they were appended to the end of made.
    Result changed = Session(desk, made);
    ASSERT_EQ(changed.status, 0) << changed.all();

    // The peer's "elements" prints summary, start-date and end-date for each document. Comparing
    // sets ignores the order of messages.
    const Lines server = SplitLines(Peer(account, {"elements", "INBOX.Calendar", "start-date", "end-date"}));
    EXPECT_EQ(std::set<std::string>(server.begin(), server.end()), wanted);

    const std::vector<std::string> names = {"Subject", "CalStart", "CalEnd", "AllDayEvent"};
    auto here = Items(desk, "Calendar", names);
    // With eight cases and two items per case, both here and bySubject hold 16 entries.
    EXPECT_EQ(here.size(), bySubject.size());
    for (const auto& [subject, c] : bySubject) {
      SCOPED_TRACE(subject);
      // The client's times must be the zone's local midnights in UTC. For Havana's 2031-11-02, the
      // day runs from 04:00Z to 05:00Z on the next day, so it is 25 hours long.
      EXPECT_EQ(here[subject]["CalStart"], c->start);
      EXPECT_EQ(here[subject]["CalEnd"], c->end);
      EXPECT_EQ(here[subject]["AllDayEvent"], "true");
    }
    ASSERT_EQ(Session(laptop, {"ls Calendar"}).status, 0);
    ASSERT_EQ(Session(laptop, {"ls Calendar"}).status, 0);
    // The laptop of the same zone has to hold exactly Desk's times, after two listing sessions.
    EXPECT_EQ(Items(laptop, "Calendar", names), here);
  }
}

// A task's start and due date typed as dates reach the server as those dates, west and east of
// UTC, and the second machine keeps and shows the same dates as the first; a birthday in summer
// shows as its day in winter.
TEST_F(KolabRoadTest, DatesTypedAsDatesReachTheServerAsThoseDates) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  struct Case {
    const char* zone;
    const char* start;
    const char* due;
  } cases[] = {{"Europe/Berlin", "2031-03-09", "2031-03-11"}, {"America/New_York", "2031-03-10", "2031-03-12"}};
  std::set<std::string> wanted;
  for (const Case& c : cases) {
    // Each task is created under its own zone, so the typed dates go through a different offset
    // each time: east of UTC for Berlin, west for New York.
    env_["TZ"] = c.zone;
    Result made = Session("Desk", {std::string("new task Tasks \"Subject=In ") + c.zone + "\" TaskStartDate=" + c.start +
                                   " TaskDueDate=" + c.due});
    ASSERT_EQ(made.status, 0) << made.all();
    // The server line is the summary, then start-date, then due-date. Each has to equal the typed
    // dates, with no shift by the zone.
    wanted.insert(std::string("In ") + c.zone + " " + c.start + " " + c.due);
  }
  const Lines server = SplitLines(Peer(alice, {"elements", "INBOX.Tasks", "start-date", "due-date"}));
  EXPECT_EQ(std::set<std::string>(server.begin(), server.end()), wanted);

  Result born = Session("Desk", {"new contact Contacts Surname=Lee Birthday=2031-07-15"});
  ASSERT_EQ(born.status, 0) << born.all();
  // The leading space is the empty summary of a contact, followed by the birthday.
  EXPECT_EQ(Peer(alice, {"elements", "INBOX.Contacts", "birthday"}), " 2031-07-15\n");

  // The laptop lists tasks and contacts twice before showing them.
  ASSERT_EQ(Session("Laptop", {"ls Tasks", "ls Contacts"}).status, 0);
  ASSERT_EQ(Session("Laptop", {"ls Tasks", "ls Contacts"}).status, 0);
  // The laptop shows the New York task. The typed dates 2031-03-10 and 2031-03-12 have to appear
  // unchanged.
  Result shown = Session("Laptop", {"show Contacts Lee", "show Tasks \"In America/New_York\""});
  ASSERT_EQ(shown.status, 0) << shown.all();
  EXPECT_TRUE(Has(shown.out, "\nBirthday: 2031-07-15\n")) << shown.out;
  // The task's dates show as the dates they were typed as, here in Berlin too.
  EXPECT_TRUE(Has(shown.out, "\nTaskStartDate: 2031-03-10\n") && Has(shown.out, "\nTaskDueDate: 2031-03-12\n"))
      << shown.out;
  const std::vector<std::string> names = {"Subject", "TaskStartDate", "TaskDueDate"};
  auto desk = Items("Desk", "Tasks", names);
  // The client holds a date typed as a date as UTC midnight of that day, whatever zone it was
  // typed in.
  EXPECT_EQ(desk["\"In America/New_York\""]["TaskDueDate"], "2031-03-12T00:00:00Z");
  EXPECT_EQ(Items("Laptop", "Tasks", names), desk);
}

// A recurrence changed on its own: set on an appointment and a task, with an occurrence left
// out, shortened and removed, each step on the server and on the second machine.
TEST_F(KolabRoadTest, ARecurrenceIsChangedOnItsOwn) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  // Appointment and task start on Monday 2031-03-03, which the weekly BYDAY=MO rules and the
  // exclusion 2031-03-10 below rely on.
  Result made = Session("Desk", {"new appointment Calendar Subject=S2 CalStart=2031-03-03T09:00Z CalEnd=2031-03-03T10:00Z",
                                 "new task Tasks Subject=T2 CommonStart=2031-03-03T09:00Z CommonEnd=2031-03-03T10:00Z"});
  ASSERT_EQ(made.status, 0) << made.all();
  // The laptop lists once before the steps, so each step's listing there picks up only that step's
  // change.
  ASSERT_EQ(Session("Laptop", {"ls Calendar", "ls Tasks"}).status, 0);
  struct Step {
    const char* rule;
    const char* server;  // the recurrence as the server's documents hold it
    const char* words;   // as the second machine shows it; "" for none
  } steps[] = {
      {"FREQ=WEEKLY;BYDAY=MO;COUNT=10", "cycle=weekly interval=1 days=monday range=number:10 exclusions=",
       "weekly on Mon, 10 times"},
      {"FREQ=WEEKLY;BYDAY=MO;COUNT=10;EXDATE=2031-03-10",
       "cycle=weekly interval=1 days=monday range=number:10 exclusions=2031-03-10",
       "weekly on Mon, 10 times, except 2031-03-10"},
      {"FREQ=WEEKLY;BYDAY=MO;COUNT=3", "cycle=weekly interval=1 days=monday range=number:3 exclusions=",
       "weekly on Mon, 3 times"},
      {"", "none", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rule);
    // The rule is quoted as one argument because it contains semicolons. An empty rule gives
    // "Recurrence=", which removes the recurrence.
    const std::string rule = std::string("\"Recurrence=") + step.rule + "\"";
    Result set = Session("Desk", {"set Calendar S2 " + rule, "set Tasks T2 " + rule});
    ASSERT_EQ(set.status, 0) << set.all();
    // Each folder holds one item, so the peer's output is exactly one line, for S2 or for T2.
    EXPECT_EQ(Peer(alice, {"recurrence", "INBOX.Calendar"}), std::string("S2: ") + step.server + "\n");
    EXPECT_EQ(Peer(alice, {"recurrence", "INBOX.Tasks"}), std::string("T2: ") + step.server + "\n");

    ASSERT_EQ(Session("Laptop", {"ls Calendar", "ls Tasks"}).status, 0);
    Result shown = Session("Laptop", {"show Calendar S2", "show Tasks T2"});
    ASSERT_EQ(shown.status, 0) << shown.all();
    const std::string line = std::string("Recurrence: ") + step.words;
    // The output is split where the task's show begins. The first part holds the appointment and
    // the second the task, and each part is checked on its own.
    const size_t task = shown.out.find("> show Tasks");
    for (const std::string& item : {shown.out.substr(0, task), shown.out.substr(task)}) {
      // A step without wording expects no Recurrence line at all, so the last step checks that the
      // cleared recurrence shows nothing.
      if (*step.words)
        EXPECT_TRUE(Has(item, line + "\n")) << item;
      else
        EXPECT_FALSE(Has(item, "Recurrence:")) << item;
    }
  }
}

// People named in any script keep their names and addresses through an edit here of another
// field: on the server exactly as the other client wrote them, and on a second machine.
TEST_F(KolabRoadTest, PeopleNamedInAnyScriptKeepTheirNames) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Append(alice, "INBOX.Calendar", "event", "KOrganizer-people-1", kPeopleEvent);
  Append(alice, "INBOX.Tasks", "task", "horde-people-1", kPeopleTask);
  Append(alice, "INBOX.Contacts", "contact", "KAB-people-1", kPeopleContact);
  const Lines looks = {"ls Calendar", "ls Tasks", "ls Contacts"};
  ASSERT_EQ(Session("Desk", looks).status, 0);
  // Only the location and title change. The names in other scripts have to come back as the other
  // client wrote them.
  Result changed = Session("Desk", {"ls Calendar", "ls Tasks", "ls Contacts", "set Calendar Review \"Location=Room 5\"",
                                    "set Tasks Report \"Location=Room 5\"", "set Contacts 1 Title=Lead"});
  ASSERT_EQ(changed.status, 0) << changed.all();

  // The lines that Lost may report are only the modification date and the edited field, so every
  // name and address in other scripts has to stay identical on the server.
  struct Check {
    const char* folder;
    const char* original;
    const char* lost;
  } checks[] = {
      {"INBOX.Calendar", kPeopleEvent, "last-modification-date 2030-06-02T09:30:00Z\nlocation Room 4\n"},
      {"INBOX.Tasks", kPeopleTask, "last-modification-date 2030-04-02T08:00:00Z\nlocation Room 4\n"},
      {"INBOX.Contacts", kPeopleContact, "last-modification-date 2030-01-02T10:00:00Z\njob-title Инженер\n"},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.folder);
    Document d = ServerDocument(alice, c.folder);
    EXPECT_EQ(Lost(c.original, d.xml), c.lost) << d.xml;
  }

  ASSERT_EQ(Session("Laptop", looks).status, 0);
  ASSERT_EQ(Session("Laptop", looks).status, 0);
  // Each command's output has to contain every listed line, so a name in another script is checked
  // exactly, each followed by a newline.
  struct Shown {
    const char* command;
    std::vector<const char*> lines;
  } shown[] = {
      {"show Calendar Review --all",
       {"recipient to: Ольга Орлова <организатор@пример.рф>", "recipient to: Борис Петров <boris@example.org>",
        "recipient to: 山田 太郎 <taro@example.jp>", "recipient cc: Jörg Müller <joerg@example.de>"}},
      {"show Tasks Report --all",
       {"recipient to: Ольга Орлова <организатор@пример.рф>", "recipient to: 山田 太郎 <taro@example.jp>"}},
      {"show Tasks Report", {"Subject: Report", "Location: Room 5"}},
      {"show Contacts 1",
       {"Email1DisplayName: Борис Петров", "Email1Address: boris@example.org", "Email2DisplayName: Борис (дома)",
        "Email2Address: boris@home.example.org", "Title: Lead"}},
  };
  for (const Shown& s : shown) {
    // The false argument is passed the same way in each show session in this file.
    Result seen = Session("Laptop", {s.command}, false);
    ASSERT_EQ(seen.status, 0) << seen.all();
    for (const char* line : s.lines) EXPECT_TRUE(Has(seen.out, std::string(line) + "\n")) << line << "\n" << seen.out;
  }
}

// What is sent to people named in other scripts names them so: a meeting request from another
// client's appointment (its header and its calendar), and a mail addressed to a contact.
TEST_F(KolabRoadTest, MailToPeopleNamesThemInTheirOwnScript) {
  ASSERT_NO_FATAL_FAILURE(SendingDesk());
  CyrusAccount& alice = alice_;
  // The appended items reach the client at the next session, which lists both folders before the
  // sending one.
  Append(alice, "INBOX.Calendar", "event", "KOrganizer-people-1", kPeopleEvent);
  Append(alice, "INBOX.Contacts", "contact", "KAB-people-1", kPeopleContact);
  std::ofstream(File("hello.eml"), std::ios::binary)
      << "From: Alice Lee <alice@example.org>\r\nSubject: Hello\r\nContent-Type: text/plain\r\n\r\nSee you.\r\n";
  ASSERT_EQ(Session("Desk", {"ls Calendar", "ls Contacts"}).status, 0);
  // The first three commands send the meeting request. The rest put a plain mail into Drafts,
  // address it to the contact, first with entry 1 and then with entries 1 and 2, and submit it.
  Result sent =
      Session("Desk", {"ls Calendar", "ls Contacts", "copy Calendar Review Drafts",
                       "set Drafts Review PR_MESSAGE_CLASS=IPM.Schedule.Meeting.Request", "submit Drafts Review",
                       "put Drafts " + File("hello.eml"), "address Drafts Hello Contacts 1",
                       "address Drafts Hello Contacts 1 2", "submit Drafts Hello"});
  ASSERT_EQ(sent.status, 0) << sent.all();
  // The client reports whom it addressed. The name with parentheses has to appear unquoted in this
  // line.
  EXPECT_TRUE(Has(sent.out, "addressed \"Hello\" to Борис (дома) <boris@home.example.org>\n")) << sent.out;
  // Two messages reached SMTP: the meeting request and the Hello mail.
  ASSERT_EQ(smtp_.messageCount(), 2);

  struct Mail {
    const char* subject;
    const char* to;  // as Python's email package reads the header (and quotes a name with parentheses)
  } mails[] = {
      {"Review", "Борис Петров <boris@example.org>, 山田 太郎 <taro@example.jp>"},
      {"Hello", "Борис Петров <boris@example.org>, \\\"Борис (дома)\\\" <boris@home.example.org>"},
  };
  for (int i = 0; i < 2; ++i) {
    // The messages may arrive in either order, so the subject that the peer reads decides which
    // row of mails applies.
    const std::string raw = smtp_.message(i + 1);
    const std::string path = File("sent-" + std::to_string(i) + ".eml");
    std::ofstream(path, std::ios::binary) << raw;
    const std::string texts = Peer(alice, {"file-texts", path});
    const Mail* mail = Has(texts, "\"subject\": \"Review\"") ? &mails[0] : &mails[1];
    SCOPED_TRACE(mail->subject);
    EXPECT_TRUE(Has(texts, std::string("\"to\": \"") + mail->to + "\"")) << texts;
    // The header itself is plain ASCII: the names go as encoded words.
    const size_t to = raw.find("\r\nTo: ");
    ASSERT_NE(to, std::string::npos) << raw;
    // The header runs up to the next CRLF. The substring starts after the CRLF, so header begins
    // with "To: ".
    std::string header = raw.substr(to + 2, raw.find("\r\n", to + 2) - to - 2);
    // Continuation lines start with a space or a tab. Each one is joined without its CRLF, which
    // unfolds the header.
    for (size_t n = raw.find("\r\n", to + 2); n != std::string::npos && (raw[n + 2] == ' ' || raw[n + 2] == '\t');
         n = raw.find("\r\n", n + 2))
      header += raw.substr(n + 2, raw.find("\r\n", n + 2) - n - 2);
    // The header has to be plain printable ASCII. c > 0 rejects high bytes where char is signed, c
    // < 0x7F rejects them where it is unsigned, and the same test also excludes NUL and DEL.
    EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](char c) { return c > 0 && c < 0x7F; })) << header;
    // Only the meeting request has a calendar to read, so the Hello mail is done after its header
    // check.
    if (mail != &mails[0]) continue;

    // The peer extracts the request's calendar into request.ics, which overwrites the file for
    // each such mail.
    Peer(alice, {"file-calendar", path, File("request.ics")});
    const std::string text = Read(File("request.ics"));
    icalcomponent* calendar = icalparser_parse_string(text.c_str());
    ASSERT_TRUE(calendar) << text;
    EXPECT_EQ(icalcomponent_count_errors(calendar), 0) << text;
    icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    auto person = [](icalproperty* p, const char* address) {
      icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
      // An organizer or attendee without a CN parameter prints as "-", so a name that was lost
      // shows up in the comparison.
      return std::string(cn ? icalparameter_get_cn(cn) : "-") + " " + address + "\n";
    };
    std::string seen;
    if (icalproperty* o = event ? icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY) : nullptr)
      seen += "organizer " + person(o, icalproperty_get_organizer(o));
    for (icalproperty* p = event ? icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY) : nullptr; p;
         p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY))
      seen += "attendee " + person(p, icalproperty_get_attendee(p));
    icalcomponent_free(calendar);
    // The organizer is also listed as an attendee. Every name has to keep its script: the Cyrillic
    // domain is kept as written, and the optional attendee is included.
    EXPECT_EQ(seen,
              "organizer Ольга Орлова MAILTO:организатор@пример.рф\n"
              "attendee Ольга Орлова MAILTO:организатор@пример.рф\n"
              "attendee Борис Петров MAILTO:boris@example.org\n"
              "attendee 山田 太郎 MAILTO:taro@example.jp\n"
              "attendee Jörg Müller MAILTO:joerg@example.de\n")
        << text;
  }
}

// Values that no reader can use are refused in words that say what the field takes, and
// nothing changes, here or on the server: shares of work done outside 0 to 1 (and no number at
// all), recurrences under which the item never occurs or with a key given twice, an all-day
// appointment that would end before it starts (also on a day the zone skipped), a word that is
// none of a field's. The words of a field's scale and a percent are taken, reach the server as
// the format words them, and show prints them.
TEST_F(KolabRoadTest, TypedValuesOutsideWhatAFieldHoldsAreRefusedAndWordsAreTaken) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  // The task starts at 25 percent and the appointment on 2031-05-06, and the refusals below are
  // measured against these values.
  Result made = Session("Desk", {"new task Tasks Subject=Report PercentComplete=0.25",
                                 "new appointment Calendar Subject=Offsite CalStart=2031-05-06T08:00Z "
                                 "CalEnd=2031-05-06T09:00Z"});
  ASSERT_EQ(made.status, 0) << made.all();
  // This reads the fields that the refused commands would touch in both folders, sorted so that it
  // can be compared before and after.
  auto server = [&] {
    Lines lines = SplitLines(Peer(alice, {"paths", "INBOX.Tasks", "completed", "sensitivity", "status", "priority"}));
    for (const std::string& line :
         SplitLines(Peer(alice, {"paths", "INBOX.Calendar", "start-date", "end-date", "show-time-as", "recurrence"})))
      lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // before holds the server's state, which no refused command may change. The local values are
  // saved as well.
  const Lines before = server();
  ASSERT_EQ(before, (Lines{"Offsite | start-date='2031-05-06T08:00:00Z' | end-date='2031-05-06T09:00:00Z' | "
                           "show-time-as=None | recurrence=None",
                           "Report | completed='25' | sensitivity=None | status=None | priority=None"}));
  const std::vector<std::string> taskFields = {"Subject", "PercentComplete", "Sensitivity", "TaskStatus"};
  const std::vector<std::string> eventFields = {"Subject", "CalStart", "CalEnd", "AllDayEvent"};
  const auto tasksHere = Items("Desk", "Tasks", taskFields), eventsHere = Items("Desk", "Calendar", eventFields);

  // The share text is appended to each refused PercentComplete. "50" is refused because a bare
  // number over 1 is not a share, while "50%" is taken below.
  const std::string share = "is not a share from 0 to 1 or a percent from 0% to 100% (0.5 or 50% for half of it)";
  struct Refused {
    const char* command;
    std::string why;
  } refused[] = {
      {"set Tasks Report PercentComplete=nan", "PercentComplete: \"nan\" " + share},
      {"set Tasks Report PercentComplete=inf", "PercentComplete: \"inf\" " + share},
      {"set Tasks Report PercentComplete=-inf", "PercentComplete: \"-inf\" " + share},
      {"set Tasks Report PercentComplete=1.5", "PercentComplete: \"1.5\" " + share},
      {"set Tasks Report PercentComplete=-0.1", "PercentComplete: \"-0.1\" " + share},
      {"set Tasks Report PercentComplete=150", "PercentComplete: \"150\" " + share},
      {"set Tasks Report PercentComplete=50", "PercentComplete: \"50\" " + share},
      {"set Tasks Report Sensitivity=secret",
       "Sensitivity: \"secret\" is none of its values: normal (0), personal (1), private (2) or confidential (3)"},
      {"set Calendar Offsite \"Recurrence=FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\"",
       "Recurrence: February has no day 30, so a yearly series on it never occurs"},
      {"set Calendar Offsite \"Recurrence=FREQ=YEARLY;BYMONTH=4;BYMONTHDAY=31\"",
       "Recurrence: April has no day 31, so a yearly series on it never occurs"},
      {"set Calendar Offsite \"Recurrence=FREQ=WEEKLY;UNTIL=2031-05-01\"",
       "Recurrence: UNTIL=2031-05-01 is before the series starts on 2031-05-06, so it never occurs"},
      {"set Calendar Offsite \"Recurrence=FREQ=WEEKLY;COUNT=2;COUNT=9\"",
       "Recurrence: COUNT is given twice (COUNT=2 and COUNT=9): give it once"},
      {"set Calendar Offsite CalEnd=2031-05-06T07:00Z",
       "CalEnd: 2031-05-06T09:00:00+02:00 is before CalStart 2031-05-06T10:00:00+02:00: an appointment ends at or "
       "after its start"},
      {"new appointment Calendar Subject=Day CalStart=2031-05-06 CalEnd=2031-05-06 AllDayEvent=yes",
       "CalEnd: an all-day appointment ends where the day after its last day begins: one of the single day "
       "2031-05-06 has CalEnd=2031-05-07"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.command);
    // Each refusal runs in its own session, and each has to exit with status 1 and give its reason
    // on stderr.
    Result result = Session("Desk", {r.command}, false);
    EXPECT_EQ(result.status, 1) << result.all();
    EXPECT_TRUE(Has(result.err, r.why)) << result.err;
  }
  // A day that Samoa skipped is no day of an all-day appointment there.
  env_["TZ"] = "Pacific/Apia";
  Result skipped =
      Session("Desk", {"new appointment Calendar Subject=Skipped CalStart=2011-12-30 CalEnd=2011-12-31 AllDayEvent=yes"},
              false);
  EXPECT_EQ(skipped.status, 1) << skipped.all();
  EXPECT_TRUE(Has(skipped.err, "CalStart: 2011-12-30 is a day that the local time zone skipped")) << skipped.err;
  // The zone goes back to Berlin before the empty session, so later times read in that zone.
  env_["TZ"] = "Europe/Berlin";
  ASSERT_EQ(Session("Desk", {}).status, 0);
  // After all the refusals, the server and the local items have to match what was read before
  // them.
  EXPECT_EQ(server(), before);
  EXPECT_EQ(Items("Desk", "Tasks", taskFields), tasksHere);
  EXPECT_EQ(Items("Desk", "Calendar", eventFields), eventsHere);

  // The words and a percent are taken, and go to the server in the format's words.
  Result taken = Session("Desk", {"set Tasks Report PercentComplete=50% Sensitivity=private TaskStatus=in-progress "
                                  "Importance=high",
                                  "set Calendar Offsite BusyStatus=out-of-office",
                                  "new appointment Calendar Subject=Day CalStart=2031-05-06 CalEnd=2031-05-07 "
                                  "AllDayEvent=yes",
                                  "show Tasks Report", "show Calendar Offsite"});
  ASSERT_EQ(taken.status, 0) << taken.all();
  for (const char* line : {"\nPercentComplete: 50%\n", "\nSensitivity: private\n", "\nTaskStatus: in-progress\n",
                           "\nImportance: high\n", "\nBusyStatus: out-of-office\n"})
    EXPECT_TRUE(Has(taken.out, line)) << line << taken.out;
  // Day's server end-date is its last day, 2031-05-06, though CalEnd was typed as 2031-05-07. high
  // reaches the server as priority '1', and out-of-office as 'outofoffice'.
  EXPECT_EQ(server(), (Lines{"Day | start-date='2031-05-06' | end-date='2031-05-06' | show-time-as=None | "
                             "recurrence=None",
                             "Offsite | start-date='2031-05-06T08:00:00Z' | end-date='2031-05-06T09:00:00Z' | "
                             "show-time-as='outofoffice' | recurrence=None",
                             "Report | completed='50' | sensitivity='private' | status='in-progress' | priority='1'"}));
}

// Dates in a zone whose offset then had seconds (Monrovia, -0:44:30 until 1972), read, edited
// and typed there: another client's birthday and all-day appointment go back as they came after
// an edit of another field, those typed there reach the server as the dates typed, and a second
// machine in another zone shows the same dates.
TEST_F(KolabRoadTest, DatesOfAZoneWhoseOffsetHadSecondsKeepTheirDays) {
  CyrusAccount alice = cyrus_->addUser("alice");
  // TZ is set before the profiles and sessions, so reading, editing and typing all happen in this
  // zone.
  env_["TZ"] = "Africa/Monrovia";
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Append(alice, "INBOX.Contacts", "contact", "other-contact-1",
         "<?xml version='1.0' encoding='UTF-8'?>\n<contact version='1.0'><uid>other-contact-1</uid>"
         "<name><given-name>Ada</given-name><last-name>Kollie</last-name><full-name>Ada Kollie</full-name></name>"
         "<birthday>1965-03-10</birthday></contact>\n");
  Append(alice, "INBOX.Calendar", "event", "other-event-1",
         "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>other-event-1</uid><summary>There</summary>"
         "<start-date>1970-07-26</start-date><end-date>1970-07-26</end-date></event>\n");
  ASSERT_EQ(Session("Desk", {"ls Contacts", "ls Calendar"}).status, 0);
  // Ada and There come from the other client and change only in other fields. Ben and Here are
  // typed on the same dates.
  Result edited = Session("Desk", {"set Contacts \"Ada Kollie\" CompanyName=Example", "set Calendar There Location=Home",
                                   "new contact Contacts GivenName=Ben Surname=Kollie Birthday=1965-03-10",
                                   "new appointment Calendar Subject=Here CalStart=1970-07-26 CalEnd=1970-07-27 "
                                   "AllDayEvent=yes",
                                   "show Contacts \"Ben Kollie\"", "show Calendar Here"});
  ASSERT_EQ(edited.status, 0) << edited.all();
  // The show output gives CalEnd as the day after the last day, with the last day in brackets.
  for (const char* line : {"\nBirthday: 1965-03-10\n", "\nCalStart: 1970-07-26\n",
                           "\nCalEnd: 1970-07-27 (the last day is 1970-07-26)\n"})
    EXPECT_TRUE(Has(edited.out, line)) << line << edited.out;

  Lines contacts = SplitLines(Peer(alice, {"paths", "INBOX.Contacts", "name/full-name", "birthday", "organization"}));
  std::sort(contacts.begin(), contacts.end());
  // The lines begin with " | " because a contact has no summary. Ada gains organization 'Example'
  // and keeps her birthday as written.
  EXPECT_EQ(contacts, (Lines{" | name/full-name='Ada Kollie' | birthday='1965-03-10' | organization='Example'",
                             " | name/full-name='Ben Kollie' | birthday='1965-03-10' | organization=None"}));
  Lines events = SplitLines(Peer(alice, {"elements", "INBOX.Calendar", "start-date", "end-date"}));
  std::sort(events.begin(), events.end());
  // Both appointments hold the same single day, 1970-07-26, as start and end.
  EXPECT_EQ(events, (Lines{"Here 1970-07-26 1970-07-26", "There 1970-07-26 1970-07-26"}));

  // The laptop reads in a zone far east of the first one, and the dates have to come out
  // unchanged.
  env_["TZ"] = "Asia/Tokyo";
  ASSERT_EQ(Session("Laptop", {"ls Contacts", "ls Calendar"}).status, 0);
  Result shown = Session("Laptop", {"ls Contacts", "ls Calendar", "show Contacts \"Ada Kollie\"",
                                    "show Contacts \"Ben Kollie\"", "show Calendar There", "show Calendar Here"});
  ASSERT_EQ(shown.status, 0) << shown.all();
  for (const char* item : {"> show Contacts \"Ada Kollie\"", "> show Contacts \"Ben Kollie\""}) {
    const std::string out = shown.out.substr(shown.out.find(item));
    // Each item's output is cut at the next prompt line, so a Birthday line from another item
    // cannot satisfy the check.
    EXPECT_TRUE(Has(out.substr(0, out.find("\n> ", 1) + 1), "\nBirthday: 1965-03-10\n")) << out;
  }
  for (const char* item : {"> show Calendar There", "> show Calendar Here"}) {
    std::string out = shown.out.substr(shown.out.find(item));
    out = out.substr(0, out.find("\n> ", 1) + 1);
    EXPECT_TRUE(Has(out, "\nCalStart: 1970-07-26\n")) << out;
    EXPECT_TRUE(Has(out, "\nCalEnd: 1970-07-27 (the last day is 1970-07-26)\n")) << out;
  }
}

// show of a colleague's meeting names its organizer and each attendee with their role and
// answer, and prints its times in the local zone with the offset then; an all-day appointment
// by its days.
TEST_F(KolabRoadTest, ShowOfAMeetingNamesItsPeopleWithTheirAnswersInLocalTime) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  auto attendee = [](const std::string& name, const std::string& address, const std::string& more) {
    return "<attendee><display-name>" + name + "</display-name><smtp-address>" + address + "</smtp-address>" + more +
           "</attendee>";
  };
  // The meeting's times are in UTC on 2031-03-30. The attendees cover each answer (accepted,
  // tentative, declined, none) and a resource role.
  Append(alice, "INBOX.Calendar", "event", "other-meeting-1",
         "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>other-meeting-1</uid>"
         "<summary>Budget</summary><organizer><display-name>Boss</display-name>"
         "<smtp-address>boss@example.org</smtp-address></organizer>"
         "<start-date>2031-03-30T07:00:00Z</start-date><end-date>2031-03-30T08:30:00Z</end-date>" +
             attendee("Ann Lee", "ann@example.org",
                      "<status>accepted</status><role>required</role><response-time>2031-03-20T15:45:00Z"
                      "</response-time>") +
             attendee("Bob", "bob@example.org", "<status>tentative</status><role>optional</role>") +
             attendee("Carl", "carl@example.org", "<status>declined</status><role>required</role>") +
             attendee("Room 4", "room4@example.org", "<status>none</status><role>resource</role>") +
             "</event>\n");
  // The holiday's server end-date is its last day, 2031-03-31.
  Append(alice, "INBOX.Calendar", "event", "other-holiday-1",
         "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>other-holiday-1</uid>"
         "<summary>Holiday</summary><start-date>2031-03-30</start-date><end-date>2031-03-31</end-date></event>\n");
  ASSERT_EQ(Session("Desk", {"ls Calendar"}).status, 0);
  Result shown = Session("Desk", {"show Calendar Budget", "show Calendar Holiday"}, false);
  ASSERT_EQ(shown.status, 0) << shown.all();
  // The Budget output is what comes before the Holiday command's prompt.
  const std::string budget = shown.out.substr(0, shown.out.find("> show Calendar Holiday"));
  // Shown times use the offset in force at each moment. 07:00Z on 2031-03-30 is 09:00+02:00, while
  // the answer time 2031-03-20T15:45Z is 16:45+01:00. A status of none prints as "no answer yet".
  for (const char* line : {"\nCalStart: 2031-03-30T09:00:00+02:00\n", "\nCalEnd: 2031-03-30T10:30:00+02:00\n",
                           "\nOrganizer: Boss <boss@example.org>\n"
                           "Attendee: Ann Lee <ann@example.org>, required, accepted 2031-03-20T16:45:00+01:00\n"
                           "Attendee: Bob <bob@example.org>, optional, tentative\n"
                           "Attendee: Carl <carl@example.org>, required, declined\n"
                           "Attendee: Room 4 <room4@example.org>, resource, no answer yet\n"})
    EXPECT_TRUE(Has(budget, line)) << line << budget;
  const std::string holiday = shown.out.substr(shown.out.find("> show Calendar Holiday"));
  // The holiday shows its start day, then a CalEnd of 2031-04-01 with the last day 2031-03-31 in
  // brackets.
  for (const char* line : {"\nCalStart: 2031-03-30\n", "\nCalEnd: 2031-04-01 (the last day is 2031-03-31)\n",
                           "\nAllDayEvent: true\n"})
    EXPECT_TRUE(Has(holiday, line)) << line << holiday;
  // An item without attendees prints no Attendee lines.
  EXPECT_FALSE(Has(holiday, "Attendee:")) << holiday;
}

}  // namespace
}  // namespace client_test

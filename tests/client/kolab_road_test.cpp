// Groupware items on the whole road with other Kolab clients: documents in the shapes other
// clients write are appended to Cyrus with Python's imaplib, imported by the provider through
// dravix, listed and changed with arvolin-client, and the server's copy is read back with
// Python's email package and xml.etree. Items made here carry what other clients and mail
// programs expect, and mail with embedded items keeps them on every way out.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "RoadWorld.h"
#include "servers/smtp/SmtpTestServer.h"
#include "support/XmlReadBack.h"

namespace client_test {
namespace {

using test_support::Etree;
using test_support::Lost;

// An item message as other Kolab clients write it.
std::string ItemMessage(const std::string& kind, const std::string& uid, const std::string& xml) {
  return "From: Ann Lee <ann@example.org>\r\nSubject: " + uid +
         "\r\nX-Kolab-Type: application/x-vnd.kolab." + kind +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"kolab\"\r\n\r\n--kolab\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nThis is a Kolab Groupware object.\r\n--kolab\r\n"
         "Content-Type: application/x-vnd.kolab." +
         kind + "; name=\"kolab.xml\"\r\nContent-Disposition: attachment; filename=\"kolab.xml\"\r\n\r\n" + xml +
         "\r\n--kolab--\r\n";
}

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

const char kPeopleContact[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<contact version='1.0'><product-id>KAddressBook 3.3, Kolab resource</product-id><uid>KAB-people-1</uid>"
    "<last-modification-date>2030-01-02T10:00:00Z</last-modification-date>"
    "<name><given-name>Борис</given-name><last-name>Петров</last-name><full-name>Борис Петров</full-name></name>"
    "<job-title>Инженер</job-title>"
    "<email><display-name>Борис Петров</display-name><smtp-address>boris@example.org</smtp-address></email>"
    "<email><display-name>Борис (дома)</display-name><smtp-address>boris@home.example.org</smtp-address></email>"
    "</contact>\n";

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
    std::string path = File(uid + ".eml");
    std::ofstream(path, std::ios::binary) << ItemMessage(kind, uid, xml);
    Peer(account, {"append", folder, path});
  }
  // alice's profile "Desk", sending through aiosmtpd, after its first logon.
  void SendingDesk() {
    std::string error;
    ASSERT_TRUE(smtp_.start({}, &error)) << error;
    alice_ = cyrus_->addUser("alice");
    AddAlice("Desk", alice_, {"0x6706001E=" + smtp_.host(), "0x67070003=1"});
    ASSERT_EQ(Session("Desk", {}).status, 0);
  }
  // The newest item document of a server folder, with its message's From and text lines.
  struct Document {
    std::string xml, header;
  };
  Document ServerDocument(const CyrusAccount& account, const std::string& folder) {
    std::string path = File("read-back.xml");
    std::filesystem::remove(path);
    Document d;
    d.header = Peer(account, {"document", folder, path});
    d.xml = Read(path);
    return d;
  }

  arvolin::testing::SmtpTestServer smtp_;
  CyrusAccount alice_;
};

// Documents of other clients keep, through an import, a change made with the client and the
// write back, every field and element but the changed field; the contact is listed by its
// full name, the items keep their modification dates until they change, and the written message
// is from the account and says what it is.
TEST_F(KolabRoadTest, ForeignItemsKeepEverythingButTheChangedField) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  ASSERT_EQ(Session("Desk", {}).status, 0);
  Append(alice, "INBOX.Calendar", "event", "KOrganizer-1234.567", kEvent);
  Append(alice, "INBOX.Contacts", "contact", "KAB-1", kContact);
  Append(alice, "INBOX.Tasks", "task", "horde-task-1", kTask);
  const Lines looks = {"ls Calendar", "ls Contacts", "ls Tasks"};
  ASSERT_EQ(Session("Desk", looks).status, 0);
  Result listed = Session("Desk", looks);
  ASSERT_EQ(listed.status, 0) << listed.all();
  EXPECT_TRUE(Has(listed.out, "Ann Lee")) << listed.out;

  auto calendar = Items("Desk", "Calendar", {"Subject", "LastModificationTime", "Location"});
  ASSERT_EQ(calendar.size(), 1u);
  EXPECT_EQ(calendar["\"Budget\""]["LastModificationTime"], "2030-06-02T09:30:00Z");
  auto contacts = Items("Desk", "Contacts", {"Subject", "DisplayName", "LastModificationTime"});
  ASSERT_EQ(contacts.size(), 1u) << listed.out;
  EXPECT_EQ(contacts["\"Ann Lee\""]["DisplayName"], "\"Ann Lee\"");
  EXPECT_EQ(contacts["\"Ann Lee\""]["LastModificationTime"], "2030-01-02T10:00:00Z");

  Result changed = Session("Desk", {"set Calendar Budget \"Location=Room 5\"", "set Contacts 1 Title=Lead",
                                    "set Tasks Taxes PercentComplete=0.75"});
  ASSERT_EQ(changed.status, 0) << changed.all();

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
  const char* now[] = {"Room 5\n", "Lead\n", "75 2030-04-15T15:00:00Z\n"};
  for (size_t i = 0; i < std::size(checks); ++i) {
    SCOPED_TRACE(checks[i].folder);
    Document d = ServerDocument(alice, checks[i].folder);
    EXPECT_EQ(Lost(checks[i].original, d.xml), checks[i].lost) << d.xml;
    EXPECT_EQ(Etree(d.xml, std::string("print(") + checks[i].now + ")\n"), now[i]) << d.xml;
    EXPECT_TRUE(Has(d.header, "From: Alice Lee <alice@example.org>\n")) << d.header;
    EXPECT_TRUE(Has(d.header, "Text: This is a Kolab groupware item")) << d.header;
    EXPECT_EQ(SplitLines(Peer(alice, {"messages", checks[i].folder})).size(), 1u);
  }
}

// What the client makes carries what other clients need: a task's due time, and an
// appointment's global object ID, the same on a second machine and in a copy.
TEST_F(KolabRoadTest, ItemsMadeHereCarryTheirDueTimeAndTheirMeetingId) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAlice("Desk", alice);
  AddAlice("Laptop", alice);
  Result made = Session("Desk", {"new appointment Calendar Subject=Meet CalStart=2031-03-04T09:00Z "
                                 "CalEnd=2031-03-04T10:00Z",
                                 "new task Tasks Subject=Report TaskDueDate=2031-09-30T12:00Z",
                                 "mkdir Archive --class IPF.Appointment", "copy Calendar Meet Archive"});
  ASSERT_EQ(made.status, 0) << made.all();

  Document task = ServerDocument(alice, "INBOX.Tasks");
  EXPECT_EQ(Etree(task.xml, "print(root.findtext('due-date'))\n"), "2031-09-30T12:00:00Z\n") << task.xml;
  Document event = ServerDocument(alice, "INBOX.Calendar");
  std::string meeting = Etree(event.xml, "print(root.findtext('x-meeting-uid'))\n");
  EXPECT_EQ(meeting.rfind("040000008200E00074C5B7101A82E008", 0), 0u) << event.xml;

  ASSERT_EQ(Session("Laptop", {"ls Calendar"}).status, 0);
  ASSERT_EQ(Session("Laptop", {"ls Calendar"}).status, 0);
  const std::vector<std::string> names = {"Subject", "GlobalObjectId", "CleanGlobalObjectId"};
  auto desk = Items("Desk", "Calendar", names);
  ASSERT_EQ(desk.size(), 1u);
  EXPECT_EQ(desk["\"Meet\""]["CleanGlobalObjectId"].rfind("040000008200E00074C5B7101A82E008", 0), 0u);
  EXPECT_EQ(Items("Laptop", "Calendar", names), desk);
  EXPECT_EQ(Items("Desk", "Archive", names), desk);
}

// A mail that holds an appointment leaves with it, to the server as to an SMTP recipient.
TEST_F(KolabRoadTest, EmbeddedItemsLeaveWithTheirMail) {
  ASSERT_NO_FATAL_FAILURE(SendingDesk());
  CyrusAccount& alice = alice_;
  arvolin::testing::SmtpTestServer& smtp = smtp_;
  const std::string event =
      "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>e-7</uid><summary>Review</summary>"
      "<start-date>2031-05-06T08:00:00Z</start-date><end-date>2031-05-06T09:00:00Z</end-date></event>\n";
  std::ofstream(File("fwd.eml"), std::ios::binary)
      << "From: Ann Lee <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: Fwd: review\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
         "Content-Type: text/plain\r\n\r\nThe review, see the item.\r\n--outer\r\n"
         "Content-Type: message/rfc822\r\n\r\n"
      << ItemMessage("event", "e-7", event) << "\r\n--outer--\r\n";
  Peer(alice, {"append", "INBOX.Inbox", File("fwd.eml")});
  ASSERT_EQ(Session("Desk", {"ls Inbox"}).status, 0);
  Result sent = Session("Desk", {"ls Inbox", "copy Inbox \"Fwd: review\" Drafts", "submit Inbox \"Fwd: review\""});
  ASSERT_EQ(sent.status, 0) << sent.all();

  std::string drafts = Peer(alice, {"messages", "INBOX.Drafts"});
  EXPECT_TRUE(Has(drafts, "Fwd: review")) << drafts;
  EXPECT_TRUE(Has(drafts, "application/x-vnd.kolab.event;event.xml")) << drafts;
  ASSERT_EQ(smtp.messageCount(), 1);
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
  auto attendee = [](const std::string& name, const std::string& address) {
    return "<attendee><display-name>" + name + "</display-name><smtp-address>" + address +
           "</smtp-address><status>none</status><role>required</role></attendee>";
  };
  Append(alice, "INBOX.Calendar", "event", "e-9",
         "<?xml version='1.0' encoding='UTF-8'?>\n<event version='1.0'><uid>e-9</uid><summary>Budget</summary>"
         "<organizer><display-name>Alice Lee</display-name><smtp-address>alice@example.org</smtp-address>"
         "</organizer>" +
             attendee("Alice Lee", "alice@example.org") + attendee("Bob", "bob@example.org") +
             attendee("Carl", "carl@example.org") +
             "<start-date>2031-05-06T08:00:00Z</start-date><end-date>2031-05-06T09:00:00Z</end-date></event>\n");
  ASSERT_EQ(Session("Desk", {"ls Calendar"}).status, 0);
  Result sent = Session("Desk", {"ls Calendar", "copy Calendar Budget Drafts",
                                 "set Drafts Budget PR_MESSAGE_CLASS=IPM.Schedule.Meeting.Request",
                                 "submit Drafts Budget"});
  ASSERT_EQ(sent.status, 0) << sent.all();
  ASSERT_EQ(smtp.messageCount(), 1);
  std::ofstream(File("request.eml"), std::ios::binary) << smtp.message(1);

  EXPECT_EQ(Peer(alice, {"file-calendar", File("request.eml"), File("request.ics")}),
            "method: REQUEST\n"
            "organizer: alice@example.org\n"
            "attendee: alice@example.org role=CHAIR partstat=ACCEPTED rsvp=-\n"
            "attendee: bob@example.org role=- partstat=- rsvp=TRUE\n"
            "attendee: carl@example.org role=- partstat=- rsvp=TRUE\n");

  const std::string text = Read(File("request.ics"));
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  ASSERT_TRUE(calendar) << text;
  EXPECT_EQ(icalcomponent_count_errors(calendar), 0) << text;
  EXPECT_EQ(icalcomponent_get_method(calendar), ICAL_METHOD_REQUEST);
  icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
  std::string seen;
  if (icalproperty* organizer = event ? icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY) : nullptr)
    seen += std::string("organizer ") + icalproperty_get_organizer(organizer) + "\n";
  for (icalproperty* p = event ? icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY) : nullptr; p;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
    icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER);
    seen += std::string("attendee ") + icalproperty_get_attendee(p) +
            (role && icalparameter_get_role(role) == ICAL_ROLE_CHAIR ? " chair" : "") + "\n";
  }
  icalcomponent_free(calendar);
  EXPECT_EQ(seen,
            "organizer MAILTO:alice@example.org\nattendee MAILTO:alice@example.org chair\n"
            "attendee MAILTO:bob@example.org\nattendee MAILTO:carl@example.org\n")
      << text;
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
  Result changed = Session("Desk", {"ls Calendar", "ls Tasks", "ls Contacts", "set Calendar Review \"Location=Room 5\"",
                                    "set Tasks Report \"Location=Room 5\"", "set Contacts 1 Title=Lead"});
  ASSERT_EQ(changed.status, 0) << changed.all();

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
  Append(alice, "INBOX.Calendar", "event", "KOrganizer-people-1", kPeopleEvent);
  Append(alice, "INBOX.Contacts", "contact", "KAB-people-1", kPeopleContact);
  std::ofstream(File("hello.eml"), std::ios::binary)
      << "From: Alice Lee <alice@example.org>\r\nSubject: Hello\r\nContent-Type: text/plain\r\n\r\nSee you.\r\n";
  ASSERT_EQ(Session("Desk", {"ls Calendar", "ls Contacts"}).status, 0);
  Result sent =
      Session("Desk", {"ls Calendar", "ls Contacts", "copy Calendar Review Drafts",
                       "set Drafts Review PR_MESSAGE_CLASS=IPM.Schedule.Meeting.Request", "submit Drafts Review",
                       "put Drafts " + File("hello.eml"), "address Drafts Hello Contacts 1",
                       "address Drafts Hello Contacts 1 2", "submit Drafts Hello"});
  ASSERT_EQ(sent.status, 0) << sent.all();
  EXPECT_TRUE(Has(sent.out, "addressed \"Hello\" to Борис (дома) <boris@home.example.org>\n")) << sent.out;
  ASSERT_EQ(smtp_.messageCount(), 2);

  struct Mail {
    const char* subject;
    const char* to;  // as Python's email package reads the header (and quotes a name with parentheses)
  } mails[] = {
      {"Review", "Борис Петров <boris@example.org>, 山田 太郎 <taro@example.jp>"},
      {"Hello", "Борис Петров <boris@example.org>, \\\"Борис (дома)\\\" <boris@home.example.org>"},
  };
  for (int i = 0; i < 2; ++i) {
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
    std::string header = raw.substr(to + 2, raw.find("\r\n", to + 2) - to - 2);
    for (size_t n = raw.find("\r\n", to + 2); n != std::string::npos && (raw[n + 2] == ' ' || raw[n + 2] == '\t');
         n = raw.find("\r\n", n + 2))
      header += raw.substr(n + 2, raw.find("\r\n", n + 2) - n - 2);
    EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](char c) { return c > 0 && c < 0x7F; })) << header;
    if (mail != &mails[0]) continue;

    Peer(alice, {"file-calendar", path, File("request.ics")});
    const std::string text = Read(File("request.ics"));
    icalcomponent* calendar = icalparser_parse_string(text.c_str());
    ASSERT_TRUE(calendar) << text;
    EXPECT_EQ(icalcomponent_count_errors(calendar), 0) << text;
    icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    auto person = [](icalproperty* p, const char* address) {
      icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
      return std::string(cn ? icalparameter_get_cn(cn) : "-") + " " + address + "\n";
    };
    std::string seen;
    if (icalproperty* o = event ? icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY) : nullptr)
      seen += "organizer " + person(o, icalproperty_get_organizer(o));
    for (icalproperty* p = event ? icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY) : nullptr; p;
         p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY))
      seen += "attendee " + person(p, icalproperty_get_attendee(p));
    icalcomponent_free(calendar);
    EXPECT_EQ(seen,
              "organizer Ольга Орлова MAILTO:организатор@пример.рф\n"
              "attendee Ольга Орлова MAILTO:организатор@пример.рф\n"
              "attendee Борис Петров MAILTO:boris@example.org\n"
              "attendee 山田 太郎 MAILTO:taro@example.jp\n"
              "attendee Jörg Müller MAILTO:joerg@example.de\n")
        << text;
  }
}

}  // namespace
}  // namespace client_test

// People in Kolab XML documents: a contact's three e-mail slots, and the attendees and
// organizer of appointments, written from and read into items of a real local store.
#include "KolabTestSupport.h"
#include "Pelmora/conversion/MeetingICalendar.h"
#include "Pelmora/conversion/PropertySets.h"

namespace {

using namespace kolab_test;

// The test address book's one-off entry ID: 8-bit, or wide ("ONEOFFW:").
std::string EntryIdText(const std::string& name, const std::string& address, const std::string& form = "ONEOFF") {
  const std::string id = form + ":" + name + ":SMTP:" + address;
  return BinToHexString(static_cast<ULONG>(id.size()), reinterpret_cast<const BYTE*>(id.data()));
}

class People : public KolabFixture {
 protected:
  // Slot n's property of the given slot-1 id.
  ULONG Slot(int n, LONG id, ULONG type) { return Named(PSETID_Address, id + 0x10 * (n - 1), type); }
  std::string SlotValue(const IMessagePtr& m, int n, LONG id, ULONG type = PT_UNICODE) {
    return Stored(m.GetMapiProp(), Slot(n, id, type));
  }
  std::string Slots(const IMessagePtr& m) {
    return Stored(m.GetMapiProp(), Named(PSETID_Address, 0x8028, PT_MV_LONG)) + " / " +
           Stored(m.GetMapiProp(), Named(PSETID_Address, 0x8029, PT_LONG));
  }

  CAttendeeInfo Recipient(const char* name, const char* address, LONG type, LONG flags, LONG status,
                             const char* time = "") {
    CAttendeeInfo r;
    r.displayName = name;
    r.address = address;
    r.recipientType = type;
    r.flags = flags;
    r.trackStatus = status;
    r.responseTime = time;
    return r;
  }
  // name|address|type|flags|status|time for each recipient.
  std::string Recipients(const IMessagePtr& m) {
    std::string out;
    auto rows = m.rawGetRecipients();
    for (int i = 0; i < rows->GetSize(); ++i) {
      const CAttendeeInfo& r = *rows->GetAt(i);
      out += r.displayName + "|" + r.address + "|" + std::to_string(r.recipientType) + "|" + std::to_string(r.flags) +
             "|" + std::to_string(r.trackStatus) + "|" + r.responseTime + "\n";
    }
    return out;
  }
};

// The people of a document as an independent parser reads them: "attendee ADDRESS NAME
// request-response" and "organizer ADDRESS NAME" lines in document order.
std::string PeopleOf(const std::string& xml) {
  return Etree(xml,
               "for n in root:\n"
               "    f = lambda name: n.findtext(name, '-')\n"
               "    if n.tag == 'attendee': print('attendee', f('smtp-address'), f('display-name'), f('request-response'))\n"
               "    if n.tag == 'organizer': print('organizer', f('smtp-address'), f('display-name'))\n");
}

TEST_F(People, ContactEmailsWritten) {
  IMessagePtr a = NewItem("IPM.Contact");
  SetWide(a, Slot(1, 0x8080, PT_UNICODE), "Only a name");
  SetWide(a, Slot(2, 0x8083, PT_UNICODE), "ann@example.org");
  SetWide(a, Slot(2, 0x8082, PT_UNICODE), "SMTP");
  // Slot 3's address takes no rich text, as its address-book entry says.
  SetWide(a, Slot(3, 0x8083, PT_UNICODE), "bob@example.org");
  SetWide(a, Slot(3, 0x8080, PT_UNICODE), "Bob «Ø»");
  SetWide(a, Slot(3, 0x8084, PT_UNICODE), "Bob (bob@example.org)");
  IMessagePtr user = NewItem(nullptr);
  SetBool(user, PR_SEND_RICH_INFO, false);
  book->entries["bob-entry"] = ComPtr<IMAPIProp>(user.get());
  ASSERT_EQ(a.HrSetBinaryProp(Slot(3, 0x8085, PT_BINARY), 9, reinterpret_cast<const BYTE*>("bob-entry")), S_OK);

  std::string xml = Write(a);
  EXPECT_NE(xml.find("  <email>\n    <display-name entry=\"1\">Only a name</display-name>\n  </email>\n"
                     "  <email>\n    <adress-type entry=\"2\">SMTP</adress-type>\n"
                     "    <smtp-address entry=\"2\" rich-text=\"1\">ann@example.org</smtp-address>\n  </email>\n"
                     "  <email>\n    <smtp-address entry=\"3\" rich-text=\"0\">bob@example.org</smtp-address>\n"
                     "    <display-name entry=\"3\">Bob «Ø»</display-name>\n"
                     "    <email-display entry=\"3\">Bob (bob@example.org)</email-display>\n  </email>\n"),
            std::string::npos)
      << xml;
  EXPECT_EQ(XmllintErrors(xml), "");
}

TEST_F(People, ContactEmailsReadIntoSlots) {
  struct Case {
    const char* emails;
    std::vector<std::string> addresses;  // slots 1 to 3
    const char* slots;
  } cases[] = {
      {"<email><smtp-address>a@x</smtp-address></email><email><smtp-address>b@x</smtp-address></email>",
       {"W:a@x", "W:b@x", "<none>"}, "0|1| / 3"},
      {"<email><smtp-address entry='3'>c@x</smtp-address></email><email><smtp-address entry='1'>a@x</smtp-address>"
       "</email><email><display-name entry='2'>B</display-name><smtp-address>b@x</smtp-address></email>",
       {"W:a@x", "W:b@x", "W:c@x"}, "0|1|2| / 7"},
      {"<email><smtp-address entry='2'>b@x</smtp-address></email><email><smtp-address>a@x</smtp-address></email>",
       {"W:a@x", "W:b@x", "<none>"}, "0|1| / 3"},
      {"<email><smtp-address>a@x</smtp-address></email><email><smtp-address>b@x</smtp-address></email>"
       "<email><smtp-address>c@x</smtp-address></email><email><smtp-address>d@x</smtp-address></email>",
       {"W:a@x", "W:b@x", "W:c@x"}, "0|1|2| / 7"},
      {"<email><adress-type>SMTP</adress-type></email>", {"W:", "<none>", "<none>"}, "0| / 1"},
      {"<email><x-other>x</x-other></email>", {"<none>", "<none>", "<none>"}, "<none> / 0"},
  };
  for (const auto& c : cases) {
    IMessagePtr b = ReadNew(std::string("<contact version='1.0'>") + c.emails + "</contact>");
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(SlotValue(b, n, 0x8083), c.addresses[n - 1]) << c.emails << " slot " << n;
    EXPECT_EQ(Slots(b), c.slots) << c.emails;
  }
  // The empty address of the last-but-one case has neither entry ID nor type.
  IMessagePtr b = ReadNew("<contact version='1.0'><email><adress-type>X400</adress-type></email></contact>");
  EXPECT_EQ(SlotValue(b, 1, 0x8085, PT_BINARY), "<none>");
  EXPECT_EQ(SlotValue(b, 1, 0x8082), "<none>");
}

TEST_F(People, ContactEmailSlotFilled) {
  IMessagePtr b = ReadNew(
      "<contact version='1.0'><email><display-name>Łukasz</display-name>"
      "<smtp-address rich-text='1'>l@example.org</smtp-address></email>"
      "<email><smtp-address>m@example.org</smtp-address></email></contact>");
  EXPECT_EQ(SlotValue(b, 1, 0x8080), "W:Łukasz");
  EXPECT_EQ(SlotValue(b, 1, 0x8084), "W:l@example.org");  // the display text falls back to the address
  EXPECT_EQ(SlotValue(b, 1, 0x8082), "W:SMTP");
  // A name the 8-bit code page cannot hold makes a wide entry, which names it as written.
  EXPECT_EQ(SlotValue(b, 1, 0x8085, PT_BINARY), EntryIdText("Łukasz", "l@example.org", "ONEOFFW"));
  EXPECT_EQ(SlotValue(b, 2, 0x8080), "W:m@example.org");
  EXPECT_EQ(SlotValue(b, 2, 0x8085, PT_BINARY), EntryIdText("m@example.org", "m@example.org"));
  // Without an address book no entry ID is made.
  IMessagePtr c = NewItem(nullptr);
  ASSERT_EQ(CKolabXmlConverter(c, table.get(), nullptr)
                .ReadKolabXml("<contact><email><smtp-address>n@x</smtp-address></email></contact>"),
            0);
  EXPECT_EQ(SlotValue(c, 1, 0x8083), "W:n@x");
  EXPECT_EQ(SlotValue(c, 1, 0x8085, PT_BINARY), "<none>");
}

TEST_F(People, AttendeesWritten) {
  IMessagePtr a = NewItem("IPM.Appointment");
  ASSERT_EQ(a.AddSmtpRecipient(book.get(), Recipient("Ann & Co «Ä»", "ann@example.org", MAPI_TO, 1, 3,
                                                      "2010-06-01T10:00:00Z")),
            S_OK);
  ASSERT_EQ(a.AddSmtpRecipient(book.get(), Recipient("Org", "org@example.org", MAPI_TO, 3, 1)), S_OK);
  ASSERT_EQ(a.AddSmtpRecipient(book.get(), Recipient("", "room@example.org", MAPI_BCC, 1, 5)), S_OK);
  SetBool(a, PR_RESPONSE_REQUESTED, false);
  std::string xml = Write(a);
  EXPECT_NE(xml.find("  <attendee>\n    <display-name>Ann &amp; Co «Ä»</display-name>\n"
                     "    <smtp-address>ann@example.org</smtp-address>\n    <role>required</role>\n"
                     "    <status>accepted</status>\n    <request-response>false</request-response>\n"
                     "    <response-time>2010-06-01T10:00:00Z</response-time>\n  </attendee>\n"
                     "  <attendee>\n    <display-name>Org</display-name>\n    <smtp-address>org@example.org</smtp-address>\n"
                     "    <role>required</role>\n    <request-response>false</request-response>\n  </attendee>\n"
                     "  <organizer>\n    <display-name>Org</display-name>\n"
                     "    <smtp-address>org@example.org</smtp-address>\n  </organizer>\n"
                     "  <attendee>\n    <smtp-address>room@example.org</smtp-address>\n    <role>resource</role>\n"
                     "    <request-response>false</request-response>\n  </attendee>\n"),
            std::string::npos)
      << xml;

  // Read back: the same recipients, the organizer among them, and the response flag; the
  // statuses without a word of the format (organized, not responded) read as none.
  IMessagePtr b = ReadNew(xml);
  EXPECT_EQ(Recipients(b),
            "Ann & Co «Ä»|ann@example.org|1|1|3|2010-06-01T10:00:00Z\n"
            "Org|org@example.org|1|3|0|\n"
            "|room@example.org|3|1|0|\n");
  bool requested = true;
  EXPECT_TRUE(b.TryGetBoolProp(PR_RESPONSE_REQUESTED, requested));
  EXPECT_FALSE(requested);
  // Contacts and notes have no "|" in their maps: no attendees.
  IMessagePtr note = NewItem("IPM.StickyNote");
  ASSERT_EQ(note.AddSmtpRecipient(book.get(), Recipient("X", "x@example.org", MAPI_TO, 1, 0)), S_OK);
  EXPECT_EQ(Write(note).find("attendee"), std::string::npos);
}

TEST_F(People, AttendeesOfOtherClients) {
  IMessagePtr b = ReadNew(
      "<event version='1.0'>"
      "<organizer><display-name>Boss</display-name><smtp-address>Boss@Example.org</smtp-address></organizer>"
      "<attendee><display-name>Boss</display-name><smtp-address>boss@example.org</smtp-address>"
      "<status>ACCEPTED</status><role>Required</role><request-response>true</request-response></attendee>"
      "<attendee><email>old@example.org</email><status>delegated</status><role>optional</role>"
      "<invitation-sent>true</invitation-sent></attendee>"
      "<attendee><display-name>No address</display-name><status>tentative</status></attendee>"
      "</event>");
  EXPECT_EQ(Recipients(b),
            "Boss|boss@example.org|1|3|3|\n"
            "|old@example.org|2|1|0|\n"
            "No address||1|1|2|\n");
  bool requested = false;
  EXPECT_TRUE(b.TryGetBoolProp(PR_RESPONSE_REQUESTED, requested));
  EXPECT_TRUE(requested);
}

// Without an organizer element no attendee is the organizer, with or without an address.
TEST_F(People, NoOrganizer) {
  IMessagePtr b = ReadNew(
      "<event version='1.0'><attendee><display-name>A</display-name><request-response>0</request-response></attendee>"
      "<attendee><smtp-address>b@example.org</smtp-address></attendee></event>");
  EXPECT_EQ(Recipients(b), "A||1|1|0|\n|b@example.org|1|1|0|\n");
  bool requested = true;
  EXPECT_TRUE(b.TryGetBoolProp(PR_RESPONSE_REQUESTED, requested));
  EXPECT_FALSE(requested);
}

// Documents as other clients write them: each attendee's answer and an organizer who does
// not attend survive a read and a write, and a meeting answer names that organizer.
TEST_F(People, AnswersAndOrganizersAreWrittenBackAsRead) {
  struct Case {
    const char* document;
    const char* rows;    // Recipients() after reading
    const char* people;  // PeopleOf() of the item written again
  } cases[] = {
      // Mixed answers, the organizer among the attendees; a missing answer is the format's "true".
      {"<event version='1.0'><organizer><display-name>Org</display-name><smtp-address>org@x.org</smtp-address>"
       "</organizer><attendee><display-name>Org</display-name><smtp-address>org@x.org</smtp-address>"
       "<request-response>false</request-response></attendee>"
       "<attendee><display-name>Ann</display-name><smtp-address>ann@x.org</smtp-address>"
       "<request-response>true</request-response></attendee>"
       "<attendee><display-name>Bo</display-name><smtp-address>bo@x.org</smtp-address></attendee>"
       "<attendee><display-name>Cy</display-name><smtp-address>cy@x.org</smtp-address>"
       "<request-response>false</request-response></attendee></event>",
       "Org|org@x.org|1|3|0|\nAnn|ann@x.org|1|1|0|\nBo|bo@x.org|1|1|0|\nCy|cy@x.org|1|1|0|\n",
       "attendee org@x.org Org false\norganizer org@x.org Org\nattendee ann@x.org Ann true\n"
       "attendee bo@x.org Bo true\nattendee cy@x.org Cy false\n"},
      // An event with an organizer and no attendees.
      {"<event version='1.0'><organizer><display-name>Boss</display-name>"
       "<smtp-address>boss@x.org</smtp-address></organizer></event>",
       "Boss|boss@x.org|0|2|1|\n", "organizer boss@x.org Boss\n"},
      // A task whose organizer is none of its attendees.
      {"<task version='1.0'><attendee><display-name>Ann</display-name><smtp-address>ann@x.org</smtp-address>"
       "</attendee><organizer><display-name>Boss</display-name><smtp-address>boss@x.org</smtp-address>"
       "</organizer></task>",
       "Ann|ann@x.org|1|1|0|\nBoss|boss@x.org|0|2|1|\n", "attendee ann@x.org Ann true\norganizer boss@x.org Boss\n"},
      // People named in scripts the 8-bit code page does not hold, one in a Cyrillic domain.
      {"<task version='1.0'><attendee><display-name>山田 太郎</display-name><smtp-address>taro@x.jp</smtp-address>"
       "</attendee><organizer><display-name>Ольга Орлова</display-name>"
       "<smtp-address>ольга@пример.рф</smtp-address></organizer></task>",
       "山田 太郎|taro@x.jp|1|1|0|\nОльга Орлова|ольга@пример.рф|0|2|1|\n",
       "attendee taro@x.jp 山田 太郎 true\norganizer ольга@пример.рф Ольга Орлова\n"},
  };
  for (const Case& c : cases) {
    IMessagePtr b = ReadNew(c.document);
    EXPECT_EQ(Recipients(b), c.rows) << c.document;
    std::string written = Write(b);
    EXPECT_EQ(PeopleOf(written), c.people) << written;
    // Read again, the rows are the same.
    EXPECT_EQ(Recipients(ReadNew(written)), c.rows) << written;
  }

  // A reply to a meeting whose organizer does not attend names that organizer.
  IMessagePtr reply = ReadNew(cases[1].document);
  reply.SetStringProp(PR_MESSAGE_CLASS, "IPM.Schedule.Meeting.Resp.Pos");
  SetTime(reply, Named(PSETID_Appointment, 0x820D, PT_SYSTIME), conversion_test::Utc(2024, 5, 6, 8));
  SetTime(reply, Named(PSETID_Appointment, 0x820E, PT_SYSTIME), conversion_test::Utc(2024, 5, 6, 9));
  reply.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "me@x.org");
  std::string method;
  std::string ics = BuildMeetingICalendar(reply, method);
  EXPECT_NE(ics.find("ORGANIZER;CN=\"Boss\":MAILTO:boss@x.org\r\n"), std::string::npos) << ics;
  EXPECT_NE(ics.find("ATTENDEE;PARTSTAT=ACCEPTED:MAILTO:me@x.org\r\n"), std::string::npos) << ics;
}

}  // namespace

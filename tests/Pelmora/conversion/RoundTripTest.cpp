// Export followed by import: what a client saves comes back from the server unchanged, for
// mail and for the five groupware kinds with every field their maps carry.
#include "MailMapiTestSupport.h"

namespace mailmapi_test {
namespace {

using conversion_test::PinnedZone;

class RoundTripTest : public MailFixture {
 protected:
  PinnedZone zone{"Europe/Berlin"};
};

TEST_F(RoundTripTest, MailWithEverythingItCarries) {
  IMessagePtr a = Import(Crlf(Fixture("shapes.eml")));
  std::vector<const char*> keywords = {"Rot", "Gr\xfcn"};
  SPropValue k{Keywords(), 0, {}};
  k.Value.MVszA = {2, const_cast<char**>(keywords.data())};
  ASSERT_EQ(HrSetOneProp(a.GetMapiProp(), &k), S_OK);
  SetLong(a, PR_IMPORTANCE, 2);
  SetLong(a, PR_SENSITIVITY, 1);
  SetTime(a, PR_EXPIRY_TIME, conversion_test::Utc(2030, 1, 2, 3, 4, 5));
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  for (LONG attachTnef : {0, 1}) {
    IMessagePtr b = Import(Export(a, attachTnef));
    for (ULONG tag : {PR_SUBJECT_W, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS, PR_INTERNET_CPID, PR_BODY,
                      PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME, PR_IMPORTANCE, PR_SENSITIVITY, PR_EXPIRY_TIME,
                      Keywords()})
      EXPECT_EQ(Stored(b.GetMapiProp(), tag), Stored(a.GetMapiProp(), tag)) << std::hex << tag << " " << attachTnef;
    EXPECT_EQ(Recipients(b), Recipients(a));
    EXPECT_EQ(Attachments(b), Attachments(a));
    EXPECT_EQ(Text(Embedded(b, 2), PR_SUBJECT), "Привет");
    EXPECT_EQ(Attachments(Embedded(b, 2)), Attachments(Embedded(a, 2)));
  }
  // HTML goes only to plain Internet recipients; the others find it in TNEF.
  IMessagePtr html = Import(Export(a, 0));
  EXPECT_NE(html.GetHtml().find("<b>HTML</b>"), std::string::npos);
}

// A body in any charset reads as the sender wrote it, wide, and goes back to the server in its
// own charset byte for byte; bytes its charset cannot read come back as they came.
TEST_F(RoundTripTest, BodiesKeepTheirTextAndTheirBytes) {
  struct Case {
    const char* charset;
    std::string bytes;
    const char* text;  // the wide body, UTF-8; "" where it stays 8-bit
  } cases[] = {
      {"utf-8", "Привет, Ωμέγα 日本 🎉 Straße €", "Привет, Ωμέγα 日本 🎉 Straße €"},
      {"iso-8859-1", "Stra\xdf" "e", "Straße"},
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"iso-8859-2", "Za\xbf\xf3\xb3\xe6", "Zażółć"},
      {"shift-jis", "\x93\xfa\x96\x7b", "日本"},
      {"utf-8", "broken \xff\xfe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset + std::string(" ") + c.text);
    std::string text = "From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=" + std::string(c.charset) +
                       "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.bytes + "\r\n";
    IMessagePtr a = Import(text);
    if (*c.text) {
      EXPECT_EQ(Text(a, PR_BODY), c.text + std::string("\r\n"));
      EXPECT_EQ(Stored(a.GetMapiProp(), PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_BODY))).rfind("W:", 0), 0u) << "held wide";
    } else {
      EXPECT_EQ(a.GetBody(), c.bytes + "\r\n");
    }
    mail::Message back;
    back.parseFrom(Export(a, 0));
    EXPECT_EQ(back.memoText().text(), c.bytes + "\r\n");
    EXPECT_EQ(std::to_string(back.memoText().codePage()), Stored(a.GetMapiProp(), PR_INTERNET_CPID))
        << back.memoText().charset();
  }
}

TEST_F(RoundTripTest, GroupwareItemsWithEveryMappedField) {
  struct Kind {
    const char* kind;
    const char* messageClass;
    const char* folderClass;
  } kinds[] = {{"contact", "IPM.Contact", "IPF.Contact"},
               {"event", "IPM.Appointment", "IPF.Appointment"},
               {"task", "IPM.Task", "IPF.Task"},
               {"note", "IPM.StickyNote", "IPF.StickyNote"},
               {"journal", "IPM.Activity", "IPF.Journal"}};
  for (const Kind& k : kinds) {
    IMessagePtr a = NewItem(k.messageClass);
    FillMappedFields(a, k.kind);
    ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string text = Export(a);
    // An item message read back in a mail folder finds its kind by its header.
    for (const char* folderClass : {k.folderClass, "IPF.Note"}) {
      IMessagePtr b = Import(text, folderClass);
      EXPECT_EQ(Stored(b.GetMapiProp(), PR_MESSAGE_CLASS), k.messageClass);
      for (const auto& [name, entry] : *LoadXmlMaps()->Entries(k.kind)) {
        if (name == "LastModificationTime") continue;
        EXPECT_EQ(Value(b, name.c_str()), Value(a, name.c_str())) << k.kind << " " << name << " in " << folderClass;
        EXPECT_NE(Value(b, name.c_str()), "<none>") << k.kind << " " << name;
      }
      EXPECT_EQ(Attachments(b), "") << k.kind;  // the document is not kept as a file
    }
  }
}

}  // namespace
}  // namespace mailmapi_test

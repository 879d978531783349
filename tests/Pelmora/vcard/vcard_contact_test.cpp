// vCard 2.1 and 3.0 texts read into contact messages of a local store file, read back after
// the store was opened again. The address book is a double that makes readable one-off IDs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MapiWrapper/wrapper_test_util.h"
#include "Pelmora/conversion/LidProps.h"
#include "Pelmora/vcard/VCardContact.h"
#include "Pelmora/vcard/VObjectTree.h"
#include "platform/win/time.h"

using namespace wrapper_test;

namespace {

// A property to read back: a tag, or a named property of a set with the type to ask for.
struct Prop {
  // Used only when set is null, and read as is; T takes the type from the tag's own low word, so
  // one value says both what to read and how to print it.
  ULONG tag = 0;
  // A non-null set makes ReadAsText look the tag up as a named property; name then chooses a
  // string name over the numeric id.
  const GUID* set = nullptr;
  LONG id = 0;
  ULONG type = 0;
  const char16_t* name = nullptr;
};
Prop T(ULONG tag) { return Prop{tag, nullptr, 0, PROP_TYPE(tag), nullptr}; }
Prop A(LONG id, ULONG type = PT_STRING8) { return Prop{0, &PSETID_Address, id, type, nullptr}; }
Prop C(LONG id, ULONG type) { return Prop{0, &PSETID_Common, id, type, nullptr}; }
Prop P(const char16_t* name, ULONG type) { return Prop{0, &PS_PUBLIC_STRINGS, 0, type, name}; }

// Milliseconds are dropped, so a time with a fraction of a second prints the same as the whole
// second.
std::string UtcText(const FILETIME& ft) {
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

// The value as text: strings as they are, numbers in decimal, flags as 0/1, times as UTC,
// lists joined with "|"; "<none>" when the property is missing.
std::string ReadAsText(const CGenMapiPropPtr& msg, const Prop& p) {
  ULONG tag = p.tag;
  if (p.set) {
    tag = p.name ? msg.GetIDFromName(p.set, reinterpret_cast<LPCWSTR>(p.name), p.type, MAPI_CREATE)
                 : msg.GetIDFromName(p.set, p.id, p.type, MAPI_CREATE);
  }
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(msg.GetMapiProp(), tag, &v))) return "<none>";
  std::unique_ptr<SPropValue, decltype(&MAPIFreeBuffer)> hold(v, &MAPIFreeBuffer);
  std::string out;
  switch (PROP_TYPE(v->ulPropTag)) {
    // The std::string is built from the buffer before the destructor of hold frees it, so
    // returning the raw pointer is enough.
    case PT_STRING8: return v->Value.lpszA;
    case PT_LONG: return std::to_string(v->Value.l);
    case PT_BOOLEAN: return v->Value.b ? "1" : "0";
    case PT_SYSTIME: return UtcText(v->Value.ft);
    // Binary values are compared as bytes, which is how the readable "ONEOFF:..." entry IDs of the
    // address book double can be checked as plain text.
    case PT_BINARY: return std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
    case PT_MV_LONG:
      for (ULONG i = 0; i < v->Value.MVl.cValues; ++i) out += (i ? "|" : "") + std::to_string(v->Value.MVl.lpl[i]);
      return out;
    case PT_MV_STRING8:
      for (ULONG i = 0; i < v->Value.MVszA.cValues; ++i) out += std::string(i ? "|" : "") + v->Value.MVszA.lppszA[i];
      return out;
    // A property whose stored type is none of the above prints as "<type>", so a wrong type fails
    // the comparison rather than crashing.
    default: return "<type>";
  }
}

class VCardContact : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep each test, and each parallel run, on its own store
    // file; remove_all first clears anything left by a run that crashed.
    dir_ = std::filesystem::temp_directory_path() /
           ("vcard-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "contacts.pst").string();
    book_ = MakeComObject<OneOffAddressBook>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Imports the first vCard of the text into a new message, saves it, and opens the message
  // again from a fresh open of the store file.
  IMessagePtr Import(const std::string& text, HRESULT* result = nullptr) {
    CMapiBinary entryId;
    {
      IMsgStorePtr store;
      // EXPECT is used instead of ASSERT because gtest's fatal assertions only work in functions
      // that return void.
      EXPECT_EQ(pst::OpenLocalStore(path_, pst::LOCALSTORE_CREATE, store.Out()), S_OK);
      IMAPIFolderPtr inbox = store.GetReceiveFolder("IPM.Note");
      IMessagePtr msg = inbox.CreateMessage(nullptr, 0);
      // A text with no card still reaches the import, as a null object, so its result is recorded.
      std::vector<VObjectPtr> cards = ParseVCardText(text);
      EXPECT_EQ(cards.size(), 1u);
      HRESULT hr = ImportVCardContact(msg, cards.empty() ? nullptr : cards[0].get(), book_.get());
      if (result) *result = hr;
      // The message is saved even when the import failed, so the entry ID can still be read and
      // the message opened again.
      EXPECT_EQ(msg->SaveChanges(0), S_OK);
      msg.GetBinaryProp(entryId, PR_ENTRYID);
    }
    // The reopened store is kept in the fixture so that it lives as long as the message returned
    // from it.
    EXPECT_EQ(pst::OpenLocalStore(path_, 0, reopened_.Out()), S_OK);
    IMessagePtr back;
    IMAPIPropPtr opened = reopened_.OpenEntry(entryId.AsSBinary());
    back.Attach(static_cast<IMessage*>(opened.Detach()));
    return back;
  }

  std::filesystem::path dir_;
  std::string path_;
  ComPtr<OneOffAddressBook> book_;
  IMsgStorePtr reopened_;
};

struct Expect {
  Prop prop;
  std::string value;
};

struct VCardCase {
  const char* label;
  std::string text;
  std::vector<Expect> expected;
};

const VCardCase kCases[] = {
    {"vcard30",
     "BEGIN:VCARD\r\n"
     "VERSION:3.0\r\n"
     "N:Mustermann;Erika;Maria;Dr.;Jr.\r\n"
     "FN:Erika Muster\r\n"
     " mann\r\n"
     "ORG:Beispiel GmbH;Vertrieb\r\n"
     "TITLE:Leiterin\r\n"
     "TEL;TYPE=HOME,FAX:+49 30 111\r\n"
     "TEL;TYPE=work;TYPE=voice:+49 30 222\r\n"
     "TEL;TYPE=\"CELL\":+49 170 333\r\n"
     "TEL;TYPE=WORK,FAX:+49 30 444\r\n"
     "item1.EMAIL;TYPE=INTERNET,PREF:erika@example.org\r\n"
     "EMAIL;TYPE=INTERNET:e.m@example.com\r\n"
     "ADR;TYPE=HOME,PREF:;;Heidestra\xC3\x9F" "e 17;K\xC3\xB6ln;NRW;51147;Deutschland\r\n"
     "ADR;TYPE=WORK:;;Hauptstr. 1;Berlin;;10115;Deutschland\r\n"
     "NOTE:Zeile 1\\nZeile 2\\, mit Komma\\; und Semikolon\r\n"
     "BDAY:1970-05-17\r\n"
     "URL;TYPE=WORK:http://example.org/erika\r\n"
     "URL:http://blog.example.org\r\n"
     "X-DRUV-EMAIL1DISPLAYNAME:Erika (privat)\r\n"
     "X-DRUV-IMPORTANCE:2\r\n"
     "END:VCARD\r\n",
     {
         {T(PR_MESSAGE_CLASS), "IPM.Contact"},
         {T(0x3001001E), "Erika Mustermann"},
         {T(0x3A06001E), "Erika"},
         {T(0x3A11001E), "Mustermann"},
         {T(0x3A44001E), "Maria"},
         {T(0x3A45001E), "Dr."},
         {T(0x3A05001E), "Jr."},
         {T(0x3A16001E), "Beispiel GmbH"},
         {T(0x3A18001E), "Vertrieb"},
         {T(0x3A17001E), "Leiterin"},
         {T(0x3A25001E), "+49 30 111"},
         {T(0x3A08001E), "+49 30 222"},
         {T(0x3A1C001E), "+49 170 333"},
         {T(0x3A24001E), "+49 30 444"},
         {A(0x8080), "Erika (privat)"},
         {A(0x8083), "erika@example.org"},
         {A(0x8082), "SMTP"},
         {A(0x80B2), "FAX"},
         {A(0x8085, PT_BINARY), "ONEOFF:Erika (privat):SMTP:erika@example.org"},
         {A(0x8090), "e.m@example.com"},
         {A(0x8095, PT_BINARY), "ONEOFF:e.m@example.com:SMTP:e.m@example.com"},
         {A(0x80A3), "<none>"},
         {T(0x3A5D001E), "Heidestra\xDF" "e 17"},
         {T(0x3A59001E), "K\xF6ln"},
         {T(0x3A5C001E), "NRW"},
         {A(0x8022, PT_LONG), "1"},
         {A(0x801A), "Heidestra\xDF" "e 17\r\n51147 K\xF6ln\r\nDeutschland"},
         {A(0x8045), "Hauptstr. 1"},
         {T(0x3A29001E), "Hauptstr. 1"},
         {T(0x3A15001E), "Hauptstr. 1\r\n10115 Berlin\r\nDeutschland"},
         {T(0x1000001E), "Zeile 1\r\nZeile 2, mit Komma; und Semikolon"},
         {T(0x3A420040), "1970-05-17T00:00:00Z"},
         {T(0x3A51001E), "http://example.org/erika"},
         {A(0x802B), "http://blog.example.org"},
         {T(0x00170003), "2"},
     }},
    {"vcard21",
     "BEGIN:VCARD\r\n"
     "VERSION:2.1\r\n"
     "N:Gr\xFCn;Hans\r\n"
     "FN:Hans\r\n"
     " Gr\xFCn\r\n"
     "TEL;HOME;VOICE:030 1\r\n"
     "TEL;WORK;FAX:030 2\r\n"
     "TEL;FAX;PREF:030 3\r\n"
     "TEL;FAX:030 4\r\n"
     "TEL;CELL:0170 5\r\n"
     "TEL;X-ARVO-CAR_TELEPHONE_NUMBER:0170 6\r\n"
     "EMAIL;INTERNET:one@example.org\r\n"
     "EMAIL;INTERNET:two@example.org\r\n"
     "EMAIL;INTERNET:three@example.org\r\n"
     "EMAIL;INTERNET:four@example.org\r\n"
     "ADR;HOME:;;Am Weg 2;Bonn;;53111;Deutschland\r\n"
     "LABEL;HOME;ENCODING=QUOTED-PRINTABLE:Am Weg 2=0D=0A53111 Bonn\r\n"
     "ADR;X-DRUV-OTHER;PREF:;;Gasse 3;Wien;;1010;\xD6sterreich\r\n"
     "NOTE;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Erste Zeile=0D=0Azweite Zeile f=FCr =\r\n"
     "den Test\r\n"
     "BDAY:19700517\r\n"
     "X-DRUV-WEDDING_ANIVERSARY:2006-07-06T10:00:00+02:00\r\n"
     "X-DRUV-IMPORTANCE:7\r\n"
     "X-DRUV-PRIVATE:1\r\n"
     "X-DRUV-0x8510:-12abc\r\n"
     "X-DRUV-KEYWORDS:a;b;\r\n"
     "X-DRUV-CHILDRENS_NAMES:Anna;;Ben\r\n"
     "X-DRUV-0x8026:3 5 7 \r\n"
     "X-DRUV-FILEAS:Gr\xFCn, Hans\r\n"
     "END:VCARD\r\n",
     {
         {T(0x3A11001E), "Gr\xFCn"},
         {T(0x3001001E), "Hans Gr\xFCn"},
         {T(0x3A09001E), "030 1"},
         {T(0x3A24001E), "030 2"},
         {T(0x3A23001E), "030 3"},
         {T(0x3A1C001E), "0170 5"},
         {T(0x3A1E001E), "0170 6"},
         {A(0x8083), "one@example.org"},
         {A(0x8093), "two@example.org"},
         {A(0x80A3), "three@example.org"},
         {A(0x80A5, PT_BINARY), "ONEOFF:three@example.org:SMTP:three@example.org"},
         {T(0x3A59001E), "Bonn"},
         {A(0x801A), "Am Weg 2\r\n53111 Bonn"},
         {T(0x3A63001E), "Gasse 3"},
         {A(0x801C), "Gasse 3\r\n1010 Wien\r\n\xD6sterreich"},
         {A(0x8022, PT_LONG), "3"},
         {T(0x3A15001E), "<none>"},
         {T(0x1000001E), "Erste Zeile\r\nzweite Zeile f\xFCr den Test"},
         {T(0x3A420040), "1970-05-17T00:00:00Z"},
         {T(0x3A410040), "2006-07-06T08:00:00Z"},
         {T(0x00170003), "0"},
         {C(0x8506, PT_BOOLEAN), "1"},
         {C(0x8510, PT_LONG), "-12"},
         {C(0x8552, PT_LONG), "102627"},
         {P(u"Keywords", PT_MV_STRING8), "a|b"},
         {T(0x3A58101E), "Anna||Ben"},
         {A(0x8026, PT_MV_LONG), "3|5|7"},
         {A(0x8005), "Gr\xFCn, Hans"},
     }},
};

// gtest prints this label for a failing parameter instead of a byte dump of the whole struct.
void PrintTo(const VCardCase& c, std::ostream* os) { *os << c.label; }

class VCardCases : public VCardContact, public ::testing::WithParamInterface<VCardCase> {};

TEST_P(VCardCases, FillsContactProperties) {
  const VCardCase& c = GetParam();
  HRESULT hr = E_FAIL;
  IMessagePtr msg = Import(c.text, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(msg);
  for (const Expect& e : c.expected) {
    EXPECT_EQ(ReadAsText(msg, e.prop), e.value)
        << "tag " << std::hex << e.prop.tag << " id " << e.prop.id;
  }
}

// The label becomes the test name suffix, so each label must be a valid gtest name of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Versions, VCardCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(VCardContact, ObjectNameIsCheckedWithCase) {
  IMsgStorePtr store;
  ASSERT_EQ(pst::OpenLocalStore(path_, pst::LOCALSTORE_CREATE, store.Out()), S_OK);
  IMessagePtr msg = store.GetReceiveFolder("IPM.Note").CreateMessage(nullptr, 0);
  VObjectPtr lower = NewVObject("vcard");
  AddVProp(lower.get(), "FN", L"Someone");
  // Only the upper-case object name is accepted; the rejected import must leave the message
  // untouched.
  EXPECT_EQ(ImportVCardContact(msg, lower.get(), book_.get()), E_INVALIDARG);
  EXPECT_EQ(ReadAsText(msg, T(0x3001001E)), "<none>");
  EXPECT_EQ(ImportVCardContact(msg, nullptr, book_.get()), static_cast<HRESULT>(0xFFFFFFFFu));

  // A tree made by hand: values above U+00FF that Windows-1252 holds are converted, others
  // become "?" rather than the character of their low byte.
  VObjectPtr card = NewVObject("VCARD");
  // The euro sign maps to 0x80, Ł has no Windows-1252 byte and becomes "?", ü stays 0xFC, and
  // U+2028 comes back as "\n".
  AddVProp(card.get(), "FN", L"\u20AC \u0141\u00FC\u2028");
  // No address book is passed here, and the import still succeeds.
  EXPECT_EQ(ImportVCardContact(msg, card.get(), nullptr), S_OK);
  EXPECT_EQ(ReadAsText(msg, T(0x3001001E)), "\x80 ?\xFC\n");
}

// The six time properties of a new contact hold the time of the import in UTC.
TEST_F(VCardContact, DefaultTimesAreNowInUtc) {
  FILETIME before{}, after{};
  GetSystemTimeAsFileTime(&before);
  IMessagePtr msg = Import("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:X\r\nEND:VCARD\r\n");
  GetSystemTimeAsFileTime(&after);
  for (ULONG tag : {0x00390040u, 0x00550040u, 0x0E060040u}) {
    LPSPropValue v = nullptr;
    ASSERT_EQ(HrGetOneProp(msg.GetMapiProp(), tag, &v), S_OK) << std::hex << tag;
    std::int64_t t = FileTimeToTicks(v->Value.ft);
    // The buffer is freed before the checks, so a failing EXPECT cannot leak it.
    MAPIFreeBuffer(v);
    // The lower bound is rounded down to whole seconds (10,000,000 ticks of 100 ns), so a stored
    // time cut to the second still passes: 12.7 s before the import gives a bound of 12 s.
    EXPECT_GE(t, FileTimeToTicks(before) / 10000000 * 10000000) << std::hex << tag;
    EXPECT_LE(t, FileTimeToTicks(after)) << std::hex << tag;
  }
}

TEST_F(VCardContact, FailedOneOffLeavesEntryIdOut) {
  // Set before Import, so the address book double fails the one-off entry ID while the address
  // itself is still written.
  book_->failOneOff = MAPI_E_NO_SUPPORT;
  // The import result is not checked here; only the properties that reach the store are.
  IMessagePtr msg = Import("BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:a@example.org\r\nEND:VCARD\r\n");
  EXPECT_EQ(ReadAsText(msg, A(0x8083)), "a@example.org");
  EXPECT_EQ(ReadAsText(msg, A(0x8085, PT_BINARY)), "<none>");
}

// A date that is no date writes nothing instead of a made-up one.
TEST_F(VCardContact, UnreadableDateIsNotWritten) {
  // "--0517" has a month and day but no year, and it must not be turned into some year's date.
  IMessagePtr msg = Import("BEGIN:VCARD\r\nVERSION:3.0\r\nBDAY:--0517\r\nEND:VCARD\r\n");
  EXPECT_EQ(ReadAsText(msg, T(0x3A420040)), "<none>");
}

TEST(VCardDates, Iso8601Forms) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: no date
  } const cases[] = {
      {"1970-05-17", "1970-05-17T00:00:00Z"},
      {"19700517", "1970-05-17T00:00:00Z"},
      {"1970-05-17T00:00:00Z", "1970-05-17T00:00:00Z"},
      {"2006-07-06T10:00:00+02:00", "2006-07-06T08:00:00Z"},
      {"20060706T100000-0130", "2006-07-06T11:30:00Z"},
      {"2006-07-06T10:00:00.250Z", "2006-07-06T10:00:00Z"},
      {"2006-07-06T10", "2006-07-06T10:00:00Z"},
      {"2006", "2006-01-01T00:00:00Z"},
      {"1970-13-01", nullptr},
      {"1970-05-17X", nullptr},
      {"2006-07-06T10:00Z", nullptr},
      {"abc", nullptr},
      {"1600-12-31", nullptr},
  };
  for (const Case& c : cases) {
    VObjectPtr card = NewVObject("VCARD");
    // Widening byte by byte is only right for ASCII, which all of these texts are.
    std::wstring wide(c.text, c.text + std::strlen(c.text));
    VObject* bday = AddVProp(card.get(), "BDAY", wide);
    std::optional<FILETIME> ft = VCardDateToFileTime(bday);
    if (!c.utc) {
      EXPECT_FALSE(ft.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(ft.has_value()) << c.text;
    EXPECT_EQ(UtcText(*ft), c.utc) << c.text;
  }
}

TEST(VCardText, TelephoneSlotsAndNestedCards) {
  // Text before the first BEGIN is skipped, line ends mix "\n" and "\r\n", and the last card has
  // no END yet is still returned.
  std::vector<VObjectPtr> cards = ParseVCardText(
      "junk before\r\n"
      "BEGIN:VCARD\nVERSION:3.0\nTEL;TYPE=home;TYPE=X-ARVO-HOME2_TELEPHONE_NUMBER:1\n"
      "TEL;TYPE=FAX:2\nTEL;TYPE=isdn:3\n"
      "AGENT:BEGIN:VCARD\nBEGIN:VCARD\nTEL;TYPE=CELL:inner\nEND:VCARD\n"
      "TEL;TYPE=PAGER:4\nEND:VCARD\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;WORK;X-ARVO-BUSINESS2_TELEPHONE_NUMBER:5\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nFN:cut off");
  // The AGENT value and the BEGIN:VCARD nested in it do not add top-level cards, so three cards
  // remain.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(VCardText(isAPropertyOf(cards[2].get(), "FN")), "cut off");
  // The lower-case name still finds the TEL lines; the nested card's CELL line is not counted,
  // leaving four.
  std::vector<VObject*> tels = CollectVCardProps(cards[0].get(), "tel");
  ASSERT_EQ(tels.size(), 4u);
  std::vector<int> slots;
  for (VObject* t : tels) slots.push_back(TelTypeToPhoneSlot(t));
  EXPECT_EQ(slots, (std::vector<int>{1, 19, 15, 9}));
  // The PAGER line after the nested card still belongs to the outer card, and its value reads as
  // "4".
  EXPECT_EQ(VCardAnsi(tels[3]), "4");
  std::vector<VObject*> second = CollectVCardProps(cards[1].get(), "TEL");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(TelTypeToPhoneSlot(second[0]), 3);
}

}  // namespace

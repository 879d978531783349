/*
 * Fills a MAPI contact message from a parsed vCard tree. ImportVCardContact checks the root's name
 * and runs a ContactWriter, which first writes a fixed set of default properties and then walks
 * kMappings from first to last: plain rows copy one vCard property, or one part of a structured
 * one, to a tag or named property after converting its value, and special rows hand off to the
 * writers for addresses, telephones, e-mails, web pages and the message class. Later writes
 * replace earlier ones on the same property, so a default survives only where the vCard supplies
 * nothing. Named properties are resolved on the message with MAPI_CREATE at each write, and most
 * value writes drop their HRESULT, apart from the tags MustSucceed lists and the writes that go
 * through CheckHr.
 */
#include "Pelmora/vcard/VCardContact.h"

#include <strings.h>

#include <cstring>
#include <limits>
#include <memory>

#include "Pelmora/conversion/LidProps.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace {

// Stands in for the sender of a contact, which has none.
constexpr char kPlaceholderAddress[] = "nobody@invalid";

// How a vCard value becomes a MAPI value: Text and TextList as 8-bit strings, Number and
// Importance as a LONG, Flag as a boolean, Date as a FILETIME and NumberList as a LONG list.
enum class Conv { Text, Number, Flag, Date, NumberList, TextList, Importance };

// A property tag, or a named property of a set (MNID_ID, or MNID_STRING when name is set).
struct Target {
  ULONG tag = 0;
  // A non-null set makes the target named: tag is then unused, and the property type comes from
  // whoever calls Resolve.
  const GUID* set = nullptr;
  LONG id = 0;
  const char16_t* name = nullptr;
};

// Builders for the table's targets; Address, Common and Public differ only in the property set
// they name.
constexpr Target Tag(ULONG tag) { return Target{tag, nullptr, 0, nullptr}; }
constexpr Target Address(LONG id) { return Target{0, &PSETID_Address, id, nullptr}; }
constexpr Target Common(LONG id) { return Target{0, &PSETID_Common, id, nullptr}; }
constexpr Target Public(const char16_t* name) { return Target{0, &PS_PUBLIC_STRINGS, 0, name}; }

// Map copies one property through Convert; each other step hands the whole vCard to one dedicated
// writer, at the point where the step stands in kMappings.
enum class Step { Map, Addresses, Telephones, Emails, WebPages, MessageClass };

// One row of kMappings: for Step::Map, property names the top-level vCard property, and child,
// when set, names the part inside it that is read instead.
struct Mapping {
  Step step;
  const char* property = nullptr;
  const char* child = nullptr;  // a part of a structured property
  Target target{};
  Conv conv = Conv::Text;
};

constexpr Mapping Map(const char* property, Target target, Conv conv = Conv::Text) {
  return Mapping{Step::Map, property, nullptr, target, conv};
}
constexpr Mapping Part(const char* property, const char* child, Target target) {
  return Mapping{Step::Map, property, child, target, Conv::Text};
}
constexpr Mapping Special(Step step) { return Mapping{step, nullptr, nullptr, Target{}, Conv::Text}; }

// Processed from first to last by ContactWriter::Run. A vCard property listed in several rows
// writes every target. Where two sources reach the same target, the later one wins; for example,
// REV replaces the current time that the defaults put on 0x30080040, but only when REV parses as a
// date.
const Mapping kMappings[] = {
    Map("FN", Tag(0x3001001E)),
    Part("N", "G", Tag(0x3A06001E)),
    Part("N", "F", Tag(0x3A11001E)),
    Part("N", "NPRE", Tag(0x3A45001E)),
    Part("N", "NSUF", Tag(0x3A05001E)),
    Part("N", "ADDN", Tag(0x3A44001E)),
    Map("BDAY", Tag(0x3A420040), Conv::Date),
    Map("X-DRUV-WEDDING_ANIVERSARY", Tag(0x3A410040), Conv::Date),
    Special(Step::Addresses),
    Special(Step::Telephones),
    Special(Step::Emails),
    Map("ROLE", Tag(0x3A46001E)),
    Map("TITLE", Tag(0x3A17001E)),
    Map("X-DRUV-ASSISTANT", Tag(0x3A30001E)),
    Map("X-DRUV-PREFERRED_BY_NAME", Tag(0x3A47001E)),
    Part("ORG", "ORGNAME", Tag(0x3A16001E)),
    Part("ORG", "OUN", Tag(0x3A18001E)),
    Map("NOTE", Tag(0x1000001E)),
    Map("REV", Tag(0x30080040), Conv::Date),
    Special(Step::WebPages),
    Map("X-DRUV-FLAGREQUEST", Common(0x8530)),
    Map("X-DRUV-MILEAGE", Common(0x8534)),
    Map("X-DRUV-CONTACTS_SINGLESTRING", Common(0x8586)),
    Map("X-DRUV-FILEAS", Address(0x8005)),
    Map("X-DRUV-IMADDRESS", Address(0x8062)),
    Map("X-DRUV-INTERNET_FREEBUSY", Address(0x80D8)),
    Map("X-DRUV-NETMEETING_ALIAS", Address(0x8056)),
    Map("X-DRUV-USER1", Address(0x804F)),
    Map("X-DRUV-USER2", Address(0x8050)),
    Map("X-DRUV-USER3", Address(0x8051)),
    Map("X-DRUV-USER4", Address(0x8052)),
    Map("X-DRUV-ACCOUNT", Tag(0x3A00001E)),
    Map("X-DRUV-COMPUTER_NETWORK_NAME", Tag(0x3A49001E)),
    Map("X-DRUV-CUSTOMER_ID", Tag(0x3A4A001E)),
    Map("X-DRUV-FTP_SITE", Tag(0x3A4C001E)),
    Map("X-DRUV-GOVERNEMENT_ID_NUMBER", Tag(0x3A07001E)),
    Map("X-DRUV-HOBBIES", Tag(0x3A43001E)),
    Map("X-DRUV-INITIALS", Tag(0x3A0A001E)),
    Map("X-DRUV-MANAGER_NAME", Tag(0x3A4E001E)),
    Map("X-DRUV-NICKNAME", Tag(0x3A4F001E)),
    Map("X-DRUV-ORGANIZATIONAL_ID_NUMBER", Tag(0x3A10001E)),
    Map("X-DRUV-SPOUSE_NAME", Tag(0x3A48001E)),
    Map("X-DRUV-LANGUAGE", Tag(0x3A0C001E)),
    Map("X-DRUV-OFFICE_LOCATION", Tag(0x3A19001E)),
    Map("X-DRUV-IMPORTANCE", Tag(0x00170003), Conv::Importance),
    Special(Step::MessageClass),
    Map("X-DRUV-0x8510", Common(0x8510), Conv::Number),
    Map("X-DRUV-HIDE_ATTACHMENTS", Common(0x8514), Conv::Flag),
    Map("X-DRUV-OUTLOOK_INTERNAL_VERSION", Common(0x8552), Conv::Number),
    Map("X-DRUV-OUTLOOK_VERSION", Common(0x8554)),
    Map("X-DRUV-PRIVATE", Common(0x8506), Conv::Flag),
    Map("X-DRUV-REMINDER_MINUTES_BEFORE_SETTING", Common(0x8501), Conv::Number),
    Map("X-DRUV-REMINDER_SET", Common(0x8503), Conv::Flag),
    Map("X-DRUV-NOAGING", Common(0x850E), Conv::Flag),
    Map("X-DRUV-0x8518", Common(0x8518), Conv::Number),
    Map("X-DRUV-0x8029", Address(0x8029), Conv::Number),
    Map("X-DRUV-0x8006", Address(0x8006), Conv::Number),
    Map("X-DRUV-0x8023", Address(0x8023), Conv::Number),
    Map("X-DRUV-0x8057", Address(0x8057), Conv::Number),
    Map("X-DRUV-REPLY_REQUESTED", Tag(0x0C17000B), Conv::Flag),
    Map("X-DRUV-RESPONSE_REQUESTED", Tag(0x0063000B), Conv::Flag),
    Map("X-DRUV-0x8026", Address(0x8026), Conv::NumberList),
    Map("X-DRUV-0x8027", Address(0x8027), Conv::NumberList),
    Map("X-DRUV-0x8028", Address(0x8028), Conv::NumberList),
    Map("X-DRUV-0x8007", Address(0x8007), Conv::NumberList),
    Map("X-DRUV-CHILDRENS_NAMES", Tag(0x3A58101E), Conv::TextList),
    Map("X-DRUV-KEYWORDS", Public(u"Keywords"), Conv::TextList),
    // Kept apart from the alias (0x8056, a single text), which a list of the same id would
    // overwrite.
    Map("X-DRUV-NETMEETING_SETTINGS", Public(u"NetMeetingSettings"), Conv::TextList),
    Map("X-DRUV-CONTACTS_MV", Common(0x853A), Conv::TextList),
    Map("X-DRUV-ICON_INDEX", Tag(0x10800003), Conv::Number),
    Map("X-DRUV-INTERNET_CPID", Tag(0x3FDE0003), Conv::Number),
};

// Which tagged writes end the import when they fail.
bool MustSucceed(ULONG tag) { return tag == 0x00170003 || tag == 0x10800003 || tag == 0x3FDE0003; }

// These values index kAddressSlots, so they must stay 0, 1 and 2 in the order of its rows.
enum AddressKind { kHome = 0, kOther = 1, kBusiness = 2 };

// The tags that one kind of address writes to, plus the number that WriteAddresses stores as the
// preferred address when an ADR of this kind carries PREF.
struct AddressSlot {
  LONG preferred;
  ULONG city, country, postalCode, box, street, region;
};

// Rows in AddressKind order (home, other, business), with preferred numbers 1, 3 and 2
// respectively.
const AddressSlot kAddressSlots[] = {
    {1, 0x3A59001E, 0x3A5A001E, 0x3A5B001E, 0x3A5E001E, 0x3A5D001E, 0x3A5C001E},
    {3, 0x3A5F001E, 0x3A60001E, 0x3A61001E, 0x3A64001E, 0x3A63001E, 0x3A62001E},
    {2, 0x3A27001E, 0x3A26001E, 0x3A2A001E, 0x3A2B001E, 0x3A29001E, 0x3A28001E},
};

// A TEL property matches when it carries the parameter first and, if second is set, that one as
// well.
struct PhoneRule {
  const char* first;
  const char* second;  // nullptr: the first alone decides
  ULONG tag;
};

// In the order they are tested; the index is the slot.
const PhoneRule kPhoneRules[] = {
    {"HOME", "X-ARVO-HOME2_TELEPHONE_NUMBER", 0x3A2F001E},      // 1
    {"HOME", "FAX", 0x3A25001E},                                // 12
    {"HOME", nullptr, 0x3A09001E},                              // 0
    {"WORK", "X-ARVO-BUSINESS2_TELEPHONE_NUMBER", 0x3A1B001E},  // 3
    {"WORK", "FAX", 0x3A24001E},                                // 13
    {"WORK", nullptr, 0x3A08001E},                              // 2
    {"X-ARVO-CALLBACK_TELEPHONE_NUMBER", nullptr, 0x3A02001E},  // 4
    {"X-ARVO-CAR_TELEPHONE_NUMBER", nullptr, 0x3A1E001E},       // 5
    {"CELL", nullptr, 0x3A1C001E},                              // 6
    {"X-ARVO-COMPANY_MAIN_PHONE_NUMBER", nullptr, 0x3A57001E},  // 7
    {"X-ARVO-OTHER_TELEPHONE_NUMBER", nullptr, 0x3A1F001E},     // 8
    {"PAGER", nullptr, 0x3A21001E},                             // 9
    {"X-ARVO-PRIMARY_TELEPHONE_NUMBER", nullptr, 0x3A1A001E},   // 10
    {"X-ARVO-RADIO_TELEPHONE_NUMBER", nullptr, 0x3A1D001E},     // 11
    {"FAX", "PREF", 0x3A23001E},                                // 14
    {"ISDN", nullptr, 0x3A2D001E},                              // 15
    {"X-DRUV-TELEX_NUMBER", nullptr, 0x3A2C001E},               // 16
    {"X-DRUV-TTYTDD_PHONE_NUMBER", nullptr, 0x3A4B001E},        // 17
    {"X-DRUV-ASSISTANT_PHONE", nullptr, 0x3A2E001E},            // 18
};
// Runs parallel to kPhoneRules: entry i is the slot of rule i. Both arrays must keep the same
// length and order, because TelTypeToPhoneSlot maps a rule to its slot and PhoneTag maps a slot
// back to its rule.
const int kPhoneSlots[] = {1, 12, 0, 3, 13, 2, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18};
// One past the highest slot. PhoneTag would return 0 for it, but WriteTelephones skips it before
// that.
constexpr int kNoPhoneSlot = 19;

// Linear search of kPhoneSlots. For example, slot 12 is found at index 1 and gives the tag of the
// HOME+FAX rule. A slot that is not in the table gives 0.
ULONG PhoneTag(int slot) {
  for (size_t i = 0; i < std::size(kPhoneSlots); ++i)
    if (kPhoneSlots[i] == slot) return kPhoneRules[i].tag;
  return 0;
}

// The named-property ids in PSETID_Address for one of the three e-mail entries, plus the vCard
// extension that may supply its display name.
struct EmailSlot {
  const char* displayNameProperty;
  LONG displayName, emailAddress, originalDisplayName, addressType, faxAddressType, originalEntryId;
};

// Filled by the first, second and third EMAIL properties in document order; any further EMAIL
// properties are not written.
const EmailSlot kEmailSlots[] = {
    {"X-DRUV-EMAIL1DISPLAYNAME", 0x8080, 0x8083, 0x8084, 0x8082, 0x80B2, 0x8085},
    {"X-DRUV-EMAIL2DISPLAYNAME", 0x8090, 0x8093, 0x8094, 0x8092, 0x80C2, 0x8095},
    {"X-DRUV-EMAIL3DISPLAYNAME", 0x80A0, 0x80A3, 0x80A4, 0x80A2, 0x80D2, 0x80A5},
};

// The reader stores parameters such as HOME or PREF as child properties, so testing for a
// parameter is a lookup of a child by name.
bool HasParam(VObject* property, const char* name) { return isAPropertyOf(property, name) != nullptr; }

// The value as wide characters; a narrow value counts each byte as one character.
std::u32string WideValue(VObject* property) {
  std::u32string out;
  if (!property) return out;
  // Any other value type, like a null property, gives an empty string.
  switch (vObjectValueType(property)) {
    case VCVT_USTRINGZ:
      for (const wchar_t* w = vObjectUStringZValue(property); w && *w; ++w) out.push_back(static_cast<char32_t>(*w));
      break;
    case VCVT_STRINGZ:
      for (const char* s = vObjectStringZValue(property); s && *s; ++s)
        out.push_back(static_cast<unsigned char>(*s));
      break;
    default:
      break;
  }
  return out;
}

// A code point above U+FFFF becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, which gives a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 =
// 0xDE00.
std::u16string ToUtf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

// Signed decimal: leading blanks, a sign, the digits up to the first other character; 0
// without digits. Saturates instead of overflowing.
LONG ReadNumber(const std::string& text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  long long value = 0;
  // Digits stop being added once the value passes the LONG maximum, so the 64-bit accumulator
  // cannot overflow, yet pos still moves past every digit. The clamps below then turn
  // "99999999999" into the maximum and "-99999999999" into the minimum.
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
    if (value <= std::numeric_limits<LONG>::max()) value = value * 10 + (text[pos] - '0');
  if (negative) value = -value;
  if (value > std::numeric_limits<LONG>::max()) return std::numeric_limits<LONG>::max();
  if (value < std::numeric_limits<LONG>::min()) return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(value);
}

// Reads from the start of the text and ignores what follows the number, so "12abc" gives 12 and
// "abc" gives 0.
LONG ReadNumber(const std::string& text) {
  size_t pos = 0;
  return ReadNumber(text, pos);
}

// Empty fields between semicolons are kept, but the one after a trailing semicolon is not. So
// "a;;b" gives a, an empty string and b; "a;" gives only a; an empty text gives no elements.
std::vector<std::string> SplitTextList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t semi = text.find(';'); semi != std::string::npos; semi = text.find(';', start)) {
    out.push_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Reads numbers separated by spaces. A token that does not start with a number still adds 0, and
// characters after a number's digits are skipped, so "1 x 2y" gives 1, 0, 2.
std::vector<LONG> SplitNumberList(const std::string& text) {
  std::vector<LONG> out;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) break;
    size_t before = pos;
    out.push_back(ReadNumber(text, pos));
    // Anything that is no number is passed over, so the reading always moves on.
    if (pos == before) ++pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
  }
  return out;
}

// The number of days from 1970-01-01 to the given Gregorian date, negative for earlier dates;
// counting years from March puts the leap day last. For example, 1970-01-01 gives y 1969, era 4,
// yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Holds the message, the vCard root and the optional address book for one import; Run is its only
// public method.
class ContactWriter {
 public:
  ContactWriter(CGenMapiPropPtr& message, VObject* vcard, IAddrBook* addressBook)
      : msg_(message), vcard_(vcard), book_(addressBook) {}

  void Run() {
    // Defaults are written first so that each value taken from the vCard replaces them.
    WriteDefaults();
    for (const Mapping& m : kMappings) {
      switch (m.step) {
        case Step::Map: MapProperty(m); break;
        case Step::Addresses: WriteAddresses(); break;
        case Step::Telephones: WriteTelephones(); break;
        case Step::Emails: WriteEmails(); break;
        case Step::WebPages: WriteWebPages(); break;
        case Step::MessageClass: msg_.SetStringProp(PR_MESSAGE_CLASS, "IPM.Contact"); break;
      }
    }
  }

 private:
  // Gives the contact a baseline of flags, zero numbers, empty strings, an SMTP placeholder
  // sender, the current time on several time properties and fixed named values; Run's later steps
  // overwrite these where the vCard has data. The time writes go through CheckHr, so a failure
  // there ends the import.
  void WriteDefaults() {
    msg_.SetProp(0x0002000B, true);
    for (ULONG tag : {0x0023000Bu, 0x0029000Bu, 0x0E01000Bu}) msg_.SetProp(tag, false);
    msg_.SetProp(0x0E1F000B, true);
    for (ULONG tag : {0x00260003u, 0x00360003u, 0x3FDE0003u, 0x00170003u, 0x00170003u}) msg_.SetProp(tag, LONG{0});
    for (ULONG tag : {0x0070001Eu, 0x1008001Eu, 0x3A00001Eu, 0x3A05001Eu, 0x3A0B001Eu, 0x3A0C001Eu, 0x3A0D001Eu,
                      0x3A11001Eu, 0x3A06001Eu, 0x3A0A001Eu, 0x3A16001Eu, 0x3A17001Eu, 0x3A18001Eu, 0x3A26001Eu,
                      0x3A27001Eu, 0x3A28001Eu, 0x3A44001Eu, 0x3A45001Eu})
      msg_.SetStringProp(tag, "");
    msg_.SetStringProp(PR_MESSAGE_CLASS, "IPM.Contact");
    for (ULONG tag : {0x0037001Eu, 0x003D001Eu, 0x0042001Eu, 0x003D001Eu}) msg_.SetStringProp(tag, "");
    for (ULONG tag : {0x0064001Eu, 0x0C1E001Eu}) msg_.SetStringProp(tag, "SMTP");
    for (ULONG tag : {0x0065001Eu, 0x0C1F001Eu}) msg_.SetStringProp(tag, kPlaceholderAddress);
    for (ULONG tag : {0x1000001Eu, 0x3001001Eu}) msg_.SetStringProp(tag, "");
    // One reading of the clock is shared by all six time properties, so they carry the same value.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    for (ULONG tag : {0x00100040u, 0x00390040u, 0x00550040u, 0x0E060040u, 0x30070040u, 0x30080040u}) {
      SPropValue v{};
      v.ulPropTag = tag;
      v.Value.ft = now;
      CheckHr(HrSetOneProp(msg_.GetMapiProp(), &v));
    }
    SetLidLongProp(msg_, PSETID_Common, 0x8510, 16);
    SetLidBoolProp(msg_, PSETID_Common, 0x8514, false);
    SetLidLongProp(msg_, PSETID_Common, 0x8552, 102627);
    SetLidStringProp(msg_, PSETID_Common, 0x8554, "10.0");
    for (LONG id : {0x8506, 0x8503, 0x850E}) SetLidBoolProp(msg_, PSETID_Common, id, false);
    SetLidLongProp(msg_, PSETID_Common, 0x8518, 0);
    SetLidStringProp(msg_, PSETID_Address, 0x8005, "");
    SetLidLongProp(msg_, PSETID_Address, 0x8029, 0);
    SetLidBoolProp(msg_, PSETID_Address, 0x8025, false);
  }

  // The tag of a target with the given type; 0 when a named one cannot be resolved.
  ULONG Resolve(const Target& t, ULONG type) const {
    if (t.set == nullptr) return t.tag;
    // MAPI_CREATE allocates the named property if the message does not know it yet. An exception
    // from the lookup gives 0, and every caller skips the write on 0.
    try {
      if (t.name) return msg_.GetIDFromName(t.set, reinterpret_cast<LPCWSTR>(t.name), type, MAPI_CREATE);
      return msg_.GetIDFromName(t.set, t.id, type, MAPI_CREATE);
    } catch (const CMAPIException&) {
      return 0;
    }
  }

  // Without mustSucceed the HRESULT is dropped, so a rejected value simply leaves the property as
  // it was.
  void Write(SPropValue& v, bool mustSucceed) {
    HRESULT hr = HrSetOneProp(msg_.GetMapiProp(), &v);
    if (mustSucceed) CheckHr(hr);
  }

  // A tag of 0 means Resolve failed, and nothing is written. The string's buffer is only borrowed
  // for the duration of the call.
  void WriteString(ULONG tag, const std::string& text, bool mustSucceed) {
    if (tag == 0) return;
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text.c_str());
    Write(v, mustSucceed);
  }

  // A missing property, or a missing part of one, writes nothing, so any default stays.
  void MapProperty(const Mapping& m) {
    VObject* p = isAPropertyOf(vcard_, m.property);
    if (p && m.child) p = isAPropertyOf(p, m.child);
    if (!p) return;
    Convert(p, m.target, m.conv);
  }

  // Each branch resolves the target with the type of the value it writes, so a named id is
  // requested with the type that matches that value.
  void Convert(VObject* p, const Target& target, Conv conv) {
    switch (conv) {
      case Conv::Text:
        WriteString(Resolve(target, PT_STRING8), VCardText(p), false);
        break;
      case Conv::Number:
      case Conv::Flag:
      case Conv::Importance: {
        LONG n = ReadNumber(VCardAnsi(p));
        // Importance outside 0 to 3 falls back to 0, so both "5" and "-1" write 0.
        if (conv == Conv::Importance && (n < 0 || n > 3)) n = 0;
        SPropValue v{};
        v.ulPropTag = Resolve(target, conv == Conv::Flag ? PT_BOOLEAN : PT_LONG);
        if (v.ulPropTag == 0) return;
        // Any positive number is true; "0", a negative number or text that is no number, such as
        // "yes", is false.
        if (conv == Conv::Flag) v.Value.b = n > 0 ? 1 : 0;
        else v.Value.l = n;
        // Only a plain tag that MustSucceed lists ends the import on a failed write; a named
        // target never does.
        Write(v, target.set == nullptr && MustSucceed(target.tag));
        break;
      }
      case Conv::Date: {
        std::optional<FILETIME> ft = VCardDateToFileTime(p);
        SPropValue v{};
        v.ulPropTag = Resolve(target, PT_SYSTIME);
        // A text that does not parse as a date, or a date before 1601, writes nothing.
        if (!ft || v.ulPropTag == 0) return;
        v.Value.ft = *ft;
        Write(v, false);
        break;
      }
      case Conv::NumberList: {
        std::vector<LONG> numbers = SplitNumberList(VCardAnsi(p));
        SPropValue v{};
        v.ulPropTag = Resolve(target, PT_MV_LONG);
        // An empty list is not written, so a blank value leaves any earlier value in place.
        if (numbers.empty() || v.ulPropTag == 0) return;
        v.Value.MVl.cValues = static_cast<ULONG>(numbers.size());
        v.Value.MVl.lpl = numbers.data();
        Write(v, false);
        break;
      }
      case Conv::TextList: {
        std::vector<std::string> texts = SplitTextList(VCardText(p));
        // The pointers refer into texts, which must stay alive until Write returns.
        std::vector<LPSTR> pointers;
        for (std::string& t : texts) pointers.push_back(t.data());
        SPropValue v{};
        v.ulPropTag = Resolve(target, PT_MV_STRING8);
        if (pointers.empty() || v.ulPropTag == 0) return;
        v.Value.MVszA.cValues = static_cast<ULONG>(pointers.size());
        v.Value.MVszA.lppszA = pointers.data();
        Write(v, false);
        break;
      }
    }
  }

  // HOME takes precedence over X-DRUV-OTHER, and a property with neither, including one with no
  // parameters at all, counts as business.
  static AddressKind Classify(VObject* p) {
    if (HasParam(p, "HOME")) return kHome;
    if (HasParam(p, "X-DRUV-OTHER")) return kOther;
    return kBusiness;
  }

  // Writes each ADR's parts to the tags of its kind (business parts also to the named address
  // properties), then the LABEL texts, then the preferred-address marker, and finally composes a
  // label for each kind that had an ADR but no LABEL. Two ADRs of one kind overwrite each other
  // part by part, so any part missing from the later one keeps the earlier value.
  void WriteAddresses() {
    bool seen[3] = {false, false, false};
    bool labelled[3] = {false, false, false};
    LONG preferred = 0;
    for (VObject* adr : CollectVCardProps(vcard_, "ADR")) {
      AddressKind kind = Classify(adr);
      const AddressSlot& slot = kAddressSlots[kind];
      // The last ADR that carries PREF decides; if none does, no preferred marker is written.
      if (HasParam(adr, "PREF")) preferred = slot.preferred;
      seen[kind] = true;
      struct {
        const char* part;
        ULONG tag;
        LONG lid;
      } const parts[] = {{"L", slot.city, 0x8046},        {"C", slot.country, 0x8049}, {"PC", slot.postalCode, 0x8048},
                         {"BOX", slot.box, 0x804A},        {"STREET", slot.street, 0x8045},
                         {"R", slot.region, 0x8047}};
      for (const auto& part : parts) {
        VObject* value = isAPropertyOf(adr, part.part);
        if (!value) continue;
        // A business part is written to the named property first and then to the plain tag.
        if (kind == kBusiness) Convert(value, Address(part.lid), Conv::Text);
        Convert(value, Tag(part.tag), Conv::Text);
      }
    }
    for (VObject* label : CollectVCardProps(vcard_, "LABEL")) {
      AddressKind kind = Classify(label);
      labelled[kind] = true;
      if (kind == kHome) Convert(label, Address(0x801A), Conv::Text);
      if (kind == kOther) Convert(label, Address(0x801C), Conv::Text);
      if (kind == kBusiness) {
        Convert(label, Address(0x801B), Conv::Text);
        Convert(label, Tag(0x3A15001E), Conv::Text);
      }
    }
    if (preferred != 0) SetLidLongProp(msg_, PSETID_Address, 0x8022, preferred);
    // The composed label reads back what the message holds at this point. For example, street
    // "Main St 1", postal code "12345", city "Town" and country "Land" give "Main St 1\r\n12345
    // Town\r\nLand".
    for (AddressKind kind : {kHome, kOther, kBusiness}) {
      if (!seen[kind] || labelled[kind]) continue;
      const AddressSlot& slot = kAddressSlots[kind];
      std::string text = msg_.GetStringPropNoThrow(slot.street) + "\r\n" + msg_.GetStringPropNoThrow(slot.postalCode) +
                         " " + msg_.GetStringPropNoThrow(slot.city) + "\r\n" + msg_.GetStringPropNoThrow(slot.country);
      if (kind == kHome) SetLidStringProp(msg_, PSETID_Address, 0x801A, text.c_str());
      if (kind == kOther) SetLidStringProp(msg_, PSETID_Address, 0x801C, text.c_str());
      if (kind == kBusiness) msg_.SetStringProp(0x3A15001E, text.c_str());
    }
  }

  // Each TEL goes to the tag of its slot, a TEL that matches no rule is skipped, and a later TEL
  // in the same slot replaces an earlier one. For example, TEL;WORK;FAX;PREF matches WORK+FAX
  // (slot 13) before the FAX+PREF rule is reached.
  void WriteTelephones() {
    for (VObject* tel : CollectVCardProps(vcard_, "TEL")) {
      int slot = TelTypeToPhoneSlot(tel);
      if (slot == kNoPhoneSlot) continue;
      msg_.SetStringProp(PhoneTag(slot), VCardAnsi(tel).c_str());
    }
  }

  void WriteEmails() {
    std::vector<VObject*> emails = CollectVCardProps(vcard_, "EMAIL");
    for (size_t n = 0; n < emails.size() && n < std::size(kEmailSlots); ++n) {
      const EmailSlot& slot = kEmailSlots[n];
      std::string address = VCardAnsi(emails[n]);
      std::string name = address;
      // The display name comes from the matching extension if it is present and is otherwise the
      // address itself; this name is also the one put into the one-off entry id.
      if (VObject* dn = isAPropertyOf(vcard_, slot.displayNameProperty)) {
        name = VCardText(dn);
        Convert(dn, Address(slot.displayName), Conv::Text);
      } else {
        SetLidStringProp(msg_, PSETID_Address, slot.displayName, address.c_str());
      }
      WriteString(Resolve(Address(slot.emailAddress), PT_STRING8), address, false);
      WriteString(Resolve(Address(slot.originalDisplayName), PT_STRING8), address, false);
      // These two lookups call GetIDFromName directly rather than through Resolve, so the catch
      // that turns a failed lookup into 0 does not apply to them.
      msg_.SetStringProp(msg_.GetIDFromName(&PSETID_Address, slot.addressType, PT_STRING8, MAPI_CREATE), "SMTP");
      msg_.SetStringProp(msg_.GetIDFromName(&PSETID_Address, slot.faxAddressType, PT_STRING8, MAPI_CREATE), "FAX");
      ULONG cb = 0;
      LPENTRYID raw = nullptr;
      // Without an address book, or when CreateOneOff fails, the slot gets everything except the
      // original entry id.
      if (!book_ || FAILED(book_->CreateOneOff(name.data(), const_cast<char*>("SMTP"), address.data(), 0, &cb, &raw)) ||
          !raw)
        continue;
      // The entry-id buffer is released with MAPIFreeBuffer when this iteration ends, including
      // when CheckHr ends the import by an exception.
      std::unique_ptr<ENTRYID, decltype(&MAPIFreeBuffer)> entryId(raw, &MAPIFreeBuffer);
      ULONG tag = msg_.GetIDFromName(&PSETID_Address, slot.originalEntryId, PT_BINARY, MAPI_CREATE);
      CheckHr(msg_.HrSetBinaryProp(tag, cb, reinterpret_cast<const BYTE*>(entryId.get())));
    }
  }

  // WORK takes precedence over HOME, and a URL with neither goes to a named property; a later URL
  // of the same kind overwrites an earlier one.
  void WriteWebPages() {
    for (VObject* url : CollectVCardProps(vcard_, "URL")) {
      if (HasParam(url, "WORK")) msg_.SetStringProp(0x3A51001E, VCardAnsi(url).c_str());
      else if (HasParam(url, "HOME")) msg_.SetStringProp(0x3A50001E, VCardAnsi(url).c_str());
      else Convert(url, Address(0x802B), Conv::Text);
    }
  }

  // Held by reference, so the caller's message must outlive the writer; ImportVCardContact keeps
  // the writer's life to a single statement.
  CGenMapiPropPtr& msg_;
  VObject* vcard_;
  IAddrBook* book_;
};

}  // namespace

// Unlike VCardAnsi, characters up to U+00FF are copied byte for byte without any code-page
// conversion, so U+00E9 becomes byte 0xE9 whatever the ANSI code page is. Characters above U+00FF,
// other than the two separators, are converted one at a time.
std::string VCardText(VObject* property) {
  std::string out;
  for (char32_t c : WideValue(property)) {
    if (c == 0x2028) out.push_back('\n');
    else if (c == 0x2029) out.push_back('\r');
    else if (c <= 0xFF) out.push_back(static_cast<char>(c));
    else out += Utf16ToAnsi(ToUtf16(c));
  }
  return out;
}

std::string VCardAnsi(VObject* property) {
  std::u16string units;
  // The value is rebuilt as UTF-16 first, so the whole string is converted in one call.
  for (char32_t c : WideValue(property)) units += ToUtf16(c);
  return Utf16ToAnsi(units);
}

std::vector<VObject*> CollectVCardProps(VObject* object, const char* name) {
  std::vector<VObject*> out;
  // Only direct children are visited, so the parts inside a structured property are not found.
  if (!object) return out;
  VObjectIterator it;
  initPropIterator(&it, object);
  while (moreIteration(&it)) {
    VObject* child = nextVObject(&it);
    if (AsciiEqualNoCase(vObjectName(child), name)) out.push_back(child);
  }
  return out;
}

int TelTypeToPhoneSlot(VObject* tel) {
  // Rules are tried in table order, so the combined rules placed before HOME and WORK alone catch,
  // for example, TEL;HOME;FAX as slot 12 rather than 0.
  for (size_t i = 0; i < std::size(kPhoneRules); ++i) {
    const PhoneRule& r = kPhoneRules[i];
    if (HasParam(tel, r.first) && (r.second == nullptr || HasParam(tel, r.second))) return kPhoneSlots[i];
  }
  return kNoPhoneSlot;
}

std::optional<Iso8601Fields> ParseIso8601(const std::string& text) {
  // Reads fixed-width fields and succeeds at the end of the text after any complete field, so
  // "1980", "1980-05" and "19800512T1030" all parse, with unread fields keeping their defaults.
  // Separators are optional, so "1980-0512" parses too.
  Iso8601Fields f;
  size_t pos = 0;
  auto digits = [&](int count, int& out) {
    if (pos + static_cast<size_t>(count) > text.size()) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = text[pos + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    pos += static_cast<size_t>(count);
    return true;
  };
  auto optional = [&](char c) {
    if (pos < text.size() && text[pos] == c) ++pos;
  };
  auto done = [&] { return pos == text.size(); };

  if (!digits(4, f.year)) return std::nullopt;
  if (done()) return f;
  optional('-');
  if (!digits(2, f.month) || f.month < 1 || f.month > 12) return std::nullopt;
  if (done()) return f;
  optional('-');
  if (!digits(2, f.day) || f.day < 1 || f.day > 31) return std::nullopt;
  if (done()) return f;
  // After the day only 'T' may follow, so "1980-05-12 10:30" fails here.
  if (text[pos++] != 'T') return std::nullopt;
  if (done()) return f;
  if (!digits(2, f.hour)) return std::nullopt;
  if (done()) return f;
  optional(':');
  if (!digits(2, f.minute)) return std::nullopt;
  if (done()) return f;
  optional(':');
  if (!digits(2, f.second)) return std::nullopt;
  if (done()) return f;
  // Fractional seconds are skipped and not stored.
  if (text[pos] == '.') {
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (done()) return f;
  }
  // Once anything follows the time, a zone is required. An offset needs both hour and minute
  // digits, as in "+0200" or "+02:00"; "+02" alone fails.
  char zone = text[pos++];
  if (zone == 'Z') return done() ? std::optional<Iso8601Fields>(f) : std::nullopt;
  if (zone != '+' && zone != '-') return std::nullopt;
  f.zone = zone;
  if (!digits(2, f.offsetHours)) return std::nullopt;
  optional(':');
  if (!digits(2, f.offsetMinutes) || !done()) return std::nullopt;
  return f;
}

std::optional<FILETIME> VCardDateToFileTime(VObject* property) {
  // Converts the value to seconds since 1970 in UTC and then to 100-ns ticks since 1601. For
  // example, "1970-01-01" gives 0 seconds and 116444736000000000 ticks, and a "+02:00" zone moves
  // the moment 7200 seconds earlier.
  std::optional<Iso8601Fields> f = ParseIso8601(VCardText(property));
  if (!f) return std::nullopt;
  int64_t seconds = DaysFromCivil(f->year, f->month, f->day) * 86400 + f->hour * 3600 + f->minute * 60 + f->second;
  int64_t offset = f->offsetHours * 3600 + f->offsetMinutes * 60;
  if (f->zone == '+') seconds -= offset;
  if (f->zone == '-') seconds += offset;
  constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  int64_t ticks = seconds * 10000000 + kUnixEpochTicks;
  // A date before 1601 gives negative ticks and is rejected.
  if (ticks < 0) return std::nullopt;
  return TicksToFileTime(ticks);
}

HRESULT ImportVCardContact(CGenMapiPropPtr& message, VObject* vcard, IAddrBook* addressBook) {
  if (!vcard) return static_cast<HRESULT>(0xFFFFFFFFu);
  // The comparison is case-sensitive, and the reader creates every card with the upper-case name
  // "VCARD".
  if (std::strcmp(vObjectName(vcard), "VCARD") != 0) return E_INVALIDARG;
  ContactWriter(message, vcard, addressBook).Run();
  return S_OK;
}

// The text forms of property values, read from and written to messages of a real local store,
// with the time zone pinned to zones with daylight saving time.
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "Pelmora/conversion/PropValueConverter.h"
#include "Pelmora/conversion/PropertySets.h"
#include "Pelmora/conversion/ConversionTestSupport.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace {

using conversion_test::PinnedZone;
using conversion_test::StoreFixture;
using conversion_test::Stored;
using conversion_test::Utc;

class Converter : public CPropValueConverter {
 public:
  explicit Converter(const IMessagePtr& message) { mapiProp = message.get(); }
};

CFieldDef Field(const char* name, ULONG tag, USHORT type) {
  CFieldDef d;
  d.name = name;
  d.propTag = tag;
  d.type = type;
  return d;
}

class ValueTexts : public StoreFixture {
 protected:
  PinnedZone zone{"Europe/Berlin"};
};

TEST_F(ValueTexts, Reading) {
  BYTE bin[] = {0x01, 0xAB};
  BYTE printable[] = {'a', ' ', 'b'};
  LONG longs[] = {1, -2, 3};
  char work[] = "Work", priv[] = "Private";
  LPSTR strs[] = {work, priv};
  char16_t w1[] = u"Ωmega", w2[] = u"𝄞";
  LPWSTR wstrs[] = {w1, w2};
  SBinary bins[] = {{2, bin}, {0, nullptr}};
  char latin[] = "Gr\xFC\xDF" "e";
  char16_t wide[] = u"Привет, 世界";
  struct Case {
    USHORT type;
    ULONG tag;
    std::function<void(SPropValue&)> fill;
    std::string text;
  } cases[] = {
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), [](SPropValue& v) { v.Value.b = 1; }, "1"},
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), [](SPropValue& v) { v.Value.b = 0; }, "0"},
      {PT_LONG, PROP_TAG(PT_LONG, 0x6002), [](SPropValue& v) { v.Value.l = -5; }, "-5"},
      // Hundredths, to the nearest: 0.29 is held as 0.28999..., 12.345 as 12.34500...01.
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), [](SPropValue& v) { v.Value.dbl = 12.345; }, "1235"},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), [](SPropValue& v) { v.Value.dbl = 2.5; }, "250"},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), [](SPropValue& v) { v.Value.dbl = -0.019; }, "-2"},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), [](SPropValue& v) { v.Value.dbl = 0.29; }, "29"},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), [](SPropValue& v) { v.Value.dbl = 0.57; }, "57"},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), [](SPropValue& v) { v.Value.dbl = 0.125; }, "13"},
      {PT_STRING8, PROP_TAG(PT_STRING8, 0x6004), [&](SPropValue& v) { v.Value.lpszA = latin; }, latin},
      {PT_UNICODE, PROP_TAG(PT_UNICODE, 0x6005), [&](SPropValue& v) { v.Value.lpszW = wide; }, "Привет, 世界"},
      {PT_SYSTIME, PROP_TAG(PT_SYSTIME, 0x6006), [](SPropValue& v) { v.Value.ft = Utc(2006, 7, 6, 9, 30); },
       "2006-07-06T09:30:00Z"},
      {PT_BINARY, PROP_TAG(PT_BINARY, 0x6007), [&](SPropValue& v) { v.Value.bin = {2, bin}; }, "01AB"},
      {PT_MY_BINARY, PROP_TAG(PT_BINARY, 0x6008), [&](SPropValue& v) { v.Value.bin = {3, printable}; }, "a b"},
      {PT_MY_BINARY, PROP_TAG(PT_BINARY, 0x6008), [&](SPropValue& v) { v.Value.bin = {2, bin}; }, "01AB"},
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x6009), [&](SPropValue& v) { v.Value.MVl = {3, longs}; }, "1 -2 3 "},
      {PT_MV_STRING8, PROP_TAG(PT_MV_STRING8, 0x600A), [&](SPropValue& v) { v.Value.MVszA = {2, strs}; },
       "Work;Private;"},
      {PT_MV_UNICODE, PROP_TAG(PT_MV_UNICODE, 0x600B), [&](SPropValue& v) { v.Value.MVszW = {2, wstrs}; },
       "Ωmega;𝄞;"},
      {PT_MV_BINARY, PROP_TAG(PT_MV_BINARY, 0x600C), [&](SPropValue& v) { v.Value.MVbin = {2, bins}; }, "01AB  "},
      // Local midnight in Berlin in summer is 22:00 UTC the day before.
      {PT_DATE, PROP_TAG(PT_SYSTIME, 0x600D), [](SPropValue& v) { v.Value.ft = Utc(2006, 7, 5, 22); }, "2006-07-06"},
      {PT_APPEND, PROP_TAG(PT_STRING8, 0x600E), [&](SPropValue& v) { v.Value.lpszA = work; }, ""},
      {PT_I2, PROP_TAG(PT_I2, 0x600F), [](SPropValue& v) { v.Value.i = 2; }, ""},
  };
  Converter conv(message);
  for (const auto& c : cases) {
    SPropValue v{c.tag, 0, {}};
    c.fill(v);
    ASSERT_EQ(HrSetOneProp(message.GetMapiProp(), &v), S_OK);
    EXPECT_EQ(conv.GetText(Field("F", c.tag, c.type)), c.text) << std::hex << c.tag;
  }
  // A missing property reads as the empty text, whatever the type.
  for (ULONG type : {PT_BOOLEAN, PT_LONG, PT_DOUBLE, PT_UNICODE, PT_SYSTIME, ULONG{PT_DATE}, PT_MV_STRING8})
    EXPECT_EQ(conv.GetText(Field("F", PROP_TAG(StoredType(static_cast<USHORT>(type)), 0x6100), static_cast<USHORT>(type))), "") << type;
}

TEST_F(ValueTexts, Writing) {
  struct Case {
    USHORT type;
    ULONG tag;
    const char* text;
    std::string stored;  // "<none>" when nothing is written
    int result;
  } cases[] = {
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), "0", "false", 0},
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), "-1", "false", 0},
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), "abc", "false", 0},
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), "1", "true", 0},
      {PT_BOOLEAN, PROP_TAG(PT_BOOLEAN, 0x6001), "2", "true", 0},
      {PT_LONG, PROP_TAG(PT_LONG, 0x6002), "42", "42", 0},
      {PT_LONG, PROP_TAG(PT_LONG, 0x6002), "x", "0", 0},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), "1234", std::to_string(12.34), 0},
      {PT_DOUBLE, PROP_TAG(PT_DOUBLE, 0x6003), "none", std::to_string(0.0), 0},
      {PT_SYSTIME, PROP_TAG(PT_SYSTIME, 0x6004), "2006-07-06", "2006-07-06T00:00:00Z", 0},
      {PT_SYSTIME, PROP_TAG(PT_SYSTIME, 0x6005), "2006-7-6", "2006-07-06T00:00:00Z", 0},
      {PT_SYSTIME, PROP_TAG(PT_SYSTIME, 0x6006), "2006-07-06T09:30:00Z", "2006-07-06T09:30:00Z", 0},
      {PT_SYSTIME, PROP_TAG(PT_SYSTIME, 0x6007), "soon", "<none>", 1},
      {PT_SYSTIME, PROP_TAG(PT_SYSTIME, 0x6007), "2006-02-30T00:00:00Z", "<none>", 1},
      {PT_STRING8, PROP_TAG(PT_STRING8, 0x6008), "plain", "plain", 0},
      // Text outside ISO-8859-1 arrives whole in a wide field.
      {PT_UNICODE, PROP_TAG(PT_UNICODE, 0x6009), "Привет, 世界 𝄞", "W:Привет, 世界 𝄞", 0},
      {PT_BINARY, PROP_TAG(PT_BINARY, 0x600A), "01AB", "01AB", 0},
      {PT_MY_BINARY, PROP_TAG(PT_BINARY, 0x600B), "a b", "612062", 0},
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x600C), "1 2 3 ", "1|2|3|", 0},
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x600D), "1  2 ", "1|0|2|", 0},
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x600E), "5", "5|", 0},  // the last item counts without its blank
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x600F), "1 2 3", "1|2|3|", 0},
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x6010), " 5", "<none>", 1},
      {PT_MV_LONG, PROP_TAG(PT_MV_LONG, 0x6010), "", "<none>", 0},
      {PT_MV_STRING8, PROP_TAG(PT_MV_STRING8, 0x6011), "a;b;c", "a|b|c|", 0},  // "c" is kept
      {PT_MV_STRING8, PROP_TAG(PT_MV_STRING8, 0x6012), "a;;b;", "a|b|", 0},
      {PT_MV_STRING8, PROP_TAG(PT_MV_STRING8, 0x6013), "abc", "abc|", 0},
      {PT_MV_STRING8, PROP_TAG(PT_MV_STRING8, 0x6014), ";a;", "<none>", 0},
      {PT_MV_UNICODE, PROP_TAG(PT_MV_UNICODE, 0x6015), "Ωmega;日本", "Ωmega|日本|", 0},
      {PT_MV_BINARY, PROP_TAG(PT_MV_BINARY, 0x6016), "01AB FF ", "01AB|FF|", 0},
      {PT_MV_BINARY, PROP_TAG(PT_MV_BINARY, 0x6017), "01AB", "01AB|", 0},
      {PT_DATE, PROP_TAG(PT_SYSTIME, 0x6018), "2006-7-6", "<none>", 1},
      {PT_DATE, PROP_TAG(PT_SYSTIME, 0x6018), "2006-07-06", "2006-07-05T22:00:00Z", 0},
      {PT_I2, PROP_TAG(PT_I2, 0x6019), "2", "<none>", 1},
  };
  Converter conv(message);
  for (const auto& c : cases) {
    EXPECT_EQ(conv.SetValue(Field("F", c.tag, c.type), c.text), c.result) << c.text;
    EXPECT_EQ(Stored(message.GetMapiProp(), c.tag), c.stored) << c.text;
  }
}

// A number of hundredths stored and read again is the same number, and the value stored is
// the one nearest to it (0.57, not 0.57000000000000006).
TEST_F(ValueTexts, HundredthsRoundTrip) {
  Converter conv(message);
  CFieldDef percent = Field("F", PROP_TAG(PT_DOUBLE, 0x6030), PT_DOUBLE);
  for (int n = -100; n <= 10000; ++n) {
    ASSERT_EQ(conv.SetValue(percent, std::to_string(n)), 0);
    ASSERT_EQ(conv.GetText(percent), std::to_string(n));
    LPSPropValue v = nullptr;
    ASSERT_EQ(HrGetOneProp(message.GetMapiProp(), percent.propTag, &v), S_OK);
    double stored = v->Value.dbl;
    MAPIFreeBuffer(v);
    ASSERT_EQ(stored, n / 100.0) << n;
  }
}

TEST_F(ValueTexts, Appending) {
  Converter conv(message);
  CFieldDef narrow = Field("A", PROP_TAG(PT_STRING8, 0x6020), PT_APPEND);
  EXPECT_EQ(conv.SetValue(narrow, "y"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), narrow.propTag), "y");
  EXPECT_EQ(conv.SetValue(narrow, "z"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), narrow.propTag), "y;z");
  CFieldDef wide = Field("W", PROP_TAG(PT_UNICODE, 0x6021), PT_APPEND);
  EXPECT_EQ(conv.SetValue(wide, "Ω"), 0);
  EXPECT_EQ(conv.SetValue(wide, "日本"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), wide.propTag), "W:Ω;日本");
}

TEST_F(ValueTexts, WritersThatThrow) {
  Converter conv(message);
  // A tag the store refuses: the number writers report it by exception, the others by result.
  CFieldDef computed = Field("F", PR_ACCESS, PT_LONG);
  EXPECT_THROW(conv.SetValue(computed, "1"), CMAPIException);
  EXPECT_THROW(conv.SetValue(Field("F", PROP_TAG(PT_BOOLEAN, PROP_ID(PR_ACCESS)), PT_BOOLEAN), "1"), CMAPIException);
  EXPECT_EQ(conv.SetValue(Field("F", PROP_TAG(PT_STRING8, PROP_ID(PR_ACCESS)), PT_STRING8), "x"), 1);
}

TEST_F(ValueTexts, AppointmentStartAndEnd) {
  Converter conv(message);
  ULONG allDay = message.GetIDFromName(&PSETID_Appointment, 0x8215, PT_BOOLEAN, MAPI_CREATE);
  CFieldDef start = Field("CalStart", message.GetIDFromName(&PSETID_Appointment, 0x820D, PT_SYSTIME, MAPI_CREATE),
                          PT_CUSTOM);
  CFieldDef end = Field("CalEnd", message.GetIDFromName(&PSETID_Appointment, 0x820E, PT_SYSTIME, MAPI_CREATE),
                        PT_CUSTOM);

  // A date-time leaves the all-day flag alone.
  EXPECT_EQ(conv.SetValue(start, "2006-07-06T09:30:00Z"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), start.propTag), "2006-07-06T09:30:00Z");
  EXPECT_EQ(Stored(message.GetMapiProp(), allDay), "<none>");
  EXPECT_EQ(conv.GetText(start), "2006-07-06T09:30:00Z");

  // An end date is the following local midnight, and makes the appointment all-day.
  EXPECT_EQ(conv.SetValue(end, "2006-07-07"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), end.propTag), "2006-07-07T22:00:00Z");
  EXPECT_EQ(Stored(message.GetMapiProp(), allDay), "true");
  EXPECT_EQ(conv.GetText(end), "2006-07-07");
  // With the flag set the start reads as a date too.
  EXPECT_EQ(conv.GetText(start), "2006-07-06");
  EXPECT_EQ(conv.SetValue(start, "2006-07-06"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), start.propTag), "2006-07-05T22:00:00Z");

  // Other names of the type convert nothing.
  CFieldDef other = Field("Elsewhere", start.propTag, PT_CUSTOM);
  EXPECT_EQ(conv.GetText(other), "");
  EXPECT_EQ(conv.SetValue(other, "2001-01-01"), 0);
  EXPECT_EQ(Stored(message.GetMapiProp(), start.propTag), "2006-07-05T22:00:00Z");
}

// Local midnight of each date, by the zone's own rules on that date, including the days the
// clocks change.
TEST_F(ValueTexts, DatesAcrossDaylightSavingChanges) {
  struct Case {
    const char* zone;
    const char* date;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", "2006-03-25", "2006-03-24T23:00:00Z"},
      {"Europe/Berlin", "2006-03-26", "2006-03-25T23:00:00Z"},
      {"Europe/Berlin", "2006-03-27", "2006-03-26T22:00:00Z"},
      {"Europe/Berlin", "2006-10-29", "2006-10-28T22:00:00Z"},
      {"Europe/Berlin", "2006-10-30", "2006-10-29T23:00:00Z"},
      // East of UTC the clocks change between UTC midnight and local midnight's instant.
      {"Australia/Sydney", "2006-04-02", "2006-04-01T13:00:00Z"},
      {"Australia/Sydney", "2006-04-03", "2006-04-02T14:00:00Z"},
      {"Australia/Sydney", "2006-10-29", "2006-10-28T14:00:00Z"},
      {"Australia/Sydney", "2006-10-30", "2006-10-29T13:00:00Z"},
      // A midnight the change skips is read with the offset before the change.
      {"America/Sao_Paulo", "2006-11-05", "2006-11-05T03:00:00Z"},
      {"America/Sao_Paulo", "2006-11-06", "2006-11-06T02:00:00Z"},
  };
  CFieldDef date = Field("D", PROP_TAG(PT_SYSTIME, 0x6030), PT_DATE);
  CFieldDef endDate = Field("CalEnd", PROP_TAG(PT_SYSTIME, 0x6031), PT_CUSTOM);
  for (const auto& c : cases) {
    PinnedZone zone(c.zone);
    Converter conv(message);
    EXPECT_EQ(conv.SetValue(date, c.date), 0) << c.zone << " " << c.date;
    EXPECT_EQ(Stored(message.GetMapiProp(), date.propTag), c.utc) << c.zone << " " << c.date;
    EXPECT_EQ(conv.GetText(date), c.date) << c.zone;

    int y = 0, m = 0, d = 0;
    ASSERT_EQ(std::sscanf(c.date, "%d-%d-%d", &y, &m, &d), 3);
    SYSTEMTIME local{static_cast<WORD>(y), static_cast<WORD>(m), 0, static_cast<WORD>(d), 0, 0, 0, 0}, utc{};
    ASSERT_EQ(LocalDateToUtc(local, utc), 1);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
    EXPECT_EQ(conversion_test::TimeText(ft), c.utc) << c.zone << " " << c.date;

    // The end of an all-day appointment reads back as the day it was given.
    EXPECT_EQ(conv.SetValue(endDate, c.date), 0);
    EXPECT_EQ(conv.GetText(endDate), c.date) << c.zone;
  }
}

// Every day of a year, in zones east and west of UTC, one whose clocks change at midnight and
// one that changes them by half an hour: an all-day appointment of one day begins at the first
// moment of its local date and ends at the first moment of the next (as the C library's local
// time tells them), and both read back as that day.
TEST_F(ValueTexts, AllDayDatesAreWholeLocalDaysOnEveryDayOfTheYear) {
  CFieldDef start = Field("CalStart", message.GetIDFromName(&PSETID_Appointment, 0x820D, PT_SYSTIME, MAPI_CREATE),
                          PT_CUSTOM);
  CFieldDef end = Field("CalEnd", message.GetIDFromName(&PSETID_Appointment, 0x820E, PT_SYSTIME, MAPI_CREATE),
                        PT_CUSTOM);
  auto seconds = [&](ULONG tag) -> time_t {
    LPSPropValue v = nullptr;
    if (FAILED(HrGetOneProp(message.GetMapiProp(), tag, &v))) return 0;
    time_t t = static_cast<time_t>(FileTimeToTicks(v->Value.ft) / 10000000 - 11644473600LL);
    MAPIFreeBuffer(v);
    return t;
  };
  auto localDate = [](time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  for (const char* zoneName : {"Europe/Berlin", "America/Havana", "America/New_York", "Australia/Lord_Howe"}) {
    PinnedZone zone(zoneName);
    Converter conv(message);
    std::string wrong;
    // Noon UTC of each day of 2031 names the dates; the day before and after are its neighbours.
    for (time_t noon = 1925035200; noon < 1925035200 + 365 * 86400; noon += 86400) {
      auto date = [&](int offsetDays) {
        time_t t = noon + offsetDays * 86400;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        return std::string(buf);
      };
      const std::string day = date(0);
      conv.SetValue(start, day);
      conv.SetValue(end, day);
      const time_t s = seconds(start.propTag), e = seconds(end.propTag);
      if (localDate(s) != day || localDate(s - 1) != date(-1) || localDate(e) != date(1) || localDate(e - 1) != day ||
          conv.GetText(start) != day || conv.GetText(end) != day)
        wrong += day + ": " + Stored(message.GetMapiProp(), start.propTag) + " to " +
                 Stored(message.GetMapiProp(), end.propTag) + " reads " + conv.GetText(start) + " to " +
                 conv.GetText(end) + "\n";
    }
    EXPECT_EQ(wrong, "") << zoneName;
  }
}

TEST(Kinds, ClassesBothWays) {
  struct Case {
    const char* messageClass;
    const char* kind;
  } toKind[] = {
      {"IPM.Contact", "contact"}, {"ipm.task", "task"},          {"IPM.APPOINTMENT", "event"},
      {"IPM.Activity", "journal"}, {"IPM.StickyNote", "note"},   {"IPM.Contact.Custom", ""},
      {"IPM.Note", ""},            {"", ""},
  };
  for (const auto& c : toKind) EXPECT_EQ(MessageClassToKind(c.messageClass), c.kind) << c.messageClass;
  struct Back {
    const char* kind;
    const char* messageClass;
  } toClass[] = {
      {"TASK", "IPM.Task"}, {"contact", "IPM.Contact"}, {"event", "IPM.Appointment"}, {"Journal", "IPM.Activity"},
      {"note", "IPM.StickyNote"}, {"mail", "IPM.Note"}, {"", "IPM.Note"}, {"tasks", "IPM.Note"},
  };
  for (const auto& c : toClass) EXPECT_EQ(KindToMessageClass(c.kind), c.messageClass) << c.kind;
}

class MessageKinds : public StoreFixture {};

TEST_F(MessageKinds, OfTheItem) {
  Converter conv(message);
  EXPECT_EQ(conv.MessageClassToKind(), "");  // no class yet
  conv.SetMessageClass("event");
  EXPECT_EQ(Stored(message.GetMapiProp(), PR_MESSAGE_CLASS), "IPM.Appointment");
  EXPECT_EQ(conv.MessageClassToKind(), "event");
  conv.SetMessageClass("whatever");
  EXPECT_EQ(conv.MessageClassToKind(), "");
}

}  // namespace

// Name tables and value conversions.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/time.h"
#include "wrapper_test_util.h"

namespace {

// Copies the name and lowers it byte by byte so the table-order check compares names without
// regard to case. The cast to unsigned char keeps tolower defined for bytes above 0x7F.
std::string Lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Turns calendar fields, read as UTC, into a FILETIME. The day-of-week slot is left zero because
// SystemTimeToFileTime ignores it. A failed conversion is recorded as a test failure, and the
// zeroed FILETIME is still returned.
FILETIME Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

// Renders one property value as text through CMapiBuffer::ToString. v is a by-value parameter, so
// the buffer wraps this local copy and never the caller's value.
std::string ValueText(SPropValue v) { return CMapiBuffer(&v, false).ToString(); }

// Builds a value of the given type under property ID 0x6001, and the callback fills the union
// member that matches that type. Everything else is zeroed, so a callback that sets nothing leaves
// an all-zero payload.
SPropValue Value(ULONG type, const std::function<void(_PV&)>& set) {
  SPropValue v{};
  // The ID is fixed, so only the type half of the tag decides how the value is rendered.
  v.ulPropTag = PROP_TAG(type, 0x6001);
  set(v.Value);
  return v;
}

}  // namespace

// Table-driven test: each case is a lambda that the loop at the end calls once, and the case's
// label is streamed into any failure message.
TEST(Names, EdgeCases) {
  // These arrays are static locals, so the capture-less lambdas below can name them directly.
  static char a[] = "a", b[] = "b";
  static LPSTR ab[] = {a, b};
  static BYTE bin[] = {0x0F, 0x10};
  static char16_t wide[] = u"wide";
  static GUID clsid = PS_MAPI;
  // These arrays are not static, so the cases that read them must capture by reference with [&].
  const BYTE hex[] = {0x01, 0xAB};
  const BYTE printable[] = {'a', 'b', 'c'};
  const BYTE withZero[] = {0x61, 0x00};
  struct Case {
    const char* what;
    std::function<std::string()> got;
    std::string expected;
  } const cases[] = {
      {"tag name", [] { return GetPropTagName(0x0037001E); }, "PR_SUBJECT"},
      {"first of shared tag", [] { return GetPropTagName(0x1000001E); }, "PR_BODY"},
      {"wide form", [] { return GetPropTagName(0x1000001F); }, "PR_BODY_W"},
      {"first row", [] { return GetPropTagName(0x3D060102); }, "PR_AB_DEFAULT_DIR"},
      {"unknown tag", [] { return GetPropTagName(0x65990003); }, "65990003"},
      {"known ID, other type", [] { return GetPropTagName(PROP_TAG(PT_ERROR, 0x0037)); }, "37000a"},
      {"error name", [] { return GetErrorName(static_cast<LONG>(0x8004010F)); }, "MAPI_E_NOT_FOUND"},
      {"warning name", [] { return GetErrorName(MAPI_W_ERRORS_RETURNED); }, "MAPI_W_ERRORS_RETURNED"},
      {"no error", [] { return GetErrorName(0); }, ""},
      {"no error text", [] { return GetErrorText(0); }, ""},
      {"winsock", [] { return GetErrorName(10061); }, "WSAECONNREFUSED"},
      {"winsock text", [] { return GetErrorText(11001); }, "WSAHOST_NOT_FOUND"},
      {"system text", [] { return GetErrorText(E_FAIL); }, "Unspecified error\r\n"},
      {"system text of a win32 code", [] { return GetErrorText(E_INVALIDARG); }, "The parameter is incorrect.\r\n"},
      {"system name", [] { return GetErrorName(E_ACCESSDENIED); }, "Access is denied.\r\n"},
      {"unknown code", [] { return GetErrorText(static_cast<LONG>(0x80041234)); }, "Unknown Error 80041234"},
      {"unknown name", [] { return GetErrorName(static_cast<LONG>(0x80041234)); }, "Unknown Error 80041234"},
      {"hex", [&] { return BinToHexString(2, hex); }, "01AB"},
      {"display printable", [&] { return BinToDisplayString(3, printable); }, "abc"},
      {"display with zero", [&] { return BinToDisplayString(2, withZero); }, "6100"},
      {"display empty", [&] { return BinToDisplayString(0, printable); }, ""},
      {"multi-valued text", [] { return ValueText(Value(PT_MV_STRING8, [](_PV& v) { v.MVszA = {2, ab}; })); }, "a;b"},
      {"binary", [] { return ValueText(Value(PT_BINARY, [](_PV& v) { v.bin = {2, bin}; })); }, "0F10"},
      {"error", [] { return ValueText(Value(PT_ERROR, [](_PV& v) { v.err = MAPI_E_NOT_FOUND; })); },
       "<Empty (PT_ERROR)>"},
      {"clsid", [] { return ValueText(Value(PT_CLSID, [](_PV& v) { v.lpguid = &clsid; })); }, ""},
      {"long", [] { return ValueText(Value(PT_LONG, [](_PV& v) { v.l = 12; })); }, "12"},
      {"short", [] { return ValueText(Value(PT_I2, [](_PV& v) { v.i = -3; })); }, "-3"},
      {"double", [] { return ValueText(Value(PT_DOUBLE, [](_PV& v) { v.dbl = 2.5; })); }, "2.5"},
      {"currency", [] { return ValueText(Value(PT_CURRENCY, [](_PV& v) { v.cur.int64 = 12345; })); }, "1.2345"},
      {"boolean", [] { return ValueText(Value(PT_BOOLEAN, [](_PV& v) { v.b = 1; })); }, "-1"},
      {"unicode", [] { return ValueText(Value(PT_UNICODE, [](_PV& v) { v.lpszW = wide; })); }, "wide"},
      {"time", [] { return ValueText(Value(PT_SYSTIME, [](_PV& v) { v.ft = Utc(2006, 7, 6, 10, 0, 0); })); },
       "7/6/2006 10:00:00 AM"},
      {"date at midnight", [] { return ValueText(Value(PT_SYSTIME, [](_PV& v) { v.ft = Utc(2006, 12, 24, 0, 0, 0); })); },
       "12/24/2006"},
      {"time text",
       [] {
         // out starts with a sentinel, so the result shows whether FileTimeToText wrote anything.
         // A return of 0 counts as success and yields the ISO 8601 UTC form.
         std::string out = "unchanged";
         SPropValue v = Value(PT_SYSTIME, [](_PV& x) { x.ft = Utc(2006, 7, 6, 10, 0, 0); });
         return FileTimeToText(&v, out) == 0 ? out : "failed";
       },
       "2006-07-06T10:00:00Z"},
      {"time text of another type",
       [] {
         // A PT_LONG value is not a time: the call is expected to return 1 and leave out
         // untouched, so the lambda gives back "unchanged".
         std::string out = "unchanged";
         SPropValue v = Value(PT_LONG, [](_PV& x) { x.l = 1; });
         return FileTimeToText(&v, out) == 1 ? out : "failed";
       },
       "unchanged"},
  };
  // EXPECT rather than ASSERT, so every wrong case is reported and not only the first.
  for (const Case& c : cases) EXPECT_EQ(c.got(), c.expected) << c.what;
}

// Only a null text returns 1. Unparsable or out-of-range text returns 0 and keeps the stored time,
// which shows whether the parse took effect.
TEST(Names, TextToFileTime) {
  SPropValue v{};
  v.ulPropTag = PR_RECIPIENT_TRACKSTATUS_TIME;
  EXPECT_EQ(TextToFileTime("2006-07-06T10:00:00Z", &v), 0);
  FILETIME want = Utc(2006, 7, 6, 10, 0, 0);
  EXPECT_EQ(v.Value.ft.dwLowDateTime, want.dwLowDateTime);
  EXPECT_EQ(v.Value.ft.dwHighDateTime, want.dwHighDateTime);
  EXPECT_EQ(TextToFileTime(nullptr, &v), 1);
  // Text that is no date leaves the value as it was.
  EXPECT_EQ(TextToFileTime("tomorrow", &v), 0);
  // Month 13 and day 40 are out of range. Like "tomorrow", the call returns 0, and the next check
  // confirms the earlier time is still stored.
  EXPECT_EQ(TextToFileTime("2006-13-40T10:00:00Z", &v), 0);
  EXPECT_EQ(v.Value.ft.dwLowDateTime, want.dwLowDateTime);
  // Fields left out count as zero.
  EXPECT_EQ(TextToFileTime("2006-07-06", &v), 0);
  // A date with no time part must equal midnight of that day.
  FILETIME midnight = Utc(2006, 7, 6, 0, 0, 0);
  EXPECT_EQ(v.Value.ft.dwLowDateTime, midnight.dwLowDateTime);
}

// The bare 8-4-4-4-12 form is accepted in lower or upper case hex. Any rejected input must leave
// the output GUID exactly as it was.
TEST(Names, GuidFromStringValidates) {
  GUID g = GUID_NULL;
  EXPECT_TRUE(GuidFromString("00020329-0000-0000-c000-000000000046", g));
  EXPECT_TRUE(g == PS_PUBLIC_STRINGS);
  EXPECT_TRUE(GuidFromString("FF84380A-81EF-43E9-B822-ACBCDEB675D0", g));
  // Data1 comes from the first group read as one hex number, and Data4[7] from the last two
  // digits, so the closing "D0" gives 0xD0.
  EXPECT_EQ(g.Data1, 0xFF84380Au);
  EXPECT_EQ(g.Data4[7], 0xD0);
  const GUID before = g;
  // The rejected shapes are: empty, too short, braces, one digit short, one digit too many, a
  // non-hex digit, a wrong separator, and a space inside a group.
  for (const char* bad : {"", "0002", "{00020329-0000-0000-C000-000000000046}", "00020329-0000-0000-C000-00000000004",
                          "00020329-0000-0000-C000-0000000000467", "0002032G-0000-0000-C000-000000000046",
                          "00020329x0000-0000-C000-000000000046", "00020329-0000-0000-C000-00000000 046"}) {
    EXPECT_FALSE(GuidFromString(bad, g)) << bad;
    // The comparison is against the last successful parse, so a partial write before a rejection
    // would show here.
    EXPECT_TRUE(g == before) << bad;
  }
}

TEST(Names, VariantsByType) {
  SPropValue v = Value(PT_I2, [](_PV& x) { x.i = -2; });
  VARIANT var;
  PropValueToVariant(&v, &var);
  // PT_I2 widens to VT_I4 and keeps its sign, so -2 stays -2.
  EXPECT_EQ(var.vt, VT_I4);
  EXPECT_EQ(var.lVal, -2);
  v = Value(PT_SYSTIME, [](_PV& x) { x.ft = Utc(1899, 12, 31, 12, 0, 0); });
  PropValueToVariant(&v, &var);
  EXPECT_EQ(var.vt, VT_DATE);
  // OLE automation dates count days from midnight on 1899-12-30. Noon on 1899-12-31 is one day and
  // a half, which gives 1.5.
  EXPECT_DOUBLE_EQ(var.date, 1.5);
  // An all-ones FILETIME is outside the range the date conversion accepts. The test expects a BSTR
  // with error text in place of a date.
  v = Value(PT_SYSTIME, [](_PV& x) { x.ft = {0xFFFFFFFF, 0xFFFFFFFF}; });
  PropValueToVariant(&v, &var);
  ASSERT_EQ(var.vt, VT_BSTR);
  EXPECT_EQ(AnsiFromBstr(var.bstrVal), "Conversion to bstr failed");
  // The variant owns its BSTR, so the string is freed here before var is reused.
  VariantClear(&var);
  v = Value(PT_MV_LONG, [](_PV& x) { x.MVl = {0, nullptr}; });
  PropValueToVariant(&v, &var);
  // An empty multi-valued long gives VT_EMPTY, not an empty array.
  EXPECT_EQ(var.vt, VT_EMPTY);
}

// Rows sorted by name without regard to case ("_" before letters), ended by tag 0; names are
// looked up from the first row on.
TEST(Names, TagTableOrder) {
  // Counting up to the row with tag 0 gives the table length. ASSERT stops the test at the first
  // row that lacks the PR_ prefix.
  std::size_t n = 0;
  for (; g_propTagNames[n].tag != 0; ++n) {
    ASSERT_EQ(std::strncmp(g_propTagNames[n].name, "PR_", 3), 0) << g_propTagNames[n].name;
    if (n > 0) {
      // Strict less-than on lowered names also rejects two names that differ only in case. After
      // lowering, '_' (0x5F) sorts before the letters and digits sort before '_'.
      EXPECT_LT(Lower(g_propTagNames[n - 1].name), Lower(g_propTagNames[n].name)) << g_propTagNames[n].name;
    }
  }
  EXPECT_GT(n, 300u);
  // '7' sorts below every letter, so PR_7BIT_DISPLAY_NAME must be the first row.
  EXPECT_STREQ(g_propTagNames[0].name, "PR_7BIT_DISPLAY_NAME");
  EXPECT_STREQ(g_propTagNames[1].name, "PR_AB_DEFAULT_DIR");
  EXPECT_STREQ(g_propTagNames[2].name, "PR_AB_DEFAULT_PAB");
  // Values the system depends on, written out here apart from the table.
  const PropTagName known[] = {{"PR_BODY_A", 0x1000001E},          {"PR_BODY_W", 0x1000001F},
                               {"PR_ENTRYID", 0x0FFF0102},         {"PR_PARENT_ENTRYID", 0x0E090102},
                               {"PR_IPM_SUBTREE_ENTRYID", 0x35E00102}, {"PR_RTF_COMPRESSED", 0x10090102},
                               {"PR_ATTACH_DATA_BIN", 0x37010102}, {"PR_RECIPIENT_TRACKSTATUS_TIME", 0x5FFB0040},
                               {"PR_FOLDER_WEBVIEWINFO", 0x36DF0102}, {"PR_MESSAGE_SIZE_EXTENDED", 0x0E080014},
                               {"PR_RULE_ACTIONS", 0x668000FE},    {"PR_STORE_OFFLINE", 0x6632000B}};
  for (const auto& k : known) {
    // Each name is searched for exactly, and only within the n counted rows, so the terminating
    // row is never matched.
    auto row = std::find_if(g_propTagNames, g_propTagNames + n,
                            [&](const PropTagName& r) { return std::strcmp(r.name, k.name) == 0; });
    // ASSERT, so row is never dereferenced at the end position.
    ASSERT_NE(row, g_propTagNames + n) << k.name;
    EXPECT_EQ(row->tag, k.tag) << k.name;
  }
}

// The table ends at the first row with a null name. It must hold exactly 120 rows, and the last
// row must be a winsock code, 11003.
TEST(Names, ErrorTableShape) {
  std::size_t n = 0;
  while (g_errorNames[n].name) ++n;
  EXPECT_EQ(n, 120u);
  EXPECT_STREQ(g_errorNames[0].name, "MAPI_E_NO_SUPPORT");
  EXPECT_STREQ(g_errorNames[n - 1].name, "WSANO_RECOVERY");
  EXPECT_EQ(g_errorNames[n - 1].code, 11003);
}

// Each call has its own text: an unknown code never shows an earlier call's text, and calls
// on other threads never change it.
TEST(Names, TextsAreNotShared) {
  EXPECT_EQ(GetErrorName(E_FAIL), "Unspecified error\r\n");
  // An unknown code must show its own hex digits in lower case, not the system text returned by
  // the call before it.
  EXPECT_EQ(GetErrorName(static_cast<LONG>(0x8004FFFE)), "Unknown Error 8004fffe");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  // Eight threads each make 2000 calls with a tag and a code that belong to that thread alone.
  // Each thread counts mismatches in its own slot of wrong, so no two threads write the same int.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        // %x prints lower-case hex without leading zeros. For t=3 the tag is 0x70030003, and the
        // expected name is "70030003".
        ULONG tag = PROP_TAG(PT_LONG, static_cast<ULONG>(0x7000 + t));
        char expected[16];
        std::snprintf(expected, sizeof expected, "%x", tag);
        std::string name = GetPropTagName(tag);
        // Codes 0x80041000 to 0x80041007 are expected to be unknown, so their text carries the
        // code in hex. For t=3 the check looks for "41003" inside "Unknown Error 80041003".
        std::string err = GetErrorText(static_cast<LONG>(0x80041000u + static_cast<unsigned>(t)));
        if (name != expected || err.find(std::to_string(41000 + t)) == std::string::npos) ++wrong[t];
      }
    });
  }
  // Every thread is joined before wrong is read, so all writes finish before the checks run.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

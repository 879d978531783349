// COM errors, thread start-up counts and new GUIDs.
#include "platform/com/apartment.h"
#include "platform/com/comerror.h"
#include "platform/com/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

// Known codes, including Win32 code 2 mapped into an HRESULT, read back as the system message
// text; an unknown code falls back to Unknown error with its hex value.
TEST(ComError, MessagesComeFromTheSystemTable) {
  struct Case {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {E_FAIL, "Unspecified error"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_ACCESSDENIED, "Access is denied."},
      {HRESULT_FROM_WIN32(2), "The system cannot find the file specified."},
      {static_cast<HRESULT>(0x80041234u), "Unknown error 0x80041234"},
  };
  for (const auto& c : cases) EXPECT_STREQ(_com_error(c.hr).ErrorMessage(), c.text) << std::hex << c.hr;
  try {
    // Throws a _com_error carrying the code, whose message comes from the same table.
    _com_issue_error(REGDB_E_CLASSNOTREG);
    FAIL() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), REGDB_E_CLASSNOTREG);
    EXPECT_STREQ(e.ErrorMessage(), "Class not registered");
  }
}

TEST(Apartment, FirstInitializeOfAThreadIsSOkLaterOnesSFalse) {
  // A fresh thread starts with an initialize count of zero, whatever the main thread did.
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeCount(), 2u);
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many is harmless
    EXPECT_EQ(CoInitializeCount(), 0u);
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    int reserved = 0;
    EXPECT_EQ(CoInitialize(&reserved), E_INVALIDARG);
  }).join();
}

TEST(Guid, NewGuidsDifferAndCarryTheRandomVersion) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g;
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // Version 4 sits in the top four bits of Data3, and the top two bits of Data4[0] must be 10.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(GuidToString(g));
  }
  // No string repeated over the 64 calls.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

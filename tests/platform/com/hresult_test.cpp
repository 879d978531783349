/*
 * Checks the HRESULT macros against known Win32 mappings, and that GUID equality notices a one-bit
 * change.
 */
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

#include <gtest/gtest.h>

TEST(HResult, Win32ErrorsMapIntoFacilityWin32) {
  struct Case {
    std::uint32_t win32;
    std::uint32_t hr;
  } cases[] = {
      {0, 0},                      // ERROR_SUCCESS stays S_OK
      {5, 0x80070005u},            // ERROR_ACCESS_DENIED == E_ACCESSDENIED
      {14, 0x8007000Eu},           // ERROR_OUTOFMEMORY == E_OUTOFMEMORY
      {87, 0x80070057u},           // ERROR_INVALID_PARAMETER == E_INVALIDARG
      {112, 0x80070070u},          // ERROR_DISK_FULL
  };
  for (const auto& c : cases) {
    // A nonzero Win32 code n becomes 0x80070000 | n, so 87 gives 0x80070057; zero stays zero.
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(c.win32)), c.hr) << c.win32;
  }
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
  // Unpacking E_INVALIDARG gives back facility Win32 and code 87.
  EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), 87u);
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
}

TEST(Guid, EqualityComparesEveryByte) {
  GUID a = IID_IUnknown;
  EXPECT_EQ(a, IID_IUnknown);
  // Changes only one bit of the last byte.
  a.Data4[7] ^= 1;
  EXPECT_NE(a, IID_IUnknown);
}

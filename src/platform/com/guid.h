// GUID, IID and CLSID.
#pragma once

#include <cstdint>
#include <cstring>

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

#include <optional>
#include <string>
#include <string_view>

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.
std::string GuidToString(REFGUID guid);
// Accepts the braced form (and the bare 36-character form); hex digits in either case.
std::optional<GUID> GuidFromString(std::string_view text);

// A new random GUID (version 4); S_OK, or E_FAIL when the system has no randomness to give.
std::int32_t CoCreateGuid(GUID* pguid);

// The platform's forms: StringFromGUID2 writes 39 characters including the terminator and
// answers that count (0 when cchMax is too small); CLSIDFromString answers S_OK or
// CO_E_CLASSSTRING.
int StringFromGUID2(REFGUID guid, char16_t* lpsz, int cchMax);
std::int32_t CLSIDFromString(const char16_t* lpsz, GUID* pclsid);
std::int32_t IIDFromString(const char16_t* lpsz, GUID* piid);

/*
 * Converts GUIDs to and from the 8-4-4-4-12 hexadecimal text form, in narrow and char16_t strings,
 * and makes random version-4 GUIDs. GuidFromString checks the hyphen positions and parses each
 * field with ReadHex, with or without braces. CLSIDFromString first narrows the wide text with
 * Narrow and accepts only the braced 38-character form. IIDFromString reuses CLSIDFromString but
 * reports E_INVALIDARG for a malformed string.
 */
#include "platform/com/guid.h"

#include "platform/com/hresult.h"

#include <cerrno>
#include <cstdio>

#include <sys/random.h>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2*bytes hex digits at pos into value; false on any non-digit.
bool ReadHex(std::string_view s, size_t pos, int digits, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(s[pos + static_cast<size_t>(i)]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<unsigned>(v);
  }
  return true;
}

std::string Narrow(const char16_t* p) {
  std::string s;
  if (!p) return s;
  // At most 64 characters are kept. Any non-ASCII character becomes '\x01', which HexValue
  // rejects, so such text never parses as a GUID.
  for (; *p && s.size() < 64; ++p) s.push_back(*p < 0x80 ? static_cast<char>(*p) : '\x01');
  return s;
}
}  // namespace

std::string GuidToString(REFGUID g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<GUID> GuidFromString(std::string_view s) {
  // Only a 38-character string is unwrapped from its braces. Any other length must already be the
  // bare 36-character form.
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  GUID g{};
  std::uint64_t v;
  if (!ReadHex(s, 0, 8, v)) return std::nullopt;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(s, 9, 4, v)) return std::nullopt;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(s, 14, 4, v)) return std::nullopt;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Offsets of the eight Data4 byte pairs: two pairs after the fourth group's hyphen at 18, then
  // six pairs after the hyphen at 23.
  const size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s, pos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

int StringFromGUID2(REFGUID guid, char16_t* lpsz, int cchMax) {
  // The 38 text characters plus the terminator need 39 units, and that count is returned on
  // success; 0 means the buffer was too small or null.
  if (!lpsz || cchMax < 39) return 0;
  std::string s = GuidToString(guid);
  for (size_t i = 0; i < s.size(); ++i) lpsz[i] = static_cast<char16_t>(s[i]);
  lpsz[s.size()] = 0;
  return 39;
}

std::int32_t CLSIDFromString(const char16_t* lpsz, GUID* pclsid) {
  if (!pclsid) return E_INVALIDARG;
  std::string s = Narrow(lpsz);
  if (s.size() != 38) return CO_E_CLASSSTRING;  // the platform insists on the braces
  auto g = GuidFromString(s);
  if (!g) return CO_E_CLASSSTRING;
  *pclsid = *g;
  return S_OK;
}

std::int32_t IIDFromString(const char16_t* lpsz, GUID* piid) {
  std::int32_t hr = CLSIDFromString(lpsz, piid);
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

std::int32_t CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  std::uint8_t b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop continues until all 16 are filled.
  // EINTR is retried, and any other error or a zero return gives E_FAIL.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return E_FAIL;
    got += static_cast<size_t>(n);
  }
  std::memcpy(pguid, b, sizeof b);
  // Sets the version nibble to 4 and the two variant bits to binary 10, as RFC 4122 defines for
  // random GUIDs.
  pguid->Data3 = static_cast<std::uint16_t>((pguid->Data3 & 0x0FFF) | 0x4000);
  pguid->Data4[0] = static_cast<std::uint8_t>((pguid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

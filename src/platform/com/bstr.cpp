/*
 * Allocates, frees and measures BSTR blocks with malloc and free, and converts between them and
 * UTF-16 or ANSI text. Every length and free function finds the byte-count prefix by stepping back
 * from the handed-out pointer, so only pointers made by Allocate may be passed to them.
 */
#include "platform/com/bstr.h"

#include "platform/win/codepage.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kPrefix = sizeof(std::uint32_t);

// One block: [uint32 byte count][bytes][two zero bytes] (a third for odd byte counts keeps the
// terminator a whole character).
BSTR Allocate(const void* data, size_t bytes) {
  // Keeps the count within 32 bits with room to spare for the prefix and terminator bytes, so the
  // malloc size cannot overflow.
  if (bytes > std::numeric_limits<std::uint32_t>::max() - 8) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + 3));
  if (!block) return nullptr;
  auto count = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &count, kPrefix);
  if (data) {
    std::memcpy(block + kPrefix, data, bytes);
  } else {
    std::memset(block + kPrefix, 0, bytes);
  }
  std::memset(block + kPrefix + bytes, 0, 3);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR b) { return reinterpret_cast<unsigned char*>(b) - kPrefix; }

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t n = 0;
  while (psz[n]) ++n;
  return Allocate(psz, n * sizeof(OLECHAR));
}

// size_t{ui} widens before multiplying, so a large ui reaches Allocate's limit check instead of
// wrapping.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) { return Allocate(strIn, size_t{ui} * sizeof(OLECHAR)); }

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return Allocate(psz, len); }

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (!pbstr) return FALSE;
  // Copy first: psz may point into the old string.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (!fresh) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  size_t n = 0;
  if (psz) {
    while (psz[n]) ++n;
  }
  // A null psz leaves n at zero, so the string becomes an empty BSTR rather than null.
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(n));
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  std::uint32_t count;
  std::memcpy(&count, BlockOf(bstr), kPrefix);
  return count;
}

// An odd byte count from SysAllocStringByteLen rounds down: 5 bytes report 2 characters.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

void SysFreeString(BSTR bstr) {
  if (bstr) std::free(BlockOf(bstr));
}

BSTR SysAllocStringFromUtf16(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

BSTR SysAllocStringFromAnsi(std::string_view ansi) { return SysAllocStringFromUtf16(AnsiToUtf16(ansi)); }

std::u16string Utf16FromBstr(BSTR bstr) { return bstr ? std::u16string(bstr, SysStringLen(bstr)) : std::u16string(); }

std::string AnsiFromBstr(BSTR bstr) { return Utf16ToAnsi(Utf16FromBstr(bstr)); }

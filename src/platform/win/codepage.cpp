/*
 * Stands in for the platform's code page conversions: every ANSI code page is served by one
 * Windows-1252 table, and UTF-8 is decoded and encoded by hand. DecodeUtf8 and EncodeUtf8 move
 * between UTF-8 and UTF-16, writing U+FFFD for malformed input and reporting it as failure only
 * when strict. EncodeAnsi maps UTF-16 back through the table, using a default byte where it must.
 * The string helpers wrap these, and MultiByteToWideChar and WideCharToMultiByte add the argument
 * checks, the size query and the last-error codes.
 */
#include "platform/win/codepage.h"

#include "platform/win/error.h"

#include <array>
#include <cstring>

namespace {

// 0x80-0x9F; every other byte maps to the code point of the same value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Returns -1 when the code unit has no byte in Windows-1252.
int UnicodeToCp1252(char16_t c) {
  // Bytes below 0x80 and in 0xA0-0xFF map to the code point of the same value, so only the 32
  // table entries need a search: U+20AC is found at index 0 and gives 0x80, while U+0100 matches
  // nothing and gives -1.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == c) return 0x80 + i;
  }
  return -1;
}

// The ANSI, OEM and thread code page numbers are all served by the same Windows-1252 table.
bool IsAnsi(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_1252; }

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes UTF-8 the way the platform does: each maximal invalid subpart becomes U+FFFD.
bool DecodeUtf8(std::string_view in, std::u16string& out, bool strict) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  bool ok = true;
  out.reserve(out.size() + n);  // never more code units than bytes
  while (i < n) {
    unsigned char b = s[i];
    // A run of ASCII bytes is appended in one step, one code unit per byte.
    if (b < 0x80) {
      size_t run = i + 1;
      while (run < n && s[run] < 0x80) ++run;
      out.append(s + i, s + run);
      i = run;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The lead byte fixes the length and the allowed range of the second byte only: C0, C1 and
    // F5-FF never start a sequence, E0 and F0 narrow the second byte to rule out overlong forms,
    // and F4 caps the value at U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or an invalid lead byte gives one U+FFFD per byte.
    if (len == 0) {
      ok = false;
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool bad = false;
    for (int k = 1; k < len; ++k, ++j) {
      unsigned char c = j < n ? s[j] : 0;
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (j >= n || c < l || c > h) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // A broken or truncated sequence gives a single U+FFFD for all the bytes taken so far: E2 82
    // 41 gives U+FFFD then 'A', and E2 82 at the end of the input gives one U+FFFD.
    if (bad) {
      ok = false;
      out.push_back(0xFFFD);
      i = j;  // resume at the byte that broke the sequence
      continue;
    }
    // Code points above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top
    // ten bits 0x3D and low ten bits 0x200 give D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i = j;
  }
  return ok || !strict;
}

// The bytes EncodeUtf8 writes for in: a large text is sized once instead of growing.
size_t Utf8Length(std::u16string_view in) {
  // Counts case by case exactly as EncodeUtf8 writes, since EncodeUtf8 writes through a raw
  // pointer into exactly this many bytes; a change to either must be made to both.
  size_t n = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (IsHigh(c) && i + 1 < in.size() && IsLow(in[i + 1])) {
      n += 4;
      ++i;
    } else {
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;  // a lone surrogate becomes U+FFFD, three bytes
    }
  }
  return n;
}

bool EncodeUtf8(std::u16string_view in, std::string& out, bool strict) {
  bool ok = true;
  const size_t start = out.size();
  // Sized once and written in place: a long body goes through here on every export.
  out.resize(start + Utf8Length(in));
  char* p = out.data() + start;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
      continue;
    }
    if (IsHigh(in[i]) && i + 1 < in.size() && IsLow(in[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (IsHigh(in[i]) || IsLow(in[i])) {
      ok = false;
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return ok || !strict;
}

std::string EncodeAnsi(std::u16string_view in, char defaultChar, bool* usedDefault) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int b = UnicodeToCp1252(in[i]);
    if (b < 0) {
      // The flag is only ever set here, never cleared, so callers reset it first.
      if (usedDefault) *usedDefault = true;
      // A surrogate pair is one character and gives one replacement.
      if (IsHigh(in[i]) && i + 1 < in.size() && IsLow(in[i + 1])) ++i;
      out.push_back(defaultChar);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

}  // namespace

// The ANSI code page is always reported as 1252.
UINT GetACP() { return CP_1252; }

// Uses the same lead-byte and second-byte ranges as DecodeUtf8, but stops at the first byte that
// does not start a complete, valid sequence and returns its index: "ab" followed by E2 82 returns
// 2.
size_t Utf8ValidPrefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A sequence the text ends inside counts as invalid here, so the prefix ends before it.
    if (len == 0 || i + len > n) return i;
    for (int k = 1; k < len; ++k) {
      const unsigned char c = s[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return n;
}

bool IsUtf8(std::string_view text) { return Utf8ValidPrefix(text) == text.size(); }

char16_t Cp1252ToUnicode(unsigned char byte) {
  return byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : static_cast<char16_t>(byte);
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (char c : ansi) out.push_back(Cp1252ToUnicode(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf16ToAnsi(std::u16string_view text, bool* usedDefault) {
  // Cleared first because EncodeAnsi only ever sets it.
  if (usedDefault) *usedDefault = false;
  return EncodeAnsi(text, '?', usedDefault);
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  DecodeUtf8(utf8, out, false);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  EncodeUtf8(text, out, false);
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) { return Utf16ToUtf8(AnsiToUtf16(ansi)); }
std::string Utf8ToAnsi(std::string_view utf8) { return Utf16ToAnsi(Utf8ToUtf16(utf8)); }

// Malformed UTF-8 also makes this false: it decodes to U+FFFD, which the table cannot hold, so it
// becomes '?'.
bool Utf8ToAnsiExact(std::string_view utf8, std::string& out) {
  bool lossy = false;
  out = Utf16ToAnsi(Utf8ToUtf16(utf8), &lossy);
  return !lossy;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar) {
  // Rejects a code page outside the ANSI group and UTF-8, a null input, a zero length, a length
  // below -1, and an output size given without a buffer.
  if (!multiByte || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && !wideChar) ||
      (!IsAnsi(codePage) && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t len = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
  std::string_view in(multiByte, len);
  std::u16string out;
  if (codePage == CP_UTF8) {
    // Only MB_ERR_INVALID_CHARS is read from flags; without it, malformed UTF-8 never fails.
    if (!DecodeUtf8(in, out, (flags & MB_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    out = AnsiToUtf16(in);
  }
  if (cchWideChar == 0) return static_cast<int>(out.size());
  // The whole result is built before the size check, and a buffer too small gets nothing written.
  if (out.size() > static_cast<size_t>(cchWideChar)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wideChar, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  if (!wideChar || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && !multiByte) ||
      (!IsAnsi(codePage) && codePage != CP_UTF8) ||
      (codePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t len = static_cast<size_t>(cchWideChar);
  // With -1 the text is measured by scanning for its zero unit, which is then counted in.
  if (cchWideChar == -1) {
    len = 0;
    while (wideChar[len]) ++len;
    ++len;
  }
  std::u16string_view in(wideChar, len);
  std::string out;
  if (codePage == CP_UTF8) {
    if (!EncodeUtf8(in, out, (flags & WC_ERR_INVALID_CHARS) != 0)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    bool used = false;
    // Only the first byte of lpDefaultChar is used, and an empty string falls back to '?'.
    // WC_ERR_INVALID_CHARS is the only flag read.
    out = EncodeAnsi(in, lpDefaultChar && *lpDefaultChar ? *lpDefaultChar : '?', &used);
    if (lpUsedDefaultChar) *lpUsedDefaultChar = used ? TRUE : FALSE;
  }
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cbMultiByte)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multiByte, out.data(), out.size());
  return static_cast<int>(out.size());
}

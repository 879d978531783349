/*
 * Converts between UTF-8 and UTF-16 one character at a time, through decodeUtf8 and
 * encodeUtf16Char, which the modified UTF-7 code shares. Malformed input never stops a conversion:
 * it becomes "?", and one byte or unit is consumed. Each direction has a length function and a
 * buffer function built on the same step, so a buffer sized by the first is filled exactly, as the
 * string wrappers rely on.
 */
#include "imapclient/ProtocolEncodings.h"

#include "imapclient/TextEncodingDetail.h"

namespace encoding_detail {

std::size_t decodeUtf8(const unsigned char* p, std::size_t length, char32_t* codePoint) {
  unsigned char lead = p[0];
  std::size_t need;
  char32_t cp;
  // The lead byte sets how many continuation bytes follow and what bits it contributes; 0x80–0xBF
  // and 0xF8 upward start no sequence and give "?".
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    need = 3;
    cp = lead & 0x07;
  } else {
    *codePoint = U'?';
    return 1;
  }
  // A sequence cut off by the end of the input gives "?" for its lead byte, and each of its
  // continuation bytes then gives "?" too.
  if (length < need + 1) {
    *codePoint = U'?';
    return 1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      *codePoint = U'?';
      return 1;
    }
    // Each continuation byte adds six bits: 0xC3 0xA9 gives 3 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Beyond the last plane there is no UTF-16 form.
  if (cp > 0x10FFFF) {
    *codePoint = U'?';
    return 1;
  }
  *codePoint = cp;
  return need + 1;
}

}  // namespace encoding_detail

using encoding_detail::decodeUtf8;

std::size_t utf8ToUtf16Length(const char* utf8, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t units = 0;
  for (std::size_t i = 0; i < length;) {
    char32_t cp;
    i += decodeUtf8(p + i, length - i, &cp);
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::size_t utf8ToUtf16(const char* utf8, std::size_t length, WCHAR* out, std::size_t capacity) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  std::size_t written = 0;
  for (std::size_t i = 0; i < length;) {
    char32_t cp;
    std::size_t used = decodeUtf8(p + i, length - i, &cp);
    // Characters above the first plane take a surrogate pair: U+1F600 gives v = 0xF600, then
    // 0xD83D and 0xDE00. A character that no longer fits ends the output, so half a pair is never
    // written.
    if (cp >= 0x10000) {
      if (capacity - written < 2) break;
      char32_t v = cp - 0x10000;
      out[written++] = static_cast<WCHAR>(0xD800 + (v >> 10));
      out[written++] = static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
    } else {
      if (capacity - written < 1) break;
      out[written++] = static_cast<WCHAR>(cp);
    }
    i += used;
  }
  // Terminates only when room remains; the returned count excludes the terminator.
  if (written < capacity) out[written] = 0;
  return written;
}

namespace encoding_detail {

std::size_t encodeUtf16Char(const WCHAR* p, std::size_t units, char bytes[4],
                            std::size_t* consumed) {
  char32_t u = p[0];
  *consumed = 1;
  if (u < 0x80) {
    bytes[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | u >> 6);
    bytes[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  if (u >= 0xD800 && u <= 0xDFFF) {
    // Only a high surrogate followed by a low one forms a pair: D83D DE00 gives U+1F600, encoded
    // as F0 9F 98 80. A lone or reversed surrogate gives "?" and consumes one unit.
    if (u <= 0xDBFF && units > 1 && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00);
      *consumed = 2;
      bytes[0] = static_cast<char>(0xF0 | cp >> 18);
      bytes[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      return 4;
    }
    bytes[0] = '?';
    return 1;
  }
  bytes[0] = static_cast<char>(0xE0 | u >> 12);
  bytes[1] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
  bytes[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

}  // namespace encoding_detail

using encoding_detail::encodeUtf16Char;

std::size_t utf16ToUtf8Length(const WCHAR* utf16, std::size_t units) {
  std::size_t bytes = 0;
  char tmp[4];
  for (std::size_t i = 0; i < units;) {
    std::size_t consumed;
    bytes += encodeUtf16Char(utf16 + i, units - i, tmp, &consumed);
    i += consumed;
  }
  return bytes;
}

std::size_t utf16ToUtf8(const WCHAR* utf16, std::size_t units, char* out, std::size_t size) {
  std::size_t written = 0;
  char tmp[4];
  for (std::size_t i = 0; i < units;) {
    std::size_t consumed;
    std::size_t n = encodeUtf16Char(utf16 + i, units - i, tmp, &consumed);
    // A character whose bytes do not all fit ends the output before it, so no partial sequence is
    // written.
    if (size - written < n) break;
    for (std::size_t k = 0; k < n; ++k) out[written++] = tmp[k];
    i += consumed;
  }
  if (written < size) out[written] = '\0';
  return written;
}

std::u16string utf8ToUtf16Text(std::string_view utf8) {
  std::u16string out(utf8ToUtf16Length(utf8.data(), utf8.size()), u'\0');
  out.resize(utf8ToUtf16(utf8.data(), utf8.size(), out.data(), out.size()));
  return out;
}

std::string utf16ToUtf8Text(std::u16string_view utf16) {
  std::string out(utf16ToUtf8Length(utf16.data(), utf16.size()), '\0');
  out.resize(utf16ToUtf8(utf16.data(), utf16.size(), out.data(), out.size()));
  return out;
}

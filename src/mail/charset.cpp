/*
 * Maps code pages to charset names and back, with UTF-8 (code page 65001) as the fallback, and
 * converts text between charsets. Whole-text conversions go to ConvertCharsets. ConvertEncoding
 * and the Latin-1 functions run the XML library's encoding handler in chunks, writing "?" for each
 * character the target cannot hold and noting the loss. UTF-8 and UTF-16 are converted here by
 * hand. Every buffer handed out is malloc'd and zero-terminated, so callers release it with
 * std::free.
 */
#include "mail/charset.h"

#include "platform/win/ascii.h"
#include "platform/win/charsets.h"
#include "platform/win/codepage.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

// Gives how many bytes to pass over after a failed conversion: the lead byte's sequence length,
// cut short at the first non-continuation byte or at left, and never less than 1. For example, E2
// 82 41 gives 2.
size_t Utf8SkipLength(const unsigned char* in, size_t left) {
  unsigned char b = in[0];
  // Lead bytes C0, C1 and F5 to FF, stray continuation bytes and ASCII all count as one byte.
  size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
  size_t n = 1;
  while (n < len && n < left && (in[n] & 0xC0) == 0x80) ++n;
  return n;
}

// A zero-terminated copy for callers that release it with std::free.
char* MallocCopy(std::string_view text) {
  auto* buf = static_cast<char*>(std::malloc(text.size() + 1));
  if (!buf) return nullptr;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return buf;
}

struct HandlerCloser {
  void operator()(xmlCharEncodingHandler* h) const { xmlCharEncCloseFunc(h); }
};

}  // namespace

bool CodePageToCharset(int codePage, std::string& name) {
  if (const char* known = CharsetOfCodePage(codePage)) {
    name = known;
    return false;
  }
  name = "UTF-8";
  return true;
}

bool CharsetToCodePage(const std::string& charset, std::string& name, int& codePage) {
  if (const int known = CodePageOfCharset(charset)) {
    // A charset known as code page 65001 is always reported as "UTF-8", whatever case the caller
    // used.
    name = known == 65001 ? std::string("UTF-8") : charset;
    codePage = known;
    return false;
  }
  name = "UTF-8";
  codePage = 65001;
  return true;
}

bool CharsetToUtf8(const char* text, const char* charset, std::string& out) {
  if (!text) {
    out.clear();
    return false;
  }
  return ConvertCharsets(text, charset, "UTF-8", out);
}

bool Utf8ToCharset(const char* text, const char* charset, std::string& out) {
  if (!text) {
    out.clear();
    return false;
  }
  return ConvertCharsets(text, "UTF-8", charset ? charset : "", out);
}

bool CharsetToUtf8(const std::string& text, const char* charset, std::string& out) {
  return ConvertCharsets(text, charset, "UTF-8", out);
}

bool Utf8ToCharset(const std::string& text, const char* charset, std::string& out) {
  return ConvertCharsets(text, "UTF-8", charset ? charset : "", out);
}

bool ConvertCharset(const std::string& text, const char* from, const char* to, std::string& out) {
  return ConvertCharsets(text, from, to, out);
}

namespace {

// ConvertEncoding, telling whether a character had to be replaced.
char* ConvertWithHandler(const char* text, const char* encoding, bool fromUtf8, bool& lost) {
  // Reset before any early return, so a null result never reports a loss.
  lost = false;
  if (!text || !encoding) return nullptr;
  // The handler table is set up on first use, which is not safe to race.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // HandlerCloser closes the handler on every return path, including the early null returns.
  std::unique_ptr<xmlCharEncodingHandler, HandlerCloser> handler(xmlFindCharEncodingHandler(encoding));
  if (!handler) return nullptr;
  auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t inLeft = std::strlen(text);
  std::string out;
  std::string chunk;
  while (inLeft > 0) {
    // Input goes in pieces of at most 2^26 bytes so that both lengths fit in int. Output room is 4
    // bytes per input byte plus 16, so 100 bytes of input get 416 bytes of room.
    int inLen = static_cast<int>(inLeft > (1u << 26) ? (1u << 26) : inLeft);
    chunk.resize(4 * static_cast<size_t>(inLen) + 16);
    int outLen = static_cast<int>(chunk.size());
    auto* dst = reinterpret_cast<unsigned char*>(chunk.data());
    // -3 means the handler has no function for this direction, and the whole conversion then gives
    // null.
    int rc = fromUtf8 ? (handler->output ? handler->output(dst, &outLen, in, &inLen) : -3)
                      : (handler->input ? handler->input(dst, &outLen, in, &inLen) : -3);
    if (rc == -3) return nullptr;
    if (outLen > 0) out.append(chunk.data(), static_cast<size_t>(outLen));
    in += inLen;
    inLeft -= static_cast<size_t>(inLen);
    if (inLeft == 0) break;
    // The handler reports through inLen how much it consumed. A negative result, or a pass with no
    // progress, means it stopped at a character it cannot convert, and that character is skipped.
    if (rc < 0 || (inLen == 0 && outLen == 0)) {
      // A character the other side cannot hold (or a broken sequence): mark it and go on.
      lost = true;
      out.push_back('?');
      // Input in a legacy charset is skipped one byte at a time, so a bad multi-byte character
      // there can give several "?".
      size_t skip = fromUtf8 ? Utf8SkipLength(in, inLeft) : 1;
      in += skip;
      inLeft -= skip;
    }
  }
  return MallocCopy(out);
}

}  // namespace

char* ConvertEncoding(const char* text, const char* encoding, bool fromUtf8) {
  bool lost;
  return ConvertWithHandler(text, encoding, fromUtf8, lost);
}

void Utf8ToLatin1(const char* utf8, std::string& out) {
  Utf8ToLatin1Lossless(utf8, out);
}

bool Utf8ToLatin1Lossless(const char* utf8, std::string& out) {
  bool lost;
  char* converted = ConvertWithHandler(utf8, "ISO-8859-1", true, lost);
  // A null conversion leaves out empty and the result false.
  out = converted ? converted : "";
  std::free(converted);
  return converted && !lost;
}

int Utf16ToUtf8(const unsigned short* units, int count, char** out) {
  if (!out) return 0;
  *out = nullptr;
  std::u16string text;
  // A null buffer or a count of 0 or less gives an empty text. The result is then 0, with a
  // one-byte buffer holding only the terminator.
  if (units && count > 0) text.assign(units, units + count);
  std::string utf8 = Utf16ToUtf8(std::u16string_view(text));
  *out = MallocCopy(utf8);
  return *out ? static_cast<int>(utf8.size()) : 0;
}

namespace {

// The character at s[i] of a UTF-8 text of count bytes: its length in bytes, or 0 for a
// malformed sequence (overlong forms, encoded surrogates and values past U+10FFFF included).
size_t DecodeUtf8(const unsigned char* s, size_t i, size_t count, char32_t& cp) {
  unsigned char b = s[i];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > count) return 0;
  // The lead byte's payload bits. Overlong two-byte forms never get here, because the lead bytes
  // C0 and C1 were given length 0.
  cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, which is below 0x800 and so overlong. ED A0 80 decodes to
  // 0xD800, a surrogate. Both return 0.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

int Utf8ToUtf16(const char* bytes, int count, unsigned short** out) {
  if (!out) return 0;
  *out = nullptr;
  if (count < 0 || !bytes) count = 0;
  auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::u16string units;
  units.reserve(static_cast<size_t>(count));
  size_t i = 0;
  while (i < static_cast<size_t>(count)) {
    char32_t cp = 0;
    size_t len = DecodeUtf8(s, i, static_cast<size_t>(count), cp);
    // Each byte of a malformed sequence gives its own "?", and decoding restarts at the next byte.
    // E2 82 41 gives "?", "?", "A".
    if (len == 0) {
      units.push_back(u'?');
      ++i;
      continue;
    }
    // For example, U+1F600 becomes 0xF600 after the subtraction, which gives the high unit 0xD83D
    // and the low unit 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  // If the allocation fails, the result is 0 and *out stays null.
  auto* buf = static_cast<unsigned short*>(std::malloc((units.size() + 1) * sizeof(unsigned short)));
  if (!buf) return 0;
  for (size_t k = 0; k < units.size(); ++k) buf[k] = units[k];
  buf[units.size()] = 0;
  *out = buf;
  return static_cast<int>(units.size());
}

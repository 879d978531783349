#include "mail/charset.h"

#include "platform/win/codepage.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <strings.h>

namespace {

struct CodePageName {
  int codePage;
  const char* name;
};

// The 125x pages carry their own names: their byte layouts differ from the ISO-8859 sets
// that resemble them (Cyrillic in 1251 and KOI8-R have nothing in common).
constexpr CodePageName kCodePageToCharset[] = {
    {708, "asmo-708"},      {720, "dos-720"},        {852, "ibm852"},         {862, "dos-862"},
    {866, "cp866"},         {874, "windows-874"},    {932, "SHIFT-JIS"},      {50932, "SHIFT-JIS"},
    {936, "GB2312"},        {949, "euc-kr"},         {950, "big5"},           {1200, "unicode"},
    {1201, "unicodeFFFE"},  {1250, "windows-1250"},  {1251, "windows-1251"},  {20866, "koi8-r"},
    {1252, "windows-1252"}, {1253, "windows-1253"},  {28597, "ISO-8859-7"},   {1254, "windows-1254"},
    {1255, "windows-1255"}, {38598, "ISO-8859-8-i"}, {1256, "windows-1256"},  {28596, "ISO-8859-6"},
    {1257, "windows-1257"}, {28594, "ISO-8859-4"},   {1258, "windows-1258"},  {20127, "US-ASCII"},
    {21866, "koi8-ru"},     {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},
    {28595, "ISO-8859-5"},  {28598, "ISO-8859-8"},   {28605, "ISO-8859-15"},  {50220, "ISO-2022-jp"},
    {50221, "ISO-2022-jp"}, {50222, "ISO-2022-jp"},  {50225, "ISO-2022-kr"},  {51932, "euc-jp"},
    {52936, "hz-gb-2312"},  {65000, "UTF-7"},        {65001, "UTF-8"},
};

// Tested in order, first match wins. An ISO-8859 set maps to the Windows page only where
// that page is a superset of it (1252 for Latin-1, 1254 for Latin-5); the others keep their
// own ISO page so that the bytes are read as the sender wrote them.
constexpr CodePageName kCharsetToCodePage[] = {
    {65001, "UTF-8"},        {65000, "UTF-7"},         {20127, "US-ASCII"},     {1252, "ISO-8859-1"},
    {1252, "windows-1252"},  {28605, "ISO-8859-15"},   {936, "GB2312"},         {1200, "unicode"},
    {1201, "unicodeFFFE"},   {28592, "ISO-8859-2"},    {1250, "windows-1250"},  {20866, "koi8-r"},
    {1251, "windows-1251"},  {28597, "ISO-8859-7"},    {1253, "windows-1253"},  {1254, "ISO-8859-9"},
    {38598, "ISO-8859-8-i"}, {1255, "windows-1255"},   {28596, "ISO-8859-6"},   {1256, "windows-1256"},
    {28594, "ISO-8859-4"},   {1257, "windows-1257"},   {1258, "windows-1258"},  {21866, "koi8-ru"},
    {28593, "ISO-8859-3"},   {28595, "ISO-8859-5"},    {28598, "ISO-8859-8"},   {50932, "ISO-2022-jp"},
    {50932, "csISO2022JP"},  {50932, "euc-jp"},        {932, "shift-jis"},      {50225, "ISO-2022-kr"},
    {949, "euc-kr"},         {949, "ks_c_5601-1987"},  {52936, "hz-gb-2312"},   {708, "asmo-708"},
    {720, "dos-720"},        {852, "ibm852"},          {862, "dos-862"},        {866, "cp866"},
    {874, "windows-874"},    {950, "big5"},
};

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// One iconv call into buffer; a pass that produces nothing because one character needs
// more room than the buffer has doubles the buffer, so every pass makes progress. Output is
// appended by byte count: UTF-16 and UCS-4 output holds zero bytes.
enum class Pass { Done, More, Failed };
Pass RunPass(iconv_t cd, char** in, size_t* inLeft, std::string& buffer, std::string& out) {
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t rc = iconv(cd, in, inLeft, &outPtr, &outLeft);
  size_t produced = buffer.size() - outLeft;
  if (rc == static_cast<size_t>(-1)) {
    if (errno != E2BIG) return Pass::Failed;  // the failing pass's output is dropped
    out.append(buffer.data(), produced);
    if (produced == 0) buffer.resize(buffer.size() * 2);
    return Pass::More;
  }
  out.append(buffer.data(), produced);
  return Pass::Done;
}

bool Convert(std::string_view text, const char* to, const char* from, std::string& out) {
  out.clear();
  iconv_t raw = iconv_open(to, from ? from : "");
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    out = text;
    return false;
  }
  IconvHandle cd(raw);
  size_t n = text.size();
  char* in = const_cast<char*>(text.data());
  size_t inLeft = n;
  std::string buffer(n + 1, '\0');
  while (inLeft > 0) {
    Pass p = RunPass(raw, &in, &inLeft, buffer, out);
    if (p == Pass::Failed) return false;
  }
  // A stateful target (ISO-2022-JP) needs its closing shift sequence.
  Pass p;
  while ((p = RunPass(raw, nullptr, nullptr, buffer, out)) == Pass::More) {
  }
  return p == Pass::Done;
}

// Bytes of the character at in that could not be converted: its lead byte and the
// continuation bytes that follow, so that a broken sequence never swallows a good character.
size_t Utf8SkipLength(const unsigned char* in, size_t left) {
  unsigned char b = in[0];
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
  for (const auto& e : kCodePageToCharset) {
    if (e.codePage == codePage) {
      name = e.name;
      return false;
    }
  }
  name = "UTF-8";
  return true;
}

bool CharsetToCodePage(const std::string& charset, std::string& name, int& codePage) {
  for (const auto& e : kCharsetToCodePage) {
    if (strcasecmp(charset.c_str(), e.name) == 0) {
      name = e.codePage == 65001 ? std::string("UTF-8") : charset;
      codePage = e.codePage;
      return false;
    }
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
  return Convert(text, "UTF-8", charset, out);
}

bool Utf8ToCharset(const char* text, const char* charset, std::string& out) {
  if (!text) {
    out.clear();
    return false;
  }
  return Convert(text, charset ? charset : "", "UTF-8", out);
}

bool CharsetToUtf8(const std::string& text, const char* charset, std::string& out) {
  return Convert(text, "UTF-8", charset, out);
}

bool Utf8ToCharset(const std::string& text, const char* charset, std::string& out) {
  return Convert(text, charset ? charset : "", "UTF-8", out);
}

bool ConvertCharset(const std::string& text, const char* from, const char* to, std::string& out) {
  return Convert(text, to ? to : "", from, out);
}

namespace {

// ConvertEncoding, telling whether a character had to be replaced.
char* ConvertWithHandler(const char* text, const char* encoding, bool fromUtf8, bool& lost) {
  lost = false;
  if (!text || !encoding) return nullptr;
  // The handler table is set up on first use, which is not safe to race.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  std::unique_ptr<xmlCharEncodingHandler, HandlerCloser> handler(xmlFindCharEncodingHandler(encoding));
  if (!handler) return nullptr;
  auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t inLeft = std::strlen(text);
  std::string out;
  std::string chunk;
  while (inLeft > 0) {
    int inLen = static_cast<int>(inLeft > (1u << 26) ? (1u << 26) : inLeft);
    chunk.resize(4 * static_cast<size_t>(inLen) + 16);
    int outLen = static_cast<int>(chunk.size());
    auto* dst = reinterpret_cast<unsigned char*>(chunk.data());
    int rc = fromUtf8 ? (handler->output ? handler->output(dst, &outLen, in, &inLen) : -3)
                      : (handler->input ? handler->input(dst, &outLen, in, &inLen) : -3);
    if (rc == -3) return nullptr;
    if (outLen > 0) out.append(chunk.data(), static_cast<size_t>(outLen));
    in += inLen;
    inLeft -= static_cast<size_t>(inLen);
    if (inLeft == 0) break;
    if (rc < 0 || (inLen == 0 && outLen == 0)) {
      // A character the other side cannot hold (or a broken sequence): mark it and go on.
      lost = true;
      out.push_back('?');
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
  out = converted ? converted : "";
  std::free(converted);
  return converted && !lost;
}

int Utf16ToUtf8(const unsigned short* units, int count, char** out) {
  if (!out) return 0;
  *out = nullptr;
  std::u16string text;
  if (units && count > 0) text.assign(units, units + count);
  std::string utf8 = Utf16ToUtf8(std::u16string_view(text));
  *out = MallocCopy(utf8);
  return *out ? static_cast<int>(utf8.size()) : 0;
}

int Utf8ToUtf16(const char* bytes, int count, unsigned short** out) {
  if (!out) return 0;
  *out = nullptr;
  if (count < 0 || !bytes) count = 0;
  auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::u16string units;
  units.reserve(static_cast<size_t>(count));
  int i = 0;
  while (i < count) {
    unsigned char b = s[i];
    int len = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= count;
    for (int k = 1; ok && k < len; ++k) {
      unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past U+10FFFF are malformed too.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      units.push_back(u'?');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  auto* buf = static_cast<unsigned short*>(std::malloc((units.size() + 1) * sizeof(unsigned short)));
  if (!buf) return 0;
  for (size_t k = 0; k < units.size(); ++k) buf[k] = units[k];
  buf[units.size()] = 0;
  *out = buf;
  return static_cast<int>(units.size());
}

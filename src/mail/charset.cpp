#include "mail/charset.h"

#include "platform/win/ascii.h"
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
#include <unordered_map>
#include <vector>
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

// Opening a converter searches the gconv tables each time, while resetting one is cheap, so
// converters are kept per charset pair for the next conversion. A converter serves one
// conversion at a time: it leaves the pool for the conversion and comes back reset. The
// pool holds a bounded number; charset names come from message text.
class ConverterPool {
 public:
  static constexpr size_t kMaxIdle = 64;

  ~ConverterPool() {
    for (auto& [key, list] : _idle) {
      for (iconv_t cd : list) iconv_close(cd);
    }
  }

  iconv_t take(const std::string& key, const char* to, const char* from) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _idle.find(key);
      if (it != _idle.end() && !it->second.empty()) {
        iconv_t cd = it->second.back();
        it->second.pop_back();
        --_count;
        return cd;
      }
    }
    return iconv_open(to, from);
  }

  void give(const std::string& key, iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_count < kMaxIdle) {
        _idle[key].push_back(cd);
        ++_count;
        return;
      }
    }
    iconv_close(cd);
  }

 private:
  std::mutex _mutex;
  std::unordered_map<std::string, std::vector<iconv_t>> _idle;
  size_t _count = 0;
};

ConverterPool& Converters() {
  static ConverterPool pool;
  return pool;
}

// A converter from the pool for the length of one conversion.
class Converter {
 public:
  Converter(const char* to, const char* from) : _key(std::string(to) + '\0' + from) {
    _cd = Converters().take(_key, to, from);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (*this) Converters().give(_key, _cd);
  }
  explicit operator bool() const { return _cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return _cd; }

 private:
  std::string _key;
  iconv_t _cd;
};

// Converts into out directly, growing it when iconv runs out of room (so that every call
// makes progress, also for a one-byte text whose character needs more). Output is kept by
// byte count: UTF-16 and UCS-4 output holds zero bytes. A failing call's output is dropped.
bool Convert(std::string_view text, const char* to, const char* from, std::string& out) {
  out.clear();
  Converter cd(to, from ? from : "");
  if (!cd) {
    out = text;
    return false;
  }
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;
  out.resize(text.size() + 16);
  // After the input, a stateful target (ISO-2022-JP) needs its closing shift sequence.
  for (bool flushing = false;;) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                         : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    if (rc == static_cast<size_t>(-1)) {
      if (errno != E2BIG) {
        out.resize(used);
        return false;
      }
      used = out.size() - outLeft;
      out.resize(out.size() * 2);
      continue;
    }
    used = out.size() - outLeft;
    if (flushing) break;
    flushing = true;
  }
  out.resize(used);
  return true;
}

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
    if (AsciiEqualNoCase(charset, e.name)) {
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

struct CharsetStream::State {
  State(const char* to, const char* from) : converter(to, from) {}
  Converter converter;
  std::string carried;  // the start of a character the last piece ended in
  bool failed = false;
};

CharsetStream::CharsetStream(const char* from, const char* to)
    : state_(std::make_unique<State>(to ? to : "", from ? from : "")) {}

CharsetStream::~CharsetStream() = default;

bool CharsetStream::ok() const { return static_cast<bool>(state_->converter); }

bool CharsetStream::step(std::string_view piece, std::string& out) {
  if (!ok() || state_->failed) return false;
  std::string joined;
  if (!state_->carried.empty()) {
    joined = std::move(state_->carried);
    joined.append(piece);
    piece = joined;
  }
  state_->carried.clear();
  char* in = const_cast<char*>(piece.data());
  size_t inLeft = piece.size();
  size_t used = out.size();
  out.resize(used + piece.size() * 2 + 16);
  while (inLeft > 0) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t rc = iconv(state_->converter.get(), &in, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EINVAL) {
      state_->carried.assign(in, inLeft);  // completed by the next piece
      break;
    } else {
      state_->failed = true;
      out.resize(used);
      return false;
    }
  }
  out.resize(used);
  return true;
}

bool CharsetStream::finish(std::string& out) {
  if (!ok() || state_->failed || !state_->carried.empty()) return false;
  // A stateful target (ISO-2022-JP) ends with its closing shift sequence.
  size_t used = out.size();
  out.resize(used + 64);
  char* outPtr = out.data() + used;
  size_t outLeft = out.size() - used;
  const bool done = iconv(state_->converter.get(), nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
  out.resize(out.size() - outLeft);
  return done;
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
  cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = s[i + k];
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = DecodeUtf8(s, i, text.size(), cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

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
    if (len == 0) {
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

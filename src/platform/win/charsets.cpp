#include "platform/win/charsets.h"

#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>
#include <unordered_map>
#include <vector>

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


// A character read as Windows-1252, in the target's encoding.
void AppendAnsi(unsigned char byte, bool utf16, std::string& out) {
  const char16_t unit = Cp1252ToUnicode(byte);
  if (utf16) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  } else {
    out += Utf16ToUtf8(std::u16string_view(&unit, 1));
  }
}

}  // namespace

const char* CharsetOfCodePage(int codePage) {
  for (const auto& e : kCodePageToCharset)
    if (e.codePage == codePage) return e.name;
  return nullptr;
}

int CodePageOfCharset(std::string_view charset) {
  for (const auto& e : kCharsetToCodePage)
    if (AsciiEqualNoCase(charset, e.name)) return e.codePage;
  return 0;
}

bool ConvertCharsets(std::string_view text, const char* from, const char* to, std::string& out) {
  return Convert(text, to ? to : "", from, out);
}

struct CharsetStream::State {
  State(const char* to, const char* from, Invalid invalid)
      : converter(to, from),
        invalid(invalid),
        utf16(AsciiEqualNoCase(to, "UTF-16LE")),
        fallback(invalid == Invalid::AsAnsi && (utf16 || AsciiEqualNoCase(to, "UTF-8"))) {}
  Converter converter;
  Invalid invalid;
  bool utf16;
  bool fallback;
  std::string carried;  // the start of a character the last piece ended in
  bool failed = false;
};

CharsetStream::CharsetStream(const char* from, const char* to, Invalid invalid)
    : state_(std::make_unique<State>(to ? to : "", from ? from : "", invalid)) {}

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
    } else if (state_->fallback) {
      out.resize(used);
      AppendAnsi(static_cast<unsigned char>(*in), state_->utf16, out);
      used = out.size();
      ++in;
      --inLeft;
      out.resize(used + inLeft * 2 + 16);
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
  if (!ok() || state_->failed) return false;
  if (!state_->carried.empty()) {
    if (!state_->fallback) return false;
    for (char c : state_->carried) AppendAnsi(static_cast<unsigned char>(c), state_->utf16, out);
    state_->carried.clear();
  }
  // A stateful target (ISO-2022-JP) ends with its closing shift sequence.
  size_t used = out.size();
  out.resize(used + 64);
  char* outPtr = out.data() + used;
  size_t outLeft = out.size() - used;
  const bool done = iconv(state_->converter.get(), nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
  out.resize(out.size() - outLeft);
  return done;
}

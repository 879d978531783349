#include "mail/mimepp.h"

#include "mail/charset.h"
#include "mail/mimepp_gmime.h"
#include "mail/plain_fields.h"
#include "platform/win/ascii.h"
#include "platform/outlook/mime_words.h"
#include "platform/win/messageid.h"

#include <gmime/gmime.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <pthread.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include <cerrno>

namespace mimepp {

namespace {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

void EnsureInit() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Shared, never changed after creation.
GMimeFormatOptions* FormatOptions(bool dos = true) {
  EnsureInit();
  static GMimeFormatOptions* const kDos = [] {
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_format_options_set_param_encoding_method(o, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    return o;
  }();
  static GMimeFormatOptions* const kUnix = [] {
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_UNIX);
    return o;
  }();
  return dos ? kDos : kUnix;
}

bool IsValidUtf8(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Text in charset to UTF-8 for GMime's encoders; bytes that are not valid in the charset
// are read as the ANSI code page (Windows-1252), the likeliest source of unlabelled 8-bit.
std::string ToUtf8(const std::string& text, std::string& charset) {
  std::string out;
  bool plain = charset.empty() || AsciiEqualNoCase(charset, "us-ascii");
  if (plain || AsciiEqualNoCase(charset, "utf-8")) {
    if (IsValidUtf8(text)) {
      charset = "UTF-8";
      return text;
    }
  } else if (CharsetToUtf8(text.c_str(), charset.c_str(), out)) {
    return out;
  }
  charset = "UTF-8";
  CharsetToUtf8(text.c_str(), "WINDOWS-1252", out);
  return out;
}

// Field value (raw, or as GMime's encoders give it) without the leading blanks and the
// final line end; folds kept.
std::string TrimRaw(const char* raw) {
  if (!raw) return {};
  std::string_view v(raw);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

std::string Unfold(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The stream's bytes read straight into the string, as many as it says it holds; whatever
// follows is read in blocks.
String StreamBytes(GMimeStream* src) {
  String out;
  g_mime_stream_reset(src);
  gint64 length = g_mime_stream_length(src);
  if (length > 0) {
    out.resize(static_cast<size_t>(length));
    size_t used = 0;
    while (used < out.size()) {
      ssize_t n = g_mime_stream_read(src, out.data() + used, out.size() - used);
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    out.resize(used);
  }
  char block[4096];
  ssize_t n;
  while ((n = g_mime_stream_read(src, block, sizeof block)) > 0) out.append(block, static_cast<size_t>(n));
  return out;
}

std::vector<Parameter> ReadParams(GMimeParamList* list) {
  std::vector<Parameter> out;
  if (!list) return out;
  int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    out.push_back({name ? name : "", value ? value : ""});
  }
  return out;
}

std::string FindParam(const std::vector<Parameter>& params, std::string_view name) {
  for (const auto& p : params) {
    if (AsciiEqualNoCase(p.name, name)) return p.value;
  }
  return {};
}

void SetParam(std::vector<Parameter>& params, const std::string& name, const std::string& value) {
  for (auto& p : params) {
    if (AsciiEqualNoCase(p.name, name)) {
      p.value = value;
      return;
    }
  }
  params.push_back({name, value});
}

int DayOfWeek(int y, int m, int d) {  // 0 = Sunday
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 1 || m > 12) return 0;
  if (m < 3) y -= 1;
  int r = (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
  return r < 0 ? r + 7 : r;
}

}  // namespace

// ---- media types and dispositions -------------------------------------------------------

MediaType MediaType::parse(std::string_view text) {
  MediaType mt;
  if (text.empty()) return mt;
  EnsureInit();
  std::string value = Unfold(text);
  GRef<GMimeContentType> ct(g_mime_content_type_parse(nullptr, value.c_str()));
  if (!ct) return mt;
  const char* type = g_mime_content_type_get_media_type(ct.get());
  const char* subtype = g_mime_content_type_get_media_subtype(ct.get());
  mt._type = type ? type : "";
  mt._subtype = subtype ? subtype : "";
  mt._params = ReadParams(g_mime_content_type_get_parameters(ct.get()));
  return mt;
}

int MediaType::typeAsEnum() const {
  static const std::pair<const char*, int> kTypes[] = {
      {"text", MediaTypeCode::kText},           {"image", MediaTypeCode::kImage},
      {"audio", MediaTypeCode::kAudio},         {"video", MediaTypeCode::kVideo},
      {"application", MediaTypeCode::kApplication}, {"message", MediaTypeCode::kMessage},
      {"multipart", MediaTypeCode::kMultipart},
  };
  if (_type.empty()) return MediaTypeCode::kNull;
  for (const auto& [name, code] : kTypes) {
    if (AsciiEqualNoCase(_type, name)) return code;
  }
  return MediaTypeCode::kUnknown;
}

std::string MediaType::param(std::string_view name) const { return FindParam(_params, name); }
void MediaType::setParam(const std::string& name, const std::string& utf8Value) {
  SetParam(_params, name, utf8Value);
}

namespace gmime {

std::string encodeMediaType(const MediaType& type) {
  EnsureInit();
  GRef<GMimeContentType> ct(g_mime_content_type_new(type.type().c_str(), type.subtype().c_str()));
  for (const auto& p : type.params()) g_mime_content_type_set_parameter(ct.get(), p.name.c_str(), p.value.c_str());
  GString_ s(g_mime_content_type_encode(ct.get(), FormatOptions()));
  return TrimRaw(s.get());
}

std::string encodeDisposition(const DispositionType& type) {
  EnsureInit();
  GRef<GMimeContentDisposition> cd(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(cd.get(), type.type().c_str());
  for (const auto& p : type.params()) g_mime_content_disposition_set_parameter(cd.get(), p.name.c_str(), p.value.c_str());
  GString_ s(g_mime_content_disposition_encode(cd.get(), FormatOptions()));
  return TrimRaw(s.get());
}

}  // namespace gmime

std::string MediaType::encode() const {
  // GMime's encoder makes and drops a content-type object each time; the usual short field
  // is written without it, to the same bytes.
  std::string plain = plain::EncodeParams(_type + "/" + _subtype, _params, 60);
  return plain.empty() ? gmime::encodeMediaType(*this) : plain;
}

DispositionType DispositionType::parse(std::string_view text) {
  DispositionType dt;
  if (text.empty()) return dt;
  EnsureInit();
  std::string value = Unfold(text);
  GRef<GMimeContentDisposition> cd(g_mime_content_disposition_parse(nullptr, value.c_str()));
  if (!cd) return dt;
  const char* type = g_mime_content_disposition_get_disposition(cd.get());
  dt._type = type ? type : "";
  dt._params = ReadParams(g_mime_content_disposition_get_parameters(cd.get()));
  return dt;
}

std::string DispositionType::param(std::string_view name) const { return FindParam(_params, name); }
void DispositionType::setParam(const std::string& name, const std::string& utf8Value) {
  SetParam(_params, name, utf8Value);
}

std::string DispositionType::encode() const {
  std::string plain = plain::EncodeParams(_type, _params, 48);
  return plain.empty() ? gmime::encodeDisposition(*this) : plain;
}

// ---- addresses and encoded words ------------------------------------------------------------

namespace {

// GMime decodes display names to UTF-8 and reports the charset of their encoded words;
// the name is handed on in that charset.
void NameInCharset(const char* utf8Name, const char* charset, std::string& name, std::string& cs) {
  name = utf8Name ? utf8Name : "";
  cs.clear();
  if (charset && *charset) {
    std::string converted;
    if (Utf8ToCharset(name.c_str(), charset, converted)) {
      name = converted;
      cs = charset;
      return;
    }
    cs = "UTF-8";
    return;
  }
  if (!IsAscii(name)) cs = "UTF-8";
}

}  // namespace

namespace gmime {

std::vector<AddressEntry> parseAddressList(std::string_view text) {
  std::vector<AddressEntry> out;
  if (text.empty()) return out;
  EnsureInit();
  std::string value = JoinPaddedBase64Runs(text, true);
  GRef<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
  if (!list) return out;
  int n = internet_address_list_length(list.get());
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list.get(), i);
    AddressEntry e;
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      e.isGroup = true;
      std::string cs;
      NameInCharset(internet_address_get_name(ia), internet_address_get_charset(ia), e.groupName, cs);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      e.mailbox.address = addr ? addr : "";
      NameInCharset(internet_address_get_name(ia), internet_address_get_charset(ia), e.mailbox.displayName,
                    e.mailbox.charset);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string encodeMailboxList(const std::vector<Mailbox>& list) {
  EnsureInit();
  GRef<InternetAddressList> l(internet_address_list_new());
  for (const auto& mb : list) {
    std::string cs = mb.charset;
    std::string name = mb.displayName.empty() ? std::string() : ToUtf8(mb.displayName, cs);
    InternetAddress* ia = internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), mb.address.c_str());
    internet_address_set_charset(ia, cs.empty() || AsciiEqualNoCase(cs, "us-ascii") ? "UTF-8" : cs.c_str());
    internet_address_list_add(l.get(), ia);
    g_object_unref(ia);
  }
  GString* s = g_string_new("");
  internet_address_list_encode(l.get(), FormatOptions(), s);
  std::string out = TrimRaw(s->str);
  g_string_free(s, TRUE);
  return out;
}

std::string decodeHeaderText(std::string_view raw, std::string& charset) {
  EnsureInit();
  std::string value = JoinPaddedBase64Runs(Unfold(raw));
  // The charset of the first encoded word, without an RFC 2231 language suffix.
  std::string wordCharset;
  for (size_t pos = value.find("=?"); pos != std::string::npos; pos = value.find("=?", pos + 2)) {
    size_t q1 = value.find('?', pos + 2);
    if (q1 == std::string::npos) break;
    size_t q2 = value.find('?', q1 + 1);
    if (q2 == q1 + 2 && value.find("?=", q2 + 1) != std::string::npos) {
      wordCharset = value.substr(pos + 2, q1 - pos - 2);
      wordCharset = wordCharset.substr(0, wordCharset.find('*'));
      break;
    }
  }
  GString_ decoded(g_mime_utils_header_decode_text(nullptr, value.c_str()));
  std::string text = decoded ? decoded.get() : "";
  if (!wordCharset.empty()) {
    std::string converted;
    if (Utf8ToCharset(text.c_str(), wordCharset.c_str(), converted)) {
      charset = wordCharset;
      return converted;
    }
    charset = "UTF-8";
    return text;
  }
  charset = IsAscii(text) ? "US-ASCII" : "UTF-8";
  return text;
}

}  // namespace gmime

std::vector<AddressEntry> parseAddressList(std::string_view text) {
  // GMime reads a line break inside a list as it stands, so only a one-line list is plain.
  std::vector<AddressEntry> out;
  if (text.find_first_of("\r\n") == std::string_view::npos && plain::ParseAddressList(text, out)) return out;
  return gmime::parseAddressList(text);
}

namespace {

// GMime folds a list that does not fit on a line.
constexpr size_t kOneLine = 72;

}  // namespace

std::string encodeMailboxList(const std::vector<Mailbox>& list) {
  // GMime's list encoder costs mostly its IDNA look-ups and charset converters; a plain list
  // that fits on a line is written here, to the same bytes.
  std::string out;
  for (const auto& mb : list) {
    if (!plain::IsPlainAddress(mb.address)) return gmime::encodeMailboxList(list);
    if (!out.empty()) out += ", ";
    if (mb.displayName.empty()) {
      out += mb.address;
      continue;
    }
    std::string cs = mb.charset.empty() || AsciiEqualNoCase(mb.charset, "us-ascii") ? "UTF-8" : mb.charset;
    std::string phrase;
    if (IsAscii(mb.displayName)) {
      if (!plain::IsPlainName(mb.displayName)) return gmime::encodeMailboxList(list);
      phrase = plain::QuoteName(mb.displayName);
    } else if (!plain::EncodeWords(mb.displayName, cs, true, phrase)) {
      std::string name = ToUtf8(mb.displayName, cs);
      if (!plain::IsPlainName(name)) return gmime::encodeMailboxList(list);
      EnsureInit();
      GString_ encoded(g_mime_utils_header_encode_phrase(FormatOptions(), name.c_str(), cs.c_str()));
      phrase = encoded.get();
    }
    out += phrase;
    out += " <";
    out += mb.address;
    out += '>';
  }
  return !list.empty() && out.size() <= kOneLine ? out : gmime::encodeMailboxList(list);
}

std::string decodeHeaderText(std::string_view raw, std::string& charset) {
  std::string text;
  if (plain::DecodeText(Unfold(raw), text, charset)) return text;
  return gmime::decodeHeaderText(raw, charset);
}

namespace gmime {

std::string encodeHeaderText(std::string_view text, const std::string& charset) {
  if (IsAscii(text)) return std::string(text);
  EnsureInit();
  std::string cs = charset;
  std::string utf8 = ToUtf8(std::string(text), cs);
  GString_ s(g_mime_utils_header_encode_text(FormatOptions(), utf8.c_str(), cs.c_str()));
  return TrimRaw(s.get());
}

}  // namespace gmime

std::string encodeHeaderText(std::string_view text, const std::string& charset) {
  std::string plain;
  if (!IsAscii(text) &&
      plain::EncodeWords(text, charset.empty() || AsciiEqualNoCase(charset, "us-ascii") ? "UTF-8" : charset, false,
                         plain))
    return plain;
  return gmime::encodeHeaderText(text, charset);
}

// ---- dates ----------------------------------------------------------------------------

DateTime::DateTime() : DateTime(std::time(nullptr)) {}

DateTime::DateTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm)) {
    _year = tm.tm_year + 1900;
    _month = tm.tm_mon + 1;
    _day = tm.tm_mday;
    _hour = tm.tm_hour;
    _minute = tm.tm_min;
    _second = tm.tm_sec;
    _zone = static_cast<int>(tm.tm_gmtoff / 60);
  }
}

DateTime DateTime::fromCalendarTime(std::time_t t) { return DateTime(t); }

namespace gmime {

bool parseDate(std::string_view text, DateTime& out) {
  EnsureInit();
  std::string value = Unfold(text);
  GDateTime* d = g_mime_utils_header_decode_date(value.c_str());
  if (!d) return false;
  out.setValues(g_date_time_get_year(d), g_date_time_get_month(d), g_date_time_get_day_of_month(d),
                g_date_time_get_hour(d), g_date_time_get_minute(d), g_date_time_get_second(d),
                static_cast<int>(g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE));
  g_date_time_unref(d);
  return true;
}

}  // namespace gmime

bool DateTime::parse(std::string_view text) {
  int y, mo, d, h, mi, s, z;
  if (!plain::ParseDate(Unfold(text), y, mo, d, h, mi, s, z)) return gmime::parseDate(text, *this);
  setValues(y, mo, d, h, mi, s, z);
  return true;
}

void DateTime::setValues(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) {
    setValues(year, month, day, hour, minute, second, 0);
    return;
  }
  *this = fromCalendarTime(t);
}

void DateTime::setValues(int year, int month, int day, int hour, int minute, int second, int zoneMinutes) {
  _year = year;
  _month = month;
  _day = day;
  _hour = hour;
  _minute = minute;
  _second = second;
  _zone = zoneMinutes;
}

std::string DateTime::asString() const {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int m = _month >= 1 && _month <= 12 ? _month : 1;
  int z = _zone < 0 ? -_zone : _zone;
  const char* day = kDays + 3 * DayOfWeek(_year, m, _day);
  const char* month = kMonths + 3 * (m - 1);
  auto inRange = [](int v, int max) { return v >= 0 && v <= max; };
  if (!inRange(_year, 9999) || !inRange(_day, 99) || !inRange(_hour, 99) || !inRange(_minute, 99) ||
      !inRange(_second, 99)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d %c%02d%02d", day, _day, month, _year, _hour,
                  _minute, _second, _zone < 0 ? '-' : '+', z / 60 % 100, z % 60);
    return buf;
  }
  // "Thu, 06 Jul 2006 10:00:00 +0200", put together without the formatter.
  char buf[32];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, day, 3);
  std::memcpy(buf + 3, ", ", 2);
  two(buf + 5, _day);
  buf[7] = ' ';
  std::memcpy(buf + 8, month, 3);
  buf[11] = ' ';
  two(buf + 12, _year / 100);
  two(buf + 14, _year % 100);
  buf[16] = ' ';
  two(buf + 17, _hour);
  buf[19] = ':';
  two(buf + 20, _minute);
  buf[22] = ':';
  two(buf + 23, _second);
  buf[25] = ' ';
  buf[26] = _zone < 0 ? '-' : '+';
  two(buf + 27, z / 60 % 100);
  two(buf + 29, z % 60);
  return std::string(buf, 31);
}

// ---- codecs and identifiers -----------------------------------------------------------------

String toCrlf(std::string_view text) {
  String out;
  out.reserve(text.size() + text.size() / 32 + 2);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // The run up to the next line end is copied whole.
    const char* q = p;
    while (q < end && *q != '\r' && *q != '\n') ++q;
    out.append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    out += "\r\n";
    p = q + (*q == '\r' && q + 1 < end && q[1] == '\n' ? 2 : 1);
  }
  return out;
}

void writeEncoded(Sink& out, std::string_view content, int choice) {
  if (choice == 81) {
    out.write(encodeQuotedPrintable(content));
    return;
  }
  // Whole base64 lines (57 bytes each) and pieces that never split a CR LF encode as the whole
  // text does.
  constexpr size_t kPiece = 57 * 4096;
  while (!content.empty()) {
    size_t n = std::min(kPiece, content.size());
    while (choice != 66 && n < content.size() && content[n - 1] == '\r') ++n;
    out.write(choice == 66 ? encodeBase64(content.substr(0, n)) : toCrlf(content.substr(0, n)));
    content.remove_prefix(n);
  }
}

void BufferedSink::write(std::string_view bytes) {
  if (_buffer.size() + bytes.size() > _capacity) {
    flush();
    if (bytes.size() >= _capacity) {
      _to.write(bytes);
      return;
    }
  }
  _buffer.append(bytes);
}

void BufferedSink::flush() {
  if (_buffer.empty()) return;
  _to.write(_buffer);
  _buffer.clear();
}

MemoryFile::MemoryFile() : _fd(::memfd_create("arvolin-part", MFD_CLOEXEC)), _ok(_fd >= 0) {}

MemoryFile::~MemoryFile() {
  if (_fd >= 0) ::close(_fd);
}

void MemoryFile::write(std::string_view bytes) {
  while (_ok && !bytes.empty()) {
    ssize_t n = ::pwrite(_fd, bytes.data(), bytes.size(), static_cast<off_t>(_size));
    if (n < 0 && errno == EINTR) continue;
    _ok = n > 0;
    if (_ok) {
      bytes.remove_prefix(static_cast<size_t>(n));
      _size += static_cast<std::uint64_t>(n);
    }
  }
}

bool MemoryFile::read(std::size_t piece, const std::function<void(std::string_view)>& each) const {
  if (!_ok) return false;
  std::string buf(static_cast<size_t>(std::min<std::uint64_t>(std::max<std::size_t>(piece, 1), _size)), '\0');
  for (std::uint64_t done = 0; done < _size;) {
    // Each piece whole before it is handed on: a base64 line must not be cut by a short read.
    const auto want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), _size - done));
    for (size_t have = 0; have < want;) {
      ssize_t n = ::pread(_fd, buf.data() + have, want - have, static_cast<off_t>(done + have));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    each(std::string_view(buf.data(), want));
    done += want;
  }
  return true;
}

void writeEncoded(Sink& out, const MemoryFile& content, int choice) {
  if (choice != 66) {
    // Quoted-printable and CRLF lines depend on the bytes around a cut: encoded whole.
    String bytes;
    content.read(1 << 20, [&](std::string_view p) { bytes.append(p); });
    writeEncoded(out, bytes, choice);
    return;
  }
  // Whole base64 lines a piece, as the text in memory is cut.
  content.read(57 * 4096, [&](std::string_view p) { writeEncoded(out, p, choice); });
}

namespace {

String Encode(std::string_view data, GMimeContentEncoding encoding) {
  EnsureInit();
  GMimeEncoding enc;
  g_mime_encoding_init_encode(&enc, encoding);
  std::string out(g_mime_encoding_outlen(&enc, data.size()) + 16, '\0');
  size_t n = g_mime_encoding_flush(&enc, data.data(), data.size(), out.data());
  out.resize(n);
  return toCrlf(out);
}

}  // namespace

// Lines of 76 characters, each ended by CRLF, the last one too: the layout GMime's encoder
// gives, written with CRLF directly.
String encodeBase64(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr size_t kGroupsPerLine = 19;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t groups = (n + 2) / 3;
  String out((groups * 4) + ((groups + kGroupsPerLine - 1) / kGroupsPerLine) * 2, '\0');
  char* o = out.data();
  size_t inLine = 0;
  for (size_t i = 0; i < n; i += 3) {
    size_t left = n - i;
    std::uint32_t v = std::uint32_t{in[i]} << 16 | (left > 1 ? std::uint32_t{in[i + 1]} << 8 : 0) |
                      (left > 2 ? std::uint32_t{in[i + 2]} : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = left > 2 ? kAlphabet[v & 63] : '=';
    if (++inLine == kGroupsPerLine || left <= 3) {
      *o++ = '\r';
      *o++ = '\n';
      inLine = 0;
    }
  }
  return out;
}

String encodeQuotedPrintable(std::string_view data) {
  // Line ends are written as hard breaks, not as =0D.
  std::string lf;
  lf.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    lf.push_back(data[i]);
  }
  return Encode(lf, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
}

namespace {

bool GMimeEncodingOf(int transferEncoding, GMimeContentEncoding& enc) {
  switch (transferEncoding) {
    case TransferEncodingCode::kBase64: enc = GMIME_CONTENT_ENCODING_BASE64; return true;
    case TransferEncodingCode::kQuotedPrintable: enc = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE; return true;
    case TransferEncodingCode::kUuencode: enc = GMIME_CONTENT_ENCODING_UUENCODE; return true;
    default: return false;
  }
}

}  // namespace

namespace gmime {

String decode(std::string_view data, int transferEncoding) {
  GMimeContentEncoding enc;
  if (!GMimeEncodingOf(transferEncoding, enc)) return String(data);
  EnsureInit();
  GRef<GMimeStream> src(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(src.get(), enc));
  GRef<GMimeStream> dst(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper.get(), dst.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(dst.get()));
  return String(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

String decodePieces(const std::vector<std::string_view>& pieces, int transferEncoding) {
  GMimeContentEncoding enc;
  if (!GMimeEncodingOf(transferEncoding, enc)) return {};
  EnsureInit();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, enc);
  String out;
  for (const std::string_view piece : pieces) {
    const size_t used = out.size();
    out.resize(used + g_mime_encoding_outlen(&state, piece.size()) + 16);
    out.resize(used + g_mime_encoding_step(&state, piece.data(), piece.size(), out.data() + used));
  }
  return out;
}

String encodeBase64(std::string_view data) { return Encode(data, GMIME_CONTENT_ENCODING_BASE64); }

}  // namespace gmime

namespace {

// GMime's base64 decoder takes a byte at a time. This one takes four alphabet characters at a
// time where they stand together (nearly everywhere in a mail) and keeps GMime's state and
// results otherwise, so that a body decodes here as GMime decodes it, whole or in pieces:
// characters outside the alphabet are passed over, and the first '=' ends the body, giving
// the byte or two its quartet holds so far.
constexpr std::array<unsigned char, 256> kBase64Rank = [] {
  std::array<unsigned char, 256> rank{};
  rank.fill(0xff);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) rank[static_cast<unsigned char>(alphabet[i])] = i;
  return rank;
}();

constexpr int kBase64Ended = -1;

#if defined(__x86_64__)
// Thirty-two alphabet characters at a time where the processor has AVX2, each block classified
// by its nibbles. Up to the first character outside the alphabet the block's bytes are right;
// line breaks are passed over, and anything else ('=', a stray) stops the blocks there. Stops
// while `out` has at least 32 bytes of room for the store of 24.
__attribute__((target("avx2"))) void Base64DecodeBlocks(const unsigned char*& p, const unsigned char* end,
                                                        unsigned char*& o) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What each class adds to a character to give its rank: '/', '+', digits, capitals, small.
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                        8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  // 48 characters left leave at least 33 bytes of the caller's bound for the output.
  while (end - p >= 48) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(text, mask2F);
    const __m256i strays =
        _mm256_and_si256(_mm256_shuffle_epi8(lutLo, loNibbles), _mm256_shuffle_epi8(lutHi, hiNibbles));
    const auto stray = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(strays, _mm256_setzero_si256())));
    const __m256i slash = _mm256_cmpeq_epi8(text, mask2F);
    const __m256i ranks = _mm256_add_epi8(text, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(slash, hiNibbles)));
    // Four six-bit ranks to three bytes, big end first, then the lanes' twelve bytes together.
    const __m256i pairs = _mm256_maddubs_epi16(ranks, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    if (stray == 0) {
      o += 24;
      p += 32;
      continue;
    }
    // The whole quartets before the first stray character are right; a line break right after
    // them is passed over here, anything else (or a quartet cut by it) is left to the quartets.
    const int before = std::countr_zero(stray);
    o += before / 4 * 3;
    p += before / 4 * 4;
    if (*p != '\r' && *p != '\n') break;
    while (p < end && (*p == '\r' || *p == '\n')) ++p;
  }
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();  // this may run before libgcc's own constructor
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t Base64DecodeStep(const unsigned char* in, size_t length, unsigned char* out, int& state, std::uint32_t& save) {
  if (state == kBase64Ended) return 0;
  const unsigned char* p = in;
  const unsigned char* const end = in + length;
  unsigned char* o = out;
  int n = state;
  std::uint32_t saved = save;
  while (p < end) {
    if (n == 0) {
#if defined(__x86_64__)
      if (kHasAvx2) Base64DecodeBlocks(p, end, o);
#endif
      while (end - p >= 4) {
        const unsigned r0 = kBase64Rank[p[0]], r1 = kBase64Rank[p[1]], r2 = kBase64Rank[p[2]], r3 = kBase64Rank[p[3]];
        if ((r0 | r1 | r2 | r3) & 0x80) break;
        const std::uint32_t v = r0 << 18 | r1 << 12 | r2 << 6 | r3;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const unsigned char c = *p++;
    const unsigned char rank = kBase64Rank[c];
    if (rank != 0xff) {
      saved = saved << 6 | rank;
      if (++n == 4) {
        *o++ = static_cast<unsigned char>(saved >> 16);
        *o++ = static_cast<unsigned char>(saved >> 8);
        *o++ = static_cast<unsigned char>(saved);
        n = 0;
      }
    } else if (c == '=') {
      if (n == 2) {
        *o++ = static_cast<unsigned char>(saved >> 4);
      } else if (n == 3) {
        *o++ = static_cast<unsigned char>(saved >> 10);
        *o++ = static_cast<unsigned char>(saved >> 2);
      }
      state = kBase64Ended;
      save = 0;
      return static_cast<size_t>(o - out);
    }
  }
  state = n;
  save = n ? saved : 0;
  return static_cast<size_t>(o - out);
}

// At most three bytes for every four characters, with those carried from the last piece.
size_t Base64DecodedBound(size_t length) { return (length + 3) / 4 * 3 + 3; }

}  // namespace

String decode(std::string_view data, int transferEncoding) {
  GMimeContentEncoding enc;
  // Uudecoding first looks for the "begin" line, which only the stream filter does; the
  // others run the filter's decoder over the buffer at once.
  if (!GMimeEncodingOf(transferEncoding, enc) || enc == GMIME_CONTENT_ENCODING_UUENCODE)
    return gmime::decode(data, transferEncoding);
  EnsureInit();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, enc);
  if (enc == GMIME_CONTENT_ENCODING_BASE64) {
    String out(Base64DecodedBound(data.size()), '\0');
    out.resize(Base64DecodeStep(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                reinterpret_cast<unsigned char*>(out.data()), state.state, state.save));
    return out;
  }
  String out(g_mime_encoding_outlen(&state, data.size()) + 16, '\0');
  out.resize(g_mime_encoding_flush(&state, data.data(), data.size(), out.data()));
  return out;
}

struct PieceDecoder::State {
  bool decodes = false;
  bool base64 = false;
  GMimeEncoding encoding{};
};

PieceDecoder::PieceDecoder(int transferEncoding) : _state(std::make_unique<State>()) {
  GMimeContentEncoding enc;
  if (!GMimeEncodingOf(transferEncoding, enc) || enc == GMIME_CONTENT_ENCODING_UUENCODE) return;
  EnsureInit();
  g_mime_encoding_init_decode(&_state->encoding, enc);
  _state->decodes = true;
  _state->base64 = enc == GMIME_CONTENT_ENCODING_BASE64;
}

PieceDecoder::~PieceDecoder() = default;

void PieceDecoder::step(std::string_view piece, String& out) {
  if (!_state->decodes) {
    out.append(piece);
    return;
  }
  const size_t used = out.size();
  if (_state->base64) {
    out.resize(used + Base64DecodedBound(piece.size()));
    out.resize(used + Base64DecodeStep(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(),
                                       reinterpret_cast<unsigned char*>(out.data() + used), _state->encoding.state,
                                       _state->encoding.save));
    return;
  }
  out.resize(used + g_mime_encoding_outlen(&_state->encoding, piece.size()) + 16);
  out.resize(used + g_mime_encoding_step(&_state->encoding, piece.data(), piece.size(), out.data() + used));
}

bool PieceDecoder::decodes() const { return _state->decodes; }

void PieceDecoder::finish(String& out) {
  if (!_state->decodes) return;
  const size_t used = out.size();
  out.resize(used + g_mime_encoding_outlen(&_state->encoding, 0) + 16);
  out.resize(used + g_mime_encoding_flush(&_state->encoding, "", 0, out.data() + used));
}

int transferEncodingFromText(std::string_view text) {
  std::string v = Unfold(text);
  std::string_view t(v);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  static const std::pair<const char*, int> kNames[] = {
      {"7bit", TransferEncodingCode::k7bit},
      {"8bit", TransferEncodingCode::k8bit},
      {"binary", TransferEncodingCode::kBinary},
      {"quoted-printable", TransferEncodingCode::kQuotedPrintable},
      {"base64", TransferEncodingCode::kBase64},
      {"x-uuencode", TransferEncodingCode::kUuencode},
  };
  if (t.empty()) return TransferEncodingCode::kNull;
  for (const auto& [name, code] : kNames) {
    if (AsciiEqualNoCase(t, name)) return code;
  }
  return TransferEncodingCode::kUnknown;
}

std::string newMessageId() { return NewInternetMessageId(); }

std::string newBoundary() {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string b = "=_";
  for (int i = 0; i < 30; ++i) b.push_back(kChars[rng() % (sizeof kChars - 1)]);
  return b;
}

// ---- headers ----------------------------------------------------------------------------

const Field* Headers::findField(std::string_view name) const {
  for (auto it = begin(); it != _fields.end(); ++it) {
    if (AsciiEqualNoCase(it->fieldName(), name)) return &*it;
  }
  return nullptr;
}

void Headers::changed(std::string_view name) {
  if (AsciiEqualNoCase(name, "Content-Type")) _contentType = MediaType::parse(fieldBody("Content-Type"));
}

std::string Headers::fieldBody(std::string_view name) const {
  const Field* f = findField(name);
  return f ? f->fieldBody() : std::string();
}

void Headers::setFieldBody(std::string_view name, std::string body) {
  auto it = std::find_if(begin(), _fields.end(), [&](const Field& f) { return AsciiEqualNoCase(f.fieldName(), name); });
  if (it != _fields.end()) {
    it->setFieldBody(std::move(body));
  } else {
    _fields.emplace_back(std::string(name), std::move(body));
  }
  changed(name);
}

void Headers::setContentType(const MediaType& type) {
  auto it = std::find_if(begin(), _fields.end(),
                         [](const Field& f) { return AsciiEqualNoCase(f.fieldName(), "Content-Type"); });
  if (it != _fields.end()) {
    it->setFieldBody(type.encode());
  } else {
    _fields.emplace_back("Content-Type", type.encode());
  }
  _contentType = type;
}

void Headers::addField(std::string name, std::string body) {
  _fields.emplace_back(std::move(name), std::move(body));
  changed(_fields.back().fieldName());
}

void Headers::removeFields(std::string_view name) {
  _fields.erase(
      std::remove_if(begin(), _fields.end(), [&](const Field& f) { return AsciiEqualNoCase(f.fieldName(), name); }),
      _fields.end());
  changed(name);
}

std::optional<Field> Headers::takeFirstField() {
  if (_first == _fields.size()) return std::nullopt;
  Field f = std::move(_fields[_first++]);
  if (_first == _fields.size()) {
    _fields.clear();
    _first = 0;
  } else if (_first > 16 && _first * 2 > _fields.size()) {
    _fields.erase(_fields.begin(), begin());
    _first = 0;
  }
  changed(f.fieldName());
  return f;
}

std::optional<Field> Headers::takeField(std::string_view name) {
  auto it = std::find_if(begin(), _fields.end(), [&](const Field& f) { return AsciiEqualNoCase(f.fieldName(), name); });
  if (it == _fields.end()) return std::nullopt;
  Field f = std::move(*it);
  _fields.erase(it);
  changed(f.fieldName());
  return f;
}

String Headers::assemble() const {
  String out;
  assembleTo(out);
  return out;
}

void Headers::assembleTo(String& out) const {
  for (auto f = begin(); f != _fields.end(); ++f) {
    out += f->fieldName();
    out += ": ";
    const std::string& v = f->fieldBody();
    // A line break continues the field only when a blank follows; any other becomes a fold,
    // so no value can start a field of its own. Zero bytes are left out.
    size_t i = 0;
    while (i < v.size()) {
      size_t run = i;
      while (run < v.size() && v[run] != '\r' && v[run] != '\n' && v[run] != '\0') ++run;
      out.append(v, i, run - i);
      i = run;
      if (i == v.size()) break;
      if (v[i] == '\0') {
        ++i;
        continue;
      }
      while (i < v.size() && (v[i] == '\r' || v[i] == '\n')) ++i;
      if (i == v.size()) break;
      out += "\r\n";
      if (v[i] != ' ' && v[i] != '\t') out.push_back(' ');
    }
    out += "\r\n";
  }
}

// ---- the parsed tree ------------------------------------------------------------------------

// GMime's tree of one parsed message, kept for as long as any body read from it may still be
// asked for its text or parts. GMime's streams are read with a position of their own, so
// reads from the tree are serialised.
struct ParsedTree {
  ~ParsedTree() {
    message.reset();
    parser.reset();
    stream.reset();
    // The stream read the text in place; the array is let go without freeing it.
    if (bytes) g_byte_array_free(bytes, FALSE);
  }

  std::shared_ptr<String> owned;  // null when the caller owns the text
  std::string_view text;          // the message text the parser reads in place
  GByteArray* bytes = nullptr;
  GRef<GMimeStream> stream;
  GRef<GMimeParser> parser;
  GRef<GMimeMessage> message;
  size_t bodyOffset = 0;  // where the top-level body starts in text
  bool dos = true;        // the text has CRLF line ends
  std::mutex mutex;
};

// What a read body still has to take from the tree; each item is read once, under the
// tree's lock.
struct ParsedSource {
  std::shared_ptr<ParsedTree> tree;
  GMimeObject* object = nullptr;  // the entity's body part; null when it has none
  int depth = 0;
  bool topLevel = false;
  std::atomic<bool> textRead{false}, partsRead{false};

  template <class Read>
  void once(std::atomic<bool>& done, Read read) {
    if (done.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(tree->mutex);
    if (done.load(std::memory_order_relaxed)) return;
    read();
    done.store(true, std::memory_order_release);
  }
};

class TreeBuilder {
 public:
  // GMime keeps the Content-* fields of a message with its body part; both lists are merged
  // back into the order of the text.
  static void messageFields(GMimeMessage* msg, Headers& out) {
    GMimeObject* part = g_mime_message_get_mime_part(msg);
    std::vector<std::pair<gint64, GMimeHeader*>> fields;
    collect(GMIME_OBJECT(msg), fields);
    if (part) collect(part, fields);
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    take(fields, part, out);
  }

  static void entityFields(GMimeObject* obj, Headers& out) {
    std::vector<std::pair<gint64, GMimeHeader*>> fields;
    collect(obj, fields);
    take(fields, obj, out);
  }

  static void setSource(Body& body, std::shared_ptr<ParsedTree> tree, GMimeObject* obj, int depth, bool topLevel) {
    body._source = std::make_unique<ParsedSource>();
    body._source->tree = std::move(tree);
    body._source->object = obj;
    body._source->depth = depth;
    body._source->topLevel = topLevel;
  }

  // Caller holds the tree's lock.
  static String text(const ParsedSource& src) {
    const ParsedTree& tree = *src.tree;
    if (src.topLevel) return String(tree.text.substr(std::min(tree.bodyOffset, tree.text.size())));
    GMimeObject* obj = src.object;
    if (!obj) return {};
    if (GMIME_IS_MULTIPART(obj) || GMIME_IS_MESSAGE_PART(obj)) return content(obj, tree.dos);
    if (GMIME_IS_PART(obj)) {
      GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(obj));
      GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
      if (stream) return StreamBytes(stream);
    }
    return {};
  }

  // Where the body's bytes lie in the text: the top-level body, or a leaf part whose content
  // the parser left as a piece of its stream over the text.
  static std::optional<std::string_view> inPlace(const ParsedSource& src) {
    const ParsedTree& tree = *src.tree;
    if (src.topLevel) return tree.text.substr(std::min(tree.bodyOffset, tree.text.size()));
    GMimeObject* obj = src.object;
    if (!obj || !GMIME_IS_PART(obj) || !tree.bytes) return std::nullopt;
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(obj));
    GMimeStream* stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
    if (!stream || !GMIME_IS_STREAM_MEM(stream) || GMIME_STREAM_MEM(stream)->buffer != tree.bytes) return std::nullopt;
    const gint64 start = stream->bound_start;
    const gint64 end = stream->bound_end < 0 ? static_cast<gint64>(tree.text.size()) : stream->bound_end;
    if (start < 0 || end < start || static_cast<size_t>(end) > tree.text.size()) return std::nullopt;
    return tree.text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  }

  // Caller holds the tree's lock.
  static void parts(const ParsedSource& src, std::vector<BodyPart>& parts, std::unique_ptr<Message>& message) {
    GMimeObject* obj = src.object;
    if (!obj || src.depth >= kMaxNestingDepth) return;
    if (GMIME_IS_MULTIPART(obj)) {
      auto* mp = GMIME_MULTIPART(obj);
      int n = g_mime_multipart_get_count(mp);
      parts.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(mp, i);
        BodyPart& part = parts.emplace_back();
        entityFields(child, part._headers);
        setSource(part._body, src.tree, child, src.depth + 1, false);
      }
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (!inner) return;
      message = std::make_unique<Message>();
      messageFields(inner, message->_headers);
      setSource(message->_body, src.tree, g_mime_message_get_mime_part(inner), src.depth + 1, false);
    }
  }

 private:
  static void collect(GMimeObject* obj, std::vector<std::pair<gint64, GMimeHeader*>>& out) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    int n = list ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < n; ++i) {
      GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
      out.emplace_back(g_mime_header_get_offset(h), h);
    }
  }

  // The fields in order, and the media type of the first Content-Type field. GMime read that
  // field for the entity already; its reading is taken where it is surely the field's own:
  // the only Content-Type field, a 7-bit value without encoded words that begins with the
  // type and subtype GMime reports (GMime keeps the last of several fields, puts a default in
  // place of a type it cannot read, and reads 8-bit values in a charset of its choosing).
  static void take(const std::vector<std::pair<gint64, GMimeHeader*>>& fields, GMimeObject* typed, Headers& out) {
    const std::string* raw = nullptr;
    int contentTypes = 0;
    out._fields.reserve(out._fields.size() + fields.size());
    for (const auto& [offset, h] : fields) {
      const char* name = g_mime_header_get_name(h);
      Field& f = out._fields.emplace_back(name ? name : "", TrimRaw(g_mime_header_get_raw_value(h)));
      if (AsciiEqualNoCase(f.fieldName(), "Content-Type") && contentTypes++ == 0) raw = &f.fieldBody();
    }
    if (!raw) return;
    GMimeContentType* ct = typed ? g_mime_object_get_content_type(typed) : nullptr;
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* subtype = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    if (contentTypes == 1 && type && subtype && IsAscii(*raw) && raw->find("=?") == std::string::npos) {
      std::string written = std::string(type) + "/" + subtype;
      if (raw->compare(0, written.size(), written) == 0) {
        out._contentType._type = type;
        out._contentType._subtype = subtype;
        out._contentType._params = ReadParams(g_mime_content_type_get_parameters(ct));
        return;
      }
    }
    out._contentType = MediaType::parse(*raw);
  }

  static String content(GMimeObject* obj, bool dos) {
    GRef<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_content_to_stream(obj, FormatOptions(dos), mem.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return String(reinterpret_cast<const char*>(bytes->data), bytes->len);
  }
};

// ---- body and entities ----------------------------------------------------------------

Body::Body() = default;
Body::Body(const Body& other) : _text(other.text()) {
  other.readParts();
  _parts = other._parts;
  if (other._message) _message = std::make_unique<Message>(*other._message);
}
Body& Body::operator=(const Body& other) {
  if (this != &other) {
    Body copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

void Body::readText() const {
  if (_source) _source->once(_source->textRead, [this] { _text = TreeBuilder::text(*_source); });
}

void Body::readParts() const {
  if (_source) _source->once(_source->partsRead, [this] { TreeBuilder::parts(*_source, _parts, _message); });
}

const String& Body::text() const {
  readText();
  return _text;
}

String Body::textCopy() const {
  if (_source && !_source->textRead.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(_source->tree->mutex);
    if (!_source->textRead.load(std::memory_order_relaxed)) return TreeBuilder::text(*_source);
  }
  return _text;
}

std::optional<std::string_view> Body::storedInPlace(std::shared_ptr<const void>& keep) const {
  if (!_source || _source->textRead.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(_source->tree->mutex);
  if (_source->textRead.load(std::memory_order_relaxed)) return std::nullopt;
  std::optional<std::string_view> bytes = TreeBuilder::inPlace(*_source);
  if (bytes) keep = _source->tree;
  return bytes;
}

void Body::setText(String text) {
  if (_source) _source->once(_source->textRead, [] {});
  _text = std::move(text);
}

int Body::numBodyParts() const {
  readParts();
  return static_cast<int>(_parts.size());
}

const BodyPart& Body::bodyPartAt(int i) const {
  readParts();
  return _parts[static_cast<size_t>(i)];
}

void Body::addBodyPart(BodyPart part) {
  readParts();
  _parts.push_back(std::move(part));
}

const Message* Body::message() const {
  readParts();
  return _message.get();
}

namespace {

// What assembling an entity writes, near enough to reserve the room once.
size_t AssembledSize(const Entity& e) {
  size_t size = 2;
  const Headers& h = e.headers();
  for (int i = 0; i < h.numFields(); ++i) size += h.fieldAt(i).fieldName().size() + h.fieldAt(i).fieldBody().size() + 8;
  const Body& body = e.body();
  size += body.text().size();
  for (int i = 0; i < body.numBodyParts(); ++i) size += AssembledSize(body.bodyPartAt(i)) + 80;
  if (body.message()) size += AssembledSize(*body.message());
  return size + 80;
}

}  // namespace

String Entity::assemble() const {
  String out;
  out.reserve(AssembledSize(*this));
  assembleTo(out);
  return out;
}

void Entity::assembleTo(String& out) const {
  _headers.assembleTo(out);
  out += "\r\n";
  if (_body.numBodyParts() > 0 && _body.text().empty()) {
    const std::string boundary = _headers.contentType().param("boundary");
    for (int i = 0; i < _body.numBodyParts(); ++i) {
      out += "--";
      out += boundary;
      out += "\r\n";
      _body.bodyPartAt(i).assembleTo(out);
      out += "\r\n";
    }
    out += "--";
    out += boundary;
    out += "--\r\n";
  } else if (_body.message() && _body.text().empty()) {
    _body.message()->assembleTo(out);
  } else {
    out += _body.text();
  }
}

namespace {

// GMime reads the text where it lies: the stream is given an array over the caller's bytes
// that it does not own.
GRef<GMimeStream> StreamOver(const char* data, size_t size, GByteArray*& bytes) {
  bytes = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(data)), size);
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(bytes));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
  return stream;
}

// A memory stream over the text that tells, every few MiB the parser reads, which bytes lie
// behind it.
constexpr size_t kReadPastStep = size_t{4} << 20;

struct PagedStream {
  GMimeStreamMem parent;
  const std::function<void(std::string_view)>* readPast;
  const char* base;
  size_t told;
};
struct PagedStreamClass {
  GMimeStreamMemClass parent_class;
};

G_DEFINE_TYPE(PagedStream, paged_stream, GMIME_TYPE_STREAM_MEM)

ssize_t PagedStreamRead(GMimeStream* stream, char* buf, size_t len) {
  const ssize_t n = GMIME_STREAM_CLASS(paged_stream_parent_class)->read(stream, buf, len);
  auto* paged = reinterpret_cast<PagedStream*>(stream);
  // What the parser's buffer may still look at stays: a step behind where it is.
  const auto at = static_cast<size_t>(std::max<gint64>(stream->position, 0));
  if (n > 0 && paged->readPast && at > paged->told + 2 * kReadPastStep) {
    const size_t upTo = at - kReadPastStep;
    (*paged->readPast)(std::string_view(paged->base + paged->told, upTo - paged->told));
    paged->told = upTo;
  }
  return n;
}

void paged_stream_class_init(PagedStreamClass* klass) { GMIME_STREAM_CLASS(klass)->read = PagedStreamRead; }
void paged_stream_init(PagedStream* stream) {
  stream->readPast = nullptr;
  stream->base = nullptr;
  stream->told = 0;
}

GRef<GMimeParser> MessageParser(GMimeStream* stream) {
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return parser;
}

// Where a message's header block ends: the start of its blank line (0 when the text begins with
// one), or npos when it has none. Nothing past the first blank line is looked at: the body after
// it may be large, and its pages are not to be read for this.
size_t HeaderBlockEnd(std::string_view text) {
  if (text.rfind("\r\n", 0) == 0 || text.rfind("\n", 0) == 0) return 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    const std::string_view next = text.substr(lf + 1);
    if (next.rfind("\n", 0) == 0 || next.rfind("\r\n", 0) == 0) return lf + 1;
  }
  return std::string_view::npos;
}

}  // namespace

Headers Headers::parse(std::string_view block) {
  Headers out;
  // Only the header block goes to the parser: a body after it may be large.
  const size_t end = std::min(HeaderBlockEnd(block), block.size());
  if (end == 0) return out;
  EnsureInit();
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(block.data(), end));
  GRef<GMimeParser> parser = MessageParser(stream.get());
  GRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (msg) TreeBuilder::messageFields(msg.get(), out);
  return out;
}

Message Message::InPlace(std::string_view text, std::function<void(std::string_view)> readPast) {
  Message m;
  m._view = text;
  m._readPast = std::move(readPast);
  return m;
}

void Message::parse() {
  EnsureInit();
  _headers.clear();
  _body = Body();
  const std::string_view text = _view;
  // The parser reads the first `length` bytes of the text in place.
  auto parseUpTo = [&](size_t length) {
    auto tree = std::make_shared<ParsedTree>();
    tree->owned = _text;
    tree->text = text;
    // An empty view may have no bytes to point at; the array wants some.
    static const char kNoText = 0;
    tree->stream = StreamOver(text.empty() ? &kNoText : text.data(), length, tree->bytes);
    PagedStream* paged = nullptr;
    if (_readPast) {
      // The same array, read through a stream that says how far the parser got.
      paged = static_cast<PagedStream*>(g_object_new(paged_stream_get_type(), nullptr));
      g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(paged), tree->bytes);
      g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(paged), FALSE);
      paged->readPast = &_readPast;
      paged->base = text.data();
      tree->stream.reset(GMIME_STREAM(paged));
    }
    tree->parser = MessageParser(tree->stream.get());
    tree->message.reset(g_mime_parser_construct_message(tree->parser.get(), nullptr));
    // Reads after the parse (the tree outlives this message) tell no one.
    if (paged) paged->readPast = nullptr;
    return tree;
  };
  // A large top-level body that is not multipart is taken from the text as it stands, so the
  // parser need not scan it line by line: the header block alone tells its kind; a multipart or
  // an enclosed message is parsed whole. (Everyday mail is parsed once, whole: a second parse of
  // a small multipart would cost more than the scan saves.)
  constexpr size_t kLargeText = size_t{1} << 20;
  std::shared_ptr<ParsedTree> tree;
  if (const size_t blank = text.size() >= kLargeText ? HeaderBlockEnd(text) : std::string_view::npos;
      blank < text.size()) {
    const size_t headerEnd = blank + (text[blank] == '\r' ? 2 : 1);
    tree = parseUpTo(headerEnd);
    const gint64 parsedTo = g_mime_parser_get_headers_end(tree->parser.get());
    if (!tree->message || !GMIME_IS_PART(g_mime_message_get_mime_part(tree->message.get())) || parsedTo < 0 ||
        static_cast<size_t>(parsedTo) >= headerEnd)
      tree.reset();
  }
  if (!tree) tree = parseUpTo(text.size());
  if (!tree->message) return;
  tree->dos = text.find("\r\n") != std::string::npos;
  TreeBuilder::messageFields(tree->message.get(), _headers);
  // The top-level body exactly as it stands in the text.
  gint64 end = g_mime_parser_get_headers_end(tree->parser.get());
  size_t pos = text.size();
  if (end >= 0 && static_cast<size_t>(end) <= text.size()) {
    pos = static_cast<size_t>(end);
  } else if (size_t blank = text.find("\n\r\n"); blank != std::string::npos) {
    pos = blank + 1;
  } else if (size_t lf = text.find("\n\n"); lf != std::string::npos) {
    pos = lf + 1;
  }
  if (text.compare(pos, 2, "\r\n") == 0) {
    pos += 2;
  } else if (pos < text.size() && text[pos] == '\n') {
    pos += 1;
  }
  tree->bodyOffset = pos;
  GMimeObject* part = g_mime_message_get_mime_part(tree->message.get());
  TreeBuilder::setSource(_body, std::move(tree), part, 0, true);
}

}  // namespace mimepp

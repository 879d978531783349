/*
 * Implements the text helpers declared in MimeText.h: line and header-field splitting over a
 * LineCursor, escaping and sanitising of header text and file names, conversion of charset and
 * encoded-word text to the ANSI code page, RFC 822 date formatting and parsing, and writing a data
 * file. The functions share no state. Charset text goes through UTF-8 (CharsetToUtf8, then
 * Utf8ToAnsi), while header encoding and date parsing are handed to mimepp. A header block is read
 * by calling NextLine again and again on one cursor, as ReadHeaderBlock does.
 */
#include "Pelmora/mime/MimeText.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "imapclient/ProtocolEncodings.h"
#include "mail/MailTypes.h"
#include "mail/charset.h"
#include "mail/mimepp.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

std::string CharsetToAnsi(const std::string& text, const std::string& charset) {
  // An empty or US-ASCII charset needs no conversion, and a failed UTF-8 conversion also returns
  // the input unchanged rather than an empty string.
  if (charset.empty() || AsciiEqualNoCase(charset, "us-ascii")) return text;
  std::string utf8;
  if (!CharsetToUtf8(text, charset.c_str(), utf8)) return text;
  return Utf8ToAnsi(utf8);
}

std::string_view NextLine(LineCursor& cursor, bool& last) {
  std::string_view rest = cursor.Rest();
  std::size_t end = rest.find_first_of("\r\n");
  std::string_view line = rest.substr(0, end);
  // end is the first CR or LF, and next skips that one byte, plus one more when it is a CR
  // directly followed by LF. For "ab\r\ncd" the line is "ab" and pos advances by 4. For "ab\n\rcd"
  // only the LF is consumed, so the CR ends an empty next line.
  std::size_t next = end == std::string_view::npos ? rest.size() : end + 1;
  if (end != std::string_view::npos && rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ++next;
  cursor.pos += next;
  // last is checked after advancing, so it is true only when no byte remains after this line's
  // end: for "x\n" the line "x" comes back with last set.
  last = cursor.AtEnd();
  return line;
}

std::string ExtractQuoted(std::string_view text) {
  std::size_t open = text.find('"');
  if (open == std::string_view::npos) return "";
  std::size_t close = text.find('"', open + 1);
  // A missing closing quote takes everything after the opening one: name="bc yields bc.
  return std::string(text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

std::string ExtractAngle(std::string_view text) {
  std::size_t open = text.find('<');
  if (open == std::string_view::npos) return "";
  std::size_t close = text.find('>', open + 1);
  // As in ExtractQuoted, a missing ">" takes everything after the "<".
  return std::string(text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

bool SplitHeaderField(std::string_view field, std::string& name, std::string& value) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  name.assign(field.substr(0, colon));
  // Only ASCII A to Z are lowered, by hand, so other bytes stay as they are whatever the locale.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The value keeps any trailing white space, and "X-A:" or "X-A:   " yields an empty value.
  std::size_t start = field.find_first_not_of(" \t", colon + 1);
  value.assign(start == std::string_view::npos ? std::string_view() : field.substr(start));
  return true;
}

std::string HeaderSafe(std::string_view text) {
  std::string out(text);
  // Bytes are replaced one for one, so the length is kept and the text cannot break into a new
  // header line.
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < 33 || c > 126 || c == ':') return false;
  return true;
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  // Line breaks become spaces before escaping, so a"b gives "a\"b" with its surrounding quotes.
  for (char c : HeaderSafe(text)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void SanitizeFileName(std::string& text) {
  for (char& c : text) {
    switch (c) {
      case '*': case '/': case ':': case '<': case '>': case '?': case '\\': c = '_'; break;
      default: break;
    }
  }
}

std::string SafePartFileName(std::string_view name) {
  std::string out(name);
  SanitizeFileName(out);
  // Control bytes and DEL become underscores after SanitizeFileName has already replaced both path
  // separators.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  // With "/" and "\" gone, only the bare names "." and ".." could still point outside the folder,
  // so they are refused along with an empty result.
  if (out.empty() || out == "." || out == "..") return "";
  return out;
}

// HeaderSafe runs before encoding so that line breaks never reach the encoded words.
std::string EncodeHeaderText(std::string_view text) { return mimepp::encodeHeaderText(HeaderSafe(text), "iso-8859-1"); }

std::string DecodeHeaderWords(std::string_view text) {
  std::string charset;
  // decodeHeaderText reports a charset through its second argument, and that one charset then
  // converts the whole decoded text.
  std::string decoded = mimepp::decodeHeaderText(text, charset);
  return CharsetToAnsi(decoded, charset);
}

std::string FormatRfc822Date(const FILETIME& time) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME st{};
  // The month and weekday checks keep both table lookups in range.
  if (!FileTimeToSystemTime(&time, &st) || st.wMonth < 1 || st.wMonth > 12 || st.wDayOfWeek > 6) return "";
  char buf[64];
  // %2d pads a single-digit day with a space, which gives the double space in "Sun,  5 Jan 2003".
  std::snprintf(buf, sizeof buf, "%s, %2d %s %04d %02d:%02d:%02d GMT", kDays[st.wDayOfWeek], st.wDay,
                kMonths[st.wMonth - 1], st.wYear, st.wHour, st.wMinute, st.wSecond);
  return buf;
}

bool ParseRfc822Date(std::string_view text, FILETIME& time) {
  mimepp::DateTime parsed;
  if (!parsed.parse(text)) return false;
  mail::Date date;
  date.setValues(parsed.year(), parsed.month(), parsed.day(), parsed.hour(), parsed.minute(), parsed.second(),
                 parsed.zone());
  FILETIME utc{};
  date.GetAsFileTime(&utc);
  // A zero FILETIME counts as a failed conversion, so time is untouched on both false returns.
  if (utc.dwHighDateTime == 0 && utc.dwLowDateTime == 0) return false;
  time = utc;
  return true;
}

std::string DecodeImapFolderName(std::string_view name) { return fromModifiedUtf7(name); }

bool WriteDataFile(const std::string& path, std::string_view bytes) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link, and O_TRUNC
  // empties an existing file. Mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried, and a short write loops on with the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close runs on every path after a successful open, and a close error also fails the result.
  if (::close(fd) != 0) ok = false;
  return ok;
}

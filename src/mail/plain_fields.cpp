#include "mail/plain_fields.h"

#include "mail/charset.h"
#include "platform/win/ascii.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace mimepp::plain {

namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool InSet(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool IsAtomChar(char c) { return IsAlnum(c) || InSet(c, "!#$%&'*+-/=?^_`{|}~"); }

bool IsTokenChar(char c) { return IsAlnum(c) || InSet(c, "!#$&+-.^_`{|}~"); }

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsPrintableAscii(char c) { return c > 0x20 && c < 0x7F; }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whole groups of four, padding only at the end.
bool DecodeB(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = Base64Value(c)) < 0) return false;
    }
    unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

bool DecodeQ(std::string_view in, std::string& out) {
  if (in.empty()) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (IsPrintableAscii(c)) {
      out.push_back(c);
    } else {
      return false;
    }
  }
  return true;
}

// "=?charset?E?payload?=" with a direct charset; the charset of every word of a field must be
// the same. The decoded bytes are appended.
bool DecodeWord(std::string_view word, std::string& charset, std::string& out) {
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return false;
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return false;
  std::string_view cs = inner.substr(0, q1);
  char encoding = inner[q1 + 1];
  std::string_view payload = inner.substr(q1 + 3);
  if (!IsDirectCharset(cs) || payload.empty() || payload.find('?') != std::string_view::npos) return false;
  if (charset.empty()) {
    charset = std::string(cs);
  } else if (!AsciiEqualNoCase(charset, cs)) {
    return false;
  }
  if (encoding == 'b' || encoding == 'B') return DecodeB(payload, out);
  if (encoding == 'q' || encoding == 'Q') return DecodeQ(payload, out);
  return false;
}

// Printable text in the charset: no control characters, C1 ones included.
bool PlainBytes(std::string_view text, std::string_view charset) {
  if (AsciiEqualNoCase(charset, "utf-8")) {
    if (!IsUtf8(text)) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x20 || b == 0x7F) return false;
      if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    }
    return true;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b < 0x7F) || b >= 0xA0;
  });
}

// Words of a phrase or text separated by blanks; between two encoded words the blanks go,
// elsewhere they stay as written. Each encoded word is decoded on its own and the bytes are
// joined, so that a character split between two words comes whole. False for anything but
// ASCII words and encoded words.
bool DecodeWords(std::string_view value, bool phrase, std::string& text, std::string& charset) {
  text.clear();
  charset.clear();
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) return false;
  bool lastEncoded = false;
  std::string_view pendingBlanks;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t end = pos;
    while (end < value.size() && !IsBlank(value[end])) ++end;
    std::string_view word = value.substr(pos, end - pos);
    bool encoded = word.substr(0, 2) == "=?";
    if (!encoded || !lastEncoded) text += pendingBlanks;
    if (encoded) {
      if (!DecodeWord(word, charset, text)) return false;
    } else {
      if (word.find("=?") != std::string_view::npos) return false;
      for (char c : word) {
        if (phrase ? !IsAtomChar(c) : !IsPrintableAscii(c)) return false;
      }
      text += word;
    }
    lastEncoded = encoded;
    size_t next = end;
    while (next < value.size() && IsBlank(value[next])) ++next;
    pendingBlanks = value.substr(end, next - end);
    // GMime rewrites runs of blanks in names; only single blanks are plain there.
    if (phrase && pendingBlanks.size() > 1) return false;
    pos = next;
  }
  if (charset.empty()) return true;
  return PlainBytes(text, charset);
}

int MonthNumber(std::string_view m) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i + 1;
  }
  return 0;
}

bool Digits(std::string_view s, size_t min, size_t max, int& value) {
  if (s.size() < min || s.size() > max) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A character of a non-ASCII word that GMime treats as a letter: U+00C0 and above, but
// none of the general punctuation, spaces and specials. Its length in bytes, or 0.
size_t LetterLength(std::string_view text, size_t i, bool utf8) {
  auto b = static_cast<unsigned char>(text[i]);
  if (!utf8) return b >= 0xC0 ? 1 : 0;
  char32_t cp = 0;
  size_t len = 0;
  if (b >= 0xC3 && b <= 0xDF && i + 1 < text.size()) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF && i + 2 < text.size()) {
    len = 3;
  } else {
    return 0;
  }
  std::string_view seq = text.substr(i, len);
  if (!IsUtf8(seq)) return 0;
  cp = len == 2 ? (b & 0x1F) : (b & 0x0F);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
  if (cp < 0xC0 || (cp >= 0x2000 && cp <= 0x2BFF) || cp == 0x3000 || cp >= 0xFE00) return 0;
  return len;
}

// UTF-8 text of printable ASCII and U+00A0 to U+00FF, as ISO-8859-1 bytes.
bool ToLatin1(std::string_view utf8, std::string& out) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      out.push_back(static_cast<char>(b));
      continue;
    }
    if ((b != 0xC2 && b != 0xC3) || i + 1 == utf8.size()) return false;
    auto next = static_cast<unsigned char>(utf8[++i]);
    if ((next & 0xC0) != 0x80) return false;
    unsigned cp = (b & 0x1Fu) << 6 | (next & 0x3Fu);
    if (cp < 0xA0) return false;
    out.push_back(static_cast<char>(cp));
  }
  return true;
}

}  // namespace

bool EncodeWords(std::string_view text, std::string_view charset, bool phrase, std::string& out) {
  bool utf8 = AsciiEqualNoCase(charset, "utf-8");
  if (!utf8 && !AsciiEqualNoCase(charset, "iso-8859-1")) return false;
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string_view::npos)
    return false;
  // The words, and where the run of non-ASCII words begins and ends.
  size_t runStart = std::string_view::npos, runEnd = 0;
  bool runClosed = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    bool eightBit = false;
    for (size_t i = pos; i < end;) {
      char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        size_t len = LetterLength(text, i, utf8);
        if (len == 0) return false;
        eightBit = true;
        i += len;
        continue;
      }
      // Phrases stay within letters and digits, texts within what GMime neither quotes nor
      // takes for an encoded word.
      if (!IsAlnum(c) && (phrase || !IsPrintableAscii(c) || c == '=' || c == '?' || c == '"' || c == '\\'))
        return false;
      ++i;
    }
    if (eightBit) {
      if (runClosed) return false;  // a second run: GMime's merging of runs is its own
      if (runStart == std::string_view::npos) runStart = pos;
      runEnd = end;
    } else if (runStart != std::string_view::npos) {
      runClosed = true;
    }
    pos = end + 1;
  }
  if (runStart == std::string_view::npos) return false;
  std::string_view run = text.substr(runStart, runEnd - runStart);
  size_t high = static_cast<size_t>(std::count_if(run.begin(), run.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  std::string word = "=?";
  word += utf8 ? std::string("UTF-8") : std::string(charset);
  static const char kHex[] = "0123456789ABCDEF";
  if (high * 100 <= run.size() * 17) {
    word += "?q?";
    for (char c : run) {
      auto b = static_cast<unsigned char>(c);
      if (c == ' ') {
        word += '_';
      } else if (b >= 0x80 || !(IsAlnum(c) || InSet(c, phrase ? "!*+-/" : "!#$%&'*+-\\^`{|}~"))) {
        word += '=';
        word += kHex[b >> 4];
        word += kHex[b & 15];
      } else {
        word += c;
      }
    }
  } else {
    // One line of base64 without its line end: the word is far shorter than a line.
    String payload = encodeBase64(run);
    word += "?b?";
    word.append(payload, 0, payload.size() - 2);
  }
  word += "?=";
  // GMime splits a long encoded word in two.
  if (word.size() > 60) return false;
  out.assign(text.substr(0, runStart));
  out += word;
  out += text.substr(runEnd);
  return true;
}

std::string QuoteName(std::string_view name) {
  bool special = std::any_of(name.begin(), name.end(), [](char c) { return InSet(c, "()<>@,;:.[]"); });
  return special ? "\"" + std::string(name) + "\"" : std::string(name);
}

bool IsDirectCharset(std::string_view charset) {
  return AsciiEqualNoCase(charset, "utf-8") || AsciiEqualNoCase(charset, "iso-8859-1");
}

bool DecodeText(std::string_view value, std::string& text, std::string& charset) {
  if (!DecodeWords(value, false, text, charset)) return false;
  if (charset.empty()) charset = "US-ASCII";
  return true;
}

namespace {

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A display name: a quoted string, or a phrase of atoms and encoded words. The text is in
// the charset of its encoded words, spelled as GMime reports it ("" for ASCII).
bool ReadName(std::string_view name, std::string& text, std::string& charset) {
  charset.clear();
  if (!name.empty() && name.front() == '"') {
    if (name.size() < 3 || name.back() != '"') return false;
    name = name.substr(1, name.size() - 2);
    if (name.find('"') != std::string_view::npos || name.find("=?") != std::string_view::npos || !IsPlainName(name) ||
        name.find('\t') != std::string_view::npos)
      return false;
    text = std::string(name);
    return true;
  }
  if (name.empty() || !DecodeWords(name, true, text, charset)) return false;
  if (!charset.empty()) charset = AsciiEqualNoCase(charset, "utf-8") ? "UTF-8" : "iso-8859-1";
  return true;
}

// "addr" or "name <addr>".
bool ReadMailbox(std::string_view entry, AddressEntry& e) {
  size_t open = entry.find('<');
  if (open == std::string_view::npos) {
    if (!IsPlainAddress(entry)) return false;
    e.mailbox.address = std::string(entry);
    return true;
  }
  if (open < 2 || entry[open - 1] != ' ' || entry.back() != '>') return false;
  std::string_view address = entry.substr(open + 1, entry.size() - open - 2);
  std::string_view name = entry.substr(0, open - 1);
  if (!IsPlainAddress(address) || name.find('<') != std::string_view::npos) return false;
  if (!ReadName(name, e.mailbox.displayName, e.mailbox.charset)) return false;
  e.mailbox.address = std::string(address);
  return true;
}

// The entries of a list, cut at commas outside quotes and groups; false for characters that
// only GMime reads (escapes, comments, domain literals, controls) and for a group left open.
bool SplitEntries(std::string_view value, bool inGroup, std::vector<std::string_view>& entries) {
  bool quoted = false, group = false;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    auto b = static_cast<unsigned char>(c);
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' || (b < 0x20 && c != '\t') || b >= 0x7F) {
      return false;
    } else if (quoted) {
      continue;
    } else if (c == '(' || c == ')' || c == '[' || c == ']') {
      return false;
    } else if (c == ':') {
      if (group || inGroup) return false;
      group = true;
    } else if (c == ';') {
      if (!group) return false;
      group = false;
    } else if (c == ',' && !group) {
      entries.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted || group) return false;
  entries.push_back(value.substr(start));
  return true;
}

}  // namespace

bool ParseAddressList(std::string_view value, std::vector<AddressEntry>& out) {
  out.clear();
  std::vector<std::string_view> entries;
  if (!SplitEntries(value, false, entries)) return false;
  for (std::string_view entry : entries) {
    entry = Trimmed(entry);
    if (entry.empty()) return false;
    AddressEntry e;
    size_t colon = std::string_view::npos;
    for (size_t i = 0, quoted = 0; i < entry.size(); ++i) {
      if (entry[i] == '"') quoted ^= 1;
      if (!quoted && entry[i] == ':') {
        colon = i;
        break;
      }
    }
    if (colon == std::string_view::npos) {
      if (!ReadMailbox(entry, e)) return false;
      out.push_back(std::move(e));
      continue;
    }
    // A group: its name is kept, its members only have to be plain.
    if (entry.back() != ';') return false;
    std::string charset;
    if (!ReadName(Trimmed(entry.substr(0, colon)), e.groupName, charset)) return false;
    std::string_view members = Trimmed(entry.substr(colon + 1, entry.size() - colon - 2));
    if (!members.empty()) {
      std::vector<std::string_view> inner;
      if (!SplitEntries(members, true, inner)) return false;
      AddressEntry member;
      for (std::string_view m : inner) {
        m = Trimmed(m);
        if (m.empty() || !ReadMailbox(m, member)) return false;
      }
    }
    e.isGroup = true;
    out.push_back(std::move(e));
  }
  return true;
}

bool ParseDate(std::string_view value, int& year, int& month, int& day, int& hour, int& minute, int& second,
               int& zoneMinutes) {
  static const char* const kDays[] = {"Mon, ", "Tue, ", "Wed, ", "Thu, ", "Fri, ", "Sat, ", "Sun, "};
  for (const char* d : kDays) {
    if (value.substr(0, 5) == d) {
      value.remove_prefix(5);
      break;
    }
  }
  // d Mon yyyy hh:mm:ss +zzzz
  size_t s1 = value.find(' ');
  if (s1 == std::string_view::npos || !Digits(value.substr(0, s1), 1, 2, day)) return false;
  value.remove_prefix(s1 + 1);
  if (value.size() != 4 + 5 + 9 + 5 || value[3] != ' ' || value[8] != ' ' || value[17] != ' ') return false;
  month = MonthNumber(value.substr(0, 3));
  int zh, zm;
  if (month == 0 || !Digits(value.substr(4, 4), 4, 4, year) || !Digits(value.substr(9, 2), 2, 2, hour) ||
      value[11] != ':' || !Digits(value.substr(12, 2), 2, 2, minute) || value[14] != ':' ||
      !Digits(value.substr(15, 2), 2, 2, second) || (value[18] != '+' && value[18] != '-') ||
      !Digits(value.substr(19, 2), 2, 2, zh) || !Digits(value.substr(21, 2), 2, 2, zm))
    return false;
  if (year < 1970 || year > 2099 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59 || zh > 14 ||
      zm > 59)
    return false;
  zoneMinutes = (zh * 60 + zm) * (value[18] == '-' ? -1 : 1);
  return true;
}

std::string EncodeParams(std::string_view head, const std::vector<Parameter>& params, size_t maxLength) {
  size_t slash = head.find('/');
  if (slash == std::string_view::npos ? !IsToken(head) : !IsToken(head.substr(0, slash)) || !IsToken(head.substr(slash + 1)))
    return {};
  std::string out(head);
  int quoted = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const Parameter& p = params[i];
    if (!IsToken(p.name)) return {};
    for (size_t j = 0; j < i; ++j) {
      if (AsciiEqualNoCase(params[j].name, p.name)) return {};
    }
    if (!IsAscii(p.value)) {
      // GMime writes such a value as RFC 2231 text in ISO-8859-1 when it fits in that
      // charset (the choice of charset for others is its own).
      std::string latin1;
      if (!ToLatin1(p.value, latin1)) return {};
      static const char kHex[] = "0123456789ABCDEF";
      out += "; ";
      out += p.name;
      out += "*=iso-8859-1''";
      for (char c : latin1) {
        auto b = static_cast<unsigned char>(c);
        if (IsTokenChar(c)) {
          out += c;
        } else {
          out += '%';
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
      }
      continue;
    }
    // Characters GMime writes in quotes: tspecials, blanks and what RFC 2231 keeps out of
    // attribute values; none that would need an escape.
    bool quotes = false;
    for (char c : p.value) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b > 0x7E || c == '"' || c == '\\') return {};
      if (InSet(c, "()<>@,;:/[]?= '%*")) {
        quotes = true;
        ++quoted;
      }
    }
    // GMime folds sooner for values with many such characters.
    if (quoted > 2) return {};
    out += "; ";
    out += p.name;
    out += quotes ? "=\"" : "=";
    out += p.value;
    if (quotes) out += '"';
  }
  // A lone quoted value whose one special character is a leading "=" (a boundary such as
  // "=_..."), GMime keeps on the line six characters longer.
  bool loneBoundary = params.size() == 1 && quoted == 1 && !params[0].value.empty() && params[0].value[0] == '=';
  return out.size() <= maxLength + (loneBoundary ? 6 : 0) ? out : std::string();
}

bool IsPlainAddress(std::string_view a) {
  size_t at = a.find('@');
  if (at == 0 || at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  for (char c : a.substr(0, at)) {
    if (!IsAtomChar(c) && c != '.') return false;
  }
  // GMime sends every domain through IDNA, which leaves plain labels as they are (it would
  // drop a final dot and rewrite an "xn--" label).
  std::string_view domain = a.substr(at + 1);
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || (label.size() >= 4 && AsciiEqualNoCase(label.substr(0, 4), "xn--"))) return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsPlainName(std::string_view n) {
  if (n.empty() || n.front() == ' ' || n.back() == ' ' || n.find("  ") != std::string_view::npos) return false;
  return std::none_of(n.begin(), n.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || c == '"' || c == '\\';
  });
}

}  // namespace mimepp::plain

/*
 * Parses vCard text into versit VObject trees and wraps the versit calls that build and free them.
 * VCardTextReader splits the text into physical lines and joins folded ones. For each property
 * line between BEGIN:VCARD and its END, it splits off the name and parameters, decodes
 * quoted-printable, resolves escapes and the character set, and adds the property to the current
 * card; N, ADR and ORG become one property with a child for each non-empty part. Parameters
 * without a value and TYPE values become child properties, while other parameters are stored with
 * their value. Each wrapper holds one shared mutex around its versit call.
 */
#include "Pelmora/vcard/VObjectTree.h"

#include <algorithm>
#include <mutex>

#include "mail/charset.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace {

std::mutex& TableLock() {
  // One process-wide mutex held by each wrapper below, so no two of these versit calls run at the
  // same time.
  static std::mutex lock;
  return lock;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Unquote(std::string_view text) {
  // Removes one pair of enclosing double quotes after trimming; a lone quote character is left in
  // place.
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// Splits at sep outside double quotes.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view text, char sep) {
  // Always returns at least one piece, and an unmatched quote keeps the rest of the text in the
  // last piece.
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    else if (text[i] == sep && !quoted) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  // An "=" not followed by two hex digits is kept as it stands, as with "=4" at the end or "=G1";
  // "=41" becomes "A".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool IsValidUtf8(const std::string& bytes) {
  // An empty input counts as valid; otherwise the Windows converter is asked in strict mode
  // whether the bytes convert.
  if (bytes.empty()) return true;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) > 0;
}

// The value's bytes as UTF-8: from the named charset, or guessed without one.
std::string ToUtf8(const std::string& bytes, const std::string& charset) {
  // A named charset that fails to convert falls back to the guess as well: bytes that are valid
  // UTF-8 are kept, and anything else is read as ANSI.
  if (!charset.empty()) {
    std::string out;
    if (CharsetToUtf8(bytes, charset.c_str(), out)) return out;
  }
  return IsValidUtf8(bytes) ? bytes : AnsiToUtf8(bytes);
}

std::wstring Utf8ToWide(std::string_view utf8) {
  std::u16string units = Utf8ToUtf16(utf8);
  std::wstring out;
  out.reserve(units.size());
  // A surrogate pair becomes one code point per wchar_t; an unpaired surrogate is kept as it
  // stands.
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

// Splits a structured value at the semicolons that are not escaped.
std::vector<std::string> SplitFields(std::string_view value) {
  // Starts with one empty field, so a value without semicolons gives exactly one field. Escapes
  // are kept for Unescape, so "a\;b;c" gives "a\;b" and "c".
  std::vector<std::string> out(1);
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      out.back() += value.substr(i, 2);
      ++i;
    } else if (value[i] == ';') {
      out.emplace_back();
    } else {
      out.back().push_back(value[i]);
    }
  }
  return out;
}

// Resolves backslash escapes: all of them from 3.0 on, only "\;" in 2.1.
std::string Unescape(std::string_view value, bool v21) {
  // In 3.0, "a\nb" becomes "a", CR LF, "b", and "\," becomes a comma; in 2.1 both stay as written.
  // A lone trailing backslash is kept.
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (value[i] != '\\' || next == '\0' || (v21 && next != ';')) {
      out.push_back(value[i]);
      continue;
    }
    ++i;
    if (next == 'n' || next == 'N') out += "\r\n";
    else out.push_back(next);
  }
  return out;
}

struct StructuredFields {
  const char* name;
  std::vector<const char*> parts;
};

const StructuredFields* FieldsOf(std::string_view name) {
  // Part names in the positional order of the vCard structured value, so N:Doe;John;;Dr. gives F,
  // G and NPRE.
  static const StructuredFields table[] = {
      {"N", {"F", "G", "ADDN", "NPRE", "NSUF"}},
      {"ADR", {"BOX", "EXT", "STREET", "L", "R", "PC", "C"}},
      {"ORG", {"ORGNAME", "OUN", "OUN2", "OUN3", "OUN4"}},
  };
  for (const auto& f : table)
    if (name == f.name) return &f;
  return nullptr;
}

std::vector<std::string> SplitLines(std::string_view text) {
  // CR, LF and CR LF each end a line; an empty text, or a text ending in a line break, yields a
  // final empty line.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  return lines;
}

bool StartsFold(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Reads one text, once: lines_ is consumed through next_, and v21_ holds the version of the card
// being read, because the version changes how folds and escapes are handled.
class VCardTextReader {
 public:
  explicit VCardTextReader(std::string_view text) : lines_(SplitLines(text)) {}

  std::vector<VObjectPtr> Read() {
    std::vector<VObjectPtr> cards;
    VObjectPtr card;
    int nested = 0;
    while (next_ < lines_.size()) {
      std::string line = NextLogicalLine();
      size_t colon = ColonOutsideQuotes(line);
      if (colon == std::string::npos) continue;
      std::string_view head = std::string_view(line).substr(0, colon);
      std::vector<std::string_view> tokens = SplitOutsideQuotes(head, ';');
      std::string name = AsciiToUpper(Trim(tokens[0]));
      // A group prefix is dropped, so "item1.TEL" becomes "TEL".
      if (size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
      std::string value = line.substr(colon + 1);

      // A BEGIN inside a card opens a nested object whose lines are skipped up to its END. Outside
      // a card, a BEGIN of anything but VCARD is ignored, like every other line there.
      if (name == "BEGIN") {
        if (card) {
          ++nested;
        } else if (AsciiEqualNoCase(Trim(value), "VCARD")) {
          card = NewVObject("VCARD");
          // Each card counts as not 2.1 until its VERSION line says otherwise, so folds before
          // that line are joined the later way.
          v21_ = false;
        }
        continue;
      }
      if (!card) continue;
      if (name == "END") {
        if (nested > 0) {
          --nested;
        } else {
          cards.push_back(std::move(card));
        }
        continue;
      }
      if (nested > 0) continue;
      // VERSION is still stored as a property after it sets the mode.
      if (name == "VERSION") v21_ = Trim(value) == "2.1";
      AddProperty(card.get(), name, tokens, std::move(value));
    }
    // A text cut off before END keeps what was read of its last vCard.
    if (card) cards.push_back(std::move(card));
    return cards;
  }

 private:
  static size_t ColonOutsideQuotes(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      else if (line[i] == ':' && !quoted) return i;
    }
    return std::string::npos;
  }

  // One property line: folded continuations joined (2.1 keeps the white space that starts
  // them, later versions drop one character of it).
  std::string NextLogicalLine() {
    // In 3.0, "NOTE:ab" followed by " cd" gives "NOTE:abcd"; in 2.1 it gives "NOTE:ab cd".
    std::string line = lines_[next_++];
    while (next_ < lines_.size() && StartsFold(lines_[next_])) line += lines_[next_++].substr(v21_ ? 0 : 1);
    return line;
  }

  void AddProperty(VObject* card, const std::string& name, const std::vector<std::string_view>& tokens,
                   std::string value) {
    std::vector<std::pair<std::string, std::string>> params;  // name, value ("" for a bare one)
    std::vector<std::string> types;
    bool quotedPrintable = false;
    std::string charset;
    // A token without "=" is a bare 2.1 type such as HOME, FAX or QUOTED-PRINTABLE; TYPE lists are
    // split at commas, and every other token is kept as a named parameter.
    for (size_t i = 1; i < tokens.size(); ++i) {
      std::string_view token = Trim(tokens[i]);
      if (token.empty()) continue;
      size_t eq = token.find('=');
      std::string key = AsciiToUpper(Trim(token.substr(0, eq)));
      if (eq == std::string_view::npos) {
        if (key == "QUOTED-PRINTABLE") quotedPrintable = true;
        types.push_back(key);
        continue;
      }
      std::string_view raw = token.substr(eq + 1);
      if (key == "TYPE") {
        for (std::string_view t : SplitOutsideQuotes(raw, ',')) {
          std::string type = AsciiToUpper(Unquote(t));
          if (!type.empty()) types.push_back(type);
        }
        continue;
      }
      std::string paramValue = Unquote(raw);
      if (key == "ENCODING" && AsciiEqualNoCase(paramValue, "QUOTED-PRINTABLE")) quotedPrintable = true;
      if (key == "CHARSET") charset = paramValue;
      params.emplace_back(key, paramValue);
    }
    // Soft line breaks take the raw next physical lines, not the folded logical ones, and the
    // lines are joined before decoding.
    if (quotedPrintable) {
      // A soft line break carries the value on to the next line as it stands.
      while (!value.empty() && value.back() == '=' && next_ < lines_.size()) {
        value.pop_back();
        value += lines_[next_++];
      }
      value = DecodeQuotedPrintable(value);
    }

    VObject* prop = nullptr;
    // Parts beyond the known names are dropped, and empty parts get no child, so N:Doe;;; adds
    // only F.
    if (const StructuredFields* fields = FieldsOf(name)) {
      prop = AddVProp(card, name.c_str());
      std::vector<std::string> parts = SplitFields(value);
      for (size_t i = 0; i < parts.size() && i < fields->parts.size(); ++i) {
        std::string text = Unescape(parts[i], v21_);
        if (!text.empty()) AddVProp(prop, fields->parts[i], Utf8ToWide(ToUtf8(text, charset)));
      }
    } else {
      prop = AddVProp(card, name.c_str(), Utf8ToWide(ToUtf8(Unescape(value, v21_), charset)));
    }
    // Types become children without a value, which a lookup of a child by name finds.
    for (const std::string& type : types) AddVProp(prop, type.c_str());
    for (const auto& [key, paramValue] : params) AddVParam(prop, key.c_str(), paramValue.c_str());
  }

  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool v21_ = false;
};

}  // namespace

void VObjectDeleter::operator()(VObject* object) const {
  // Frees the tree under the shared lock, like every other versit call here.
  std::lock_guard<std::mutex> hold(TableLock());
  cleanVObject(object);
}

VObjectPtr NewVObject(const char* name) {
  std::lock_guard<std::mutex> hold(TableLock());
  return VObjectPtr(newVObject(name));
}

VObject* AddVProp(VObject* parent, const char* name) {
  std::lock_guard<std::mutex> hold(TableLock());
  return addProp(parent, name);
}

VObject* AddVProp(VObject* parent, const char* name, std::wstring_view value) {
  // Copied first because a string_view need not end in a NUL, which the versit setter needs; the
  // copy is made before the lock is taken.
  std::wstring text(value);
  std::lock_guard<std::mutex> hold(TableLock());
  VObject* prop = addProp(parent, name);
  setVObjectUStringZValue(prop, text.c_str());
  return prop;
}

VObject* AddVParam(VObject* parent, const char* name, const char* value) {
  std::lock_guard<std::mutex> hold(TableLock());
  return addPropValue(parent, name, value);
}

// Returns each VCARD in the text in order, including a last one that is cut off before its END.
std::vector<VObjectPtr> ParseVCardText(std::string_view text) { return VCardTextReader(text).Read(); }

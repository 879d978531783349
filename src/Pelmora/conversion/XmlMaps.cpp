/*
 * Loads the per-kind map files from the install directory into entries keyed by their first field
 * name, plus a list recording line order, and turns entries into XPath expressions. Each entry
 * line has two whitespace-separated words: semicolon-separated field names, then
 * semicolon-separated tokens. The first token is the first path element; later tokens are
 * attributes ("!"), default text ("*"), sibling conditions (containing "="), a value map
 * ("<...>"), or further path elements. One loaded set is shared among callers under a mutex until
 * FreeXmlMaps drops it.
 */
#include "Pelmora/conversion/XmlMaps.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "Pelmora/base/FileNames.h"
#include "platform/win/ascii.h"
#include "settings/Settings.h"

namespace {

// Characters past this length are read and discarded up to the newline, so an over-long line is
// truncated rather than split.
constexpr size_t kMaxLine = 1023;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    size_t from = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    if (at > from) words.push_back(line.substr(from, at - from));
  }
  return words;
}

// The parts of text between sep, empty ones left out.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  // A trailing separator makes from pass size() and end the loop; "a;;b" gives "a" and "b".
  while (from <= text.size()) {
    size_t to = text.find(sep, from);
    if (to == std::string_view::npos) to = text.size();
    if (to > from) parts.emplace_back(text.substr(from, to - from));
    from = to + 1;
  }
  return parts;
}

// Splits at the first separator only: "x=y=z" gives "x" and "y=z". Without a separator, the second
// part is empty.
std::pair<std::string, std::string> AtFirst(std::string_view text, char sep) {
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

// "<a:1,b:2>" gives the pairs (a,1) and (b,2). hasValueMap is set even when the brackets hold
// nothing.
void ParseValueMap(std::string_view token, CXmlMapEntry& entry) {
  // The first and the last character are the brackets.
  std::string_view inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
  size_t from = 0;
  while (from <= inner.size()) {
    size_t to = inner.find(',', from);
    if (to == std::string_view::npos) to = inner.size();
    if (to > from) entry.valueMap.push_back(AtFirst(inner.substr(from, to - from), ':'));
    from = to + 1;
  }
  entry.hasValueMap = true;
}

// An entry from the two words of an entry line; false when it names no field or no element.
bool ParseEntry(std::string_view names, std::string_view tokens, CXmlMapEntry& entry) {
  std::vector<std::string> fieldNames = Split(names, ';');
  std::vector<std::string> parts = Split(tokens, ';');
  // A leading ';' means the first name is empty. Without this check, Split would drop it and the
  // second name would become entry.name.
  if (fieldNames.empty() || parts.empty() || names.front() == ';') return false;
  entry.name = fieldNames[0];
  entry.extraNames.assign(fieldNames.begin() + 1, fieldNames.end());
  entry.path.push_back(parts[0]);
  for (size_t k = 1; k < parts.size(); ++k) {
    std::string_view t = parts[k];
    // Split drops empty parts, so front() is always valid. The '=' test runs before the '<' test,
    // so a bracketed token containing '=' becomes a sibling condition.
    if (t.front() == '!')
      entry.attributes.push_back(AtFirst(t.substr(1), '='));
    else if (t.front() == '*')
      entry.defaultText = std::string(t.substr(1));
    else if (t.find('=') != std::string_view::npos)
      entry.siblings.push_back(AtFirst(t, '='));
    else if (t.front() == '<')
      ParseValueMap(t, entry);
    else
      entry.path.emplace_back(t);
  }
  return true;
}

std::mutex g_mapsLock;
std::shared_ptr<const CXmlMaps> g_maps;

}  // namespace

const std::string* CXmlMapEntry::DocumentText(std::string_view propertyText) const {
  for (const auto& [key, value] : valueMap)
    if (AsciiEqualNoCase(key, propertyText)) return &value;
  return nullptr;
}

// Unlike DocumentText, a miss falls back to the first key. The result is null only when the map is
// empty.
const std::string* CXmlMapEntry::PropertyText(std::string_view documentText) const {
  for (const auto& [key, value] : valueMap)
    if (AsciiEqualNoCase(value, documentText)) return &key;
  return valueMap.empty() ? nullptr : &valueMap.front().first;
}

// Returns 0 when the path is empty or the file cannot be opened, otherwise 1. A duplicate name
// keeps its first entry, because emplace does not replace, but the name is still appended to the
// order again.
int CXmlMaps::ParseXmlMapFile(const std::string& path, const std::string& kind) {
  if (path.empty()) return 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return 0;
  auto& entries = kindEntries[kind];
  auto& order = kindOrder[kind];
  std::string line;
  // The condition is tested only after a line is processed, so a final line with no trailing
  // newline is still parsed.
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::fgetc(file.get())) != EOF && c != '\n')
      if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
    if (line.empty()) continue;
    char first = line.front();
    // Lines starting with a bracket or bar are stored in the order list as one-character markers,
    // not as entries.
    if (first == '[' || first == ']' || first == '|') {
      order.emplace_back(1, first);
      continue;
    }
    if (first == '#') continue;
    std::vector<std::string_view> words = Words(line);
    // A line of one word defines nothing.
    if (words.size() < 2) continue;
    CXmlMapEntry entry;
    if (!ParseEntry(words[0], words[1], entry)) continue;
    order.push_back(entry.name);
    std::string name = entry.name;
    entries.emplace(std::move(name), std::move(entry));
  }
  return 1;
}

const std::map<std::string, CXmlMapEntry>* CXmlMaps::Entries(const std::string& kind) const {
  auto it = kindEntries.find(kind);
  return it == kindEntries.end() ? nullptr : &it->second;
}

const std::vector<std::string>* CXmlMaps::Order(const std::string& kind) const {
  auto it = kindOrder.find(kind);
  return it == kindOrder.end() ? nullptr : &it->second;
}

std::shared_ptr<const CXmlMaps> LoadXmlMaps() {
  std::lock_guard<std::mutex> hold(g_mapsLock);
  // A set without entries is not treated as loaded, so each call tries again. With no install
  // path, the result may be null.
  if (g_maps && !g_maps->kindEntries.empty()) return g_maps;
  std::string install = GetInstallPath();
  if (install.empty()) return g_maps;
  auto maps = std::make_shared<CXmlMaps>();
  for (const char* kind : {"contact", "note", "journal", "task", "event"})
    maps->ParseXmlMapFile(JoinPath(install, std::string("map_xml_") + kind + ".txt"), kind);
  // kindEntries gains a key as soon as any file opens, even if that file defines nothing.
  if (!maps->kindEntries.empty()) g_maps = std::move(maps);
  return g_maps;
}

void FreeXmlMaps() {
  std::lock_guard<std::mutex> hold(g_mapsLock);
  g_maps.reset();
}

// XPath literals have no escapes. For a'b"c, this builds concat('a',"'",'b"c','').
std::string XPathLiteral(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both quotes: concat() of pieces that each hold one kind only.
  std::string out = "concat(";
  size_t from = 0;
  while (from < text.size()) {
    size_t quote = text.find('\'', from);
    if (quote == from) {
      out += "\"'\",";
      ++from;
      continue;
    }
    size_t to = quote == std::string::npos ? text.size() : quote;
    out += "'" + text.substr(from, to - from) + "',";
    from = to;
  }
  out += "'')";
  return out;
}

// Sibling conditions attach to the element before the last, and attributes attach to the last. For
// path a,b,c with sibling x=1, the result is /a/b[x='1']/c.
std::string BuildEntryXPath(const CXmlMapEntry& entry) {
  std::string xpath;
  for (size_t k = 0; k + 1 < entry.path.size(); ++k) {
    xpath += "/" + entry.path[k];
    if (k + 2 == entry.path.size() && !entry.siblings.empty()) {
      std::string cond;
      for (const auto& [key, value] : entry.siblings)
        cond += std::string(cond.empty() ? "" : " and ") + key + "=" + XPathLiteral(value);
      xpath += "[" + cond + "]";
    }
  }
  xpath += "/" + entry.path.back();
  if (!entry.attributes.empty()) {
    std::string cond;
    for (const auto& [key, value] : entry.attributes)
      cond += std::string(cond.empty() ? "" : " and ") + "@" + key + "=" + XPathLiteral(value);
    xpath += "[" + cond + "]";
  }
  return xpath;
}

// Every text is followed by a semicolon: {"a","b"} gives "a;b;", and an empty list gives "".
std::string JoinWithSemicolons(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + ";";
  return out;
}

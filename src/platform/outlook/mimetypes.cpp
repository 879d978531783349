/*
 * Parses a mime.types list line by line into (".ext", "Content Type", type) entries, drops
 * repeated extensions without regard to case, and writes all entries in one registry call. The
 * second function reads one such value back.
 */
#include "platform/outlook/mimetypes.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/win/ascii.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

namespace {

// Accepts only non-empty words of printable ASCII with no space, backslash, bracket or double
// quote.
bool Plain(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word)
    if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '[' || c == ']' || c == '"') return false;
  return true;
}

}  // namespace

int RegisterExtensionContentTypes(const std::string& mimeTypesPath) {
  std::ifstream in(mimeTypesPath);
  if (!in) return -1;
  std::set<std::string> seen;
  std::vector<RegTextValue> values;
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    size_t slash = type.find('/');
    // A type needs text on both sides of its slash, so "text/" and "/plain" are skipped.
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size() || !Plain(type)) continue;
    std::string extension;
    while (words >> extension) {
      if (!Plain(extension)) continue;
      std::string key = "." + extension;
      // The lowercased key decides duplicates, so ".HTM" after ".htm" is dropped. The key is
      // stored as it was written.
      if (seen.insert(AsciiToLower(key)).second) values.push_back({key, "Content Type", type});
    }
  }
  // One change of the hive for the whole list: a key at a time would rewrite it for each.
  DWORD written = 0;
  if (RegSetTextValuesA(HKEY_CLASSES_ROOT, values, true, &written) != ERROR_SUCCESS) return -1;
  return static_cast<int>(written);
}

std::string RegisteredContentType(const std::string& extension) {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, extension.c_str(), 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return {};
  char value[260] = {};
  DWORD size = sizeof value - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key.get(), "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
    return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  // size is the count the query wrote. The clamp keeps the terminator inside the buffer when the
  // stored text carried none.
  value[std::min<DWORD>(size, sizeof value - 1)] = '\0';
  return value;
}

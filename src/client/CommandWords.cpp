/*
 * Helpers that command handlers use to read their argument words and to phrase their messages.
 * TakeFlag and TakeOption remove what they recognise from the argument vector in place, so a
 * command calls them first and NeedArgs last. NeedArgs then counts only the plain words that
 * remain, and it reads any leftover dash word as a misspelt option. The other helpers parse
 * seconds and escaped folder paths and format counts, sizes and quoted names.
 */
#include "client/CommandWords.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "client/ClientSupport.h"

namespace client {

bool AllDigits(const std::string& s) {
  // An empty string is not all digits. The cast to unsigned char keeps isdigit defined for bytes
  // above 127.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string UidHex(const MAPIUID& uid) { return ToHex(std::string_view(reinterpret_cast<const char*>(uid.ab), 16)); }

// Only the first occurrence is removed, so a repeated flag stays among the words that NeedArgs
// counts.
bool TakeFlag(std::vector<std::string>& args, const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

std::optional<std::string> TakeOption(std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) return std::nullopt;
  // An option given as the last word has no value, and that is a usage error rather than a missing
  // option.
  if (it + 1 == args.end()) throw UsageError(option + " needs a value");
  std::string value = *(it + 1);
  // Both the option and its value go: {"x","--top","5"} leaves {"x"} and returns "5".
  args.erase(it, it + 2);
  return value;
}

void NeedArgs(const std::vector<std::string>& a, size_t min, size_t max, const char* usage) {
  // A dash followed by a digit, as in "-5", is a negative number rather than an option, so it
  // falls through to the plain "too many" message.
  if (a.size() > max) {
    // The options a command knows are taken before it counts its words: a word left over that
    // looks like one is a misspelt option, the likeliest reason for one word too many.
    for (const std::string& word : a)
      if (word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1])))
        throw UsageError("unknown option " + Quoted(word) + "; usage: " + usage);
    // a[max] is the first surplus word: with max 1 and {"inbox","sent"} the message quotes "sent".
    throw UsageError("one word too many: " + Quoted(a[max]) + "; usage: " + usage);
  }
  if (a.size() < min) throw UsageError(std::string("usage: ") + usage);
}

unsigned Seconds(const std::string& text) {
  // At most six digits caps the value at 999999, so stoul can neither fail nor overflow unsigned.
  if (!AllDigits(text) || text.size() > 6) throw UsageError("not a number of seconds: " + Quoted(text));
  return static_cast<unsigned>(std::stoul(text));
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i < path.size(); ++i) {
    // A backslash takes the next character literally, whatever it is, so "a\/b//c/" gives
    // {"a/b","c"}: empty names are dropped. A backslash as the last character is kept as itself.
    if (path[i] == '\\' && i + 1 < path.size()) {
      part += path[++i];
    } else if (path[i] == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::vector<std::string> SplitPathList(const std::string& list) {
  std::vector<std::string> out;
  std::string path;
  for (size_t i = 0; i < list.size(); ++i) {
    // Only "\," is unescaped here; every other backslash passes through, so a "\/" inside a path
    // is still there for SplitPath. For example "a\,b,c" gives {"a,b","c"}.
    if (list[i] == '\\' && i + 1 < list.size() && list[i + 1] == ',') {
      path += list[++i];
    } else if (list[i] == ',') {
      if (!path.empty()) out.push_back(path);
      path.clear();
    } else {
      path += list[i];
    }
  }
  if (!path.empty()) out.push_back(path);
  return out;
}

std::string Quoted(const std::string& text) {
  constexpr size_t kShown = 60;
  if (text.size() <= kShown) return "\"" + text + "\"";
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return "\"" + text.substr(0, cut) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

std::string Counted(unsigned long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string SizeText(unsigned long long bytes) {
  if (bytes < 1024) return Counted(bytes, "byte", "bytes");
  // Rounds to the nearest KiB: 1535 bytes give (1535+512)>>10 = 1, and 1536 give 2.
  if (bytes < (1ull << 20)) return std::to_string((bytes + 512) >> 10) + " KiB";
  char text[32];
  const bool giga = bytes >= (1ull << 30);
  // One decimal of the larger unit: 1572864 bytes print as "1.5 MiB".
  std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / (giga ? 1 << 30 : 1 << 20),
                giga ? "GiB" : "MiB");
  return text;
}

}  // namespace client

/*
 * Serves the platform's registry calls from three text files, one per hive, in REGEDIT4 form.
 * Reads go through Load, which stats the file and returns the cached parsed tree when the file
 * looks unchanged, else reads and parses it into RegNode trees and caches them with the bytes.
 * Writes go through Mutate: an flock on a ".lock" file beside the hive, a fresh load, a change
 * applied to a clone, and an atomic replacement through WritePrivateFile. Open keys are heap
 * KeyObjects registered in a set so that unknown handles are refused; the three predefined roots
 * resolve without one. Names compare without regard to case under ASCII and Latin-1 folding.
 */
#include "platform/win/registry.h"

#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "platform/win/filestamp.h"
#include "platform/win/privatefiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- Names ---------------------------------------------------------------------------------

unsigned char Fold(unsigned char c) {
  // ASCII A-Z move up by 32, so "Software" and "SOFTWARE" fold to the same bytes.
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);  // Latin-1 capitals
  return c;
}

bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Orders with the same folding as NameEquals, so map lookups ignore case; a proper prefix sorts
// first. is_transparent lets Child find by string_view without building a string.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = Fold(static_cast<unsigned char>(a[i])), y = Fold(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Line breaks would split an entry across lines of the text file.
bool ValidName(std::string_view n) {
  for (char c : n) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

// Empty segments are dropped: "a\\\\b\\" gives {"a", "b"} and "" gives none, which means the key
// itself.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('\\', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) parts.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// ---- The tree ------------------------------------------------------------------------------

// Deepest nesting of keys below a hive's root. The tree is copied, written and released
// recursively, so a file must not be able to nest keys without bound.
constexpr size_t kMaxKeyDepth = 512;

struct RegValue {
  std::string name;  // ANSI; empty for the default value
  DWORD type = REG_NONE;
  std::string data;  // raw bytes
};

// name keeps the spelling it was made with; children are keyed by NameLess, while values are
// searched in order.
struct RegNode {
  std::string name;
  std::vector<RegValue> values;  // in creation order
  std::map<std::string, std::unique_ptr<RegNode>, NameLess> children;

  // A deep copy, so Mutate edits its own tree and never the shared cached one that readers may
  // still hold.
  std::unique_ptr<RegNode> Clone() const {
    auto n = std::make_unique<RegNode>();
    n->name = name;
    n->values = values;
    for (const auto& [k, c] : children) n->children.emplace(k, c->Clone());
    return n;
  }
  RegNode* Child(std::string_view n) const {
    auto it = children.find(n);
    return it == children.end() ? nullptr : it->second.get();
  }
  // A linear search with NameEquals; the first value with the name wins.
  RegValue* Value(std::string_view n) {
    for (auto& v : values) {
      if (NameEquals(v.name, n)) return &v;
    }
    return nullptr;
  }
};

// An empty path gives the root; any missing component gives null.
RegNode* Walk(RegNode* root, const std::vector<std::string>& path) {
  RegNode* n = root;
  for (const auto& p : path) {
    if (!n) return nullptr;
    n = n->Child(p);
  }
  return n;
}

// The node at path below n, made where missing; changed is set when one was made.
RegNode* WalkCreating(RegNode* n, const std::vector<std::string>& path, bool& changed) {
  for (const auto& p : path) {
    RegNode* c = n->Child(p);
    if (!c) {
      auto fresh = std::make_unique<RegNode>();
      fresh->name = p;
      c = fresh.get();
      // A key made here keeps the caller's spelling as its name.
      n->children.emplace(p, std::move(fresh));
      changed = true;
    }
    n = c;
  }
  return n;
}

// ---- Hives and files -----------------------------------------------------------------------

constexpr const char* kHiveNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

// hive indexes kHiveNames: 1 gives "<registry folder>/HKEY_CURRENT_USER.reg".
std::string HivePath(int hive) { return RegistryFolder() + "/" + kHiveNames[hive] + ".reg"; }

// ---- Text format ---------------------------------------------------------------------------

std::string Escape(std::string_view utf8) {
  std::string out;
  for (char c : utf8) {
    // Only '\\' and '"' are escaped, which ReadQuoted undoes by taking the character after each
    // backslash as it stands.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Bytes 0x0a, 0xff come out as "0a,ff".
void AppendHex(std::string& out, std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

// Only a terminated REG_SZ with no control byte before the terminator is written as quoted text;
// any other goes out as hex with its type, so embedded NULs or line breaks survive the round trip.
bool PlainText(const RegValue& v) {
  if (v.type != REG_SZ || v.data.empty() || v.data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < v.data.size(); ++i) {
    auto c = static_cast<unsigned char>(v.data[i]);
    if (c < 0x20) return false;
  }
  return true;
}

// The root's header is left out when it has no values, but every other key gets one even when
// empty, so empty keys survive a rewrite; children follow in NameLess order.
void WriteNode(std::string& out, const RegNode& n, const std::string& path, bool root) {
  if (!root || !n.values.empty()) {
    out += "[" + AnsiToUtf8(path) + "]\n";
    for (const auto& v : n.values) {
      out += v.name.empty() ? std::string("@") : "\"" + Escape(AnsiToUtf8(v.name)) + "\"";
      out += "=";
      if (PlainText(v)) {
        // The terminator is dropped here, and Parse adds it back.
        out += "\"" + Escape(AnsiToUtf8(std::string_view(v.data).substr(0, v.data.size() - 1))) + "\"";
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        std::uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", d);
        out += buf;
      } else {
        if (v.type == REG_BINARY) {
          out += "hex:";
        } else {
          char buf[16];
          // Other types carry their number: type 7 is written "hex(7):".
          std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
          out += buf;
        }
        AppendHex(out, v.data);
      }
      out += "\n";
    }
    out += "\n";
  }
  // Subkey paths join with backslashes after the hive name.
  for (const auto& [k, c] : n.children) WriteNode(out, *c, path + "\\" + c->name, false);
}

std::string Serialize(const RegNode& root, int hive) {
  std::string out = "REGEDIT4\n\n";
  WriteNode(out, root, kHiveNames[hive], true);
  return out;
}

struct ParseError {
  size_t line;
  std::string what;
};

// Reads a quoted string starting at s[pos] == '"'; pos ends after the closing quote.
bool ReadQuoted(std::string_view s, size_t& pos, std::string& out) {
  // Appends to out; a backslash makes the next character literal, and a missing closing quote
  // fails.
  if (pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  while (pos < s.size()) {
    char c = s[pos++];
    if (c == '"') return true;
    if (c == '\\') {
      if (pos >= s.size()) return false;
      c = s[pos++];
    }
    out.push_back(c);
  }
  return false;
}

// A blank list gives no bytes; each item is exactly two hex digits, with spaces or tabs allowed
// around commas, so "0a, ff" parses while "a" or "0a," fails.
std::optional<std::string> ParseHexList(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skip();
  if (i == s.size()) return out;
  while (true) {
    skip();
    if (i + 2 > s.size()) return std::nullopt;
    auto hv = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = hv(s[i]), b = hv(s[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
    skip();
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

std::unique_ptr<RegNode> Parse(std::string_view text, int hive, ParseError& err) {
  auto root = std::make_unique<RegNode>();
  // A UTF-8 byte-order mark at the start is skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Split into logical lines, joining hex continuations that end in a backslash.
  std::vector<std::pair<size_t, std::string>> lines;
  size_t lineNo = 0, pos = 0;
  std::string pending;
  size_t pendingLine = 0;
  // Lines of hex data ending in '\\' join with the next one, its leading blanks dropped:
  // "\"x\"=hex:01,\\" then "  02" become "\"x\"=hex:01,02", and errors report the first physical
  // line.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!pending.empty()) {
      size_t f = line.find_first_not_of(" \t");
      line = pending + (f == std::string::npos ? std::string() : line.substr(f));
    } else {
      pendingLine = lineNo;
    }
    if (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos) {
      line.pop_back();
      pending = line;
      continue;
    }
    pending.clear();
    lines.emplace_back(pendingLine, std::move(line));
    // A text that ends in a newline leaves a final empty line, which is skipped below.
    if (end == text.size()) break;
  }
  // A file that ends inside a continuation is an error rather than silently cut.
  if (!pending.empty()) {
    err = {pendingLine, "hex data continues past the end of the file"};
    return nullptr;
  }
  bool header = false;
  RegNode* current = nullptr;
  const std::string hiveName = kHiveNames[hive];
  for (auto& [no, line] : lines) {
    size_t f = line.find_first_not_of(" \t");
    // Blank lines and ';' comments are skipped everywhere, including before the header.
    if (f == std::string::npos || line[f] == ';') continue;
    std::string_view l = std::string_view(line).substr(f);
    if (!header) {
      // The first meaningful line must be exactly "REGEDIT4".
      if (l != "REGEDIT4") {
        err = {no, "the file does not start with REGEDIT4"};
        return nullptr;
      }
      header = true;
      continue;
    }
    if (l.front() == '[') {
      // The last ']' closes the key, so names may hold ']'; only blanks may follow it.
      size_t close = l.rfind(']');
      if (close == std::string_view::npos || l.find_first_not_of(" \t", close + 1) != std::string_view::npos) {
        err = {no, "a key line lacks its closing bracket"};
        return nullptr;
      }
      std::string path = Utf8ToAnsi(l.substr(1, close - 1));
      auto parts = SplitPath(path);
      // The first component must be this file's hive, without regard to case.
      if (parts.empty() || !NameEquals(parts[0], hiveName)) {
        err = {no, "key outside " + hiveName};
        return nullptr;
      }
      // Checked before any node is made, so no file can build a tree deeper than the limit.
      if (parts.size() - 1 > kMaxKeyDepth) {
        err = {no, "keys nested deeper than " + std::to_string(kMaxKeyDepth) + " levels"};
        return nullptr;
      }
      // Each key line walks again from the root, so repeated sections of one key merge.
      current = root.get();
      for (size_t i = 1; i < parts.size(); ++i) {
        RegNode* c = current->Child(parts[i]);
        if (!c) {
          auto n = std::make_unique<RegNode>();
          n->name = parts[i];
          c = n.get();
          current->children.emplace(parts[i], std::move(n));
        }
        current = c;
      }
      continue;
    }
    if (!current) {
      err = {no, "a value before any key"};
      return nullptr;
    }
    RegValue v;
    size_t p = 0;
    // '@' is the default value, whose name stays empty.
    if (l[0] == '@') {
      p = 1;
    } else {
      std::string name;
      if (!ReadQuoted(l, p, name)) {
        err = {no, "a value name is not properly quoted"};
        return nullptr;
      }
      v.name = Utf8ToAnsi(name);
    }
    if (p >= l.size() || l[p] != '=') {
      err = {no, "'=' expected after the value name"};
      return nullptr;
    }
    std::string_view rhs = l.substr(p + 1);
    if (!rhs.empty() && rhs[0] == '"') {
      size_t q = 0;
      std::string s;
      // Only blanks may follow the closing quote.
      if (!ReadQuoted(rhs, q, s) || rhs.find_first_not_of(" \t", q) != std::string_view::npos) {
        err = {no, "a text value is not properly quoted"};
        return nullptr;
      }
      v.type = REG_SZ;
      v.data = Utf8ToAnsi(s);
      v.data.push_back('\0');
    } else if (rhs.substr(0, 6) == "dword:") {
      std::string_view h = rhs.substr(6);
      // One to eight hex digits always fit 32 bits: "dword:ff" gives 255.
      if (h.empty() || h.size() > 8 || h.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        err = {no, "a dword value needs 1 to 8 hex digits"};
        return nullptr;
      }
      auto d = static_cast<std::uint32_t>(std::strtoul(std::string(h).c_str(), nullptr, 16));
      v.type = REG_DWORD;
      v.data.assign(reinterpret_cast<const char*>(&d), 4);
    } else if (rhs.substr(0, 3) == "hex") {
      std::string_view rest = rhs.substr(3);
      v.type = REG_BINARY;
      // "hex(7):..." takes type 7 from the parentheses; plain "hex:" stays REG_BINARY.
      if (!rest.empty() && rest[0] == '(') {
        size_t close = rest.find(')');
        std::string_view t = close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
        if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
          err = {no, "a hex(type) value has a bad type"};
          return nullptr;
        }
        v.type = static_cast<DWORD>(std::strtoul(std::string(t).c_str(), nullptr, 16));
        rest = rest.substr(close + 1);
      }
      if (rest.empty() || rest[0] != ':') {
        err = {no, "':' expected after hex"};
        return nullptr;
      }
      auto bytes = ParseHexList(rest.substr(1));
      if (!bytes) {
        err = {no, "bad hex byte list"};
        return nullptr;
      }
      v.data = std::move(*bytes);
    } else {
      err = {no, "unknown value syntax"};
      return nullptr;
    }
    // A name repeated in one key: the later line wins, in the earlier value's place.
    if (RegValue* old = current->Value(v.name)) {
      *old = std::move(v);
    } else {
      current->values.push_back(std::move(v));
    }
  }
  return root;
}

// ---- Loading, with a cache keyed by the file's bytes --------------------------------------

struct Loaded {
  // The tree is shared and const; malformed marks an empty tree standing in for a file that could
  // not be read or parsed.
  std::shared_ptr<const RegNode> tree;
  bool malformed = false;
};

// Guards g_cache and every entry in it.
std::mutex g_cacheLock;
struct CacheEntry {
  // The bytes last parsed, so a rewrite with identical bytes reuses the tree.
  std::string content;
  bool exists = false;
  Loaded loaded;
  // The file as stat saw it when its content was read (none: not to be trusted), and when.
  win::FileStamp stamp;
};

// A missing file, a failed read or a read without a stamp is never served from a stat alone.
bool UnchangedSince(const CacheEntry& entry, const struct stat& now) {
  return entry.loaded.tree && entry.exists && entry.stamp.seen && win::UnchangedSince(entry.stamp, now);
}
std::map<std::string, CacheEntry> g_cache;  // by file path

// A missing file is empty content with exists false; any other open or read error is nullopt.
// Reads retry on EINTR.
std::optional<std::string> ReadFile(const std::string& path, bool& exists) {
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  exists = true;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Loaded Load(int hive) {
  std::string path = HivePath(hive);
  // Every value read loads its hive: one stat instead of reading the file, where it can tell.
  struct stat before {};
  const bool statted = ::stat(path.c_str(), &before) == 0;
  if (statted) {
    std::lock_guard g(g_cacheLock);
    auto it = g_cache.find(path);
    // The cache answers when the file's stat matches the stamp, without reading the file.
    if (it != g_cache.end() && UnchangedSince(it->second, before)) return it->second.loaded;
  }
  timespec readAt{};
  // Taken before the read, so a change during the read falls inside the tick that UnchangedSince
  // treats as changed.
  clock_gettime(CLOCK_REALTIME, &readAt);
  bool exists = false;
  auto content = ReadFile(path, exists);
  // Kept before the later stat and locking can change errno, for the message below.
  const int readErrno = errno;
  // The stat taken before the read stands for what was read only when nothing moved between.
  struct stat after {};
  // Only a second stat matching the first earns a stamp; otherwise the next Load reads the file
  // again.
  const bool settled = statted && exists && ::stat(path.c_str(), &after) == 0 && win::SameFileState(before, after);
  std::lock_guard g(g_cacheLock);
  auto& entry = g_cache[path];
  // Cleared first, so a failed read leaves the entry untrusted.
  entry.stamp = {};
  if (!content) {
    std::fprintf(stderr, "registry: %s cannot be read (%s); it reads as empty\n", path.c_str(), std::strerror(readErrno));
    // An unreadable file yields an empty malformed tree that is not cached; the entry keeps its
    // earlier tree.
    return {std::make_shared<RegNode>(), true};
  }
  if (settled) {
    entry.stamp = {before, readAt};
  }
  // Same bytes as last parsed: the existing tree is returned and stays shared.
  if (entry.loaded.tree && entry.exists == exists && entry.content == *content) return entry.loaded;
  ParseError err{};
  // A missing file is an empty hive, not a malformed one.
  std::unique_ptr<RegNode> tree = exists ? Parse(*content, hive, err) : std::make_unique<RegNode>();
  Loaded l;
  if (!tree) {
    std::fprintf(stderr, "registry: %s line %zu: %s; the hive reads as empty\n", path.c_str(), err.line,
                 err.what.c_str());
    // A parse error gives an empty malformed tree, cached with the bytes so the same broken file
    // is not parsed again.
    l = {std::make_shared<RegNode>(), true};
  } else {
    l = {std::shared_ptr<const RegNode>(std::move(tree)), false};
  }
  entry.content = std::move(*content);
  entry.exists = exists;
  entry.loaded = l;
  return l;
}

// Applies change to a fresh copy of the hive under the hive's lock and replaces the file when
// change reports a modification (ERROR_SUCCESS with *changed set).
template <class F>
LSTATUS Mutate(int hive, F change) {
  std::string folder = RegistryFolder();
  // The lock file lives in this folder, so it must exist first.
  if (!MakePrivateFolders(folder)) {
    std::fprintf(stderr, "registry: cannot create %s (%s)\n", folder.c_str(), std::strerror(errno));
    return static_cast<LSTATUS>(ERROR_CANTWRITE);
  }
  std::string path = HivePath(hive);
  // An exclusive flock on a file beside the hive makes writers in all processes take turns; EINTR
  // is retried.
  int lockFd = OpenPrivateFile(path + ".lock", O_RDWR);
  if (lockFd < 0) return static_cast<LSTATUS>(ERROR_CANTWRITE);
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lockFd);
      return static_cast<LSTATUS>(ERROR_CANTWRITE);
    }
  }
  // Loaded only after the lock is held, so a change another writer has finished is seen.
  Loaded current = Load(hive);
  // The cached tree may still be in readers' hands, so the change goes to a clone.
  std::unique_ptr<RegNode> tree = current.tree->Clone();
  bool changed = false;
  LSTATUS rc = change(*tree, changed);
  // A failed change or one that changed nothing writes no file.
  if (rc == static_cast<LSTATUS>(ERROR_SUCCESS) && changed) {
    if (current.malformed) {
      // A malformed file is renamed aside with the current time in its name before the rewrite, so
      // its bytes are kept.
      std::string aside = path + ".bad-" + std::to_string(static_cast<long long>(std::time(nullptr)));
      if (::rename(path.c_str(), aside.c_str()) == 0) {
        std::fprintf(stderr, "registry: the unreadable %s was kept as %s\n", path.c_str(), aside.c_str());
      }
    }
    if (!WritePrivateFile(path, Serialize(*tree, hive))) {
      std::fprintf(stderr, "registry: cannot write %s (%s)\n", path.c_str(), std::strerror(errno));
      rc = static_cast<LSTATUS>(ERROR_CANTWRITE);
    }
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return rc;
}

// ---- Handles -------------------------------------------------------------------------------

struct KeyObject {
  // hive is an index into kHiveNames, path the components below its root, sam the rights asked for
  // at open.
  int hive;
  std::vector<std::string> path;
  REGSAM sam;
};

std::mutex g_handleLock;
// Resolve checks membership, so a closed or unknown HKEY gives ERROR_INVALID_HANDLE instead of
// being dereferenced.
std::set<KeyObject*> g_handles;  // guarded by g_handleLock

std::optional<KeyObject> Resolve(HKEY k) {
  // The predefined roots have full rights and an empty path.
  if (k == HKEY_CLASSES_ROOT) return KeyObject{0, {}, KEY_ALL_ACCESS};
  if (k == HKEY_CURRENT_USER) return KeyObject{1, {}, KEY_ALL_ACCESS};
  if (k == HKEY_LOCAL_MACHINE) return KeyObject{2, {}, KEY_ALL_ACCESS};
  std::lock_guard g(g_handleLock);
  auto* obj = reinterpret_cast<KeyObject*>(k);
  if (!g_handles.count(obj)) return std::nullopt;
  // A copy, so the caller does not touch the object after the lock is released and a concurrent
  // close frees it.
  return *obj;
}

HKEY NewHandle(KeyObject obj) {
  auto owned = std::make_unique<KeyObject>(std::move(obj));
  std::lock_guard g(g_handleLock);
  g_handles.insert(owned.get());
  // Ownership passes to g_handles until RegCloseKey frees it.
  return reinterpret_cast<HKEY>(owned.release());
}

LSTATUS Err(DWORD e) { return static_cast<LSTATUS>(e); }

// A null name is "", the default value.
std::string ValueName(LPCSTR n) { return n ? std::string(n) : std::string(); }

// Copies a name out under the enumeration convention.
LSTATUS PutName(const std::string& name, LPSTR out, DWORD* cch) {
  if (!out || !cch) return Err(ERROR_INVALID_PARAMETER);
  // *cch counts the terminator on input: for "Mail", *cch 4 gives ERROR_MORE_DATA with *cch 5,
  // while *cch 5 copies it and sets *cch 4.
  if (*cch <= name.size()) {
    *cch = static_cast<DWORD>(name.size() + 1);
    return Err(ERROR_MORE_DATA);
  }
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  *cch = static_cast<DWORD>(name.size());
  return Err(ERROR_SUCCESS);
}

LSTATUS PutData(const RegValue& v, DWORD* type, BYTE* data, DWORD* cb) {
  if (type) *type = v.type;
  // Data without a size is refused; no size at all reports only the type; a null buffer with a
  // size asks for the size.
  if (data && !cb) return Err(ERROR_INVALID_PARAMETER);
  if (!cb) return Err(ERROR_SUCCESS);
  auto size = static_cast<DWORD>(v.data.size());
  // Too small: the needed size is set and nothing is copied.
  if (data && *cb < size) {
    *cb = size;
    return Err(ERROR_MORE_DATA);
  }
  if (data && size) std::memcpy(data, v.data.data(), size);
  *cb = size;
  return Err(ERROR_SUCCESS);
}

// Finds the node an open key names, in a freshly loaded hive, after checking the key's rights.
LSTATUS ReadableNode(HKEY hKey, REGSAM need, Loaded& loaded, RegNode*& node) {
  auto key = Resolve(hKey);
  if (!key) return Err(ERROR_INVALID_HANDLE);
  if ((key->sam & need) != need) return Err(ERROR_ACCESS_DENIED);
  // Each call loads afresh; loaded holds the tree, so node stays valid while the caller uses it
  // even if the cache moves on. A key deleted since it was opened gives ERROR_KEY_DELETED.
  loaded = Load(key->hive);
  node = Walk(const_cast<RegNode*>(loaded.tree.get()), key->path);
  return node ? Err(ERROR_SUCCESS) : Err(ERROR_KEY_DELETED);
}

}  // namespace

std::string RegistryFolder() {
  // $ARVOLIN_REGISTRY wins, then $XDG_CONFIG_HOME/arvolin/registry, then the home folder's
  // .config, or /tmp when HOME is unset.
  if (const char* r = std::getenv("ARVOLIN_REGISTRY"); r && *r) return r;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/arvolin/registry";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.config/arvolin/registry";
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return Err(ERROR_INVALID_PARAMETER);
  *phkResult = nullptr;
  auto base = Resolve(hKey);
  if (!base) return Err(ERROR_INVALID_HANDLE);
  // The new handle is given samDesired as asked.
  KeyObject obj{base->hive, base->path, samDesired};
  for (auto& p : SplitPath(lpSubKey ? lpSubKey : "")) obj.path.push_back(std::move(p));
  Loaded l = Load(obj.hive);
  RegNode* n = Walk(const_cast<RegNode*>(l.tree.get()), obj.path);
  // A missing key gives ERROR_FILE_NOT_FOUND, and nothing is made.
  if (!n) return Err(ERROR_FILE_NOT_FOUND);
  *phkResult = NewHandle(std::move(obj));
  return Err(ERROR_SUCCESS);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, void*, PHKEY phkResult,
                        DWORD* lpdwDisposition) {
  if (!phkResult) return Err(ERROR_INVALID_PARAMETER);
  *phkResult = nullptr;
  auto base = Resolve(hKey);
  if (!base) return Err(ERROR_INVALID_HANDLE);
  KeyObject obj{base->hive, base->path, samDesired};
  auto parts = SplitPath(lpSubKey ? lpSubKey : "");
  for (const auto& p : parts) {
    // Every component is checked before anything is written.
    if (!ValidName(p)) return Err(ERROR_INVALID_PARAMETER);
    obj.path.push_back(p);
  }
  if (obj.path.size() > kMaxKeyDepth) return Err(ERROR_INVALID_PARAMETER);
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  Loaded l = Load(obj.hive);
  // An existing key is just opened, with no write and no rights needed on the base; a missing one
  // needs KEY_CREATE_SUB_KEY on the base.
  if (!Walk(const_cast<RegNode*>(l.tree.get()), obj.path)) {
    if (!(base->sam & KEY_CREATE_SUB_KEY)) return Err(ERROR_ACCESS_DENIED);
    // Walked again under the lock: the base may be gone, or another process may have made the key
    // meanwhile, in which case changed stays false and the disposition stays
    // REG_OPENED_EXISTING_KEY.
    LSTATUS rc = Mutate(obj.hive, [&](RegNode& root, bool& changed) {
      RegNode* n = Walk(&root, base->path);
      if (!n) return Err(ERROR_KEY_DELETED);
      WalkCreating(n, parts, changed);
      if (changed) disposition = REG_CREATED_NEW_KEY;
      return Err(ERROR_SUCCESS);
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (lpdwDisposition) *lpdwDisposition = disposition;
  *phkResult = NewHandle(std::move(obj));
  return Err(ERROR_SUCCESS);
}

LSTATUS RegCloseKey(HKEY hKey) {
  // The predefined roots are never allocated, so closing them does nothing.
  if (hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE) return Err(ERROR_SUCCESS);
  std::unique_ptr<KeyObject> owned;
  {
    std::lock_guard g(g_handleLock);
    auto* obj = reinterpret_cast<KeyObject*>(hKey);
    if (!g_handles.erase(obj)) return Err(ERROR_INVALID_HANDLE);
    // The object is freed as owned goes, after the lock is released.
    owned.reset(obj);
  }
  return Err(ERROR_SUCCESS);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  Loaded l;
  RegNode* n = nullptr;
  if (LSTATUS rc = ReadableNode(hKey, KEY_QUERY_VALUE, l, n); rc != ERROR_SUCCESS) return rc;
  // Value names match without regard to case.
  RegValue* v = n->Value(ValueName(lpValueName));
  if (!v) return Err(ERROR_FILE_NOT_FOUND);
  return PutData(*v, lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  auto key = Resolve(hKey);
  if (!key) return Err(ERROR_INVALID_HANDLE);
  if (!(key->sam & KEY_SET_VALUE)) return Err(ERROR_ACCESS_DENIED);
  // A null buffer with a nonzero size is refused; a null one of size zero stores empty data.
  if (!lpData && cbData) return Err(ERROR_INVALID_PARAMETER);
  std::string name = ValueName(lpValueName);
  if (!ValidName(name)) return Err(ERROR_INVALID_PARAMETER);
  std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
  return Mutate(key->hive, [&](RegNode& root, bool& changed) {
    RegNode* n = Walk(&root, key->path);
    if (!n) return Err(ERROR_KEY_DELETED);
    RegValue* v = n->Value(name);
    if (!v) {
      // New values go last, so enumeration follows creation order.
      n->values.push_back({name, dwType, data});
      changed = true;
    } else if (v->type != dwType || v->data != data) {
      v->type = dwType;
      v->data = data;
      changed = true;
    }
    // The same value again leaves the file as it is.
    return Err(ERROR_SUCCESS);
  });
}

// All values go through one Mutate, one lock and one file write. Entries with bad names or too
// deep a path are skipped; with keepExisting a present value is left alone; written counts the
// values set and is reported only on success.
LSTATUS RegSetTextValuesA(HKEY hKey, const std::vector<RegTextValue>& values, bool keepExisting, DWORD* written) {
  if (written) *written = 0;
  auto key = Resolve(hKey);
  if (!key) return Err(ERROR_INVALID_HANDLE);
  if (!(key->sam & KEY_SET_VALUE) || !(key->sam & KEY_CREATE_SUB_KEY)) return Err(ERROR_ACCESS_DENIED);
  DWORD count = 0;
  LSTATUS rc = Mutate(key->hive, [&](RegNode& root, bool& changed) {
    // Reset because the count belongs to this run of the change.
    count = 0;
    RegNode* base = Walk(&root, key->path);
    if (!base) return Err(ERROR_KEY_DELETED);
    for (const RegTextValue& v : values) {
      auto parts = SplitPath(v.subKey);
      bool valid = ValidName(v.name) && key->path.size() + parts.size() <= kMaxKeyDepth;
      for (const auto& p : parts) valid = valid && ValidName(p);
      if (!valid) continue;
      RegNode* n = WalkCreating(base, parts, changed);
      // Stored with its terminator, as a REG_SZ read back expects.
      std::string data = v.text + '\0';
      RegValue* existing = n->Value(v.name);
      // Subkeys that WalkCreating made for a skipped value stay, and changed already records them.
      if (existing && keepExisting) continue;
      if (!existing) {
        n->values.push_back({v.name, REG_SZ, data});
      } else {
        existing->type = REG_SZ;
        existing->data = data;
      }
      changed = true;
      ++count;
    }
    return Err(ERROR_SUCCESS);
  });
  if (rc == static_cast<LSTATUS>(ERROR_SUCCESS) && written) *written = count;
  return rc;
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  auto key = Resolve(hKey);
  if (!key) return Err(ERROR_INVALID_HANDLE);
  if (!(key->sam & KEY_SET_VALUE)) return Err(ERROR_ACCESS_DENIED);
  std::string name = ValueName(lpValueName);
  return Mutate(key->hive, [&](RegNode& root, bool& changed) {
    RegNode* n = Walk(&root, key->path);
    if (!n) return Err(ERROR_KEY_DELETED);
    // Only the first matching value is removed; none gives ERROR_FILE_NOT_FOUND and no write.
    for (auto it = n->values.begin(); it != n->values.end(); ++it) {
      if (NameEquals(it->name, name)) {
        n->values.erase(it);
        changed = true;
        return Err(ERROR_SUCCESS);
      }
    }
    return Err(ERROR_FILE_NOT_FOUND);
  });
}

namespace {
LSTATUS DeleteKey(HKEY hKey, LPCSTR lpSubKey, bool tree) {
  auto key = Resolve(hKey);
  if (!key) return Err(ERROR_INVALID_HANDLE);
  auto parts = SplitPath(lpSubKey ? lpSubKey : "");
  std::vector<std::string> path = key->path;
  for (auto& p : parts) path.push_back(std::move(p));
  return Mutate(key->hive, [&](RegNode& root, bool& changed) {
    RegNode* n = Walk(&root, path);
    if (!n) return Err(ERROR_FILE_NOT_FOUND);
    // A tree delete with no subkey empties the key but keeps it.
    if (tree && parts.empty()) {  // everything below the key, the key itself stays
      changed = !n->children.empty() || !n->values.empty();
      n->children.clear();
      n->values.clear();
      return Err(ERROR_SUCCESS);
    }
    // A hive's root is never removed.
    if (path.empty()) return Err(ERROR_ACCESS_DENIED);  // a hive's root stays
    // A plain delete refuses a key that still has subkeys.
    if (!tree && !n->children.empty()) return Err(ERROR_ACCESS_DENIED);
    std::vector<std::string> parentPath(path.begin(), path.end() - 1);
    RegNode* parent = Walk(&root, parentPath);
    // The parent exists because n was found below it, and erase matches without regard to case.
    parent->children.erase(path.back());
    changed = true;
    return Err(ERROR_SUCCESS);
  });
}
}  // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  // Only RegDeleteTreeA accepts a null subkey, meaning the key's own contents.
  if (!lpSubKey) return Err(ERROR_INVALID_PARAMETER);
  return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return DeleteKey(hKey, lpSubKey, true); }

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD* lpcchName, DWORD*, LPSTR lpClass,
                      DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  Loaded l;
  RegNode* n = nullptr;
  if (LSTATUS rc = ReadableNode(hKey, KEY_ENUMERATE_SUB_KEYS, l, n); rc != ERROR_SUCCESS) return rc;
  // Indexes run in NameLess order of the hive loaded by this call, so they stay steady only while
  // the hive is unchanged.
  if (dwIndex >= n->children.size()) return Err(ERROR_NO_MORE_ITEMS);
  auto it = n->children.begin();
  std::advance(it, dwIndex);
  // Keys have no class and no write time here, so empty and zero are given.
  if (lpClass && lpcchClass && *lpcchClass) *lpClass = '\0';
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
  return PutName(it->second->name, lpName, lpcchName);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, DWORD* lpcchValueName, DWORD*, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData) {
  Loaded l;
  RegNode* n = nullptr;
  if (LSTATUS rc = ReadableNode(hKey, KEY_QUERY_VALUE, l, n); rc != ERROR_SUCCESS) return rc;
  // Values are indexed in creation order.
  if (dwIndex >= n->values.size()) return Err(ERROR_NO_MORE_ITEMS);
  const RegValue& v = n->values[dwIndex];
  LSTATUS rc = PutName(v.name, lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  return PutData(v, lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen) {
  Loaded l;
  RegNode* n = nullptr;
  // Needs no rights: any valid handle may ask.
  if (LSTATUS rc = ReadableNode(hKey, 0, l, n); rc != ERROR_SUCCESS) return rc;
  DWORD maxKey = 0, maxName = 0, maxData = 0;
  // Lengths are in characters, without the terminator.
  for (const auto& [k, c] : n->children) maxKey = std::max<DWORD>(maxKey, static_cast<DWORD>(c->name.size()));
  for (const auto& v : n->values) {
    maxName = std::max<DWORD>(maxName, static_cast<DWORD>(v.name.size()));
    maxData = std::max<DWORD>(maxData, static_cast<DWORD>(v.data.size()));
  }
  if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(n->children.size());
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxKey;
  if (lpcValues) *lpcValues = static_cast<DWORD>(n->values.size());
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData;
  return Err(ERROR_SUCCESS);
}

// The provider's MIME documents and Python's email package, side by side: both give the same
// list of lines (see mime_tree.py) for a message that both read alike.
#pragma once

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Pelmora/mime/MimeDocument.h"
#include "mail/test_util.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace mimetest {

// Two lowercase hex digits per byte, e.g. "A\n" gives "410a"; byte values are compared exactly,
// and no tab or line break inside a value can split the tab-separated lines.
inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Drops the CR of each CRLF only; a lone CR stays. The search resumes at i, where the LF now sits,
// so "\r\r\n" becomes "\r\n".
inline std::string LfOnly(std::string_view bytes) {
  std::string text(bytes);
  for (size_t i = text.find("\r\n"); i != std::string::npos; i = text.find("\r\n", i)) text.erase(i, 1);
  return text;
}

// getline drops each newline; a last line without one is still kept, and a trailing newline adds
// no empty entry.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The script's standard output becomes one entry per line; when it prints nothing, the list is
// empty.
inline std::vector<std::string> PythonTree(const std::string& path) {
  std::string script = std::string(ARVOLIN_SOURCE_DIR) + "/tests/Pelmora/mime/mime_tree.py";
  return Lines(mailtest::Capture("/usr/bin/python3 '" + script + "' '" + path + "'"));
}

inline void WalkParts(const CMimeEntity& e, int depth, std::vector<std::string>& out) {
  std::string ctype = e.type + "/" + e.subtype;
  std::string name = Hex(AnsiToUtf8(!e.filename.empty() ? e.filename : e.name));
  auto leaf = [&](const std::string& bytes) {
    out.push_back("part\t" + std::to_string(depth) + "\t" + ctype + "\t" + name + "\t" + bytes);
  };
  if (const auto* m = dynamic_cast<const CMimeMessageEntity*>(&e)) {
    if (m->embedded->root) WalkParts(*m->embedded->root, depth + 1, out);
  } else if (e.type == "message" || (e.IsMultipart() && depth >= kMaxMimeDepth)) {
    leaf("-");
  } else if (e.IsMultipart()) {
    for (const auto& child : e.children) WalkParts(*child, depth + 1, out);
  } else {
    leaf(Hex(LfOnly(e.body.View())));
  }
}

// The same lines from a document that was read with Parse.
inline std::vector<std::string> OurTree(const CMimeDocument& doc) {
  // The lines run subject, from, to, cc, date, then the parts; the Python side must print them in
  // this order.
  std::vector<std::string> out;
  bool hasSubject = false;
  // The subject line depends on whether the header is present, not on its value, so an empty
  // Subject still gives a line.
  for (const auto& pair : doc.headerPairs) hasSubject = hasSubject || pair.first == "subject";
  if (hasSubject) out.push_back("subject\t" + Hex(AnsiToUtf8(doc.subject)));
  if (!doc.senderAddress.empty()) out.push_back("from\t" + Hex(doc.senderAddress) + "\t" + Hex(AnsiToUtf8(doc.senderName)));
  // All kind-0 addresses are written first as "to", then all kind-1 addresses as "cc", whatever
  // their order in the headers; any other kind gives no line.
  for (int kind : {0, 1})
    for (const MimeAddress& a : doc.addresses)
      if (a.kind == kind)
        out.push_back(std::string(kind ? "cc" : "to") + "\t" + Hex(a.address) + "\t" + Hex(AnsiToUtf8(a.displayName)));
  if (!doc.dateText.empty()) {
    // 100-nanosecond ticks from 1601 to 1970; subtracting them and dividing by 10^7 gives Unix
    // seconds, truncated toward zero.
    constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
    out.push_back("date\t" + std::to_string((FileTimeToTicks(doc.date) - kUnixEpochTicks) / 10000000));
  }
  if (doc.root) WalkParts(*doc.root, 0, out);
  return out;
}

inline std::string WriteTemp(const std::string& name, const std::string& text) {
  // The test program's own temporary folder, removed when it ends.
  std::string path = (std::filesystem::temp_directory_path() / name).string();
  // Binary mode writes the bytes without newline translation; if the file can't be opened, the
  // path is still returned.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

}  // namespace mimetest

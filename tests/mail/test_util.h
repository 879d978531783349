// Helpers shared by the mail library's tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include "support/TempDir.h"

namespace mailtest {

// Fixtures are found relative to the source tree named by the compile-time macro
// ARVOLIN_SOURCE_DIR, so tests do not depend on the working directory.
inline std::string FixturePath(const std::string& name) {
  return std::string(ARVOLIN_SOURCE_DIR) + "/tests/mail/fixtures/" + name;
}

// Binary mode keeps CR LF pairs as they are in the fixture; a file that cannot be opened yields an
// empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  // Each pair of digits becomes one byte and an odd trailing digit is dropped, so "41620" gives
  // "Ab"; std::stoi throws on a pair that is not hex.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs a command and gives its standard output.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A failed popen gives an empty string, the same as a command with no output.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The fields that Python's email package reads from a message file: key -> values in order.
inline std::map<std::string, std::vector<std::string>> PythonFields(const std::string& path) {
  std::string script = std::string(ARVOLIN_SOURCE_DIR) + "/tests/mail/email_fields.py";
  std::map<std::string, std::vector<std::string>> fields;
  std::istringstream lines(Capture("/usr/bin/python3 '" + script + "' '" + path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    // Lines without a tab carry no field and are skipped.
    if (tab == std::string::npos) continue;
    // Values arrive hex-encoded, so tabs or newlines inside a value cannot break this line format;
    // repeated keys append in the order printed.
    fields[line.substr(0, tab)].push_back(FromHex(line.substr(tab + 1)));
  }
  return fields;
}

// The same for a message held in memory.
inline std::map<std::string, std::vector<std::string>> PythonFieldsOfText(const std::string& text) {
  std::string path = test_support::TempPattern("mail_python_");
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  // A short write gives an empty map, and the temporary file is unlinked on both paths.
  auto fields = written ? PythonFields(path) : std::map<std::string, std::vector<std::string>>();
  unlink(path.c_str());
  return fields;
}

inline std::string Lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped, so "a\r\r\nb" becomes "a\r\nb".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace mailtest

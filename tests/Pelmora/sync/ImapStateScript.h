// Python's imaplib as an independent reader of the server's side (imap_state.py).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sync_test {

// The script's standard output, one element a non-empty line; the password travels in the
// environment, never on the command line.
inline std::vector<std::string> ImapState(const std::string& host, const std::string& user,
                                          const std::string& password, const std::string& args) {
  ::setenv("IMAP_PASSWORD", password.c_str(), 1);
  std::string command = "/usr/bin/python3 '" + std::string(ARVOLIN_SOURCE_DIR) +
                        "/tests/Pelmora/sync/imap_state.py' " + host + " " + user + " " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  ::unsetenv("IMAP_PASSWORD");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace sync_test

/*
 * Writes escaped protocol text to standard output, after a prefix and before a line feed, and
 * flushes at once.
 */
#include "imapclient/Imap4Trace.h"

#include <cstdio>

std::string imap4TraceEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[5];
      // A byte is at most 0377, so the backslash, three octal digits and terminator fill buf's
      // five chars exactly.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out;
}

void imap4Trace(const char* prefix, std::string_view text) {
  std::string line = prefix + imap4TraceEscape(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

/*
 * Walks the text one UTF-8 sequence at a time: SequenceLength decodes and checks each one, and
 * TerminalSafe copies printable code points but writes controls and invalid bytes as escapes
 * through Hex.
 */
#include "platform/ui/terminal_text.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none (overlong forms,
// surrogates and values beyond U+10FFFF count as invalid).
size_t SequenceLength(std::string_view s, size_t i, char32_t* code) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t n;
  char32_t c;
  if (b < 0x80) {
    *code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = c << 6 | (byte(i + k) & 0x3F);
  }
  // Example: E0 80 80 decodes to 0 with n 3, which is below 0x800, so it is an overlong form and
  // is rejected.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
    return 0;
  *code = c;
  return n;
}

void Hex(std::string& out, const char* form, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, form, value);
  out += buf;
}

}  // namespace

std::string TerminalSafe(std::string_view s, LineBreaks breaks) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t code = 0;
    size_t n = SequenceLength(s, i, &code);
    if (n == 0) {
      // An invalid byte is escaped on its own and the scan goes on at the next byte, so the valid
      // bytes after it survive.
      Hex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (code == '\t' || (code >= 0x20 && code < 0x7F) || code > 0x9F) {
      out.append(s, i, n);
    } else if (code == '\n') {
      out += breaks == LineBreaks::Kept ? "\n" : "\\n";
    } else if (code == '\r') {
      // In Kept mode a CR just before an LF is dropped, so CR LF ends a line as a plain LF.
      bool endsLine = breaks == LineBreaks::Kept && i + 1 < s.size() && s[i + 1] == '\n';
      if (!endsLine) out += "\\r";
    } else if (code < 0x80) {
      Hex(out, "\\x%02x", static_cast<unsigned>(code));
    } else {
      Hex(out, "\\u%04x", static_cast<unsigned>(code));
    }
    i += n;
  }
  return out;
}

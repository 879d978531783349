// Protocol trace on standard output: a prefix ("C: " or "S: ") and the text with every byte
// outside 0x20-0x7E escaped (\n, \r, \t, else three octal digits), then a line feed.
#pragma once

#include <string>
#include <string_view>

std::string imap4TraceEscape(std::string_view text);
void imap4Trace(const char* prefix, std::string_view text);

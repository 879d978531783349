// Checks of caller text before it becomes part of a command: what fails here is reported as
// a bad argument and never sent.
#pragma once

#include <string_view>

// No CR, LF or NUL (a text that cannot end or split a protocol line).
bool IsSingleLine(std::string_view text);
// Access rights: rights letters and digits, optionally after one "+" or "-".
bool IsRightsText(std::string_view text);
// Printable ASCII only (a header field value written as it stands).
bool IsPrintableAscii(std::string_view text);

// Checks of caller text before it becomes part of a command: what fails here is reported as
// a bad argument and never sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// No CR, LF or NUL (a text that cannot end or split a protocol line).
bool IsSingleLine(std::string_view text);
// Access rights: rights letters and digits, optionally after one "+" or "-".
bool IsRightsText(std::string_view text);
// Printable ASCII only (a header field value written as it stands).
bool IsPrintableAscii(std::string_view text);
// IMAP flags separated by single spaces ("\Seen $Label"), each a keyword atom or "\" and an
// atom; with parentheses allowed, the list may stand inside one pair of them. emptyAllowed
// admits "" (and "()").
bool IsFlagList(std::string_view text, bool parenthesesAllowed, bool emptyAllowed);
// A UID set in IMAP syntax ("1,4:7,9:*", UIDs from 1) cut into pieces of at most maxBytes
// each, so that no command line outgrows the client's limit; runs of consecutive UIDs are
// joined into ranges first. Empty when the text is no UID set.
std::vector<std::string> SplitUidSet(std::string_view text, std::size_t maxBytes);

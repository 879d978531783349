// Encoded words (RFC 2047) as GMime should read them. GMime decodes a run of neighbouring base64
// words of one charset as one base64 text, which ends at the first padding: the rest of a folded
// subject or name would be lost. Every reader of header text through GMime (the mail library and
// the mail client's MIME converter) hands it the value this makes first.
#pragma once

#include <string>
#include <string_view>

// The value with each run of neighbouring base64 encoded words of one charset (blanks or folds
// between them) in which a word before the last ends in padding joined into one word of the
// words' bytes. Every other run, and a value without one, stays as it is. In an address list
// (structured) a word also ends at the marks that end a mailbox or a group's name, as in
// "a@example.org,=?...?= =?...?= <b@...>".
std::string JoinPaddedBase64Runs(std::string_view value, bool structured = false);
